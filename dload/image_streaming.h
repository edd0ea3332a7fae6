#pragma once
// Writing image files through the streaming download protocol of the running programmer,
// straight out of read-only mappings: the boot image (multi-image type 5), the user-defined
// partition images (type 0x0E with their payload text), and the partition table file in one
// command. The emergency phase fills 0 to 40 % of the row.

#include <cstdint>
#include <string>

class DownloadPosition;
struct DownloadConfig;

// Streams the shared boot image view (mapped from path at its first use in the run) to
// address in blocks of 1,024 bytes; percentage offset x 40 / size.
bool StreamBootImage(DownloadPosition& position, const std::string& path, std::uint32_t address);
// Streams the cached view of path to address as multi-image type with the payload text
// (at most 254 bytes); the images of one job share 0..40 % by their sizes.
bool StreamUserPartitionImage(DownloadPosition& position, const std::string& path,
                              std::uint32_t address, std::uint8_t type, const std::string& payload);
// Sends the whole file in one Partition table command, from the position's own mapping.
bool SendPartitionTableImage(DownloadPosition& position, const std::string& path);

// The sum of the size fields of the user-defined partition list of the download file.
std::uint32_t TotalUserDefineImageSize(const DownloadConfig& config);

inline constexpr std::uint32_t kStreamBlock = 1024;
inline constexpr std::size_t kMaxPayloadText = 254;
