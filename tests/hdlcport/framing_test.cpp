// The framing primitives against an independent reference and hand-made streams.

#include "hdlcport/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pty_peer.h"
#include "tests/support/case_name.h"

namespace {

// Holds the checksum, the encoder and the deframer against WireFrame and ReferenceCrc. Expected
// wire bytes come from WireFrame and not from hdlc::Encode, so a mistake shared by the encoder and
// the deframer cannot cancel itself out. Fixed vectors come first, then a table of damaged and
// idle streams, then generated payloads cut into pieces of several sizes, and last a reset in the
// middle of a frame.
std::uint16_t Crc(const Bytes& b) {
    return hdlc::Crc16(b.data(), b.size());
}

TEST(FramingTest, CrcMatchesKnownVectors) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc(Bytes(check.begin(), check.end())), 0x906E);  // the CRC-16/X.25 check value
    EXPECT_EQ(Crc({0x0C}), 0x3A14);
    // The reference is pinned to the same known value, because the later comparisons are worth
    // only as much as it is.
    EXPECT_EQ(ReferenceCrc(Bytes(check.begin(), check.end())), 0x906E);
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(Crc(all), ReferenceCrc(all));
}

TEST(FramingTest, EncodeEscapesPayloadAndCrc) {
    // Payloads whose CRC bytes themselves need escaping as well as plain ones.
    for (const Bytes& payload : {Bytes{0x0C}, Bytes{0x7E}, Bytes{0x7D, 0x5E}, Bytes{}}) {
        for (bool flag : {true, false}) {
            std::vector<std::uint8_t> got = hdlc::Encode(payload.data(), payload.size(), flag);
            EXPECT_EQ(got, WireFrame(payload, flag));
        }
    }
    Bytes escapedCrc;  // search a payload whose CRC contains a byte to escape
    for (int i = 0; i < 256 && escapedCrc.empty(); ++i) {
        std::uint16_t c = Crc({static_cast<std::uint8_t>(i)});
        // Either half of the CRC may hold the flag 0x7E or the escape 0x7D, so all four
        // combinations count.
        if ((c & 0xFF) == 0x7E || (c >> 8) == 0x7D || (c & 0xFF) == 0x7D || (c >> 8) == 0x7E)
            escapedCrc = {static_cast<std::uint8_t>(i)};
    }
    // The call below passes a length of 1, so an empty vector must not get that far.
    ASSERT_FALSE(escapedCrc.empty());
    EXPECT_EQ(hdlc::Encode(escapedCrc.data(), 1, true), WireFrame(escapedCrc, true));
}

// One input stream with the frames it must yield, in order, and the final values of the two drop
// counters.
struct DeframeCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
    std::size_t badCrc;
    std::size_t oversize;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Flips a bit in the last byte before the closing flag, which belongs to the CRC. The frame must
// end with its flag, and the changed byte must not become a flag or an escape itself: 0x3E would
// turn into 0x7E and alter the framing instead of the checksum.
Bytes Corrupt(Bytes frame) {
    frame[frame.size() - 2] ^= 0x40;
    return frame;
}

TEST(FramingTest, DeframerTable) {
    constexpr std::size_t kMax = 16;
    // Sixteen flags take 32 bytes on the wire once escaped, yet the frame must be kept: the limit
    // counts decoded payload bytes, without the CRC.
    const Bytes full(kMax, 0x7E);
    const Bytes over(kMax + 1, 0x11);
    const DeframeCase cases[] = {
        {"two frames back to back",
         Cat({WireFrame({1}), WireFrame({2, 3}, false)}),
         {{1}, {2, 3}},
         0,
         0},
        {"flags alone are idle", {0x7E, 0x7E, 0x7E}, {}, 0, 0},
        {"garbage before a frame", Cat({{0x55, 0x66, 0x77}, WireFrame({0x02})}), {{0x02}}, 1, 0},
        {"one stray byte", Cat({{0x7E, 0x55}, WireFrame({0x02})}), {{0x02}}, 1, 0},
        {"bad crc",
         Cat({Corrupt(WireFrame({0x1A, 0x00})), WireFrame({0x1A, 0x01})}),
         {{0x1A, 0x01}},
         1,
         0},
        {"escape then flag aborts",
         Cat({{0x7E, 0x02, 0x7D, 0x7E}, WireFrame({0x03})}),
         {{0x03}},
         1,
         0},
        {"largest frame kept", WireFrame(full), {full}, 0, 0},
        {"one byte over dropped", Cat({WireFrame(over), WireFrame({0x16})}), {{0x16}}, 0, 1},
        {"unfinished frame waits", Bytes{0x7E, 0x02, 0x11}, {}, 0, 0},
    };
    for (const DeframeCase& c : cases) {
        SCOPED_TRACE(c.name);
        hdlc::Deframer d(kMax);
        std::vector<Bytes> got;
        // The sink copies the bytes out, because the frames are compared after Feed has returned.
        auto sink = [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); };
        // Byte by byte and all at once must agree.
        for (std::uint8_t b : c.stream)
            d.Feed(&b, 1, sink);
        EXPECT_EQ(got, c.frames);
        EXPECT_EQ(d.DroppedBadCrc(), c.badCrc);
        EXPECT_EQ(d.DroppedOversize(), c.oversize);
        // A second deframer starts without the state and the counts of the first; an unfinished
        // frame would otherwise run into this pass.
        hdlc::Deframer whole(kMax);
        got.clear();
        whole.Feed(c.stream.data(), c.stream.size(), sink);
        EXPECT_EQ(got, c.frames);
    }
}

