// Whole jobs that end in the fastboot stage, on virtual phones found in fastboot mode and on
// phones that come back in it after the emergency phase: the partitions each phone holds
// against the load, the row's percentage and result, the log, and the shared queue built once.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "app/job/colours.h"
#include "app/job/result_codes.h"
#include "dload/result_code.h"
#include "tests/stage/stage_fixture.h"
#include "tests/support/case_name.h"

namespace {

using emergencytest::ExpectLinesInOrder;
using jobtest::Pattern;

enum class Input { kPlain, kSparse };  // kSparse: the load holds img2simg's form of the image

struct ImageSpec {
    const char* partition;
    Input input;
    std::size_t blocks;  // of 4,096 bytes
};

struct JobScenario {
    const char* name;
    const char* phones;
    std::vector<std::string> faults;
    std::uint64_t maxDownloadSize;
    std::vector<ImageSpec> images;
    std::vector<std::int32_t> results;  // per phone, in port order
    std::vector<std::string> log = {};  // of the first phone, in order
    std::function<void(class FastbootJobTest&)> extra = nullptr;
};
VARNEK_CASE_NAME(JobScenario)

constexpr std::uint64_t kOneMiB = 1 << 20;
constexpr std::uint64_t kSimDefaultLimit = 0x20000000;

class FastbootJobTest : public stagetest::StageFixture,
                        public ::testing::WithParamInterface<JobScenario> {
  public:
    struct Loaded {
        std::string partition;
        std::string expected;  // what the phone's partition holds afterwards
        bool split = false;    // larger than the phones' limit: sent in sparse parts
    };

    // The emergency phase's load (a DMSS programmer and a boot image) and the scenario's
    // fastboot images, in list order.
    void WriteLoad(const JobScenario& s) {
        WriteImage("prog.mbn", Pattern(2500, 1));
        emergencyBoot_ = WriteImage("boot.mbn", Pattern(5 * 1024 + 7, 2));
        jobtest::DownloadFile file{"1.0", "", {}, {}, {}};
        file.bootloader.push_back({"prog", "0x08000000", "MPRG", "prog.mbn", ""});
        file.bootloader.push_back({"boot", "0x0", "boot", "boot.mbn", ""});
        unsigned seed = 10;
        for (const ImageSpec& image : s.images) {
            const std::string name = std::string(image.partition) + ".img";
            const std::string bytes = stagetest::MixedImage(image.blocks, seed++);
            Loaded loaded{image.partition, "", false};
            loaded.expected =
                image.input == Input::kPlain ? PlainImage(name, bytes) : SparseImage(name, bytes);
            loaded.split = jobtest::ReadFile(loadDir_ + "/" + name).size() > s.maxDownloadSize;
            loaded_.push_back(loaded);
            file.fastboot.push_back({image.partition, "0", image.partition, name, ""});
        }
        LoadFile(file);
    }

    // Column 2 and the whole-job progress of every row each time they change.
    void WatchPercent() {
        table_.SetObserver([this](int row) {
            const job::ProgressTable::Row now = table_.GetRow(row);
            const std::string& cell = now.cells[job::ProgressTable::kColumnPercent];
            std::lock_guard<std::mutex> guard(lock_);
            auto& seen = percents_[row];
            if (seen.empty() || seen.back() != cell)
                seen.push_back(cell);
            auto& bar = progress_[row];
            if (now.progress >= 0 && (bar.empty() || bar.back() != now.progress))
                bar.push_back(now.progress);
            marks_[row] = now.job;
        });
    }
    std::vector<std::int32_t> Progress(int row) {
        std::lock_guard<std::mutex> guard(lock_);
        return progress_[row];
    }
    job::ProgressTable::JobMark LastMark(int row) {
        std::lock_guard<std::mutex> guard(lock_);
        return marks_[row];
    }
    std::vector<std::string> Percents(int row) {
        std::lock_guard<std::mutex> guard(lock_);
        return percents_[row];
    }

    // Starts every phone's job at once and waits for all of them.
    void RunAllJobs(int phones) {
        for (int i = 0; i < phones; ++i)
            ASSERT_TRUE(job::StartDownloadJob(Slot(i)));
        for (int i = 0; i < phones; ++i)
            ASSERT_TRUE(job::WaitForJobThread(Slot(i), emergencytest::kJobLimitMs)) << "job " << i;
    }

    // For every image in list order: one whole download and its flash, or two or more sparse
    // parts each with its flash; nothing twice.
    void ExpectQueueBuiltOnce() {
        const fastboot::FastbootActionQueue& queue = Plan().queue;
        std::size_t at = 0;
        for (const Loaded& image : loaded_) {
            int pieces = 0;
            while (at + 1 < queue.Size() && queue[at + 1].command == "flash:" + image.partition) {
                EXPECT_EQ(queue[at].kind, image.split
                                              ? fastboot::FastbootActionKind::kSparseDownload
                                              : fastboot::FastbootActionKind::kDownload)
                    << image.partition;
                at += 2;
                ++pieces;
            }
            if (image.split) {
                EXPECT_GE(pieces, 2) << image.partition;
            } else {
                EXPECT_EQ(pieces, 1) << image.partition;
            }
        }
        EXPECT_EQ(at, queue.Size()) << "actions beyond the load's images";
    }

    // The phone that built the queue told its limit, and each phone that got the queue's
    // sparse parts took each; every such line named its position and is in that one's log.
    void ExpectDiagnostics(const JobScenario& s) {
        const fastboot::FastbootActionQueue& queue = Plan().queue;
        const auto parts = std::count_if(queue.begin(), queue.end(), [](const auto& action) {
            return action->kind == fastboot::FastbootActionKind::kSparseDownload;
        });
        const std::string limit =
            "target reported max download size of " + std::to_string(s.maxDownloadSize) + " bytes";
        int limits = 0;
        std::map<int, int> okays;
        for (const auto& entry : diagnostics_.Entries()) {
            ASSERT_GE(entry.position, 0);
            ASSERT_LT(entry.position, static_cast<int>(s.results.size()));
            const std::vector<std::string> log = LogOf(entry.position);
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
                return line.find(entry.text) != std::string::npos;
            })) << entry.text;
            limits += entry.text == limit;
            okays[entry.position] += entry.text == "OKAY";
        }
        EXPECT_EQ(limits, 1);
        for (int i = 0; i < static_cast<int>(s.results.size()); ++i) {
            if (s.results[static_cast<std::size_t>(i)] == kResultDownloadSuccess) {
                EXPECT_EQ(okays[i], parts) << "phone " << i;
            }
        }
    }

    std::vector<Loaded> loaded_;
    std::string emergencyBoot_;
    std::mutex lock_;
    std::map<int, std::vector<std::string>> percents_;
    std::map<int, std::vector<std::int32_t>> progress_;
    std::map<int, job::ProgressTable::JobMark> marks_;
    using StageFixture::Partition;
    using StageFixture::Plan;
    using StageFixture::TranscriptGets;
    using StationFixture::LogOf;
    using StationFixture::Record;
    using StationFixture::Slot;
};

