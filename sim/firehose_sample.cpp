/*
 * Writes a small firehose load to disk and, from the XML files of a load, computes the bytes a
 * phone's partitions should end up with. The images come from a seeded generator, so two runs give
 * the same bytes. The computing side keeps one byte vector per physical partition and plays the
 * XML entries into it in document order, because CRC patches cover bytes that earlier entries put
 * there. CheckStorage runs that side first and then compares its vectors with the recorded
 * partition files. Errors travel as false plus a text in an optional string.
 */
#include "sim/firehose_sample.h"

#include <fcntl.h>
#include <sparse/sparse.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "imagefile/sparse_import.h"
#include "sim/station_options.h"

namespace sim {
namespace {

// Sector size of the sample in bytes. The XML builders repeat it as the literal 4096 and as
// sectors * 4 KB, so they must change with it.
constexpr std::uint32_t kSector = 4096;

bool Fail(std::string* error, const std::string& why) {
    if (error)
        *error = why;
    return false;
}

// Xorshift generator: the seed is spread by a multiplication, then three shifts step the state for
// each byte. A state of zero would stay zero for good; seed 1 starts from 0x9E3779B9 ^ 0x9E3779B1
// = 8 and yields 2 as its first byte.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(length);
    std::uint32_t x = 0x9E3779B9u ^ (seed * 2654435761u);
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 7);
    }
    return bytes;
}

bool WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes,
                std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing before the test makes a failed flush of buffered bytes count as a write error too.
    out.close();
    return out ? true : Fail(error, "cannot write " + path);
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
    return WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()), error);
}

