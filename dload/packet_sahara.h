#pragma once
// Sahara packets of the boot ROM: raw, every field a 32-bit little-endian word, no framing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dload/packet_bytes.h"

namespace dload::sahara {

constexpr std::uint32_t kHello = 1;
constexpr std::uint32_t kHelloResponse = 2;
constexpr std::uint32_t kReadData = 3;
constexpr std::uint32_t kEndOfImage = 4;
constexpr std::uint32_t kDone = 5;
constexpr std::uint32_t kReadData64 = 0x12;

constexpr std::size_t kHelloLength = 48;
constexpr std::size_t kHelloResponseLength = 48;
constexpr std::size_t kReadDataLength = 20;
constexpr std::size_t kEndOfImageLength = 16;
constexpr std::size_t kDoneLength = 8;
constexpr std::size_t kReadData64Length = 32;

// Hello response: command 2, length 48, version 2, version supported 1, status 0, mode 0,
// six words 0.
inline std::array<unsigned char, kHelloResponseLength> HelloResponse() {
    std::array<unsigned char, kHelloResponseLength> p{};
    PutLe32(&p[0], kHelloResponse);
    PutLe32(&p[4], kHelloResponseLength);
    PutLe32(&p[8], 2);
    PutLe32(&p[12], 1);
    return p;
}

// Done: command 5, length 8.
inline std::array<unsigned char, kDoneLength> Done() {
    std::array<unsigned char, kDoneLength> p{};
    PutLe32(&p[0], kDone);
    PutLe32(&p[4], kDoneLength);
    return p;
}

// The first two words of any packet; nothing when fewer than 8 bytes arrived.
struct Header {
    std::uint32_t command;
    std::uint32_t length;
};
inline std::optional<Header> ParseHeader(const unsigned char* p, std::size_t n) {
    if (n < 8)
        return std::nullopt;
    return Header{GetLe32(p), GetLe32(p + 4)};
}

// A phone's Hello: command 1, length 48.
inline bool IsHello(const unsigned char* p, std::size_t n) {
    auto h = ParseHeader(p, n);
    return h && h->command == kHello && h->length == kHelloLength;
}

// Read data: command 3, length 20, image identifier, offset, length.
struct ReadData {
    std::uint32_t imageId;
    std::uint32_t offset;
    std::uint32_t length;
};
inline std::optional<ReadData> ParseReadData(const unsigned char* p, std::size_t n) {
    auto h = ParseHeader(p, n);
    if (!h || h->command != kReadData || h->length != kReadDataLength || n < kReadDataLength)
        return std::nullopt;
    return ReadData{GetLe32(p + 8), GetLe32(p + 12), GetLe32(p + 16)};
}

// 64-bit read data of newer ROMs: command 0x12, length 32, image identifier, offset, length,
// each 64 bits.
struct ReadData64 {
    std::uint64_t imageId;
    std::uint64_t offset;
    std::uint64_t length;
};
inline std::optional<ReadData64> ParseReadData64(const unsigned char* p, std::size_t n) {
    auto h = ParseHeader(p, n);
    if (!h || h->command != kReadData64 || h->length != kReadData64Length ||
        n < kReadData64Length) {
        return std::nullopt;
    }
    auto le64 = [](const unsigned char* q) {
        return std::uint64_t{GetLe32(q)} | std::uint64_t{GetLe32(q + 4)} << 32;
    };
    return ReadData64{le64(p + 8), le64(p + 16), le64(p + 24)};
}

// End of image transfer: command 4, length 16, image identifier, status.
struct EndOfImage {
    std::uint32_t imageId;
    std::uint32_t status;
};
inline std::optional<EndOfImage> ParseEndOfImage(const unsigned char* p, std::size_t n) {
    auto h = ParseHeader(p, n);
    if (!h || h->command != kEndOfImage || h->length != kEndOfImageLength || n < kEndOfImageLength)
        return std::nullopt;
    return EndOfImage{GetLe32(p + 8), GetLe32(p + 12)};
}

// What a boot ROM means by a status word (End of image transfer, Done response); null for a
// value the protocol does not name.
inline const char* StatusText(std::uint32_t status) {
    static constexpr const char* kTexts[] = {
        "success",
        "invalid command received in current state",
        "protocol mismatch between host and target",
        "invalid target protocol version",
        "invalid host protocol version",
        "invalid packet size received",
        "unexpected image ID received",
        "invalid image header size received",
        "invalid image data size received",
        "invalid image type received",
        "invalid transmission length",
        "invalid reception length",
        "general transmission or reception error",
        "error while transmitting read data packet",
        "cannot receive specified number of program headers",
        "invalid data length received for program headers",
        "multiple shared segments found in ELF image",
        "uninitialized program header location",
        "invalid destination address",
        "invalid data size received in image header",
        "invalid ELF header received",
        "unknown host error received in hello response",
        "timeout while receiving data",
        "timeout while transmitting data",
        "invalid mode received from host",
        "invalid memory read access",
        "host cannot handle read data size requested",
        "memory debug not supported",
        "invalid mode switch",
        "failed to execute command",
        "invalid parameter passed to command execution",
        "unsupported client command received",
        "invalid client command received for data response",
        "failed to authenticate hash table",
        "failed to verify hash for a given segment of ELF image",
        "failed to find hash table in ELF image",
    };
    return status < sizeof kTexts / sizeof kTexts[0] ? kTexts[status] : nullptr;
}

}  // namespace dload::sahara
