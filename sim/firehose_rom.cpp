#include "sim/firehose_rom.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "sim/bytes.h"

namespace sim {
namespace {

enum Command : std::uint32_t {
    kHello = 1,
    kHelloResponse = 2,
    kReadData = 3,
    kEndOfImage = 4,
    kDone = 5,
    kDoneResponse = 6,
    kReset = 7,
    kResetResponse = 8,
    kReadData64 = 0x12,
};

enum Status : std::uint32_t {
    kSuccess = 0,
    kInvalidElfHeader = 0x0B,
    kInvalidProgramHeaders = 0x0D,
    kInvalidDataSize = 0x08,
};

constexpr std::uint32_t kMaxCommandPacket = 1024;
constexpr std::uint64_t kElfHeaderRead = 64;
constexpr std::uint32_t kMaxSegments = 64;

std::uint64_t GetLe64(const std::uint8_t* p) {
    return std::uint64_t{GetLe32(p)} | std::uint64_t{GetLe32(p + 4)} << 32;
}
std::uint16_t GetLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

FirehoseRom::FirehoseRom(PhoneLink& link, std::uint32_t imageId, const Faults& faults)
    : link_(link),
      imageId_(imageId),
      read64_(!faults.read32),
      helloEveryOpen_(faults.helloEveryOpen) {}

void FirehoseRom::OnHostOpen() {
    if (opened_ && !helloEveryOpen_)
        return;
    opened_ = true;
    Restart();
}

void FirehoseRom::SendWords(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t word : words)
        PutLe32(bytes, word);
    link_.Send(std::move(bytes));
}

void FirehoseRom::Restart() {
    if (state_ == State::kRunning)
        return;
    state_ = State::kWaitHelloResponse;
    helloOwed_ = true;
    packet_.clear();
    plan_.clear();
    file_.Reset();
}

void FirehoseRom::SendHello() {
    if (state_ != State::kWaitHelloResponse || !helloOwed_)
        return;
    helloOwed_ = false;
    // Version 2, compatible with 1, command packets up to 1,024 bytes, image transfer mode.
    SendWords({kHello, 48, 2, 1, kMaxCommandPacket, 0, 0, 0, 0, 0, 0, 0});
    link_.Note("sahara: hello");
}

std::size_t FirehoseRom::Feed(const std::uint8_t* data, std::size_t length) {
    std::size_t used = 0;
    while (used < length && state_ != State::kRunning) {
        if (state_ == State::kSilent) {
            link_.Note("sahara: " + std::to_string(length - used) + " bytes before hello ignored");
            return length;
        }
        if (state_ == State::kReceiving) {
            std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(length - used, requestLength_ - got_.size()));
            got_.insert(got_.end(), data + used, data + used + take);
            used += take;
            if (got_.size() == requestLength_)
                OnRequestDone();
            continue;
        }
        std::size_t need = packet_.size() < 8 ? 8 : GetLe32(packet_.data() + 4);
        std::size_t take = std::min(length - used, need - packet_.size());
        packet_.insert(packet_.end(), data + used, data + used + take);
        used += take;
        if (packet_.size() == 8) {
            // On USB each packet is a transfer of its own and bytes that make no packet are
            // lost with their transfer (a tty's echo of the Hello, say): a head that is no
            // command of the host loses its first byte, and the search goes on behind it.
            std::uint32_t command = GetLe32(packet_.data());
            std::uint32_t declared = GetLe32(packet_.data() + 4);
            bool known = command == kHelloResponse || command == kDone || command == kReset;
            if (!known || declared < 8 || declared > kMaxCommandPacket) {
                packet_.erase(packet_.begin());
                ++skipped_;
                continue;
            }
            if (skipped_ > 0) {
                link_.Note("sahara: " + std::to_string(skipped_) + " bytes of garbage skipped");
                skipped_ = 0;
            }
        }
        if (packet_.size() >= 8 && packet_.size() == GetLe32(packet_.data() + 4)) {
            std::vector<std::uint8_t> packet;
            packet.swap(packet_);
            OnPacket(GetLe32(packet.data()), packet.data(),
                     static_cast<std::uint32_t>(packet.size()));
        }
    }
    return used;
}

