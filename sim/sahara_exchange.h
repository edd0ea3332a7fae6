#pragma once
// What the Sahara boot ROMs of the virtual phones do alike: a Hello once per enumeration (when
// the host first opens the port; on every open with the helloopen fault), command packets found
// among garbage, Reset, Done, and silence after a refused image. Which bytes of the image to
// ask for, and what to make of them, is each ROM's own.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/phone_link.h"
#include "sim/unique_fd.h"

namespace sim {

class SaharaExchange {
  public:
    SaharaExchange(const SaharaExchange&) = delete;
    SaharaExchange& operator=(const SaharaExchange&) = delete;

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

  protected:
    enum class State { kSilent, kWaitHelloResponse, kReceiving, kWaitDone, kRejected, kRunning };

    SaharaExchange(PhoneLink& link, std::uint32_t imageId, bool helloEveryOpen);
    ~SaharaExchange() = default;

    // The host answered the Hello: the programmer file is open (writeFailed_ says whether);
    // the ROM plans its reads and asks for the first.
    virtual void StartTransfer() = 0;
    // Bytes of the read request being received (state kReceiving); returns how many it used.
    virtual std::size_t Receive(const std::uint8_t* data, std::size_t length) = 0;
    // The exchange starts over: the reads still planned go.
    virtual void ForgetPlan() = 0;

    void SendWords(std::initializer_list<std::uint32_t> words);
    // Ends the image transfer with status (0 for success); detail follows the status in the
    // phone's note.
    void EndTransfer(std::uint32_t status, const std::string& detail);

    PhoneLink& link_;
    const std::uint32_t imageId_;
    State state_ = State::kSilent;
    UniqueFd file_;  // the programmer as received
    bool writeFailed_ = false;

  private:
    void OnPacket(std::uint32_t command, const std::uint8_t* packet, std::uint32_t length);

    const bool helloEveryOpen_;
    bool opened_ = false;
    bool helloOwed_ = false;
    std::vector<std::uint8_t> packet_;  // a command packet being collected
    std::size_t skipped_ = 0;           // garbage bytes passed over before the next packet head
};

}  // namespace sim
