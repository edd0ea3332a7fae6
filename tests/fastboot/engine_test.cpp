/*
 * Checks the fastboot engine from image file to bytes on the wire without a real phone. Preparing
 * an image asks the phone for its download limit, keeps the answer in the plan and queues pairs of
 * steps, a download and then a flash command, either one pair for the whole image or one pair per
 * sparse part. Running the queue then sends those steps over a scripted pipe to a simulated phone,
 * which records the commands and payloads the tests compare. Queue and limit both live in the
 * fixture's plan and outlast a single call, so a test that wants the limit asked for again must
 * set it back to -1.
 */
#include "fastboot/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sparse/sparse.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>

#include "fastboot_fixture.h"
#include "mini_phone.h"
#include "platform/operator_prompt.h"
#include "tests/imagefile/sparse_builder.h"

namespace {

using fastboot::FastbootActionKind;
using fastboot_test::MiniPhone;
using fastboot_test::PipeState;
using fastboot_test::ScriptedPipe;

// Keeps what a run reports in separate lists, one per callback, so a test can compare counts and
// order within a list but not the order between lists. Of a finished action only its index and
// status are kept.
struct RecordingView : fastboot::FastbootRunView {
    void LogLine(const std::string& text) override { log.push_back(text); }
    void ShowStatus(const std::string& text) override { shown.push_back(text); }
    void Note(const std::string& text) override { notes.push_back(text); }
    void ActionFinished(std::size_t index, const fastboot::FastbootAction&, int status) override {
        finished.push_back({index, status});
    }
    std::vector<std::string> log;
    std::vector<std::string> shown;
    std::vector<std::string> notes;
    std::vector<std::pair<std::size_t, int>> finished;
};

// Blocks of data only.
std::string DataImage(std::size_t blocks) {
    std::string image(blocks * 4096, '\0');
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::uint32_t x = 12345;
    for (char& c : image) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. With it no block comes out as one repeated 32-bit value, which the sparse
        // library could shrink to a fill chunk and so spoil the sizes the tests count on.
        c = static_cast<char>(x >> 24);
    }
    return image;
}

// An image whose blocks are data, runs of one 32-bit value and zeros, so that splitting it
// gives raw, fill and hole chunks.
std::string PatternImage(std::size_t blocks) {
    std::string image(blocks * 4096, '\0');
    for (std::size_t b = 0; b < blocks; ++b) {
        char* block = image.data() + b * 4096;
        // The string was created zeroed, so leaving the block alone is enough. In each group of
        // five, blocks 0, 2 and 4 hold data, block 1 zeros and block 3 the fill value; four blocks
        // are thus the fewest that contain all three kinds.
        if (b % 5 == 1)
            continue;  // zeros
        if (b % 5 == 3) {
            for (int i = 0; i < 4096; i += 4)
                std::memcpy(block + i, "\x11\x22\x33\x44", 4);
            continue;
        }
        // Neighbouring bytes differ by 7 modulo 256, so the block's 32-bit words are not all equal
        // and it stays raw data. The start moves with the block number: block 2 begins at 262 %
        // 256 = 6, then 13, 20.
        for (int i = 0; i < 4096; ++i)
            block[i] = static_cast<char>((b * 131 + i * 7) % 256);
    }
    return image;
}

