// The emergency-download phones as a host sees them through a real pty: the Sahara and DMSS
// boot ROMs, the streaming programmer, the reset into the next mode, and the faults.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/clock.h"
#include "station_fixture.h"
#include "tests/support/case_name.h"

namespace simtest {
namespace {

using host::Bytes;

// Each fault reads "port:fault", where the port counts from 1 while Tty counts from 0.
// helloOnReopen says which behaviour the second open must show.
struct HelloCase {
    const char* name;
    std::vector<std::string> faults;
    bool helloOnReopen;
};
VARNEK_CASE_NAME(HelloCase)

class SaharaHello : public StationTest, public ::testing::WithParamInterface<HelloCase> {};

// A real boot ROM says Hello once per enumeration: a later open finds the exchange where the
// last opener left it, and a Hello response then still starts the transfer. With helloopen
// the ROM starts over on every open. Nothing stale is ever left for the next opener.
TEST_P(SaharaHello, ComesOncePerEnumerationUnlessToldOtherwise) {
    ASSERT_EQ(Start("sahara", GetParam().faults), "");
    {
        // The block closes this port before the second open, which is the event under test.
        host::Serial port(Tty(0));
        ASSERT_TRUE(port.Ok());
        port.Exclusive();  // as serial code often does; the next open must still work
        Bytes hello = port.Read(48, 3000);
        ASSERT_EQ(hello.size(), 48u);
        // Words are little-endian: the first is the Hello command, the second the packet's own
        // length, which must match the 48 bytes read.
        EXPECT_EQ(host::Word(hello, 0), 1u);
        EXPECT_EQ(host::Word(hello, 1), 48u);
        // Silence after the 48 bytes shows that the Hello came once and was not repeated.
        EXPECT_TRUE(port.Drain(200).empty());
    }
    host::Serial port(Tty(0));
    ASSERT_TRUE(port.Ok());
    if (GetParam().helloOnReopen) {
        Bytes hello = port.Read(48, 3000);
        ASSERT_EQ(hello.size(), 48u);
        EXPECT_EQ(host::Word(hello, 0), 1u);
        EXPECT_TRUE(port.Drain(200).empty());
    } else {
        // No second Hello may come within 300 ms, although the port was closed and opened again.
        EXPECT_TRUE(port.Drain(300).empty());
    }
    // In both cases no Hello is waiting at this point, so the transfer has to start from the
    // host's response alone.
    SaharaTranscript t = ServeSahara(port, Programmer(13, 5000), false);
    EXPECT_TRUE(t.doneAnswered);
    EXPECT_EQ(t.endStatus, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sahara, SaharaHello,
                         ::testing::Values(HelloCase{"OncePerEnumeration", {}, false},
                                           HelloCase{"OnEveryOpen", {"1:helloopen"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Differs from the reopen case above in that the first opener never reads: the Hello is lost with
// it, and the second opener must still be served without one.
TEST_F(StationTest, SaharaServesAHostThatAnsweredTheHelloOfAnEarlierOpen) {
    ASSERT_EQ(Start("sahara"), "");
    {
        // Its Hello goes with this opener's unread input.
        host::Serial unread(Tty(0));
        ASSERT_TRUE(unread.Ok());
    }
    host::Serial port(Tty(0));
    Bytes image = Programmer(13, 5000);
    SaharaTranscript t = ServeSahara(port, image, false);
    EXPECT_TRUE(t.doneAnswered);
    EXPECT_EQ(t.endStatus, 0u);
}

// headerId goes into the image header and must come back in every read request. body counts the
// bytes after the 40-byte header, so 10,000 makes an image of 10,040. lastFirst says that the
// image's final part is asked for right after the header.
struct SaharaCase {
    const char* name;
    std::vector<std::string> faults;
    std::uint32_t headerId;
    std::size_t body;
    bool lastFirst;
};
VARNEK_CASE_NAME(SaharaCase)

class SaharaOrder : public StationTest, public ::testing::WithParamInterface<SaharaCase> {};

// Checks the order of the requests, the recorded copy and the start of the programmer in one
// session. An image of 10,040 bytes passes, for instance, with the requests (0, 40), (40, 4096),
// (4136, 4096) and (8232, 1808).
TEST_P(SaharaOrder, ProgrammerIsReadInTheAskedOrderAndThenRuns) {
    const SaharaCase& c = GetParam();
    ASSERT_EQ(Start("sahara", c.faults), "");
    Bytes image = Programmer(c.headerId, c.body);
    host::Serial port(Tty(0));
    SaharaTranscript t = ServeSahara(port, image);
    ASSERT_TRUE(t.helloOk);
    ASSERT_TRUE(t.ended);
    EXPECT_EQ(t.endStatus, 0u);
    EXPECT_TRUE(t.doneAnswered);
    for (std::uint32_t id : t.ids)
        EXPECT_EQ(id, c.headerId);

    // The header first, then every other byte once, in chunks of at most 4,096.
    ASSERT_FALSE(t.requests.empty());
    EXPECT_EQ(t.requests[0], std::make_pair(0u, 40u));
    // The header request is checked by itself, so the loops below see only requests for the body.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rest(t.requests.begin() + 1,
                                                              t.requests.end());
    for (auto [offset, length] : rest)
        EXPECT_LE(length, 4096u);
    if (c.lastFirst && rest.size() > 1) {
        // The first body request must reach the end of the image, as (8232, 1808) does for 10,040
        // bytes. The rotation then moves it to the back, so that one check of file order serves
        // both cases.
        EXPECT_EQ(rest.front().first + rest.front().second, image.size());
        std::rotate(rest.begin(), rest.begin() + 1, rest.end());
    }
    // Each request must begin where the one before ended, so a gap, an overlap or a repeated part
    // fails. With a header-only image the loop does not run and 40 is already the image size.
    std::uint32_t expected = 40;
    for (auto [offset, length] : rest) {
        EXPECT_EQ(offset, expected);
        expected = offset + length;
    }
    EXPECT_EQ(expected, image.size());
    // The requests alone do not prove that the data arrived; the station's record must equal the
    // image byte for byte.
    EXPECT_EQ(host::ReadFile(Record("1", "programmer.bin")),
              std::string(image.begin(), image.end()));

    // The programmer speaks the streaming protocol on the same port.
    auto hello = port.Exchange(host::StreamingHello());
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ((*hello)[0], 0x02);
}

// The imageid fault changes the id the phone accepts; the other cases use 13. HeaderOnly is the
// edge where no body request may follow.
INSTANTIATE_TEST_SUITE_P(
    Sahara, SaharaOrder,
    ::testing::Values(SaharaCase{"FileOrder", {}, 13, 10000, false},
                      SaharaCase{"LastPartFirst", {"1:lastfirst"}, 13, 10000, true},
                      SaharaCase{"OtherImageId", {"1:imageid=0x21"}, 0x21, 4096, false},
                      SaharaCase{"HeaderOnly", {}, 13, 0, false}),
    [](const auto& info) { return info.param.name; });

// Without an imageid fault the phone takes id 13, so 12 must end the transfer with a non-zero
// status.
TEST_F(StationTest, SaharaRefusesAnImageOfAnotherIdAndDoesNotRunIt) {
    ASSERT_EQ(Start("sahara"), "");
    host::Serial port(Tty(0));
    SaharaTranscript t = ServeSahara(port, Programmer(12, 5000));
    ASSERT_TRUE(t.ended);
    EXPECT_NE(t.endStatus, 0u);
    EXPECT_EQ(t.requests.size(), 1u);  // the header told enough
    // A running programmer would answer this Hello, so 300 ms without a reply shows that the image
    // was not started.
    EXPECT_FALSE(port.Exchange(host::StreamingHello(), 300).has_value());
}

// Walks through one boot ROM session on one port: probe, parameters, writes by address, three
// refusals, then the jump. The order matters, since the jump hands the port to the programmer.
TEST_F(StationTest, DmssAnswersTheProbeAndKeepsBytesAtTheirAddresses) {
    ASSERT_EQ(Start("dmss"), "");
    host::Serial port(Tty(0));
    ASSERT_TRUE(port.Ok());
    // The version request framed by hand, first without the opening flag.
    ASSERT_TRUE(port.Write({0x0C, 0x14, 0x3A, 0x7E}));
    ASSERT_TRUE(port.Write({0x7E, 0x0C, 0x14, 0x3A, 0x7E}));
    ASSERT_TRUE(port.Write({0x7E, 0x0C, 0x14, 0x3A, 0x7E}));
    // Several probes may bring several replies. Draining them all keeps a late one from being
    // taken as the answer to the next Exchange.
    Bytes reply = port.Drain(300);
    ASSERT_GE(reply.size(), 3u);
    // A reply may begin with a flag or directly with its command byte.
    EXPECT_TRUE(reply[0] == 0x0D || (reply[0] == 0x7E && reply[1] == 0x0D));
    EXPECT_EQ(reply.back(), 0x7E);

    auto parameters = port.Exchange({0x07});
    ASSERT_TRUE(parameters.has_value());
    EXPECT_EQ((*parameters)[0], 0x08);

    const std::uint32_t base = 0x2A000000;
    Bytes program = host::RandomBytes(2500, 4);
    // The 2,500 bytes go as 1,017, 1,017 and 466, to 0x2A000000, 0x2A0003F9 and 0x2A0007F2.
    for (std::size_t at = 0; at < program.size(); at += 1017) {
        std::size_t n = std::min<std::size_t>(1017, program.size() - at);
        std::uint32_t address = base + static_cast<std::uint32_t>(at);
        // Address and length are sent highest byte first, so 1,017 is 03 F9. The streaming writes
        // further down use the opposite order for their address.
        Bytes write{0x0F,
                    static_cast<std::uint8_t>(address >> 24),
                    static_cast<std::uint8_t>(address >> 16),
                    static_cast<std::uint8_t>(address >> 8),
                    static_cast<std::uint8_t>(address),
                    static_cast<std::uint8_t>(n >> 8),
                    static_cast<std::uint8_t>(n)};
        host::Append(write, program.data() + at, n);
        EXPECT_EQ(port.Exchange(write), Bytes{0x02});
    }
    // A length field that disagrees with the packet, a frame with a bad check sequence, and a
    // jump to where nothing was written are refused with their reasons.
    EXPECT_EQ(port.Exchange({0x0F, 0x2A, 0, 0, 0, 0x00, 0x09, 1, 2}), (Bytes{0x03, 0x00, 0x03}));
    // Written raw, because SendFrame would add a correct check sequence.
    ASSERT_TRUE(port.Write({0x7E, 0x07, 0x00, 0x00, 0x7E}));
    EXPECT_EQ(port.ReadFrame(2000), (Bytes{0x03, 0x00, 0x01}));
    EXPECT_EQ(port.Exchange({0x05, 0x10, 0, 0, 0}), (Bytes{0x03, 0x00, 0x02}));

    // The jump to the first written address is accepted. The record must then hold exactly the
    // 2,500 bytes in address order, with nothing from the refused write.
    EXPECT_EQ(port.Exchange({0x05, 0x2A, 0x00, 0x00, 0x00}), Bytes{0x02});
    EXPECT_EQ(host::ReadFile(Record("1", "programmer.bin")),
              std::string(program.begin(), program.end()));
    auto hello = port.Exchange(host::StreamingHello());
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ((*hello)[0], 0x02);
}

// phones is the station's description of what is plugged in, and its beginning selects how the
// programmer gets loaded. after is the mode expected once the reset is done.
struct SessionCase {
    const char* name;
    const char* phones;
    sim::PhoneMode after;
};
VARNEK_CASE_NAME(SessionCase)

class StreamingSession : public StationTest, public ::testing::WithParamInterface<SessionCase> {};

// Stream write of one image in 1,024-byte blocks at address + offset, the replies checked.
void StreamImage(host::Serial& port, Bytes open, const Bytes& image, std::uint32_t address) {
    // The second byte of the reply is the status, and zero means that the image was opened.
    EXPECT_EQ(port.Exchange(open), (Bytes{0x1C, 0x00}));
    // 3,000 bytes go as 1,024, 1,024 and 952; 1,025 bytes leave a last block of a single byte.
    for (std::size_t at = 0; at < image.size(); at += 1024) {
        std::uint32_t where = address + static_cast<std::uint32_t>(at);
        Bytes write{0x07, static_cast<std::uint8_t>(where), static_cast<std::uint8_t>(where >> 8),
                    static_cast<std::uint8_t>(where >> 16), static_cast<std::uint8_t>(where >> 24)};
        std::size_t n = std::min<std::size_t>(1024, image.size() - at);
        host::Append(write, image.data() + at, n);
        // The reply repeats the address of the block under command 0x08: a write to 0x00100400 is
        // answered with 08 00 04 10 00.
        Bytes expected(write.begin(), write.begin() + 5);
        expected[0] = 0x08;
        EXPECT_EQ(port.Exchange(write), expected);
    }
    // Closes the image, which has to happen before the next one is opened.
    EXPECT_EQ(port.Exchange({0x15}), Bytes{0x16});
}

// Takes one phone from its boot ROM through the programmer to its next mode. Loading differs
// between the two cases; from the first streaming packet on they share the same steps.
TEST_P(StreamingSession, ImagesAreRecordedAndTheResetComesBackOnTheSamePort) {
    const SessionCase& c = GetParam();
    ASSERT_EQ(Start(c.phones), "");
    // Read before anything can reset the phone, to compare with the number it gets when it comes
    // back.
    std::string devnumBefore = host::Attribute(Root(), "1-1", "devnum").value_or("");
    host::Serial port(Tty(0));
    if (std::string(c.phones).rfind("sahara", 0) == 0) {
        ASSERT_TRUE(ServeSahara(port, Programmer(13, 3000)).doneAnswered);
        EXPECT_EQ(port.Exchange({0x0C}), Bytes{0x0D});  // change mode
        ASSERT_TRUE(port.SendFrame({0x06}));            // check mode: no answer
    } else {
        ASSERT_TRUE(StartDmssProgrammer(port));
    }
    // The same command is accepted further down once the Hello has been exchanged, so the refusal
    // here comes from the order alone.
    EXPECT_EQ((*port.Exchange({0x19, 0x00, 1, 2, 3}))[0], 0x03);  // before Hello: NAK
    EXPECT_EQ((*port.Exchange(host::StreamingHello()))[0], 0x02);
    EXPECT_EQ(port.Exchange({0x17, 0x01}), Bytes{0x18});
    Bytes table = host::RandomBytes(900, 5);
    Bytes tablePacket{0x19, 0x00};
    host::Append(tablePacket, table);
    EXPECT_EQ(port.Exchange(tablePacket), (Bytes{0x1A, 0x00}));

    // Neither size is a multiple of 1,024, so both images end in a short block.
    Bytes modem = host::RandomBytes(3000, 6), boot = host::RandomBytes(1025, 7);
    // The name in the open packet ends in a zero and decides the record's file: this one lands in
    // stream-modem.bin, while type 0x05 with an empty name lands in stream-boot.bin.
    StreamImage(port, {0x1B, 0x0E, 'm', 'o', 'd', 'e', 'm', 0x00}, modem, 0x00100000);
    StreamImage(port, {0x1B, 0x05, 0x00}, boot, 0x00200000);
    // Type 0x0E has no name of its own, so an empty one is refused with status 3.
    EXPECT_EQ(port.Exchange({0x1B, 0x0E, 0x00}), (Bytes{0x1C, 0x03}));  // payload required
    // The reset is acknowledged before the phone leaves the bus, so the reply can still be read on
    // this port.
    EXPECT_EQ(port.Exchange({0x0B}), Bytes{0x0C});

    EXPECT_EQ(host::ReadFile(Record("1", "partition-table.bin")),
              std::string(table.begin(), table.end()));
    EXPECT_EQ(host::ReadFile(Record("1", "stream-modem.bin")),
              std::string(modem.begin(), modem.end()));
    EXPECT_EQ(host::ReadFile(Record("1", "stream-boot.bin")),
              std::string(boot.begin(), boot.end()));

    ASSERT_TRUE(WaitMode("1", c.after, 2));
    // If the attribute is missing, the old number stands in for it and the check fails, so an
    // absent device does not pass as a new one.
    EXPECT_NE(host::Attribute(Root(), "1-1", "devnum").value_or(devnumBefore), devnumBefore);
    if (c.after == sim::PhoneMode::kFastboot) {
        EXPECT_EQ(host::Attribute(Root(), "1-1", "idVendor"), "18d1");
        EXPECT_EQ(host::Attribute(Root(), "1-1", "idProduct"), "d00d");
        EXPECT_EQ(host::Attribute(Root(), "1-1:1.0", "bInterfaceSubClass"), "42");
        // In fastboot mode the phone offers no serial port, so the tty must be gone.
        EXPECT_FALSE(host::Exists(Tty(0)));
    } else {
        // A missing attribute becomes an empty string, in which the text is not found, and the
        // check fails.
        EXPECT_NE(host::Attribute(Root(), "1-1:1.1", "interface").value_or("").find("PC UI"),
                  std::string::npos);
        EXPECT_TRUE(host::Exists(Root() + "/sys/bus/usb/devices/1-1:1.1/ttyUSB0"));
        EXPECT_TRUE(host::Exists(Tty(0)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reset, StreamingSession,
    ::testing::Values(SessionCase{"DmssToFastboot", "dmss", sim::PhoneMode::kFastboot},
                      SessionCase{"SaharaToNormal", "sahara:normal", sim::PhoneMode::kNormal}),
    [](const auto& info) { return info.param.name; });

// fault is written without its port, which the test puts in front. answer is the whole expected
// reply, not just its first byte.
struct ProgrammerFault {
    const char* name;
    const char* fault;
    bool greet;  // Hello first
    Bytes request;
    Bytes answer;
};
VARNEK_CASE_NAME(ProgrammerFault)

class ProgrammerFaults : public StationTest,
                         public ::testing::WithParamInterface<ProgrammerFault> {};

// Loads the programmer as usual, greets it when the case asks for that, and compares the reply to
// a single request.
TEST_P(ProgrammerFaults, AnswerAsTheFaultSays) {
    const ProgrammerFault& c = GetParam();
    ASSERT_EQ(Start("dmss", {std::string("1:") + c.fault}), "");
    host::Serial port(Tty(0));
    ASSERT_TRUE(StartDmssProgrammer(port));  // the boot ROM is not affected
    if (c.greet) {
        // A missing reply is read as a zero byte, so it fails the comparison.
        EXPECT_EQ(port.Exchange(host::StreamingHello()).value_or(Bytes{0})[0], 0x02);
    }
    EXPECT_EQ(port.Exchange(c.request), c.answer);
    // Matters most for BadMode, whose request is the reset command: the count must still be the
    // one from plugging in.
    EXPECT_EQ(station_.Status("1").enumerations, 1u);  // nothing reset the phone
}

// The value in nak=7 returns as the last byte of the refusal. The two table cases send the same
// data and differ only in the second byte: 0 reports the difference with status 1, 1 overrides it
// and gets status 0.
INSTANTIATE_TEST_SUITE_P(
    Programmer, ProgrammerFaults,
    ::testing::Values(
        ProgrammerFault{"Nak", "nak=7", false, host::StreamingHello(), {0x03, 0x00, 0x07}},
        ProgrammerFault{"BadMode", "badmode", false, {0x0B}, {0x18}},
        ProgrammerFault{"TableDiffers", "ptdiff", true, {0x19, 0x00, 1, 2}, {0x1A, 0x01}},
        ProgrammerFault{"TableOverride", "ptdiff", true, {0x19, 0x01, 1, 2}, {0x1A, 0x00}}),
    [](const auto& info) { return info.param.name; });

// Stream writes of n blocks of 1,024 bytes from address; the count of blocks answered as written.
std::size_t StreamBlocks(host::Serial& port, const Bytes& image, std::uint32_t address) {
    // Refused blocks are counted out rather than failing the test, and sending goes on after a
    // refusal.
    std::size_t written = 0;
    for (std::size_t at = 0; at < image.size(); at += 1024) {
        std::uint32_t where = address + static_cast<std::uint32_t>(at);
        Bytes write{0x07, static_cast<std::uint8_t>(where), static_cast<std::uint8_t>(where >> 8),
                    static_cast<std::uint8_t>(where >> 16), static_cast<std::uint8_t>(where >> 24)};
        host::Append(write, image.data() + at, std::min<std::size_t>(1024, image.size() - at));
        // No reply at all is read as zero and counts as not written.
        if (port.Exchange(write).value_or(Bytes{0})[0] == 0x08)
            ++written;
    }
    return written;
}

// Runs the same image twice over one session, first with too little room and then with enough, so
// it also shows that a failed write leaves the programmer usable.
TEST_F(StationTest, StreamedBlocksTheDiskCannotHoldAreNeverAnsweredAsKept) {
    ASSERT_EQ(Start("dmss"), "");
    host::Serial port(Tty(0));
    ASSERT_TRUE(StartDmssProgrammer(port));
    ASSERT_EQ(port.Exchange(host::StreamingHello()).value_or(Bytes{0})[0], 0x02);
    // Files of this process may not grow past 64 KiB for a while: a full disk for the phone,
    // which takes blocks into larger pieces before it writes them.
    struct sigaction ignore {
    }, before{};
    // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails with
    // an error that the phone can report.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit limit{}, small{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    small = limit;
    // Only the soft limit drops. The hard limit stays as it was, which is what lets the soft one
    // be raised again without privileges.
    small.rlim_cur = 64u << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 100 KiB is 100 blocks, of which only the first 64 fit under the limit.
    const Bytes image = host::RandomBytes(100u << 10, 8);
    // Replies are stored and judged only after the limit and the signal handler are restored,
    // since an assertion that returns early would leave both in force for later tests.
    std::optional<Bytes> opened = port.Exchange({0x1B, 0x05, 0x00});
    std::size_t written = StreamBlocks(port, image, 0x00200000);
    std::optional<Bytes> closed = port.Exchange({0x15});
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_EQ(opened, (Bytes{0x1C, 0x00}));
    // Either a block or the Close is refused: all written and closed would be a lie.
    EXPECT_FALSE(written == 100 && closed == Bytes{0x16})
        << written << " blocks answered as written and the close accepted";

    // With room again the same image is kept whole.
    EXPECT_EQ(port.Exchange({0x1B, 0x05, 0x00}), (Bytes{0x1C, 0x00}));
    // The image is opened again at the same address, and all 100 blocks must now be accepted.
    EXPECT_EQ(StreamBlocks(port, image, 0x00200000), 100u);
    EXPECT_EQ(port.Exchange({0x15}), Bytes{0x16});
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 100 KiB.
    EXPECT_TRUE(host::ReadFile(Record("1", "stream-boot.bin")) ==
                std::string(image.begin(), image.end()));
}

// The Sahara phone would speak first by itself, so listening is enough. The DMSS phone waits for a
// request and has to be probed before its silence means anything.
TEST_F(StationTest, SilentPhoneNeverAnswers) {
    ASSERT_EQ(Start("sahara,dmss", {"1:silent", "2:silent"}), "");
    host::Serial sahara(Tty(0));
    host::Serial dmss(Tty(1));
    ASSERT_TRUE(dmss.Write({0x7E, 0x0C, 0x14, 0x3A, 0x7E}));
    EXPECT_TRUE(sahara.Drain(300).empty());
    EXPECT_TRUE(dmss.Drain(100).empty());
}

// The first exchange stays below the limit with 5 bytes; the 20 that follow bring the total to 25,
// past 12.
TEST_F(StationTest, UnplugFaultVanishesAfterThatManyBytes) {
    ASSERT_EQ(Start("dmss", {"1:unplug=12"}), "");
    host::Serial port(Tty(0));
    EXPECT_EQ(port.Exchange({0x07}).value_or(Bytes{})[0], 0x08);  // 5 bytes framed
    ASSERT_TRUE(port.Write(host::Bytes(20, 0x55)));
    ASSERT_TRUE(station_.WaitFor(
        "1", [](const sim::PortStatus& s) { return !s.plugged; }, 3000));
    EXPECT_FALSE(host::Exists(Root() + "/sys/bus/usb/devices/1-1"));
    EXPECT_FALSE(host::Exists(Tty(0)));
    // The descriptor is still open, but the phone behind it is gone, so the read must end empty.
    EXPECT_TRUE(port.Read(1, 500).empty());
    EXPECT_NE(host::ReadFile(Record("1", "transcript.txt")).find("vanishes after 12 bytes"),
              std::string::npos);
}

// Phone delays follow the station's clock: with a manual one they pass only when told.
class ManualClockStation : public StationTest {
  protected:
    // Set in the constructor, so it is in place before a test body calls Start.
    ManualClockStation() { phonesClock_ = &clock_; }
    // The phones read the clock until the station stops, so it stops before the clock goes.
    ~ManualClockStation() override { station_.Stop(); }

    // Belongs to the derived class and is therefore destroyed before station_, which is a member
    // of the base.
    platform::ManualClock clock_;
};

// Waits in real time, since the manual clock stands still.
bool Eventually(const std::function<bool()>& done) {
    // 300 rounds of 10 ms give up after about 3 seconds.
    for (int i = 0; i < 300; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(ManualClockStation, SlowPhoneAnswersOnlyAfterItsDelay) {
    ASSERT_EQ(Start("sahara", {"1:slow=3000"}), "");
    host::Serial port(Tty(0));
    // 300 ms of real time pass while the phone's clock does not move, so the Hello must not
    // appear.
    EXPECT_TRUE(port.Read(48, 300).empty());
    clock_.Advance(3000);
    Bytes hello = port.Read(48, 3000);
    ASSERT_EQ(hello.size(), 48u);
    EXPECT_EQ(host::Word(hello, 0), 1u);
}

TEST_F(ManualClockStation, RebootTakesItsTimeAndNoreturnNeverComesBack) {
    // The last argument is the reboot time in milliseconds of the manual clock. Both phones are of
    // the same kind, so only the fault on port 2 can make them differ.
    ASSERT_EQ(Start("dmss,dmss", {"2:noreturn"}, 2000), "");
    for (int k : {0, 1}) {
        host::Serial port(Tty(k));
        ASSERT_TRUE(StartDmssProgrammer(port));
        EXPECT_EQ(port.Exchange(host::StreamingHello()).value_or(Bytes{})[0], 0x02);
        EXPECT_EQ(port.Exchange({0x0B}), Bytes{0x0C});
    }
    std::string root = Root();
    auto gone = [&](const char* name) {
        // The returned function copies what it uses: name is a parameter of gone and no longer
        // exists when Eventually calls it.
        return [=] { return !host::Exists(root + "/sys/bus/usb/devices/" + name); };
    };
    // Both devices must have left before the clock moves, or the later checks for absence could
    // meet a phone that has not reset yet.
    ASSERT_TRUE(Eventually(gone("1-1")));
    ASSERT_TRUE(Eventually(gone("1-2")));
    // 1,900 of 2,000 ms: still too early. The real sleep gives a phone that returns too soon the
    // chance to show up.
    clock_.Advance(1900);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(host::Exists(root + "/sys/bus/usb/devices/1-1"));
    // Completes the 2,000 ms, so the first phone must now return in fastboot mode.
    clock_.Advance(100);
    EXPECT_TRUE(Eventually([&] { return host::Attribute(root, "1-1", "idVendor") == "18d1"; }));
    // Thirty times the reboot time, and the second phone is still absent.
    clock_.Advance(60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(host::Exists(root + "/sys/bus/usb/devices/1-2"));
    sim::PortStatus noreturn = station_.Status("2");
    // The port still counts as plugged, unlike after the unplug fault: the phone is connected but
    // shows no device.
    EXPECT_TRUE(noreturn.plugged);
    EXPECT_EQ(noreturn.mode, sim::PhoneMode::kEmpty);
}

}  // namespace
}  // namespace simtest
