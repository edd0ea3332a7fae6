// The component as the station loads it (dlopen from beside the executable), driven over
// real pseudo-terminals with a scripted phone at the far end.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "dload/hdlc_port.h"
#include "platform/dynamic_library.h"
#include "pty_peer.h"
#include "tests/support/case_name.h"
#include "tests/support/scratch_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives the HDLC port through the factory and the interface that its library exports, with a
// PtyPeer playing the phone. A test links the peer's slave side into a scratch device folder,
// opens the matching COM number, exchanges wire bytes built by WireFrame, and checks both the data
// and GetLastErrorCode. The library and its factory are shared by the whole suite, while the
// device folder belongs to one test. Where bytes must already be waiting before the next call,
// WaitUnread comes first, so the outcome does not hang on how fast the pty delivers.
long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The object was created inside the loaded library, so it is ended by its own Release and not by
// delete. Every Port must be gone before the suite resets library_, because Release runs code from
// there.
struct PortDeleter {
    void operator()(IHDLCPort* p) const {
        if (p != nullptr)
            p->Release();
    }
};
using Port = std::unique_ptr<IHDLCPort, PortDeleter>;

// Gives 263 bytes: all 256 values, then runs of flags and escapes. 0x5E and 0x5D are what 0x7E and
// 0x7D become after an escape, so as plain data they must come through untouched.
Bytes EveryByteValue() {
    Bytes b;
    for (int i = 0; i < 256; ++i)
        b.push_back(static_cast<std::uint8_t>(i));
    b.insert(b.end(), {0x7E, 0x7E, 0x7D, 0x7D, 0x7E, 0x5E, 0x5D});
    return b;
}

// An empty result stands for a failed read as well as for an empty frame; callers that need the
// reason ask GetLastErrorCode.
Bytes ReadFrame(IHDLCPort& port, unsigned size, unsigned timeoutMs) {
    Bytes buf(size);
    unsigned got = 0;
    if (!port.ReadPacket(buf.data(), size, &got, timeoutMs))
        return {};
    buf.resize(got);
    return buf;
}

class PortComponentTest : public ::testing::Test {
  protected:
    // Runs once, before the first test. Each test calls through create_, so a missing library or
    // symbol has to be reported here.
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(library_.Load("PcomVeltraHDLCPort.dll", &error)) << error;
        create_ = reinterpret_cast<CreateObjectFn>(library_.Find(hdlcport::kCreateObjectSymbol));
        ASSERT_NE(create_, nullptr);
    }
    static void TearDownTestSuite() { library_.Reset(); }

    void SetUp() override {
        root_ = scratch_.path();
        ASSERT_EQ(mkdir((root_ + "/dev").c_str(), 0755), 0);
        // The port looks for its device nodes below this folder, so the variable must be set
        // before any OpenPort call.
        setenv("VARNEK_DEVICE_ROOT", root_.c_str(), 1);
    }
    // The environment belongs to the whole process, so the folder of a finished test must not stay
    // set for the next one.
    void TearDown() override { unsetenv("VARNEK_DEVICE_ROOT"); }

    // Makes the peer's terminal appear under a device name. A link of that name must not exist
    // yet, or symlink fails; a test that plugs a second phone into the same node removes the old
    // link first.
    void Plug(const std::string& node, const PtyPeer& peer) {
        ASSERT_EQ(symlink(peer.SlavePath().c_str(), (root_ + "/dev/" + node).c_str()), 0);
    }
    Port NewPort() { return Port(create_("IHDLCPort", 0)); }
    // A port opened on COM1 with a peer behind it.
    Port OpenOnCom1(const PtyPeer& peer) {
        Plug("ttyUSB0", peer);
        Port port = NewPort();
        // Only the low byte of the result is taken as the verdict. A fatal assertion cannot be
        // used in a function that returns a value, so after a failed open the port is still handed
        // back.
        EXPECT_TRUE(port && (port->OpenPort(1, 0, 0) & 0xFF));
        return port;
    }
    // The work is in a free function because the case lambdas outside the fixture need it too.
    static Bytes Read(IHDLCPort& port, unsigned size, unsigned timeoutMs) {
        return ReadFrame(port, size, timeoutMs);
    }

    static platform::DynamicLibrary library_;
    static CreateObjectFn create_;
    ScratchFolder scratch_{"varnek-hdlc"};
    std::string root_;
};

