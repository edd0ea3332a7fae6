#pragma once
// The reply an exchange waits for, as its command announced it: a frame that neither starts
// with the announced bytes nor refuses a command answers an earlier packet (one that came
// after its time-out, or a duplicate), and must not be taken for the answer to this one.
// Shared by the HDLC component and the bulk-interface port.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace hdlc {

class ExpectedReply {
  public:
    // Longer patterns are cut to this many bytes.
    static constexpr std::size_t kMaxPattern = 64;

    void Set(const std::uint8_t* pattern, std::size_t length);
    // Nothing announced: every frame is taken.
    void Clear() { pattern_.clear(); }
    const std::vector<std::uint8_t>& Pattern() const { return pattern_; }

    // Whether the frame may be the answer. Refusals (NAK 0x03, 0x13-0x15, bad mode 0x18,
    // 0x42) always may: the caller judges them.
    bool Accepts(const std::uint8_t* frame, std::size_t length) const;

    // Hands the first of frames that fits size bytes and may be the answer to buffer, its
    // length to received, and drops the frames before it: an empty one carries no command, a
    // longer one cannot be handed out whole, and a late answer is not this one's. False when
    // no such frame is left.
    bool Take(std::deque<std::vector<std::uint8_t>>& frames, unsigned char* buffer, unsigned size,
              unsigned* received) const;

  private:
    std::vector<std::uint8_t> pattern_;
};

}  // namespace hdlc
