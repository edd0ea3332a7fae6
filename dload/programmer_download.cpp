/*
 * Brings a flash programmer from a host file into the phone and starts it, by one of two routes.
 * On the DMSS route the host leads: DownloadMprg walks the file, writes it block by block to phone
 * memory and then jumps there. On the Sahara route the phone leads: ServeProgrammerImage answers
 * its read requests until the end-of-image packet, StartSaharaProgrammer judges the status in it,
 * and only then is SaharaGo called. Both routes read through a ProgrammerFile that takes an
 * explicit offset for each read, so retries and out-of-order requests need no seeking.
 */
#include "dload/programmer_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <optional>
#include <vector>

#include "dload/dloader.h"
#include "dload/download_position.h"
#include "dload/packet_sahara.h"
#include "dload/result_code.h"
#include "dload/sahara_reader.h"
#include "log/download_log.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

constexpr std::uint32_t kRequestWaitMs = 20000;
constexpr std::uint32_t kEndOfImageWaitMs = 5000;
// Counts all attempts, the first one included, for one block or piece.
constexpr int kTries = 3;

// The programmer file, open for reading for the length of one call.
class ProgrammerFile {
  public:
    // Opens the file and shows 1 %; reports why a missing or locked file cannot be opened.
    bool Open(DownloadPosition& position, const std::string& path) {
        // errno is examined directly after the failed open, before another call can overwrite it.
        // Causes other than those two fail without a status text.
        fd_ = platform::OpenRegularFile(path);
        if (!fd_) {
            if (errno == ENOENT) {
                position.ReportStatus("NPRG file Not Found");
            } else if (errno == EBUSY || errno == ETXTBSY) {
                position.ReportStatus("NPRG file Deny Shared");
            }
            return false;
        }
        struct stat st {};
        // The size is taken from the open descriptor, not from the path, so it belongs to the very
        // file that ReadAt will read.
        if (::fstat(fd_.Get(), &st) != 0) {
            fd_.Reset();
            return false;
        }
        length_ = static_cast<std::uint64_t>(st.st_size);
        position.ShowPercent(1);
        return true;
    }