platform::DynamicLibrary PortComponentTest::library_;
CreateObjectFn PortComponentTest::create_ = nullptr;

TEST_F(PortComponentTest, CreateObjectAnswersOnlyItsInterface) {
    EXPECT_EQ(create_("IFastbootPort", 0), nullptr);
    EXPECT_EQ(create_("", 0), nullptr);
    EXPECT_EQ(create_(nullptr, 0), nullptr);
    Port port = NewPort();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->GetLastErrorCode(), 0);
    // Nothing works before the port is open, and nothing waits.
    const unsigned char probe = 0x0C;
    unsigned char buf[16];
    // A value other than zero shows that the failed read below really sets the count to 0.
    unsigned got = 99;
    auto start = Clock::now();
    EXPECT_FALSE(port->WritePacket(&probe, 1, 1000, 1));
    EXPECT_EQ(port->GetLastErrorCode(), EBADF);
    EXPECT_FALSE(port->ReadPacket(buf, sizeof buf, &got, 1000));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(port->ReadRaw(buf, sizeof buf, &got, 1000));
    // Three calls with time-outs of 1000 ms each end within 100 ms together, so none of them
    // waited.
    EXPECT_LT(MsSince(start), 100);
}

// Numbers 1 to 1000 stand for ttyUSB0 to ttyUSB999, the number less one; from 1001 on they stand
// for ttyACM, the number less 1001, so 1003 is ttyACM2.
TEST_F(PortComponentTest, ComNumberNamesTheTty) {
    struct Case {
        unsigned short com;
        const char* node;
    } cases[] = {
        {1, "ttyUSB0"}, {7, "ttyUSB6"}, {1000, "ttyUSB999"}, {1001, "ttyACM0"}, {1003, "ttyACM2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        PtyPeer peer;
        Plug(c.node, peer);
        Port port = NewPort();
        ASSERT_TRUE(port->OpenPort(c.com, 0, 0) & 0xFF);
        EXPECT_EQ(port->GetLastErrorCode(), 0);
        // Reading the marker back at the peer proves that the right terminal was opened, which a
        // successful open alone would not.
        const unsigned char marker[] = {'C', 'O', 'M'};
        ASSERT_TRUE(port->WriteRaw(marker, sizeof marker, 1000));
        EXPECT_EQ(peer.Receive(3, 1000), Bytes(marker, marker + 3));
        port->ClosePort();
        unlink((root_ + "/dev/" + c.node).c_str());
    }
}

TEST_F(PortComponentTest, OpenPortFailsAtOnceForMissingOrUnusableNodes) {
    // The temporary stream is closed at the end of the statement, so a complete regular file
    // stands at the node for COM2.
    std::ofstream(root_ + "/dev/ttyUSB1") << "not a terminal";
    struct Case {
        unsigned short com;
        // COM0 names no device, COM1 and COM1001 have no node, and COM2 is the plain file, which
        // is no terminal. One port object goes through all four, so a failed open must leave it
        // fit for another try.
        int error;
    } cases[] = {{0, ENODEV}, {1, ENOENT}, {2, ENOTTY}, {1001, ENOENT}};
    Port port = NewPort();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.com);
        auto start = Clock::now();
        EXPECT_FALSE(port->OpenPort(c.com, 0, 0) & 0xFF);
        EXPECT_EQ(port->GetLastErrorCode(), c.error);
        EXPECT_LT(MsSince(start), 100);
    }
}

