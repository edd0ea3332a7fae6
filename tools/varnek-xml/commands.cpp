/*
 * Checks, stamps and displays download files, each command returning 0 for success and 1 for
 * failure. CDldXmlParser is the common judge: verifying asks it directly, stamping uses it both
 * before the edit and on the written result, and showing reads its fields and image lists.
 * Stamping works on the raw bytes of the file rather than on a re-serialised tree, and replaces
 * the target only as its last step. Showing has a JSON and a text form, which draw on the same
 * parser but report failures differently.
 */
#include "commands.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>

#include "config/dld_xml_parser.h"
#include "config/xml_checksum_stamp.h"
#include "file_replace.h"

namespace {

// Every error line names the program.
constexpr const char* kErrorPrefix = "varnek-xml: ";

}  // namespace

// The checksum is verified only after a successful load, and whichever step fails leaves its text
// in error, so one message covers both.
int RunVerify(const std::string& file, std::ostream& out, std::ostream& err) {
    CDldXmlParser parser;
    std::string error;
    if (!parser.Load(file, error) || !parser.VerifyChecksum(error)) {
        err << kErrorPrefix << error << '\n';
        return 1;
    }
    out << "OK\n";
    return 0;
}

namespace {

// The file a path ends at, so that stamping through a link replaces the linked file.
std::string ResolveTarget(const std::string& path) {
    // realpath fails for a path that does not exist yet, such as a new output file; the path is
    // then used as given.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr)
        return resolved;
    return path;
}

}  // namespace

// Each check that can refuse the input comes before ReplaceFile, so a refused file leaves the
// target untouched. The input is read twice: by the parser for its root name, and as bytes for the
// edit.
int RunStamp(const std::string& file, const std::string& outPath, std::ostream& out,
             std::ostream& err) {
    // The same loader decides whether the file is XML at all, and which element is its root.
    CDldXmlParser parser;
    std::string error;
    if (!parser.Load(file, error)) {
        err << kErrorPrefix << error << '\n';
        return 1;
    }
    const char* rootName = parser.OptionFile().RootName();
    if (rootName == nullptr) {
        err << kErrorPrefix << "no root element\n";
        return 1;
    }
    std::string bytes;
    if (!ReadWholeFile(file, bytes, error)) {
        err << kErrorPrefix << error << '\n';
        return 1;
    }
    RootTagLayout layout;
    if (!LocateRootTag(bytes, layout, error)) {
        err << kErrorPrefix << error << '\n';
        return 1;
    }
    // The parser and the byte search find the root independently. Unless they agree on its name,
    // the checksum could go into a tag that is not the root the parser uses.
    if (layout.name != rootName) {
        err << kErrorPrefix << "cannot find the start tag of the root element " << rootName << '\n';
        return 1;
    }
    std::string stamped;
    std::uint32_t checksum = 0;
    if (!StampChecksum(bytes, stamped, checksum, error)) {
        err << kErrorPrefix << error << '\n';
        return 1;
    }
    struct stat st {};
    // The permissions come from the input even when the output is another file. The mask drops the
    // file type bits, so 0100640 becomes 0640; 0644 stands in when stat fails.
    const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // An empty outPath means stamping in place.
    const std::string target = ResolveTarget(outPath.empty() ? file : outPath);
    // A fresh parser reads the temporary file back, so the check covers the bytes as they were
    // written and not just the string in memory.
    auto check = [](const std::string& temp, std::string& checkError) {
        CDldXmlParser written;
        return written.Load(temp, checkError) && written.VerifyChecksum(checkError);
    };
    if (!ReplaceFile(target, stamped, mode, check, error)) {
        err << kErrorPrefix << error << '\n';
        return 1;
    }
    out << "OK " << FormatChecksum(checksum) << '\n';
    return 0;
}

