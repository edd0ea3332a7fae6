/*
 * Joins writes that follow each other into one buffer and passes it to the file once 256 KiB have
 * gathered. A write elsewhere flushes the buffer first, and the caller must Flush at the end, or a
 * shorter tail stays in memory.
 */
#include "sim/piece_writer.h"

#include <cstring>

#include "sim/unique_fd.h"

namespace sim {

bool PieceWriter::Write(int fd, const std::uint8_t* data, std::size_t length,
                        std::uint64_t offset) {
    if (!pending_.empty() && offset != offset_ + pending_.size() && !Flush(fd))
        return false;
    if (pending_.empty()) {
        // With nothing gathered, a large block goes straight to the file without a copy.
        if (length >= kPiece)
            return WriteAllAt(fd, data, length, offset);
        offset_ = offset;
    }
    if (pending_.capacity() < kPiece)
        pending_.reserve(kPiece);
    std::size_t at = pending_.size();
    pending_.resize(at + length);
    if (length != 0)
        std::memcpy(pending_.data() + at, data, length);
    return pending_.size() < kPiece || Flush(fd);
}

bool PieceWriter::Flush(int fd) {
    if (pending_.empty())
        return true;
    bool written = WriteAllAt(fd, pending_.data(), pending_.size(), offset_);
    pending_.clear();
    return written;
}

}  // namespace sim
