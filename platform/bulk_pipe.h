#pragma once
// The two bulk pipes (in and out) of one phone's fastboot interface. A real interface goes
// through libusb; a virtual one (its folder holds a file `varnek_socket`) through the Unix
// seqpacket socket that file names. Both look the same from above.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace platform {

// What a transfer came to. The fastboot transport needs to tell exactly these apart.
enum class BulkStatus {
    kOk,
    kTimedOut,    // the time-out ran out first; a write may have moved part of its bytes
    kDeviceGone,  // the device (or the virtual phone) is no longer there
    kOther,       // anything else; the pipe's LastError() holds the errno value
};

class BulkPipe {
  public:
    virtual ~BulkPipe() = default;

    // Writes n bytes to the bulk-out pipe, blocking up to timeoutMs of the pipe's clock.
    // *written is the count that actually went out, also on failure. One thread at a time.
    virtual BulkStatus Write(const void* data, std::size_t n, std::uint32_t timeoutMs,
                             std::size_t* written) = 0;

    // Reads one packet of at most n bytes from the bulk-in pipe into buffer, blocking up to
    // timeoutMs of the pipe's clock. A longer packet is cut to n bytes. One thread at a time.
    virtual BulkStatus Read(void* buffer, std::size_t n, std::uint32_t timeoutMs,
                            std::size_t* read) = 0;

    // Releases the interface and the pipes. Further transfers report kDeviceGone. Idempotent.
    virtual void Close() = 0;

    // The name the interface reports for itself (its path); may be empty when unknown.
    virtual std::string InterfaceName() const = 0;

    // errno value of the last kOther (or of a failed open).
    int LastError() const { return lastError_; }

  protected:
    int lastError_ = 0;
};

// The device a real fastboot interface folder stands for: the folder's last component
// "B-P[.P...]:C.I" gives bus B, the hub port path P... and interface number I.
struct UsbInterfaceAddress {
    int bus = 0;
    std::vector<std::uint8_t> ports;
    int configuration = 0;
    int interfaceNumber = 0;
};
std::optional<UsbInterfaceAddress> ParseUsbInterfaceAddress(const std::string& interfacePath);

// Opens the pipes of the fastboot interface whose sysfs folder is interfacePath: the socket
// pipe when the folder has a `varnek_socket` file, libusb otherwise. On failure returns null
// and sets *error to an errno value (ENODEV when there is no such device). Blocks briefly.
// A socket pipe times out on clock (kept alive by the caller while the pipe lives); libusb's
// time-outs are real ones.
std::unique_ptr<BulkPipe> OpenBulkPipe(const std::string& interfacePath, Clock& clock, int* error);

// The two backends, for callers that know which one they want.
std::unique_ptr<BulkPipe> OpenSocketBulkPipe(const std::string& interfacePath,
                                             const std::string& socketPath, Clock& clock,
                                             int* error);
std::unique_ptr<BulkPipe> OpenLibusbBulkPipe(const std::string& interfacePath, int* error);

// Wraps an already connected SOCK_SEQPACKET socket (it takes ownership of fd). For tests and
// benchmarks that make their own socket pair.
std::unique_ptr<BulkPipe> AdoptSocketBulkPipe(int fd, const std::string& name, Clock& clock);

// How the libusb pipe reports a bulk read that ended with libusbCode (a libusb_error value)
// after moving moved bytes into a buffer of n: a packet longer than the buffer is cut to it
// (kOk), as the contract of Read says; *error gets the errno value of a kOther.
BulkStatus LibusbReadOutcome(int libusbCode, int moved, std::size_t n, std::size_t* read,
                             int* error);

// Largest message one socket-pipe write puts on the wire.
inline constexpr std::size_t kSocketPipeMaxMessage = 64 * 1024;

}  // namespace platform
