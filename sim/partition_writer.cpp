#include "sim/partition_writer.h"

#include <fcntl.h>
#include <sparse/sparse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "sim/bytes.h"
#include "sim/unique_fd.h"

namespace sim {
namespace {

enum ChunkType : std::uint16_t {
    kRaw = 0xCAC1,
    kFill = 0xCAC2,
    kDontCare = 0xCAC3,
    kCrc = 0xCAC4,
};

bool ReadAt(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    auto* p = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::uint16_t GetLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

struct Sink {
    int fd;
    std::uint64_t position = 0;
};

int WriteChunk(void* priv, const void* data, std::size_t length) {
    auto* sink = static_cast<Sink*>(priv);
    if (data != nullptr && !WriteAllAt(sink->fd, data, length, sink->position))
        return -1;
    sink->position += length;  // no data: a region the image leaves as it is
    return 0;
}

bool CopyFile(int from, int to) {
    char buffer[1 << 16];
    std::uint64_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(from, buffer, sizeof buffer, static_cast<off_t>(offset));
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!WriteAllAt(to, buffer, static_cast<std::size_t>(n), offset))
            return false;
        offset += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

bool SoleOwner(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_nlink <= 1)
        return true;
    // Shares its bytes with a download or another partition: give it its own copy first.
    std::string copy = path + ".copy";
    UniqueFd from(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd to(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    bool ok =
        from && to && CopyFile(from.Get(), to.Get()) && ::rename(copy.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(copy.c_str());
    return ok;
}

bool CheckSparseImage(int fd, std::uint64_t fileLength, std::uint64_t* expandedLength,
                      std::string* error) {
    auto fail = [&](const char* why) {
        if (error)
            *error = why;
        return false;
    };
    std::uint8_t header[28];
    if (fileLength < sizeof header || !ReadAt(fd, header, sizeof header, 0)) {
        return fail("sparse header too short");
    }
    std::uint16_t major = GetLe16(header + 4);
    std::uint16_t fileHeaderSize = GetLe16(header + 8);
    std::uint16_t chunkHeaderSize = GetLe16(header + 10);
    std::uint32_t blockSize = GetLe32(header + 12);
    std::uint32_t totalBlocks = GetLe32(header + 16);
    std::uint32_t totalChunks = GetLe32(header + 20);
    if (GetLe32(header) != kSparseMagic || major != 1)
        return fail("not a sparse image");
    if (fileHeaderSize < 28 || chunkHeaderSize < 12 || fileHeaderSize > 512 ||
        chunkHeaderSize > 512) {
        return fail("bad sparse header sizes");
    }
    if (blockSize == 0 || blockSize % 4 != 0 || blockSize > (64u << 20)) {
        return fail("bad sparse block size");
    }
    std::uint64_t expanded = std::uint64_t{totalBlocks} * blockSize;
    if (expanded > kMaxPartitionLength)
        return fail("image too large for partition");
    std::uint64_t offset = fileHeaderSize;
    std::uint64_t blocks = 0;
    for (std::uint32_t i = 0; i < totalChunks; ++i) {
        std::uint8_t chunk[12];
        if (offset + chunkHeaderSize > fileLength || !ReadAt(fd, chunk, sizeof chunk, offset)) {
            return fail("sparse chunk beyond the data");
        }
        std::uint16_t type = GetLe16(chunk);
        std::uint32_t chunkBlocks = GetLe32(chunk + 4);
        std::uint32_t totalSize = GetLe32(chunk + 8);
        std::uint64_t body = totalSize >= chunkHeaderSize ? totalSize - chunkHeaderSize : ~0ull;
        bool sizeOk = false;
        switch (type) {
            case kRaw:
                sizeOk = body == std::uint64_t{chunkBlocks} * blockSize;
                break;
            case kFill:
                sizeOk = body == 4;
                break;
            case kDontCare:
                sizeOk = body == 0;
                break;
            case kCrc:
                sizeOk = body == 4 && chunkBlocks == 0;
                break;
            default:
                return fail("unknown sparse chunk");
        }
        if (!sizeOk)
            return fail("bad sparse chunk size");
        if (offset + totalSize > fileLength)
            return fail("sparse chunk beyond the data");
        blocks += chunkBlocks;
        if (blocks > totalBlocks)
            return fail("sparse chunks exceed the image");
        offset += totalSize;
    }
    if (blocks != totalBlocks)
        return fail("sparse chunks do not fill the image");
    if (expandedLength)
        *expandedLength = expanded;
    return true;
}

FlashResult FlashPartition(const std::string& downloadPath, std::uint64_t downloadLength,
                           const std::string& partitionPath) {
    FlashResult result;
    UniqueFd download(::open(downloadPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!download) {
        result.error = "download lost";
        return result;
    }
    std::uint8_t magic[4] = {};
    bool sparse = downloadLength >= 4 && ReadAt(download.Get(), magic, 4, 0) &&
                  GetLe32(magic) == kSparseMagic;
    result.sparse = sparse;
    if (!sparse) {
        // Plain data is the partition's new content. The download stays for another flash.
        result.length = downloadLength;
        ::unlink(partitionPath.c_str());
        if (::link(downloadPath.c_str(), partitionPath.c_str()) == 0) {
            result.ok = true;
            return result;
        }
        UniqueFd out(::open(partitionPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        result.ok = out && CopyFile(download.Get(), out.Get());
        if (!result.ok)
            result.error = "partition write failed";
        return result;
    }

    std::uint64_t expanded = 0;
    if (!CheckSparseImage(download.Get(), downloadLength, &expanded, &result.error)) {
        return result;
    }
    result.length = expanded;
    std::unique_ptr<sparse_file, void (*)(sparse_file*)> image(
        sparse_file_import(download.Get(), false, false), sparse_file_destroy);
    if (!image) {
        result.error = "invalid sparse image";
        return result;
    }
    if (!SoleOwner(partitionPath)) {
        result.error = "partition write failed";
        return result;
    }
    UniqueFd out(::open(partitionPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    Sink sink{out.Get()};
    if (!out || sparse_file_callback(image.get(), false, false, WriteChunk, &sink) < 0) {
        result.error = "partition write failed";
        return result;
    }
    struct stat st {};
    if (::fstat(out.Get(), &st) != 0 ||
        (static_cast<std::uint64_t>(st.st_size) < expanded &&
         ::ftruncate(out.Get(), static_cast<off_t>(expanded)) != 0)) {
        result.error = "partition write failed";
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace sim
