// Bulk pipes of a virtual fastboot interface: one Unix SOCK_SEQPACKET connection to the virtual
// phone. A bulk write goes out as messages of at most 64 KiB; a status packet is one message.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/bulk_pipe.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// These errnos mean the connection itself is finished. Failure turns them into kDeviceGone and
// every other errno into kOther.
bool IsGoneErrno(int e) {
    return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ECONNREFUSED || e == EBADF;
}

// Both transfers try the socket call first and wait in WaitFor only when it would block, then try
// again. The start tick is taken once per call, so timeoutMs bounds all the waiting of a transfer
// and not each single wait.
class SocketBulkPipe : public BulkPipe {
  public:
    SocketBulkPipe(int fd, std::string name, Clock& clock)
        : fd_(fd), name_(std::move(name)), clock_(clock) {}
    ~SocketBulkPipe() override { Close(); }
    SocketBulkPipe(const SocketBulkPipe&) = delete;
    SocketBulkPipe& operator=(const SocketBulkPipe&) = delete;

    // On a timeout or failure *written still holds the bytes already sent, so a caller can tell a
    // partial write from none. With n of 0 the loop never runs and the result is kOk without a
    // message.
    BulkStatus Write(const void* data, std::size_t n, std::uint32_t timeoutMs,
                     std::size_t* written) override {
        *written = 0;
        if (!fd_)
            return BulkStatus::kDeviceGone;
        const std::uint32_t start = clock_.TickCount();
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (*written < n) {
            // For n = 150000 and a 65536-byte limit the messages are 65536, 65536 and 18928 bytes.
            std::size_t message = std::min(n - *written, kSocketPipeMaxMessage);
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that
            // would end the process. MSG_DONTWAIT makes a full send buffer return EAGAIN, so that
            // WaitFor can apply the timeout.
            ssize_t sent = ::send(fd_.Get(), p + *written, message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) {
                *written += static_cast<std::size_t>(sent);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Failure(errno);
            BulkStatus waited = WaitFor(POLLOUT, start, timeoutMs);
            if (waited != BulkStatus::kOk)
                return waited;
        }
        return BulkStatus::kOk;
    }

    BulkStatus Read(void* buffer, std::size_t n, std::uint32_t timeoutMs,
                    std::size_t* read) override {
        *read = 0;
        if (!fd_)
            return BulkStatus::kDeviceGone;
        const std::uint32_t start = clock_.TickCount();
        for (;;) {
            // Each recv takes one message, and SOCK_SEQPACKET discards what does not fit, so n
            // must cover the largest message expected. Because this runs before the first wait, a
            // message already queued is returned even with timeoutMs of 0.
            ssize_t got = ::recv(fd_.Get(), buffer, n, MSG_DONTWAIT);
            if (got > 0) {
                *read = static_cast<std::size_t>(got);
                return BulkStatus::kOk;
            }
            if (got == 0) {
                // Either the peer hung up or it sent an empty message; poll tells which.
                pollfd pfd{fd_.Get(), POLLIN | POLLRDHUP, 0};
                if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLRDHUP)) != 0) {
                    return BulkStatus::kDeviceGone;
                }
                // An empty message is a success with *read left at 0.
                return BulkStatus::kOk;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Failure(errno);
            BulkStatus waited = WaitFor(POLLIN, start, timeoutMs);
            if (waited != BulkStatus::kOk)
                return waited;
        }
    }

    void Close() override { fd_.Reset(); }

    std::string InterfaceName() const override { return name_; }

  private:
    // Keeps the raw errno in lastError_. Timeouts and hang-ups that poll reports do not pass
    // through here and leave it unchanged.
    BulkStatus Failure(int e) {
        lastError_ = e;
        return IsGoneErrno(e) ? BulkStatus::kDeviceGone : BulkStatus::kOther;
    }

    // Waits until the socket is ready for events or timeoutMs of the pipe's clock have
    // passed since start. On the real clock one poll covers the wait; on a test clock the
    // wait is cut into short slices so that a faster clock also times out sooner.
    BulkStatus WaitFor(short events, std::uint32_t start, std::uint32_t timeoutMs) {
        const bool realClock = &clock_ == &SystemClock();
        for (;;) {
            // Unsigned subtraction stays right when the tick count wraps: start 0xFFFFFFF0 and now
            // 0x10 give 32 ms.
            std::uint32_t elapsed = clock_.TickCount() - start;
            if (elapsed >= timeoutMs)
                return BulkStatus::kTimedOut;
            std::uint32_t remaining = timeoutMs - elapsed;
            // The cap keeps the value positive as an int, since poll takes a negative timeout as
            // endless.
            int slice = realClock ? static_cast<int>(std::min<std::uint32_t>(remaining, 1u << 30))
                                  : static_cast<int>(std::min<std::uint32_t>(remaining, 5));
            pollfd pfd{fd_.Get(), static_cast<short>(events | POLLRDHUP), 0};
            int ready = ::poll(&pfd, 1, slice);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return Failure(errno);
            }
            // A slice that ran out is not yet a timeout; the clock decides at the top of the loop.
            if (ready == 0)
                continue;
            // Readiness is tested before hang-up, so messages queued before the peer left can
            // still be read.
            if ((pfd.revents & events) != 0)
                return BulkStatus::kOk;
            if ((pfd.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) {
                return BulkStatus::kDeviceGone;
            }
        }
    }

    UniqueFd fd_;
    std::string name_;
    Clock& clock_;
};

}  // namespace

std::unique_ptr<BulkPipe> AdoptSocketBulkPipe(int fd, const std::string& name, Clock& clock) {
    int flags = ::fcntl(fd, F_GETFL);
    // The flags are read first so that the others survive. A failure here is tolerated because
    // send and recv pass MSG_DONTWAIT themselves.
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return std::make_unique<SocketBulkPipe>(fd, name, clock);
}

// Returns null and sets *error on failure; on success *error is not written.
std::unique_ptr<BulkPipe> OpenSocketBulkPipe(const std::string& interfacePath,
                                             const std::string& socketPath, Clock& clock,
                                             int* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the memcpy below copies too.
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
        *error = socketPath.empty() ? ENODEV : ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    // Closes the socket if connect fails; Release at the end hands it to the pipe.
    UniqueFd owned(fd);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved at once, before another call can overwrite errno.
        const int e = errno;
        // A socket file without a listener is a phone that has left.
        *error = (e == ENOENT || e == ECONNREFUSED) ? ENODEV : e;
        return nullptr;
    }
    return AdoptSocketBulkPipe(owned.Release(), interfacePath, clock);
}

}  // namespace platform
