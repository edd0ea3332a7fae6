/*
 * Writes a whole firehose load to one phone: it uploads the programmer over Sahara, then drives
 * that programmer with commands and raw data. All images are checked and measured before the first
 * command, so a bad file ends the job while the storage is still untouched. Then follow configure,
 * the images, the patches, the optional bootable drive and the reset, in that order, because
 * patches may compute CRCs over what the images left on the disk. The first failing step reports
 * its status, records its result code and ends the run; that code travels back through each
 * caller.
 */
#include "firehose/firehose_download.h"

#include <fcntl.h>
#include <sparse/sparse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/firehose_load.h"
#include "dload/dloader.h"
#include "dload/download_position.h"
#include "dload/hdlc_port.h"
#include "dload/programmer_download.h"
#include "dload/result_code.h"
#include "firehose/disk_expression.h"
#include "firehose/firehose_link.h"
#include "firehose/firehose_session.h"
#include "imagefile/sparse_import.h"
#include "log/download_log.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace firehose {
namespace {

constexpr std::uint32_t kSparseMagic = 0xED26FF3A;
constexpr std::size_t kSparseHeader = 28;
// CRC32 values of patch files cover partition tables, never much more.
constexpr std::uint64_t kMaxCrcBytes = 16u << 20;

// Lets the early returns of Plan and Program free the libsparse object without a call of their
// own.
struct SparseDeleter {
    void operator()(sparse_file* s) const { sparse_file_destroy(s); }
};
using SparsePtr = std::unique_ptr<sparse_file, SparseDeleter>;

std::uint32_t Le32(const std::uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit. The bytes 3A FF 26 ED give 0xED26FF3A.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The sparse header's own fields, checked before libsparse reads the chunks.
std::optional<std::string> SparseHeaderFault(int fd) {
    std::uint8_t h[kSparseHeader] = {};
    if (!platform::ReadAllAt(fd, h, sizeof h, 0))
        return "shorter than a sparse header";
    if (Le32(h) != kSparseMagic)
        return "no sparse image (wrong magic)";
    const unsigned major = h[4] | h[5] << 8;
    const unsigned fileHeader = h[8] | h[9] << 8;
    const unsigned chunkHeader = h[10] | h[11] << 8;
    const std::uint32_t block = Le32(h + 12);
    if (major != 1)
        return "sparse major version " + std::to_string(major);
    // Larger headers are accepted, smaller ones are not: 28 and 12 bytes are what the fields of
    // the sparse file and chunk headers take up.
    if (fileHeader < kSparseHeader || chunkHeader < 12)
        return "sparse header sizes wrong";
    if (block == 0 || block % 4 != 0)
        return "sparse block size " + std::to_string(block);
    return std::nullopt;
}

// One image as it will be written: its bytes and where they come from.
struct Planned {
    // Points into the load's program list, so the load must outlive the plan and keep its list
    // unchanged.
    const FirehoseProgram* entry = nullptr;
    std::uint64_t bytes = 0;    // data bytes (expanded for a sparse image)
    std::uint64_t sectors = 0;  // bytes rounded up to whole sectors
};

// Gathers data into payload-size pieces and sends them; the last one is padded with zeros to
// a whole sector.
class PieceWriter {
  public:
    PieceWriter(Session& session, std::uint32_t payload, std::uint32_t sectorSize,
                std::function<void(std::uint64_t)> progress)
        : session_(session),
          buffer_(payload),
          sectorSize_(sectorSize),
          progress_(std::move(progress)) {}

    // Copies n bytes into the buffer and sends it each time it fills, so one call may send several
    // pieces or none. Null data stands for n zero bytes: libsparse passes null for the gaps of an
    // image, and they have to be sent because the phone receives one unbroken run of sectors.
    // False means that a send failed, and the writer is then not to be used further.
    bool Add(const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            const std::size_t take = std::min(n, buffer_.size() - fill_);
            if (data != nullptr) {
                std::copy(data, data + take, buffer_.begin() + static_cast<long>(fill_));
                data += take;
            } else {
                std::fill_n(buffer_.begin() + static_cast<long>(fill_), take, 0);
            }
            fill_ += take;
            n -= take;
            if (fill_ == buffer_.size() && !Send())
                return false;
        }
        return true;
    }

    // Sends what is left after the last Add. With 5,000 bytes waiting and sectors of 4,096, the
    // tail is 904, so 3,192 zeros bring the piece to 8,192. An image that ended exactly on a full
    // piece has nothing waiting and sends nothing more. Call it once, after all data: padding in
    // the middle would shift everything behind it.
    bool Finish() {
        const std::size_t tail = fill_ % sectorSize_;
        if (tail != 0) {
            std::fill_n(buffer_.begin() + static_cast<long>(fill_), sectorSize_ - tail, 0);
            fill_ += sectorSize_ - tail;
        }
        return fill_ == 0 || Send();
    }

    std::uint64_t Sent() const { return sent_; }

  private:
    bool Send() {
        if (!session_.SendRaw(buffer_.data(), fill_))
            return false;
        sent_ += fill_;
        // Reported only once the link has taken the piece, and with the padding included. The
        // plan's total also counts whole sectors, so the two sums meet at the end.
        progress_(fill_);
        fill_ = 0;
        return true;
    }

    Session& session_;
    std::vector<std::uint8_t> buffer_;
    // Bytes waiting in buffer_. Add sends as soon as the buffer is full, so between successful
    // calls this stays below the buffer's size.
    std::size_t fill_ = 0;
    std::uint32_t sectorSize_;
    std::function<void(std::uint64_t)> progress_;
    std::uint64_t sent_ = 0;
};

// The bridge from libsparse's write callback to the PieceWriter passed as priv. A negative return
// makes libsparse stop, which Program then sees as a failed sparse_file_callback.
int SparseToWriter(void* priv, const void* data, std::size_t n) {
    auto* writer = static_cast<PieceWriter*>(priv);
    return writer->Add(static_cast<const std::uint8_t*>(data), n) ? 0 : -1;
}

std::string Decimal(std::uint64_t n) {
    return std::to_string(n);
}

class Download {
  public:
    // The session's log function captures this and writes through position_, so the object must
    // stay where it was built, and position_ has to remain declared before session_ to be set
    // first.
    Download(DownloadPosition& position, const FirehoseLoad& load, FirehoseLink& link)
        : position_(position),
          load_(load),
          session_(
              link, [this](const std::string& line) { Log(line); }, position.Clock()) {}

