#pragma once
// The lowest fastboot layer: one phone's fastboot interface (a bulk-in and a bulk-out pipe)
// and the fixed chunk sizes and time-outs bytes move with. Failures are -1 with the cause in
// errno: kErrorDeviceGone (the device has left), kErrorTimedOut (one read attempt timed out),
// kErrorNoMemory, or the errno of any other failure. No messages, no log.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/bulk_pipe.h"

namespace fastboot {

inline constexpr int kErrorDeviceGone = ENODEV;
inline constexpr int kErrorTimedOut = ETIMEDOUT;
inline constexpr int kErrorNoMemory = ENOMEM;

inline constexpr std::int32_t kUsbChunkSize = 1048576;
inline constexpr std::size_t kStatusPacketSize = 64;
inline constexpr std::uint32_t kReadAttemptMs = 1012;
inline constexpr std::uint32_t kReadWaitMs = 180000;
inline constexpr std::size_t kUsbBufSize = 512;

// One opened fastboot interface. Used by one job thread only.
struct FastbootUsb {
    // The interface and its two pipes; empty once released.
    std::unique_ptr<platform::BulkPipe> pipe;
    // The name the interface reported when it was opened; empty once released.
    std::string interfaceName;
    // What its waits are measured on; kept alive by whoever opened it.
    platform::Clock* clock = nullptr;
    // Bytes waiting in usb_buf during a sparse download; the transport leaves both alone.
    std::int32_t stagingLength = 0;
    std::uint8_t usb_buf[kUsbBufSize] = {};
};

// Opens the fastboot interface whose folder is interfacePath, its waits on clock. Null on
// failure, with errno set; nothing stays open then.
std::unique_ptr<FastbootUsb> OpenFastbootUsb(const std::string& interfacePath,
                                             platform::Clock& clock);
// The same over a pipe the caller opened (null gives null with errno unchanged). An interface
// that reports no name counts as not openable.
std::unique_ptr<FastbootUsb> OpenFastbootUsb(std::unique_ptr<platform::BulkPipe> pipe,
                                             platform::Clock& clock);

// A phone that takes no data for this long has stopped: no chunk waits longer.
inline constexpr std::uint32_t kMaxChunkWriteMs = 30000;

// The time-out of one chunk: 500 + 8 x its length ms, at most kMaxChunkWriteMs.
std::uint32_t ChunkWriteTimeoutMs(std::uint64_t chunkLength);

// Writes length bytes in chunks of at most 1 MiB, each chunk with a time-out from its own
// length (ChunkWriteTimeoutMs). Returns length or -1. A short chunk is followed by the rest.
// A vanished device drops the link.
int FastbootUsbWrite(FastbootUsb* usb, const void* data, std::int32_t length);

// Reads one status packet (at most 64 bytes) into buffer (at least 64 bytes), in attempts of
// 1,012 ms for up to waitMs (180,000 ms unless told) of the link's clock. Returns the bytes
// read or -1. A vanished device drops the link; a device that only times out leaves it open.
int FastbootUsbRead(FastbootUsb* usb, void* buffer, std::uint32_t waitMs = kReadWaitMs);

// Closes the pipes and the interface and forgets the name; the record stays. Idempotent.
void ReleaseFastbootUsb(FastbootUsb* usb);
// Releases after the device has gone; every later write or read fails without reaching it.
// With null, sets errno to kErrorDeviceGone.
void DropFastbootUsb(FastbootUsb* usb);
// Releases and frees the record; usb is null afterwards.
void CloseFastbootUsb(std::unique_ptr<FastbootUsb>& usb);

}  // namespace fastboot