// Expands the sparse payloads one partition received, in order, onto one image.
std::string Reassemble(const std::vector<std::string>& payloads) {
    std::string image;
    for (const std::string& payload : payloads) {
        // The import takes a writable buffer while the payload is const. The copy is declared
        // before the sparse file and lives until after that file is destroyed at the end of the
        // same round.
        std::string copy = payload;
        sparse_file* part = sparse_file_import_buf(copy.data(), false, false);
        if (part == nullptr)
            return "not sparse";
        // The length asked for is the expanded one, not the sparse one. Growing the string keeps
        // what earlier payloads wrote and fills the new tail with zeros, so regions no payload
        // writes read as zeros.
        image.resize(static_cast<std::size_t>(sparse_file_len(part, false, false)), '\0');
        struct Cursor {
            std::string* image;
            std::size_t offset = 0;
        } cursor{&image};
        sparse_file_callback(
            part, false, false,
            [](void* priv, const void* data, std::size_t len) {
                auto* c = static_cast<Cursor*>(priv);
                // Null data stands for a skipped region. Only the cursor moves then, so bytes laid
                // down by an earlier part survive; each part starts again at offset 0 and skips
                // over what belongs to the others.
                if (data != nullptr)
                    c->image->replace(c->offset, len, static_cast<const char*>(data), len);
                c->offset += len;
                // Zero tells the library to go on with the next run.
                return 0;
            },
            &cursor);
        sparse_file_destroy(part);
    }
    return image;
}

// Joins a session to a simulated phone: both hold the same pipe state, so what the engine writes
// reaches the phone and the phone's replies come back to the engine.
class EngineTest : public fastboot_test::FastbootFixture {
  protected:
    EngineTest() : FastbootFixture("varnek-engine") {}

    void SetUp() override {
        FastbootFixture::SetUp();
        session_.usb = fastboot::OpenFastbootUsb(std::make_unique<ScriptedPipe>(pipe_),
                                                 platform::SystemClock());
        session_.notes = &notes_;
        // The session holds plain pointers. The prompt belongs to the base class, whose members
        // are destroyed after those of this class, so it outlives the session.
        session_.prompt = &prompt_;
    }

    // A file of size bytes of zeros that takes no disk space.
    std::string Hole(const std::string& name, off_t size) {
        std::string path = dir_ + "/" + name;
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        // An EXPECT is used since ASSERT cannot return from a function with a result. Setting the
        // length on a freshly truncated file leaves one hole, which reads back as zeros.
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    }
    // Runs the engine's prepare step on the fixture's session and plan, giving 1 when the image
    // was queued and 0 when not. The error text is replaced on each call, so lastErrorText_ speaks
    // only for the latest one.
    int Prepare(const std::string& partition, const std::string& path) {
        std::string error;
        int result = fastboot::PrepareFastbootImage(session_, plan_, partition, path, &error);
        lastErrorText_ = error;
        return result;
    }
    const fastboot::FastbootActionQueue& Queue() { return plan_.queue; }
    std::size_t Getvars() const {
        std::size_t n = 0;
        for (const auto& c : phone_.commands)
            n += c.rfind("getvar:", 0) == 0 ? 1 : 0;
        return n;
    }

    // Must stay ahead of phone_, which is built from it; members are initialised in the order they
    // are declared.
    std::shared_ptr<PipeState> pipe_ = std::make_shared<PipeState>();
    MiniPhone phone_{pipe_};
    fastboot_test::RecordingNotes notes_;  // before the session that points at it
    fastboot::FastbootSession session_;
    std::string lastErrorText_;
};

TEST_F(EngineTest, AnImageOfTheLimitGoesWholeAndOneByteMoreIsSplit) {
    phone_.maxDownloadSizeReply = "OKAY536870912";
    ASSERT_EQ(Prepare("system_a", Hole("exact.img", 536870912)), 1);
    ASSERT_EQ(Prepare("system_b", Hole("over.img", 536870913)), 1);
    EXPECT_EQ(notes_.Text(), "target reported max download size of 536870912 bytes\n");
    EXPECT_EQ(plan_.maxDownloadSize.load(), 536870912);
    // The second image finds the limit already in the plan, so it sends no query and adds no
    // second note.
    EXPECT_EQ(Getvars(), 1u) << "asked once";

    // Two steps for the whole image and at least one pair for the split one. The even count
    // checked below is what lets the loop read element i + 1.
    ASSERT_GE(Queue().Size(), 4u);
    EXPECT_EQ(Queue()[0].kind, FastbootActionKind::kDownload);
    EXPECT_EQ(Queue()[0].size, 536870912u);
    EXPECT_EQ(Queue()[1].command, "flash:system_a");
    ASSERT_EQ(Queue().Size() % 2, 0u);
    for (std::size_t i = 2; i < Queue().Size(); i += 2) {
        EXPECT_EQ(Queue()[i].kind, FastbootActionKind::kSparseDownload);
        // A sparse step carries its data in the sparse handle and leaves size at 0, so its length
        // on the wire has to be asked of the library, headers included.
        EXPECT_EQ(Queue()[i].size, 0u);
        EXPECT_LE(sparse_file_len(Queue()[i].sparse.get(), true, false), 536870912);
        EXPECT_EQ(Queue()[i + 1].kind, FastbootActionKind::kCommand);
        EXPECT_EQ(Queue()[i + 1].command, "flash:system_b");
    }
    EXPECT_TRUE(prompt_.messages.empty());
}

