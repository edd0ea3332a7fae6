#pragma once
// Qualcomm HDLC-style framing shared by the HDLC port component and the virtual phones:
// payload + CRC-16/X.25 (little-endian), 0x7E/0x7D escaped as 0x7D, b^0x20, closing 0x7E.
// Both work on whole runs of plain bytes: every streamed block passes through here twice.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace hdlc {

constexpr std::uint8_t kFlag = 0x7E;
constexpr std::uint8_t kEscape = 0x7D;
constexpr std::uint8_t kEscapeXor = 0x20;

// CRC-16/X.25: reflected polynomial 0x8408, initial 0xFFFF, final complement.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t length);

// The most bytes Encode can make of length payload bytes.
constexpr std::size_t MaxEncodedSize(std::size_t length) {
    return 1 + 2 * (length + 2) + 1;
}

// Writes the bytes to send for one payload to out (room for MaxEncodedSize(length)) and
// returns their count; leadingFlag also puts a 0x7E in front.
std::size_t EncodeTo(const std::uint8_t* payload, std::size_t length, bool leadingFlag,
                     std::uint8_t* out);

// The same into out, whose capacity is kept from call to call.
void Encode(const std::uint8_t* payload, std::size_t length, bool leadingFlag,
            std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> Encode(const std::uint8_t* payload, std::size_t length, bool leadingFlag);

// Turns a byte stream back into payloads. Bytes are collected up to each 0x7E; a collection
// that unescapes to at least the CRC and whose CRC is right is one frame. Bad CRCs, aborted
// escapes (0x7D 0x7E) and frames over maxPayload are dropped and counted.
class Deframer {
  public:
    using FrameHandler = std::function<void(const std::uint8_t* payload, std::size_t length)>;

    explicit Deframer(std::size_t maxPayload = 64 * 1024);

    void Feed(const std::uint8_t* data, std::size_t length, const FrameHandler& onFrame);
    void Reset();

    // Whether bytes of a frame not yet ended were fed.
    bool Pending() const { return used_ != 0 || escaped_ || overflow_; }

    std::size_t DroppedBadCrc() const { return droppedBadCrc_; }
    std::size_t DroppedOversize() const { return droppedOversize_; }

  private:
    void EndFrame(const FrameHandler& onFrame);
    void Collect(const std::uint8_t* run, std::size_t length);

    std::size_t maxPayload_;
    std::vector<std::uint8_t> buffer_;  // sized once to the largest collection
    std::size_t used_ = 0;
    bool escaped_ = false;
    bool overflow_ = false;
    std::size_t droppedBadCrc_ = 0;
    std::size_t droppedOversize_ = 0;
};

}  // namespace hdlc