    // Reads exactly n bytes from offset; false when fewer are there.
    bool ReadAt(std::uint64_t offset, unsigned char* data, std::size_t n) const {
        // pread may deliver less than asked, so the loop continues where it stopped: with n = 1017
        // and 600 bytes received, the next call asks for 417 bytes at offset + 600.
        std::size_t done = 0;
        while (done < n) {
            ssize_t got =
                ::pread(fd_.Get(), data + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            // Zero means end of file, which happens here if the file has shrunk since Open
            // measured it.
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    std::uint64_t Length() const { return length_; }

  private:
    platform::UniqueFd fd_;
    std::uint64_t length_ = 0;
};

}  // namespace

// The digits are scanned twice: first to find where they end, then to convert at most the last
// eight. "0x123456789" has nine digits after the prefix, so "23456789" is converted and the result
// is 0x23456789.
std::uint32_t ParseHexIdentifier(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars does not accept a "0x" prefix in base 16; it would stop at the x and yield 0.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        begin += 2;
    // Only the last eight digits count, as in a 32-bit register the digits are shifted into.
    std::uint64_t whole = 0;
    // Only the end pointer matters. Even when the number overflows 64 bits, from_chars still moves
    // it past all the digits.
    const char* stop = std::from_chars(begin, end, whole, 16).ptr;
    std::uint32_t value = 0;
    std::from_chars(stop - std::min<std::ptrdiff_t>(stop - begin, 8), stop, value, 16);
    return value;
}

// A file of 2,500 bytes goes out as 1017, 1017 and 466 bytes, at address + 0, + 1017 and + 2034.
// An empty file sends nothing and counts as success.
bool WriteProgrammerFile(DownloadPosition& position, const std::string& path,
                         std::uint32_t address) {
    ProgrammerFile file;
    if (!file.Open(position, path))
        return false;
    const std::uint64_t length = file.Length();
    unsigned char block[CDloader::kMaxWrite32Data];
    std::uint64_t offset = 0;
    while (offset < length) {
        const auto n = static_cast<std::uint16_t>(
            std::min<std::uint64_t>(CDloader::kMaxWrite32Data, length - offset));
        bool written = false;
        // Only a failed Write32 is repeated; a failed file read ends the upload at once.
        for (int tries = 0; tries < kTries && !written; ++tries) {
            if (!file.ReadAt(offset, block, n))
                return false;
            written =
                position.Loader().Write32(address + static_cast<std::uint32_t>(offset), block, n);
        }
        if (!written) {
            position.ReportStatus("Write NPRG file fail");
            return false;
        }
        offset += n;
    }
    return true;
}

bool DownloadMprg(DownloadPosition& position, const std::string& path,
                  const std::string& identifier, std::uint32_t address) {
    if (identifier != "MPRG")
        return false;
    CDloader& loader = position.Loader();
    if (!loader.ParameterRequest()) {
        position.RecordResult(kResultPortNotReady);
        return false;
    }
    // The short circuit matters: Go is sent only after every block was written, so the phone does
    // not jump into a partly loaded programmer.
    if (!WriteProgrammerFile(position, path, address) || !loader.Go(address)) {
        position.RecordResult(kResultMidwayDownloadFail);
        return false;
    }
    // Holds the caller back for one second after the jump.
    position.Clock().Sleep(1000);
    return true;
}

namespace {

// Sends length bytes of the file from offset in pieces, each with three tries.
bool SendFileRange(DownloadPosition& position, const ProgrammerFile& file, std::uint64_t offset,
                   std::uint64_t length) {
    // Pieces of 1 MiB bound the memory used, whatever length the ROM asks for: a request of 2.5
    // MiB goes out as 1, 1 and 0.5 MiB through the same buffer.
    constexpr std::uint64_t kPiece = 1u << 20;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min(length, kPiece)));
    // The body runs once even for length 0, so an empty request still makes one SendRaw call with
    // n = 0.
    do {
        const auto n = static_cast<unsigned>(std::min(length, kPiece));
        bool sent = false;
        for (int tries = 0; tries < kTries && !sent; ++tries) {
            if (!file.ReadAt(offset, buffer.data(), n)) {
                position.ReportStatus("Read buffer of NPRGFile fail.");
                return false;
            }
            sent = position.Loader().SendRaw(buffer.data(), n);
        }
        if (!sent) {
            position.ReportStatus("Write NPRG file fail");
            return false;
        }
        offset += n;
        length -= n;
    } while (length > 0);
    return true;
}

// Serves one read of the image; the ROM chooses offset and length, anywhere inside the file.
bool ServeRead(DownloadPosition& position, const ProgrammerFile& file, std::uint64_t offset,
               std::uint64_t length) {
    // Checking offset first keeps the subtraction from wrapping, and the sum offset + length,
    // which could overflow 64 bits, is never formed. With a file of 1,000 bytes, offset 900 and
    // length 200 are refused because only 100 bytes remain.
    if (offset > file.Length() || length > file.Length() - offset) {
        position.Log().Write("Read data outside the file[offset %llu length %llu, file %llu]",
                             static_cast<unsigned long long>(offset),
                             static_cast<unsigned long long>(length),
                             static_cast<unsigned long long>(file.Length()));
        position.ReportStatus("Read buffer of NPRGFile fail.");
        return false;
    }
    return SendFileRange(position, file, offset, length);
}

}  // namespace

