/*
 * Speaks the host side of fastboot over a session's USB link: a command goes out, then ReadStatus
 * turns the phone's packets into a return value. A download does this around its data: the phone
 * must answer the announced size before data is sent, and a second status gives the verdict. For a
 * sparse download the sparse library pushes the bytes through StageSparseData, which keeps a
 * remainder in the link's staging buffer between calls until the final flush. A failed transfer
 * closes the link and the buffer goes with it, so session.usb must be checked again after a step
 * that may have sent.
 */
#include "fastboot/protocol.h"

#include <sparse/sparse.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "fastboot/mapped_pages.h"
#include "platform/clock.h"

namespace fastboot {
namespace {

// Keeps the closing bracket of the longest message within the 127 characters of lastError: "data
// transfer failure (" is 23, plus 79, plus 1 makes 103.
constexpr std::size_t kMaxErrorDescription = 79;
constexpr std::size_t kDirectSlice = 8 * 1024 * 1024;

std::string ErrorDescription(int error) {
    char buffer[128];
    const char* text = strerror_r(error, buffer, sizeof(buffer));
    std::string out = text != nullptr ? text : "unknown error";
    if (out.size() > kMaxErrorDescription)
        out.resize(kMaxErrorDescription);
    return out;
}

void CloseLink(FastbootSession& session) {
    CloseFastbootUsb(session.usb);
}

// Compares four bytes without looking for a terminator, so ReadStatus rejects shorter packets
// first.
bool HasCode(const char* packet, const char* code) {
    return std::memcmp(packet, code, 4) == 0;
}

// Hexadecimal digits up to the first other character; saturates instead of wrapping.
std::uint64_t ParseHex(const char* text) {
    std::uint64_t value = 0;
    const char* end = text + std::strlen(text);
    // from_chars leaves value alone on overflow, so the maximum is returned explicitly and then
    // fails the caller's size check. Text without digits gives 0; "00001000" gives 4096.
    if (std::from_chars(text, end, value, 16).ec == std::errc::result_out_of_range)
        return UINT64_MAX;
    return value;
}

// Sends a command: refuses it when too long, else writes it whole or closes.
bool WriteCommand(FastbootSession& session, const std::string& command) {
    if (command.size() > kMaxCommandLength) {
        session.SetLastError("command too large");
        return false;
    }
    int written = FastbootUsbWrite(session.usb.get(), command.data(),
                                   static_cast<std::int32_t>(command.size()));
    // After a partial write the phone may hold half a command, so the link cannot be used for
    // another one.
    if (written < static_cast<int>(command.size())) {
        CloseLink(session);
        return false;
    }
    return true;
}

std::string DownloadCommand(std::uint32_t size) {
    char command[32];
    // Eight digits with leading zeros: 1048576 bytes gives "download:00100000".
    std::snprintf(command, sizeof(command), "download:%08" PRIx32, size);
    return command;
}

}  // namespace

void FastbootSession::SetLastError(const char* format, ...) {
    char text[kLastErrorSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    lastError = text;
}

std::int64_t ReadStatus(FastbootSession& session, std::uint32_t expectedSize, char* response,
                        std::uint32_t waitMs) {
    // A closed link fails its next read at once, whatever the time.
    platform::Clock& clock = session.usb != nullptr ? *session.usb->clock : platform::SystemClock();
    const std::uint32_t start = clock.TickCount();
    for (;;) {
        char packet[kStatusPacketSize + 1];
        // The wait covers all packets together: with waitMs 5000 and an INFO after 1200 ms, the
        // next read gets 3800 ms. The unsigned difference stays right when the tick counter wraps.
        const std::uint32_t waited = clock.TickCount() - start;
        int read =
            FastbootUsbRead(session.usb.get(), packet, waited < waitMs ? waitMs - waited : 0);
        if (read < 0) {
            // errno is read before CloseLink, which could change it.
            session.SetLastError("status read failed (%s)", ErrorDescription(errno).c_str());
            CloseLink(session);
            return -1;
        }
        packet[read] = '\0';
        if (read < 4) {
            session.SetLastError("status malformed (%d bytes)", read);
            CloseLink(session);
            return -1;
        }
        if (HasCode(packet, "INFO")) {
            session.Note(packet);
            if (clock.TickCount() - start > waitMs)
                return -1;
            continue;
        }
        if (HasCode(packet, "OKAY")) {
            if (response != nullptr) {
                // strncpy pads with zeros up to its full count, so even a short answer writes all
                // 128 bytes and response must have that room.
                std::strncpy(response, packet + 4, kResponseSize - 1);
                response[kResponseSize - 1] = '\0';
            }
            return 0;
        }
        if (HasCode(packet, "FAIL")) {
            if (read > 4) {
                session.SetLastError("remote: %s", packet + 4);
            } else {
                session.SetLastError("remote failure");
            }
            return -1;
        }
        // With expectedSize 0 no data phase is due, so a DATA packet falls through to the unknown
        // code below and closes the link.
        if (HasCode(packet, "DATA") && expectedSize != 0) {
            std::uint64_t accepted = ParseHex(packet + 4);
            if (accepted > expectedSize) {
                session.SetLastError("data size too large");
                CloseLink(session);
                return -1;
            }
            return static_cast<std::int64_t>(accepted);
        }
        session.SetLastError("unknown status code");
        CloseLink(session);
        return -1;
    }
}

std::int64_t SendCommand(FastbootSession& session, const std::string& command,
                         std::uint32_t expectedSize, char* response, std::uint32_t waitMs) {
    // Cleared first, so a failed command leaves an empty string and not an earlier answer.
    if (response != nullptr)
        response[0] = '\0';
    if (!WriteCommand(session, command))
        return -1;
    return ReadStatus(session, expectedSize, response, waitMs);
}

int FastbootCommand(FastbootSession& session, const std::string& command) {
    return SendCommand(session, command, 0, nullptr) < 0 ? -1 : 0;
}

std::int64_t SendData(FastbootSession& session, const void* data, std::uint32_t size) {
    // The transport takes signed 32-bit lengths; a larger request cannot be a valid one.
    std::int32_t length = size > INT32_MAX ? -1 : static_cast<std::int32_t>(size);
    if (length < 0)
        errno = EFBIG;
    int written = length < 0 ? -1 : FastbootUsbWrite(session.usb.get(), data, length);
    if (written < 0) {
        session.SetLastError("data transfer failure (%s)", ErrorDescription(errno).c_str());
        CloseLink(session);
        return -1;
    }
    if (static_cast<std::uint32_t>(written) != size) {
        session.SetLastError("data transfer failure (short transfer)");
        CloseLink(session);
        return -1;
    }
    // Relaxed order is enough because the counter publishes no other data; it grows only after a
    // complete transfer.
    session.bytesSent.fetch_add(size, std::memory_order_relaxed);
    return size;
}

int FastbootDownload(FastbootSession& session, const void* data, std::uint32_t size) {
    // A zero size would also reach ReadStatus as "no data expected", making it reject the phone's
    // DATA reply.
    if (size == 0)
        return -1;
    if (!WriteCommand(session, DownloadCommand(size)))
        return -1;
    if (ReadStatus(session, size, nullptr) < 0)
        return -1;
    // The phone may accept less than announced; the full size goes out regardless.
    if (SendData(session, data, size) < 0)
        return -1;
    if (ReadStatus(session, 0, nullptr) < 0)
        return -1;
    return 0;
}

int FastbootSparseDownload(FastbootSession& session, sparse_file* file) {
    // The flags (sparse form, no checksum) must match those of sparse_file_callback below, or the
    // announced size would differ from the bytes streamed.
    std::int64_t length = file != nullptr ? sparse_file_len(file, true, false) : 0;
    if (length <= 0 || length > INT32_MAX)
        return -1;
    const auto size = static_cast<std::uint32_t>(length);
    // Left-over bytes of an earlier download that failed must not lead this one.
    if (session.usb != nullptr)
        session.usb->stagingLength = 0;
    if (!WriteCommand(session, DownloadCommand(size)))
        return -1;
    if (ReadStatus(session, size, nullptr) < 0)
        return -1;
    if (sparse_file_callback(file, true, false, StageSparseData, &session) < 0)
        return -1;
    // The callback may have closed the link, so usb is bound only after this check.
    if (session.usb == nullptr)
        return -1;
    FastbootUsb& usb = *session.usb;
    if (usb.stagingLength > 0) {
        // Sends the tail that never filled the buffer. On failure the link is gone, so usb must
        // not be touched again.
        if (SendData(session, usb.usb_buf, static_cast<std::uint32_t>(usb.stagingLength)) < 0) {
            return -1;
        }
        usb.stagingLength = 0;
    }
    return ReadStatus(session, 0, nullptr) >= 0 ? 0 : -1;
}

int StageSparseData(void* context, const void* data, std::size_t length) {
    auto& session = *static_cast<FastbootSession*>(context);
    if (session.usb == nullptr || data == nullptr || length > INT32_MAX)
        return -1;
    FastbootUsb& usb = *session.usb;
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t left = length;

    if (usb.stagingLength < 0 || usb.stagingLength > static_cast<std::int32_t>(kUsbBufSize)) {
        session.ShowMessage("internal error: usb_buf not empty\n");
        return -1;
    }
    // Earlier bytes go first to keep the stream in order. With 100 bytes staged and 2000 arriving,
    // 412 fill the 512-byte buffer and it is sent; of the other 1588, 1536 go out directly and 52
    // are staged.
    if (usb.stagingLength > 0) {
        std::size_t room = kUsbBufSize - static_cast<std::size_t>(usb.stagingLength);
        std::size_t take = std::min(room, left);
        std::memcpy(usb.usb_buf + usb.stagingLength, p, take);
        usb.stagingLength += static_cast<std::int32_t>(take);
        p += take;
        left -= take;
    }
    if (usb.stagingLength == static_cast<std::int32_t>(kUsbBufSize)) {
        if (SendData(session, usb.usb_buf, kUsbBufSize) != static_cast<std::int64_t>(kUsbBufSize)) {
            return -1;
        }
        usb.stagingLength = 0;
    }
    // Bytes can be left here only if the buffer was empty or has just been sent, since a partly
    // filled one has taken all the input.
    if (left > kUsbBufSize) {
        if (usb.stagingLength > 0) {
            session.ShowMessage("internal error: usb_buf not empty\n");
            return -1;
        }
        // The mask rounds down to a multiple of kUsbBufSize and needs that to be a power of two.
        std::size_t direct = left & ~(kUsbBufSize - 1);
        // A long run goes out in slices whose pages are let go once sent (the wire sees the
        // same 1 MiB transfers either way), so a mapped chunk never stays resident whole.
        const bool mapped = direct > kDirectSlice && IsReadOnlyFileMapping(p, direct);
        while (direct > 0) {
            // A mapped run of 20 MiB goes out as 8, 8 and 4 MiB. kDirectSlice must stay a multiple
            // of kUsbBufSize so that no slice but the last of the stream ends in a short piece.
            std::size_t slice = mapped ? std::min(direct, kDirectSlice) : direct;
            if (SendData(session, p, static_cast<std::uint32_t>(slice)) !=
                static_cast<std::int64_t>(slice)) {
                return -1;
            }
            // Pages are released only after SendData has returned, as the transfer reads from
            // them.
            if (mapped)
                ReleaseFilePages(p, slice);
            p += slice;
            left -= slice;
            direct -= slice;
        }
    }
    if (left > 0) {
        if (left > kUsbBufSize) {
            session.ShowMessage("internal error: too much left for usb_buf\n");
            return -1;
        }
        // Overwrites from the start of the buffer, which is empty by now. Exactly kUsbBufSize
        // bytes are staged as well, and leave with the next call or the final flush.
        std::memcpy(usb.usb_buf, p, left);
        usb.stagingLength = static_cast<std::int32_t>(left);
    }
    return 0;
}

}  // namespace fastboot
