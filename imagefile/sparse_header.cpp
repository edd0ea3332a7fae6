/*
 * Walks an Android sparse image from its file header through its chunk headers and returns the
 * first inconsistency as text, or nothing when everything agrees. CheckSparseImage holds the rules
 * and fetches bytes only through the reader callback it is given; CheckSparseFile and
 * CheckSparseBytes pair it with a reader over pread or over memory. Chunk bodies are measured but
 * not read, so fill values and checksums are not verified. The order of the checks matters,
 * because later arithmetic relies on sizes that earlier checks have bounded.
 */
#include "imagefile/sparse_header.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace imagefile {
namespace {

constexpr std::uint16_t kChunkRaw = 0xCAC1;
constexpr std::uint16_t kChunkFill = 0xCAC2;
constexpr std::uint16_t kChunkDontCare = 0xCAC3;
constexpr std::uint16_t kChunkCrc32 = 0xCAC4;
constexpr std::uint64_t kMaxExpanded = INT64_MAX;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: C1 CA in the file gives 0xCAC1.
std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const std::uint8_t* p) {
    // Each byte is widened before its shift, since a promoted int shifted by 24 could reach the
    // sign bit. 3A FF 26 ED gives 0xED26FF3A.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool ReadExactly(SparseReader read, void* context, void* buffer, std::size_t size,
                 std::uint64_t offset) {
    // A short count fails just like -1, so a partly filled buffer is never decoded.
    return read(context, buffer, size, offset) == static_cast<long long>(size);
}

std::string Chunk(std::uint32_t index, const char* what) {
    return "chunk " + std::to_string(index) + ": " + what;
}