// Whole images go out rounded up to a multiple of 4: a limit the phone reports that is no
// multiple of 4 must not let a rounded image through over it.
TEST_F(EngineTest, TheSplitDecisionTakesTheRoundedSizeThatIsSent) {
    struct Case {
        const char* reply;
        off_t size;
        bool split;
    };
    const Case cases[] = {
        {"OKAY65535", 65533, true},   // sent as 65536
        {"OKAY65535", 65532, false},  // sent as it is
        {"OKAY65534", 65533, true},   // sent as 65536
        {"OKAY65536", 65533, false},  // sent as 65536, the limit
        {"OKAY65536", 65537, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " " + std::to_string(c.size));
        plan_.queue.Free();
        // Back to unknown, so that this case's reply is asked for. Otherwise the limit learned in
        // the first case would decide all the others.
        plan_.maxDownloadSize = -1;
        phone_.maxDownloadSizeReply = c.reply;
        ASSERT_EQ(Prepare("boot", Hole("boot.img", c.size)), 1);
        ASSERT_GE(Queue().Size(), 2u);
        if (c.split) {
            EXPECT_EQ(Queue()[0].kind, FastbootActionKind::kSparseDownload);
            for (std::size_t i = 0; i < Queue().Size(); i += 2) {
                // Sparse steps sit at the even positions, each followed by its flash command.
                // Adding 4 to the reply skips "OKAY" and leaves the number.
                EXPECT_LE(sparse_file_len(Queue()[i].sparse.get(), true, false),
                          std::stoll(c.reply + 4));
            }
        } else {
            EXPECT_EQ(Queue()[0].kind, FastbootActionKind::kDownload);
            EXPECT_LE(Queue()[0].size, std::stoul(c.reply + 4));
        }
    }
}

TEST_F(EngineTest, TheAnswerToTheLimitQueryInItsForms) {
    struct Case {
        const char* reply;
        std::int32_t limit;
        bool logged;
    };
    // The number may be decimal, hexadecimal or octal: 0200000 is 2 * 8^5 = 65536. Replies without
    // a usable number set the limit to 0, which means known but absent: the image goes whole and
    // nothing is noted.
    const Case cases[] = {
        {"OKAY65536", 65536, true},   {"OKAY0x10000", 65536, true}, {"OKAY0200000", 65536, true},
        {"OKAYplenty", 0, false},     {"OKAY", 0, false},           {"OKAY-4096", 0, false},
        {"OKAY4294967296", 0, false},  // wraps to 0 in 32 bits
    };
    const std::string image = Write("image.img", DataImage(20));
    for (const Case& c : cases) {
        plan_.queue.Free();
        plan_.maxDownloadSize = -1;
        phone_.maxDownloadSizeReply = c.reply;
        fastboot_test::RecordingNotes notes;
        session_.notes = &notes;
        ASSERT_EQ(Prepare("userdata", image), 1) << c.reply;
        EXPECT_EQ(plan_.maxDownloadSize.load(), c.limit) << c.reply;
        EXPECT_EQ(notes.Text(),
                  c.logged ? "target reported max download size of 65536 bytes\n" : "")
            << c.reply;
        bool split = Queue()[0].kind == FastbootActionKind::kSparseDownload;
        EXPECT_EQ(split, c.limit != 0) << c.reply;
        // A whole image makes exactly two steps. The 81920 bytes of incompressible data cannot fit
        // in one part of 65536, so a split gives at least two pairs.
        EXPECT_EQ(split, Queue().Size() > 2) << c.reply << ": 80 KiB in parts of 64 KiB";
    }
}

