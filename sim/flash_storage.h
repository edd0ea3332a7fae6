#pragma once
// The storage of a virtual firehose phone: physical partitions (LUNs) of a set number of
// sectors of one sector size, each kept as a file of the phone's record folder
// ("lun<N>.bin") so that tests can compare sectors with a load. Loop thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/unique_fd.h"

namespace sim {

// "ufs", "emmc" or "nand", its sector size and the sectors of each physical partition.
struct StorageLayout {
    std::string type = "ufs";
    std::uint32_t sectorSize = 4096;
    std::vector<std::uint64_t> sectors = {4096, 1024, 256};
};

// TYPE[:SECTORSIZE]:SIZE,SIZE,... with sizes in bytes (suffix K or M), whole sectors, as
// --firehose-storage takes it. False with a reason.
bool ParseStorageLayout(const std::string& text, StorageLayout& layout, std::string* error);

// "lun<N>.bin".
std::string LunFileName(std::uint32_t lun);

class FlashStorage {
  public:
    // Makes one file per physical partition below folder, of its whole size (sparse).
    bool Open(const StorageLayout& layout, const std::string& folder, std::string* error);

    const StorageLayout& Layout() const { return layout_; }
    std::uint32_t LunCount() const { return static_cast<std::uint32_t>(luns_.size()); }
    std::uint64_t Sectors(std::uint32_t lun) const { return layout_.sectors[lun]; }
    // Whether sectors [start, start + count) lie inside the physical partition.
    bool Inside(std::uint32_t lun, std::uint64_t start, std::uint64_t count) const;
    // Bytes at byte offset of the partition; false when the file cannot be written or read.
    bool Write(std::uint32_t lun, std::uint64_t offset, const std::uint8_t* data, std::size_t n);
    bool Read(std::uint32_t lun, std::uint64_t offset, std::uint8_t* data, std::size_t n) const;

  private:
    StorageLayout layout_;
    std::vector<UniqueFd> luns_;
};

}  // namespace sim
