/*
 * Exercises the command, status, download and sparse streaming layer of the fastboot host against
 * a scripted pipe. A test queues the phone's packets first, makes one call on the session, then
 * checks the result, the error text, whether the link survived and the exact bytes written. A
 * recurring distinction is that a phone saying FAIL leaves the link open, while a broken transfer
 * or a malformed answer closes it and frees the transport record.
 */
#include "fastboot/protocol.h"

#include <gtest/gtest.h>
#include <sparse/sparse.h>

#include "fastboot_fixture.h"
#include "scripted_pipe.h"

namespace {

using fastboot_test::Packet;
using fastboot_test::PipeState;
using fastboot_test::Reply;
using fastboot_test::ScriptedPipe;
using platform::BulkStatus;

// A phone on the real clock, or on clock, which its pipe advances.
struct Phone {
    // The session's pipe shares state, so state has to be declared before session: members are
    // built in declaration order, and the other way round the pipe would copy a pointer that does
    // not exist yet.
    explicit Phone(platform::ManualClock* clock = nullptr)
        : session(fastboot::OpenFastbootUsb(std::make_unique<ScriptedPipe>(state),
                                            clock != nullptr ? *clock : platform::SystemClock())) {
        state->clock = clock;
    }
    std::shared_ptr<PipeState> state = std::make_shared<PipeState>();
    fastboot::FastbootSession session;
};

// One scripted exchange and what ReadStatus must leave behind. The result is 0 for OKAY, the
// announced size for an accepted DATA and -1 for a failure.
struct StatusCase {
    const char* name;
    std::vector<Reply> replies;
    // Zero means that no data phase is expected, so even a well-formed DATA packet then counts as
    // an unknown status code.
    std::uint32_t expectedSize;
    std::int64_t result;
    const char* lastError;  // "" when it must stay unchanged
    bool linkOpen;
    const char* response = "";
    const char* notes = "";  // the lines for a person
};

TEST(ReadStatusTest, EveryStatusCase) {
    const std::string sixty(60, 'v');
    // The DATA sizes are hexadecimal and sit around the expected 4096: 00001000 is exactly 4096,
    // 00000800 is accepted and returned as 2048, and 00001001 is one byte too many. Twenty f
    // digits do not fit in 64 bits and must still be refused rather than wrap to a small size.
    const StatusCase cases[] = {
        {"okay", {Packet("OKAY0x20000000")}, 0, 0, "", true, "0x20000000"},
        {"fail alone", {Packet("FAIL")}, 0, -1, "remote failure", true},
        {"fail with text",
         {Packet("FAILpartition does not exist")},
         0,
         -1,
         "remote: partition does not exist",
         true},
        {"three bytes", {Packet("OKA")}, 0, -1, "status malformed (3 bytes)", false},
        {"empty packet", {Packet("")}, 0, -1, "status malformed (0 bytes)", false},
        {"read failed",
         {{BulkStatus::kOther, "", 0, EIO}},
         0,
         -1,
         "status read failed (Input/output error)",
         false},
        {"device gone",
         {{BulkStatus::kDeviceGone, ""}},
         0,
         -1,
         "status read failed (No such device)",
         false},
        {"data announced", {Packet("DATA00001000")}, 4096, 4096, "", true},
        {"data accepted smaller", {Packet("DATA00000800")}, 4096, 2048, "", true},
        {"data too large", {Packet("DATA00001001")}, 4096, -1, "data size too large", false},
        {"data huge", {Packet("DATAffffffffffffffffffff")}, 4096, -1, "data size too large", false},
        {"data unexpected", {Packet("DATA00001000")}, 0, -1, "unknown status code", false},
        {"unknown code", {Packet("BUSY")}, 0, -1, "unknown status code", false},
        {"codes are case-sensitive", {Packet("okay")}, 0, -1, "unknown status code", false},
        {"info lines first",
         {Packet("INFOerasing"), Packet("INFO"), Packet("OKAY")},
         0,
         0,
         "",
         true,
         "",
         "INFOerasing\nINFO\n"},
        {"info then fail",
         {Packet("INFOchecking"), Packet("FAILlocked")},
         0,
         -1,
         "remote: locked",
         true,
         "",
         "INFOchecking\n"},
    };
    for (const StatusCase& c : cases) {
        // Several cases close the link, so each one starts with a new phone and session.
        Phone phone;
        for (const Reply& r : c.replies)
            phone.state->replies.push_back(r);
        char response[fastboot::kResponseSize] = "";
        // INFO packets reach the notes with their prefix, one line each, and reading goes on until
        // a packet that settles the status.
        fastboot_test::RecordingNotes notes;
        phone.session.notes = &notes;
        std::int64_t result = fastboot::ReadStatus(phone.session, c.expectedSize, response);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(phone.session.lastError, c.lastError) << c.name;
        EXPECT_EQ(phone.session.IsOpen(), c.linkOpen) << c.name;
        EXPECT_EQ(phone.session.usb != nullptr, c.linkOpen) << c.name << ": closed means freed";
        EXPECT_STREQ(response, c.response) << c.name;
        EXPECT_EQ(notes.Text(), c.notes) << c.name;
    }
}

// A full packet has 64 bytes: four for the code and 60 for the answer. The distinct last character
// shows that the end of the answer is not cut off.
TEST(ReadStatusTest, AFullOkayPacketGivesSixtyCharactersOfAnswer) {
    Phone phone;
    std::string answer(60, 'a');
    answer.back() = 'z';
    phone.state->replies.push_back(Packet("OKAY" + answer));
    // Left uninitialised, so the string comparison below relies on ReadStatus to write the
    // terminator.
    char response[fastboot::kResponseSize];
    EXPECT_EQ(fastboot::ReadStatus(phone.session, 0, response), 0);
    EXPECT_EQ(std::string(response), answer);
}

TEST(ReadStatusTest, InfoLinesForMoreThanThreeMinutesGiveUpAndKeepTheLink) {
    platform::ManualClock clock;
    Phone phone(&clock);
    // Each packet moves the clock by 1,000 ms. After 180 reads exactly 180,000 ms have passed,
    // which is still within the limit; the 181st read goes past it. The 400 queued packets make
    // sure that the time, and not an empty queue, ends the loop.
    for (int i = 0; i < 400; ++i)
        phone.state->replies.push_back({BulkStatus::kOk, "INFOwait", 1000});
    phone.session.lastError = "earlier";
    EXPECT_EQ(fastboot::ReadStatus(phone.session, 0, nullptr), -1);
    EXPECT_EQ(phone.state->reads, 181);
    // Running out of time between INFO lines is no transport failure: the call gives -1, but the
    // earlier error text and the link both stay.
    EXPECT_EQ(phone.session.lastError, "earlier");
    EXPECT_TRUE(phone.session.IsOpen());
}

TEST(SendCommandTest, LongCommandsAreRefusedBeforeAnythingIsSent) {
    Phone phone;
    phone.state->replies.push_back(Packet("OKAYyes"));
    char response[fastboot::kResponseSize] = "stale";
    // 65 bytes is one over the limit. The stale response is still cleared, and the queued OKAY is
    // not consumed, so the second command below can receive it.
    EXPECT_EQ(fastboot::SendCommand(phone.session, std::string(65, 'c'), 0, response), -1);
    EXPECT_EQ(phone.session.lastError, "command too large");
    EXPECT_STREQ(response, "");
    EXPECT_TRUE(phone.state->writes.empty());
    EXPECT_TRUE(phone.session.IsOpen());

    // "getvar:" has 7 characters, and 57 more make exactly 64, the longest command accepted.
    std::string longest = "getvar:" + std::string(57, 'n');
    EXPECT_EQ(fastboot::SendCommand(phone.session, longest, 0, response), 0);
    EXPECT_EQ(phone.state->written, longest) << "sent without a terminator";
    EXPECT_STREQ(response, "yes");
}

TEST(SendCommandTest, ACommandThatDoesNotGoOutClosesTheLinkAndKeepsTheText) {
    Phone phone;
    // The forced failure hits the command itself, so no status is ever read. The link closes, but
    // the older error text is left alone.
    phone.state->writeOutcomes.push_back({BulkStatus::kOther, 0});
    phone.session.lastError = "earlier";
    EXPECT_EQ(fastboot::FastbootCommand(phone.session, "flash:boot"), -1);
    EXPECT_EQ(phone.session.lastError, "earlier");
    EXPECT_EQ(phone.session.usb, nullptr);
    // A closed link is not used again: a further command fails without a pipe.
    EXPECT_EQ(fastboot::FastbootCommand(phone.session, "flash:boot"), -1);
}

TEST(FastbootDownloadTest, AnnouncesSendsAndAwaitsTheVerdict) {
    Phone phone;
    phone.state->replies.push_back(Packet("DATA00001000"));
    phone.state->replies.push_back(Packet("OKAY"));
    std::vector<std::uint8_t> data(4096, 0x5A);
    EXPECT_EQ(fastboot::FastbootDownload(phone.session, data.data(), 4096), 0);
    EXPECT_EQ(phone.state->written, "download:00001000" + std::string(4096, 0x5A));
    // Only the payload counts as sent: the 17 bytes of the command are not included.
    EXPECT_EQ(phone.session.bytesSent.load(), 4096u);
}

// The link stays open when the phone itself says FAIL, before or after the data, and closes when
// the data phase is wrong or a transfer breaks.
TEST(FastbootDownloadTest, FailuresOfEachPhase) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        // Used up one per write: the first entry lets the 17 bytes of the command through
        // ("download:" and eight digits), and the second strikes the first data write.
        std::deque<std::pair<BulkStatus, std::size_t>> writeOutcomes;
        const char* lastError;
        bool linkOpen;
        std::size_t bytesWritten;
    };
    const Case cases[] = {
        {"refused", {Packet("FAILtoo big")}, {}, "remote: too big", true, 17},
        {"larger data phase", {Packet("DATA00002000")}, {}, "data size too large", false, 17},
        {"data write failed",
         {Packet("DATA00001000")},
         {{BulkStatus::kOk, 17}, {BulkStatus::kOther, 0}},
         "data transfer failure (Input/output error)",
         false,
         17},
        {"device gone during data",
         {Packet("DATA00001000")},
         {{BulkStatus::kOk, 17}, {BulkStatus::kDeviceGone, 0}},
         "data transfer failure (No such device)",
         false,
         17},
        {"verdict fail",
         {Packet("DATA00001000"), Packet("FAILcrc")},
         {},
         "remote: crc",
         true,
         17 + 4096},
    };
    for (const Case& c : cases) {
        Phone phone;
        for (const Reply& r : c.replies)
            phone.state->replies.push_back(r);
        phone.state->writeOutcomes = c.writeOutcomes;
        std::vector<std::uint8_t> data(4096);
        EXPECT_EQ(fastboot::FastbootDownload(phone.session, data.data(), 4096), -1) << c.name;
        EXPECT_EQ(phone.session.lastError, c.lastError) << c.name;
        EXPECT_EQ(phone.session.IsOpen(), c.linkOpen) << c.name;
        EXPECT_EQ(phone.state->written.size(), c.bytesWritten) << c.name;
    }

    // A download of zero bytes is refused before the command goes out, which is why the link is
    // still usable.
    Phone empty;
    EXPECT_EQ(fastboot::FastbootDownload(empty.session, nullptr, 0), -1);
    EXPECT_TRUE(empty.state->writes.empty());
    EXPECT_TRUE(empty.session.IsOpen());
}