// A refusal is an answer too. It fails the image that triggered the query but stores 0 in the
// plan, unlike silence, which leaves -1 and so leads to a new query.
TEST_F(EngineTest, ARefusedLimitQueryFailsTheFirstImageAndIsNeverAskedAgain) {
    phone_.maxDownloadSizeReply = "FAILunknown variable";
    const std::string boot = Write("boot.img", PatternImage(40));
    EXPECT_EQ(Prepare("boot", boot), 0);
    EXPECT_EQ(lastErrorText_, "Send max-download-size Fail.");
    EXPECT_EQ(prompt_.messages, std::vector<std::string>{"Send max-download-size Fail."});
    EXPECT_EQ(session_.lastError, "remote: unknown variable");
    EXPECT_TRUE(Queue().Empty());
    EXPECT_EQ(plan_.maxDownloadSize.load(), 0);

    // The next image, and the next run after the queue was freed: no question, no split.
    EXPECT_EQ(Prepare("boot", boot), 1);
    // Freeing the queue drops the steps and leaves the limit at 0, so the third call sends no
    // query either.
    plan_.queue.Free();
    EXPECT_EQ(Prepare("boot", boot), 1);
    EXPECT_EQ(Getvars(), 1u);
    EXPECT_EQ(Queue()[0].kind, FastbootActionKind::kDownload);
    EXPECT_EQ(prompt_.messages.size(), 1u);
}

// A phone that stays silent or goes gives no answer: the query ends within its own short
// time-out and the limit stays unknown, so the next image (or phone) asks again.
TEST_F(EngineTest, ALimitQueryWithoutAnAnswerEndsSoonAndLeavesTheLimitUnknown) {
    struct Case {
        const char* name;
        std::deque<fastboot_test::Reply> replies;
    };
    const Case cases[] = {
        {"silent", {}},
        {"gone", {{platform::BulkStatus::kDeviceGone, ""}}},
        {"only INFO lines",
         std::deque<fastboot_test::Reply>(20, {platform::BulkStatus::kOk, "INFOwait", 1012})},
    };
    const std::string boot = Write("boot.img", PatternImage(4));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Time comes from this clock, so the time-out is measured without waiting for it. It is
        // declared before the pipe state and session that use it and is therefore destroyed after
        // them.
        platform::ManualClock clock;
        auto pipe = std::make_shared<PipeState>();
        pipe->clock = &clock;
        fastboot::FastbootSession session(
            fastboot::OpenFastbootUsb(std::make_unique<ScriptedPipe>(pipe), clock));
        pipe->replies = c.replies;
        const std::uint32_t start = clock.TickCount();
        std::string error;
        testing::internal::CaptureStderr();
        EXPECT_EQ(fastboot::PrepareFastbootImage(session, plan_, "boot", boot, &error), 0);
        testing::internal::GetCapturedStderr();
        // The slack of 1012 matches the value given with each INFO reply: one that begins just
        // before the time-out may still run past it. The INFO lines must not restart the wait, or
        // twenty of them would go far beyond this bound. The unsigned difference stays right even
        // if the tick count wraps.
        EXPECT_LE(clock.TickCount() - start, fastboot::kLimitQueryWaitMs + 1012);
        EXPECT_EQ(error, "Send max-download-size Fail.");
        EXPECT_EQ(plan_.maxDownloadSize.load(), -1);
        EXPECT_TRUE(Queue().Empty());
    }
    // The next phone answers and is asked.
    phone_.maxDownloadSizeReply = "OKAY8192";
    testing::internal::CaptureStderr();
    EXPECT_EQ(Prepare("boot", boot), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Getvars(), 1u);
    EXPECT_EQ(plan_.maxDownloadSize.load(), 8192);
}

