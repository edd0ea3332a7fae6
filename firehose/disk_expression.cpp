/*
 * Turns the sector and CRC texts of a load into numbers, with the partition's size supplied by the
 * caller. A caller first asks whether a text needs that size and then evaluates it; a CRC text is
 * split into a byte count and a start, which is itself a sector text to evaluate.
 */
#include "firehose/disk_expression.h"

#include <array>

#include "config/firehose_load.h"

namespace firehose {
namespace {

constexpr std::string_view kDiskSectors = "NUM_DISK_SECTORS";

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::array<std::uint32_t, 256> MakeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

}  // namespace

bool NeedsDiskSectors(const std::string& text) {
    return text.find(kDiskSectors) != std::string::npos;
}

std::optional<std::uint64_t> EvaluateSectors(const std::string& input, std::uint64_t diskSectors) {
    const std::string text = Trimmed(input);
    if (text.rfind(kDiskSectors, 0) != 0)
        return ParseFirehoseNumber(text);
    std::uint64_t value = diskSectors;
    std::size_t at = kDiskSectors.size();
    while (at < text.size()) {
        const char sign = text[at];
        if (sign != '+' && sign != '-')
            return std::nullopt;
        // Without a further sign next is npos, and substr stops at the end of the text. With 1,000
        // sectors, "NUM_DISK_SECTORS-33." takes 33 off and gives 967.
        std::size_t next = text.find_first_of("+-", at + 1);
        auto term = ParseFirehoseNumber(Trimmed(text.substr(at + 1, next - at - 1)));
        if (!term)
            return std::nullopt;
        if (sign == '-') {
            if (*term > value)
                return std::nullopt;
            value -= *term;
        } else {
            // An unsigned sum that overflows wraps to something smaller than value.
            if (value + *term < value)
                return std::nullopt;
            value += *term;
        }
        at = next == std::string::npos ? text.size() : next;
    }
    return value;
}

std::optional<CrcRange> ParseCrc32(const std::string& input) {
    const std::string text = Trimmed(input);
    if (text.rfind("CRC32(", 0) != 0 || text.back() != ')')
        return std::nullopt;
    // Cuts the six characters of the prefix and the closing bracket: "CRC32(8,512)" leaves
    // "8,512".
    const std::string inside = text.substr(6, text.size() - 7);
    const std::size_t comma = inside.find(',');
    if (comma == std::string::npos)
        return std::nullopt;
    auto length = ParseFirehoseNumber(Trimmed(inside.substr(comma + 1)));
    CrcRange range{Trimmed(inside.substr(0, comma)), length.value_or(0)};
    if (!length || range.start.empty())
        return std::nullopt;
    return range;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = MakeTable();
    // Undoes the final complement of an earlier call, so data can be summed in parts; the default
    // 0 becomes the all-ones start value.
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace firehose
