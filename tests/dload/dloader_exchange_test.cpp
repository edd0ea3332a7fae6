// The plain exchanges: packets, announced replies, attempts and their trace lines.

#include <functional>
#include <string>
#include <vector>

#include "dloader_fixture.h"
#include "platform/dynamic_library.h"

namespace {

// One row describes a whole exchange. The test below derives four situations from it: a good run,
// failing sends, no port, and a silent phone. The last is left out when read is null.
struct PlainCase {
    const char* name;
    std::function<bool(CDloader&)> run;
    Bytes packet;
    Bytes expected;  // announced reply; empty when none is announced
    // The port call that must carry the packet: WritePacket or WriteRaw.
    const char* send;
    unsigned sendTimeoutMs;
    const char* read;  // null when no reply is read
    unsigned readTimeoutMs;
    const char* sendFail;  // trace lines, with the attempt number
    const char* readFail;
    bool takesAnswer = false;  // reads the answer once without judging it
    unsigned readSize = 1024;  // a raw read waits until its buffer is full: only what is due
};

std::string Line(const char* format, int attempt) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, attempt);
    return buf;
}

// 7E and 7D are the flag and escape bytes of HDLC framing. They must reach the port unchanged,
// because the loader hands over plain packets and does not escape them itself.
const unsigned char kData[] = {0xDE, 0x7E, 0x7D};

// The rows pin down the byte order of each packet. Write32 and Go send the address high byte
// first, 0x12345678 as 12 34 56 78, and Write32 adds a 16-bit length, 00 03. StreamWrite sends it
// low byte first, 0x00012345 as 45 23 01 00, and expects the same four bytes echoed in the reply.
// SaharaGo sends two 32-bit words, 5 and 8, low byte first.
std::vector<PlainCase> PlainCases() {
    return {
        {"security mode",
         [](CDloader& l) { return l.SecurityMode(); },
         {0x17, 0x01},
         {0x18},
         "WritePacket",
         2000,
         nullptr,
         0,
         "Execute Write Security mode cmd fail[%d]",
         nullptr,
         true},
        {"parameter request",
         [](CDloader& l) { return l.ParameterRequest(); },
         {0x07},
         {0x08},
         "WritePacket",
         2000,
         "ReadPacket",
         5000,  // as long as Execute: a slow phone is not failed
         "Execute Write Parameter Request cmd fail[%d]",
         "Execute Read Parameter Request cmd fail[%d]"},
        {"write 32",
         [](CDloader& l) { return l.Write32(0x12345678, kData, 3); },
         {0x0F, 0x12, 0x34, 0x56, 0x78, 0x00, 0x03, 0xDE, 0x7E, 0x7D},
         {0x02},
         "WritePacket",
         2000,
         "ReadPacket",
         5000,
         "Execute Write Write cmd fail[%d]",
         "Execute Read Write cmd fail[%d]"},
        {"go",
         [](CDloader& l) { return l.Go(0x2A000010); },
         {0x05, 0x2A, 0x00, 0x00, 0x10},
         {0x02},
         "WritePacket",
         2000,
         "ReadPacket",
         5000,
         "Execute Write Go cmd fail[%d]",
         "Execute Read Go cmd fail[%d]"},
        {"send raw",
         [](CDloader& l) { return l.SendRaw(kData, 3); },
         {0xDE, 0x7E, 0x7D},
         {0x02},
         "WriteRaw",
         2000,
         nullptr,
         0,
         "Execute Write Write cmd fail[%d]",
         nullptr},
        {"sahara go",
         [](CDloader& l) { return l.SaharaGo(); },
         {5, 0, 0, 0, 8, 0, 0, 0},
         {},
         "WriteRaw",
         2000,
         "ReadRaw",
         10000,  // a ROM answering in seconds is slow, not failed
         "Execute Write Go cmd fail[%d]",
         "Execute Read Go cmd fail[%d]",
         false,
         12},
        {"open multi-image type 5",
         [](CDloader& l) {
             // A local is enough, since the exchange is over when the call returns. The packet is
             // the command 1B, this byte and a closing zero.
             const unsigned char type = 5;
             return l.OpenMultiImage(&type, 1);
         },
         {0x1B, 0x05, 0x00},
         {0x1C},
         "WritePacket",
         2000,
         "ReadPacket",
         5000,
         "Execute Write Open multi-image cmd fail[%d]",
         "Execute Read Open multi-image cmd fail[%d]"},
        {"stream write",
         [](CDloader& l) { return l.StreamWrite(0x00012345, kData, 3); },
         {0x07, 0x45, 0x23, 0x01, 0x00, 0xDE, 0x7E, 0x7D},
         {0x08, 0x45, 0x23, 0x01, 0x00},
         "WritePacket",
         2000,
         "ReadPacket",
         5000,
         "Execute Write Stream write cmd fail[%d]",
         "Execute Read Stream write cmd fail[%d]"},
        {"close",
         [](CDloader& l) { return l.CloseImage(); },
         {0x15},
         {0x16},
         "WritePacket",
         2000,
         "ReadPacket",
         5000,
         "Execute Write Close cmd fail[%d]",
         "Execute Read Close cmd fail[%d]"},
    };
}

