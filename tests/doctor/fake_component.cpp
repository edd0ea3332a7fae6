// Stand-ins for the HDLC port component, to see how the station check judges what it loads:
// a good one, one without the export, one whose export gives no object.
#include "dload/hdlc_port.h"

#include <cstring>

namespace {

class IdlePort final : public IHDLCPort {
  public:
    void Release() override { delete this; }
    int ClosePort() override { return 1; }
    int WritePacket(const unsigned char*, unsigned, unsigned, int) override { return 0; }
    int WriteRaw(const unsigned char*, unsigned, unsigned) override { return 0; }
    int ReadPacket(unsigned char*, unsigned, unsigned*, unsigned) override { return 0; }
    int ReadRaw(unsigned char*, unsigned, unsigned*, unsigned) override { return 0; }
    int SetExpectedReply(const unsigned char*, unsigned, int) override { return 1; }
    int GetLastErrorCode() override { return 0; }
    int OpenPort(unsigned short, int, int) override { return 0; }
};

}  // namespace

#ifndef FAKE_NO_EXPORT
extern "C" __attribute__((visibility("default"))) IHDLCPort* CreateObject(const char* name, int) {
#ifdef FAKE_NO_OBJECT
    (void)name;
    return nullptr;
#else
    return std::strcmp(name, "IHDLCPort") == 0 ? new IdlePort : nullptr;
#endif
}
#endif
