#pragma once
// What a phone's protocol engines see of the phone they run in. Engines run on the station's
// loop thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/phone_record.h"
#include "sim/station_options.h"

namespace sim {

class PhoneLink {
  public:
    virtual ~PhoneLink() = default;
    // Queues bytes for the host: a run of bytes on a serial port, one packet on the bulk pipe.
    // Answers leave in order; a slow phone delays each, a silent one drops them.
    virtual void Send(std::vector<std::uint8_t> bytes) = 0;
    // One transcript line.
    virtual void Note(const std::string& text) = 0;
    virtual PhoneRecord& Record() = 0;
    // Leaves the bus once what was sent has reached the host, then comes back as next after
    // the reboot time (or never, for a phone that does not return).
    virtual void Reboot(PhoneMode next) = 0;
};

// HDLC-framed answer of the boot ROM or programmer (with an opening flag, as targets send).
void SendFrame(PhoneLink& link, const std::vector<std::uint8_t>& payload);
// NAK 0x03 with a 16-bit big-endian reason.
void SendNak(PhoneLink& link, std::uint16_t reason);

// Receives the deframed packets of a framed protocol.
class FrameHandler {
  public:
    virtual ~FrameHandler() = default;
    virtual void OnFrame(const std::uint8_t* payload, std::size_t length) = 0;
    // A frame was dropped: wrong check sequence (reason 1) or longer than any packet (5).
    virtual void OnBadFrame(std::uint16_t nakReason) = 0;
};

std::string HexText(std::uint32_t value);  // "0x0000abcd"

}  // namespace sim
