// A component whose port opens and whose sends throw: the port waits must catch what escapes
// them. Reads give a Sahara Hello, so both waits reach their sending steps.
#include <cstring>
#include <stdexcept>

#include "dload/hdlc_port.h"

namespace {

class ThrowingPort final : public IHDLCPort {
  public:
    void Release() override { delete this; }
    int ClosePort() override { return 1; }
    int WritePacket(const unsigned char*, unsigned, unsigned, int) override {
        throw std::runtime_error("write");
    }
    int WriteRaw(const unsigned char*, unsigned, unsigned) override {
        throw std::runtime_error("write");
    }
    int ReadPacket(unsigned char*, unsigned, unsigned* received, unsigned) override {
        *received = 0;
        return 0;
    }
    int ReadRaw(unsigned char* buffer, unsigned size, unsigned* received, unsigned) override {
        // The plain wait's draining reads 1,024 bytes: nothing comes. The Sahara wait reads 48.
        *received = 0;
        if (size != 48)
            return 0;
        const unsigned char hello[8] = {1, 0, 0, 0, 48, 0, 0, 0};
        std::memset(buffer, 0, size);
        std::memcpy(buffer, hello, sizeof hello);
        *received = size;
        return 1;
    }
    int SetExpectedReply(const unsigned char*, unsigned, int) override { return 1; }
    int GetLastErrorCode() override { return 0; }
    int OpenPort(unsigned short, int, int) override { return 1; }

  private:
    ~ThrowingPort() = default;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IHDLCPort* CreateObject(const char*, int) {
    return new ThrowingPort;
}