namespace {

using Json = nlohmann::ordered_json;

// Starts as an explicit array, so an empty list is printed as [] and not as null. The keys keep
// the order written here because Json is the ordered variant.
Json EntriesJson(const std::vector<ImageEntry>& list) {
    Json entries = Json::array();
    for (const ImageEntry& e : list) {
        entries.push_back(Json{{"address", e.address},
                               {"size", e.size},
                               {"name", e.name},
                               {"identifier", e.identifier},
                               {"file", e.file},
                               {"payload", e.payload}});
    }
    return entries;
}

void PrintList(std::ostream& out, const char* title, const std::vector<ImageEntry>& list) {
    out << title << ": " << list.size() << (list.size() == 1 ? " image\n" : " images\n");
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ImageEntry& e = list[i];
        // The address appears twice, through FormatChecksum and in parentheses as the plain stream
        // output of the same value.
        out << "  [" << i << "] address=" << FormatChecksum(e.address) << " (" << e.address
            << ") size=" << e.size << " name=\"" << e.name << "\" identifier=\"" << e.identifier
            << "\" file=\"" << e.file << "\" payload=\"" << e.payload << "\"\n";
    }
}

// Rounds up to whole sectors: with 4096-byte sectors, 4097 bytes give (4097 + 4095) / 4096 = 2,
// while 4096 bytes give 1. An image whose size cannot be had shows "?". The sector size must not
// be zero.
std::string Sectors(const FirehoseProgram& p) {
    auto bytes = FirehoseImageBytes(p);
    if (!bytes)
        return "?";
    return std::to_string((*bytes + p.sectorSize - 1) / p.sectorSize);
}

Json FirehoseJson(const FirehoseLoad& load) {
    Json programs = Json::array();
    for (const FirehoseProgram& p : load.programs) {
        // An unknown size becomes null under "sectors", where the text form prints "?"; the
        // rounding must stay the same as in Sectors.
        auto bytes = FirehoseImageBytes(p);
        programs.push_back(
            Json{{"partition", p.label},
                 {"physical_partition", p.physicalPartition},
                 {"start_sector", p.startSector},
                 {"sectors", bytes ? Json((*bytes + p.sectorSize - 1) / p.sectorSize) : Json()},
                 {"partition_sectors", p.partitionSectors},
                 {"sector_size", p.sectorSize},
                 {"file", p.file},
                 {"sparse", p.sparse},
                 {"rawprogram", p.source}});
    }
    Json patches = Json::array();
    // Lists the patches of the disk and of build files alike; a reader tells them apart by
    // "filename".
    for (const FirehosePatch& p : load.patches) {
        patches.push_back(Json{{"physical_partition", p.physicalPartition},
                               {"start_sector", p.startSector},
                               {"byte_offset", p.byteOffset},
                               {"size_in_bytes", p.sizeInBytes},
                               {"value", p.value},
                               {"filename", p.filename},
                               {"what", p.what}});
    }
    return Json{{"programmer", load.programmer},
                {"identifier", load.identifier},
                {"storage", load.storage},
                {"bootable", load.bootable},
                {"rawprogram", load.rawprogramFiles},
                {"patch", load.patchFiles},
                {"programs", programs},
                {"patches", patches}};
}

void PrintFirehose(std::ostream& out, const FirehoseLoad& load) {
    out << "firehose: programmer=\"" << load.programmer << "\" identifier=\"" << load.identifier
        << "\" storage=" << load.storage << " bootable=" << load.bootable << '\n';
    out << "  partition, physical partition, start sector, sectors, file, sparse: "
        << load.programs.size() << (load.programs.size() == 1 ? " entry\n" : " entries\n");
    for (const FirehoseProgram& p : load.programs) {
        out << "  " << p.label << ", " << p.physicalPartition << ", " << p.startSector << ", "
            << Sectors(p) << ", " << p.file << ", " << (p.sparse ? "sparse" : "raw") << '\n';
    }
    // Patches whose filename is exactly "DISK" count as the disk's and the remainder as build
    // files': five patches, two of them "DISK", print as 2 and 3.
    std::size_t disk = 0;
    for (const FirehosePatch& p : load.patches)
        disk += p.filename == "DISK" ? 1 : 0;
    out << "  patches: " << disk << " of the disk, " << load.patches.size() - disk
        << " of build files\n";
}

}  // namespace

