#pragma once
// A sample firehose load for the virtual station, and what a phone's storage must hold after
// it: worked out from the rawprogram and patch files themselves (not from the host), so tests
// and scripts/station.sh can compare every sector of every physical partition.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/flash_storage.h"

namespace sim {

// Writes into folder: prog_firehose.elf (an ELF64 programmer whose segments are not in file
// order and whose tail no program header points at), rawprogram0.xml (physical partition 0:
// a partition table, a boot image, a sparse system image, a backup table at
// NUM_DISK_SECTORS-5.), rawprogram1.xml (partition 1), patch0.xml (header fields and CRC32
// values), the images, and download.xml naming them (checksum not stamped). For the default
// storage layout; false with a reason.
bool WriteFirehoseSampleLoad(const std::string& folder, std::string* error);

// What each physical partition of layout holds after the load of the download file at
// xmlPath: every rawprogram entry's image (sparse ones expanded) at its sector, zeros
// elsewhere, then every DISK patch in order. False with a reason.
bool ExpectedStorage(const std::string& xmlPath, const StorageLayout& layout,
                     std::vector<std::vector<std::uint8_t>>& luns, std::string* error);

// Compares the lun<N>.bin files of a phone's record folder with ExpectedStorage; the first
// difference (partition and sector) in *error.
bool CheckStorage(const std::string& xmlPath, const StorageLayout& layout,
                  const std::string& recordFolder, std::string* error);

}  // namespace sim