TEST_F(DloaderTest, PlainExchangesSendReadAndRetry) {
    for (const PlainCase& c : PlainCases()) {
        SCOPED_TRACE(c.name);

        // A good exchange: announce once, one send, one read.
        TearDown();
        // Set up again by hand, so that the calls, trace lines and clock of one situation do not
        // count in the next.
        SetUp();
        // Answers with the first announced byte, or with 06 where nothing is announced. The second
        // byte is the zero status that OpenMultiImage needs to succeed.
        port_.Reply({c.expected.empty() ? std::uint8_t{0x06} : c.expected[0], 0x00});
        EXPECT_TRUE(c.run(*loader_));
        // Announcement, send and read are counted separately: a parameter request makes 1 + 1 + 1
        // = 3 calls, raw data 1 + 1 + 0 = 2 and SaharaGo, which announces nothing, 0 + 1 + 1 = 2.
        ASSERT_EQ(port_.calls.size(),
                  (c.expected.empty() ? 0u : 1u) + 1u + (c.read || c.takesAnswer ? 1u : 0u));
        std::size_t i = 0;
        if (!c.expected.empty()) {
            EXPECT_EQ(port_.calls[i].op, "Expect");
            EXPECT_EQ(port_.calls[i].data, c.expected);
            EXPECT_EQ(port_.calls[i].flag, 1);
            ++i;
        }
        EXPECT_EQ(port_.calls[i].op, c.send);
        EXPECT_EQ(port_.calls[i].data, c.packet);
        EXPECT_EQ(port_.calls[i].timeoutMs, c.sendTimeoutMs);
        if (std::string(c.send) == "WritePacket") {
            EXPECT_EQ(port_.calls[i].flag, 1);
        }
        if (c.read) {
            EXPECT_EQ(port_.calls[i + 1].op, c.read);
            EXPECT_EQ(port_.calls[i + 1].timeoutMs, c.readTimeoutMs);
            EXPECT_EQ(port_.calls[i + 1].size, c.readSize);
        }
        if (c.takesAnswer) {
            EXPECT_EQ(port_.calls[i + 1].op, "ReadPacket");
            EXPECT_EQ(port_.calls[i + 1].timeoutMs, 5000u);
        }
        EXPECT_EQ(Logged(), Lines());

        // Sends that keep failing: three lines numbered from 0, no pauses, false.
        TearDown();
        SetUp();
        port_.writes = {false, false, false};
        EXPECT_FALSE(c.run(*loader_));
        EXPECT_EQ(Logged(), (Lines{Line(c.sendFail, 0), Line(c.sendFail, 1), Line(c.sendFail, 2)}));
        EXPECT_EQ(port_.Sends().size(), 3u);
        // The announcement is made once before the attempts and is not repeated for a resend.
        EXPECT_EQ(port_.Calls("Expect").size(), c.expected.empty() ? 0u : 1u);
        EXPECT_EQ(Elapsed(), 0u);

        // No port object at all: the same three send-failure lines.
        TearDown();
        SetUp();
        loader_->SetPort(nullptr);
        EXPECT_FALSE(c.run(*loader_));
        EXPECT_EQ(Logged(), (Lines{Line(c.sendFail, 0), Line(c.sendFail, 1), Line(c.sendFail, 2)}));

        // Raw data waits for no answer, and security mode does not mind a missing one, so neither
        // has a read failure to show.
        if (!c.read)
            continue;
        // A phone that does not answer: each attempt resends, then false.
        TearDown();
        SetUp();
        // Two silent attempts and an answer to the third: two trace lines, three sends and
        // success. With three silent attempts the exchange gives up.
        port_.Silence(2);
        port_.Reply({c.expected.empty() ? std::uint8_t{0x06} : c.expected[0]});
        EXPECT_TRUE(c.run(*loader_));
        EXPECT_EQ(Logged(), (Lines{Line(c.readFail, 0), Line(c.readFail, 1)}));
        EXPECT_EQ(port_.Sends().size(), 3u);
        TearDown();
        SetUp();
        port_.Silence(3);
        EXPECT_FALSE(c.run(*loader_));
        EXPECT_EQ(Logged(), (Lines{Line(c.readFail, 0), Line(c.readFail, 1), Line(c.readFail, 2)}));
    }
}

