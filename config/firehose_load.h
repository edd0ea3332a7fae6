#pragma once
// The firehose load a download XML file names in an element of its own, so every file
// without it keeps its meaning:
//   <firehoseimage programmer="prog_firehose.elf" identifier="0xd" storage="ufs" bootable="1">
//     <rawprogram>rawprogram0.xml</rawprogram>
//     <patch>patch0.xml</patch>
//   </firehoseimage>
// The programmer and the rawprogram and patch files are named relative to the XML file's
// folder; the images a rawprogram file names are relative to that rawprogram file's folder,
// as builds ship them side by side. Read once before any job; then read-only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One <program/> of a rawprogram file that names a file (entries without one only describe
// the partition layout and write nothing).
struct FirehoseProgram {
    std::string label;
    std::string file;     // the filename attribute as written
    std::string path;     // where the image is, below the rawprogram file's folder
    bool sparse = false;  // sparse="true": an Android sparse image, expanded on writing
    std::uint32_t sectorSize = 0;
    std::uint32_t physicalPartition = 0;
    std::string startSector;             // a number, or relative to the end: "NUM_DISK_SECTORS-5."
    std::uint64_t partitionSectors = 0;  // num_partition_sectors: 0 leaves the size open
    std::uint64_t fileSectorOffset = 0;  // sectors of the file skipped before the data
    std::string source;                  // the rawprogram file it came from
};

// One <patch/> of a patch file.
struct FirehosePatch {
    std::uint32_t sectorSize = 0;
    std::uint32_t physicalPartition = 0;
    std::string startSector;  // number or NUM_DISK_SECTORS expression
    std::uint64_t byteOffset = 0;
    std::uint32_t sizeInBytes = 0;
    std::string value;     // number, NUM_DISK_SECTORS expression or CRC32(start,length)
    std::string filename;  // "DISK" patches the phone's storage; others patch build files
    std::string what;
    std::string source;
};

struct FirehoseLoad {
    bool present = false;
    std::string programmer;  // as written, and its path below the XML file's folder
    std::string programmerPath;
    std::string identifier;  // the Sahara image id, hexadecimal text ("0xd")
    std::string storage;     // "ufs", "emmc" or "nand"
    int bootable = -1;       // physical partition to boot from; -1: none is set
    std::vector<std::string> rawprogramFiles;
    std::vector<std::string> patchFiles;
    std::vector<FirehoseProgram> programs;
    std::vector<FirehosePatch> patches;
};

class COptionFileParser;

// Reads the firehose element of the loaded download file, if any, and the files it names.
// False with the error text ("<file> doesn't exist", "<file> is invalid: <why>") when the
// element is there but cannot be used; true with present false when there is none.
bool ReadFirehoseLoad(COptionFileParser& file, const std::string& xmlPath, FirehoseLoad& load,
                      std::string& error);

// The bytes an entry's image writes: the file's size past file_sector_offset, or the
// expanded size a sparse image's header gives. Nothing when the file cannot be read.
std::optional<std::uint64_t> FirehoseImageBytes(const FirehoseProgram& program);

// A number of a rawprogram or patch file: decimal with an optional trailing ".", or
// 0x-hexadecimal; nothing for anything else.
std::optional<std::uint64_t> ParseFirehoseNumber(std::string text);