// Stores the low n bytes of v, lowest first, as the ELF, GPT and patch fields need: v = 4095 with
// n = 2 gives FF 0F. The range from at to at + n must lie inside b, and n may be at most 8.
void Put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ELF64 with segments listed out of file order, one empty segment, and a tail that no
// program header points at.
std::vector<std::uint8_t> Programmer() {
    // 37288 bytes: the segment at 0x3000 ends at 32288, which leaves a tail of 5000. The first
    // 0x1000 bytes are cleared so that header fields not set below read as zero; the three program
    // headers end at 64 + 3 * 56 = 232.
    std::vector<std::uint8_t> elf = Pattern(0x3000 + 20000 + 5000, 99);
    std::fill(elf.begin(), elf.begin() + 0x1000, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    std::memcpy(elf.data(), ident, sizeof ident);
    Put(elf, 16, 2, 2);    // executable
    Put(elf, 18, 183, 2);  // AArch64
    Put(elf, 20, 1, 4);
    Put(elf, 24, 0x14000000, 8);
    Put(elf, 32, 64, 8);  // program headers right after the header
    Put(elf, 52, 64, 2);
    Put(elf, 54, 56, 2);
    Put(elf, 56, 3, 2);
    struct Segment {
        std::uint32_t type;
        std::uint64_t offset, size;
    };
    // The second entry covers 0x1000 to 0x2770 and so lies before the first one in the file.
    const Segment segments[] = {{1, 0x3000, 20000}, {1, 0x1000, 6000}, {4, 0x2800, 0}};
    for (int i = 0; i < 3; ++i) {
        const std::size_t p = 64 + 56 * static_cast<std::size_t>(i);
        Put(elf, p, segments[i].type, 4);
        Put(elf, p + 4, 5, 4);
        Put(elf, p + 8, segments[i].offset, 8);
        Put(elf, p + 16, 0x14000000 + segments[i].offset, 8);
        Put(elf, p + 24, 0x14000000 + segments[i].offset, 8);
        Put(elf, p + 32, segments[i].size, 8);
        Put(elf, p + 40, segments[i].size, 8);
        Put(elf, p + 48, 0x1000, 8);
    }
    return elf;
}

struct SparseDeleter {
    void operator()(sparse_file* s) const { sparse_file_destroy(s); }
};

// 2 MiB with data, a fill and holes.
bool WriteSparse(const std::string& path, std::string* error) {
    // 2 MiB are 512 blocks: data in blocks 0 to 99, the fill in 150 to 199, data again in 300 to
    // 449, and holes elsewhere. libsparse keeps the pointers it is given, so first and second must
    // live until sparse_file_write is done.
    std::unique_ptr<sparse_file, SparseDeleter> s(sparse_file_new(kSector, 2 << 20));
    const std::vector<std::uint8_t> first = Pattern(100 * kSector, 5);
    const std::vector<std::uint8_t> second = Pattern(150 * kSector, 6);
    if (!s ||
        sparse_file_add_data(s.get(), const_cast<std::uint8_t*>(first.data()), first.size(), 0) !=
            0 ||
        sparse_file_add_fill(s.get(), 0xA5A55A5Au, 50 * kSector, 150) != 0 ||
        sparse_file_add_data(s.get(), const_cast<std::uint8_t*>(second.data()), second.size(),
                             300) != 0) {
        return Fail(error, "cannot make the sparse image");
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return Fail(error, "cannot write " + path);
    const int written = sparse_file_write(s.get(), fd, false, true, false);
    ::close(fd);
    return written == 0 ? true : Fail(error, "cannot write " + path);
}

std::string Program(const std::string& label, const std::string& file, std::uint32_t lun,
                    const std::string& start, std::uint64_t sectors, bool sparse) {
    return "  <program SECTOR_SIZE_IN_BYTES=\"4096\" file_sector_offset=\"0\" filename=\"" + file +
           "\" label=\"" + label + "\" num_partition_sectors=\"" + std::to_string(sectors) +
           "\" partofsingleimage=\"false\" physical_partition_number=\"" + std::to_string(lun) +
           "\" readbackverify=\"false\" size_in_KB=\"" + std::to_string(sectors * 4) +
           ".0\" sparse=\"" + (sparse ? "true" : "false") +
           "\" start_byte_hex=\"0x0\" start_sector=\"" + start + "\" />\n";
}

std::string PatchLine(std::uint32_t lun, const std::string& file, const std::string& start,
                      std::uint32_t offset, std::uint32_t size, const std::string& value,
                      const std::string& what) {
    return "  <patch SECTOR_SIZE_IN_BYTES=\"4096\" byte_offset=\"" + std::to_string(offset) +
           "\" filename=\"" + file + "\" physical_partition_number=\"" + std::to_string(lun) +
           "\" size_in_bytes=\"" + std::to_string(size) + "\" start_sector=\"" + start +
           "\" value=\"" + value + "\" what=\"" + what + "\" />\n";
}

// --- what the storage must hold ---

std::optional<std::uint64_t> Number(std::string text) {
    // A trailing dot, as in the 5. left over from NUM_DISK_SECTORS-5., is cut before ParseNumber
    // sees the text.
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return ParseNumber(text);
}

// NUM_DISK_SECTORS-N. or a number.
std::optional<std::uint64_t> SectorOf(const std::string& text, std::uint64_t disk) {
    // With a disk of 4096 sectors NUM_DISK_SECTORS-5. gives 4091, and the bare name gives 4096,
    // one past the last sector. A distance larger than the disk is refused, since the unsigned
    // subtraction would wrap to a huge sector.
    const std::string key = "NUM_DISK_SECTORS";
    if (text.rfind(key, 0) != 0)
        return Number(text);
    if (text.size() == key.size())
        return disk;
    if (text[key.size()] != '-')
        return std::nullopt;
    auto back = Number(text.substr(key.size() + 1));
    if (!back || *back > disk)
        return std::nullopt;
    return disk - *back;
}

// Bitwise CRC-32 as zlib and GPT use it, low bit first. The term 0u - (crc & 1) is all ones when
// the low bit is set and zero otherwise, so it applies the polynomial without a branch. No bytes
// give 0.
std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::string Folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Attr(const tinyxml2::XMLElement* e, const char* name) {
    const char* v = e->Attribute(name);
    return v ? v : "";
}

// Receives the expanded image from sparse_file_callback piece by piece. A null data stands for a
// hole of n bytes and becomes zeros, so later pieces keep their offsets. Returning 0 tells
// libsparse to go on.
int ToVector(void* priv, const void* data, std::size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(priv);
    if (data == nullptr) {
        out->resize(out->size() + n, 0);
    } else {
        auto* p = static_cast<const std::uint8_t*>(data);
        out->insert(out->end(), p, p + n);
    }
    return 0;
}

// The whole file in large reads; the reason of a failure in *error.
bool ReadWhole(const std::string& path, std::vector<std::uint8_t>& bytes, std::string* error) {
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // The text is taken before close, which could change errno.
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return Fail(error, "cannot read " + path + ": " + why);
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(done);
    return true;
}

bool ReadImage(const std::string& path, bool sparse, std::vector<std::uint8_t>& bytes,
               std::string* error) {
    bytes.clear();
    if (!sparse)
        return ReadWhole(path, bytes, error);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail(error, "cannot read " + path);
    // The descriptor stays open until the callback has run, because sparse chunks can refer to
    // file ranges that are read at that point.
    std::unique_ptr<sparse_file, SparseDeleter> s(imagefile::ImportSparse(fd));
    const bool ok = s && sparse_file_callback(s.get(), false, false, ToVector, &bytes) == 0;
    ::close(fd);
    return ok ? true : Fail(error, "cannot expand " + path);
}

}  // namespace

// The numbers are tied to the default StorageLayout: partition 0 has 4096 sectors, so the backup
// table at NUM_DISK_SECTORS-5. starts at 4091, and partition 1 has 1024, so xbl_config starts at
// 1008.
bool WriteFirehoseSampleLoad(const std::string& folder, std::string* error) {
    const std::string ufs = folder + "/ufs";
    ::mkdir(folder.c_str(), 0755);
    ::mkdir(ufs.c_str(), 0755);
    // A partition table of 6 sectors, header at sector 1, entries from sector 2.
    std::vector<std::uint8_t> gpt = Pattern(6 * kSector, 1);
    // The header sector is cleared, so its fields hold zero until a patch sets them. The 92 at
    // offset 12 is the header size, the length that the CRC32 patches of the headers use.
    std::fill(gpt.begin() + kSector, gpt.begin() + 2 * kSector, 0);
    std::memcpy(gpt.data() + kSector, "EFI PART", 8);
    Put(gpt, kSector + 12, 92, 4);
    // The backup has its parts the other way round: four sectors of entries, then the header.
    // Written at NUM_DISK_SECTORS-5., its header falls on the last sector.
    std::vector<std::uint8_t> backup = Pattern(5 * kSector, 2);
    std::fill(backup.begin() + 4 * kSector, backup.end(), 0);
    std::memcpy(backup.data() + 4 * kSector, "EFI PART", 8);
    Put(backup, 4 * kSector + 12, 92, 4);
    if (!WriteBytes(folder + "/prog_firehose.elf", Programmer(), error) ||
        !WriteBytes(ufs + "/gpt_main0.bin", gpt, error) ||
        !WriteBytes(ufs + "/gpt_backup0.bin", backup, error) ||
        !WriteBytes(ufs + "/boot.img", Pattern(256 * 1024, 3), error) ||
        !WriteBytes(ufs + "/xbl.elf", Pattern(200 * 1024 + 100, 4), error) ||
        !WriteBytes(ufs + "/xbl_config.elf", Pattern(64 * 1024, 7), error) ||
        !WriteSparse(ufs + "/system.img", error)) {
        return false;
    }
    std::string raw0 = "<?xml version=\"1.0\" ?>\n<data>\n";
    raw0 += Program("PrimaryGPT", "gpt_main0.bin", 0, "0", 6, false);
    raw0 += Program("boot", "boot.img", 0, "6", 512, false);
    // The image expands to 512 sectors although 2560 are set aside, up to userdata at 3584.
    // userdata names no file, so ExpectedStorage leaves its sectors alone.
    raw0 += Program("system", "system.img", 0, "1024", 2560, true);
    raw0 += Program("userdata", "", 0, "3584", 0, false);
    raw0 += Program("BackupGPT", "gpt_backup0.bin", 0, "NUM_DISK_SECTORS-5.", 5, false);
    raw0 += "</data>\n";
    std::string raw1 = "<?xml version=\"1.0\" ?>\n<data>\n";
    raw1 += Program("xbl", "xbl.elf", 1, "0", 64, false);
    raw1 += Program("xbl_config", "xbl_config.elf", 1, "NUM_DISK_SECTORS-16.", 16, false);
    raw1 += "</data>\n";
    std::string patch = "<?xml version=\"1.0\" ?>\n<patches>\n";
    patch += PatchLine(0, "gpt_main0.bin", "1", 32, 8, "NUM_DISK_SECTORS-1.", "build file only");
    patch += PatchLine(0, "DISK", "1", 32, 8, "NUM_DISK_SECTORS-1.",
                       "Update Primary Header with BackupGPT Header Location.");
    patch += PatchLine(0, "DISK", "1", 48, 8, "NUM_DISK_SECTORS-6.",
                       "Update Primary Header with LastUseableLBA.");
    patch += PatchLine(0, "DISK", "NUM_DISK_SECTORS-1.", 24, 8, "NUM_DISK_SECTORS-1.",
                       "Update Backup Header with CurrentLBA.");
    // Order matters from here. The CRC of the entries in sectors 2 to 5 (16384 bytes) is part of
    // the header, so it goes in first. The header's own CRC is computed with its field at zero, so
    // that field is cleared before CRC32(1,92) runs. In the backup header it is zero already.
    patch += PatchLine(0, "DISK", "1", 88, 4, "CRC32(2,16384)",
                       "Update Primary Header with CRC of Partition Array.");
    patch += PatchLine(0, "DISK", "1", 16, 4, "0", "Zero Out Header CRC in Primary Header.");
    patch += PatchLine(0, "DISK", "1", 16, 4, "CRC32(1,92)",
                       "Update Primary Header with CRC of Primary Header.");
    patch += PatchLine(0, "DISK", "NUM_DISK_SECTORS-1.", 16, 4, "CRC32(NUM_DISK_SECTORS-1.,92)",
                       "Update Backup Header with CRC of Backup Header.");
    patch += "</patches>\n";
    // Paths are relative to the folder of this file. One uses a backslash, which ExpectedStorage
    // turns into a slash. The patch file comes last because the elements are applied in document
    // order.
    const std::string xml =
        "<?xml version=\"1.0\"?>\n<load checksum=\"0x00000000\">\n"
        " <configuration version=\"1\">\n"
        "  <update_solution_version><solution_ver>2.0</solution_ver></update_solution_version>\n"
        "  <update_solution_type><solution_type></solution_type></update_solution_type>\n"
        "  <bootloaderimage/>\n  <fastbootimage/>\n  <modemimage/>\n"
        "  <firehoseimage programmer=\"prog_firehose.elf\" identifier=\"0xd\" storage=\"ufs\">\n"
        "   <rawprogram>ufs\\rawprogram0.xml</rawprogram>\n"
        "   <rawprogram>ufs/rawprogram1.xml</rawprogram>\n"
        "   <patch>ufs/patch0.xml</patch>\n"
        "  </firehoseimage>\n"
        " </configuration>\n</load>\n";
    return WriteText(ufs + "/rawprogram0.xml", raw0, error) &&
           WriteText(ufs + "/rawprogram1.xml", raw1, error) &&
           WriteText(ufs + "/patch0.xml", patch, error) &&
           WriteText(folder + "/download.xml", xml, error);
}

bool ExpectedStorage(const std::string& xmlPath, const StorageLayout& layout,
                     std::vector<std::vector<std::uint8_t>>& luns, std::string* error) {
    // Partitions start as zeros, the content FlashStorage::Open gives a new file. The vectors hold
    // whole partitions, so the layout's full size is taken in memory.
    luns.clear();
    for (std::uint64_t sectors : layout.sectors)
        luns.emplace_back(sectors * layout.sectorSize, 0);
    tinyxml2::XMLDocument download;
    if (download.LoadFile(xmlPath.c_str()) != tinyxml2::XML_SUCCESS)
        return Fail(error, "cannot read " + xmlPath + ": " + std::strerror(errno));
    const tinyxml2::XMLElement* root = download.RootElement();
    const tinyxml2::XMLElement* config = root ? root->FirstChildElement("configuration") : nullptr;
    const tinyxml2::XMLElement* firehose =
        config ? config->FirstChildElement("firehoseimage") : nullptr;
    if (firehose == nullptr)
        return Fail(error, xmlPath + " names no firehose load");
    const std::uint32_t ss = layout.sectorSize;
    auto lunOf = [&](const tinyxml2::XMLElement* e, std::uint32_t& lun) {
        auto n = Number(Attr(e, "physical_partition_number"));
        if (!n || *n >= luns.size())
            return false;
        lun = static_cast<std::uint32_t>(*n);
        return true;
    };
    // One child names one XML file. A rawprogram element is handled as a list of images, an
    // element of another name as a list of patches.
    for (const tinyxml2::XMLElement* item = firehose->FirstChildElement(); item;
         item = item->NextSiblingElement()) {
        std::string name = item->GetText() ? item->GetText() : "";
        for (char& c : name) {
            if (c == '\\')
                c = '/';
        }
        const std::string path = Folder(xmlPath) + "/" + name;
        tinyxml2::XMLDocument file;
        if (file.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS || !file.RootElement())
            return Fail(error, "cannot read " + path);
        const bool program = std::string(item->Name()) == "rawprogram";
        for (const tinyxml2::XMLElement* e = file.RootElement()->FirstChildElement(); e;
             e = e->NextSiblingElement()) {
            std::uint32_t lun = 0;
            const std::string filename = Attr(e, "filename");
            if (filename.empty() || !lunOf(e, lun))
                continue;
            const std::uint64_t disk = layout.sectors[lun];
            auto start = SectorOf(Attr(e, "start_sector"), disk);
            if (!start)
                return Fail(error,
                            "start_sector of " + path + " line " + std::to_string(e->GetLineNum()));
            std::vector<std::uint8_t>& lunBytes = luns[lun];
            if (program) {
                std::vector<std::uint8_t> image;
                if (!ReadImage(Folder(path) + "/" + filename, Attr(e, "sparse") == "true", image,
                               error)) {
                    return false;
                }
                // The limit is the end of the physical partition. xbl.elf at sector 0 fills bytes
                // 0 to 204899, and the rest of sector 50 keeps its zeros.
                const std::uint64_t at = *start * ss;
                if (at + image.size() > lunBytes.size())
                    return Fail(error, filename + " does not fit its physical partition");
                std::copy(image.begin(), image.end(), lunBytes.begin() + static_cast<long>(at));
                continue;
            }
            if (filename != "DISK")
                continue;
            const std::string value = Attr(e, "value");
            std::optional<std::uint64_t> v;
            // CRC32(1,92) has 11 characters; cutting 6 in front and 1 behind leaves 1,92: sector
            // 1, 92 bytes. The CRC is taken over the partition as it stands now, with earlier
            // images and patches in it. A range beyond the partition leaves v empty, which the
            // test below reports.
            if (value.rfind("CRC32(", 0) == 0 && value.back() == ')') {
                const std::string inside = value.substr(6, value.size() - 7);
                const std::size_t comma = inside.find(',');
                auto from = SectorOf(inside.substr(0, comma), disk);
                auto length = Number(inside.substr(comma + 1));
                if (from && length && *from * ss + *length <= lunBytes.size())
                    v = Crc32(lunBytes.data() + *from * ss, *length);
            } else {
                v = SectorOf(value, disk);
            }
            auto offset = Number(Attr(e, "byte_offset"));
            auto size = Number(Attr(e, "size_in_bytes"));
            // A value has 64 bits, so a field of more than 8 bytes is refused. The end of the
            // field is held against the end of the partition, not of the sector.
            if (!v || !offset || !size || *size > 8 ||
                *start * ss + *offset + *size > lunBytes.size()) {
                return Fail(error, "patch of " + path + " line " + std::to_string(e->GetLineNum()));
            }
            Put(lunBytes, *start * ss + *offset, *v, static_cast<int>(*size));
        }
    }
    return true;
}

bool CheckStorage(const std::string& xmlPath, const StorageLayout& layout,
                  const std::string& recordFolder, std::string* error) {
    std::vector<std::vector<std::uint8_t>> expected;
    if (!ExpectedStorage(xmlPath, layout, expected, error))
        return false;
    for (std::uint32_t lun = 0; lun < expected.size(); ++lun) {
        const std::string path = recordFolder + "/" + LunFileName(lun);
        std::vector<std::uint8_t> got;
        if (!ReadWhole(path, got, error))
            return false;
        // Sizes are compared first, because memcmp below reads a full sector from both sides. An
        // expected partition is a whole number of sectors, so the last step does not run past the
        // end.
        if (got.size() != expected[lun].size())
            return Fail(error, path + " has " + std::to_string(got.size()) + " bytes, not " +
                                   std::to_string(expected[lun].size()));
        for (std::size_t at = 0; at < got.size(); at += layout.sectorSize) {
            if (std::memcmp(got.data() + at, expected[lun].data() + at, layout.sectorSize) != 0)
                return Fail(error, path + ": sector " + std::to_string(at / layout.sectorSize) +
                                       " differs");
        }
    }
    return true;
}

}  // namespace sim
