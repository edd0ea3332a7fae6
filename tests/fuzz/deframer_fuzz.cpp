// Any byte stream, fed in any pieces, must give only frames that fit the limit and survive a
// second trip through the encoder unchanged; any payload must come back from its own frame.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hdlcport/framing.h"

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

std::vector<std::vector<std::uint8_t>> Deframe(hdlc::Deframer& d, const std::uint8_t* data,
                                               std::size_t size, std::size_t piece) {
    std::vector<std::vector<std::uint8_t>> frames;
    auto sink = [&](const std::uint8_t* p, std::size_t n) { frames.emplace_back(p, p + n); };
    for (std::size_t at = 0; at < size; at += piece)
        d.Feed(data + at, size - at < piece ? size - at : piece, sink);
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::size_t maxPayload = data[0] % 64 + 1;
    const std::size_t piece = data[1] % 16 + 1;
    data += 2;
    size -= 2;

    hdlc::Deframer d(maxPayload);
    auto frames = Deframe(d, data, size, piece);
    // Feeding the same stream in one piece gives the same frames.
    hdlc::Deframer whole(maxPayload);
    Check(Deframe(whole, data, size, size == 0 ? 1 : size) == frames);
    for (const auto& f : frames) {
        Check(f.size() <= maxPayload);
        auto wire = hdlc::Encode(f.data(), f.size(), data[0] & 1);
        hdlc::Deframer again(maxPayload);
        auto back = Deframe(again, wire.data(), wire.size(), piece);
        Check(back.size() == 1 && back[0] == f);
    }

    // The input as a payload: it comes back whole, the frame holds no bare flag inside.
    auto wire = hdlc::Encode(data, size, true);
    for (std::size_t i = 1; i + 1 < wire.size(); ++i)
        Check(wire[i] != hdlc::kFlag);
    hdlc::Deframer big(size + 1);
    auto back = Deframe(big, wire.data(), wire.size(), piece);
    Check(back.size() == 1 && back[0] == std::vector<std::uint8_t>(data, data + size));
    return 0;
}
