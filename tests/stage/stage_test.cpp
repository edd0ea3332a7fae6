// The fastboot stage over a position of the test's own: the estimate and its ticker, a
// failed build and the next position building again, the image paths, and an interface that
// cannot be opened.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "config/download_config.h"
#include "tests/stage/stage_fixture.h"

namespace {

// A position that records what the stage does with it.
class RecordingPosition : public fastboot::FastbootPosition {
  public:
    explicit RecordingPosition(std::string path = "", bool emergency = false)
        : path_(std::move(path)), emergency_(emergency) {}

    void LogLine(const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        log_.push_back(text);
    }
    void ShowStatus(const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        shown_.push_back(text);
    }
    void ReportStatus(const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        reported_.push_back(text);
        log_.push_back(text);
    }
    void ShowPercent(std::uint32_t percent) override {
        std::function<void(std::size_t)> hook;
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            percents_.push_back(percent);
            count = percents_.size();
            hook = onPercent;
        }
        if (hook)
            hook(count);
    }
    std::string InterfacePath() const override { return path_; }
    bool RanEmergencyPhase() const override { return emergency_; }
    bool JobRunning() const override { return running; }
    void RecordResult(std::int32_t code) override { result = code; }
    const DownloadConfig& Config() const override { return config != nullptr ? *config : none_; }
    fastboot::FastbootPlan& Plan() override { return *plan; }
    platform::OperatorPrompt& Prompt() override { return prompt != nullptr ? *prompt : silent_; }
    platform::Clock& Clock() override {
        return clock != nullptr ? *clock : platform::SystemClock();
    }

    std::vector<std::string> Log() const {
        std::lock_guard<std::mutex> guard(lock_);
        return log_;
    }
    std::vector<std::string> Reported() const {
        std::lock_guard<std::mutex> guard(lock_);
        return reported_;
    }
    std::vector<std::uint32_t> Percents() const {
        std::lock_guard<std::mutex> guard(lock_);
        return percents_;
    }

    const DownloadConfig* config = nullptr;      // the station's; null: no download file
    fastboot::FastbootPlan* plan = nullptr;      // the station's; set before the stage runs
    platform::OperatorPrompt* prompt = nullptr;  // the station's; null: nobody's
    platform::Clock* clock = nullptr;            // the station's; null: the real one
    std::atomic<bool> running{true};
    std::atomic<std::int32_t> result{-1};
    std::function<void(std::size_t shown)> onPercent;  // on the ticker's thread

  private:
    const DownloadConfig none_;
    const std::string path_;
    const bool emergency_;
    platform::SilentPrompt silent_;
    mutable std::mutex lock_;
    std::vector<std::string> log_, shown_, reported_;
    std::vector<std::uint32_t> percents_;
};

// --- the estimate ---

struct EstimateCase {
    std::uint32_t tick;
    std::uint32_t total;
    bool emergency;
    std::uint32_t expected;
};

TEST(TickerEstimate, FollowsTimeFromItsBase) {
    const EstimateCase cases[] = {
        // 81,920,000 bytes: 0.6 points per tick from 40 after the emergency phase, else 1.
        {0, 81920000, true, 40},
        {1, 81920000, true, 40},
        {2, 81920000, true, 41},
        {98, 81920000, true, 98},
        {99, 81920000, true, 99},
        {0, 81920000, false, 0},
        {57, 81920000, false, 57},
        {99, 81920000, false, 99},
        {150, 81920000, false, 100},
        // Small totals jump to the top at once; no finite step survives huge ticks.
        {1, 4, false, 100},
        {0, 4, true, 40},
        {0xFFFFFFFF, 1, true, 100},
        // No whole image: the step is infinite and the estimate stays 0.
        {0, 0, false, 0},
        {0, 0, true, 0},
        {7, 0, true, 0},
    };
    for (const EstimateCase& c : cases) {
        EXPECT_EQ(fastboot::TickerEstimate(c.tick, c.total, c.emergency), c.expected)
            << "tick " << c.tick << " total " << c.total << " emergency " << c.emergency;
    }
}

// --- the ticker, on a manual clock ---

class TickerTest : public ::testing::Test {
  protected:
    platform::ManualClock clock_{1000};
    std::atomic<bool> stop_{false};
};

TEST_F(TickerTest, RunsUntilItHasShown99) {
    for (bool emergency : {true, false}) {
        SCOPED_TRACE(emergency ? "after the emergency phase" : "fastboot only");
        RecordingPosition position("", emergency);
        position.clock = &clock_;
        const std::uint32_t start = clock_.TickCount();
        EXPECT_EQ(fastboot::FastbootProgressTicker(position, 81920000, stop_), 1);
        const std::vector<std::uint32_t> shown = position.Percents();
        ASSERT_EQ(shown.size(), 100u);  // ticks 0 to 99
        for (std::uint32_t tick = 0; tick < shown.size(); ++tick)
            EXPECT_EQ(shown[tick], fastboot::TickerEstimate(tick, 81920000, emergency));
        EXPECT_EQ(shown.front(), emergency ? 40u : 0u);
        EXPECT_EQ(shown.back(), 99u);
        EXPECT_EQ(clock_.TickCount() - start, 99u * 300u);  // about 30 s
    }
}

