#pragma once
// Whole Sahara packets from the boot ROM's raw byte stream: the 8-byte head first, then as
// many bytes as the head declares, so a read never waits for bytes the ROM will not send and
// never takes the start of the next packet. Used by the position's job thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/clock.h"

class CDloader;

namespace dload::sahara {

// One packet as the ROM sent it: its command word and all its bytes (head included).
struct Packet {
    std::uint32_t command = 0;
    std::vector<unsigned char> bytes;
};

class PacketReader {
  public:
    // Longer packets than any command packet of the protocol are garbage.
    static constexpr std::uint32_t kMaxPacket = 1024;

    // Reads through loader's port, waiting on clock.
    PacketReader(CDloader& loader, platform::Clock& clock) : loader_(loader), clock_(clock) {}

    // Waits at most waitMs clock ticks for one whole packet, reading at most readMs per read;
    // nothing when none came. Bytes whose head declares an impossible length are dropped
    // (one at a time, so a packet behind them is still found); their count is in Dropped().
    std::optional<Packet> Next(std::uint32_t waitMs, unsigned readMs);
    std::uint64_t Dropped() const { return dropped_; }

  private:
    // A whole packet at the front of pending_, taken out.
    std::optional<Packet> TakePacket();

    CDloader& loader_;
    platform::Clock& clock_;
    std::vector<unsigned char> pending_;
    std::uint64_t dropped_ = 0;
};

}  // namespace dload::sahara
