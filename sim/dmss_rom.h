#pragma once
// The DMSS download boot ROM: answers the version request that port waits use as a probe,
// gives its parameters, keeps written bytes at their addresses and starts the programmer on Go.

#include <cstdint>

#include "sim/phone_link.h"
#include "sim/unique_fd.h"

namespace sim {

class DmssRom : public FrameHandler {
  public:
    static constexpr std::uint16_t kMaxWriteData = 1017;       // 1,024-byte packets
    static constexpr std::uint32_t kMemoryWindow = 64u << 20;  // from the first written address

    explicit DmssRom(PhoneLink& link);

    void OnFrame(const std::uint8_t* payload, std::size_t length) override;
    void OnBadFrame(std::uint16_t nakReason) override;
    bool ProgrammerRunning() const { return running_; }

  private:
    void Write32(const std::uint8_t* p, std::size_t length);
    void Go(const std::uint8_t* p, std::size_t length);

    PhoneLink& link_;
    UniqueFd memory_;  // the programmer file: byte at address A is at A - base_
    bool any_ = false;
    std::uint32_t base_ = 0;
    std::uint64_t end_ = 0;  // one past the highest written address
    std::uint64_t writes_ = 0;
    bool running_ = false;
};

}  // namespace sim