TEST_P(FastbootJobTest, EveryPhoneEndsWithItsResultAndItsPartitions) {
    const JobScenario& s = GetParam();
    StartPhones(s.phones, s.faults, s.maxDownloadSize);
    const int phones = static_cast<int>(s.results.size());
    for (int i = 0; i < phones; ++i)
        ASSERT_TRUE(Slot(i).IsPresent()) << i;
    WriteLoad(s);
    WatchPercent();
    RunAllJobs(phones);
    table_.SetObserver(nullptr);

    for (int i = 0; i < phones; ++i) {
        SCOPED_TRACE("phone " + std::to_string(i));
        const std::int32_t result = s.results[static_cast<std::size_t>(i)];
        EXPECT_EQ(Slot(i).info.resultCode, result);
        EXPECT_EQ(Slot(i).info.jobState, job::kJobEnded);
        EXPECT_EQ(table_.Text(i, job::ProgressTable::kColumnInfo), job::ResultCodeText(result));
        EXPECT_EQ(table_.Colour(i),
                  result == kResultDownloadSuccess ? job::kColourBlue : job::kColourRed);
        // The ticker has ended with the stage: the job's elapsed time is the last word.
        const std::vector<std::string> percents = Percents(i);
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.back(), table_.Text(i, job::ProgressTable::kColumnPercent));
        EXPECT_EQ(percents.back().size(), 5u) << percents.back();
        ExpectLinesInOrder(LogOf(i), {job::ResultCodeText(result), "Elapse Time: *"});
        // The whole job's bar never goes back; it is full only once the job succeeded, and
        // on the way it stood between empty and full at least once.
        const std::vector<std::int32_t> bar = Progress(i);
        ASSERT_FALSE(bar.empty());
        EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << testing::PrintToString(bar);
        EXPECT_EQ(LastMark(i), result == kResultDownloadSuccess
                                   ? job::ProgressTable::JobMark::kPassed
                                   : job::ProgressTable::JobMark::kFailed);
        if (result != kResultDownloadSuccess) {
            EXPECT_LT(bar.back(), 1000);
            continue;
        }
        EXPECT_EQ(bar.back(), 1000);
        EXPECT_TRUE(std::any_of(bar.begin(), bar.end(), [](int p) { return p > 0 && p < 1000; }))
            << testing::PrintToString(bar);
        for (const Loaded& image : loaded_) {
            const std::string flashed = Partition(i, image.partition);
            EXPECT_EQ(flashed.size(), image.expected.size()) << image.partition;
            EXPECT_TRUE(flashed == image.expected) << image.partition << " differs";
        }
    }
    std::vector<std::string> log = {"++++++++++++++++++++++++++++++++++++++++++++++"};
    log.insert(log.end(), s.log.begin(), s.log.end());
    ExpectLinesInOrder(LogOf(0), log);

    // The first phone at the stage built the queue for all; only it was asked for its limit.
    EXPECT_TRUE(Plan().built);
    EXPECT_EQ(LimitQueries(), 1);
    ExpectQueueBuiltOnce();
    EXPECT_TRUE(prompt_.Texts().empty());
    ExpectDiagnostics(s);
    if (s.extra)
        s.extra(*this);
}

