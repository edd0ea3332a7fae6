/*
 * Carries raw bytes and HDLC frames over one bulk pipe. Receive appends each packet to pending_;
 * ReadRaw takes bytes straight from there, while ReadPacket runs them through deframer_ into
 * frames_, which expected_ then picks from. WritePacket frames its payload and sends it through
 * WriteRaw. Transfers need a pipe from OpenPort or Adopt and return 1, or 0 with an errno value in
 * lastError_.
 */
#include "dload/bulk_port.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/bulk_pipe.h"
#include "platform/clock.h"

namespace dload {
namespace {

// A bulk write has no reason to be cut short while the device takes data: a gone device
// fails at once, so a long floor only matters for a device that stops reading.
constexpr std::uint32_t kMinWriteMs = 120000;

// The signed difference survives the tick counter's wrap: at tick 0xFFFFFFF0 with deadline 0x10 it
// is -32, so not passed. It holds for spans up to 2^31 ms; a longer time-out counts as passed at
// once.
bool Passed(platform::Clock& clock, std::uint32_t deadline) {
    return static_cast<std::int32_t>(clock.TickCount() - deadline) >= 0;
}

int ErrorOf(platform::BulkStatus status, int pipeError) {
    switch (status) {
        case platform::BulkStatus::kTimedOut:
            return ETIMEDOUT;
        case platform::BulkStatus::kDeviceGone:
            return ENODEV;
        default:
            // EIO replaces a 0 from the pipe, because 0 in lastError_ means success.
            return pipeError != 0 ? pipeError : EIO;
    }
}

}  // namespace

IHDLCPort* BulkPort::Create(const std::string& interfacePath, platform::Clock& clock) {
    return new BulkPort(interfacePath, clock);
}

IHDLCPort* BulkPort::Adopt(std::unique_ptr<platform::BulkPipe> pipe, platform::Clock& clock) {
    // The empty path marks a port that cannot reopen: once ClosePort has dropped the pipe,
    // OpenPort fails with ENODEV.
    auto* port = new BulkPort(std::string(), clock);
    port->pipe_ = std::move(pipe);
    return port;
}

BulkPort::BulkPort(std::string interfacePath, platform::Clock& clock)
    : interfacePath_(std::move(interfacePath)),
      clock_(clock),
      packet_(platform::kSocketPipeMaxMessage) {}

BulkPort::~BulkPort() = default;

void BulkPort::Release() {
    delete this;
}

int BulkPort::Fail(int error) {
    lastError_ = error;
    return 0;
}

int BulkPort::Succeed() {
    lastError_ = 0;
    return 1;
}

int BulkPort::GetLastErrorCode() {
    return lastError_;
}

int BulkPort::OpenPort(unsigned short, int, int) {
    if (interfacePath_.empty())
        return pipe_ ? Succeed() : Fail(ENODEV);
    // This also clears expected_, so SetExpectedReply has to come after OpenPort.
    ClosePort();
    int error = 0;
    pipe_ = platform::OpenBulkPipe(interfacePath_, clock_, &error);
    if (!pipe_)
        return Fail(error != 0 ? error : ENODEV);
    return Succeed();
}

int BulkPort::ClosePort() {
    if (pipe_)
        pipe_->Close();
    pipe_.reset();
    pending_.clear();
    frames_.clear();
    deframer_.Reset();
    expected_.Clear();
    return 1;
}

int BulkPort::SetExpectedReply(const unsigned char* pattern, unsigned length, int) {
    if (pattern == nullptr && length != 0)
        return Fail(EINVAL);
    expected_.Set(pattern, length);
    return Succeed();
}

int BulkPort::WriteRaw(const unsigned char* data, unsigned length, unsigned timeoutMs) {
    if (!pipe_)
        return Fail(EBADF);
    if (data == nullptr && length != 0)
        return Fail(EINVAL);
    std::size_t done = 0;
    while (done < length) {
        std::size_t written = 0;
        // The limit holds for each piece, not the whole: 5000 is raised to 120000, 180000 stays.
        const platform::BulkStatus status =
            pipe_->Write(data + done, length - done, std::max(timeoutMs, kMinWriteMs), &written);
        done += written;
        if (status != platform::BulkStatus::kOk)
            return Fail(ErrorOf(status, pipe_->LastError()));
    }
    return Succeed();
}

int BulkPort::WritePacket(const unsigned char* data, unsigned length, unsigned timeoutMs,
                          int flag) {
    if (data == nullptr || length == 0)
        return Fail(EINVAL);
    // A framed command asks for a fresh answer.
    frames_.clear();
    const std::vector<std::uint8_t> frame = hdlc::Encode(data, length, flag != 0);
    return WriteRaw(frame.data(), static_cast<unsigned>(frame.size()), timeoutMs);
}

// True does not promise new bytes, since a zero-length packet adds none; callers loop and check
// pending_ themselves.
bool BulkPort::Receive(std::uint32_t timeoutMs) {
    if (!pipe_) {
        lastError_ = EBADF;
        return false;
    }
    std::size_t got = 0;
    const platform::BulkStatus status =
        pipe_->Read(packet_.data(), packet_.size(), timeoutMs, &got);
    if (status != platform::BulkStatus::kOk) {
        lastError_ = ErrorOf(status, pipe_->LastError());
        return false;
    }
    // A zero-length packet only ends a transfer.
    pending_.insert(pending_.end(), packet_.begin(), packet_.begin() + static_cast<long>(got));
    return true;
}

int BulkPort::ReadRaw(unsigned char* buffer, unsigned size, unsigned* received,
                      unsigned timeoutMs) {
    if (buffer == nullptr || received == nullptr)
        return Fail(EINVAL);
    *received = 0;
    const std::uint32_t deadline = clock_.TickCount() + timeoutMs;
    // As the tty's raw read: the buffer filled, or what came within the time-out.
    while (pending_.size() < size) {
        // With nothing pending, even a passed deadline allows one more Receive, so a time-out of 0
        // still polls the pipe once.
        if (Passed(clock_, deadline) && !pending_.empty())
            break;
        const std::uint32_t left = deadline - clock_.TickCount();
        // The deadline is checked again after left is computed: had it passed in between, left
        // could have wrapped to nearly 2^32 ms.
        if (!Receive(Passed(clock_, deadline) ? 0 : left)) {
            // A time-out after some bytes is a short read; any other error fails the call but
            // leaves those bytes in pending_.
            if (lastError_ != ETIMEDOUT || pending_.empty())
                return 0;
            break;
        }
        if (Passed(clock_, deadline))
            break;
    }
    const std::size_t n = std::min<std::size_t>(size, pending_.size());
    if (n == 0)
        return Fail(ETIMEDOUT);
    std::memcpy(buffer, pending_.data(), n);
    // The surplus stays for the next read of either kind: 10 bytes taken from a 16-byte packet
    // leave 6.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    *received = static_cast<unsigned>(n);
    return Succeed();
}

int BulkPort::ReadPacket(unsigned char* buffer, unsigned size, unsigned* received,
                         unsigned timeoutMs) {
    if (buffer == nullptr || received == nullptr || size == 0)
        return Fail(EINVAL);
    *received = 0;
    const std::uint32_t deadline = clock_.TickCount() + timeoutMs;
    for (;;) {
        if (expected_.Take(frames_, buffer, size, received))
            return Succeed();
        // Bytes left over by ReadRaw are deframed before the deadline is looked at; only a need
        // for new data can time out here.
        if (pending_.empty()) {
            if (Passed(clock_, deadline))
                return Fail(ETIMEDOUT);
            if (!Receive(deadline - clock_.TickCount()))
                return 0;
        }
        deframer_.Feed(pending_.data(), pending_.size(),
                       [this](const std::uint8_t* payload, std::size_t length) {
                           frames_.emplace_back(payload, payload + length);
                       });
        pending_.clear();
    }
}

}  // namespace dload