TEST_F(TickerTest, EndsWhenTheJobOrTheStageDoes) {
    struct Case {
        const char* name;
        std::function<void(RecordingPosition&, std::size_t)> after;
    };
    const Case cases[] = {
        {"job leaves its running state",
         [](RecordingPosition& p, std::size_t shown) { p.running = shown < 5; }},
        {"stage stops it",
         [this](RecordingPosition&, std::size_t shown) {
             if (shown == 5)
                 stop_ = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop_ = false;
        RecordingPosition position;
        position.clock = &clock_;
        position.onPercent = [&](std::size_t shown) { c.after(position, shown); };
        // Sparse parts only: the estimate never reaches 99 by itself.
        EXPECT_EQ(fastboot::FastbootProgressTicker(position, 0, stop_), 1);
        EXPECT_EQ(position.Percents(), std::vector<std::uint32_t>(5, 0));
    }
}

// --- the stage on virtual phones ---

class FastbootStageTest : public stagetest::StageFixture {
  protected:
    std::string PathOf(int index) { return Slot(index).GetPortInfo().interfacePath; }

    void Load(const std::vector<std::pair<std::string, std::string>>& images) {
        jobtest::DownloadFile file{"", "", {}, {}, {}};
        for (const auto& [partition, fileText] : images)
            file.fastboot.push_back({partition, "0", partition, fileText, ""});
        LoadFile(file);
    }

    int Run(RecordingPosition& position) {
        position.plan = &Plan();
        position.config = &hostStation_.config;
        position.prompt = &hostStation_.Prompt();
        position.clock = &hostStation_.Clock();
        return fastboot::RunFastbootStage(position);
    }
};

// The open is retried for a few seconds (udev may not have applied the device rules yet);
// when it still fails, the log says why.
TEST_F(FastbootStageTest, AnInterfaceThatCannotBeOpenedIsRetriedAndLogsWhy) {
    StartPhones("fastboot", {}, 1 << 20);
    WriteImage("boot.img", jobtest::Pattern(4096, 1));
    Load({{"boot", "boot.img"}});
    const std::string path = stationRoot_ + "/sys/bus/usb/devices/1-9:1.0";
    RecordingPosition position(path);
    const std::uint32_t start = clock_.TickCount();
    EXPECT_EQ(Run(position), 0);
    EXPECT_GE(clock_.TickCount() - start, 5000u) << "retried while udev may be at work";
    EXPECT_EQ(position.result, fastboot::kFastbootStageFailed);
    ASSERT_EQ(position.Log().size(), 1u);
    EXPECT_EQ(position.Log()[0].rfind("cannot open the fastboot interface " + path + ": ", 0), 0u)
        << position.Log()[0];
    EXPECT_TRUE(position.Percents().empty()) << "no ticker before the queue runs";
    EXPECT_FALSE(Plan().built);
    EXPECT_TRUE(Plan().queue.Empty());
    EXPECT_EQ(Plan().maxDownloadSize, -1) << "no phone was asked";
    EXPECT_TRUE(prompt_.Texts().empty());
}

TEST_F(FastbootStageTest, AFailedBuildIsFreedAndTheNextPositionBuildsAgain) {
    StartPhones("fastboot,fastboot", {}, 1 << 20);
    const std::string boot = WriteImage("boot.img", jobtest::Pattern(8192, 1));
    Load({{"boot", "boot.img"}, {"system", "system.img"}});  // system.img is not there yet

    RecordingPosition first(PathOf(0));
    EXPECT_EQ(Run(first), 0);
    EXPECT_EQ(first.result, fastboot::kFastbootStageFailed);
    EXPECT_EQ(prompt_.Texts(),
              std::vector<std::string>{"Get Status fail " + loadDir_ + "/system.img"});
    EXPECT_TRUE(first.Reported().empty()) << "a missing file has no error text";
    EXPECT_FALSE(Plan().built);
    EXPECT_TRUE(Plan().queue.Empty()) << "the boot image is not kept";
    EXPECT_TRUE(TranscriptGets(0, "host disconnected: closed by the host"));

    const std::string system = WriteImage("system.img", stagetest::MixedImage(100, 2));
    RecordingPosition second(PathOf(1));
    EXPECT_EQ(Run(second), 1);
    EXPECT_TRUE(Plan().built);
    const fastboot::FastbootActionQueue& queue = Plan().queue;
    ASSERT_EQ(queue.Size(), 4u);
    EXPECT_EQ(queue[1].command, "flash:boot");
    EXPECT_EQ(queue[3].command, "flash:system");
    EXPECT_TRUE(Partition(1, "boot") == boot);
    EXPECT_TRUE(Partition(1, "system") == system);
    // The limit the first phone gave is kept: the second is not asked.
    EXPECT_EQ(Plan().maxDownloadSize, 1 << 20);
    EXPECT_EQ(stagetest::CountOf(Transcript(1), "getvar:"), 0);
}

TEST_F(FastbootStageTest, ALimitQueryWithoutAnAnswerLeavesTheLimitUnknown) {
    // The first phone takes every command and never answers.
    StartPhones("fastboot,fastboot", {"1:silent"}, 1 << 20);
    const std::string boot = WriteImage("boot.img", jobtest::Pattern(8192, 1));
    Load({{"boot", "boot.img"}});

    RecordingPosition first(PathOf(0));
    EXPECT_EQ(Run(first), 0);
    EXPECT_EQ(first.result, fastboot::kFastbootStageFailed);
    EXPECT_EQ(first.Reported(), std::vector<std::string>{"Send max-download-size Fail."});
    EXPECT_EQ(prompt_.Texts(), std::vector<std::string>{"Send max-download-size Fail."});
    EXPECT_FALSE(Plan().built);
    EXPECT_TRUE(Plan().queue.Empty());
    EXPECT_EQ(Plan().maxDownloadSize, -1) << "silence is no answer";

    // The next phone is asked, and its answer serves until the stop operation forgets it.
    RecordingPosition second(PathOf(1));
    EXPECT_EQ(Run(second), 1);
    EXPECT_TRUE(Partition(1, "boot") == boot);
    EXPECT_EQ(stagetest::CountOf(Transcript(1), "getvar:max-download-size"), 1);
    EXPECT_EQ(Plan().maxDownloadSize, 1 << 20);
    fastboot::ResetFastbootQueue(Plan());
    EXPECT_EQ(Plan().maxDownloadSize, -1);
    RecordingPosition third(PathOf(1));
    EXPECT_EQ(Run(third), 1);
    EXPECT_EQ(stagetest::CountOf(Transcript(1), "getvar:max-download-size"), 2);
}

TEST_F(FastbootStageTest, ASilentPhoneNeitherHoldsUpNorFailsAnother) {
    StartPhones("fastboot,fastboot", {"1:silent"}, 64 * 1024);
    // Larger than the healthy phone's limit: it passes only when split by that limit.
    const std::string system = SparseImage("system.img", stagetest::MixedImage(60, 4));
    Load({{"system", "system.img"}});

    RecordingPosition silent(PathOf(0));
    std::thread silentJob([&] { Run(silent); });
    // The silent phone is the first to be asked; the healthy one comes while it is.
    const bool asked = TranscriptGets(0, "getvar:max-download-size", 60000);
    RecordingPosition healthy(PathOf(1));
    const int result = asked ? Run(healthy) : -1;
    silentJob.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(result, 1) << ::testing::PrintToString(healthy.Log());
    EXPECT_TRUE(Partition(1, "system") == system);
    EXPECT_EQ(silent.result, fastboot::kFastbootStageFailed);
    EXPECT_EQ(silent.Reported(), std::vector<std::string>{"Send max-download-size Fail."});
    EXPECT_EQ(Plan().maxDownloadSize, 64 * 1024);
}

TEST_F(FastbootStageTest, ImagePathsBelowTheDownloadFilesFolder) {
    struct Case {
        const char* name;
        std::string fileText;  // as the download file names it
        std::string created;   // the file made below the load's folder
        bool found;
    };
    StartPhones("fastboot", {}, 1 << 20);
    // A name that makes the full path exactly this long.
    auto nameFor = [&](std::size_t length) {
        return std::string(length - loadDir_.size() - 1, 'i');
    };
    ASSERT_EQ(::mkdir((loadDir_ + "/sub").c_str(), 0755), 0);
    const Case cases[] = {
        {"forward slashes", "sub/boot.img", "sub/boot.img", true},
        {"Windows separators", "sub\\boot.img", "sub/boot.img", true},
        {"259 characters", nameFor(259), nameFor(259), true},
        {"260 characters", nameFor(260), nameFor(260), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fastboot::ResetFastbootQueue(Plan());
        const std::string bytes = WriteImage(c.created, jobtest::Pattern(4096, 3));
        Load({{"boot", c.fileText}});
        const std::size_t prompts = prompt_.Texts().size();
        RecordingPosition position(PathOf(0));
        EXPECT_EQ(Run(position), c.found ? 1 : 0);
        if (c.found) {
            EXPECT_TRUE(Partition(0, "boot") == bytes);
            EXPECT_EQ(prompt_.Texts().size(), prompts);
        } else {
            // Too long for the path: it fails as a file that is not there, with no path.
            ASSERT_EQ(prompt_.Texts().size(), prompts + 1);
            EXPECT_EQ(prompt_.Texts().back(), "Get Status fail ");
        }
    }
}

}  // namespace
