#include "hdlcport/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/unique_fd.h"

namespace hdlcport {

std::uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {

// Whole milliseconds to the deadline, rounded up so that a wait never ends early.
int PollTimeout(std::uint64_t deadlineUs) {
    std::uint64_t now = MonotonicUs();
    if (now >= deadlineUs)
        return 0;
    std::uint64_t left = (deadlineUs - now + 999) / 1000;
    return left > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

// Waits for events on fd until the deadline: the revents, 0 at the deadline, -errno on error.
int WaitFor(int fd, short events, std::uint64_t deadlineUs) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, PollTimeout(deadlineUs));
        if (r > 0)
            return p.revents;
        if (r == 0) {
            if (MonotonicUs() >= deadlineUs)
                return 0;
            continue;  // poll may wake a little early; time is measured, not assumed
        }
        if (errno != EINTR)
            return -errno;
    }
}

}  // namespace

Tty::~Tty() {
    Close();
}

int Tty::Open(const std::string& path) {
    Close();
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    platform::UniqueFd guard(fd);
    // Raw before anything else: the first open of a usb-serial tty starts cooked, and what the
    // device had waiting (a boot ROM's Hello) arrives as soon as the port opens. Whatever the
    // tty takes in while cooked it echoes back to the device, and the ROM reads that echo as
    // the start of the next packet.
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return errno == ENOTTY || errno == EINVAL ? ENOTTY : errno;
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        return errno;
    // Opened before the tty is made exclusive, which would refuse it; opened non-blocking so
    // that the open itself never waits for a carrier, then made blocking for its reads.
    platform::UniqueFd waitGuard(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (waitGuard) {
        const int flags = ::fcntl(waitGuard.Get(), F_GETFL);
        if (flags < 0 || ::fcntl(waitGuard.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            waitGuard.Reset(-1);
    }
    vtime_ = 0;
    // TIOCEXCL does not stop a privileged opener, so a lock keeps two stations (or two
    // positions of one station) off the same tty as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? EBUSY : errno;
    if (::ioctl(fd, TIOCEXCL) != 0)
        return errno;
    fd_ = guard.Release();
    waitFd_ = waitGuard.Release();
    return 0;
}

void Tty::Close() {
    if (fd_ < 0)
        return;
    // The exclusive mark lives on the tty, not on this descriptor: clear it so that a reopen
    // succeeds while someone else still holds the tty open.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    if (waitFd_ >= 0)
        ::close(waitFd_);
    waitFd_ = -1;
}

int Tty::Write(const std::uint8_t* data, std::size_t length, std::uint64_t deadlineUs) {
    if (fd_ < 0)
        return EBADF;
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd_, data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        int ev = WaitFor(fd_, POLLOUT, deadlineUs);
        if (ev == 0)
            return ETIMEDOUT;
        if (ev < 0)
            return -ev;
        if (ev & POLLNVAL)
            return EBADF;
        if ((ev & (POLLERR | POLLHUP)) && !(ev & POLLOUT))
            return EIO;
    }
    return 0;
}

long Tty::ReadWaiting(std::uint8_t* buffer, std::size_t length, std::uint64_t deadlineUs) {
    const std::uint64_t now = MonotonicUs();
    if (waitFd_ < 0 || now >= deadlineUs)
        return 0;
    const std::uint64_t left = (deadlineUs - now) / 100000;  // whole deciseconds, never past
    int vtime = left > 255 ? 255 : static_cast<int>(left);
    if (vtime == 0)
        return 0;
    // The same time-out leaves a few microseconds more or less each time, which would flip
    // VTIME between two values at an ioctl each: one a tenth shorter than it could be stays.
    if (vtime_ > 0 && vtime_ + 1 == vtime)
        vtime = vtime_;
    if (vtime != vtime_) {
        termios t{};
        if (::tcgetattr(fd_, &t) != 0)
            return 0;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = static_cast<cc_t>(vtime);
        if (::tcsetattr(fd_, TCSANOW, &t) != 0)
            return 0;
        vtime_ = vtime;
    }
    const ssize_t n = ::read(waitFd_, buffer, length);
    return n > 0 ? static_cast<long>(n) : 0;
}

long Tty::Read(std::uint8_t* buffer, std::size_t length, std::uint64_t deadlineUs, bool waitFirst) {
    if (fd_ < 0)
        return -EBADF;
    if (length == 0)
        return 0;
    if (waitFirst) {
        if (long n = ReadWaiting(buffer, length, deadlineUs); n > 0)
            return n;
    }
    bool polled = false;
    for (bool wait = waitFirst;; wait = true) {
        if (wait) {
            int ev = WaitFor(fd_, POLLIN, deadlineUs);
            if (ev == 0)
                return 0;
            if (ev < 0)
                return ev;
            if (ev & POLLNVAL)
                return -EBADF;
            polled = true;  // readable, or an error or hang-up that the next read reports
        }
        ssize_t n = ::read(fd_, buffer, length);
        if (n > 0)
            return static_cast<long>(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -errno;
        // A raw tty reads 0 when empty; after poll reported it readable, 0 means hung up.
        if (n == 0 && polled)
            return -EIO;
    }
}

int Tty::DiscardInput() {
    if (fd_ < 0)
        return EBADF;
    ::tcflush(fd_, TCIFLUSH);
    std::uint8_t sink[4096];
    for (;;) {
        ssize_t n = ::read(fd_, sink, sizeof sink);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return errno;
    }
}

}  // namespace hdlcport