// The percentages the row showed before the job's elapsed time.
std::vector<std::string> BeforeTheEnd(const std::vector<std::string>& percents) {
    return {percents.begin(), percents.end() - 1};
}

const JobScenario kScenarios[] = {
    {.name = "FastbootPhonesWholeImagesPlainAndSparseInput",
     .phones = "fastboot,fastboot",
     .faults = {},
     .maxDownloadSize = kSimDefaultLimit,
     .images = {{"boot", Input::kPlain, 75}, {"system", Input::kSparse, 500}},
     .results = {kResultDownloadSuccess, kResultDownloadSuccess},
     .log = {"Sending \"boot\"", "Writing \"boot\"", "Sending \"system\"", "Writing \"system\"",
             "Download Success"}},
    {.name = "EmergencyAndFastbootPhonesSplitLargeImages",
     .phones = "dmss,fastboot",
     .faults = {},
     .maxDownloadSize = kOneMiB,
     .images = {{"boot", Input::kPlain, 75},
                {"system", Input::kPlain, 900},
                {"vendor", Input::kSparse, 700}},
     .results = {kResultDownloadSuccess, kResultDownloadSuccess},
     .log = {"Downloading bootloader ...", "Downloading boot ...", "Rebooting handset ...",
             "Sending \"boot\"", "Writing \"boot\"", "sending sparse 'system' *",
             "writing 'system'", "sending sparse 'system' *", "writing 'system'",
             "sending sparse 'vendor' *", "writing 'vendor'", "Download Success"},
     .extra =
         [](FastbootJobTest& t) {
             EXPECT_EQ(t.Record(0, "stream-boot.bin"), t.emergencyBoot_);
             EXPECT_EQ(t.Slot(0).GetPortInfo().kind, discovery::kPortKindFastboot);
         }},
    {.name = "EmergencyPhoneBuildsTheQueueAndTheEstimateStartsAt40",
     .phones = "dmss",
     .faults = {"1:slow=200"},
     .maxDownloadSize = kSimDefaultLimit,
     .images = {{"boot", Input::kPlain, 75}, {"system", Input::kSparse, 300}},
     .results = {kResultDownloadSuccess},
     .log = {"Rebooting handset ...", "Sending \"boot\"", "Sending \"system\"", "Download Success"},
     .extra =
         [](FastbootJobTest& t) {
             EXPECT_EQ(t.Record(0, "stream-boot.bin"), t.emergencyBoot_);
             // The emergency phase fills the bar up to 40 %; the estimate goes on from there.
             const std::uint32_t total = t.Plan().queue.TotalSize();
             std::vector<std::string> ticker;
             for (const std::string& cell : BeforeTheEnd(t.Percents(0))) {
                 if (!cell.empty() && std::stoi(cell) > 40)
                     ticker.push_back(cell);
             }
             ASSERT_FALSE(ticker.empty());
             for (std::size_t k = 0; k < ticker.size(); ++k) {
                 const std::uint32_t tick = static_cast<std::uint32_t>(k) + 1;
                 EXPECT_EQ(ticker[k],
                           std::to_string(fastboot::TickerEstimate(tick, total, true)) + "%");
             }
         }},
    {.name = "RefusedFlashOfTheSecondImage",
     .phones = "fastboot,fastboot",
     .faults = {"1:fail=system"},
     .maxDownloadSize = kOneMiB,
     .images = {{"boot", Input::kPlain, 75}, {"system", Input::kPlain, 900}},
     .results = {kResultFastbootFail, kResultDownloadSuccess},
     .log = {"Sending \"boot\"", "Writing \"boot\"", "sending sparse 'system' *",
             "writing 'system'", "remote: writing 'system' failed", "Download fastboot fail"},
     .extra =
         [](FastbootJobTest& t) {
             // The refusal left the link open; the stage closed it.
             EXPECT_TRUE(t.TranscriptGets(0, "host disconnected: closed by the host"));
             EXPECT_TRUE(t.Partition(0, "boot") == t.loaded_[0].expected);
         }},
    {.name = "UnpluggedMidDownload",
     .phones = "fastboot,fastboot",
     .faults = {"1:unplug=1500000"},
     .maxDownloadSize = kOneMiB,
     .images = {{"boot", Input::kPlain, 75}, {"system", Input::kPlain, 900}},
     .results = {kResultFastbootFail, kResultDownloadSuccess},
     .log = {"Sending \"boot\"", "sending sparse 'system' *", "Download fastboot fail"},
     .extra =
         [](FastbootJobTest& t) {
             bool reason = false;
             for (const std::string& line : t.LogOf(0)) {
                 reason = reason || line.rfind("data transfer failure (", 0) == 0 ||
                          line.rfind("status read failed (", 0) == 0;
             }
             EXPECT_TRUE(reason) << "the link's failure is logged";
         }},
    // A phone that stops taking data in the middle of a download: the write gives up after
    // its chunk's time-out, the job ends with its code, the other phone goes on.
    {.name = "PhoneThatStopsTakingDataEndsItsJob",
     .phones = "fastboot,fastboot",
     .faults = {"1:choke=1500000"},
     .maxDownloadSize = kSimDefaultLimit,
     .images = {{"boot", Input::kPlain, 75}, {"system", Input::kPlain, 900}},
     .results = {kResultFastbootFail, kResultDownloadSuccess},
     .log = {"Sending \"boot\"", "Sending \"system\"", "data transfer failure (*",
             "Download fastboot fail"},
     .extra =
         [](FastbootJobTest& t) { EXPECT_TRUE(t.TranscriptGets(0, "stops taking data after ")); }},
    {.name = "RowShowsTheTickerEstimateThenTheResult",
     .phones = "fastboot",
     .faults = {"1:slow=600"},
     .maxDownloadSize = kSimDefaultLimit,
     .images = {{"system", Input::kPlain, 1024}},
     .results = {kResultDownloadSuccess},
     .extra =
         [](FastbootJobTest& t) {
             // 4 MiB of whole images: the estimate climbs by 19.53 points per 300 ms.
             std::vector<std::string> shown;
             for (const std::string& cell : BeforeTheEnd(t.Percents(0))) {
                 if (!cell.empty())
                     shown.push_back(cell);
             }
             ASSERT_GE(shown.size(), 2u);
             for (std::size_t k = 0; k < shown.size(); ++k) {
                 const std::uint32_t tick = static_cast<std::uint32_t>(k) + 1;
                 EXPECT_EQ(shown[k],
                           std::to_string(fastboot::TickerEstimate(tick, 4 << 20, false)) + "%");
             }
         }},
    {.name = "SparsePartsOnlyLeaveThePercentageEmpty",
     .phones = "fastboot",
     .faults = {"1:slow=300"},
     .maxDownloadSize = kOneMiB,
     .images = {{"system", Input::kPlain, 900}},
     .results = {kResultDownloadSuccess},
     .extra =
         [](FastbootJobTest& t) {
             for (const std::string& cell : BeforeTheEnd(t.Percents(0)))
                 EXPECT_EQ(cell, "");
         }},
};

INSTANTIATE_TEST_SUITE_P(Station, FastbootJobTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
