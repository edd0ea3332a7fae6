#include "sim/partition_writer.h"

#include <fcntl.h>
#include <sparse/sparse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "imagefile/sparse_import.h"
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

std::uint16_t GetLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Copies length bytes at offset from one file to the same place in another, in the kernel
// where it can, else through a buffer.
bool CopyRange(int from, int to, std::uint64_t offset, std::uint64_t length) {
    auto in = static_cast<loff_t>(offset), out = static_cast<loff_t>(offset);
    const loff_t end = in + static_cast<loff_t>(length);
    while (in < end) {
        ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(end - in), 0);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS &&
                       errno != EOPNOTSUPP && errno != EBADF)) {
            return false;  // an error, or the source is shorter than it was
        }
        std::vector<std::uint8_t> buffer(256u << 10);
        while (in < end) {
            std::size_t want = static_cast<std::size_t>(
                std::min<loff_t>(static_cast<loff_t>(buffer.size()), end - in));
            if (!ReadAllAt(from, buffer.data(), want, static_cast<std::uint64_t>(in)) ||
                !WriteAllAt(to, buffer.data(), want, static_cast<std::uint64_t>(in))) {
                return false;
            }
            in += static_cast<loff_t>(want);
        }
    }
    return true;
}

// Copies a file's bytes into an empty file; holes stay holes.
bool CopyFile(int from, int to) {
    struct stat st {};
    if (::fstat(from, &st) != 0)
        return false;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t offset = 0;
    while (offset < length) {
        off_t data = ::lseek(from, static_cast<off_t>(offset), SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;  // only a hole is left
        if (data < 0) {
            // Holes cannot be told apart here: copy all that is left.
            if (!CopyRange(from, to, offset, length - offset))
                return false;
            break;
        }
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        auto stop = hole < 0 ? length : std::min(static_cast<std::uint64_t>(hole), length);
        auto begin = static_cast<std::uint64_t>(data);
        if (begin >= stop)
            break;
        if (!CopyRange(from, to, begin, stop - begin))
            return false;
        offset = stop;
    }
    return ::ftruncate(to, static_cast<off_t>(length)) == 0;
}

// Where the expanded image goes. libsparse hands over raw data in one piece per chunk but a
// fill chunk one block at a time, and passes a region the image leaves alone as no data.
// Runs of equal small pieces are gathered and written in large writes, and a run of zeros
// inside the file becomes a hole (past its end there is nothing to write), so a large fill
// costs a few system calls instead of one per block. Only byte-equal pieces at consecutive
// places are gathered, so the result is the same however libsparse cuts its calls.
class Sink {
  public:
    Sink(int fd, std::uint64_t fileLength) : fd_(fd), fileLength_(fileLength) {}

    bool Write(const void* data, std::size_t length) {
        if (data == nullptr) {
            if (!Flush())
                return false;
            position_ += length;
            return true;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        if (runCount_ > 0 && data == runData_ && length == piece_.size() &&
            position_ == runStart_ + runCount_ * length &&
            std::memcmp(bytes, piece_.data(), length) == 0) {
            ++runCount_;
            position_ += length;
            return true;
        }
        if (!Flush())
            return false;
        if (length > 0 && length <= kMaxPiece) {
            piece_.assign(bytes, bytes + length);
            runData_ = data;
            runStart_ = position_;
            runCount_ = 1;
        } else if (!Put(bytes, length, position_)) {
            return false;
        }
        position_ += length;
        return true;
    }

    bool Flush() {
        if (runCount_ == 0)
            return true;
        const std::uint64_t start = runStart_, length = runCount_ * piece_.size();
        const std::uint64_t count = runCount_;
        runCount_ = 0;
        runData_ = nullptr;
        if (std::all_of(piece_.begin(), piece_.end(), [](std::uint8_t b) { return b == 0; }) &&
            Zero(start, length)) {
            return true;
        }
        if (count == 1)
            return Put(piece_.data(), piece_.size(), start);
        std::vector<std::uint8_t> pattern;
        const auto copies = static_cast<std::size_t>(
            std::min<std::uint64_t>(count, std::max<std::size_t>(1, kPattern / piece_.size())));
        pattern.reserve(copies * piece_.size());
        for (std::size_t i = 0; i < copies; ++i)
            pattern.insert(pattern.end(), piece_.begin(), piece_.end());
        for (std::uint64_t done = 0; done < length;) {
            auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(pattern.size(), length - done));
            if (!Put(pattern.data(), n, start + done))
                return false;
            done += n;
        }
        return true;
    }

    // length bytes of a fill chunk's 4-byte value, as a real phone writes them.
    bool Fill(std::uint32_t value, std::uint64_t length) {
        if (!Flush())
            return false;
        const std::uint64_t start = position_;
        position_ += length;
        if (value == 0 && Zero(start, length))
            return true;
        std::vector<std::uint8_t> pattern(
            static_cast<std::size_t>(std::min<std::uint64_t>(kPattern, (length + 3) / 4 * 4)));
        for (std::size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<std::uint8_t>(value >> (8 * (i % 4)));
        for (std::uint64_t done = 0; done < length;) {
            auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(pattern.size(), length - done));
            if (!Put(pattern.data(), n, start + done))
                return false;
            done += n;
        }
        return true;
    }

  private:
    static constexpr std::size_t kMaxPiece = 64u << 10;
    static constexpr std::size_t kPattern = 256u << 10;
    static constexpr std::size_t kMaxWrite = 256u << 10;

    // In pieces of at most kMaxWrite: for one large write a file system may take large runs
    // of free memory for its pages, which can be slow to get.
    bool Put(const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
        for (std::size_t done = 0; done < length;) {
            std::size_t n = std::min(length - done, kMaxWrite);
            if (!WriteAllAt(fd_, data + done, n, offset + done))
                return false;
            done += n;
        }
        fileLength_ = std::max(fileLength_, offset + length);
        return true;
    }

    // Zeros over [start, start + length). False when the file cannot have holes.
    bool Zero(std::uint64_t start, std::uint64_t length) {
        if (start >= fileLength_)
            return true;  // the file's end moves over it later and it reads as zeros
        std::uint64_t inside = std::min(length, fileLength_ - start);
        return ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                           static_cast<off_t>(start), static_cast<off_t>(inside)) == 0;
    }

    int fd_;
    std::uint64_t fileLength_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> piece_;
    const void* runData_ = nullptr;
    std::uint64_t runStart_ = 0;
    std::uint64_t runCount_ = 0;
};