    std::int32_t Run();

  private:
    void Log(const std::string& line) { position_.Log().Write("%s", line.c_str()); }
    // Ends the job: the row's status (also a log line) and the code.
    std::int32_t Fail(std::int32_t code, const std::string& text) {
        position_.ReportStatus(text);
        position_.RecordResult(code);
        return code;
    }
    // The code for a reply that is no ACK: the step's own code for a NAK.
    std::int32_t Refused(std::int32_t nakCode, const std::string& what, const Reply& reply) {
        switch (reply.outcome) {
            case Outcome::kNak:
                return Fail(nakCode, what + " refused: " + reply.reason);
            case Outcome::kGone:
                return Fail(kResultFirehosePhoneLost, what + ": phone lost");
            default:
                return Fail(kResultFirehoseNoAnswer, what + ": no answer from the phone");
        }
    }
    // For raw transfers, which have no reply to judge by: the session's last link status separates
    // a phone that left from one that stopped moving data.
    std::int32_t LinkFailed(const std::string& what) {
        return session_.LastStatus() == LinkStatus::kGone
                   ? Fail(kResultFirehosePhoneLost, what + ": phone lost")
                   : Fail(kResultFirehoseNoAnswer, what + ": the phone takes no data");
    }

    std::int32_t Plan();
    std::int32_t Configure();
    std::int32_t DiskSectors(std::uint32_t lun, std::uint32_t sectorSize, std::uint64_t& out);
    std::int32_t Sector(const std::string& text, std::uint32_t lun, std::uint32_t sectorSize,
                        std::uint64_t& out);
    std::int32_t Program(const Planned& planned);
    std::int32_t Patch(const FirehosePatch& patch);
    std::int32_t PatchValue(const FirehosePatch& patch, std::uint64_t& value);
    void Progress(std::uint64_t bytes);

