#pragma once
// Sparse images made byte by byte, so a test can give a header or a chunk any value at all.

#include <cstdint>
#include <string>

namespace sparsetest {

inline void Put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
inline void Put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct SparseBuilder {
    std::uint32_t blockSize = 4096;
    std::uint32_t totalBlocks = 0;  // 0: the chunks' blocks
    std::uint32_t totalChunks = 0;  // 0: the chunks made
    std::uint16_t majorVersion = 1;
    std::string chunks;
    std::uint32_t chunkCount = 0;
    std::uint32_t blocks = 0;

    SparseBuilder& Raw(std::uint32_t count, char fill = 'r') {
        return Chunk(0xCAC1, count, std::string(std::size_t{count} * blockSize, fill));
    }
    SparseBuilder& Fill(std::uint32_t count, std::uint32_t value) {
        std::string body;
        Put32(body, value);
        return Chunk(0xCAC2, count, body);
    }
    SparseBuilder& Skip(std::uint32_t count) { return Chunk(0xCAC3, count, ""); }
    // A chunk as given: type, blocks, body; totalSize 0 means header plus body.
    SparseBuilder& Chunk(std::uint16_t type, std::uint32_t count, const std::string& body,
                         std::uint32_t totalSize = 0) {
        Put16(chunks, type);
        Put16(chunks, 0);
        Put32(chunks, count);
        Put32(chunks, totalSize != 0 ? totalSize : static_cast<std::uint32_t>(12 + body.size()));
        chunks += body;
        ++chunkCount;
        blocks += count;
        return *this;
    }
    std::string Bytes() const {
        std::string out;
        Put32(out, 0xED26FF3A);
        Put16(out, majorVersion);
        Put16(out, 0);
        Put16(out, 28);
        Put16(out, 12);
        Put32(out, blockSize);
        Put32(out, totalBlocks != 0 ? totalBlocks : blocks);
        Put32(out, totalChunks != 0 ? totalChunks : chunkCount);
        Put32(out, 0);
        return out + chunks;
    }
};

}  // namespace sparsetest
