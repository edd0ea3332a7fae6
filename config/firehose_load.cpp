/*
 * Reads the firehose part of a download file into one FirehoseLoad: the programmer, the storage
 * settings, and the program and patch entries of the list files it names. ReadFirehoseLoad checks
 * the section itself first, then hands each named list to ReadRawprogram or ReadPatch, which both
 * walk it through ReadEntries and add an entry only once its checks have passed. The first failure
 * stops everything, with its reason in error. FirehoseImageBytes is separate and works out later
 * how many bytes a program entry stands for.
 */
#include "config/firehose_load.h"

#include <tinyxml2.h>

#include <fstream>
#include <limits>

#include "config/image_path.h"
#include "config/option_file_parser.h"
#include "platform/files.h"
#include "platform/number_text.h"

namespace {

constexpr const char* kElement = "\\configuration\\firehoseimage";

std::string Attribute(const tinyxml2::XMLElement& e, const char* name) {
    const char* value = e.Attribute(name);
    return value != nullptr ? value : "";
}

// Gives back false so that a caller can set the error and fail in one return statement.
bool Invalid(const std::string& file, const std::string& why, std::string& error) {
    error = file + " is invalid: " + why;
    return false;
}

// A number attribute that must be there and fit 32 bits when narrow.
bool NumberAttribute(const tinyxml2::XMLElement& e, const char* name, std::uint64_t& value,
                     bool narrow, const std::string& file, std::string& error) {
    // With narrow set, 4294967296 is refused here; the callers cast to 32 bits, which would turn
    // it into 0. On failure value is left as it was.
    auto parsed = ParseFirehoseNumber(Attribute(e, name));
    if (!parsed || (narrow && *parsed > std::numeric_limits<std::uint32_t>::max())) {
        return Invalid(
            file,
            std::string(name) + " of line " + std::to_string(e.GetLineNum()) + " is not a number",
            error);
    }
    value = *parsed;
    return true;
}

// A sector is a plain number or a text that begins with NUM_DISK_SECTORS, such as
// "NUM_DISK_SECTORS-5.". Only that beginning is checked; the expression is passed on as text.
bool IsSectorExpression(const std::string& text) {
    return ParseFirehoseNumber(text).has_value() || text.rfind("NUM_DISK_SECTORS", 0) == 0;
}

bool LoadXml(const std::string& path, const std::string& name, tinyxml2::XMLDocument& document,
             std::string& error) {
    // Looked for first so that a missing file gets its own message rather than an XML error.
    if (!platform::FileSize(path)) {
        error = name + " doesn't exist";
        return false;
    }
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS ||
        document.RootElement() == nullptr) {
        return Invalid(name, document.ErrorStr() ? document.ErrorStr() : "no root", error);
    }
    return true;
}

// Calls read(element, path of the list) for each element called tag of the list file name
// (found beside the download file), until one read fails.
template <typename Read>
bool ReadEntries(const std::string& xmlPath, const std::string& name, const char* tag,
                 std::string& error, Read read) {
    const std::string path = ImagePath(xmlPath, name);
    tinyxml2::XMLDocument document;
    if (!LoadXml(path, name, document, error))
        return false;
    for (const tinyxml2::XMLElement* e = document.RootElement()->FirstChildElement(); e != nullptr;
         e = e->NextSiblingElement()) {
        // Only direct children of the root are looked at, and those with another name are skipped.
        // Entries read before a failure stay in the load.
        if (std::string(e->Name()) == tag && !read(*e, path))
            return false;
    }
    return true;
}

// The sector size and the physical partition that every entry names.
bool ReadSectorPlace(const tinyxml2::XMLElement& e, const std::string& name,
                     std::uint32_t& sectorSize, std::uint32_t& physicalPartition,
                     std::string& error) {
    std::uint64_t n = 0;
    if (!NumberAttribute(e, "SECTOR_SIZE_IN_BYTES", n, true, name, error))
        return false;
    // The cast loses nothing, as the narrow check has already refused larger values.
    sectorSize = static_cast<std::uint32_t>(n);
    if (!NumberAttribute(e, "physical_partition_number", n, true, name, error))
        return false;
    physicalPartition = static_cast<std::uint32_t>(n);
    return true;
}

