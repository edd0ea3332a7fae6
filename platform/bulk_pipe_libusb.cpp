// Bulk pipes of a real fastboot interface through libusb-1.0. The interface's sysfs folder
// names bus, port path and interface number; the device is looked up by those, the interface
// claimed, and its first bulk-in and bulk-out endpoints used. Each pipe has a libusb context of
// its own so positions share nothing.

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "platform/bulk_pipe.h"

namespace platform {
namespace {

// Folds libusb's codes into the errno values that callers of the pipe expect. A missing device and
// a missing endpoint both become ENODEV, and codes not listed become EIO.
int ErrnoOf(int libusbError) {
    switch (libusbError) {
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
            return ENODEV;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_TIMEOUT:
            return ETIMEDOUT;
        case LIBUSB_ERROR_OVERFLOW:
            return EOVERFLOW;
        case LIBUSB_ERROR_PIPE:
            return EPIPE;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return ENOTSUP;
        case LIBUSB_ERROR_INVALID_PARAM:
            return EINVAL;
        default:
            return EIO;
    }
}

// Reads a decimal number from text[pos...], moving pos past it.
bool TakeNumber(const std::string& text, std::size_t& pos, long max, long* value) {
    const char* begin = text.data() + pos;
    unsigned long v = 0;
    // from_chars accepts no sign or leading space for an unsigned value, and reports an error on
    // an empty range, so at least one digit is required.
    const auto [stop, error] = std::from_chars(begin, text.data() + text.size(), v);
    // On failure pos and *value stay as they were.
    if (error != std::errc() || v > static_cast<unsigned long>(max))
        return false;
    pos += static_cast<std::size_t>(stop - begin);
    *value = static_cast<long>(v);
    return true;
}

// Owns the libusb context, the device handle and the claimed interface. Open may stop halfway and
// leave some of them set; Close, which the destructor runs, releases whatever is there.
class LibusbBulkPipe : public BulkPipe {
  public:
    LibusbBulkPipe(std::string name) : name_(std::move(name)) {}
    ~LibusbBulkPipe() override { Close(); }
    LibusbBulkPipe(const LibusbBulkPipe&) = delete;
    LibusbBulkPipe& operator=(const LibusbBulkPipe&) = delete;

    // Returns 0 or an errno value.
    int Open(const UsbInterfaceAddress& address) {
        int rc = libusb_init(&context_);
        if (rc != 0) {
            // Keeps Close from calling libusb_exit on a context that was never made.
            context_ = nullptr;
            return ErrnoOf(rc);
        }
        libusb_device** list = nullptr;
        ssize_t count = libusb_get_device_list(context_, &list);
        if (count < 0)
            return ErrnoOf(static_cast<int>(count));
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < count && found == nullptr; ++i) {
            if (libusb_get_bus_number(list[i]) != address.bus)
                continue;
            // A depth of 0 or a negative error code cannot match, because a parsed address has at
            // least one port.
            std::uint8_t ports[8];
            int depth = libusb_get_port_numbers(list[i], ports, sizeof(ports));
            if (depth != static_cast<int>(address.ports.size()))
                continue;
            // Bus and the whole port path must agree, which singles out the physical socket even
            // when several identical phones are attached.
            bool same = true;
            for (int d = 0; d < depth; ++d)
                same = same && ports[d] == address.ports[d];
            if (same)
                found = list[i];
        }
        rc = found == nullptr ? LIBUSB_ERROR_NO_DEVICE : libusb_open(found, &handle_);
        // Has to run before the list is freed, since found is only kept alive by the list's
        // reference. The opened handle holds a reference of its own and outlives the list.
        int endpointsRc = rc == 0 ? FindEndpoints(found, address.interfaceNumber) : rc;
        libusb_free_device_list(list, 1);
        // The open error is handled apart from the endpoint error: here there is no handle, while
        // below the handle stays set for Close.
        if (rc != 0) {
            handle_ = nullptr;
            return ErrnoOf(rc);
        }
        if (endpointsRc != 0)
            return ErrnoOf(endpointsRc);
        // Must precede the claim, which is when libusb detaches a kernel driver bound to the
        // interface. The result is ignored, as the claim itself shows whether the interface can be
        // had.
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        rc = libusb_claim_interface(handle_, address.interfaceNumber);
        if (rc != 0)
            return ErrnoOf(rc);
        // Recorded only after the claim succeeded, so Close releases nothing that was not claimed.
        interface_ = address.interfaceNumber;
        return 0;
    }