TEST_F(PortComponentTest, WritePacketFramesEveryByteValue) {
    PtyPeer peer;
    Port port = OpenOnCom1(peer);
    const Bytes payload = EveryByteValue();
    for (int flag : {1, 0}) {
        SCOPED_TRACE(flag);
        ASSERT_TRUE(port->WritePacket(payload.data(), payload.size(), 2000, flag));
        // With flag 0 only the opening flag is left out; the closing one is sent either way.
        Bytes expected = WireFrame(payload, flag == 1);
        EXPECT_EQ(peer.Receive(expected.size(), 2000), expected);
    }
    // The constant probe of the port wait is the framed one-byte packet 0x0C.
    const unsigned char probe = 0x0C;
    ASSERT_TRUE(port->WritePacket(&probe, 1, 2000, 0));
    // The CRC of 0x0C is 0x3A14 and goes out low byte first, as 0x14 0x3A.
    EXPECT_EQ(peer.Receive(4, 1000), (Bytes{0x0C, 0x14, 0x3A, 0x7E}));
    ASSERT_TRUE(port->WritePacket(&probe, 1, 2000, 1));
    EXPECT_EQ(peer.Receive(5, 1000), (Bytes{0x7E, 0x0C, 0x14, 0x3A, 0x7E}));
    // Nothing may follow the expected bytes, such as a second closing flag.
    EXPECT_TRUE(peer.Drain(20).empty());
}

TEST_F(PortComponentTest, ReadPacketKeepsGoodFramesAndDropsNoise) {
    PtyPeer peer;
    Port port = OpenOnCom1(peer);
    const Bytes a = EveryByteValue();
    const Bytes b = {0x02};
    const Bytes nak = {0x03, 0x00, 0x06};
    Bytes badCrc = WireFrame({0x1C, 0x00});
    // One changed bit in the last byte before the closing flag spoils the CRC and leaves the
    // framing as it is.
    badCrc[badCrc.size() - 2] ^= 0x01;
    Bytes aborted = {0x7E, 0x1C, 0x00, 0x7D, 0x7E};  // escape right before a flag

    Bytes wire = {'j', 'u', 'n', 'k'};
    for (const Bytes& part : {WireFrame(a), Bytes{0x00, 0xFF, 0x13}, badCrc, aborted,
                              Bytes{0x7E, 0x7E, 0x7E}, WireFrame(b, false), WireFrame(nak)})
        wire.insert(wire.end(), part.begin(), part.end());
    peer.Send(wire);

    // This read has to come before the announcement: the frame starts with 0x00, so it would be
    // dropped as a late answer once 0x02 is announced.
    EXPECT_EQ(Read(*port, 1024, 2000), a);
    // An announced reply does not hide a refusal: the NAK still reaches the caller.
    ASSERT_TRUE(port->SetExpectedReply(b.data(), 1, 1));
    EXPECT_EQ(Read(*port, 1024, 2000), b);
    EXPECT_EQ(port->GetLastErrorCode(), 0);
    EXPECT_EQ(Read(*port, 1024, 2000), nak);
    // The short read shows that none of the noise was kept as a frame.
    EXPECT_TRUE(Read(*port, 1024, 50).empty());
    EXPECT_EQ(port->GetLastErrorCode(), ETIMEDOUT);
}

TEST_F(PortComponentTest, AnswerNobodyReadIsNotTakenForTheNextOne) {
    PtyPeer peer;
    Port port = OpenOnCom1(peer);
    // The answer to a command whose reply is never read, then a half-read second frame.
    peer.Send(WireFrame({0x18}));
    peer.Send(WireFrame({0x0D}));
    // Both on the line before the read, however slowly the pty hands them on.
    ASSERT_TRUE(peer.WaitUnread(WireFrame({0x18}).size() + WireFrame({0x0D}).size(), 5000));
    ASSERT_EQ(Read(*port, 1024, 2000), Bytes({0x18}));  // one frame read, one left queued
    peer.Send(WireFrame({0x0D}));
    // On the line before the packet goes out, however slowly the pty hands it on.
    ASSERT_TRUE(peer.WaitUnread(WireFrame({0x0D}).size(), 5000));

    const Bytes open = {0x1B, 0x05, 0x00};
    // This write has to discard two leftovers: the frame queued inside the port and the one still
    // waiting on the line.
    ASSERT_TRUE(port->WritePacket(open.data(), open.size(), 2000, 1));
    EXPECT_EQ(peer.Receive(WireFrame(open).size(), 2000), WireFrame(open));
    peer.Send(WireFrame({0x1C, 0x00}));
    EXPECT_EQ(Read(*port, 1024, 2000), Bytes({0x1C, 0x00}));
}