bool ReadRawprogram(const std::string& xmlPath, const std::string& name, FirehoseLoad& load,
                    std::string& error) {
    return ReadEntries(
        xmlPath, name, "program", error,
        [&](const tinyxml2::XMLElement& e, const std::string& path) {
            FirehoseProgram program;
            program.file = Attribute(e, "filename");
            // An entry without a file has nothing to write. It is skipped as a success, before its
            // other attributes are checked, so the walk goes on.
            if (program.file.empty())
                return true;
            program.label = Attribute(e, "label");
            // The base is the path of the list, not of the download file, so an image is looked
            // for relative to the list that names it.
            program.path = ImagePath(path, program.file);
            program.sparse = Attribute(e, "sparse") == "true";
            program.startSector = Attribute(e, "start_sector");
            program.source = name;
            if (!ReadSectorPlace(e, name, program.sectorSize, program.physicalPartition, error))
                return false;
            if (!NumberAttribute(e, "num_partition_sectors", program.partitionSectors, false, name,
                                 error)) {
                return false;
            }
            // This attribute may be absent, so its presence is asked first: NumberAttribute would
            // refuse a missing one. Without it the field keeps its initial value.
            if (e.Attribute("file_sector_offset") != nullptr &&
                !NumberAttribute(e, "file_sector_offset", program.fileSectorOffset, false, name,
                                 error)) {
                return false;
            }
            // 512 and 4096 pass, 520 does not. Zero needs its own test because 0 % 512 is 0.
            if (program.sectorSize == 0 || program.sectorSize % 512 != 0)
                return Invalid(name, "SECTOR_SIZE_IN_BYTES of " + program.label, error);
            if (!IsSectorExpression(program.startSector))
                return Invalid(name, "start_sector of " + program.label, error);
            load.programs.push_back(std::move(program));
            return true;
        });
}

bool ReadPatch(const std::string& xmlPath, const std::string& name, FirehoseLoad& load,
               std::string& error) {
    return ReadEntries(
        xmlPath, name, "patch", error, [&](const tinyxml2::XMLElement& e, const std::string&) {
            FirehosePatch patch;
            // Unlike a program, a patch with an empty filename is kept and checked like the
            // others.
            patch.filename = Attribute(e, "filename");
            patch.startSector = Attribute(e, "start_sector");
            patch.value = Attribute(e, "value");
            patch.what = Attribute(e, "what");
            patch.source = name;
            if (!ReadSectorPlace(e, name, patch.sectorSize, patch.physicalPartition, error))
                return false;
            if (!NumberAttribute(e, "byte_offset", patch.byteOffset, false, name, error))
                return false;
            std::uint64_t n = 0;
            if (!NumberAttribute(e, "size_in_bytes", n, true, name, error))
                return false;
            patch.sizeInBytes = static_cast<std::uint32_t>(n);
            // A patch has no label, so its errors point to the line in the list.
            const std::string line = std::to_string(e.GetLineNum());
            // A patch covers 1 to 8 bytes, at most one 64-bit value.
            if (patch.sizeInBytes == 0 || patch.sizeInBytes > 8)
                return Invalid(name, "size_in_bytes of line " + line, error);
            if (patch.sectorSize == 0 || patch.sectorSize % 512 != 0)
                return Invalid(name, "SECTOR_SIZE_IN_BYTES of line " + line, error);
            // The value only has to be there: it is kept as text and not evaluated here.
            if (!IsSectorExpression(patch.startSector) || patch.value.empty())
                return Invalid(name, "start_sector or value of line " + line, error);
            load.patches.push_back(std::move(patch));
            return true;
        });
}

}  // namespace

// These lists may write a number with a point at its end: "6." is read as 6. Only one point is
// dropped.
std::optional<std::uint64_t> ParseFirehoseNumber(std::string text) {
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return platform::ParseNumber(text);
}