// Payloads long and short, plain and dense with bytes to escape: the run-wise coder and the
// sliced CRC must give the reference bytes, and the deframer must give the payloads back
// whatever the pieces the stream arrives in (a cut between 0x7D and its byte included).
struct RunCase {
    const char* name;
    std::size_t length;
    int specialEvery;  // every n-th byte is 0x7E or 0x7D; 0: none
};
VARNEK_CASE_NAME(RunCase)

class FramingRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(FramingRunTest, MatchesReferenceInAnyPieces) {
    const RunCase& c = GetParam();
    Bytes payload(c.length);
    // The seed depends on the length alone, so a failing case gives the same payload on every run.
    std::uint32_t seed = 0x12345678u + static_cast<std::uint32_t>(c.length);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        payload[i] = static_cast<std::uint8_t>(seed >> 16);
        // Special bytes that turn up by chance are replaced before the planned ones go in, so
        // specialEvery alone sets how many there are.
        if (payload[i] == 0x7E || payload[i] == 0x7D)
            payload[i] = 0x11;
        // With 9 bytes and every third one special, indexes 0, 3 and 6 get 0x7D, 0x7E and 0x7D.
        if (c.specialEvery > 0 && i % static_cast<std::size_t>(c.specialEvery) == 0)
            payload[i] = (i / static_cast<std::size_t>(c.specialEvery)) % 2 ? 0x7E : 0x7D;
    }
    EXPECT_EQ(Crc(payload), ReferenceCrc(payload));
    const Bytes wire = WireFrame(payload);
    EXPECT_EQ(hdlc::Encode(payload.data(), payload.size(), true), wire);
    std::vector<std::uint8_t> reused(3, 0x55);  // a reused buffer holds only the new frame
    hdlc::Encode(payload.data(), payload.size(), false, reused);
    EXPECT_EQ(reused, WireFrame(payload, false));
    ASSERT_LE(wire.size(), hdlc::MaxEncodedSize(payload.size()));

    const Bytes stream = Cat({wire, wire});
    // Pieces of one byte cut every escape pair in two; 4096 takes the short streams whole but
    // still cuts the largest one.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        // The limit lies just above the largest payload of 8190 bytes, so no case is dropped for
        // its size.
        hdlc::Deframer d(8192);
        std::vector<Bytes> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            d.Feed(stream.data() + at, std::min(piece, stream.size() - at),
                   [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); });
        }
        EXPECT_EQ(got, (std::vector<Bytes>{payload, payload}));
        EXPECT_EQ(d.DroppedBadCrc(), 0u);
        // The closing flag must leave nothing half read behind.
        EXPECT_FALSE(d.Pending());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, FramingRunTest,
    ::testing::Values(RunCase{"empty", 0, 0}, RunCase{"seven", 7, 0}, RunCase{"eight", 8, 0},
                      RunCase{"nine", 9, 3}, RunCase{"stream_block", 1029, 0},
                      RunCase{"stream_block_escapes", 1029, 5}, RunCase{"all_escapes", 300, 1},
                      RunCase{"largest", 8190, 97}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// The half frame ends on an escape, so Reset has to drop both the stored 0x02 and the pending
// escape. A surviving escape would turn the next 0x0D into 0x2D.
TEST(FramingTest, ResetForgetsAHalfFrame) {
    hdlc::Deframer d;
    std::vector<Bytes> got;
    auto sink = [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); };
    const Bytes half = {0x7E, 0x02, 0x7D};
    d.Feed(half.data(), half.size(), sink);
    d.Reset();
    // Without an opening flag nothing else would end the old half frame, so only Reset can make
    // this one readable.
    const Bytes next = WireFrame({0x0D}, false);
    d.Feed(next.data(), next.size(), sink);
    EXPECT_EQ(got, std::vector<Bytes>{{0x0D}});
}

}  // namespace