    BulkStatus Write(const void* data, std::size_t n, std::uint32_t timeoutMs,
                     std::size_t* written) override {
        *written = 0;
        if (handle_ == nullptr)
            return BulkStatus::kDeviceGone;
        // libusb uses one non-const buffer type for both directions; an OUT transfer only reads
        // from it.
        auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
        while (*written < n) {
            // libusb takes the length as an int, so larger buffers go out in several transfers.
            int piece = static_cast<int>(std::min<std::size_t>(n - *written, INT_MAX));
            int moved = 0;
            int rc = libusb_bulk_transfer(handle_, out_, p + *written, piece, &moved,
                                          TimeoutOf(timeoutMs));
            *written += static_cast<std::size_t>(moved > 0 ? moved : 0);
            // The bytes moved are added before this test, because a transfer that times out may
            // still have sent part of its piece.
            if (rc != 0)
                return StatusOf(rc);
        }
        return BulkStatus::kOk;
    }

    BulkStatus Read(void* buffer, std::size_t n, std::uint32_t timeoutMs,
                    std::size_t* read) override {
        *read = 0;
        if (handle_ == nullptr)
            return BulkStatus::kDeviceGone;
        int moved = 0;
        int rc = libusb_bulk_transfer(handle_, in_, static_cast<unsigned char*>(buffer),
                                      static_cast<int>(std::min<std::size_t>(n, INT_MAX)), &moved,
                                      TimeoutOf(timeoutMs));
        // The outcome is judged by a free function that needs no device, which also sets
        // lastError_ when the status is kOther.
        return LibusbReadOutcome(rc, moved, n, read, &lastError_);
    }

    void Close() override {
        // Goes in reverse order of Open: the interface, then the handle, then the context the
        // handle belongs to. Clearing the fields makes a second call do nothing and makes later
        // transfers report kDeviceGone.
        if (handle_ != nullptr) {
            if (interface_ >= 0)
                libusb_release_interface(handle_, interface_);
            libusb_close(handle_);
        }
        if (context_ != nullptr)
            libusb_exit(context_);
        handle_ = nullptr;
        context_ = nullptr;
        interface_ = -1;
    }

    std::string InterfaceName() const override { return name_; }

  private:
    // libusb takes 0 as "wait for ever"; the transport never means that.
    static unsigned TimeoutOf(std::uint32_t ms) { return ms == 0 ? 1 : ms; }

    // Serves Write only, where a time-out is reported even if some bytes went out. lastError_
    // changes only for kOther.
    BulkStatus StatusOf(int rc) {
        if (rc == LIBUSB_ERROR_TIMEOUT)
            return BulkStatus::kTimedOut;
        if (rc == LIBUSB_ERROR_NO_DEVICE)
            return BulkStatus::kDeviceGone;
        lastError_ = ErrnoOf(rc);
        return BulkStatus::kOther;
    }

    // Looks for the interface by its number, not its index in the descriptor, and considers only
    // its first alternate setting. The first bulk endpoint in each direction wins.
    int FindEndpoints(libusb_device* device, int interfaceNumber) {
        libusb_config_descriptor* config = nullptr;
        int rc = libusb_get_active_config_descriptor(device, &config);
        if (rc != 0)
            return rc;
        bool haveIn = false;
        bool haveOut = false;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            if (itf.num_altsetting < 1)
                continue;
            const libusb_interface_descriptor& alt = itf.altsetting[0];
            if (alt.bInterfaceNumber != interfaceNumber)
                continue;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) {
                    continue;
                }
                // The top bit of the address gives the direction: 0x81 is IN endpoint 1 and 0x01
                // is OUT endpoint 1. The stored address keeps that bit, as libusb_bulk_transfer
                // picks the direction from it.
                bool isIn = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
                if (isIn && !haveIn) {
                    in_ = ep.bEndpointAddress;
                    haveIn = true;
                } else if (!isIn && !haveOut) {
                    out_ = ep.bEndpointAddress;
                    haveOut = true;
                }
            }
        }
        libusb_free_config_descriptor(config);
        // Both directions are required; with one missing, Open reports ENODEV.
        return haveIn && haveOut ? 0 : LIBUSB_ERROR_NOT_FOUND;
    }

    std::string name_;
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    // -1 means not claimed, since 0 is a valid interface number.
    int interface_ = -1;
    unsigned char in_ = 0;
    unsigned char out_ = 0;
};

}  // namespace