TEST(StageSparseDataTest, GathersSmallPiecesAndSendsLongRunsInMultiplesOf512) {
    Phone phone;
    // The sizes walk through the staging buffer: 4 bytes wait, 508 more fill it to 512 and send it
    // as one write, and of the next 1030 bytes 1024 go out at once while 6 wait.
    std::vector<std::uint8_t> a(4, 1), b(508, 2), c(1030, 3);
    EXPECT_EQ(fastboot::StageSparseData(&phone.session, a.data(), a.size()), 0);
    EXPECT_TRUE(phone.state->writes.empty());
    EXPECT_EQ(phone.session.usb->stagingLength, 4);
    EXPECT_EQ(fastboot::StageSparseData(&phone.session, b.data(), b.size()), 0);
    ASSERT_EQ(phone.state->writes.size(), 1u);
    EXPECT_EQ(phone.state->writes[0].length, 512u);
    EXPECT_EQ(phone.session.usb->stagingLength, 0);
    EXPECT_EQ(fastboot::StageSparseData(&phone.session, c.data(), c.size()), 0);
    ASSERT_EQ(phone.state->writes.size(), 2u);
    EXPECT_EQ(phone.state->writes[1].length, 1024u);
    // The same address means that the long run skipped the staging buffer. This works because that
    // buffer was empty, so no older bytes had to go first.
    EXPECT_EQ(phone.state->writes[1].data, c.data()) << "sent straight from the caller's data";
    EXPECT_EQ(phone.session.usb->stagingLength, 6);
    std::string expected = std::string(4, 1) + std::string(508, 2) + std::string(1024, 3);
    EXPECT_EQ(phone.state->written, expected);
}

