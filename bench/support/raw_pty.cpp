/*
 * Times bare pty round trips. Each link has a pty pair and a peer thread that answers a frame read
 * on the master with a fixed reply, while the caller writes and reads on the slave. Just one frame
 * is under way per link, so each side waits for the other.
 */
#include "bench/support/raw_pty.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "hdlcport/framing.h"
#include "platform/files.h"

namespace bench {
namespace {

// Reads until count closing flags of frames went by; false on error.
bool ReadFrames(int fd, int count, std::uint8_t* buffer, std::size_t size) {
    // Flag, data, flag counts once, at the second flag; an opening or repeated flag has no data
    // before it and is skipped.
    bool inFrame = false;
    while (count > 0) {
        ssize_t n = ::read(fd, buffer, size);
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != hdlc::kFlag) {
                inFrame = true;
            } else if (inFrame) {
                inFrame = false;
                --count;
            }
        }
    }
    return true;
}

}  // namespace

RawLink::RawLink(const std::vector<std::uint8_t>& reply) : reply_(reply) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        return;
    // Without raw mode the terminal layer would echo bytes, translate some and hold input back
    // until a newline.
    for (int fd : {master_, slave_}) {
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    peer_ = std::thread([this] {
        std::uint8_t buffer[8192];
        while (ReadFrames(master_, 1, buffer, sizeof buffer) &&
               platform::WriteAll(master_, reply_.data(), reply_.size())) {
        }
    });
}

RawLink::~RawLink() {
    if (slave_ >= 0)
        ::close(slave_);  // the peer's read fails: it ends
    if (peer_.joinable())
        peer_.join();
    // The master closes only after the join, because the peer uses it until its loop ends.
    if (master_ >= 0)
        ::close(master_);
}

bool RawLink::RoundTrips(const std::vector<std::uint8_t>& frame, std::size_t count) {
    std::uint8_t buffer[256];
    for (std::size_t i = 0; i < count; ++i) {
        if (!platform::WriteAll(slave_, frame.data(), frame.size()) ||
            !ReadFrames(slave_, 1, buffer, sizeof buffer))
            return false;
    }
    return true;
}

double RawRate(std::vector<std::unique_ptr<RawLink>>& links, int n,
               const std::vector<std::uint8_t>& frame, std::size_t count) {
    std::atomic<bool> ok{true};
    const double seconds = Together(n, [&](int i) {
        if (!links[static_cast<std::size_t>(i)]->RoundTrips(frame, count))
            ok = false;
    });
    // The rate sums all links: 5000 trips on each of 8 links in 2 s give 20000 per second. Zero
    // reports failure.
    return ok && seconds > 0 ? static_cast<double>(count) * n / seconds : 0;
}

}  // namespace bench
