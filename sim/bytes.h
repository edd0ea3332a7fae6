/*
 * Reads integers from raw bytes and appends integers or byte runs to a vector. Integers are put
 * together by shifts, so neither the host's byte order nor alignment matters. The readers check no
 * length: the caller must know that two or four bytes are there.
 */
#pragma once
// Explicit byte-order helpers for the packets the phones build and parse.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim {

inline std::uint32_t GetLe32(const std::uint8_t* p) {
    // Widened before shifting: as a signed int, a top byte of 0x80 or more would not fit after <<
    // 24.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

inline std::uint32_t GetBe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

inline std::uint16_t GetBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline void PutBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t length) {
    std::size_t at = out.size();
    out.resize(at + length);
    // An empty source may be a null pointer, which memcpy must not get even for zero bytes.
    if (length > 0)
        std::memcpy(out.data() + at, data, length);
}

inline void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void PutBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace sim
