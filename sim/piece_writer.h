#pragma once
// Gathers the small writes of a record file that follow each other (one streamed block at a
// time) into large pieces, so that a phone makes one file write per many blocks.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class PieceWriter {
  public:
    static constexpr std::size_t kPiece = 256 * 1024;

    // Writes data at offset of fd, at once or with the next writes. False when a write that
    // had to happen now failed (a full disk included): what was gathered is lost then.
    bool Write(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset);
    // Writes what was gathered. False on error.
    bool Flush(int fd);
    // Forgets what was gathered.
    void Drop() { pending_.clear(); }

  private:
    std::vector<std::uint8_t> pending_;  // its room is kept for the next image
    std::uint64_t offset_ = 0;           // where pending_ goes
};

}  // namespace sim
