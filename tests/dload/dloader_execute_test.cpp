// Execute's judgement of replies, and the two operations built on it.

#include <string>
#include <vector>

#include "dloader_fixture.h"

namespace {

using Script = std::vector<std::optional<Bytes>>;
// An empty optional makes the fake port's read return 0 with error code 110, the number in the
// "Execute Read#" lines below.
const std::optional<Bytes> kSilent;

// The port is scripted from replies and writes; the remaining fields are what Execute must leave
// behind. An empty writes lets every send succeed, since the fake port answers true once that
// queue has run out.
struct ExecuteCase {
    const char* name;
    Script replies;
    std::vector<bool> writes;
    bool result;
    Lines lines;
    std::size_t sends;
    std::uint32_t pausedMs;
};

// Each failed try that may be repeated costs a 200 ms pause, the third and last included, so three
// failures take 600 and a success on the second try 200. Replies that settle the matter at once,
// such as NAK 0x06 or 0x42, show one send and no pause.
TEST_F(DloaderTest, ExecuteJudgesEachReply) {
    // The reason is the third byte of a NAK. A reply of only {0x03} leaves that place at the
    // buffer's fill, hence the reason 0xcd in the one-byte case.
    const Bytes nak5 = {0x03, 0x00, 0x05};
    const Lines nak5Lines = {"Execute#1> NAK(0x05:Data length too large for buffer)",
                             "Execute#2> NAK(0x05:Data length too large for buffer)",
                             "Execute#3> NAK(0x05:Data length too large for buffer)"};
    const ExecuteCase cases[] = {
        {"plain reply", {Bytes{0x02}}, {}, true, {}, 1, 0},
        {"unknown code is a success", {Bytes{0x99, 0x01}}, {}, true, {}, 1, 0},
        {"NAK invalid command stops",
         {Bytes{0x03, 0x00, 0x06}},
         {},
         false,
         {"Execute#1> NAK(0x06:Unknown/invalid command)"},
         1,
         0},
        {"NAK version check stops",
         {Bytes{0x03, 0x00, 0x32}},
         {},
         false,
         {"Execute#1> NAK(0x32:Version-check failed)"},
         1,
         0},
        {"NAK too large retries", {nak5, nak5, nak5}, {}, false, nak5Lines, 3, 600},
        {"NAK then a reply", {nak5, Bytes{0x02}}, {}, true, {nak5Lines[0]}, 2, 200},
        {"one-byte NAK reads the fill",
         {Bytes{0x03}, Bytes{0x03}, Bytes{0x03}},
         {},
         false,
         {"Execute#1> NAK(0xcd:Unknown Reason)", "Execute#2> NAK(0xcd:Unknown Reason)",
          "Execute#3> NAK(0xcd:Unknown Reason)"},
         3,
         600},
        {"bad mode three times",
         {Bytes{0x18}, Bytes{0x18}, Bytes{0x18}},
         {},
         false,
         {"Execute#1> Bad Mode", "Execute#2> Bad Mode", "Execute#3> Bad Mode"},
         3,
         600},
        {"bad command", {Bytes{0x13, 0x01}}, {}, false, {"Execute#1> 0x13"}, 1, 0},
        {"bad parameters", {Bytes{0x14}}, {}, false, {"Execute#1> 0x14"}, 1, 0},
        {"bad length after bad mode",
         {Bytes{0x18}, Bytes{0x15}},
         {},
         false,
         {"Execute#1> Bad Mode", "Execute#2> 0x15"},
         2,
         200},
        {"security code needed", {Bytes{0x42}}, {}, false, {"Execute#1> Need SPC Check"}, 1, 0},
        {"silent phone",
         {kSilent, kSilent, kSilent},
         {},
         false,
         {"Execute Read#1> 110", "Execute Read#2> 110", "Execute Read#3> 110"},
         3,
         600},
        {"send fails twice",
         {Bytes{0x02}},
         {false, false},
         true,
         {"Execute Write#1> 110", "Execute Write#2> 110"},
         3,
         400},
    };
    for (const ExecuteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Logged reads the whole log file, so without a rebuilt fixture the lines of earlier rows
        // would show up in this one.
        TearDown();
        SetUp();
        // Has to follow SetUp, whose port_.Clear() empties both queues.
        port_.replies.assign(c.replies.begin(), c.replies.end());
        port_.writes.assign(c.writes.begin(), c.writes.end());
        const unsigned char packet[] = {0x0B};
        EXPECT_EQ(loader_->Execute(packet, 1), c.result);
        EXPECT_EQ(Logged(), c.lines);
        auto sends = port_.Calls("WritePacket");
        // The fake port records a send before drawing its result, so failed ones count: {false,
        // false} means two failures and a third send that works, giving 3 sends and 400 ms.
        EXPECT_EQ(sends.size(), c.sends);
        for (const auto& s : sends) {
            EXPECT_EQ(s.data, Bytes{0x0B});
            EXPECT_EQ(s.timeoutMs, 5000u);
            EXPECT_EQ(s.flag, 1);
        }
        for (const auto& r : port_.Calls("ReadPacket")) {
            EXPECT_EQ(r.size, 1024u);
            EXPECT_EQ(r.timeoutMs, 5000u);
        }
        // Clear left readMs at 0, so reads take no clock time and the difference is made of
        // Execute's pauses alone.
        EXPECT_EQ(Elapsed(), c.pausedMs);
    }
}

// The NAK puts 0x05 at index 2 and the second reply is only two bytes long. Finding 0xCD there
// afterwards shows that the buffer is filled anew before the second read, so no stale byte can
// pass for part of a short reply.
TEST_F(DloaderTest, ExecuteKeepsTheLastReply) {
    port_.Reply({0x03, 0x00, 0x05});
    port_.Reply({0x02, 0xAA});
    const unsigned char packet[] = {0x01};
    ASSERT_TRUE(loader_->Execute(packet, 1));
    ASSERT_EQ(loader_->ReplyLength(), 2u);
    EXPECT_EQ(loader_->Reply()[0], 0x02);
    EXPECT_EQ(loader_->Reply()[1], 0xAA);
    EXPECT_EQ(loader_->Reply()[2], 0xCD);  // the rest of the buffer keeps the fill
}

// A null port is handled as a failed write with error code 0, and the usual three tries and 200 ms
// pauses still apply.
TEST_F(DloaderTest, ExecuteWithoutAPortFailsThreeTimesWithPauses) {
    loader_->SetPort(nullptr);
    const unsigned char packet[] = {0x01};
    EXPECT_FALSE(loader_->Execute(packet, 1));
    EXPECT_EQ(Elapsed(), 600u);
    EXPECT_EQ(Logged(), (Lines{"Execute Write#1> 0", "Execute Write#2> 0", "Execute Write#3> 0"}));
}

// The packet is the command byte 0x01, the 32 characters of the magic without a terminator, and
// the three arguments as one byte each: 1 + 32 + 3 = 36.
TEST_F(DloaderTest, HelloSendsTheMagicAndVersions) {
    port_.Reply({0x02});
    ASSERT_TRUE(loader_->Hello(3, 3, 9));
    Bytes expected = {0x01};
    const std::string magic = "QCOM fast download protocol host";
    expected.insert(expected.end(), magic.begin(), magic.end());
    expected.insert(expected.end(), {3, 3, 9});
    // One announcement, one send and one read; the expected reply has to reach the port before the
    // packet goes out.
    ASSERT_EQ(port_.calls.size(), 3u);
    EXPECT_EQ(port_.calls[0].op, "Expect");
    EXPECT_EQ(port_.calls[0].data, Bytes{0x02});
    EXPECT_EQ(port_.calls[0].flag, 1);
    EXPECT_EQ(port_.calls[1].data, expected);
    EXPECT_EQ(port_.calls[1].data.size(), 36u);

    // Reason 0x32 is not retried, so a single Execute line comes before the one Hello adds itself.
    port_.Reply({0x03, 0x00, 0x32});
    EXPECT_FALSE(loader_->Hello(2, 2, 1));
    EXPECT_EQ(Logged(),
              (Lines{"Execute#1> NAK(0x32:Version-check failed)", "Execute Hello cmd fail"}));
}

TEST_F(DloaderTest, ResetSendsOneByteAndNamesItsFailure) {
    port_.Reply({0x0C});
    ASSERT_TRUE(loader_->Reset());
    EXPECT_EQ(port_.Calls("Expect")[0].data, Bytes{0x0C});
    EXPECT_EQ(port_.Sends()[0].data, Bytes{0x0B});

    // The port is not cleared between the two calls, which is why the successful one above is
    // looked up at index 0.
    port_.Reply({0x42});
    EXPECT_FALSE(loader_->Reset());
    EXPECT_EQ(Logged(), (Lines{"Execute#1> Need SPC Check", "DLOADER_Reset: Write or Read Fail"}));
}

TEST(NakReasonTextTest, NamesEveryKnownReason) {
    const std::pair<int, const char*> known[] = {
        {1, "Invalid frame FCS"},
        {2, "Invalid destination address"},
        {3, "Invalid length"},
        {4, "Unexpected end of packet"},
        {5, "Data length too large for buffer"},
        {6, "Unknown/invalid command"},
        {7, "Operation failed"},
        {8, "Wrong flash intelligent ID"},
        {9, "Bad programming voltage"},
        {10, "WriteRaw-verify failed"},
        {11, "Not permitted without unlock"},
        {12, "Incorrect security code"},
        {13, "Cannot power down phone"},
        {14, "Operation not permitted at this time"},
        {15, "Invalid read address"},
        {0x30, "Not recv handshake command"},
        {0x31, "Not recv erase command before write flash"},
        {0x32, "Version-check failed"},
    };
    // The full byte range is walked so that the gaps, such as 16 to 0x2F, are held to "Unknown
    // Reason" too. The counter is an int because an unsigned char would wrap from 255 to 0 and
    // never end the loop.
    for (int code = 0; code < 256; ++code) {
        std::string expected = "Unknown Reason";
        for (const auto& [k, text] : known)
            if (k == code)
                expected = text;
        EXPECT_EQ(CDloader::NakReasonText(static_cast<unsigned char>(code)), expected) << code;
    }
}

}  // namespace