    DownloadPosition& position_;
    const FirehoseLoad& load_;
    Session session_;
    std::vector<Planned> plan_;
    std::uint32_t payload_ = 0;
    // Sector counts by physical partition, filled on first need, so each partition is asked about
    // once per job.
    std::map<std::uint32_t, std::uint64_t> diskSectors_;
    std::uint64_t total_ = 0;
    std::uint64_t written_ = 0;
};

// Error is the errno of the failed open, where EINVAL is taken to mean that the path names
// something other than a regular file.
std::string ImageMissing(const FirehoseProgram& entry, int error) {
    return "Image of " + entry.label +
           (error == EINVAL ? " is not a regular file: " : " not found: ") + entry.file;
}

// Checks and measures the images without touching the phone, filling plan_ and total_ for the
// later steps. Any unusable image fails the whole job here, even if the ones before it were fine.
// The descriptors are closed again at the end of each turn; Program opens the files anew.
std::int32_t Download::Plan() {
    for (const FirehoseProgram& entry : load_.programs) {
        // A FIFO or device at an image's name must not hold the job in its open.
        const platform::UniqueFd fd = platform::OpenRegularFile(entry.path);
        struct stat st {};
        if (!fd || ::fstat(fd.Get(), &st) != 0)
            return Fail(kResultFirehoseImageFail, ImageMissing(entry, errno));
        Planned planned{&entry, 0, 0};
        if (entry.sparse) {
            if (auto fault = SparseHeaderFault(fd.Get())) {
                return Fail(kResultFirehoseImageFail,
                            "Sparse image " + entry.file + " invalid: " + *fault);
            }
            SparsePtr sparse(imagefile::ImportSparse(fd.Get()));
            if (!sparse) {
                return Fail(kResultFirehoseImageFail,
                            "Sparse image " + entry.file + " invalid: chunks unreadable");
            }
            // The length with sparse and crc off is the expanded size, which is what gets sent,
            // not the size of the file.
            planned.bytes = static_cast<std::uint64_t>(sparse_file_len(sparse.get(), false, false));
        } else {
            // A plain image may begin some sectors into its file: an offset of 2 with 4,096-byte
            // sectors skips 8,192 bytes. A file that ends at or before that point counts as empty.
            const std::uint64_t skip = entry.fileSectorOffset * entry.sectorSize;
            const auto size = static_cast<std::uint64_t>(st.st_size);
            planned.bytes = size > skip ? size - skip : 0;
        }
        // Rounds up: 5,000 bytes in sectors of 4,096 give (5,000 + 4,095) / 4,096 = 2 sectors.
        planned.sectors = (planned.bytes + entry.sectorSize - 1) / entry.sectorSize;
        // A partition size of 0 sets no limit.
        if (entry.partitionSectors != 0 && planned.sectors > entry.partitionSectors) {
            return Fail(kResultFirehoseImageFail,
                        "Image " + entry.file + " (" + Decimal(planned.sectors) +
                            " sectors) larger than " + entry.label + " (" +
                            Decimal(entry.partitionSectors) + " sectors)");
        }
        if (planned.sectors == 0) {
            Log("Firehose: " + entry.file + " is empty, nothing written to " + entry.label);
            continue;
        }
        total_ += planned.sectors * entry.sectorSize;
        plan_.push_back(planned);
    }
    return kResultDownloadSuccess;
}

// Maps the bytes of all images together onto 1 to 99 percent: half of the total gives 1 + 49 = 50,
// all of it 99. Without image data, as in a load of patches alone, the total is 0 and the division
// must not happen.
void Download::Progress(std::uint64_t bytes) {
    written_ += bytes;
    if (total_ > 0)
        position_.ShowPercent(static_cast<std::uint32_t>(1 + written_ * 98 / total_));
}

// Agrees on the piece size with the phone and leaves it in payload_. It needs plan_, whose sector
// sizes decide how the size is rounded, and it must come before Program, which sizes its buffers
// from payload_. The loop is left only by an ACK or a return: a second refusal is final.
std::int32_t Download::Configure() {
    std::uint32_t asked = kAskedPayload;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Reply reply =
            session_.Command("configure", {{"MemoryName", load_.storage},
                                           {"MaxPayloadSizeToTargetInBytes", Decimal(asked)},
                                           {"ZLPAwareHost", "1"},
                                           {"SkipStorageInit", "0"},
                                           {"Verbose", "0"}});
        // An attribute that is absent or unreadable counts as 0, which the checks below take as
        // not stated.
        auto number = [&](const char* name) -> std::uint64_t {
            auto it = reply.attributes.find(name);
            return it == reply.attributes.end() ? 0 : ParseFirehoseNumber(it->second).value_or(0);
        };
        if (reply.Ack()) {
            const std::uint64_t answered = number("MaxPayloadSizeToTargetInBytes");
            // The phone may lower the size but not raise it above what was asked; an ACK that
            // names no size accepts the one asked for.
            payload_ = static_cast<std::uint32_t>(
                answered != 0 ? std::min<std::uint64_t>(answered, asked) : asked);
            break;
        }
        // A phone that takes less says so in its NAK: ask again with what it supports.
        const std::uint64_t supported = number("MaxPayloadSizeToTargetInBytesSupported");
        // Asking again makes sense only if the phone named a smaller size. Without that test the
        // second request could repeat the one just refused.
        if (reply.outcome == Outcome::kNak && attempt == 0 && supported != 0 && supported < asked) {
            Log("Firehose: the phone takes at most " + Decimal(supported) + " bytes a piece");
            asked = static_cast<std::uint32_t>(supported);
            continue;
        }
        return Refused(kResultFirehoseConfigureFail, "Firehose configure", reply);
    }
    // Pieces of whole sectors, for every sector size of the load.
    std::uint32_t unit = 4096;
    for (const Planned& p : plan_)
        unit = std::max(unit, p.entry->sectorSize);
    // With a unit of 4,096, a payload of 1,000,000 is cut to 999,424, which is 244 units.
    if (payload_ >= unit)
        payload_ -= payload_ % unit;
    if (payload_ == 0 || payload_ % 512 != 0) {
        return Fail(kResultFirehoseConfigureFail,
                    "Firehose configure: payload size " + Decimal(payload_) + " not usable");
    }
    Log("Firehose: configured for " + load_.storage + ", " + Decimal(payload_) + " bytes a piece");
    return kResultDownloadSuccess;
}

