#pragma once
// Android sparse image headers, checked in full before any library is trusted with the file:
// the sparse library divides by the block size, multiplies block counts without overflow
// checks and reads as many chunk headers as the file header claims.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace imagefile {

inline constexpr std::uint32_t kSparseMagic = 0xED26FF3A;
inline constexpr std::size_t kSparseFileHeaderSize = 28;
inline constexpr std::size_t kSparseChunkHeaderSize = 12;

struct SparseHeader {
    std::uint32_t magic = 0;
    std::uint16_t majorVersion = 0;
    std::uint16_t minorVersion = 0;
    std::uint16_t fileHeaderSize = 0;
    std::uint16_t chunkHeaderSize = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t totalBlocks = 0;
    std::uint32_t totalChunks = 0;
    std::uint32_t checksum = 0;
};

// Whether bytes (n of them) start with the sparse magic.
bool HasSparseMagic(const void* bytes, std::size_t n);

// The file header in bytes (at least kSparseFileHeaderSize), decoded without any check.
SparseHeader DecodeSparseHeader(const void* bytes);

// Reads size bytes at offset; the count read, or -1. Lets the check run over a file or memory.
using SparseReader = long long (*)(void* context, void* buffer, std::size_t size,
                                   std::uint64_t offset);

// Checks a sparse image of fileSize bytes: version 1, header sizes the format allows, a block
// size that is a non-zero multiple of 4, an expanded size that fits 63 bits, and every chunk
// header inside the file with a known type, a length that matches its blocks, and blocks that
// add up to the header's total. Nothing when the image is sound, else why it is not.
std::optional<std::string> CheckSparseImage(SparseReader read, void* context,
                                            std::uint64_t fileSize);

// The same over an open file (read with pread) and over bytes in memory.
std::optional<std::string> CheckSparseFile(int fd);
std::optional<std::string> CheckSparseBytes(const void* bytes, std::size_t size);

}  // namespace imagefile
