/*
 * Builds the framed answers that protocol engines send; SendNak goes through SendFrame, so a
 * refusal is encoded and queued by the same path as other answers.
 */
#include "sim/phone_link.h"

#include <cstdio>

#include "hdlcport/framing.h"
#include "sim/bytes.h"

namespace sim {

void SendFrame(PhoneLink& link, const std::vector<std::uint8_t>& payload) {
    link.Send(hdlc::Encode(payload.data(), payload.size(), true));
}

void SendNak(PhoneLink& link, std::uint16_t reason) {
    std::vector<std::uint8_t> nak{0x03};
    PutBe16(nak, reason);
    SendFrame(link, nak);
}

std::string HexText(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

}  // namespace sim