// After an announcement, frames that neither start with the announced bytes nor refuse the
// command are late answers to earlier packets: dropped, and the read goes on for the rest of
// its time-out. Each case puts its frames on the line at once, then reads.
struct ExpectedCase {
    const char* name;
    // The bytes a reply must start with; an empty pattern announces nothing.
    Bytes pattern;
    std::vector<Bytes> sent;
    // What each read in turn hands out; an empty entry is a read that times out.
    std::vector<Bytes> reads;
    bool reopen = false;  // the port is opened again after the announcement
};
VARNEK_CASE_NAME(ExpectedCase)

class PortExpectedReplyTest : public PortComponentTest,
                              public ::testing::WithParamInterface<ExpectedCase> {};

TEST_P(PortExpectedReplyTest, LateAnswersAreNotTakenForTheAnnouncedOne) {
    const ExpectedCase& c = GetParam();
    PtyPeer peer;
    Port port = OpenOnCom1(peer);
    // An empty pattern is a valid call too and must succeed.
    ASSERT_TRUE(port->SetExpectedReply(c.pattern.data(), c.pattern.size(), 1));
    if (c.reopen) {
        ASSERT_TRUE(port->OpenPort(1, 0, 0) & 0xFF);
    }
    Bytes wire;
    for (const Bytes& frame : c.sent) {
        const Bytes one = WireFrame(frame);
        wire.insert(wire.end(), one.begin(), one.end());
    }
    peer.Send(wire);
    // All frames are waiting before the first read, so a read that times out has seen the late
    // answers and dropped them.
    ASSERT_TRUE(peer.WaitUnread(wire.size(), 5000));
    for (const Bytes& want : c.reads) {
        if (!want.empty()) {
            EXPECT_EQ(Read(*port, 1024, 5000), want);
            continue;
        }
        constexpr unsigned kTimeout = 200;
        unsigned char buf[1024];
        unsigned got = 0;
        const auto start = Clock::now();
        EXPECT_FALSE(port->ReadPacket(buf, sizeof buf, &got, kTimeout));
        // A dropped frame must not end the read early; the whole time-out has to pass although
        // frames did arrive.
        EXPECT_GE(MsSince(start), static_cast<long>(kTimeout));
        EXPECT_EQ(port->GetLastErrorCode(), ETIMEDOUT);
    }
}

const Bytes kVersion = {0x0D, 0x03, 'V', '1', '0'};
// Starts with 0x08 like the write answers, so the one-byte pattern 0x08 accepts it.
const Bytes kParameters = {0x08, 0x08, 0x01, 0x04, 0x00};
// The four bytes after 0x08 hold an address, low byte first: 00 01 00 00 is 0x100. It differs from
// the answer for address 0 in a single byte, so the whole pattern has to be compared.
const Bytes kWriteAt100 = {0x08, 0x00, 0x01, 0x00, 0x00};
const Bytes kWriteAt0 = {0x08, 0x00, 0x00, 0x00, 0x00};