// Shows the order of the checks: the file is looked up first, then the limit is queried, then the
// bytes are loaded. A missing file thus costs no traffic, while an empty file or a folder is found
// out only at loading.
TEST_F(EngineTest, ImagesThatCannotBeQueued) {
    phone_.maxDownloadSizeReply = "OKAY4096";
    const std::string missing = dir_ + "/missing.img";
    EXPECT_EQ(Prepare("boot", missing), 0);
    EXPECT_EQ(Prepare("boot", ""), 0);
    EXPECT_TRUE(phone_.commands.empty()) << "no question before the file is found";
    EXPECT_EQ(plan_.maxDownloadSize.load(), -1);

    const std::string empty = Write("empty.img", "");
    EXPECT_EQ(Prepare("boot", empty), 0);
    EXPECT_EQ(Prepare("boot", dir_), 0) << "a folder is no image";
    EXPECT_EQ(prompt_.messages,
              (std::vector<std::string>{"Get Status fail " + missing, "Get Status fail ",
                                        "Load " + empty + " Fail", "Load " + dir_ + " Fail"}));
    // Covers the last call alone, the one with the folder: a load failure is shown through the
    // prompt and does not fill the error text.
    EXPECT_TRUE(lastErrorText_.empty());
    EXPECT_TRUE(Queue().Empty());
}

// Each case must be larger than its limit to reach the split. A limit of 1 sends even a folder
// that way, so it fails at the sparse read and not at the load as in the test before. Two messages
// are expected in order, the specific cause and then the general one.
TEST_F(EngineTest, ImagesThatCannotBeSplit) {
    struct Case {
        const char* reply;
        bool folder;
        const char* firstMessage;
        bool brokenSparse = false;
    };
    const Case cases[] = {
        // Too small a part for one block and its headers: refused rather than split for ever.
        {"OKAY4096", false, "Failed to resparse '%s'\n"},
        {"OKAY5000", false, "Failed to resparse '%s'\n"},
        {"OKAY1", true, "cannot sparse read file '%s'\n"},
        // The sparse magic with a header that makes no sense: not taken for plain data.
        {"OKAY8192", false, "cannot sparse read file '%s'\n", true},
    };
    const std::string image = Write("image.img", PatternImage(4));
    // The explicit length keeps the zero bytes; without it the string would end at the first of
    // them, after five bytes.
    std::string broken("\x3a\xff\x26\xed\x01\x00\x00\x00\x1c\x00\x0c\x00\x00\x10\x00\x00", 16);
    // Brings the file to 16400 bytes, above the limit of 8192, so it takes the split path. The
    // same filler also supplies the header fields that follow the first 16 bytes.
    broken += std::string(16384, '\x7f');
    const std::string brokenPath = Write("broken.img", broken);
    for (const Case& c : cases) {
        plan_.maxDownloadSize = -1;
        prompt_.messages.clear();
        phone_.maxDownloadSizeReply = c.reply;
        const std::string path = c.folder ? dir_ : c.brokenSparse ? brokenPath : image;
        EXPECT_EQ(Prepare("boot", path), 0) << c.reply;
        char first[512];
        std::snprintf(first, sizeof(first), c.firstMessage, path.c_str());
        EXPECT_EQ(prompt_.messages, (std::vector<std::string>{first, "Sparse file fail."}))
            << c.reply;
        EXPECT_TRUE(Queue().Empty());
    }
}

