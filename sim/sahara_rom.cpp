/*
 * Reads a programmer image from the host by asking for its 40-byte header and then for planned
 * chunks. SaharaExchange calls StartTransfer after the Hello response and passes image bytes to
 * Receive; a filled request leads to OnHeader or straight to RequestNext, which takes the next
 * chunk off plan_ or ends the image when none is left.
 */
#include "sim/sahara_rom.h"

#include <algorithm>
#include <cstring>

#include "sim/bytes.h"

namespace sim {
namespace {

constexpr std::uint32_t kReadData = 3;

enum Status : std::uint32_t {
    kSuccess = 0,
    kUnexpectedImageId = 0x06,
    kInvalidDataSize = 0x08,
};

}  // namespace

SaharaRom::SaharaRom(PhoneLink& link, std::uint32_t imageId, const Faults& faults)
    : SaharaExchange(link, imageId, faults.helloEveryOpen), faults_(faults) {}

void SaharaRom::StartTransfer() {
    std::memset(header_, 0, sizeof header_);
    plan_.clear();
    plan_.emplace_back(0, kHeaderLength);
    RequestNext();
}

std::size_t SaharaRom::Receive(const std::uint8_t* data, std::size_t length) {
    // Takes no more than the open request lacks; Feed handles the rest by the state that follows.
    std::size_t take = std::min<std::size_t>(length, requestLength_ - requestReceived_);
    std::uint32_t at = requestOffset_ + requestReceived_;
    if (at < kHeaderLength)
        std::memcpy(header_ + at, data, std::min<std::size_t>(take, kHeaderLength - at));
    // A failed write does not stop the transfer; it shows in the end status.
    if (!WriteAllAt(file_.Get(), data, take, at))
        writeFailed_ = true;
    requestReceived_ += static_cast<std::uint32_t>(take);
    if (requestReceived_ == requestLength_) {
        // Offset 0 marks the header request, since the chunks start at offset 40.
        if (requestOffset_ == 0) {
            OnHeader();
        } else {
            RequestNext();
        }
    }
    return take;
}

void SaharaRom::OnHeader() {
    std::uint32_t id = GetLe32(header_);
    if (id != imageId_) {
        link_.Note("sahara: image header names image " + std::to_string(id) + ", not " +
                   std::to_string(imageId_));
        EndImage(kUnexpectedImageId);
        return;
    }
    std::uint32_t body = GetLe32(header_ + 16);
    // Checked before the header length is added, so the sum below cannot wrap around.
    if (body > kMaxImage - kHeaderLength) {
        link_.Note("sahara: image length " + std::to_string(body) + " too large");
        EndImage(kInvalidDataSize);
        return;
    }
    imageLength_ = kHeaderLength + body;
    const std::uint32_t chunk = faults_.saharaChunk != 0 ? faults_.saharaChunk : kChunk;
    // A tail the ROM has no use for (a signature, padding) is never asked for.
    const std::uint32_t wanted = imageLength_ - std::min(faults_.saharaTail, body);
    plan_.clear();
    // A body of 10,000 bytes with 4,096-byte chunks and no tail gives (40, 4096), (4136, 4096) and
    // (8232, 1808), ending at 10,040. An empty body plans nothing, and RequestNext ends the image
    // at once.
    for (std::uint32_t at = kHeaderLength; at < wanted; at += std::min(chunk, wanted - at)) {
        plan_.emplace_back(at, std::min(chunk, wanted - at));
    }
    if (faults_.lastPartFirst && plan_.size() > 1) {
        std::rotate(plan_.begin(), plan_.end() - 1, plan_.end());
    }
    RequestNext();
}

void SaharaRom::RequestNext() {
    if (plan_.empty()) {
        // A failed write outranks the end status set by a fault.
        EndImage(writeFailed_ ? kInvalidDataSize : faults_.endStatus.value_or(kSuccess));
        return;
    }
    auto [offset, length] = plan_.front();
    plan_.erase(plan_.begin());
    requestOffset_ = offset;
    requestLength_ = length;
    requestReceived_ = 0;
    state_ = State::kReceiving;
    link_.Note("sahara: read id " + std::to_string(imageId_) + " offset " + std::to_string(offset) +
               " length " + std::to_string(length));
    SendWords({kReadData, 20, imageId_, offset, length});
}

void SaharaRom::EndImage(std::uint32_t status) {
    EndTransfer(status, status == kSuccess ? " length " + std::to_string(imageLength_) : "");
}

}  // namespace sim
