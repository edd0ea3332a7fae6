#include "hdlcport/port_object.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "hdlcport/com_path.h"

namespace hdlcport {

namespace {

constexpr std::size_t kChunk = 4096;

}  // namespace

PortObject::PortObject() : closedError_(EBADF) {}

PortObject::~PortObject() = default;

void PortObject::Release() {
    delete this;
}

int PortObject::Fail(int error) {
    lastError_ = error != 0 ? error : EIO;
    return 0;
}

int PortObject::Succeed() {
    lastError_ = 0;
    return 1;
}

void PortObject::ForgetInput() {
    frames_.clear();
    deframer_.Reset();
    stale_ = true;
    justWrote_ = false;
}

int PortObject::DropStaleInput() {
    if (!stale_ && frames_.empty() && !deframer_.Pending())
        return 0;
    ForgetInput();
    if (int err = tty_.DiscardInput(); err != 0)
        return err;
    stale_ = false;
    return 0;
}

int PortObject::BeginRead(const unsigned char* buffer, unsigned size, unsigned* received) {
    if (received != nullptr)
        *received = 0;
    if (buffer == nullptr || size == 0 || received == nullptr)
        return Fail(EINVAL);
    if (!tty_.IsOpen())
        return Fail(closedError_);
    return 1;
}

void PortObject::MarkGone(int error) {
    tty_.Close();
    ForgetInput();
    closedError_ = error != 0 ? error : EIO;
}

int PortObject::OpenPort(unsigned short comNumber, int, int) {
    try {
        tty_.Close();
        ForgetInput();
        expected_.Clear();
        closedError_ = EBADF;
        auto path = ComDevicePath(DeviceRoot(), comNumber);
        if (!path)
            return Fail(ENODEV);
        int err = tty_.Open(*path);
        if (err != 0)
            return Fail(err);
        return Succeed();
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
}

int PortObject::ClosePort() {
    tty_.Close();
    ForgetInput();
    expected_.Clear();
    closedError_ = EBADF;
    return Succeed();
}

int PortObject::Send(const std::uint8_t* data, std::size_t length, unsigned timeoutMs) {
    int err = tty_.Write(data, length, DeadlineAfterMs(timeoutMs));
    if (err == 0) {
        justWrote_ = true;
        return Succeed();
    }
    if (err != ETIMEDOUT && err != EAGAIN)
        MarkGone(err);
    return Fail(err);
}

int PortObject::WritePacket(const unsigned char* data, unsigned length, unsigned timeoutMs,
                            int flag) {
    if (!tty_.IsOpen())
        return Fail(closedError_);
    if (data == nullptr || length == 0)
        return Fail(EINVAL);
    // A framed packet asks for a fresh answer: a reply nobody read (the Security mode answer,
    // a second probe reply, one that came after its time-out) must not be taken for the answer
    // to this one. After an answer read in full nothing is owed, and nothing is dropped.
    if (int err = DropStaleInput(); err != 0) {
        MarkGone(err);
        return Fail(err);
    }
    try {
        hdlc::Encode(data, length, flag != 0, frame_);
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
    // Until its answer is read in full, the line is stale again.
    stale_ = true;
    return Send(frame_.data(), frame_.size(), timeoutMs);
}

int PortObject::WriteRaw(const unsigned char* data, unsigned length, unsigned timeoutMs) {
    if (!tty_.IsOpen())
        return Fail(closedError_);
    if (data == nullptr && length != 0)
        return Fail(EINVAL);
    stale_ = true;  // raw exchanges keep no frame boundaries to tell answers apart
    return Send(data, length, timeoutMs);
}

int PortObject::ReadPacket(unsigned char* buffer, unsigned size, unsigned* received,
                           unsigned timeoutMs) {
    if (!BeginRead(buffer, size, received))
        return 0;
    try {
        std::uint64_t deadline = DeadlineAfterMs(timeoutMs);
        std::uint8_t chunk[kChunk];
        for (;;) {
            if (expected_.Take(frames_, buffer, size, received))
                return Succeed();
            const bool waitFirst = justWrote_;
            justWrote_ = false;
            long n = tty_.Read(chunk, sizeof chunk, deadline, waitFirst);
            if (n == 0)
                return Fail(ETIMEDOUT);  // the line stays stale: the answer may still come
            if (n < 0) {
                MarkGone(static_cast<int>(-n));
                return Fail(static_cast<int>(-n));
            }
            // The first usable frame goes straight to the caller; later ones wait in frames_.
            bool handed = false;
            deframer_.Feed(chunk, static_cast<std::size_t>(n),
                           [&](const std::uint8_t* payload, std::size_t length) {
                               if (handed) {
                                   frames_.emplace_back(payload, payload + length);
                               } else if (length <= size && expected_.Accepts(payload, length)) {
                                   std::memcpy(buffer, payload, length);
                                   *received = static_cast<unsigned>(length);
                                   handed = true;
                               }
                           });
            if (handed) {
                stale_ = !frames_.empty() || deframer_.Pending();
                return Succeed();
            }
        }
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
}

int PortObject::ReadRaw(unsigned char* buffer, unsigned size, unsigned* received,
                        unsigned timeoutMs) {
    if (!BeginRead(buffer, size, received))
        return 0;
    std::uint64_t deadline = DeadlineAfterMs(timeoutMs);
    stale_ = true;
    justWrote_ = false;
    unsigned got = 0;
    int error = ETIMEDOUT;
    while (got < size) {
        long n = tty_.Read(buffer + got, size - got, deadline);
        if (n == 0)
            break;
        if (n < 0) {
            error = static_cast<int>(-n);
            MarkGone(error);
            break;
        }
        got += static_cast<unsigned>(n);
    }
    if (got == 0)
        return Fail(error);
    *received = got;
    return Succeed();
}

int PortObject::SetExpectedReply(const unsigned char* pattern, unsigned length, int) {
    if (pattern == nullptr && length != 0)
        return Fail(EINVAL);
    try {
        expected_.Set(pattern, length);
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
    return Succeed();
}

int PortObject::GetLastErrorCode() {
    return lastError_;
}

}  // namespace hdlcport