// Shows as much as can be read even from a bad file, and tells of the failure through the exit
// status as well as the output.
int RunShow(const std::string& file, bool json, std::ostream& out, std::ostream& err) {
    CDldXmlParser parser;
    std::string loadError;
    std::string checksumError;
    std::string parseError;
    // Checksum and parse both need a loaded file but not each other, so a file with a wrong
    // checksum still has its contents shown. The separate error strings keep one step from
    // overwriting the other's text.
    const bool loaded = parser.Load(file, loadError);
    const bool checksumOk = loaded && parser.VerifyChecksum(checksumError);
    const bool parsed = loaded && parser.Parse(parseError);
    // The texts of the steps that failed, the checksum's first.
    std::string error = !loaded ? loadError : !parsed ? parseError : checksumError;

    if (json) {
        // Built even when loading failed, so a script gets an object in either case and finds the
        // reason under "error"; nothing goes to err in this form.
        Json object{{"checksumOk", checksumOk},
                    {"apPlatform", parser.GetApPlatform()},
                    {"modemPlatform", parser.GetModemPlatform()},
                    {"productId", parser.GetProductId()},
                    {"version", parser.GetVersion()},
                    {"solutionVersion", parser.GetSolutionVersion()},
                    {"solutionType", parser.GetSolutionType()},
                    {"fileChecksum", parser.GetFileChecksum()},
                    {"lists", Json{{"bootloader", EntriesJson(parser.BootloaderImages())},
                                   {"fastboot", EntriesJson(parser.FastbootImages())},
                                   {"modem", EntriesJson(parser.ModemImages())},
                                   {"userdefinepartition",
                                    EntriesJson(parser.UserDefinePartitionImages())}}}};
        // The key is left out altogether for a file without a firehose load.
        if (parser.Firehose().present)
            object["firehose"] = FirehoseJson(parser.Firehose());
        // Holds one text only: if parsing and checksum both fail, the parse error is taken and the
        // checksum failure shows just as checksumOk false.
        if (!error.empty())
            object["error"] = error;
        // Download files need not be UTF-8; never fail on their texts.
        out << object.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    } else {
        // Unlike the JSON form, the text form prints no fields for a file that did not load.
        if (!loaded) {
            err << kErrorPrefix << loadError << '\n';
            return 1;
        }
        out << "checksum: " << (checksumOk ? "OK" : checksumError) << '\n'
            << "apPlatform: " << parser.GetApPlatform() << '\n'
            << "modemPlatform: " << parser.GetModemPlatform() << '\n'
            << "productId: " << parser.GetProductId() << '\n'
            << "version: " << parser.GetVersion() << '\n'
            << "solutionVersion: " << parser.GetSolutionVersion() << '\n'
            << "solutionType: " << parser.GetSolutionType() << '\n'
            << "fileChecksum: " << FormatChecksum(parser.GetFileChecksum()) << '\n';
        PrintList(out, "bootloader", parser.BootloaderImages());
        PrintList(out, "fastboot", parser.FastbootImages());
        PrintList(out, "modem", parser.ModemImages());
        PrintList(out, "userdefinepartition", parser.UserDefinePartitionImages());
        if (parser.Firehose().present)
            PrintFirehose(out, parser.Firehose());
        // Repeated on err although the first line of the output carries it too, so it is seen when
        // out is redirected. A parse error follows separately, so both can appear.
        if (!checksumOk)
            err << kErrorPrefix << checksumError << '\n';
        if (!parsed)
            err << kErrorPrefix << parseError << '\n';
    }
    // The same rule for both forms: a file that displays well still gives 1 if its checksum is
    // wrong.
    return loaded && checksumOk && parsed ? 0 : 1;
}