// A frame shorter than the pattern is no match even when all its bytes agree, as 08 00 01 shows.
// The announcement also outlives its first match: in the third case kVersion is still dropped
// between the two frames that start with 0x02. Frames starting with 0x03, 0x18, 0x13 or 0x42 get
// through under a pattern of 0x1C.
const ExpectedCase kExpectedCases[] = {
    {.name = "ProbeAnswersBeforeTheParameters",
     .pattern = {0x08},
     .sent = {kVersion, kVersion, {0x02}, kParameters},
     .reads = {kParameters}},
    {.name = "StreamWriteAnswerForAnotherAddress",
     .pattern = kWriteAt100,
     .sent = {kWriteAt0, {0x08, 0x00, 0x01}, kWriteAt100},
     .reads = {kWriteAt100}},
    {.name = "LateAnswerQueuedBehindTheFirst",
     .pattern = {0x02},
     .sent = {{0x02}, kVersion, {0x02, 0x01}},
     .reads = {{0x02}, {0x02, 0x01}}},
    {.name = "RefusalsStillReachTheCaller",
     .pattern = {0x1C},
     .sent = {kVersion, {0x03, 0x00, 0x05}, {0x18}, {0x13, 0x01}, {0x42}, {0x1C, 0x00}},
     .reads = {{0x03, 0x00, 0x05}, {0x18}, {0x13, 0x01}, {0x42}, {0x1C, 0x00}}},
    {.name = "OnlyLateAnswersWaitOutTheTimeOut",
     .pattern = {0x02},
     .sent = {kVersion, kParameters},
     .reads = {{}}},
    {.name = "NothingAnnouncedTakesAnyFrame",
     .pattern = {},
     .sent = {kVersion},
     .reads = {kVersion}},
    {.name = "OpeningForgetsTheAnnouncement",
     .pattern = {0x02},
     .sent = {kVersion},
     .reads = {kVersion},
     .reopen = true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PortExpectedReplyTest, ::testing::ValuesIn(kExpectedCases),
                         [](const ::testing::TestParamInfo<ExpectedCase>& info) {
                             return std::string(info.param.name);
                         });

// The port drops input only when an answer may have been missed; each case leaves such an
// answer on the line before the next packet, whose own answer must be the one read.
struct StaleCase {
    const char* name;
    // A plain function pointer, so the lambdas can capture nothing and get the port and the peer
    // as arguments. A fatal assertion inside one leaves only the lambda; the test body still goes
    // on.
    void (*leave)(IHDLCPort& port, PtyPeer& peer);
};
VARNEK_CASE_NAME(StaleCase)

class PortStaleTest : public PortComponentTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(PortStaleTest, MissedAnswerIsNotTakenForTheNextOne) {
    PtyPeer peer;
    Port port = OpenOnCom1(peer);
    GetParam().leave(*port, peer);

    const Bytes open = {0x1B, 0x05, 0x00};
    // No reply has been announced here, so the stale answer can be kept out only by what the port
    // discards when it writes.
    ASSERT_TRUE(port->WritePacket(open.data(), open.size(), 2000, 1));
    EXPECT_EQ(peer.Receive(WireFrame(open).size(), 5000), WireFrame(open));
    peer.Send(WireFrame({0x1C, 0x00}));
    EXPECT_EQ(Read(*port, 1024, 5000), Bytes({0x1C, 0x00}));
}

const StaleCase kStaleCases[] = {
    {"AnswerAfterItsTimeOut",
     [](IHDLCPort& port, PtyPeer& peer) {
         const Bytes write = {0x07, 0x00, 0x00, 0x00, 0x00, 0xAA};
         ASSERT_TRUE(port.WritePacket(write.data(), write.size(), 2000, 1));
         ASSERT_EQ(peer.Receive(WireFrame(write).size(), 5000), WireFrame(write));
         unsigned char buf[64];
         unsigned got = 0;
         // The read gives up after 20 ms with nothing sent yet; the answer follows only after
         // that, when nobody is waiting for it.
         ASSERT_FALSE(port.ReadPacket(buf, sizeof buf, &got, 20));
         const Bytes late = WireFrame({0x08, 0x00, 0x00, 0x00, 0x00});
         peer.Send(late);
         ASSERT_TRUE(peer.WaitUnread(late.size(), 5000));
     }},
    {"AnswerNeverRead",
     [](IHDLCPort& port, PtyPeer& peer) {
         const Bytes security = {0x17, 0x01};
         ASSERT_TRUE(port.WritePacket(security.data(), security.size(), 2000, 1));
         ASSERT_EQ(peer.Receive(WireFrame(security).size(), 5000), WireFrame(security));
         const Bytes answer = WireFrame({0x18, 0x01});
         peer.Send(answer);
         ASSERT_TRUE(peer.WaitUnread(answer.size(), 5000));
     }},
    {"AnswerToRawBytes",
     [](IHDLCPort& port, PtyPeer& peer) {
         const Bytes go = {0x05, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00};
         // Raw bytes can be answered as well, so WriteRaw has to leave the port expecting stale
         // input just as WritePacket does.
         ASSERT_TRUE(port.WriteRaw(go.data(), go.size(), 2000));
         ASSERT_EQ(peer.Receive(go.size(), 5000), go);
         const Bytes answer = WireFrame({0x02});
         peer.Send(answer);
         ASSERT_TRUE(peer.WaitUnread(answer.size(), 5000));
     }},
    {"HalfAFrameAfterTheAnswer",
     [](IHDLCPort& port, PtyPeer& peer) {
         const Bytes hello = {0x01};
         ASSERT_TRUE(port.WritePacket(hello.data(), hello.size(), 2000, 1));
         ASSERT_EQ(peer.Receive(WireFrame(hello).size(), 5000), WireFrame(hello));
         Bytes wire = WireFrame({0x02});
         const Bytes second = WireFrame({0x1C, 0x00});
         wire.insert(wire.end(), second.begin(), second.end() - 2);  // its end comes later
         peer.Send(wire);
         // The first frame is handed out while the start of the second stays in the port. Its last
         // two bytes arrive afterwards, so the stale frame lies partly in the port and partly on
         // the line.
         ASSERT_EQ(ReadFrame(port, 1024, 5000), Bytes({0x02}));
         const Bytes rest(second.end() - 2, second.end());
         peer.Send(rest);
         ASSERT_TRUE(peer.WaitUnread(rest.size(), 5000));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, PortStaleTest, ::testing::ValuesIn(kStaleCases),
                         [](const ::testing::TestParamInfo<StaleCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PortComponentTest, FrameLongerThanTheBufferIsDroppedNotWrittenPast) {
    PtyPeer peer;
    Port port = OpenOnCom1(peer);
    // The payload is one byte more than the 8 that the read below allows, and takes 18 bytes on
    // the wire.
    Bytes wire = WireFrame(Bytes(9, 0x7E));  // nine bytes, all escaped on the wire
    // Sixteen bytes on the wire but eight once decoded, so it fits: the size limit applies to the
    // payload.
    Bytes fits = WireFrame(Bytes(8, 0x7D));
    wire.insert(wire.end(), fits.begin(), fits.end());
    peer.Send(wire);

    unsigned char buf[8 + 16];
    // The 16 bytes behind the announced size act as a guard; any write past the limit changes the
    // pattern.
    std::memset(buf, 0xAA, sizeof buf);
    unsigned got = 0;
    // The port is told 8 although the array holds 24. The long frame must not fail the call: the
    // same read goes on to the frame that fits.
    ASSERT_TRUE(port->ReadPacket(buf, 8, &got, 2000));
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(Bytes(buf, buf + 8), Bytes(8, 0x7D));
    for (std::size_t i = 8; i < sizeof buf; ++i)
        ASSERT_EQ(buf[i], 0xAA) << i;
}

TEST_F(PortComponentTest, FrameSplitAcrossManyReadsArrivesWhole) {
    PtyPeer peer;
    Port port = OpenOnCom1(peer);
    const Bytes payload = EveryByteValue();
    const Bytes wire = WireFrame(payload);
    std::thread phone([&] {
        // Seven bytes at a time makes roughly 40 pieces, so one ReadPacket call has to gather the
        // frame from many small arrivals.
        for (std::size_t i = 0; i < wire.size(); i += 7) {
            peer.Send(Bytes(wire.begin() + i, wire.begin() + std::min(i + 7, wire.size())));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Bytes got = Read(*port, 1024, 3000);
    // The thread uses peer and wire by reference, so it must end before they do. Nothing fatal may
    // stand between its start and the join, since destroying a thread that is still joinable ends
    // the process.
    phone.join();
    EXPECT_EQ(got, payload);
}

TEST_F(PortComponentTest, RawBytesPassUnchangedAndAtMostTheBufferSize) {
    PtyPeer peer;
    Port port = OpenOnCom1(peer);
    Bytes wire = EveryByteValue();  // flags and escapes included, no framing applied
    peer.Send(wire);

    unsigned char buf[1024];
    unsigned got = 0;
    auto start = Clock::now();
    ASSERT_TRUE(port->ReadRaw(buf, 48, &got, 3000));
    EXPECT_LT(MsSince(start), 1000);  // a full buffer returns without waiting out the time-out
    ASSERT_EQ(got, 48u);
    EXPECT_EQ(Bytes(buf, buf + 48), Bytes(wire.begin(), wire.begin() + 48));
    // The remaining 215 bytes do not fill the buffer; a raw read that got only part of its size
    // still succeeds and reports the count.
    ASSERT_TRUE(port->ReadRaw(buf, sizeof buf, &got, 100));
    EXPECT_EQ(Bytes(buf, buf + got), Bytes(wire.begin() + 48, wire.end()));

    ASSERT_TRUE(port->WriteRaw(wire.data(), wire.size(), 1000));
    EXPECT_EQ(peer.Receive(wire.size(), 1000), wire);
}

TEST_F(PortComponentTest, TimeOutsAreHonoured) {
    PtyPeer peer;
    Port port = OpenOnCom1(peer);
    unsigned char buf[1024];
    unsigned got = 0;
    constexpr unsigned kTimeout = 80;
    // Upper bounds leave room for a loaded 2-core machine under the sanitizers (230 ms was
    // once exceeded there); the point is that nothing returns early or waits without end.
    constexpr long kSlack = 2000;

    auto start = Clock::now();
    EXPECT_FALSE(port->ReadPacket(buf, sizeof buf, &got, kTimeout));
    long ms = MsSince(start);
    EXPECT_GE(ms, static_cast<long>(kTimeout));
    EXPECT_LT(ms, kTimeout + kSlack);
    EXPECT_EQ(port->GetLastErrorCode(), ETIMEDOUT);

    start = Clock::now();
    EXPECT_FALSE(port->ReadRaw(buf, sizeof buf, &got, kTimeout));
    ms = MsSince(start);
    EXPECT_GE(ms, static_cast<long>(kTimeout));
    EXPECT_LT(ms, kTimeout + kSlack);

    // A phone that stops reading: the packet cannot go out, the write gives up in time.
    Bytes big(256 * 1024, 0x55);
    start = Clock::now();
    EXPECT_FALSE(port->WritePacket(big.data(), big.size(), kTimeout, 1));
    ms = MsSince(start);
    EXPECT_GE(ms, static_cast<long>(kTimeout));
    EXPECT_LT(ms, kTimeout + kSlack);
    EXPECT_EQ(port->GetLastErrorCode(), ETIMEDOUT);

    // A slow reply is still taken when it comes within the time-out.
    peer.Drain(20);
    std::thread phone([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        peer.Send(WireFrame({0x08}));
    });
    EXPECT_EQ(Read(*port, 1024, 2000), Bytes{0x08});
    phone.join();
}

// The answer to a packet just written is awaited in one blocking read bounded by the tty's
// VTIME (whole tenths of a second), then by a poll for the rest of the time-out: each way out
// of that wait ends it as a poll alone did.
TEST_F(PortComponentTest, TheWaitForAnAnswerEndsWithItsAnswerItsTimeOutOrTheHangUp) {
    constexpr long kSlack = 2000;  // a loaded 2-core machine under the sanitizers
    const unsigned char probe = 0x0C;
    unsigned char buf[1024];
    unsigned got = 0;
    struct Case {
        const char* name;
        unsigned timeoutMs;
        int answerAfterMs;  // -1: never
        bool hangUp;
    };
    // 30000 ms is 300 tenths, more than the 255 that fit into VTIME, which is one unsigned byte.
    // 250 ms is no whole number of tenths, so part of that wait is left to the poll.
    const Case cases[] = {
        {"answer within the first tenths", 2000, 40, false},
        {"time-out longer than VTIME can hold", 30000, 100, false},
        {"no answer", 250, -1, false},
        {"hang-up", 5000, 50, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((root_ + "/dev/ttyUSB0").c_str());  // the last case's phone
        PtyPeer peer;
        Port port = OpenOnCom1(peer);
        // The blocking wait applies to an answer that follows a packet just written, so each case
        // has to write first.
        ASSERT_TRUE(port->WritePacket(&probe, 1, 1000, 1));
        ASSERT_EQ(peer.Receive(WireFrame({0x0C}).size(), 1000), WireFrame({0x0C}));
        std::thread phone([&] {
            if (c.answerAfterMs < 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.answerAfterMs));
            if (c.hangUp)
                peer.Hangup();
            else
                peer.Send(WireFrame({0x0D}));
        });
        const auto start = Clock::now();
        const bool read = port->ReadPacket(buf, sizeof buf, &got, c.timeoutMs);
        const long ms = MsSince(start);
        // The thread is joined before the first assertion, because a fatal one would return while
        // it is still joinable.
        phone.join();
        if (c.answerAfterMs >= 0 && !c.hangUp) {
            ASSERT_TRUE(read);
            EXPECT_EQ(Bytes(buf, buf + got), Bytes{0x0D});
            // In the case of 30000 ms the limit is 2100 ms, so the answer must end the wait and
            // not merely be found when it is over.
            EXPECT_LT(ms, c.answerAfterMs + kSlack);
        } else if (c.hangUp) {
            EXPECT_FALSE(read);
            // A hang-up must show an error of its own, so a caller can tell a lost phone from a
            // silent one.
            EXPECT_NE(port->GetLastErrorCode(), ETIMEDOUT);
            EXPECT_NE(port->GetLastErrorCode(), 0);
            EXPECT_LT(ms, 1000);
        } else {
            EXPECT_FALSE(read);
            EXPECT_EQ(port->GetLastErrorCode(), ETIMEDOUT);
            EXPECT_GE(ms, static_cast<long>(c.timeoutMs));
            EXPECT_LT(ms, c.timeoutMs + kSlack);
        }
    }
}

TEST_F(PortComponentTest, OpenPortReopensAndKeepsOthersOff) {
    PtyPeer peer;
    Port port = OpenOnCom1(peer);
    // Half a frame read before the reopen must not stick to the next frame.
    peer.Send({0x7E, 0x02, 0x7D});
    unsigned char buf[64];
    unsigned got = 0;
    // The short read pulls the half frame into the port, so the reopen has to clear the port's own
    // state as well as the line.
    EXPECT_FALSE(port->ReadPacket(buf, sizeof buf, &got, 30));
    ASSERT_TRUE(port->OpenPort(1, 0, 0) & 0xFF);
    // Sent without an opening flag, so nothing else separates it from the old bytes; an escape
    // left pending would turn 0x02 into 0x22.
    peer.Send(WireFrame({0x02}, false));
    EXPECT_EQ(Read(*port, 1024, 1000), Bytes{0x02});

    Port other = NewPort();
    // While one object holds the terminal, a second one is refused with EBUSY, even within the
    // same process.
    EXPECT_FALSE(other->OpenPort(1, 0, 0) & 0xFF);
    EXPECT_EQ(other->GetLastErrorCode(), EBUSY);
    // A reopen while the other object keeps trying still succeeds.
    ASSERT_TRUE(port->OpenPort(1, 0, 0) & 0xFF);
    port->ClosePort();
    // The object that was refused before can now open the port, since ClosePort gave up the hold.
    ASSERT_TRUE(other->OpenPort(1, 0, 0) & 0xFF);
    peer.Send(WireFrame({0x16}));
    EXPECT_EQ(Read(*other, 1024, 1000), Bytes{0x16});
}

TEST_F(PortComponentTest, VanishedPhoneMakesEveryCallFailFast) {
    PtyPeer peer;
    Port port = OpenOnCom1(peer);
    peer.Send(WireFrame({0x0C}));
    // A good exchange first shows that the failures below come from the hang-up and not from a bad
    // open.
    EXPECT_EQ(Read(*port, 1024, 1000), Bytes{0x0C});

    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.Hangup();
    });
    unsigned char buf[1024];
    unsigned got = 0;
    auto start = Clock::now();
    EXPECT_FALSE(port->ReadPacket(buf, sizeof buf, &got, 5000));
    unplug.join();
    EXPECT_LT(MsSince(start), 1000);
    // The first failure sets the code, and the later calls must report the same one.
    const int gone = port->GetLastErrorCode();
    EXPECT_NE(gone, 0);
    EXPECT_NE(gone, ETIMEDOUT);

    start = Clock::now();
    const unsigned char probe = 0x0C;
    EXPECT_FALSE(port->WritePacket(&probe, 1, 5000, 1));
    EXPECT_EQ(port->GetLastErrorCode(), gone);
    EXPECT_FALSE(port->WriteRaw(&probe, 1, 5000));
    EXPECT_FALSE(port->ReadRaw(buf, sizeof buf, &got, 5000));
    EXPECT_FALSE(port->ReadPacket(buf, sizeof buf, &got, 5000));
    EXPECT_EQ(port->GetLastErrorCode(), gone);
    // Opening again cannot succeed either while the far end is gone.
    EXPECT_FALSE(port->OpenPort(1, 0, 0) & 0xFF);
    // Four calls with time-outs of 5000 ms and one open have to end within 100 ms together, so
    // none may wait on a dead line.
    EXPECT_LT(MsSince(start), 100);
}

}  // namespace