void FirehoseRom::OnPacket(std::uint32_t command, const std::uint8_t* packet,
                           std::uint32_t length) {
    if (command == kReset && length == 8) {
        link_.Note("sahara: reset");
        SendWords({kResetResponse, 8});
        Restart();
        SendHello();
        return;
    }
    if (state_ == State::kWaitHelloResponse && command == kHelloResponse && length == 48) {
        helloOwed_ = false;
        link_.Note("sahara: hello response version " + std::to_string(GetLe32(packet + 8)) +
                   " status " + std::to_string(GetLe32(packet + 16)) + " mode " +
                   std::to_string(GetLe32(packet + 20)));
        file_.Reset(::open(link_.Record().PathOf(kProgrammerFile).c_str(),
                           O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        writeFailed_ = !file_;
        elfHeader_.clear();
        programHeaders_.clear();
        reading_ = Reading::kElfHeader;
        plan_.assign(1, {0, kElfHeaderRead});
        RequestNext();
        return;
    }
    if ((state_ == State::kWaitDone || state_ == State::kRejected) && command == kDone &&
        length == 8) {
        bool run = state_ == State::kWaitDone;
        SendWords({kDoneResponse, 12, run ? kSuccess : 1u});
        file_.Reset();
        if (run) {
            link_.Note("sahara: done, programmer runs");
            state_ = State::kRunning;
        } else {
            link_.Note("sahara: done refused, image was rejected");
            state_ = State::kSilent;
            helloOwed_ = false;
        }
        return;
    }
    link_.Note("sahara: unexpected command " + std::to_string(command) + " length " +
               std::to_string(length) + " ignored");
}

void FirehoseRom::OnRequestDone() {
    if (!WriteAllAt(file_.Get(), got_.data(), got_.size(), requestOffset_))
        writeFailed_ = true;
    if (reading_ == Reading::kElfHeader) {
        elfHeader_ = got_;
        if (!PlanProgramHeaders())
            return;
    } else if (reading_ == Reading::kProgramHeaders) {
        programHeaders_ = got_;
        if (!PlanSegments())
            return;
    }
    RequestNext();
}

bool FirehoseRom::PlanProgramHeaders() {
    const std::uint8_t* h = elfHeader_.data();
    if (std::memcmp(h,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        (h[4] != 1 && h[4] != 2) || h[5] != 1) {
        EndTransfer(kInvalidElfHeader, "not a little-endian ELF image");
        return false;
    }
    const bool wide = h[4] == 2;
    const std::uint64_t phoff = wide ? GetLe64(h + 32) : GetLe32(h + 28);
    const std::uint16_t entry = GetLe16(h + (wide ? 54 : 42));
    const std::uint16_t count = GetLe16(h + (wide ? 56 : 44));
    if (entry != (wide ? 56 : 32) || count == 0 || count > kMaxSegments || phoff > kMaxImage) {
        EndTransfer(kInvalidProgramHeaders, "program headers not usable");
        return false;
    }
    reading_ = Reading::kProgramHeaders;
    plan_.assign(1, {phoff, std::uint64_t{entry} * count});
    return true;
}

bool FirehoseRom::PlanSegments() {
    const bool wide = elfHeader_[4] == 2;
    const std::size_t entry = wide ? 56 : 32;
    plan_.clear();
    for (std::size_t at = 0; at + entry <= programHeaders_.size(); at += entry) {
        const std::uint8_t* p = programHeaders_.data() + at;
        const std::uint64_t offset = wide ? GetLe64(p + 8) : GetLe32(p + 4);
        const std::uint64_t size = wide ? GetLe64(p + 32) : GetLe32(p + 16);
        if (size == 0)
            continue;
        if (offset > kMaxImage || size > kMaxImage - offset) {
            EndTransfer(kInvalidDataSize, "segment outside any image the phone takes");
            return false;
        }
        for (std::uint64_t done = 0; done < size; done += kPiece)
            plan_.emplace_back(offset + done, std::min<std::uint64_t>(kPiece, size - done));
    }
    reading_ = Reading::kSegments;
    return true;
}

void FirehoseRom::RequestNext() {
    if (plan_.empty()) {
        EndTransfer(writeFailed_ ? kInvalidDataSize : kSuccess, "");
        return;
    }
    auto [offset, length] = plan_.front();
    plan_.erase(plan_.begin());
    requestOffset_ = offset;
    requestLength_ = length;
    got_.clear();
    state_ = State::kReceiving;
    link_.Note("sahara: read" + std::string(read64_ ? "64" : "") + " id " +
               std::to_string(imageId_) + " offset " + std::to_string(offset) + " length " +
               std::to_string(length));
    if (read64_) {
        std::vector<std::uint8_t> bytes;
        PutLe32(bytes, kReadData64);
        PutLe32(bytes, 32);
        for (std::uint64_t word : {std::uint64_t{imageId_}, offset, length}) {
            PutLe32(bytes, static_cast<std::uint32_t>(word));
            PutLe32(bytes, static_cast<std::uint32_t>(word >> 32));
        }
        link_.Send(std::move(bytes));
    } else {
        SendWords({kReadData, 20, imageId_, static_cast<std::uint32_t>(offset),
                   static_cast<std::uint32_t>(length)});
    }
}

void FirehoseRom::EndTransfer(std::uint32_t status, const std::string& why) {
    link_.Note("sahara: end of image id " + std::to_string(imageId_) + " status " +
               std::to_string(status) + (why.empty() ? "" : ": " + why));
    SendWords({kEndOfImage, 16, imageId_, status});
    state_ = status == kSuccess ? State::kWaitDone : State::kRejected;
    if (status != kSuccess)
        file_.Reset();
}

}  // namespace sim