// The mode answer 18 has to be taken off the port by SecurityMode itself. Left there, it would be
// the first thing OpenMultiImage reads, and that call would fail.
TEST_F(DloaderTest, SecurityModeAnswerIsNotTakenForTheNextReply) {
    const unsigned char type = 5;
    port_.Reply({0x18});
    port_.Reply({0x1C, 0x00});
    EXPECT_TRUE(loader_->SecurityMode());
    EXPECT_TRUE(loader_->OpenMultiImage(&type, 1));
    EXPECT_EQ(Logged(), Lines());

    // A programmer that keeps quiet still gets its mode, without a failure line.
    TearDown();
    SetUp();
    port_.Silence(1);
    EXPECT_TRUE(loader_->SecurityMode());
    EXPECT_EQ(Logged(), Lines());
}

TEST_F(DloaderTest, FramedReplyThatRefusesTheCommandFails) {
    // A NAK's second byte is the high byte of its reason: read as a status it would say 0.
    const unsigned char type = 5;
    // The reason is 16 bits, high byte first: 00 06 is reason 6.
    port_.Reply({0x03, 0x00, 0x06});
    EXPECT_FALSE(loader_->OpenMultiImage(&type, 1));
    port_.Reply({0x03, 0x00, 0x07});
    EXPECT_FALSE(loader_->Write32(0x100, kData, 3));
    // 18 is the answer to a security mode command. As a reply to a stream write it counts as a
    // refusal and is logged as Bad Mode.
    port_.Reply({0x18});
    EXPECT_FALSE(loader_->StreamWrite(0, kData, 3));
    const unsigned char table[] = {1, 2};
    // A code without a text of its own is logged as its number.
    port_.Reply({0x13});
    EXPECT_FALSE(loader_->PartitionTable(table, 2));
    EXPECT_EQ(port_.Sends().size(), 4u);  // a refusal is final: nothing is resent
    EXPECT_EQ(Logged(), (Lines{"Execute Open multi-image cmd#0> NAK(0x06:Unknown/invalid command)",
                               "Execute Write cmd#0> NAK(0x07:Operation failed)",
                               "Execute Stream write cmd#0> Bad Mode",
                               "Execute Partition table cmd#0> 0x13"}));
}