// Sparse files whose headers the library would trust: each is refused before it sees them.
TEST_F(EngineTest, MalformedSparseImagesNeverReachTheSplit) {
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
        const char* firstMessage;
    };
    // Builds a well-formed file first and then overwrites only the block size, a little-endian
    // 32-bit field at offset 12, so nothing else in the file changes. Size 6 is stored as 06 00 00
    // 00.
    auto withBlockSize = [](std::uint32_t size) {
        sparsetest::SparseBuilder b;
        b.Raw(3).Skip(100);
        std::string bytes = b.Bytes();
        for (int i = 0; i < 4; ++i)
            bytes[12 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        return bytes;
    };
    const Case cases[] = {
        {"block size 0", [&] { return withBlockSize(0); }, "cannot sparse read file '%s'\n"},
        {"block size 6", [&] { return withBlockSize(6); }, "cannot sparse read file '%s'\n"},
        {"chunk count beyond the file",
         [] {
             sparsetest::SparseBuilder b;
             b.Raw(3).Skip(100);
             // The header claims over two thousand million chunks while the file holds the two
             // added above.
             b.totalChunks = 0x7FFFFFFF;
             return b.Bytes();
         },
         "cannot sparse read file '%s'\n"},
        {"raw chunk past the end",
         [] {
             sparsetest::SparseBuilder b;
             b.Raw(10).Skip(100);
             return b.Bytes().substr(0, 30000);
         },
         "cannot sparse read file '%s'\n"},
        // A sound header whose one block is far larger than any part: the guard before the
        // split must not wrap in 32 bits.
        {"block near 2^32",
         [] {
             sparsetest::SparseBuilder b;
             // This is 2^32 - 4, still a multiple of 4, so the header check lets it pass and the
             // failure comes from the split. In 32 bits, adding as little as 12 bytes of header
             // would give 8, which would seem to fit a part of 8192.
             b.blockSize = 0xFFFFFFFC;
             b.Skip(1);
             return b.Bytes() + std::string(10000, '\0');  // above the limit
         },
         "Failed to resparse '%s'\n"},
    };
    phone_.maxDownloadSizeReply = "OKAY8192";  // every file here is larger
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompt_.messages.clear();
        // Only the queue is emptied. The limit learned in the first case stays in the plan and
        // serves the remaining ones.
        plan_.queue.Free();
        const std::string path = Write("malformed.img", c.bytes());
        testing::internal::CaptureStderr();
        EXPECT_EQ(Prepare("system", path), 0);
        testing::internal::GetCapturedStderr();
        char first[512];
        std::snprintf(first, sizeof(first), c.firstMessage, path.c_str());
        EXPECT_EQ(prompt_.messages, (std::vector<std::string>{first, "Sparse file fail."}));
        EXPECT_TRUE(Queue().Empty());
    }
}

