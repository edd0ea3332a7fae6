#pragma once
// The emergency-download link of a device that no tty driver took (05C6:9008 with only its
// bulk interface ff/ff/ff): the port object of the HDLC component's interface over the
// platform's bulk pipe (libusb, or the socket of a virtual device), so the port wait, Sahara
// and the firehose host run over it unchanged. Only the owning position's job thread calls it.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dload/hdlc_port.h"
#include "hdlcport/expected_reply.h"
#include "hdlcport/framing.h"

namespace platform {
class BulkPipe;
class Clock;
}  // namespace platform

namespace dload {

class BulkPort final : public IHDLCPort {
  public:
    // A port for the bulk interface at interfacePath, its waits on clock (which outlives it);
    // nothing opens before OpenPort.
    static IHDLCPort* Create(const std::string& interfacePath, platform::Clock& clock);
    // A port over a pipe already open (tests, benchmarks); OpenPort keeps it.
    static IHDLCPort* Adopt(std::unique_ptr<platform::BulkPipe> pipe, platform::Clock& clock);

    void Release() override;
    int ClosePort() override;
    int WritePacket(const unsigned char* data, unsigned length, unsigned timeoutMs,
                    int flag) override;
    int WriteRaw(const unsigned char* data, unsigned length, unsigned timeoutMs) override;
    int ReadPacket(unsigned char* buffer, unsigned size, unsigned* received,
                   unsigned timeoutMs) override;
    int ReadRaw(unsigned char* buffer, unsigned size, unsigned* received,
                unsigned timeoutMs) override;
    int SetExpectedReply(const unsigned char* pattern, unsigned length, int flag) override;
    int GetLastErrorCode() override;
    // Opens the interface (the COM number is not used: the device has none).
    int OpenPort(unsigned short comNumber, int reserved1, int reserved2) override;

  private:
    BulkPort(std::string interfacePath, platform::Clock& clock);
    ~BulkPort();

    int Fail(int error);
    int Succeed();
    // One packet into pending_; false (with lastError_) on a time-out or a failure.
    bool Receive(std::uint32_t timeoutMs);

    std::string interfacePath_;
    platform::Clock& clock_;
    std::unique_ptr<platform::BulkPipe> pipe_;
    std::vector<std::uint8_t> pending_;  // received, not yet read
    std::vector<std::uint8_t> packet_;   // room for one packet
    hdlc::Deframer deframer_;
    std::deque<std::vector<std::uint8_t>> frames_;
    hdlc::ExpectedReply expected_;
    int lastError_ = 0;
};

}  // namespace dload
