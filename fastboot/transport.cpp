/*
 * Moves bytes over one phone's bulk pipe, cutting writes into chunks and repeating short read
 * attempts, and turns each transfer's outcome into errno. Opening gives a record that owns the
 * pipe; writing and reading look for the pipe first, so a record whose phone has gone can still be
 * passed to them and simply fails. Both drop the pipe themselves when the device disappears, while
 * a time-out leaves it open. Release, drop and close share one teardown path.
 */
#include "fastboot/transport.h"

#include <algorithm>

#include "platform/clock.h"

namespace fastboot {
namespace {

bool HasPipe(const FastbootUsb* usb) {
    return usb != nullptr && usb->pipe != nullptr;
}

// errno for a transfer's outcome.
int ErrnoOf(platform::BulkStatus status, const platform::BulkPipe& pipe) {
    switch (status) {
        case platform::BulkStatus::kOk:
            return 0;
        case platform::BulkStatus::kTimedOut:
            return kErrorTimedOut;
        case platform::BulkStatus::kDeviceGone:
            return kErrorDeviceGone;
        case platform::BulkStatus::kOther:
            break;
    }
    // EIO stands in when the pipe holds no error of its own, so a failed transfer does not leave
    // errno at 0.
    return pipe.LastError() != 0 ? pipe.LastError() : EIO;
}

}  // namespace

std::uint32_t ChunkWriteTimeoutMs(std::uint64_t chunkLength) {
    // 512 bytes get 500 + 4,096 = 4,596 ms. From 3,688 bytes on the cap applies, so a full 1 MiB
    // chunk waits at most 30,000 ms.
    const std::uint64_t ms = 500 + 8 * chunkLength;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kMaxChunkWriteMs));
}

std::unique_ptr<FastbootUsb> OpenFastbootUsb(const std::string& interfacePath,
                                             platform::Clock& clock) {
    int error = 0;
    std::unique_ptr<platform::BulkPipe> pipe = platform::OpenBulkPipe(interfacePath, clock, &error);
    if (pipe == nullptr) {
        errno = error != 0 ? error : kErrorDeviceGone;
        return nullptr;
    }
    return OpenFastbootUsb(std::move(pipe), clock);
}

std::unique_ptr<FastbootUsb> OpenFastbootUsb(std::unique_ptr<platform::BulkPipe> pipe,
                                             platform::Clock& clock) {
    if (pipe == nullptr)
        return nullptr;
    auto usb = std::make_unique<FastbootUsb>();
    usb->clock = &clock;
    usb->interfaceName = pipe->InterfaceName();
    usb->pipe = std::move(pipe);
    if (usb->interfaceName.empty()) {
        ReleaseFastbootUsb(usb.get());
        // Set after the release, because closing the pipe may itself change errno.
        errno = EIO;
        return nullptr;
    }
    return usb;
}

int FastbootUsbWrite(FastbootUsb* usb, const void* data, std::int32_t length) {
    if (!HasPipe(usb)) {
        errno = kErrorDeviceGone;
        return -1;
    }
    if (length <= 0)
        return -1;
    const auto* position = static_cast<const std::uint8_t*>(data);
    std::int64_t remaining = length;
    std::int32_t total = 0;
    for (;;) {
        std::size_t chunk =
            static_cast<std::size_t>(std::min<std::int64_t>(remaining, kUsbChunkSize));
        std::size_t written = 0;
        platform::BulkStatus status =
            usb->pipe->Write(position, chunk, ChunkWriteTimeoutMs(chunk), &written);
        errno = ErrnoOf(status, *usb->pipe);
        if (status != platform::BulkStatus::kOk) {
            if (status == platform::BulkStatus::kDeviceGone) {
                // This frees the pipe, so ErrnoOf has to run before it; errno is set again
                // afterwards because closing may overwrite it.
                DropFastbootUsb(usb);
                errno = kErrorDeviceGone;
            }
            return -1;
        }
        // Advances by what the pipe took, not by what was offered. 1,500,000 bytes go out as
        // 1,048,576 and then 451,424 if both chunks are taken whole.
        position += written;
        total += static_cast<std::int32_t>(written);
        remaining -= static_cast<std::int64_t>(written);
        if (remaining == 0)
            return total;
        if (remaining < 0)
            return -1;
    }
}

int FastbootUsbRead(FastbootUsb* usb, void* buffer, std::uint32_t waitMs) {
    if (!HasPipe(usb)) {
        errno = kErrorDeviceGone;
        return -1;
    }
    platform::Clock& clock = *usb->clock;
    const std::uint32_t start = clock.TickCount();
    for (;;) {
        std::size_t read = 0;
        platform::BulkStatus status =
            usb->pipe->Read(buffer, kStatusPacketSize, kReadAttemptMs, &read);
        errno = ErrnoOf(status, *usb->pipe);
        switch (status) {
            case platform::BulkStatus::kOk:
                return static_cast<int>(std::min(read, kStatusPacketSize));
            case platform::BulkStatus::kTimedOut:
                // The limit is tested only after an attempt, so a waitMs of 0 still makes one.
                // With 180,000 ms and attempts of the full 1,012 ms, the 178th is the last, at
                // 180,136 ms.
                if (clock.TickCount() - start <= waitMs)
                    continue;
                errno = kErrorTimedOut;
                return -1;
            case platform::BulkStatus::kDeviceGone:
                DropFastbootUsb(usb);
                errno = kErrorDeviceGone;
                return -1;
            case platform::BulkStatus::kOther:
                return -1;
        }
    }
}

void ReleaseFastbootUsb(FastbootUsb* usb) {
    if (usb == nullptr)
        return;
    usb->interfaceName.clear();
    if (usb->pipe != nullptr)
        usb->pipe->Close();
    usb->pipe.reset();
}

void DropFastbootUsb(FastbootUsb* usb) {
    if (usb == nullptr) {
        errno = kErrorDeviceGone;
        return;
    }
    ReleaseFastbootUsb(usb);
}

void CloseFastbootUsb(std::unique_ptr<FastbootUsb>& usb) {
    ReleaseFastbootUsb(usb.get());
    usb.reset();
}

}  // namespace fastboot