// The count is limited to n before the code is looked at, so *read never exceeds the buffer. With
// n = 64, an overflow after 512 bytes gives 64 and kOk, while an overflow with nothing moved gives
// kOther and EOVERFLOW.
BulkStatus LibusbReadOutcome(int libusbCode, int moved, std::size_t n, std::size_t* read,
                             int* error) {
    *read = std::min(static_cast<std::size_t>(moved > 0 ? moved : 0), n);
    switch (libusbCode) {
        case LIBUSB_SUCCESS:
            return BulkStatus::kOk;
        case LIBUSB_ERROR_TIMEOUT:
            // What came before the time-out is the packet.
            return *read > 0 ? BulkStatus::kOk : BulkStatus::kTimedOut;
        case LIBUSB_ERROR_OVERFLOW:
            // The phone sent more than a status packet holds: the packet is cut to the
            // buffer, as on every pipe. With nothing kept there is nothing to hand on.
            if (*read > 0)
                return BulkStatus::kOk;
            *error = EOVERFLOW;
            return BulkStatus::kOther;
        case LIBUSB_ERROR_NO_DEVICE:
            return BulkStatus::kDeviceGone;
        default:
            *error = ErrnoOf(libusbCode);
            return BulkStatus::kOther;
    }
}

// Parses strictly from left to right, with pos shared by all steps. "1-4.2:1.0" gives bus 1, ports
// 4 and 2, configuration 1 and interface 0.
std::optional<UsbInterfaceAddress> ParseUsbInterfaceAddress(const std::string& interfacePath) {
    std::string path = interfacePath;
    // A trailing slash would otherwise leave an empty last component.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    std::string leaf = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    UsbInterfaceAddress address;
    std::size_t pos = 0;
    long value = 0;
    if (!TakeNumber(leaf, pos, 255, &value) || value < 1)
        return std::nullopt;
    address.bus = static_cast<int>(value);
    if (pos >= leaf.size() || leaf[pos] != '-')
        return std::nullopt;
    do {
        ++pos;
        // Ports start at 1, and an eighth one is refused, since USB allows at most seven levels.
        // The limit of 255 keeps the cast below from losing bits.
        if (!TakeNumber(leaf, pos, 255, &value) || value < 1 || address.ports.size() == 7) {
            return std::nullopt;
        }
        address.ports.push_back(static_cast<std::uint8_t>(value));
    } while (pos < leaf.size() && leaf[pos] == '.');
    if (pos >= leaf.size() || leaf[pos] != ':')
        return std::nullopt;
    ++pos;
    if (!TakeNumber(leaf, pos, 255, &value))
        return std::nullopt;
    address.configuration = static_cast<int>(value);
    if (pos >= leaf.size() || leaf[pos] != '.')
        return std::nullopt;
    ++pos;
    // Nothing may follow the interface number, so "1-4:1.0x" is rejected.
    if (!TakeNumber(leaf, pos, 255, &value) || pos != leaf.size())
        return std::nullopt;
    address.interfaceNumber = static_cast<int>(value);
    return address;
}

// A folder name that is no interface address counts as a missing device. *error is written only on
// failure.
std::unique_ptr<BulkPipe> OpenLibusbBulkPipe(const std::string& interfacePath, int* error) {
    std::optional<UsbInterfaceAddress> address = ParseUsbInterfaceAddress(interfacePath);
    if (!address) {
        *error = ENODEV;
        return nullptr;
    }
    auto pipe = std::make_unique<LibusbBulkPipe>(interfacePath);
    int rc = pipe->Open(*address);
    // Returning destroys the pipe, and its destructor frees what Open had acquired before it
    // failed.
    if (rc != 0) {
        *error = rc;
        return nullptr;
    }
    return pipe;
}

}  // namespace platform
