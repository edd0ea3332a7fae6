// Scan & Download, Stop & Remove and the close request on a virtual station: rows, the
// stagger of the jobs, the button states, and the rules that keep the scan, the stop and the
// job threads apart.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/job/colours.h"
#include "app/job/result_codes.h"
#include "tests/control/control_fixture.h"

namespace {

using controltest::ControlFixture;

class ScanStop : public ControlFixture {
  protected:
    // Every change of a row into "Ready", in order: (row, colour). The observer also runs for
    // other cells of a row that still shows "Ready", so only the change itself counts.
    void WatchReady() {
        table_.SetObserver([this](int row) {
            const bool ready = table_.Text(row, job::ProgressTable::kColumnInfo) == kReadyText;
            std::lock_guard<std::mutex> guard(lock_);
            const bool was = showsReady_[row];
            showsReady_[row] = ready;
            if (ready && !was)
                ready_.emplace_back(row, table_.Colour(row));
        });
    }
    std::vector<std::pair<int, std::uint32_t>> Ready() {
        std::lock_guard<std::mutex> guard(lock_);
        return ready_;
    }
    void WatchStates() {
        Control().SetStateObserver([this](const ControlState& s) {
            std::lock_guard<std::mutex> guard(lock_);
            states_.push_back(s);
        });
    }
    std::vector<ControlState> States() {
        std::lock_guard<std::mutex> guard(lock_);
        return states_;
    }

    std::mutex lock_;
    std::vector<std::pair<int, std::uint32_t>> ready_;
    std::map<int, bool> showsReady_;
    std::vector<ControlState> states_;
};

TEST_F(ScanStop, RowsGoToPositionsInOrderOfFirstPhoneAndStayAcrossRuns) {
    StartStation("empty,empty,empty,fastboot,empty,empty,empty,fastboot");
    WriteFastbootLoad();
    MakeControl();
    WatchReady();

    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kRunning));
    ASSERT_TRUE(WaitForJobsEnded(2));

    // Positions 3 and 7 (index) take rows 0 and 1 and show their numbers, both "Ready" in blue
    // before their jobs.
    EXPECT_EQ(Control().Position(3).info.listRow, 0);
    EXPECT_EQ(Control().Position(7).info.listRow, 1);
    EXPECT_EQ(Cell(0, job::ProgressTable::kColumnPos), "04");
    EXPECT_EQ(Cell(1, job::ProgressTable::kColumnPos), "08");
    EXPECT_EQ(Cell(0, job::ProgressTable::kColumnCom), "ADB Interface");
    const std::vector<std::pair<int, std::uint32_t>> ready = {{0, job::kColourBlue},
                                                              {1, job::kColourBlue}};
    EXPECT_EQ(Ready(), ready);
    for (int row : {0, 1}) {
        EXPECT_EQ(Info(row), "Download Success");
        EXPECT_EQ(table_.Colour(row), job::kColourBlue);
    }
    auto jobs = Control().Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].position, 3);
    EXPECT_EQ(jobs[1].position, 7);
    // One second apart on the station's clock (the scan sleeps after each started job).
    const std::uint32_t apart = jobs[1].startTick - jobs[0].startTick;
    EXPECT_GE(apart, 1000u);
    EXPECT_LT(apart, 20000u);
    EXPECT_EQ(Record("4", "fastboot-boot.img"), images_["fb.img"]);

    ASSERT_TRUE(Control().StopAndRemove());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kIdle));
    EXPECT_EQ(Info(0), "");
    EXPECT_EQ(Cell(1, job::ProgressTable::kColumnPos), "");

    // A phone plugged in while no run is on is left alone.
    ASSERT_EQ(station_.Plug("6", "fastboot"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(Control().Position(5).IsPresent());
    EXPECT_EQ(Control().Jobs().size(), 2u);

    // The second scan: the old positions keep their rows, the new one takes the next.
    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(WaitForJobsEnded(3));
    EXPECT_EQ(Control().Position(3).info.listRow, 0);
    EXPECT_EQ(Control().Position(7).info.listRow, 1);
    EXPECT_EQ(Control().Position(5).info.listRow, 2);
    EXPECT_EQ(Control().NextRow(), 3);
    EXPECT_EQ(Cell(2, job::ProgressTable::kColumnPos), "06");
    for (int row : {0, 1, 2})
        EXPECT_EQ(Info(row), "Download Success") << row;
    jobs = Control().Jobs();  // the jobs of this run
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].position, 3);
    EXPECT_EQ(jobs[1].position, 5);
    EXPECT_EQ(jobs[2].position, 7);
}