TEST_F(EngineTest, WholeImagesAreRoundedUpToFourBytesWithZeros) {
    const std::string path = Write("ten.img", "0123456789");
    ASSERT_EQ(Prepare("boot", path), 1);
    ASSERT_EQ(Queue().Size(), 2u);
    EXPECT_EQ(Queue()[0].size, 12u);
    // Both strings are given their length, so the two padding zeros take part in the comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Queue()[0].data.get()), 12),
              std::string("0123456789\0\0", 12));
    std::uint32_t size = 0;
    EXPECT_NE(fastboot::LoadImageFile(Write("four.img", "abcd"), &size), nullptr);
    EXPECT_EQ(size, 4u);
    // size still holds 4 from the load above, so finding 0 proves that a failed load resets it.
    EXPECT_EQ(fastboot::LoadImageFile(dir_ + "/missing.img", &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(EngineTest, EachStepIsAnnouncedWithItsMessage) {
    fastboot::QueueFlash(plan_.queue, "boot", std::make_unique<std::uint8_t[]>(8), 8);
    // The size serves the message here: 262144000 / 1024 = 256000 KB. An empty part is enough, as
    // this queue is never run.
    fastboot::QueueSparseFlash(plan_.queue, "boot", fastboot::SparsePart{}, 262144000);
    // With "flash:" in front the command would be 306 characters, so both it and the message
    // exceed their fields and are cut to 255.
    fastboot::QueueFlash(plan_.queue, std::string(300, 'p'), std::make_unique<std::uint8_t[]>(4),
                         4);
    ASSERT_EQ(Queue().Size(), 6u);
    const char* messages[] = {"Sending \"boot\"", "Writing \"boot\"",
                              "sending sparse 'boot' (256000 KB)", "writing 'boot'"};
    const char* commands[] = {"", "flash:boot", "", "flash:boot"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Queue()[i].message.value_or("none"), messages[i]);
        EXPECT_EQ(Queue()[i].command, commands[i]);
        EXPECT_EQ(Queue()[i].complete, &fastboot::DefaultCompletion);
    }
    EXPECT_EQ(Queue()[5].command.size(), 255u) << "cut to its field";
    EXPECT_EQ(Queue()[4].message->size(), 255u);
    // 8 + 4 from the two whole images; the sparse step adds nothing to the total.
    EXPECT_EQ(Queue().TotalSize(), 12u);
}

TEST_F(EngineTest, RunningTheQueueWritesEveryImageAndShowsTheDownloads) {
    phone_.maxDownloadSizeReply = "OKAY65536";
    const std::string bootBytes = PatternImage(3);
    const std::string systemBytes = PatternImage(50);
    const std::string boot = Write("boot.img", bootBytes);
    const std::string system = Write("system.raw", systemBytes);
    const std::string vendorBytes = PatternImage(30);
    Write("vendor.raw", vendorBytes);
    const std::string vendor = dir_ + "/vendor.simg";
    // The vendor image is already sparse when the engine gets it, so this covers splitting a
    // sparse file as well as a plain one. It needs img2simg on the path. Of its 30 blocks 18 are
    // raw data, 73728 bytes, so even the sparse form is over the limit.
    ASSERT_EQ(
        std::system(("img2simg '" + dir_ + "/vendor.raw' '" + vendor + "' >/dev/null").c_str()), 0);
    const std::string ten = Write("ten.img", "0123456789");
    // Partition and file names differ on purpose of the checks below: boot receives ten.img and
    // dtbo receives boot.img.
    ASSERT_EQ(Prepare("boot", ten), 1);  // 10 bytes: under the limit, whole
    ASSERT_EQ(Prepare("system", system), 1);
    ASSERT_EQ(Prepare("vendor", vendor), 1);
    ASSERT_EQ(Prepare("dtbo", boot), 1);  // 12 KiB: whole

    RecordingView view;
    ASSERT_EQ(fastboot::ExecuteFastbootActions(session_, plan_.queue, view), 0)
        << session_.lastError;

    EXPECT_EQ(phone_.received["boot"], std::vector<std::string>{std::string("0123456789\0\0", 12)});
    EXPECT_EQ(phone_.received["dtbo"], std::vector<std::string>{bootBytes});
    EXPECT_GT(phone_.received["system"].size(), 1u);
    EXPECT_EQ(Reassemble(phone_.received["system"]), systemBytes);
    EXPECT_EQ(Reassemble(phone_.received["vendor"]), vendorBytes);
    for (const auto& payload : phone_.received["system"])
        EXPECT_LE(payload.size(), 65536u);

    ASSERT_EQ(view.log.size(), Queue().Size());
    std::vector<std::string> expectedShown;
    std::size_t sparseParts = 0;
    for (const auto& action : Queue()) {
        // Download steps reach both the log and the status, in queue order; flash commands reach
        // the log alone. The sparse parts are counted in the same pass because each accounts for
        // one "OKAY" note.
        if (action->kind != FastbootActionKind::kCommand)
            expectedShown.push_back(*action->message);
        sparseParts += action->kind == FastbootActionKind::kSparseDownload ? 1 : 0;
    }
    EXPECT_EQ(view.shown, expectedShown) << "commands are logged, not shown";
    EXPECT_EQ(view.log.front(), "Sending \"boot\"");
    EXPECT_EQ(view.log[1], "Writing \"boot\"");
    EXPECT_EQ(notes_.Text(), "target reported max download size of 65536 bytes\n");
    EXPECT_EQ(view.notes, std::vector<std::string>(sparseParts, "OKAY")) << "one per part taken";
    EXPECT_EQ(view.finished.size(), Queue().Size());

    // The same queue runs again, over another link, unchanged.
    auto otherPipe = std::make_shared<PipeState>();
    MiniPhone other(otherPipe);
    fastboot::FastbootSession second(fastboot::OpenFastbootUsb(
        std::make_unique<ScriptedPipe>(otherPipe), platform::SystemClock()));
    RecordingView secondView;
    // Running must not use up the queue: buffers and sparse handles stay with it, so a second
    // session that never asked for a limit delivers the same payloads.
    EXPECT_EQ(fastboot::ExecuteFastbootActions(second, plan_.queue, secondView), 0);
    EXPECT_EQ(other.received, phone_.received);
}

TEST_F(EngineTest, LongRunsOfAPartGoOutInSlicesWithTheSameBytes) {
    // Parts of 16 MiB of data: the sparse library hands each over as one mapped run.
    phone_.maxDownloadSizeReply = "OKAY16777216";
    // 40960000 bytes, or about 2.44 times the limit, hence the three payloads expected below.
    const std::string bytes = DataImage(10000);
    ASSERT_EQ(Prepare("super", Write("super.img", bytes)), 1);
    RecordingView view;
    ASSERT_EQ(fastboot::ExecuteFastbootActions(session_, plan_.queue, view), 0)
        << session_.lastError;
    EXPECT_EQ(phone_.received["super"].size(), 3u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of some 40 MB.
    EXPECT_TRUE(Reassemble(phone_.received["super"]) == bytes);
    // Checks single pipe writes, not payloads: a part may be up to 16 MiB, but no write may exceed
    // 1 MiB.
    for (const auto& w : pipe_->writes)
        EXPECT_LE(w.length, 1048576u);
}

TEST_F(EngineTest, AFailingStepEndsTheRunAndTheRestIsNotExecuted) {
    RecordingView view;
    EXPECT_EQ(fastboot::ExecuteFastbootActions(session_, plan_.queue, view), -1) << "empty queue";
    EXPECT_TRUE(phone_.commands.empty());

    phone_.failFlash = {"system"};
    ASSERT_EQ(Prepare("boot", Write("boot.img", "bootbootboot")), 1);
    ASSERT_EQ(Prepare("system", Write("system.img", "systemsystem")), 1);
    ASSERT_EQ(Prepare("vendor", Write("vendor.img", "vendorvendor")), 1);
    EXPECT_EQ(fastboot::ExecuteFastbootActions(session_, plan_.queue, view), -1);
    EXPECT_EQ(session_.lastError, "remote: flash of system refused");
    EXPECT_TRUE(session_.IsOpen()) << "a refusal leaves the link open";
    EXPECT_EQ(phone_.commands.back(), "flash:system");
    // Steps 0 and 1 flash boot, step 2 downloads system and step 3 is refused, so four are logged
    // and steps 4 and 5 for vendor never start. The view also served the empty run, which
    // therefore logged nothing.
    EXPECT_EQ(view.log.size(), 4u);
    EXPECT_EQ(view.finished.back(), (std::pair<std::size_t, int>{3, -1}));

    // A command cut to its field is refused before it is sent.
    plan_.queue.Free();
    // The full command would be 6 + 70 = 76 characters. The session can be used again because the
    // refusal above left it open, and the unchanged command count shows that nothing was sent.
    fastboot::QueueAction(plan_.queue, FastbootActionKind::kCommand, "flash:%s",
                          std::string(70, 'x').c_str());
    std::size_t before = phone_.commands.size();
    EXPECT_EQ(fastboot::ExecuteFastbootActions(session_, plan_.queue, view), -1);
    EXPECT_EQ(session_.lastError, "command too large");
    EXPECT_EQ(phone_.commands.size(), before);
}

}  // namespace
