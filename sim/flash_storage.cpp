/*
 * Keeps the partitions of a virtual phone as plain files and reads the text that describes them.
 * ParseStorageLayout turns that text into sector counts, and Open makes one file per count, whose
 * index is the LUN that the other methods take. Write and Read go by byte offsets while Inside
 * counts in sectors, so a caller multiplies by the sector size in between.
 */
#include "sim/flash_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/station_options.h"

namespace sim {
namespace {

constexpr std::size_t kMaxLuns = 8;
constexpr std::uint64_t kMaxLunBytes = 1ull << 34;

// The limit is divided by the unit before the product is formed, so the product can't overflow:
// with suffix M up to 16384 passes, which is the 16 GiB of kMaxLunBytes. Zero is refused.
std::optional<std::uint64_t> ParseSize(std::string text) {
    std::uint64_t unit = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'M')) {
        unit = text.back() == 'K' ? 1024 : 1024 * 1024;
        text.pop_back();
    }
    auto value = ParseNumber(text);
    if (!value || *value == 0 || *value > kMaxLunBytes / unit)
        return std::nullopt;
    return *value * unit;
}

}  // namespace

bool ParseStorageLayout(const std::string& text, StorageLayout& layout, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why + ": " + text;
        return false;
    };
    StorageLayout parsed;
    std::string rest = text;
    std::size_t colon = rest.find(':');
    if (colon == std::string::npos)
        return fail("storage needs TYPE:SIZES");
    parsed.type = rest.substr(0, colon);
    rest.erase(0, colon + 1);
    if (parsed.type != "ufs" && parsed.type != "emmc" && parsed.type != "nand")
        return fail("storage type is ufs, emmc or nand");
    // ufs:16M,4M,1M gives 4096-byte sectors and counts of 4096, 1024 and 256. This default by type
    // holds unless a second colon brings a sector size of its own.
    parsed.sectorSize = parsed.type == "ufs" ? 4096 : parsed.type == "nand" ? 2048 : 512;
    colon = rest.find(':');
    if (colon != std::string::npos) {
        auto size = ParseNumber(rest.substr(0, colon));
        if (!size || *size < 512 || *size > 65536 || (*size & (*size - 1)) != 0)
            return fail("sector size is a power of two from 512 to 65536");
        parsed.sectorSize = static_cast<std::uint32_t>(*size);
        rest.erase(0, colon + 1);
    }
    parsed.sectors.clear();
    std::size_t at = 0;
    while (at <= rest.size()) {
        std::size_t comma = rest.find(',', at);
        std::string item =
            rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        auto bytes = ParseSize(item);
        if (!bytes || *bytes % parsed.sectorSize != 0)
            return fail("partition sizes are whole sectors");
        parsed.sectors.push_back(*bytes / parsed.sectorSize);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    if (parsed.sectors.size() > kMaxLuns)
        return fail("at most 8 physical partitions");
    // layout is set here and not earlier, so a refused text leaves the caller's value as it was.
    layout = std::move(parsed);
    return true;
}

std::string LunFileName(std::uint32_t lun) {
    return "lun" + std::to_string(lun) + ".bin";
}

bool FlashStorage::Open(const StorageLayout& layout, const std::string& folder,
                        std::string* error) {
    layout_ = layout;
    luns_.clear();
    for (std::uint32_t lun = 0; lun < layout.sectors.size(); ++lun) {
        std::string path = folder + "/" + LunFileName(lun);
        // O_TRUNC drops old content and ftruncate then extends the file, so a new partition reads
        // as zeros. When one file fails, those opened before it are closed.
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd || ::ftruncate(fd.Get(),
                               static_cast<off_t>(layout.sectors[lun] * layout.sectorSize)) != 0) {
            if (error)
                *error = "cannot make " + path + ": " + std::strerror(errno);
            luns_.clear();
            return false;
        }
        luns_.push_back(std::move(fd));
    }
    return true;
}

// Testing count against the space after start avoids start + count, which could overflow. With
// 1024 sectors, start 1020 takes a count of 4 but not 5.
bool FlashStorage::Inside(std::uint32_t lun, std::uint64_t start, std::uint64_t count) const {
    return lun < luns_.size() && start <= layout_.sectors[lun] &&
           count <= layout_.sectors[lun] - start;
}

// The offset is not held against the partition's size here, so check the range with Inside first.
bool FlashStorage::Write(std::uint32_t lun, std::uint64_t offset, const std::uint8_t* data,
                         std::size_t n) {
    if (lun >= luns_.size())
        return false;
    return WriteAllAt(luns_[lun].Get(), data, n, offset);
}

bool FlashStorage::Read(std::uint32_t lun, std::uint64_t offset, std::uint8_t* data,
                        std::size_t n) const {
    if (lun >= luns_.size())
        return false;
    return ReadAllAt(luns_[lun].Get(), data, n, offset);
}

}  // namespace sim