// A number after "key": in the phone's storage information line.
std::optional<std::uint64_t> InfoNumber(const std::vector<std::string>& lines,
                                        const std::string& key) {
    // The quotes are part of the search, so a longer name that merely contains the key does not
    // match.
    const std::string quoted = "\"" + key + "\"";
    for (const std::string& line : lines) {
        std::size_t at = line.find(quoted);
        if (at == std::string::npos)
            continue;
        at = line.find(':', at + quoted.size());
        if (at == std::string::npos)
            continue;
        at = line.find_first_not_of(' ', at + 1);
        const std::size_t end = line.find_first_not_of("0123456789", at);
        if (auto n = ParseFirehoseNumber(line.substr(at, end - at)))
            return n;
    }
    return std::nullopt;
}

// Gives the number of sectors of physical partition lun, from diskSectors_ if it has been asked
// before. The figures are not in the reply's attributes but in the log lines that come with it,
// hence the search through reply.logs.
std::int32_t Download::DiskSectors(std::uint32_t lun, std::uint32_t sectorSize,
                                   std::uint64_t& out) {
    if (auto it = diskSectors_.find(lun); it != diskSectors_.end()) {
        out = it->second;
        return kResultDownloadSuccess;
    }
    const std::string what = "Firehose storage info of physical partition " + Decimal(lun);
    Reply reply = session_.Command("getstorageinfo", {{"physical_partition_number", Decimal(lun)}});
    if (!reply.Ack())
        return Refused(kResultFirehoseStorageInfoFail, what, reply);
    auto blocks = InfoNumber(reply.logs, "total_blocks");
    auto blockSize = InfoNumber(reply.logs, "block_size");
    if (!blocks || *blocks == 0)
        return Fail(kResultFirehoseStorageInfoFail, what + ": no total_blocks in the answer");
    // The block size is compared only if the phone states it. A difference has to stop the job,
    // since the load counts its sectors in another unit and each address would point elsewhere on
    // the disk.
    if (blockSize && *blockSize != sectorSize) {
        return Fail(kResultFirehoseStorageInfoFail, what + ": sectors of " + Decimal(*blockSize) +
                                                        " bytes, the load has " +
                                                        Decimal(sectorSize));
    }
    Log("Firehose: physical partition " + Decimal(lun) + " has " + Decimal(*blocks) + " sectors");
    diskSectors_[lun] = *blocks;
    out = *blocks;
    return kResultDownloadSuccess;
}

