#include "hdlcport/framing.h"

#include <array>
#include <cstring>

namespace hdlc {

namespace {

using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

// Slice-by-8 tables: tables[k][b] is the CRC step of byte b followed by k zero bytes.
constexpr CrcTables MakeCrcTables() {
    CrcTables tables{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint16_t crc = static_cast<std::uint16_t>(b);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408)
                            : static_cast<std::uint16_t>(crc >> 1);
        tables[0][b] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            std::uint16_t prev = tables[k - 1][b];
            tables[k][b] = static_cast<std::uint16_t>((prev >> 8) ^ tables[0][prev & 0xFF]);
        }
    }
    return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

// Finds the next flag or escape byte in [from, end) with memchr, remembering each one's
// next place so that a long run is scanned once for each of the two bytes.
class SpecialFinder {
  public:
    SpecialFinder(const std::uint8_t* from, const std::uint8_t* end) : end_(end) {
        flag_ = Find(from, kFlag);
        escape_ = Find(from, kEscape);
    }
    // The first special byte at or after from, or end.
    const std::uint8_t* Next(const std::uint8_t* from) {
        if (flag_ < from)
            flag_ = Find(from, kFlag);
        if (escape_ < from)
            escape_ = Find(from, kEscape);
        return flag_ < escape_ ? flag_ : escape_;
    }

  private:
    const std::uint8_t* Find(const std::uint8_t* from, std::uint8_t b) const {
        if (from >= end_)
            return end_;
        const void* at = std::memchr(from, b, static_cast<std::size_t>(end_ - from));
        return at != nullptr ? static_cast<const std::uint8_t*>(at) : end_;
    }

    const std::uint8_t* end_;
    const std::uint8_t* flag_;
    const std::uint8_t* escape_;
};

std::uint8_t* PutEscaped(std::uint8_t* out, std::uint8_t b) {
    if (b == kFlag || b == kEscape) {
        *out++ = kEscape;
        *out++ = static_cast<std::uint8_t>(b ^ kEscapeXor);
    } else {
        *out++ = b;
    }
    return out;
}

}  // namespace

std::uint16_t Crc16(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0xFFFF;
    const auto& t = kCrcTables;
    while (length >= 8) {
        // Bytes are taken one by one, so the result does not depend on the host's byte order.
        std::uint32_t lo = (crc ^ data[0]) & 0xFF;
        std::uint32_t hi = ((crc >> 8) ^ data[1]) & 0xFF;
        crc = t[7][lo] ^ t[6][hi] ^ t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^ t[2][data[5]] ^
              t[1][data[6]] ^ t[0][data[7]];
        data += 8;
        length -= 8;
    }
    while (length-- > 0)
        crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF];
    return static_cast<std::uint16_t>(~crc);
}

std::size_t EncodeTo(const std::uint8_t* payload, std::size_t length, bool leadingFlag,
                     std::uint8_t* out) {
    std::uint8_t* const start = out;
    if (leadingFlag)
        *out++ = kFlag;
    const std::uint8_t* at = payload;
    const std::uint8_t* const end = payload + length;
    SpecialFinder finder(at, end);
    while (at < end) {
        const std::uint8_t* special = finder.Next(at);
        std::size_t run = static_cast<std::size_t>(special - at);
        if (run > 0) {
            std::memcpy(out, at, run);
            out += run;
        }
        if (special == end)
            break;
        *out++ = kEscape;
        *out++ = static_cast<std::uint8_t>(*special ^ kEscapeXor);
        at = special + 1;
    }
    std::uint16_t crc = Crc16(payload, length);
    out = PutEscaped(out, static_cast<std::uint8_t>(crc & 0xFF));
    out = PutEscaped(out, static_cast<std::uint8_t>(crc >> 8));
    *out++ = kFlag;
    return static_cast<std::size_t>(out - start);
}

void Encode(const std::uint8_t* payload, std::size_t length, bool leadingFlag,
            std::vector<std::uint8_t>& out) {
    out.resize(MaxEncodedSize(length));
    out.resize(EncodeTo(payload, length, leadingFlag, out.data()));
}

std::vector<std::uint8_t> Encode(const std::uint8_t* payload, std::size_t length,
                                 bool leadingFlag) {
    std::vector<std::uint8_t> out;
    Encode(payload, length, leadingFlag, out);
    return out;
}

Deframer::Deframer(std::size_t maxPayload) : maxPayload_(maxPayload) {
    buffer_.resize(maxPayload_ + 2);
}

void Deframer::Reset() {
    used_ = 0;
    escaped_ = overflow_ = false;
}

void Deframer::Collect(const std::uint8_t* run, std::size_t length) {
    if (overflow_ || length == 0)
        return;
    std::size_t room = buffer_.size() - used_;
    if (length > room) {
        overflow_ = true;
        return;
    }
    std::memcpy(buffer_.data() + used_, run, length);
    used_ += length;
}

void Deframer::Feed(const std::uint8_t* data, std::size_t length, const FrameHandler& onFrame) {
    const std::uint8_t* at = data;
    const std::uint8_t* const end = data + length;
    SpecialFinder finder(at, end);
    while (at < end) {
        if (escaped_ && *at != kFlag) {  // a flag right after an escape ends the frame below
            escaped_ = false;
            std::uint8_t b = static_cast<std::uint8_t>(*at ^ kEscapeXor);
            Collect(&b, 1);
            ++at;
            continue;
        }
        const std::uint8_t* special = finder.Next(at);
        Collect(at, static_cast<std::size_t>(special - at));
        if (special == end)
            break;
        if (*special == kFlag)
            EndFrame(onFrame);
        else
            escaped_ = true;
        at = special + 1;
    }
}

void Deframer::EndFrame(const FrameHandler& onFrame) {
    if (overflow_) {
        ++droppedOversize_;
    } else if (escaped_) {  // 0x7D right before a flag aborts the frame
        ++droppedBadCrc_;
    } else if (used_ >= 2) {
        std::size_t n = used_ - 2;
        std::uint16_t got = static_cast<std::uint16_t>(buffer_[n] | (buffer_[n + 1] << 8));
        if (Crc16(buffer_.data(), n) == got) {
            onFrame(buffer_.data(), n);
        } else {
            ++droppedBadCrc_;
        }
    } else if (used_ != 0) {
        ++droppedBadCrc_;
    }
    Reset();
}

}  // namespace hdlc
