#pragma once
// The Sahara boot ROM of an emergency-download phone: says Hello once per enumeration (when
// the host first opens the port; on every open with the helloopen fault), reads the programmer
// through read-data requests (the 40-byte image header first, then the rest in chunks of at
// most 4,096 bytes or the chunk fault's size, perhaps leaving a tail unread), checks the
// image, ends the transfer with its status, and runs it on Done.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/phone_link.h"
#include "sim/unique_fd.h"

namespace sim {

class SaharaRom {
  public:
    static constexpr std::uint32_t kHeaderLength = 40;
    static constexpr std::uint32_t kChunk = 4096;
    static constexpr std::uint32_t kMaxImage = 64u << 20;

    SaharaRom(PhoneLink& link, std::uint32_t imageId, const Faults& faults);

    // An open by the host. The first after enumeration (each one with helloopen) starts the
    // exchange over with a Hello owed. A Hello response that comes first answers the Hello an
    // earlier opener left unread; it is taken as is.
    void OnHostOpen();
    // The exchange starts over and a Hello is owed.
    void Restart();
    // Sends the owed Hello, unless the host has answered meanwhile.
    void SendHello();
    // Takes bytes from the host and returns how many it used; once the programmer runs it
    // uses no more, so the rest belongs to the programmer.
    std::size_t Feed(const std::uint8_t* data, std::size_t length);
    bool ProgrammerRunning() const { return state_ == State::kRunning; }

  private:
    enum class State { kSilent, kWaitHelloResponse, kReceiving, kWaitDone, kRejected, kRunning };

    void OnPacket(std::uint32_t command, const std::uint8_t* packet, std::uint32_t length);
    void OnHeader();
    void RequestNext();
    void EndTransfer(std::uint32_t status);
    void SendWords(std::initializer_list<std::uint32_t> words);

    PhoneLink& link_;
    std::uint32_t imageId_;
    const Faults& faults_;
    bool opened_ = false;
    State state_ = State::kSilent;
    bool helloOwed_ = false;
    std::vector<std::uint8_t> packet_;  // a command packet being collected
    std::size_t skipped_ = 0;           // garbage bytes passed over before the next packet head
    std::uint8_t header_[kHeaderLength] = {};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> plan_;  // chunks still to ask for
    std::uint32_t requestOffset_ = 0;
    std::uint32_t requestLength_ = 0;
    std::uint32_t requestReceived_ = 0;
    std::uint32_t imageLength_ = 0;
    UniqueFd file_;
    bool writeFailed_ = false;
};

}  // namespace sim