// What the sparse library produces for a file, gathered in one buffer.
std::string SparseBytes(sparse_file* file) {
    std::string out;
    // The first flag asks for the sparse format instead of the expanded image, and the second
    // leaves out the checksum. The comparison in the test below holds only if the download streams
    // the file with the same choices.
    sparse_file_callback(
        file, true, false,
        [](void* priv, const void* data, std::size_t len) {
            static_cast<std::string*>(priv)->append(static_cast<const char*>(data), len);
            return 0;
        },
        &out);
    return out;
}

TEST(FastbootSparseDownloadTest, StreamsTheSparseFormAndFlushesTheRest) {
    // A 1 MiB image of data, a fill and a hole, with odd chunk sizes for the staging.
    std::vector<char> payload(3 * 4096 + 100);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i % 251);
    payload.resize(3 * 4096);
    sparse_file* file = sparse_file_new(4096, 1 << 20);
    ASSERT_NE(file, nullptr);
    // The sparse library keeps the pointer and does not copy the data, so payload must neither
    // move nor go away while file is in use. With 4096-byte blocks, data fills block 0, the fill
    // covers blocks 2 and 3, and data returns at blocks 10 and 11; the rest are holes.
    sparse_file_add_data(file, payload.data(), 4096, 0);
    sparse_file_add_fill(file, 0xDEADBEEF, 8192, 2);
    sparse_file_add_data(file, payload.data() + 4096, 8192, 10);
    const std::string expected = SparseBytes(file);
    char announced[32];
    std::snprintf(announced, sizeof(announced), "DATA%08zx", expected.size());

    Phone phone;
    phone.state->replies.push_back(Packet(announced));
    phone.state->replies.push_back(Packet("OKAY"));
    EXPECT_EQ(fastboot::FastbootSparseDownload(phone.session, file), 0);
    char command[32];
    std::snprintf(command, sizeof(command), "download:%08zx", expected.size());
    EXPECT_EQ(phone.state->written, command + expected);
    const auto& writes = phone.state->writes;
    ASSERT_GE(writes.size(), 3u);
    // The first write is the command and the last is the flushed remainder, so just the writes
    // between them must be multiples of 512.
    for (std::size_t i = 1; i + 1 < writes.size(); ++i) {
        EXPECT_EQ(writes[i].length % 512, 0u) << "write " << i;
    }
    EXPECT_EQ(phone.session.usb->stagingLength, 0);

    // The phone refusing the data phase, and a link that breaks while streaming.
    Phone refusing;
    // The same file is streamed again for the next two phones, so a download must not consume it.
    // It is destroyed only after the last use.
    refusing.state->replies.push_back(Packet("FAILno room"));
    EXPECT_EQ(fastboot::FastbootSparseDownload(refusing.session, file), -1);
    EXPECT_EQ(refusing.session.lastError, "remote: no room");
    Phone breaking;
    breaking.state->replies.push_back(Packet(announced));
    // The command goes out whole, then the device vanishes on the first data write. The error must
    // name the data transfer, although it arises inside the streaming callback's path.
    breaking.state->writeOutcomes = {{BulkStatus::kOk, 17}, {BulkStatus::kDeviceGone, 0}};
    EXPECT_EQ(fastboot::FastbootSparseDownload(breaking.session, file), -1);
    EXPECT_EQ(breaking.session.usb, nullptr);
    EXPECT_EQ(breaking.session.lastError, "data transfer failure (No such device)");
    sparse_file_destroy(file);
}

}  // namespace
