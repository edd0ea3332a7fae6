#pragma once
// Writes a fastboot download into a partition file: plain data replaces the partition, a
// sparse image writes its chunks at their offsets over what the partition holds (so several
// sparse parts of one image compose it), the way a bootloader writes flash. Blocks a sparse
// image fills with zeros, and those it skips in a new partition, are left as holes: they
// read as zeros and take no space.

#include <cstdint>
#include <span>
#include <string>

namespace sim {

struct FlashResult {
    bool ok = false;
    bool sparse = false;
    std::uint64_t length = 0;  // bytes of the partition image written or described
    std::string error;         // short, for a FAIL packet
};

// The largest partition a phone has.
constexpr std::uint64_t kMaxPartitionLength = 16ull << 30;

FlashResult FlashPartition(const std::string& downloadPath, std::uint64_t downloadLength,
                           const std::string& partitionPath);

// The same for a sparse image the phone kept in memory: its chunks are written straight from
// there.
FlashResult FlashSparse(std::span<const std::uint8_t> download, const std::string& partitionPath);

// Whether a file's bytes are a well-formed sparse image: headers, chunk sizes and totals
// agree and stay inside the file. expandedLength receives the image's full length.
bool CheckSparseImage(int fd, std::uint64_t fileLength, std::uint64_t* expandedLength,
                      std::string* error);

// Makes sure the file at path shares its bytes with no other name (plain flashes are hard
// links of the download), copying it (holes stay holes) when it does. False when it cannot
// be copied.
bool SoleOwner(const std::string& path);

constexpr std::uint32_t kSparseMagic = 0xED26FF3A;

}  // namespace sim