std::optional<std::uint64_t> FirehoseImageBytes(const FirehoseProgram& program) {
    auto size = platform::FileSize(program.path);
    if (!size)
        return std::nullopt;
    if (!program.sparse) {
        // The part before the offset is not counted: 2 sectors of 4096 skip 8192, so a file of
        // 10000 bytes gives 1808 and one of 8000 gives 0.
        const std::uint64_t skip = program.fileSectorOffset * program.sectorSize;
        return *size > skip ? *size - skip : 0;
    }
    // Block size and block count of the sparse header.
    std::ifstream in(program.path, std::ios::binary);
    unsigned char h[28] = {};
    if (!in.read(reinterpret_cast<char*>(h), sizeof h))
        return std::nullopt;
    // Puts the number together byte by byte, so neither the byte order nor the alignment rules of
    // the host matter.
    auto le32 = [&](int at) {
        return std::uint32_t{h[at]} | std::uint32_t{h[at + 1]} << 8 |
               std::uint32_t{h[at + 2]} << 16 | std::uint32_t{h[at + 3]} << 24;
    };
    if (le32(0) != 0xED26FF3Au)
        return std::nullopt;
    // This is the expanded size, not that of the file. One factor is widened first, since 4096 *
    // 2097152 is 2^33 and would not fit 32 bits.
    return std::uint64_t{le32(12)} * le32(16);
}

bool ReadFirehoseLoad(COptionFileParser& file, const std::string& xmlPath, FirehoseLoad& load,
                      std::string& error) {
    // Clears what an earlier file left. After a failure the load may be partly filled with present
    // already true, so the result has to be checked first.
    load = FirehoseLoad{};
    std::vector<ElementRecord> records;
    // Absent: not a firehose load.
    if (!file.ReadElementList(kElement, {}, records, false)) {
        error = file.LastError();
        return false;
    }
    load.programmer = file.GetAttribute(kElement, "programmer");
    // Either a programmer or a child element makes this a firehose load. Children without a
    // programmer go on and are refused further down.
    if (load.programmer.empty() && records.empty())
        return true;
    load.present = true;
    load.identifier = file.GetAttribute(kElement, "identifier");
    if (load.identifier.empty())
        load.identifier = "0xd";
    load.storage = file.GetAttribute(kElement, "storage");
    if (load.storage != "ufs" && load.storage != "emmc" && load.storage != "nand") {
        error = "firehoseimage storage is not ufs, emmc or nand";
        return false;
    }
    const std::string bootable = file.GetAttribute(kElement, "bootable");
    // A missing attribute means a default, 1 for ufs and 0 otherwise, so having no bootable
    // partition must be written out as "none", stored as -1.
    if (bootable.empty()) {
        load.bootable = load.storage == "ufs" ? 1 : 0;
    } else if (bootable == "none") {
        load.bootable = -1;
    } else {
        auto n = ParseFirehoseNumber(bootable);
        if (!n || *n > 127) {
            error = "firehoseimage bootable is not a physical partition";
            return false;
        }
        load.bootable = static_cast<int>(*n);
    }
    if (load.programmer.empty()) {
        error = "firehoseimage programmer is missing";
        return false;
    }
    load.programmerPath = ImagePath(xmlPath, load.programmer);
    if (!platform::FileSize(load.programmerPath)) {
        error = load.programmer + " doesn't exist";
        return false;
    }
    for (ElementRecord& record : records) {
        std::string name = record.text;
        // Cuts the white space around a name that stands on a line of its own in the XML. For a
        // text of white space alone the first erase empties it; the second search then gives npos,
        // and npos + 1 is 0, which is still a valid position.
        name.erase(0, name.find_first_not_of(" \t\r\n"));
        name.erase(name.find_last_not_of(" \t\r\n") + 1);
        // Children with other names are passed over. Several lists add up in document order.
        if (record.element == "rawprogram") {
            load.rawprogramFiles.push_back(name);
            if (!ReadRawprogram(xmlPath, name, load, error))
                return false;
        } else if (record.element == "patch") {
            load.patchFiles.push_back(name);
            if (!ReadPatch(xmlPath, name, load, error))
                return false;
        }
    }
    // Patches alone are not enough. This counts list files, not entries: programs can still be
    // empty when no entry names a file.
    if (load.rawprogramFiles.empty()) {
        error = "firehoseimage names no rawprogram file";
        return false;
    }
    return true;
}
