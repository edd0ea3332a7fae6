#pragma once
// The values of rawprogram and patch files that depend on the phone: sector numbers relative
// to the end of a physical partition ("NUM_DISK_SECTORS-5."), and CRC32 values over sectors
// of the disk ("CRC32(NUM_DISK_SECTORS-33.,16384)").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace firehose {

// Whether the text needs the number of sectors of its physical partition.
bool NeedsDiskSectors(const std::string& text);

// A number, or NUM_DISK_SECTORS followed by any "+N" / "-N" terms (numbers in decimal with an
// optional trailing ".", or 0x-hexadecimal). Nothing for anything else, a negative result or
// an overflow.
std::optional<std::uint64_t> EvaluateSectors(const std::string& text, std::uint64_t diskSectors);

// CRC32(START,LENGTH): START a sector expression as above, LENGTH a number of bytes.
struct CrcRange {
    std::string start;
    std::uint64_t length = 0;
};
std::optional<CrcRange> ParseCrc32(const std::string& text);

// The CRC-32 of zlib and GPT (reflected 0xEDB88320, initial and final complement), continued
// from an earlier value.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0);

}  // namespace firehose