TEST_F(DloaderTest, OpenMultiImageJudgesTheStatus) {
    struct Case {
        std::uint8_t status;
        bool result;
        // Null for a status that fails without a trace line, as 9 does.
        const char* line;
    } cases[] = {{0, true, nullptr},
                 {1, false, "Payload length exceeded, fail"},
                 {2, false, "No payload expected, fail"},
                 {3, false, "Payload required, fail"},
                 {4, false, "Block 0 write protected, fail"},
                 {9, false, nullptr}};
    const unsigned char payload[] = {0x0A, 'b', 'o', 'o', 't'};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.status));
        TearDown();
        SetUp();
        port_.Reply({0x1C, c.status});
        EXPECT_EQ(loader_->OpenMultiImage(payload, sizeof payload), c.result);
        EXPECT_EQ(Logged(), c.line ? Lines{c.line} : Lines{});
        // A bad status is final: the command was answered, so it is not sent again.
        EXPECT_EQ(port_.Sends().size(), 1u);
        // The text is sent with a zero byte added after it, so 5 payload bytes become 1 + 5 + 1 =
        // 7.
        EXPECT_EQ(port_.Sends()[0].data, (Bytes{0x1B, 0x0A, 'b', 'o', 'o', 't', 0x00}));
    }
}

// Status 1 means the table differs. The second attempt then sends the same table with the byte
// after the command changed from 00 to 01, which is the override.
TEST_F(DloaderTest, PartitionTableRetriesWithOverride) {
    const unsigned char table[] = {0xAA, 0x7E, 0xBB};
    port_.Reply({0x1A, 0x01});
    port_.Reply({0x1A, 0x00});
    EXPECT_TRUE(loader_->PartitionTable(table, sizeof table));
    auto sends = port_.Sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].data, (Bytes{0x19, 0x00, 0xAA, 0x7E, 0xBB}));
    EXPECT_EQ(sends[1].data, (Bytes{0x19, 0x01, 0xAA, 0x7E, 0xBB}));
    // Longer than the 2000 ms that the plain exchanges allow for a send.
    EXPECT_EQ(sends[0].timeoutMs, 5000u);
    EXPECT_EQ(port_.Calls("ReadPacket")[0].timeoutMs, 5000u);
    EXPECT_EQ(port_.Calls("Expect").size(), 2u);  // announced before every attempt
    EXPECT_EQ(port_.Calls("Expect")[1].data, Bytes{0x1A});
    // A differing table is resent at once; only a failed send or read costs a pause.
    EXPECT_EQ(Elapsed(), 0u);
    EXPECT_EQ(Logged(),
              (Lines{"Partition table differs, override is accepted", "Partition table accepted"}));
}

