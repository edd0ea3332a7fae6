/*
 * Answers request frames with a reply or a NAK and builds the programmer file from the writes. The
 * first write creates the file and fixes base_; later writes are placed relative to it and raise
 * end_, and Go accepts only an address from base_ up to end_. An accepted Go sets running_, after
 * which OnFrame ignores further frames.
 */
#include "sim/dmss_rom.h"

#include <fcntl.h>

#include <cstring>
#include <string>

#include "sim/bytes.h"

namespace sim {
namespace {

enum Command : std::uint8_t {
    kAck = 0x02,
    kGo = 0x05,
    kNop = 0x06,
    kParameterRequest = 0x07,
    kParameters = 0x08,
    kVersionRequest = 0x0C,
    kVersion = 0x0D,
    kWrite32 = 0x0F,
};

enum Reason : std::uint16_t {
    kInvalidAddress = 2,
    kInvalidLength = 3,
    kTooLarge = 5,
    kUnknownCommand = 6,
    kFailed = 7,
};

constexpr char kVersionText[] = "VARNEK DMSS 1.0";

}  // namespace

DmssRom::DmssRom(PhoneLink& link) : link_(link) {}

void DmssRom::OnBadFrame(std::uint16_t nakReason) {
    link_.Note("dmss: bad frame, NAK " + std::to_string(nakReason));
    SendNak(link_, nakReason);
}

void DmssRom::OnFrame(const std::uint8_t* p, std::size_t length) {
    if (running_ || length == 0)
        return;
    switch (p[0]) {
        case kVersionRequest: {
            // sizeof counts the closing zero, which is not sent: 15 characters follow the two
            // header bytes.
            constexpr std::size_t kLength = sizeof kVersionText - 1;
            std::vector<std::uint8_t> reply(2 + kLength);
            reply[0] = kVersion;
            reply[1] = static_cast<std::uint8_t>(kLength);
            std::memcpy(reply.data() + 2, kVersionText, kLength);
            SendFrame(link_, reply);
            link_.Note("dmss: version request");
            return;
        }
        case kParameterRequest: {
            // Protocol 8, lowest accepted 1, 1,024-byte writes, unknown model, no flash.
            std::vector<std::uint8_t> reply{kParameters, 8, 1};
            // 1017 data bytes and the 7 bytes before them in a write make 1024, sent as 0x04 0x00.
            PutBe16(reply, kMaxWriteData + 7);
            reply.insert(reply.end(), {0xFF, 0x00, 0x00});
            SendFrame(link_, reply);
            link_.Note("dmss: parameter request");
            return;
        }
        case kNop:
            SendFrame(link_, {kAck});
            return;
        case kWrite32:
            Write32(p, length);
            return;
        case kGo:
            Go(p, length);
            return;
        default:
            link_.Note("dmss: unknown command " + HexText(p[0]) + ", NAK");
            SendNak(link_, kUnknownCommand);
            return;
    }
}

void DmssRom::Write32(const std::uint8_t* p, std::size_t length) {
    // A write is the command byte, four address bytes, two count bytes and the data. The size is
    // tested first, so that the count is read inside the frame and length - 7 cannot wrap.
    if (length < 7 || GetBe16(p + 5) != length - 7) {
        link_.Note("dmss: write of " + std::to_string(length) + " bytes with a wrong length");
        SendNak(link_, kInvalidLength);
        return;
    }
    std::uint32_t address = GetBe32(p + 1);
    std::size_t count = length - 7;
    if (count > kMaxWriteData) {
        link_.Note("dmss: write of " + std::to_string(count) + " bytes, too many");
        SendNak(link_, kTooLarge);
        return;
    }
    if (!any_) {
        // A failed open is not answered here: any_ stays set, and each write within the window
        // then ends in kFailed at the memory_ test below.
        memory_.Reset(::open(link_.Record().PathOf(kProgrammerFile).c_str(),
                             O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        base_ = address;
        any_ = true;
        link_.Note("dmss: first write at " + HexText(address));
    }
    // Added in 64 bits, since an address near 0xFFFFFFFF plus count would wrap in 32. A write may
    // end exactly at base_ + kMemoryWindow.
    if (address < base_ || std::uint64_t{address} + count > std::uint64_t{base_} + kMemoryWindow) {
        link_.Note("dmss: write at " + HexText(address) + " outside memory, NAK");
        SendNak(link_, kInvalidAddress);
        return;
    }
    if (!memory_ || !WriteAllAt(memory_.Get(), p + 7, count, address - base_)) {
        SendNak(link_, kFailed);
        return;
    }
    // Writes may come in any order, so end_ only grows: with base_ 0x1000, 0x10 bytes at 0x1200
    // make it 0x1210, and a later write at 0x1100 leaves it there.
    if (address + std::uint64_t{count} > end_)
        end_ = address + std::uint64_t{count};
    ++writes_;
    SendFrame(link_, {kAck});
}

void DmssRom::Go(const std::uint8_t* p, std::size_t length) {
    if (length != 5) {
        SendNak(link_, kInvalidLength);
        return;
    }
    std::uint32_t address = GetBe32(p + 1);
    if (!any_ || address < base_ || address >= end_) {
        link_.Note("dmss: go " + HexText(address) + " where nothing was written, NAK");
        SendNak(link_, kInvalidAddress);
        return;
    }
    link_.Note("dmss: go " + HexText(address) + ", programmer of " + std::to_string(end_ - base_) +
               " bytes at " + HexText(base_) + " in " + std::to_string(writes_) + " writes runs");
    SendFrame(link_, {kAck});
    link_.Record().NoteAddress(kProgrammerFile, base_);
    memory_.Reset();
    running_ = true;
}

}  // namespace sim
