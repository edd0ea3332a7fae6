/*
 * Cuts the port's byte stream into packets using pending_, which keeps incomplete input between
 * reads. Next alternates between TakePacket, which removes a finished packet from the front, and a
 * read of just the bytes still lacking.
 */
#include "dload/sahara_reader.h"

#include <algorithm>

#include "dload/dloader.h"
#include "dload/packet_bytes.h"
#include "platform/clock.h"

namespace dload::sahara {

std::optional<Packet> PacketReader::TakePacket() {
    while (pending_.size() >= 8) {
        const std::uint32_t length = GetLe32(pending_.data() + 4);
        // The length includes the 8-byte head, so a smaller value is impossible. The upper bound
        // also keeps Next's reads within its buffer.
        if (length < 8 || length > kMaxPacket) {
            pending_.erase(pending_.begin());
            ++dropped_;
            continue;
        }
        if (pending_.size() < length)
            return std::nullopt;
        Packet packet;
        packet.command = GetLe32(pending_.data());
        packet.bytes.assign(pending_.begin(), pending_.begin() + length);
        pending_.erase(pending_.begin(), pending_.begin() + length);
        return packet;
    }
    return std::nullopt;
}

std::optional<Packet> PacketReader::Next(std::uint32_t waitMs, unsigned readMs) {
    const std::uint32_t start = clock_.TickCount();
    for (;;) {
        if (auto packet = TakePacket())
            return packet;
        // Unsigned subtraction survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 gives
        // 32.
        if (clock_.TickCount() - start > waitMs)
            return std::nullopt;
        IHDLCPort* port = loader_.Port();
        // TakePacket has just run, so a complete head here has a valid length greater than
        // pending_.size(), and the difference cannot underflow.
        const std::size_t want = pending_.size() < 8
                                     ? 8 - pending_.size()
                                     : GetLe32(pending_.data() + 4) - pending_.size();
        unsigned char buffer[kMaxPacket];
        unsigned received = 0;
        const std::uint32_t readStart = clock_.TickCount();
        const bool read = port != nullptr &&
                          port->ReadRaw(buffer, static_cast<unsigned>(want), &received, readMs);
        received = std::min<unsigned>(received, static_cast<unsigned>(want));
        if (!read || received == 0) {
            // A port that is gone fails at once: that must not turn the wait into a busy loop.
            const std::uint32_t spent = clock_.TickCount() - readStart;
            if (spent < readMs)
                clock_.Sleep(std::min<std::uint32_t>(readMs - spent, 100));
            continue;
        }
        pending_.insert(pending_.end(), buffer, buffer + received);
    }
}

}  // namespace dload::sahara
