/*
 * Answers the phone's Sahara read requests from a programmer file until the phone reports the end
 * of the image, then asks it to start that programmer. The phone drives the transfer: each request
 * names an image, an offset and a length, and gets exactly those bytes back with no header around
 * them. Packets are read in two steps, head then body, over a port read in short slices so that a
 * lost port and a silent phone can be told apart. Each failure takes the same exit, which shows a
 * status text, records the result code and returns false.
 */
#include "firehose/programmer_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "dload/dloader.h"
#include "dload/download_position.h"
#include "dload/hdlc_port.h"
#include "dload/packet_bytes.h"
#include "dload/programmer_download.h"
#include "dload/result_code.h"
#include "log/download_log.h"
#include "platform/clock.h"

namespace firehose {
namespace {

constexpr std::uint32_t kReadData = 3;
constexpr std::uint32_t kEndOfImage = 4;
constexpr std::uint32_t kDone = 5;
constexpr std::uint32_t kDoneResponse = 6;
constexpr std::uint32_t kReadData64 = 0x12;
constexpr std::uint32_t kMaxPacket = 1024;
// The ROM asks for the next piece as soon as it has the last one.
constexpr std::uint32_t kRequestWaitMs = 20000;
constexpr unsigned kReadSliceMs = 250;
// Sahara reads are never larger than the ROM's own buffers.
constexpr std::uint64_t kMaxRead = 16u << 20;

// Low word first: the bytes 00 10 00 00 01 00 00 00 give 0x100001000.
std::uint64_t Le64(const unsigned char* p) {
    return std::uint64_t{dload::GetLe32(p)} | std::uint64_t{dload::GetLe32(p + 4)} << 32;
}

// The signed difference keeps this right when the 32-bit tick count wraps: with a deadline of 0x10
// and a tick of 0xFFFFFFFF the difference is -17, so the wait goes on. It holds for waits shorter
// than 2^31 ms.
bool Passed(std::uint32_t deadline) {
    return static_cast<std::int32_t>(platform::TickCount() - deadline) >= 0;
}

// Exactly n bytes, or false when the wait ends first or the port fails.
bool ReadExactly(IHDLCPort& port, unsigned char* data, unsigned n, std::uint32_t waitMs,
                 bool* gone) {
    const std::uint32_t deadline = platform::TickCount() + waitMs;
    unsigned done = 0;
    while (done < n) {
        unsigned got = 0;
        if (port.ReadRaw(data + done, n - done, &got, kReadSliceMs) && got > 0) {
            done += got;
            continue;
        }
        const int error = port.GetLastErrorCode();
        // A time-out or an interrupted call only means nothing came in this slice, so the loop
        // tries again. Any other error counts as a lost port and ends the wait at once.
        if (error != ETIMEDOUT && error != EAGAIN && error != EINTR) {
            *gone = true;
            return false;
        }
        // The deadline covers all n bytes and is not renewed by progress, but it is looked at only
        // after a slice that brought nothing.
        if (Passed(deadline))
            return false;
    }
    return true;
}

struct Packet {
    std::uint32_t command = 0;
    std::vector<unsigned char> bytes;
};

// One whole packet: its 8-byte head, then what the head declares.
bool ReadPacket(IHDLCPort& port, Packet& packet, std::uint32_t waitMs, bool* gone) {
    unsigned char head[8];
    if (!ReadExactly(port, head, sizeof head, waitMs, gone))
        return false;
    const std::uint32_t length = dload::GetLe32(head + 4);
    // The length comes from the phone, so it is bounded before it sizes the buffer. A value below
    // 8 would also make length - 8 wrap round to a huge count. The gone flag stays unset here, so
    // the caller logs this as "no request".
    if (length < 8 || length > kMaxPacket)
        return false;
    packet.command = dload::GetLe32(head);
    packet.bytes.assign(head, head + 8);
    packet.bytes.resize(length);
    // The body gets a fresh waitMs of its own, so a whole packet may take up to about twice that.
    return length == 8 || ReadExactly(port, packet.bytes.data() + 8, length - 8, waitMs, gone);
}

const char* StatusMeaning(std::uint32_t status) {
    switch (status) {
        case 0x06:
            return "unexpected image ID";
        case 0x08:
            return "invalid image data size";
        case 0x0B:
            return "invalid ELF header";
        case 0x0D:
            return "invalid program headers";
        case 0x21:
            return "hash table authentication failed";
        case 0x22:
            return "segment hash verification failed";
        default:
            return "unknown status";
    }
}

class File {
  public:
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        // Only a regular file gets a length, so a directory, a device or an empty file makes
        // Open() false just as a missing file does.
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
            length_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~File() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool Open() const { return fd_ >= 0 && length_ > 0; }
    std::uint64_t Length() const { return length_; }
    // Positioned reads leave no file offset to keep, so requests may come in any order or repeat.
    // Short reads are continued, and reaching the end of the file before n bytes is a failure.
    bool ReadAt(std::uint64_t offset, unsigned char* data, std::size_t n) const {
        while (n > 0) {
            ssize_t got = ::pread(fd_, data, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            data += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
        return true;
    }

  private:
    int fd_;
    std::uint64_t length_ = 0;
};

// Returns false so that a caller can report, record and leave in one statement.
bool Failed(DownloadPosition& position, const std::string& status) {
    position.ReportStatus(status);
    position.RecordResult(kResultMidwayDownloadFail);
    return false;
}

}  // namespace

bool DownloadFirehoseProgrammer(DownloadPosition& position, const std::string& path,
                                const std::string& identifier) {
    IHDLCPort* port = position.Loader().Port();
    File file(path);
    if (port == nullptr || !file.Open())
        return Failed(position, "NPRG file Not Found");
    position.ShowPercent(1);
    const std::uint32_t imageId = ParseHexIdentifier(identifier);
    std::vector<unsigned char> data;
    std::uint64_t served = 0;
    for (;;) {
        Packet packet;
        bool gone = false;
        if (!ReadPacket(*port, packet, kRequestWaitMs, &gone)) {
            position.Log().Write("Sahara: %s after %llu bytes served",
                                 gone ? "port lost" : "no request",
                                 static_cast<unsigned long long>(served));
            return Failed(position, "Read data time out.");
        }
        std::uint64_t id = 0;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        // The exact size is checked before any field is read: an 8-byte head and three 4-byte
        // fields make 20 bytes, and with 8-byte fields the other request makes 32.
        if (packet.command == kReadData && packet.bytes.size() == 20) {
            id = dload::GetLe32(&packet.bytes[8]);
            offset = dload::GetLe32(&packet.bytes[12]);
            length = dload::GetLe32(&packet.bytes[16]);
        } else if (packet.command == kReadData64 && packet.bytes.size() == 32) {
            id = Le64(&packet.bytes[8]);
            offset = Le64(&packet.bytes[16]);
            length = Le64(&packet.bytes[24]);
        } else if (packet.command == kEndOfImage && packet.bytes.size() == 16) {
            // The status is the last word of the 16-byte packet; zero ends the serving loop, and
            // anything else fails the download.
            const std::uint32_t status = dload::GetLe32(&packet.bytes[12]);
            if (status != 0) {
                position.Log().Write("Sahara: End of image status 0x%02x (%s)", status,
                                     StatusMeaning(status));
                return Failed(position, "Download NPRG/MPRG fail");
            }
            break;
        } else {
            position.Log().Write("Sahara: unexpected command 0x%02x of %zu bytes", packet.command,
                                 packet.bytes.size());
            return Failed(position, "Read data time out.");
        }
        if (id != imageId) {
            position.Log().Write("Sahara: image 0x%llx asked for, the load has 0x%x",
                                 static_cast<unsigned long long>(id), imageId);
            return Failed(position, "The Image ID is wrong.");
        }
        // The offset is tested first so that the subtraction cannot wrap, and no sum is formed
        // that could overflow with 64-bit values. For a file of 1000 bytes, offset 900 with length
        // 200 is refused because only 100 bytes remain.
        if (length == 0 || length > kMaxRead || offset > file.Length() ||
            length > file.Length() - offset) {
            position.Log().Write("Sahara: read of %llu bytes at %llu outside the file of %llu",
                                 static_cast<unsigned long long>(length),
                                 static_cast<unsigned long long>(offset),
                                 static_cast<unsigned long long>(file.Length()));
            return Failed(position, "Read buffer of NPRGFile fail.");
        }
        data.resize(static_cast<std::size_t>(length));
        if (!file.ReadAt(offset, data.data(), data.size()))
            return Failed(position, "Read buffer of NPRGFile fail.");
        // The time-out grows with the piece, 10 seconds plus 1 ms for every 64 bytes: 1 MiB gets
        // 10000 + 16384 = 26384 ms.
        if (!port->WriteRaw(data.data(), static_cast<unsigned>(data.size()),
                            static_cast<unsigned>(10000 + length / 64))) {
            return Failed(position, "Write NPRG file fail");
        }
        // Used for the log only; a range asked for twice counts twice.
        served += length;
    }
    position.ReportStatus("NPRG Download Success.");
    unsigned char done[8];
    // This packet is a bare head, so its declared length is its own 8 bytes.
    dload::PutLe32(done, kDone);
    dload::PutLe32(done + 4, sizeof done);
    Packet answer;
    bool gone = false;
    // The order of the tests matters: the answer is looked at only once it has been read whole,
    // and its status word at offset 8 only once the size is known to be 12.
    if (!port->WriteRaw(done, sizeof done, 10000) ||
        !ReadPacket(*port, answer, kRequestWaitMs, &gone) || answer.command != kDoneResponse ||
        answer.bytes.size() != 12 || dload::GetLe32(&answer.bytes[8]) != 0) {
        position.Log().Write("Sahara: Done not answered with success");
        return Failed(position, "Run NPRG fail.");
    }
    return true;
}

}  // namespace firehose
