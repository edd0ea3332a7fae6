#include "firehose/firehose_link.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "dload/hdlc_port.h"

namespace firehose {

namespace {
constexpr std::size_t kMaxWritePiece = 1u << 30;
}

LinkStatus PortLink::Failure() {
    const int error = port_.GetLastErrorCode();
    return error == ETIMEDOUT || error == EAGAIN || error == EINTR ? LinkStatus::kTimedOut
                                                                   : LinkStatus::kGone;
}

LinkStatus PortLink::Write(const std::uint8_t* data, std::size_t n, std::uint32_t timeoutMs) {
    while (n > 0) {
        const std::size_t piece = std::min(n, kMaxWritePiece);
        if (!port_.WriteRaw(data, static_cast<unsigned>(piece), timeoutMs))
            return Failure();
        data += piece;
        n -= piece;
    }
    return LinkStatus::kOk;
}

LinkStatus PortLink::Read(std::uint8_t* buffer, std::size_t n, std::uint32_t timeoutMs,
                          std::size_t* got) {
    *got = 0;
    if (n == 0)
        return LinkStatus::kOk;
    // The port's raw read fills its buffer or waits out its time-out: one byte ends the wait
    // as soon as anything comes, a second read without waiting takes what came with it.
    unsigned first = 0;
    if (!port_.ReadRaw(buffer, 1, &first, timeoutMs) || first == 0)
        return Failure();
    unsigned more = 0;
    const unsigned rest =
        static_cast<unsigned>(std::min<std::size_t>(n - 1, std::numeric_limits<unsigned>::max()));
    if (rest > 0 && !port_.ReadRaw(buffer + 1, rest, &more, 0))
        more = 0;
    *got = 1 + more;
    return LinkStatus::kOk;
}

}  // namespace firehose
