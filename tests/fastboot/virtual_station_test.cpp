// The fastboot engine against phones of the virtual station that are already in fastboot
// mode: the queue is built once over the first phone and run by every phone at once.

#include <gtest/gtest.h>
#include <sparse/sparse.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "fastboot/engine.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/operator_prompt.h"
#include "sim/station.h"
#include "tests/fastboot/fastboot_fixture.h"

namespace {

// Collects the log of one run. LogLine takes no lock, so each phone's thread needs a view of its
// own, and the log is read only after that run has finished.
class QuietView : public fastboot::FastbootRunView {
  public:
    void LogLine(const std::string& text) override { log.push_back(text); }
    void ShowStatus(const std::string&) override {}
    std::vector<std::string> log;
};

// A file that cannot be opened reads as an empty string, so a missing flash record shows up as a
// mismatch in the comparison.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The same length and seed give the same bytes, so a test can rebuild the expected content instead
// of keeping it. The top byte of the state is used because the low bits of such a generator repeat
// after short periods.
std::string Pseudorandom(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Data, zero and fill blocks, so that sparse parts hold all three kinds of chunk.
std::string MixedImage(std::size_t blocks, std::uint32_t seed) {
    std::string image = Pseudorandom(blocks * 4096, seed);
    for (std::size_t b = 0; b < blocks; ++b) {
        // In every seven blocks, number 2 is zero and number 5 repeats one four-byte word, which
        // is what a sparse fill chunk can express. The other five stay pseudorandom and have to be
        // carried as data.
        if (b % 7 == 2)
            std::fill_n(image.begin() + b * 4096, 4096, '\0');
        if (b % 7 == 5) {
            for (std::size_t i = 0; i < 4096; i += 4)
                image.replace(b * 4096 + i, 4, "\x5a\xa5\x0f\xf0");
        }
    }
    return image;
}

class VirtualStationTest : public fastboot_test::FastbootFixture {
  protected:
    VirtualStationTest() : FastbootFixture("varnek-fbsim") {}

    // The station's root lies inside the fixture's dir_, so the station stops before the fixture
    // is torn down.
    void TearDown() override {
        station_.Stop();
        FastbootFixture::TearDown();
    }

    // Phones are listed with commas and take ports from 1 upwards; a fault begins with the port it
    // applies to. clock_ is read here, so a test that wants the fast clock must set it first. A
    // failed assertion leaves only this helper and does not end the calling test.
    void Start(const std::string& phones, std::uint64_t maxDownloadSize,
               std::vector<std::string> faults = {}) {
        sim::StationOptions options;
        options.root = dir_ + "/station";
        options.phones = phones;
        options.maxDownloadSize = maxDownloadSize;
        options.faults = std::move(faults);
        options.clock = clock_;
        ASSERT_EQ(station_.Start(options), "");
    }

    std::string InterfacePath(const std::string& port) {
        return station_.Root() + "/sys/bus/usb/devices/1-" + port + ":1.0";
    }

    // Returns a session even if the interface could not be opened; the expectation then records
    // the reason from errno. The sessions of a test share one prompt.
    std::unique_ptr<fastboot::FastbootSession> Connect(const std::string& port) {
        auto session = std::make_unique<fastboot::FastbootSession>(
            fastboot::OpenFastbootUsb(InterfacePath(port), *clock_));
        EXPECT_TRUE(session->IsOpen()) << "port " << port << ": " << std::strerror(errno);
        session->prompt = &prompt_;
        return session;
    }

    // img2simg of bytes; expanded is what simg2img makes of the result.
    std::string SparseImage(const std::string& name, const std::string& bytes,
                            std::string* expanded) {
        // Converting there and back gives the expected bytes independently of the engine. Both
        // tools must be on the path, or the expectations on their exit status fail.
        std::string raw = Write(name + ".raw", bytes);
        std::string sparse = dir_ + "/" + name + ".simg";
        std::string back = dir_ + "/" + name + ".back";
        EXPECT_EQ(std::system(("img2simg '" + raw + "' '" + sparse + "' >/dev/null").c_str()), 0);
        EXPECT_EQ(std::system(("simg2img '" + sparse + "' '" + back + "' >/dev/null").c_str()), 0);
        *expanded = ReadFile(back);
        return sparse;
    }

    std::string Flashed(const std::string& port, const std::string& partition) {
        return ReadFile(station_.RecordFolder(port) + "/fastboot-" + partition + ".img");
    }

    // Appends to the shared plan_, so the order of these calls is the order in which the phones
    // are flashed. The error text is dropped, and callers check for a result of 1.
    int Prepare(fastboot::FastbootSession& session, const std::string& partition,
                const std::string& path) {
        std::string error;
        return fastboot::PrepareFastbootImage(session, plan_, partition, path, &error);
    }

    // The phones and the host's links run on clock_, the real clock unless a test picks fast_.
    platform::ScaledClock fast_{1000};
    platform::Clock* clock_ = &platform::SystemClock();
    // Declared last and so destroyed first, while the clocks it may still point to exist.
    sim::Station station_;
};

TEST_F(VirtualStationTest, EveryPhoneReceivesWholeAndSplitImagesByteForByte) {
    const std::uint64_t limit = 1 << 20;
    Start("fastboot,fastboot,fastboot", limit, {"3:info=2"});

    const std::string boot = Pseudorandom(300 * 1024 + 10, 1);  // whole, padded to 4 bytes
    const std::string system = MixedImage(900, 2);              // 3.5 MiB plain: split
    std::string vendorExpanded, dtboExpanded;
    const std::string vendor = SparseImage("vendor", MixedImage(700, 3), &vendorExpanded);
    const std::string dtbo = SparseImage("dtbo", MixedImage(40, 4), &dtboExpanded);  // whole
    struct Entry {
        const char* partition;
        std::string path;
        std::string expected;
    };
    // 300 x 1024 + 10 is 307,210 bytes, which is 2 more than a multiple of 4, so two zero bytes
    // complete it.
    std::string paddedBoot = boot + std::string(2, '\0');
    const std::vector<Entry> images = {
        {"boot", Write("boot.img", boot), paddedBoot},
        {"system", Write("system.img", system), system},
        {"vendor", vendor, vendorExpanded},
        {"dtbo", dtbo, dtboExpanded},
    };

    std::vector<std::unique_ptr<fastboot::FastbootSession>> sessions;
    // Index i holds the phone on port i + 1. The checks on views[2] below rely on this to look at
    // phone 3, the one that sends INFO lines.
    for (const char* port : {"1", "2", "3"})
        sessions.push_back(Connect(port));
    // Only the first phone is used to build the queue; the other two run it without being prepared
    // themselves.
    for (const Entry& e : images)
        ASSERT_EQ(Prepare(*sessions[0], e.partition, e.path), 1);
    EXPECT_EQ(plan_.maxDownloadSize.load(), static_cast<std::int32_t>(limit));
    std::map<std::string, int> parts;
    const fastboot::FastbootActionQueue& queue = plan_.queue;
    // A sparse download is counted under the command that follows it, its flash. Stopping one
    // short of the end keeps queue[i + 1] in range.
    for (std::size_t i = 0; i + 1 < queue.Size(); ++i) {
        if (queue[i].kind == fastboot::FastbootActionKind::kSparseDownload)
            ++parts[queue[i + 1].command];
    }
    // Zero and fill blocks take almost no room in a part, so the data blocks decide the count. Of
    // the 900 system blocks 643 are data, about 2.5 MiB, which needs three parts of 1 MiB; of the
    // 700 vendor blocks 500 are data, just under 2 MiB, which fits in two. Images sent whole do
    // not appear here.
    EXPECT_EQ(parts, (std::map<std::string, int>{{"flash:system", 3}, {"flash:vendor", 2}}));

    std::vector<std::future<int>> runs;
    // Sized before the threads start and never grown afterwards, so the pointers and references to
    // its elements stay valid.
    std::vector<QuietView> views(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        sessions[i]->notes = &views[i];
        // The index is captured by value because the loop moves on while the thread is still
        // starting.
        runs.push_back(std::async(std::launch::async, [&, i] {
            return fastboot::ExecuteFastbootActions(*sessions[i], plan_.queue, views[i]);
        }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // get() waits for the run to end, which also makes it correct to read that phone's view
        // and session from this thread afterwards.
        EXPECT_EQ(runs[i].get(), 0) << "phone " << i + 1 << ": " << sessions[i]->lastError;
    }
    EXPECT_TRUE(std::any_of(views[2].log.begin(), views[2].log.end(), [](const std::string& line) {
        return line.rfind("INFO", 0) == 0;
    })) << "phone 3's INFO lines reach its log";

    for (const char* port : {"1", "2", "3"}) {
        for (const Entry& e : images) {
            std::string flashed = Flashed(port, e.partition);
            EXPECT_EQ(flashed.size(), e.expected.size()) << port << " " << e.partition;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
            // data; the size check above gives the readable hint.
            EXPECT_TRUE(flashed == e.expected) << port << " " << e.partition;
        }
    }
    EXPECT_TRUE(prompt_.messages.empty());
    // Both phones ran the same queue to the end, so the counts must agree even though only phone 3
    // sent INFO lines.
    EXPECT_EQ(sessions[1]->bytesSent.load(), sessions[2]->bytesSent.load());
}

TEST_F(VirtualStationTest, ARefusedFlashAndAnUnpluggedPhoneEndTheirRunsWithoutAHang) {
    Start("fastboot,fastboot,fastboot", 1 << 20, {"1:fail=system", "2:unplug=1500000"});
    std::vector<std::unique_ptr<fastboot::FastbootSession>> sessions;
    for (const char* port : {"1", "2", "3"})
        sessions.push_back(Connect(port));
    // The queue is built over the third phone, the one without a fault. Vendor comes last, so its
    // presence or absence in a record tells whether a run got to the end.
    ASSERT_EQ(Prepare(*sessions[2], "boot", Write("boot.img", Pseudorandom(200000, 5))), 1);
    ASSERT_EQ(Prepare(*sessions[2], "system", Write("system.img", MixedImage(800, 6))), 1);
    ASSERT_EQ(Prepare(*sessions[2], "vendor", Write("vendor.img", Pseudorandom(4096, 7))), 1);

    std::vector<std::future<int>> runs;
    std::vector<QuietView> views(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        runs.push_back(std::async(std::launch::async, [&, i] {
            return fastboot::ExecuteFastbootActions(*sessions[i], plan_.queue, views[i]);
        }));
    }
    for (auto& run : runs)
        ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(runs[0].get(), -1);
    EXPECT_EQ(runs[1].get(), -1);
    EXPECT_EQ(runs[2].get(), 0) << sessions[2]->lastError;

    EXPECT_EQ(sessions[0]->lastError.rfind("remote: ", 0), 0u) << sessions[0]->lastError;
    EXPECT_TRUE(sessions[0]->IsOpen()) << "a refusal keeps the link";
    // The refusal must end the run at once: nothing may be logged after the flash that failed.
    EXPECT_EQ(views[0].log.back(), "writing 'system'");
    EXPECT_EQ(sessions[1]->usb, nullptr) << "a vanished phone closes the link";
    // The phone may vanish while data is being written or while its answer is awaited, so either
    // text is accepted.
    EXPECT_TRUE(sessions[1]->lastError.rfind("data transfer failure (", 0) == 0 ||
                sessions[1]->lastError.rfind("status read failed (", 0) == 0)
        << sessions[1]->lastError;
    EXPECT_FALSE(platform::FileExists(station_.RecordFolder("2") + "/fastboot-vendor.img"));
    EXPECT_EQ(Flashed("3", "vendor"), Pseudorandom(4096, 7));
}

TEST_F(VirtualStationTest, ASilentPhoneIsGivenUpAfterThreeMinutesOfItsClock) {
    // Has to come before Start and Connect, which hand the clock to the phone and to the link. At
    // 1000 times real speed, three minutes pass in about 0.18 seconds, well inside the 20 allowed
    // below.
    clock_ = &fast_;
    Start("fastboot", 1 << 20, {"1:silent"});
    auto session = Connect("1");
    auto start = std::chrono::steady_clock::now();
    char response[257] = {};
    EXPECT_EQ(fastboot::FastbootGetVar(*session, response, "%s", "product"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(session->lastError, "status read failed (Connection timed out)");
    // The transport by itself keeps its link after a time-out; it is the failed status read above
    // it that closes the session.
    EXPECT_EQ(session->usb, nullptr);
}

TEST_F(VirtualStationTest, APhoneThatHasLeftCannotBeOpened) {
    Start("fastboot,fastboot", 1 << 20);
    // The path is built while the phone is still present, so the open below goes to an interface
    // that did exist.
    const std::string path = InterfacePath("2");
    ASSERT_EQ(station_.Unplug("2"), "");
    // Cleared so that a nonzero value afterwards comes from the failed open.
    errno = 0;
    EXPECT_EQ(fastboot::OpenFastbootUsb(path, platform::SystemClock()), nullptr);
    EXPECT_NE(errno, 0);
}

}  // namespace
