#include "hdlcport/framing.h"

namespace hdlc {

std::uint16_t Crc16(const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408)
                            : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return static_cast<std::uint16_t>(~crc);
}

namespace {

void PutEscaped(std::vector<std::uint8_t>& out, std::uint8_t b) {
    if (b == kFlag || b == kEscape) {
        out.push_back(kEscape);
        out.push_back(static_cast<std::uint8_t>(b ^ kEscapeXor));
    } else {
        out.push_back(b);
    }
}

}  // namespace

std::vector<std::uint8_t> Encode(const std::uint8_t* payload, std::size_t length,
                                 bool leadingFlag) {
    std::vector<std::uint8_t> out;
    out.reserve(length + length / 8 + 6);
    if (leadingFlag)
        out.push_back(kFlag);
    for (std::size_t i = 0; i < length; ++i)
        PutEscaped(out, payload[i]);
    std::uint16_t crc = Crc16(payload, length);
    PutEscaped(out, static_cast<std::uint8_t>(crc & 0xFF));
    PutEscaped(out, static_cast<std::uint8_t>(crc >> 8));
    out.push_back(kFlag);
    return out;
}

Deframer::Deframer(std::size_t maxPayload) : maxPayload_(maxPayload) {
    buffer_.reserve(4096);
}

void Deframer::Reset() {
    buffer_.clear();
    escaped_ = overflow_ = false;
}

void Deframer::Feed(const std::uint8_t* data, std::size_t length, const FrameHandler& onFrame) {
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t b = data[i];
        if (b == kFlag) {
            EndFrame(onFrame);
            continue;
        }
        if (overflow_)
            continue;
        if (escaped_) {
            escaped_ = false;
            b ^= kEscapeXor;
        } else if (b == kEscape) {
            escaped_ = true;
            continue;
        }
        if (buffer_.size() >= maxPayload_ + 2) {
            overflow_ = true;
            continue;
        }
        buffer_.push_back(b);
    }
}

void Deframer::EndFrame(const FrameHandler& onFrame) {
    if (overflow_) {
        ++droppedOversize_;
    } else if (escaped_) {  // 0x7D right before a flag aborts the frame
        ++droppedBadCrc_;
    } else if (buffer_.size() >= 2) {
        std::size_t n = buffer_.size() - 2;
        std::uint16_t got = static_cast<std::uint16_t>(buffer_[n] | (buffer_[n + 1] << 8));
        if (Crc16(buffer_.data(), n) == got) {
            onFrame(buffer_.data(), n);
        } else {
            ++droppedBadCrc_;
        }
    } else if (!buffer_.empty()) {
        ++droppedBadCrc_;
    }
    Reset();
}

}  // namespace hdlc
