#pragma once
// The Sahara boot ROM of an emergency-download phone: says Hello once per enumeration (when
// the host first opens the port; on every open with the helloopen fault), reads the programmer
// through read-data requests (the 40-byte image header first, then the rest in chunks of at
// most 4,096 bytes or the chunk fault's size, perhaps leaving a tail unread), checks the
// image, ends the transfer with its status, and runs it on Done.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/phone_link.h"
#include "sim/sahara_exchange.h"

namespace sim {

class SaharaRom final : public SaharaExchange {
  public:
    static constexpr std::uint32_t kHeaderLength = 40;
    static constexpr std::uint32_t kChunk = 4096;
    static constexpr std::uint32_t kMaxImage = 64u << 20;

    SaharaRom(PhoneLink& link, std::uint32_t imageId, const Faults& faults);

  private:
    void StartTransfer() override;
    std::size_t Receive(const std::uint8_t* data, std::size_t length) override;
    void ForgetPlan() override { plan_.clear(); }
    void OnHeader();
    void RequestNext();
    void EndImage(std::uint32_t status);

    const Faults& faults_;
    std::uint8_t header_[kHeaderLength] = {};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> plan_;  // chunks still to ask for
    std::uint32_t requestOffset_ = 0;
    std::uint32_t requestLength_ = 0;
    std::uint32_t requestReceived_ = 0;
    std::uint32_t imageLength_ = 0;
};

}  // namespace sim
