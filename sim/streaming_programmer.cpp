/*
 * Answers the packets of the streaming download protocol and keeps what they carry as files under
 * the phone's record. OnFrame lets the phone's faults answer first, then demands a Hello before it
 * passes the other commands on. An image lives from OpenImage through the StreamWrite calls to
 * CloseImage, which a Close, a Reset, the next accepted open or the destructor brings about. The
 * open file and the blocks pending in writer_ belong together, so CloseImage must run before
 * image_ is replaced.
 */
#include "sim/streaming_programmer.h"

#include <fcntl.h>

#include <cstring>

#include "sim/bytes.h"

namespace sim {
namespace {

enum Command : std::uint8_t {
    kHello = 0x01,
    kHelloResponse = 0x02,
    kCheckMode = 0x06,
    kStreamWrite = 0x07,
    kBlockWritten = 0x08,
    kReset = 0x0B,
    kResetAck = 0x0C,
    // Same value as kResetAck: that one is only sent and this one only received, so the direction
    // tells them apart.
    kChangeMode = 0x0C,
    kChangeModeAck = 0x0D,
    kClose = 0x15,
    kClosed = 0x16,
    kSecurityMode = 0x17,
    kSecurityModeAck = 0x18,
    kPartitionTable = 0x19,
    kPartitionTableAck = 0x1A,
    kOpenMultiImage = 0x1B,
    kOpenedMultiImage = 0x1C,
};

enum Reason : std::uint16_t {
    kInvalidAddress = 2,
    kInvalidLength = 3,
    kUnknownCommand = 6,
    kFailed = 7,
    kNotNow = 14,
    kNoHandshake = 0x30,
};

constexpr char kHostMagic[] = "QCOM fast download protocol host";
constexpr char kTargetMagic[] = "QCOM fast download protocol targ";
constexpr char kFlashId[] = "VARNEK-SIM";
constexpr std::uint8_t kBootImageType = 0x05;
constexpr std::uint8_t kUserImageType = 0x0E;
constexpr std::size_t kMaxPayloadText = 254;

}  // namespace

StreamingProgrammer::StreamingProgrammer(PhoneLink& link, const Faults& faults,
                                         PhoneMode afterReset)
    : link_(link), faults_(faults), afterReset_(afterReset) {}

StreamingProgrammer::~StreamingProgrammer() {
    if (imageOpen_)
        CloseImage("left open at reset");
}

void StreamingProgrammer::OnBadFrame(std::uint16_t nakReason) {
    link_.Note("stream: bad frame, NAK " + std::to_string(nakReason));
    SendNak(link_, nakReason);
}

void StreamingProgrammer::OnFrame(const std::uint8_t* p, std::size_t length) {
    if (length == 0)
        return;
    std::uint8_t command = p[0];
    // Check mode gets no answer, and it is handled before the faults, so even a phone that NAKs
    // its commands stays quiet here.
    if (command == kCheckMode) {
        link_.Note("stream: check mode");
        return;
    }
    // With both faults set, nak wins over badmode. Neither lets a Hello or a ChangeMode through.
    if (faults_.nakReason) {
        link_.Note("stream: command " + HexText(command) + " NAKed by fault");
        SendNak(link_, *faults_.nakReason);
        return;
    }
    if (faults_.badMode) {
        link_.Note("stream: command " + HexText(command) + " answered bad mode by fault");
        SendFrame(link_, {kSecurityModeAck});
        return;
    }
    // ChangeMode needs no Hello, so it comes before the greeted_ test.
    if (command == kChangeMode) {
        link_.Note("stream: change mode");
        SendFrame(link_, {kChangeModeAck});
        return;
    }
    if (command == kHello) {
        Hello(p, length);
        return;
    }
    if (!greeted_) {
        link_.Note("stream: command " + HexText(command) + " before hello, NAK");
        SendNak(link_, kNoHandshake);
        return;
    }
    switch (command) {
        case kSecurityMode:
            if (length != 2) {
                SendNak(link_, kInvalidLength);
                return;
            }
            link_.Note("stream: security mode " + std::to_string(p[1]));
            SendFrame(link_, {kSecurityModeAck});
            return;
        case kPartitionTable:
            PartitionTable(p, length);
            return;
        case kOpenMultiImage:
            OpenImage(p, length);
            return;
        case kStreamWrite:
            StreamWrite(p, length);
            return;
        case kClose:
            if (!imageOpen_) {
                link_.Note("stream: close without an open image");
            } else if (!CloseImage("closed")) {
                SendNak(link_, kFailed);  // blocks already answered did not reach the file
                return;
            }
            SendFrame(link_, {kClosed});
            return;
        case kReset:
            // Closing here clears imageOpen_, so the destructor will not close the image again. A
            // failed flush shows in the note only; the reset is acknowledged all the same.
            if (imageOpen_)
                CloseImage("left open at reset");
            link_.Note("stream: reset, comes back as " + std::string(PhoneModeName(afterReset_)));
            SendFrame(link_, {kResetAck});
            link_.Reboot(afterReset_);
            return;
        default:
            link_.Note("stream: unknown command " + HexText(command) + ", NAK");
            SendNak(link_, kUnknownCommand);
            return;
    }
}

void StreamingProgrammer::Hello(const std::uint8_t* p, std::size_t length) {
    // 36 is the command byte, 32 bytes of magic and the three bytes read from p[33] on.
    if (length != 36) {
        link_.Note("stream: hello of " + std::to_string(length) + " bytes, NAK");
        SendNak(link_, kInvalidLength);
        return;
    }
    if (std::memcmp(p + 1, kHostMagic, 32) != 0) {
        link_.Note("stream: hello without the host magic, NAK");
        SendNak(link_, kUnknownCommand);
        return;
    }
    std::uint8_t version = p[33], compatible = p[34], features = p[35];
    std::vector<std::uint8_t> reply{kHelloResponse};
    PutBytes(reply, kTargetMagic, 32);
    reply.push_back(version);
    reply.push_back(compatible);
    PutLe32(reply, 1024);  // largest block
    PutLe32(reply, 0);     // flash base
    // sizeof counts the terminating NUL, so the length byte is 10 and the 10 characters of the
    // name follow it.
    reply.push_back(sizeof kFlashId - 1);
    PutBytes(reply, kFlashId, sizeof kFlashId - 1);
    PutLe16(reply, 1);  // window
    PutLe16(reply, 0);  // sectors
    reply.push_back(features);
    link_.Note("stream: hello version " + std::to_string(version) + " compatible " +
               std::to_string(compatible) + " features " + std::to_string(features));
    greeted_ = true;
    SendFrame(link_, reply);
}

// The frame is the command, an override byte and the table. Status 2 stands for an empty table as
// well as for a failed write. An empty or refused table leaves the stored file as it was, because
// the truncating open is not reached.
void StreamingProgrammer::PartitionTable(const std::uint8_t* p, std::size_t length) {
    if (length < 2) {
        SendNak(link_, kInvalidLength);
        return;
    }
    bool override = p[1] != 0;
    std::size_t size = length - 2;
    std::uint8_t status = 0;
    if (size == 0) {
        status = 2;
    } else if (faults_.tableDiffers && !override) {
        status = 1;  // differs from the phone's table; accepted only with override
    } else {
        UniqueFd fd(::open(link_.Record().PathOf(kPartitionTableFile).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd || !WriteAll(fd.Get(), p + 2, size))
            status = 2;
    }
    link_.Note("stream: partition table of " + std::to_string(size) + " bytes override " +
               std::to_string(override ? 1 : 0) + " status " + std::to_string(status));
    SendFrame(link_, {kPartitionTableAck, status});
}

void StreamingProgrammer::OpenImage(const std::uint8_t* p, std::size_t length) {
    if (length < 2) {
        SendNak(link_, kInvalidLength);
        return;
    }
    std::uint8_t type = p[1];
    std::size_t textLength = 0;
    while (2 + textLength < length && p[2 + textLength] != 0)
        ++textLength;
    std::string text(reinterpret_cast<const char*>(p + 2), textLength);
    std::uint8_t status = 0;
    // 254 characters still pass, 255 give status 1. A boot image must come without a name, a user
    // image with one.
    if (textLength > kMaxPayloadText) {
        status = 1;
    } else if (type == kBootImageType && textLength > 0) {
        status = 2;
    } else if (type == kUserImageType && textLength == 0) {
        status = 3;
    }
    link_.Note("stream: open multi-image type " + HexText(type) + " \"" + text.substr(0, 64) +
               "\" status " + std::to_string(status));
    // A refused open leaves the current image open. An accepted one closes it first, while
    // image_.fd is still the file its pending blocks belong to.
    if (status == 0) {
        if (imageOpen_)
            CloseImage("replaced by the next open");
        std::string name = type == kBootImageType   ? std::string("boot")
                           : type == kUserImageType ? text
                                                    : "type" + HexText(type).substr(8);
        image_ = Image{};
        image_.file = StreamFileName(name);
        // A failure to open the file does not change the status sent back; StreamWrite finds the
        // missing descriptor and NAKs with kFailed.
        image_.fd.Reset(::open(link_.Record().PathOf(image_.file).c_str(),
                               O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        imageOpen_ = true;
    }
    SendFrame(link_, {kOpenedMultiImage, status});
}

void StreamingProgrammer::StreamWrite(const std::uint8_t* p, std::size_t length) {
    if (length < 5) {
        SendNak(link_, kInvalidLength);
        return;
    }
    std::uint32_t address = GetLe32(p + 1);
    std::size_t count = length - 5;
    if (!imageOpen_) {
        link_.Note("stream: write at " + HexText(address) + " without an open image, NAK");
        SendNak(link_, kNotNow);
        return;
    }
    // The first block fixes the base, and file offsets count from there: after a first block at
    // 0x8000, one at 0x8400 lands at offset 0x400. Later blocks may come in any order, but not
    // below the base.
    if (!image_.any) {
        image_.any = true;
        image_.base = address;
    }
    // The sums are 64-bit because a block near the top of the address space would wrap in 32 bits
    // and seem to end inside the window.
    if (address < image_.base ||
        std::uint64_t{address} + count > std::uint64_t{image_.base} + kImageWindow) {
        link_.Note("stream: write at " + HexText(address) + " outside the image, NAK");
        SendNak(link_, kInvalidAddress);
        return;
    }
    if (!image_.fd || !writer_.Write(image_.fd.Get(), p + 5, count, address - image_.base)) {
        SendNak(link_, kFailed);
        return;
    }
    // end is the address just past the highest byte taken, so rewriting a lower block does not
    // move it: 0x400 bytes at 0x8400 make it 0x8800.
    if (address + std::uint64_t{count} > image_.end)
        image_.end = address + std::uint64_t{count};
    ++image_.writes;
    std::vector<std::uint8_t> reply{kBlockWritten};
    PutLe32(reply, address);
    SendFrame(link_, reply);
}

// Flush comes before the descriptor is closed, since blocks already answered may still be in
// writer_; its result is the return value. An image whose file never opened has nothing to flush
// and counts as kept. The base address is recorded only if a block arrived.
bool StreamingProgrammer::CloseImage(const char* why) {
    std::uint64_t bytes = image_.any ? image_.end - image_.base : 0;
    bool kept = !image_.fd || writer_.Flush(image_.fd.Get());
    writer_.Drop();
    link_.Note("stream: " + std::string(why) + " " + image_.file + ": " + std::to_string(bytes) +
               " bytes at " + HexText(image_.base) + " in " + std::to_string(image_.writes) +
               " writes" + (kept ? "" : ", the last of them not kept"));
    if (image_.any)
        link_.Record().NoteAddress(image_.file, image_.base);
    image_.fd.Reset();
    imageOpen_ = false;
    return kept;
}

}  // namespace sim