TEST_F(ScanStop, StopIsRefusedWhileAJobRunsAndTheWindowStaysOpen) {
    // Each answer of the phone comes late, so its job runs for a while.
    StartStation("fastboot", {"1:slow=3000"});
    WriteFastbootLoad();
    ControlOptions options;
    options.stopPollMs = 6000;  // long enough to look at the control while it stops
    MakeControl(options);
    WatchStates();
    EXPECT_EQ(Control().CloseRefusal(), "");
    const ControlState idle = Control().State();
    EXPECT_TRUE(idle.scanEnabled);
    EXPECT_FALSE(idle.stopEnabled);

    ASSERT_TRUE(Control().ScanAndDownload());
    EXPECT_FALSE(Control().ScanAndDownload());  // Scan & Download is disabled now
    ASSERT_TRUE(WaitForPhase(ControlPhase::kRunning));
    ASSERT_TRUE(WaitUntil([&] { return Control().Position(0).info.jobState == job::kJobRunning; },
                          controltest::kRunLimitMs));

    EXPECT_FALSE(Control().StopAndRemove());
    const ControlState running = Control().State();
    EXPECT_EQ(running.phase, ControlPhase::kRunning);
    EXPECT_TRUE(running.running);
    EXPECT_FALSE(running.scanEnabled);
    EXPECT_TRUE(running.stopEnabled);
    EXPECT_EQ(Control().CloseRefusal(), "Download is still Running!\nPlease Wait!");

    ASSERT_TRUE(WaitForJobsEnded(1));
    EXPECT_EQ(Info(0), "Download Success");
    // The run is still on, though nothing runs: the box says what to do.
    EXPECT_EQ(Control().CloseRefusal(), kCloseAfterRunText);

    ASSERT_TRUE(Control().StopAndRemove());
    // Until the stop thread has reset the positions neither button works.
    const ControlState stopping = Control().State();
    EXPECT_EQ(stopping.phase, ControlPhase::kStopping);
    EXPECT_FALSE(stopping.scanEnabled);
    EXPECT_FALSE(stopping.stopEnabled);
    EXPECT_FALSE(Control().ScanAndDownload());
    EXPECT_FALSE(Control().StopAndRemove());
    EXPECT_NE(Control().CloseRefusal(), "");

    ASSERT_TRUE(WaitForPhase(ControlPhase::kIdle));
    const ControlState after = Control().State();
    EXPECT_FALSE(after.running);
    EXPECT_TRUE(after.scanEnabled);
    EXPECT_FALSE(after.stopEnabled);
    EXPECT_EQ(Control().CloseRefusal(), "");
    EXPECT_EQ(Info(0), "");
    EXPECT_EQ(Control().Position(0).info.listRow, 0);  // the row stays given

    // The observer saw every phase; the running flag is set through the run and cleared
    // by the stop thread before it resets the positions. The observer runs after the change
    // it reports, so the last call may come after the wait above has seen the phase.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<ControlState> seen = States();
            return !seen.empty() && seen.back().phase == ControlPhase::kIdle;
        },
        10000));
    std::vector<ControlPhase> phases;
    for (const ControlState& s : States()) {
        if (phases.empty() || phases.back() != s.phase)
            phases.push_back(s.phase);
        if (s.phase == ControlPhase::kRunning) {
            EXPECT_TRUE(s.running);
        }
        if (s.phase == ControlPhase::kIdle || s.phase == ControlPhase::kScanning) {
            EXPECT_FALSE(s.running);
        }
    }
    const std::vector<ControlPhase> want = {ControlPhase::kScanning, ControlPhase::kRunning,
                                            ControlPhase::kStopping, ControlPhase::kIdle};
    EXPECT_EQ(phases, want);
}

TEST_F(ScanStop, StopDuringTheScanStartsNoFurtherJobAndNeverLeavesTheRunOn) {
    StartStation("fastboot,fastboot");
    WriteFastbootLoad();
    ControlOptions options;
    HoldScanStagger(options);  // the scan waits after the first job
    MakeControl(options);
    WatchStates();

    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(held_.WaitHeld(controltest::kRunLimitMs));
    ASSERT_TRUE(WaitForJobsEnded(1));
    ASSERT_EQ(Control().State().phase, ControlPhase::kScanning);
    const bool stopped = Control().StopAndRemove();
    held_.Open();
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(WaitForPhase(ControlPhase::kIdle));

    EXPECT_EQ(Control().Jobs().size(), 1u);
    EXPECT_FALSE(Control().State().running);
    for (const ControlState& s : States())
        EXPECT_FALSE(s.running);
    EXPECT_EQ(Info(0), "");
    EXPECT_EQ(Info(1), "");
    // The next scan starts both.
    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(WaitForJobsEnded(2));
}

TEST_F(ScanStop, ThirtyTwoPhonesAtOnceAllSucceedInTheirRows) {
    std::string phones;
    for (int i = 0; i < 32; ++i)
        phones += std::string(i ? "," : "") + (i % 4 == 3 ? "fastboot" : "sahara");
    StartStation(phones);
    WriteFullLoad();
    MakeControl();

    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kRunning));
    ASSERT_TRUE(WaitForJobsEnded(32));
    ASSERT_TRUE(WaitUntil([&] { return !Control().AnyJobRunning(); }, controltest::kRunLimitMs));

    // One job per phone: the rebooted phones' new ports did not start second jobs.
    const auto jobs = Control().Jobs();
    EXPECT_EQ(jobs.size(), 32u);
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(jobs[i].position, i);
        EXPECT_EQ(jobs[i].resultCode, kResultDownloadSuccess);
        EXPECT_EQ(Info(i), "Download Success");
        EXPECT_EQ(table_.Colour(i), job::kColourBlue);
        const std::string port = std::to_string(i + 1);
        for (const auto& [record, image] : FullLoadRecords(i % 4 != 3))
            EXPECT_TRUE(Record(port, record) == images_[image]) << record;
    }
    EXPECT_TRUE(prompt_.Texts().empty());
}

}  // namespace
