#pragma once
// The Sahara boot ROM of a newer phone whose programmer is an ELF image: it reads the ELF
// header, then the program headers, then each segment with data where its program header
// says (64-bit read requests 0x12, or 32-bit ones 0x03), in pieces it chooses, and ends with
// End of image transfer. It never asks for bytes no header points at. Says Hello once per
// enumeration, on the host's first open (on every open with helloopen). Loop thread only.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/phone_link.h"
#include "sim/unique_fd.h"

namespace sim {

class FirehoseRom {
  public:
    static constexpr std::uint32_t kPiece = 64 * 1024;
    static constexpr std::uint64_t kMaxImage = 64u << 20;

    FirehoseRom(PhoneLink& link, std::uint32_t imageId, const Faults& faults);

    // An open by the host: the first (each with helloopen) starts over with a Hello owed.
    void OnHostOpen();
    void Restart();
    void SendHello();
    // Takes bytes from the host and returns how many it used; once the programmer runs it
    // uses no more.
    std::size_t Feed(const std::uint8_t* data, std::size_t length);
    bool ProgrammerRunning() const { return state_ == State::kRunning; }

  private:
    enum class State { kSilent, kWaitHelloResponse, kReceiving, kWaitDone, kRejected, kRunning };
    enum class Reading { kElfHeader, kProgramHeaders, kSegments };

    void OnPacket(std::uint32_t command, const std::uint8_t* packet, std::uint32_t length);
    void OnRequestDone();
    bool PlanProgramHeaders();
    bool PlanSegments();
    void RequestNext();
    void EndTransfer(std::uint32_t status, const std::string& why);
    void SendWords(std::initializer_list<std::uint32_t> words);

    PhoneLink& link_;
    std::uint32_t imageId_;
    bool read64_;
    bool helloEveryOpen_;
    bool opened_ = false;
    State state_ = State::kSilent;
    Reading reading_ = Reading::kElfHeader;
    bool helloOwed_ = false;
    std::vector<std::uint8_t> packet_;
    std::size_t skipped_ = 0;        // garbage bytes passed over before the next packet head
    std::vector<std::uint8_t> got_;  // the bytes of the request being received
    std::vector<std::pair<std::uint64_t, std::uint64_t>> plan_;
    std::uint64_t requestOffset_ = 0;
    std::uint64_t requestLength_ = 0;
    std::vector<std::uint8_t> elfHeader_;
    std::vector<std::uint8_t> programHeaders_;
    UniqueFd file_;
    bool writeFailed_ = false;
};

}  // namespace sim
