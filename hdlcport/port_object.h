#pragma once
// The IHDLCPort object of the component: Qualcomm HDLC framing over one tty.

#include <cstdint>
#include <deque>
#include <vector>

#include "dload/hdlc_port.h"
#include "hdlcport/expected_reply.h"
#include "hdlcport/framing.h"
#include "hdlcport/tty.h"

namespace hdlcport {

class PortObject final : public IHDLCPort {
  public:
    PortObject();
    ~PortObject();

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
    int OpenPort(unsigned short comNumber, int reserved1, int reserved2) override;

  private:
    int Fail(int error);
    int Succeed();
    // The tty failed under us: close it so that every later call fails at once.
    void MarkGone(int error);
    // Forgets frames and half-frames read but not handed out.
    void ForgetInput();
    // Drops what arrived unasked when an answer may have been missed, so that it is not
    // taken for the answer to the packet about to go out. 0 or the errno of a gone tty.
    int DropStaleInput();
    // 1 when a read may start: its arguments are usable and the port is open; else Fail's 0.
    int BeginRead(const unsigned char* buffer, unsigned size, unsigned* received);
    int Send(const std::uint8_t* data, std::size_t length, unsigned timeoutMs);

    Tty tty_;
    hdlc::Deframer deframer_;
    // Whole frames already read from the line but not yet handed out; filled only from one
    // read of at most kChunk bytes, so it stays small.
    std::deque<std::vector<std::uint8_t>> frames_;
    std::vector<std::uint8_t> frame_;  // the packet being sent, its room kept between packets
    // The line may hold bytes nobody asked for: an answer timed out or was never read, a frame
    // came after the one handed out, or raw bytes went either way. Fresh ports start so.
    bool stale_ = true;
    // A packet just went out: its answer cannot be there yet, so a read waits before it reads.
    bool justWrote_ = false;
    // What the next packet read must start with, unless it refuses the command.
    hdlc::ExpectedReply expected_;
    int lastError_ = 0;
    int closedError_;  // what calls on a closed port report: EBADF, or why the tty went away
};

}  // namespace hdlcport