int WriteChunk(void* priv, const void* data, std::size_t length) {
    return static_cast<Sink*>(priv)->Write(data, length) ? 0 : -1;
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

namespace {

// The partition opened for an expanded sparse image, with its own bytes and its size now.
UniqueFd OpenPartitionForSparse(const std::string& partitionPath, std::uint64_t* size) {
    if (!SoleOwner(partitionPath))
        return {};
    UniqueFd out(::open(partitionPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    struct stat st {};
    if (!out || ::fstat(out.Get(), &st) != 0)
        return {};
    *size = static_cast<std::uint64_t>(st.st_size);
    return out;
}

// A trailing don't-care run leaves the file short of the image: it still spans all of it.
bool SpansAtLeast(int fd, std::uint64_t expanded) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (static_cast<std::uint64_t>(st.st_size) >= expanded ||
                                     ::ftruncate(fd, static_cast<off_t>(expanded)) == 0);
}

}  // namespace

namespace {

// One chunk of a checked sparse image: where its blocks go in the partition and, for raw and
// fill chunks, where its body is in the download.
struct SparseChunk {
    std::uint16_t type;
    std::uint64_t at;      // bytes into the partition
    std::uint64_t length;  // bytes of the partition it covers
    std::uint64_t body;    // offset of its body in the download
};

// Checks a sparse image read through read(buffer, length, offset) and hands each chunk to
// visit (which may stop the walk by returning false). A fault in the image stops the walk
// before the chunk it is in.
template <typename Read, typename Visit>
bool WalkSparse(Read read, std::uint64_t fileLength, std::uint64_t* expandedLength,
                std::string* error, Visit visit) {
    auto fail = [&](const char* why) {
        if (error)
            *error = why;
        return false;
    };
    std::uint8_t header[28];
    if (fileLength < sizeof header || !read(header, sizeof header, 0)) {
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
        if (offset + chunkHeaderSize > fileLength || !read(chunk, sizeof chunk, offset)) {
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
        if (blocks + chunkBlocks > totalBlocks)
            return fail("sparse chunks exceed the image");
        if (!visit(SparseChunk{type, blocks * blockSize, std::uint64_t{chunkBlocks} * blockSize,
                               offset + chunkHeaderSize})) {
            return false;
        }
        blocks += chunkBlocks;
        offset += totalSize;
    }
    if (blocks != totalBlocks)
        return fail("sparse chunks do not fill the image");
    if (expandedLength)
        *expandedLength = expanded;
    return true;
}

}  // namespace

bool CheckSparseImage(int fd, std::uint64_t fileLength, std::uint64_t* expandedLength,
                      std::string* error) {
    auto read = [fd](void* buffer, std::size_t length, std::uint64_t offset) {
        return ReadAllAt(fd, buffer, length, offset);
    };
    return WalkSparse(read, fileLength, expandedLength, error,
                      [](const SparseChunk&) { return true; });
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
    bool sparse = downloadLength >= 4 && ReadAllAt(download.Get(), magic, 4, 0) &&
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
        imagefile::ImportSparse(download.Get()), sparse_file_destroy);
    if (!image) {
        result.error = "invalid sparse image";
        return result;
    }
    std::uint64_t size = 0;
    UniqueFd out = OpenPartitionForSparse(partitionPath, &size);
    if (!out) {
        result.error = "partition write failed";
        return result;
    }
    Sink sink(out.Get(), size);
    if (sparse_file_callback(image.get(), false, false, WriteChunk, &sink) < 0 || !sink.Flush() ||
        !SpansAtLeast(out.Get(), expanded)) {
        result.error = "partition write failed";
        return result;
    }
    result.ok = true;
    return result;
}

FlashResult FlashSparse(std::span<const std::uint8_t> download, const std::string& partitionPath) {
    FlashResult result;
    result.sparse = true;
    auto read = [download](void* buffer, std::size_t length, std::uint64_t offset) {
        if (offset > download.size() || length > download.size() - offset)
            return false;
        std::memcpy(buffer, download.data() + offset, length);
        return true;
    };
    std::uint64_t expanded = 0;
    if (!WalkSparse(read, download.size(), &expanded, &result.error,
                    [](const SparseChunk&) { return true; })) {
        return result;
    }
    result.length = expanded;
    std::uint64_t size = 0;
    UniqueFd out = OpenPartitionForSparse(partitionPath, &size);
    if (!out) {
        result.error = "partition write failed";
        return result;
    }
    // Checked above: every chunk's body lies inside the download.
    Sink sink(out.Get(), size);
    auto write = [&](const SparseChunk& chunk) {
        const std::uint8_t* body = download.data() + chunk.body;
        switch (chunk.type) {
            case kRaw:
                return sink.Write(body, static_cast<std::size_t>(chunk.length));
            case kFill:
                return sink.Fill(GetLe32(body), chunk.length);
            case kDontCare:
                return sink.Write(nullptr, static_cast<std::size_t>(chunk.length));
            default:
                return true;  // a checksum: covers nothing
        }
    };
    if (!WalkSparse(read, download.size(), nullptr, nullptr, write) || !sink.Flush() ||
        !SpansAtLeast(out.Get(), expanded)) {
        result.error = "partition write failed";
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace sim