// In the loop below, continue means a request was served and the next packet is awaited, while
// break leaves only the switch and falls to the log line that ends the transfer.
std::optional<dload::sahara::EndOfImage> ServeProgrammerImage(DownloadPosition& position,
                                                              const std::string& path,
                                                              std::uint32_t imageId) {
    namespace sahara = dload::sahara;
    ProgrammerFile file;
    if (!file.Open(position, path))
        return std::nullopt;
    sahara::PacketReader reader(position.Loader(), position.Clock());
    // Before the file's end has been read the ROM may think long; once it has, its End of
    // image transfer is due soon. Reads in another order are served all the same.
    bool fileEndRead = file.Length() == 0;
    for (;;) {
        // The second argument limits a single port read. The total wait is checked only between
        // reads, so the shorter wait also gets shorter reads.
        const auto packet =
            fileEndRead ? reader.Next(kEndOfImageWaitMs, 100) : reader.Next(kRequestWaitMs, 1000);
        if (!packet) {
            if (fileEndRead) {
                position.Log().Write("No End of image transfer within %u ms", kEndOfImageWaitMs);
            } else {
                position.ReportStatus("Read data time out.");
            }
            return std::nullopt;
        }
        const unsigned char* bytes = packet->bytes.data();
        const std::size_t size = packet->bytes.size();
        switch (packet->command) {
            case sahara::kEndOfImage:
                if (auto end = sahara::ParseEndOfImage(bytes, size))
                    return end;
                break;
            case sahara::kReadData:
                if (auto request = sahara::ParseReadData(bytes, size)) {
                    // The identifier is compared before any data goes out, so a ROM asking for
                    // another image receives nothing of this file.
                    if (request->imageId != imageId) {
                        position.ReportStatus("The Image ID is wrong.");
                        return std::nullopt;
                    }
                    if (!ServeRead(position, file, request->offset, request->length))
                        return std::nullopt;
                    // Set only after the data was sent, and never cleared by a later read of an
                    // earlier range. The sum is widened first: 0xFFFFF000 + 0x1000 would wrap to 0
                    // in 32 bits.
                    fileEndRead = fileEndRead ||
                                  std::uint64_t{request->offset} + request->length == file.Length();
                    continue;
                }
                break;
            case sahara::kReadData64:
                if (auto request = sahara::ParseReadData64(bytes, size)) {
                    if (request->imageId != imageId) {
                        position.ReportStatus("The Image ID is wrong.");
                        return std::nullopt;
                    }
                    if (!ServeRead(position, file, request->offset, request->length))
                        return std::nullopt;
                    // With 64-bit fields even a widened sum could wrap, so the length is compared
                    // with what remains after offset.
                    fileEndRead =
                        fileEndRead || (request->offset <= file.Length() &&
                                        request->length == file.Length() - request->offset);
                    continue;
                }
                break;
            default:
                break;
        }
        // Only these packets belong here: a Hello or a packet that does not parse means
        // the ROM and the host no longer agree on where they are.
        position.Log().Write("Unexpected Sahara packet[command %u length %zu] while serving",
                             packet->command, size);
        return std::nullopt;
    }
}

// Each failure here records the same result code; the status texts and log lines tell them apart.
bool StartSaharaProgrammer(DownloadPosition& position, const std::string& path,
                           const std::string& identifier) {
    const std::uint32_t imageId = ParseHexIdentifier(identifier);
    const auto end = ServeProgrammerImage(position, path, imageId);
    if (!end) {
        position.RecordResult(kResultMidwayDownloadFail);
        return false;
    }
    if (end->status != 0) {
        // StatusText can return null for a code it does not know, and null must not reach %s.
        const char* meaning = dload::sahara::StatusText(end->status);
        position.Log().Write("End of image transfer status 0x%02X: %s (image %u)", end->status,
                             meaning ? meaning : "unknown status", end->imageId);
        position.RecordResult(kResultMidwayDownloadFail);
        return false;
    }

    position.ReportStatus("NPRG Download Success.");
    CDloader& loader = position.Loader();
    if (!loader.SaharaGo()) {
        position.ReportStatus("Run NPRG fail.");
        position.RecordResult(kResultMidwayDownloadFail);
        return false;
    }
    return true;
}

// A failed start has already recorded its code, so it is simply passed on. The one-second pause
// lies between the start and the first mode command.
bool DownloadNprg(DownloadPosition& position, const std::string& path,
                  const std::string& identifier) {
    if (!StartSaharaProgrammer(position, path, identifier))
        return false;
    CDloader& loader = position.Loader();
    position.Clock().Sleep(1000);
    loader.ChangeMode();
    loader.CheckMode();
    return true;
}
