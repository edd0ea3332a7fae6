#pragma once
// The Sahara boot ROM of a newer phone whose programmer is an ELF image: it reads the ELF
// header, then the program headers, then each segment with data where its program header
// says (64-bit read requests 0x12, or 32-bit ones 0x03), in pieces it chooses, and ends with
// End of image transfer. It never asks for bytes no header points at. Says Hello once per
// enumeration, on the host's first open (on every open with helloopen). Loop thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/phone_link.h"
#include "sim/sahara_exchange.h"

namespace sim {

class FirehoseRom final : public SaharaExchange {
  public:
    static constexpr std::uint32_t kPiece = 64 * 1024;
    static constexpr std::uint64_t kMaxImage = 64u << 20;

    FirehoseRom(PhoneLink& link, std::uint32_t imageId, const Faults& faults);

  private:
    enum class Reading { kElfHeader, kProgramHeaders, kSegments };

    void StartTransfer() override;
    std::size_t Receive(const std::uint8_t* data, std::size_t length) override;
    void ForgetPlan() override { plan_.clear(); }
    void OnRequestDone();
    bool PlanProgramHeaders();
    bool PlanSegments();
    void RequestNext();
    void Reject(std::uint32_t status, const std::string& why);

    bool read64_;
    Reading reading_ = Reading::kElfHeader;
    std::vector<std::uint8_t> got_;  // the bytes of the request being received
    std::vector<std::pair<std::uint64_t, std::uint64_t>> plan_;
    std::uint64_t requestOffset_ = 0;
    std::uint64_t requestLength_ = 0;
    std::vector<std::uint8_t> elfHeader_;
    std::vector<std::uint8_t> programHeaders_;
};

}  // namespace sim