long long ReadFile(void* context, void* buffer, std::size_t size, std::uint64_t offset) {
    const int fd = *static_cast<int*>(context);
    std::size_t done = 0;
    while (done < size) {
        // pread takes its own offset and leaves the descriptor's file position untouched for the
        // caller.
        ssize_t got = ::pread(fd, static_cast<std::uint8_t*>(buffer) + done, size - done,
                              static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // End of file and errors both end the loop with a short count, which ReadExactly rejects.
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

struct Memory {
    const std::uint8_t* bytes;
    std::size_t size;
};

long long ReadMemory(void* context, void* buffer, std::size_t size, std::uint64_t offset) {
    const auto& memory = *static_cast<Memory*>(context);
    // Must come before the subtraction below, which would wrap for an offset past the end.
    if (offset >= memory.size)
        return 0;
    const std::size_t take = std::min<std::uint64_t>(size, memory.size - offset);
    std::memcpy(buffer, memory.bytes + offset, take);
    return static_cast<long long>(take);
}

}  // namespace

bool HasSparseMagic(const void* bytes, std::size_t n) {
    return n >= 4 && Le32(static_cast<const std::uint8_t*>(bytes)) == kSparseMagic;
}

SparseHeader DecodeSparseHeader(const void* bytes) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    SparseHeader header;
    header.magic = Le32(p);
    header.majorVersion = Le16(p + 4);
    header.minorVersion = Le16(p + 6);
    header.fileHeaderSize = Le16(p + 8);
    header.chunkHeaderSize = Le16(p + 10);
    header.blockSize = Le32(p + 12);
    header.totalBlocks = Le32(p + 16);
    header.totalChunks = Le32(p + 20);
    header.checksum = Le32(p + 24);
    return header;
}

std::optional<std::string> CheckSparseImage(SparseReader read, void* context,
                                            std::uint64_t fileSize) {
    std::uint8_t head[kSparseFileHeaderSize];
    if (fileSize < sizeof(head) || !ReadExactly(read, context, head, sizeof(head), 0))
        return "shorter than a sparse header";
    const SparseHeader header = DecodeSparseHeader(head);
    if (header.magic != kSparseMagic)
        return "no sparse magic";
    if (header.majorVersion != 1)
        return "sparse version " + std::to_string(header.majorVersion) + " is not 1";
    if (header.fileHeaderSize < kSparseFileHeaderSize ||
        header.chunkHeaderSize < kSparseChunkHeaderSize)
        return "header sizes below the format's";
    if (header.blockSize == 0 || header.blockSize % 4 != 0)
        return "block size " + std::to_string(header.blockSize) + " is not a multiple of 4";
    // The product of two 32-bit values fits 64 bits, so the comparison itself cannot overflow.
    if (static_cast<std::uint64_t>(header.totalBlocks) * header.blockSize > kMaxExpanded)
        return "expanded size too large";
    // Every chunk needs at least its header; this bounds the walk below by the file's size.
    const std::uint64_t headers =
        header.fileHeaderSize +
        static_cast<std::uint64_t>(header.totalChunks) * header.chunkHeaderSize;
    if (headers > fileSize)
        return std::to_string(header.totalChunks) + " chunks do not fit the file";

    // Starts at the size the header declares, which may be more than the 28 bytes decoded here.
    std::uint64_t offset = header.fileHeaderSize;
    std::uint64_t blocks = 0;
    for (std::uint32_t i = 0; i < header.totalChunks; ++i) {
        std::uint8_t chunk[kSparseChunkHeaderSize];
        // The declared chunk header may also be longer than the 12 bytes read; the surplus is
        // skipped as part of totalSize.
        if (offset + header.chunkHeaderSize > fileSize ||
            !ReadExactly(read, context, chunk, sizeof(chunk), offset))
            return Chunk(i, "header past the end of the file");
        const std::uint16_t type = Le16(chunk);
        const std::uint32_t chunkBlocks = Le32(chunk + 4);
        const std::uint32_t totalSize = Le32(chunk + 8);
        // A total smaller than the chunk header becomes UINT64_MAX, which no expected length can
        // equal, so the comparison below rejects it and the subtraction never wraps.
        const std::uint64_t body = static_cast<std::uint64_t>(totalSize) >= header.chunkHeaderSize
                                       ? totalSize - header.chunkHeaderSize
                                       : UINT64_MAX;
        std::uint64_t expected = 0;
        switch (type) {
            case kChunkRaw:
                // With 4096-byte blocks and 12-byte chunk headers, a raw chunk of 2 blocks needs a
                // body of 8192 and so a totalSize of 8204.
                expected = static_cast<std::uint64_t>(chunkBlocks) * header.blockSize;
                break;
            case kChunkFill:
            case kChunkCrc32:
                // One 32-bit value follows the header, however many blocks the chunk claims.
                expected = 4;
                break;
            case kChunkDontCare:
                expected = 0;
                break;
            default:
                return Chunk(i, "unknown chunk type");
        }
        if (body != expected)
            return Chunk(i, "length does not match its blocks");
        if (offset + totalSize > fileSize)
            return Chunk(i, "data past the end of the file");
        // A checksum chunk produces no output, so its block count stays out of the sum.
        if (type != kChunkCrc32)
            blocks += chunkBlocks;
        // Tested after each chunk, so the sum stays far from wrapping.
        if (blocks > header.totalBlocks)
            return Chunk(i, "blocks beyond the image's total");
        // An accepted chunk is at least one chunk header long, so the walk moves forward on each
        // pass.
        offset += totalSize;
    }
    if (blocks != header.totalBlocks)
        return "chunks hold " + std::to_string(blocks) + " of " +
               std::to_string(header.totalBlocks) + " blocks";
    return std::nullopt;
}

std::optional<std::string> CheckSparseFile(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return "not a regular file";
    // ReadFile gets the address of the local fd, which is valid because the check finishes before
    // this returns.
    return CheckSparseImage(ReadFile, &fd, static_cast<std::uint64_t>(st.st_size));
}

std::optional<std::string> CheckSparseBytes(const void* bytes, std::size_t size) {
    Memory memory{static_cast<const std::uint8_t*>(bytes), size};
    return CheckSparseImage(ReadMemory, &memory, size);
}

}  // namespace imagefile
