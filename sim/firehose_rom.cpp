/*
 * Fetches a programmer image from the host over Sahara, with the phone deciding which parts to ask
 * for. plan_ holds the reads still due: first the ELF header, then the program headers it points
 * to, then the segments they list. RequestNext sends the first of them, Receive collects its
 * bytes, and OnRequestDone writes them to the file at the same offset, plans the next stage if
 * there is one and requests again. An empty plan ends the transfer, and an unusable header ends it
 * early through Reject.
 */
#include "sim/firehose_rom.h"

#include <algorithm>
#include <cstring>

#include "sim/bytes.h"

namespace sim {
namespace {

constexpr std::uint32_t kReadData = 3;
constexpr std::uint32_t kReadData64 = 0x12;

// The result handed to EndTransfer. kInvalidDataSize stands both for a segment out of range and
// for a failed write to the file.
enum Status : std::uint32_t {
    kSuccess = 0,
    kInvalidElfHeader = 0x0B,
    kInvalidProgramHeaders = 0x0D,
    kInvalidDataSize = 0x08,
};

// A 64-bit ELF header has 64 bytes and a 32-bit one 52, so one read covers both before the class
// is known.
constexpr std::uint64_t kElfHeaderRead = 64;
constexpr std::uint32_t kMaxSegments = 64;

std::uint64_t GetLe64(const std::uint8_t* p) {
    // The low half is widened too, but the high half must be: shifting a 32-bit value by 32 is
    // undefined.
    return std::uint64_t{GetLe32(p)} | std::uint64_t{GetLe32(p + 4)} << 32;
}
std::uint16_t GetLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

FirehoseRom::FirehoseRom(PhoneLink& link, std::uint32_t imageId, const Faults& faults)
    : SaharaExchange(link, imageId, faults.helloEveryOpen), read64_(!faults.read32) {}

void FirehoseRom::StartTransfer() {
    elfHeader_.clear();
    programHeaders_.clear();
    reading_ = Reading::kElfHeader;
    plan_.assign(1, {0, kElfHeaderRead});
    RequestNext();
}

std::size_t FirehoseRom::Receive(const std::uint8_t* data, std::size_t length) {
    // Takes no more than the request still lacks: with 60 of 64 bytes in and 10 arriving, 4 are
    // taken and returned as used.
    std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, requestLength_ - got_.size()));
    got_.insert(got_.end(), data, data + take);
    if (got_.size() == requestLength_)
        OnRequestDone();
    return take;
}

void FirehoseRom::OnRequestDone() {
    // A failed write doesn't stop the transfer; RequestNext reports it once the plan is empty.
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
    // The literal is split because E is a hex digit and would otherwise be read as part of \x7f.
    // Byte 4 is the class, 1 for 32-bit and 2 for 64-bit, and byte 5 the byte order.
    if (std::memcmp(h,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        (h[4] != 1 && h[4] != 2) || h[5] != 1) {
        Reject(kInvalidElfHeader, "not a little-endian ELF image");
        return false;
    }
    const bool wide = h[4] == 2;
    const std::uint64_t phoff = wide ? GetLe64(h + 32) : GetLe32(h + 28);
    const std::uint16_t entry = GetLe16(h + (wide ? 54 : 42));
    const std::uint16_t count = GetLe16(h + (wide ? 56 : 44));
    if (entry != (wide ? 56 : 32) || count == 0 || count > kMaxSegments || phoff > kMaxImage) {
        Reject(kInvalidProgramHeaders, "program headers not usable");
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
        // offset is tested first, so the subtraction can't wrap, and no sum is formed that could
        // overflow.
        if (offset > kMaxImage || size > kMaxImage - offset) {
            Reject(kInvalidDataSize, "segment outside any image the phone takes");
            return false;
        }
        // Cuts a segment into requests of at most kPiece: one of 2 * kPiece + 100 bytes becomes
        // two full pieces and one of 100.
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
    // Copied, not bound by reference, because the erase below removes the entry.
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
        // The packet's whole length: two 4-byte words and three 8-byte ones, 8 + 24 = 32. The
        // 32-bit form has five words, 20 bytes.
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

void FirehoseRom::Reject(std::uint32_t status, const std::string& why) {
    EndTransfer(status, ": " + why);
}

}  // namespace sim