// Works out a sector text for one partition, asking the phone for its size only if the text needs
// it; for a plain number disk stays 0 and has no effect. On a partition of 1,000,000 sectors,
// "NUM_DISK_SECTORS-33." becomes 999,967. Program and both patch steps get their sectors here.
std::int32_t Download::Sector(const std::string& text, std::uint32_t lun, std::uint32_t sectorSize,
                              std::uint64_t& out) {
    std::uint64_t disk = 0;
    if (NeedsDiskSectors(text)) {
        if (std::int32_t code = DiskSectors(lun, sectorSize, disk); code != 0)
            return code;
    }
    auto value = EvaluateSectors(text, disk);
    if (!value) {
        return Fail(kResultFirehoseImageFail, "Sector " + text + " of physical partition " +
                                                  Decimal(lun) + " cannot be worked out");
    }
    out = *value;
    return kResultDownloadSuccess;
}

// Writes one planned image in two exchanges: the program command, which the phone must acknowledge
// in raw mode, and then the data, which it acknowledges once the announced sectors have arrived.
// The file is opened and, if sparse, checked again before the command, so that a bad file is found
// before the phone starts waiting for data.
std::int32_t Download::Program(const Planned& planned) {
    const FirehoseProgram& entry = *planned.entry;
    std::uint64_t start = 0;
    if (std::int32_t code =
            Sector(entry.startSector, entry.physicalPartition, entry.sectorSize, start);
        code != 0) {
        return code;
    }
    const std::string what = "Firehose program " + entry.label;
    position_.ReportStatus("Programming " + entry.label + " ...");
    Log("Firehose: " + entry.file + " to physical partition " + Decimal(entry.physicalPartition) +
        " sector " + Decimal(start) + ", " + Decimal(planned.sectors) + " sectors" +
        (entry.sparse ? " (sparse)" : ""));
    const platform::UniqueFd fd = platform::OpenRegularFile(entry.path);
    if (!fd)
        return Fail(kResultFirehoseImageFail, ImageMissing(entry, errno));
    // Declared after fd and so destroyed before it: the descriptor stays open for as long as the
    // sparse object built from it exists.
    SparsePtr sparse;
    if (entry.sparse) {
        // Checked again: the file may have changed since the plan.
        if (auto fault = SparseHeaderFault(fd.Get()))
            return Fail(kResultFirehoseImageFail,
                        "Sparse image " + entry.file + " invalid: " + *fault);
        sparse.reset(imagefile::ImportSparse(fd.Get()));
        // The sector count sent to the phone comes from the planned size, so an image that now
        // expands to another length would no longer match it.
        if (!sparse || static_cast<std::uint64_t>(sparse_file_len(sparse.get(), false, false)) !=
                           planned.bytes) {
            return Fail(kResultFirehoseImageFail, "Sparse image " + entry.file + " changed");
        }
    }
    Reply reply = session_.Command("program",
                                   {{"SECTOR_SIZE_IN_BYTES", Decimal(entry.sectorSize)},
                                    {"num_partition_sectors", Decimal(planned.sectors)},
                                    {"physical_partition_number", Decimal(entry.physicalPartition)},
                                    {"start_sector", Decimal(start)},
                                    {"filename", entry.file},
                                    {"label", entry.label}});
    if (!reply.Ack())
        return Refused(kResultFirehoseProgramFail, what, reply);
    if (!reply.RawMode())
        return Fail(kResultFirehoseProgramFail, what + ": the phone takes no data (no rawmode)");
    PieceWriter writer(session_, payload_, entry.sectorSize,
                       [this](std::uint64_t n) { Progress(n); });
    bool sent = true;
    if (sparse) {
        sent = sparse_file_callback(sparse.get(), false, false, SparseToWriter, &writer) == 0;
    } else {
        std::vector<std::uint8_t> piece(payload_);
        std::uint64_t offset = entry.fileSectorOffset * entry.sectorSize;
        // Counts down the planned size, not the current one: a file that has grown is sent only up
        // to the planned length, and one that has shrunk fails in ReadAllAt.
        std::uint64_t left = planned.bytes;
        while (sent && left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, payload_));
            if (!platform::ReadAllAt(fd.Get(), piece.data(), n, offset))
                return Fail(kResultFirehoseImageFail, "Image " + entry.file + " unreadable");
            sent = writer.Add(piece.data(), n);
            offset += n;
            left -= n;
        }
    }
    if (sent)
        sent = writer.Finish();
    if (!sent) {
        // With the link still in order, the failure came from libsparse reading the image, so the
        // file is blamed and not the phone.
        if (session_.LastStatus() == LinkStatus::kOk)
            return Fail(kResultFirehoseImageFail, "Sparse image " + entry.file + " unreadable");
        return LinkFailed(what);
    }
    // The second reply, to the data itself. It has to be taken before the next command, or it
    // would be read as that command's answer.
    reply = session_.WaitReply();
    if (!reply.Ack())
        return Refused(kResultFirehoseProgramFail, what, reply);
    return kResultDownloadSuccess;
}