TEST_F(DloaderTest, PartitionTableEndings) {
    const unsigned char table[] = {0x01};
    struct Case {
        const char* name;
        // What each read yields in turn; nullopt is a read that gets no answer.
        std::vector<std::optional<Bytes>> replies;
        // Results of the sends in turn. Sends beyond the end of the list succeed, so an empty list
        // means no failures.
        std::vector<bool> writes;
        bool result;
        Lines lines;
        // Each failed send or read costs 200 ms. In the last case the first send fails and the
        // second attempt gets no answer, 200 + 200 = 400, and the third is accepted without a
        // pause. Three differing answers use up the attempts at no cost in time.
        std::uint32_t pausedMs;
    } cases[] = {
        {"differs every time",
         {Bytes{0x1A, 1}, Bytes{0x1A, 1}, Bytes{0x1A, 1}},
         {},
         false,
         Lines(3, "Partition table differs, override is accepted"),
         0},
        {"other status", {Bytes{0x1A, 2}}, {}, false, {"operation fail"}, 0},
        {"send fails then read fails then accepted",
         {std::nullopt, Bytes{0x1A, 0}},
         {false},
         true,
         {"Execute Write Partition table cmd fail[0]", "Execute Read Partition table cmd fail[1]",
          "Partition table accepted"},
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        port_.replies.assign(c.replies.begin(), c.replies.end());
        port_.writes.assign(c.writes.begin(), c.writes.end());
        EXPECT_EQ(loader_->PartitionTable(table, 1), c.result);
        EXPECT_EQ(Logged(), c.lines);
        EXPECT_EQ(Elapsed(), c.pausedMs);
    }
    // The pause comes before the trace line, not after it.
    TearDown();
    SetUp();
    port_.writes = {false};
    port_.Reply({0x1A, 0});
    ASSERT_TRUE(loader_->PartitionTable(table, 1));
    EXPECT_EQ(port_.Sends()[1].tick - port_.Sends()[0].tick, 200u);
}

// The result is true whatever happens, so a caller learns nothing from it about the phone's mode;
// only the trace lines tell.
TEST_F(DloaderTest, ChangeModeAlwaysMakesThreePasses) {
    // A phone that never answers.
    port_.Silence(3);
    EXPECT_TRUE(loader_->ChangeMode());
    auto sends = port_.Sends();
    ASSERT_EQ(sends.size(), 3u);
    for (const auto& s : sends) {
        EXPECT_EQ(s.data, Bytes{0x0C});
        // The other framed commands checked here pass 1 for this flag.
        EXPECT_EQ(s.flag, 0);
        EXPECT_EQ(s.timeoutMs, 2000u);
    }
    EXPECT_EQ(sends[1].tick - sends[0].tick, 100u);
    // Three passes of 100 ms each: the pause follows the last pass too, not just the gaps between
    // sends.
    EXPECT_EQ(Elapsed(), 300u);
    EXPECT_EQ(port_.Calls("Expect").size(), 1u);
    EXPECT_EQ(port_.Calls("Expect")[0].data, Bytes{0x0D});
    EXPECT_EQ(Logged(),
              (Lines{"Execute Read ChangeMode cmd fail[0]", "Execute Read ChangeMode cmd fail[1]",
                     "Execute Read ChangeMode cmd fail[2]"}));

    // Good, other and empty replies; a good one does not end the passes.
    TearDown();
    SetUp();
    port_.Reply({0x0D});
    port_.Reply({0x0E, 0x01});
    // An empty reply is neither success nor failure and leaves no trace line. The numbers in the
    // other two lines are decimal, 0D as 13 and 0E as 14.
    port_.Reply({});
    EXPECT_TRUE(loader_->ChangeMode());
    EXPECT_EQ(port_.Sends().size(), 3u);
    EXPECT_EQ(Logged(), (Lines{"ChangeMode cmd respond success data[13]",
                               "ChangeMode cmd respond failed data[14]"}));

    TearDown();
    SetUp();
    loader_->SetPort(nullptr);
    EXPECT_TRUE(loader_->ChangeMode());
    // Passes without a port still keep their pauses.
    EXPECT_EQ(Elapsed(), 300u);
    EXPECT_EQ(Logged(),
              (Lines{"Execute Write ChangeMode cmd fail[0]", "Execute Write ChangeMode cmd fail[1]",
                     "Execute Write ChangeMode cmd fail[2]"}));
}

TEST_F(DloaderTest, CheckModeSendsOnceAndPauses) {
    EXPECT_TRUE(loader_->CheckMode());
    ASSERT_EQ(port_.calls.size(), 1u);
    EXPECT_EQ(port_.calls[0].data, Bytes{0x06});
    EXPECT_EQ(port_.calls[0].flag, 1);
    EXPECT_EQ(Elapsed(), 100u);
    port_.writes = {false};
    // A failed send is only logged: the call returns true as before.
    EXPECT_TRUE(loader_->CheckMode());
    EXPECT_EQ(port_.calls.size(), 2u);  // no retry, no read
    EXPECT_EQ(Logged(), Lines{"Execute Write CheckMode cmd fail"});
}

// Limits follow from the packet size. A table has 2 bytes before it and 1022 + 2 = 1024; a
// multi-image payload has one before and one after, again 1024; Write32 has 1 + 4 + 2 = 7 bytes of
// header and 1017 + 7 = 1024. A stream block may be 2048 long and makes 2048 + 5 = 2053.
TEST_F(DloaderTest, DataThatDoesNotFitIsRefusedBeforeSending) {
    // Longer than any length passed below, so even the refused calls describe memory that exists.
    const std::vector<unsigned char> big(5000, 0x5A);
    struct Case {
        const char* name;
        std::function<bool(CDloader&)> run;
        bool result;
        std::size_t sentBytes;  // length of the packet that went out, 0 for none
        const char* line;
    } cases[] = {
        {"largest table", [&](CDloader& l) { return l.PartitionTable(big.data(), 1022); }, true,
         1024, "Partition table accepted"},
        {"table over", [&](CDloader& l) { return l.PartitionTable(big.data(), 1023); }, false, 0,
         "Partition table too long[1023 > 1022]"},
        {"largest payload", [&](CDloader& l) { return l.OpenMultiImage(big.data(), 1022); }, true,
         1024, nullptr},
        {"payload over", [&](CDloader& l) { return l.OpenMultiImage(big.data(), 1023); }, false, 0,
         "Open multi-image payload too long[1023 > 1022]"},
        {"largest block", [&](CDloader& l) { return l.StreamWrite(0, big.data(), 2048); }, true,
         2053, nullptr},
        {"block over", [&](CDloader& l) { return l.StreamWrite(0, big.data(), 2049); }, false, 0,
         "Stream write data too long[2049 > 2048]"},
        {"largest write", [&](CDloader& l) { return l.Write32(0, big.data(), 1017); }, true, 1024,
         nullptr},
        {"write over", [&](CDloader& l) { return l.Write32(0, big.data(), 1018); }, false, 0,
         "Write data too long[1018 > 1017]"},
        {"missing data", [&](CDloader& l) { return l.StreamWrite(0, nullptr, 4); }, false, 0,
         "Stream write data missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The same reply serves all the commands: each accepts 02 here, even those that announce
        // another code, and the zero after it passes as a good status.
        port_.Reply({0x02, 0x00});
        EXPECT_EQ(c.run(*loader_), c.result);
        auto sends = port_.Sends();
        if (c.sentBytes == 0) {
            EXPECT_TRUE(sends.empty());
        } else {
            ASSERT_EQ(sends.size(), 1u);
            EXPECT_EQ(sends[0].data.size(), c.sentBytes);
        }
        EXPECT_EQ(Logged(), c.line ? Lines{c.line} : Lines{});
    }
}

TEST_F(DloaderTest, SendRawSplitsAtTheStagingArea) {
    // 8292 bytes, which go out as pieces of 4096, 4096 and 100.
    std::vector<unsigned char> data(4096 * 2 + 100);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    // The second piece fails once and is resent alone.
    port_.writes = {true, false, true, true};
    EXPECT_TRUE(loader_->SendRaw(data.data(), static_cast<unsigned>(data.size())));
    auto sends = port_.Calls("WriteRaw");
    ASSERT_EQ(sends.size(), 4u);
    EXPECT_EQ(sends[0].data, Bytes(data.begin(), data.begin() + 4096));
    EXPECT_EQ(sends[1].data, Bytes(data.begin() + 4096, data.begin() + 8192));
    EXPECT_EQ(sends[2].data, sends[1].data);
    EXPECT_EQ(sends[3].data, Bytes(data.begin() + 8192, data.end()));
    // Attempts are counted for each piece anew: this was the second send overall, but the first
    // for its piece, hence 0. The pieces already sent are not repeated.
    EXPECT_EQ(Logged(), Lines{"Execute Write Write cmd fail[0]"});
}

TEST_F(DloaderTest, DestructionReleasesTheObjectOnlyWithALoadedModule) {
    // Without a module the loader must leave the port alone; the fixture still owns it and reads
    // its released flag afterwards.
    loader_.reset();
    EXPECT_FALSE(port_.released);  // no module: the object belongs to someone else

    auto loader = std::make_unique<CDloader>(log_);
    std::string error;
    // Any library that can be loaded will do; it only gives the loader a module to hold.
    void* module = platform::LoadModule("libm.so.6", &error);
    ASSERT_NE(module, nullptr) << error;
    loader->SetModule(module);
    loader->SetPort(&port_);
    loader.reset();
    EXPECT_TRUE(port_.released);
}

}  // namespace
