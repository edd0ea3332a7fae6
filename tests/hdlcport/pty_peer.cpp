/*
 * Opens a raw pseudo-terminal pair and plays the far end of the line: it writes and reads at the
 * master, while the slave's path is there for another opener. The master is non-blocking, so Send
 * and Receive wait in poll, and Receive and WaitUnread give up at a deadline. ReferenceCrc and
 * WireFrame need no terminal; they turn a payload into the checksummed, escaped bytes that Send
 * can carry.
 */
#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

PtyPeer::PtyPeer() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    slavePath_ = name;
    // Raw mode keeps the line discipline from changing binary data, such as turning 0x0D into
    // 0x0A, or echoing it back to the master.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPeer::~PtyPeer() {
    Hangup();
}

void PtyPeer::Hangup() {
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
    // With -1 in both, the destructor closes nothing a second time after an explicit Hangup.
    master_ = slave_ = -1;
}

void PtyPeer::Send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // A full pty gives EAGAIN. The retry goes on from done, so a partial write neither
            // repeats nor loses bytes.
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            throw std::runtime_error("peer write failed");
        }
    }
}

Bytes PtyPeer::Receive(std::size_t count, int timeoutMs) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        std::uint8_t buf[4096];
        // The cap leaves bytes beyond count in the pty for the next call.
        ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
        if (n > 0)
            out.insert(out.end(), buf, buf + n);
        // POLLHUP while the component has the slave closed; our own slave fd keeps it open.
        if (n <= 0 && (p.revents & POLLHUP))
            break;
    }
    return out;
}

bool PtyPeer::WaitUnread(std::size_t count, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int unread = 0;
        // FIONREAD counts the waiting bytes without taking them from the slave's reader.
        if (::ioctl(slave_, FIONREAD, &unread) == 0 && unread >= 0 &&
            static_cast<std::size_t>(unread) >= count)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Bytes PtyPeer::Drain(int quietMs) {
    Bytes out;
    for (;;) {
        // Receive does not return at the first byte, so a round lasts the full quietMs unless 1
        // MiB arrives or the line hangs up. One empty round ends the loop.
        Bytes more = Receive(1 << 20, quietMs);
        if (more.empty())
            return out;
        out.insert(out.end(), more.begin(), more.end());
    }
}

std::uint16_t ReferenceCrc(const Bytes& data) {
    // Bit-serial form of the reflected polynomial x^16 + x^12 + x^5 + 1.
    unsigned crc = 0xFFFF;
    for (std::uint8_t byte : data) {
        for (int i = 0; i < 8; ++i) {
            // Bits go in lowest first, which is why the register shifts right and 0x8408 is 0x1021
            // mirrored. Empty data gives 0xFFFF ^ 0xFFFF = 0.
            bool bit = ((crc ^ (byte >> i)) & 1) != 0;
            crc >>= 1;
            if (bit)
                crc ^= 0x8408;
        }
    }
    return static_cast<std::uint16_t>(crc ^ 0xFFFF);
}

Bytes WireFrame(const Bytes& payload, bool openingFlag) {
    Bytes body = payload;
    std::uint16_t crc = ReferenceCrc(payload);
    body.push_back(static_cast<std::uint8_t>(crc));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    Bytes out;
    if (openingFlag)
        out.push_back(0x7E);
    for (std::uint8_t b : body) {
        // The CRC bytes are escaped too: 0x7E becomes 0x7D 0x5E, and 0x7D becomes 0x7D 0x5D.
        if (b == 0x7E || b == 0x7D) {
            out.push_back(0x7D);
            out.push_back(b ^ 0x20);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}