// Gives the number a patch writes. A value that is not a CRC32 text is treated as a sector text,
// which covers plain numbers too. For a CRC the sectors are read back from the phone, so the
// result depends on the images and patches already written, and the order of the patch list
// matters.
std::int32_t Download::PatchValue(const FirehosePatch& patch, std::uint64_t& value) {
    auto crc = ParseCrc32(patch.value);
    if (!crc)
        return Sector(patch.value, patch.physicalPartition, patch.sectorSize, value);
    std::uint64_t start = 0;
    if (std::int32_t code = Sector(crc->start, patch.physicalPartition, patch.sectorSize, start);
        code != 0) {
        return code;
    }
    // Refuses an empty range and keeps a wrong length in a patch file from asking for a huge
    // buffer; the limit is 16,777,216 bytes.
    if (crc->length == 0 || crc->length > kMaxCrcBytes) {
        return Fail(kResultFirehoseImageFail,
                    "Patch value " + patch.value + " covers " + Decimal(crc->length) + " bytes");
    }
    // The CRC covers what is on the disk now: read it back.
    const std::uint64_t sectors = (crc->length + patch.sectorSize - 1) / patch.sectorSize;
    const std::string what = "Firehose read for " + patch.value;
    Reply reply =
        session_.Command("read", {{"SECTOR_SIZE_IN_BYTES", Decimal(patch.sectorSize)},
                                  {"num_partition_sectors", Decimal(sectors)},
                                  {"physical_partition_number", Decimal(patch.physicalPartition)},
                                  {"start_sector", Decimal(start)}});
    if (!reply.Ack())
        return Refused(kResultFirehosePatchFail, what, reply);
    std::vector<std::uint8_t> data(sectors * patch.sectorSize);
    if (!session_.ReceiveRaw(data.data(), data.size()))
        return LinkFailed(what);
    // Reading also has two replies: the first announces the data, this one closes the transfer.
    reply = session_.WaitReply();
    if (!reply.Ack())
        return Refused(kResultFirehosePatchFail, what, reply);
    // Covers only the length asked for, not all that was read: 92 bytes in sectors of 4,096 mean
    // one whole sector read and its first 92 bytes summed.
    value = Crc32(data.data(), static_cast<std::size_t>(crc->length));
    return kResultDownloadSuccess;
}

