#include "hdlcport/expected_reply.h"

#include <algorithm>
#include <utility>

namespace hdlc {

namespace {

bool IsRefusal(std::uint8_t code) {
    return code == 0x03 || code == 0x13 || code == 0x14 || code == 0x15 || code == 0x18 ||
           code == 0x42;
}

}  // namespace

void ExpectedReply::Set(const std::uint8_t* pattern, std::size_t length) {
    pattern_.assign(pattern, pattern + std::min(length, kMaxPattern));
}

bool ExpectedReply::Accepts(const std::uint8_t* frame, std::size_t length) const {
    if (length == 0)
        return false;
    if (pattern_.empty() || IsRefusal(frame[0]))
        return true;
    return length >= pattern_.size() && std::equal(pattern_.begin(), pattern_.end(), frame);
}

bool ExpectedReply::Take(std::deque<std::vector<std::uint8_t>>& frames, unsigned char* buffer,
                         unsigned size, unsigned* received) const {
    while (!frames.empty()) {
        std::vector<std::uint8_t> frame = std::move(frames.front());
        frames.pop_front();
        if (frame.size() > size || !Accepts(frame.data(), frame.size()))
            continue;
        std::copy(frame.begin(), frame.end(), buffer);
        *received = static_cast<unsigned>(frame.size());
        return true;
    }
    return false;
}

}  // namespace hdlc