std::int32_t Download::Patch(const FirehosePatch& patch) {
    if (patch.filename != "DISK")
        return kResultDownloadSuccess;  // patches the build's own files, not the phone
    std::uint64_t start = 0;
    std::uint64_t value = 0;
    if (std::int32_t code =
            Sector(patch.startSector, patch.physicalPartition, patch.sectorSize, start);
        code != 0) {
        return code;
    }
    if (std::int32_t code = PatchValue(patch, value); code != 0)
        return code;
    // Cuts the value to the field's width: with 2 bytes the mask is 0xFFFF and 0x12345 becomes
    // 0x2345. An 8-byte field is left out because shifting a 64-bit one by 64 is undefined.
    if (patch.sizeInBytes < 8)
        value &= (std::uint64_t{1} << (8 * patch.sizeInBytes)) - 1;
    Log("Firehose: patch " + (patch.what.empty() ? patch.value : patch.what) + ": sector " +
        Decimal(start) + " offset " + Decimal(patch.byteOffset) + " = " + Decimal(value));
    Reply reply =
        session_.Command("patch", {{"SECTOR_SIZE_IN_BYTES", Decimal(patch.sectorSize)},
                                   {"byte_offset", Decimal(patch.byteOffset)},
                                   {"filename", "DISK"},
                                   {"physical_partition_number", Decimal(patch.physicalPartition)},
                                   {"size_in_bytes", Decimal(patch.sizeInBytes)},
                                   {"start_sector", Decimal(start)},
                                   {"value", Decimal(value)}});
    if (!reply.Ack())
        return Refused(kResultFirehosePatchFail, "Firehose patch " + patch.what, reply);
    return kResultDownloadSuccess;
}

// Runs the steps in the one order that works: the plan before anything is sent, configure before
// the first raw data, images before patches, and the reset last, since the programmer stops
// answering after it.
std::int32_t Download::Run() {
    if (std::int32_t code = Plan(); code != 0)
        return code;
    position_.ReportStatus("Firehose configure ...");
    if (std::int32_t code = Configure(); code != 0)
        return code;
    for (const Planned& planned : plan_) {
        if (std::int32_t code = Program(planned); code != 0)
            return code;
    }
    if (!load_.patches.empty())
        position_.ReportStatus("Patching ...");
    for (const FirehosePatch& patch : load_.patches) {
        if (std::int32_t code = Patch(patch); code != 0)
            return code;
    }
    // A negative number means that the load names no bootable drive, and the phone's setting is
    // left alone.
    if (load_.bootable >= 0) {
        Reply reply =
            session_.Command("setbootablestoragedrive", {{"value", Decimal(load_.bootable)}});
        if (!reply.Ack())
            return Refused(kResultFirehoseBootableFail, "Firehose set bootable drive", reply);
    }
    position_.ReportStatus("Rebooting handset ...");
    Reply reply = session_.Command("power", {{"value", "reset"}});
    // A phone may be off the bus before its answer is read: it did what it was told.
    if (reply.outcome == Outcome::kGone) {
        Log("Firehose: the phone left the bus on reset");
    } else if (!reply.Ack()) {
        return Refused(kResultFirehoseResetFail, "Firehose power reset", reply);
    }
    // Image progress may not have reached 99, for example in a load that has only patches.
    position_.ShowPercent(99);
    return kResultDownloadSuccess;
}

}  // namespace

// The part that needs no port: it works over any link whose far end already runs the programmer.
// The Download object, with its plan and cached sector counts, lives for this one call.
std::int32_t RunFirehoseProtocol(DownloadPosition& position, const FirehoseLoad& load,
                                 FirehoseLink& link) {
    return Download(position, load, link).Run();
}

std::int32_t RunFirehoseDownload(DownloadPosition& position, const FirehoseLoad& load) {
    IHDLCPort* port = position.Loader().Port();
    if (port == nullptr)
        return kResultBootloaderFail;
    position.ReportStatus("Downloading firehose programmer ...");
    // The phone understands firehose commands only once the programmer runs on it, so the upload
    // must succeed before a link is built on the same port.
    if (!StartSaharaProgrammer(position, load.programmerPath, load.identifier))
        return kResultBootloaderFail;
    PortLink link(*port);
    return RunFirehoseProtocol(position, load, link);
}

}  // namespace firehose
