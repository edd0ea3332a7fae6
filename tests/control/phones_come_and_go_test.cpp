// Phones that come and go while the station works: during the scan's start loop, in place of a
// phone pulled mid-job, and behind a hub that is lost and comes back.

#include <gtest/gtest.h>

#include <set>

#include "app/job/result_codes.h"
#include "tests/control/control_fixture.h"

namespace {

using controltest::ControlFixture;
using controltest::kRunLimitMs;

class PhonesComeAndGo : public ControlFixture {
  protected:
    // The jobs the control recorded at position index, in start order.
    std::vector<JobRecord> JobsAt(int index) {
        std::vector<JobRecord> at;
        for (const JobRecord& job : Control().Jobs()) {
            if (job.position == index)
                at.push_back(job);
        }
        return at;
    }
    bool WaitForJobsAt(int index, std::size_t count) {
        return WaitUntil(
            [&] {
                const auto jobs = JobsAt(index);
                return jobs.size() >= count && jobs.back().ended;
            },
            kRunLimitMs);
    }
};

// A phone plugged in, one pulled and one replaced while the scan is still starting jobs: each
// is acted on when the scan ends, and the pulled phone's position takes the next phone.
TEST_F(PhonesComeAndGo, EventsDuringTheScanAreActedOnWhenItEnds) {
    StartStation("fastboot,fastboot,empty,fastboot");
    WriteFastbootLoad();
    ControlOptions options;
    HoldScanStagger(options);
    MakeControl(options);
    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(held_.WaitHeld(kRunLimitMs));  // after the first job, before the second
    ASSERT_TRUE(WaitForJobsEnded(1));
    ASSERT_EQ(Info(0), "Download Success");

    ASSERT_EQ(station_.Plug("3", "fastboot"), "");  // a new phone
    ASSERT_EQ(station_.Unplug("1"), "");            // a finished phone leaves
    ASSERT_EQ(station_.Unplug("4"), "");            // found by the scan, not started yet ...
    ASSERT_EQ(station_.Plug("4", "fastboot"), "");  // ... and replaced by another
    // The polling source looks every 50 ms of real time: let it see all of it while the
    // scan is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Control().State().phase, ControlPhase::kScanning);
    held_.Open();

    ASSERT_TRUE(WaitForPhase(ControlPhase::kRunning));
    EXPECT_FALSE(Control().State().noPhoneFound);
    ASSERT_TRUE(WaitUntil(
        [&] { return !Control().AnyJobRunning() && Control().Jobs().size() >= 4; }, kRunLimitMs));
    ASSERT_TRUE(WaitForJobsEnded(4));
    // The pulled phone's row is cleared; the plugged one has a job and a row of its own.
    EXPECT_TRUE(WaitUntil([&] { return !Control().Position(0).IsPresent(); }, kRunLimitMs));
    EXPECT_EQ(Info(0), "");
    ASSERT_EQ(JobsAt(2).size(), 1u);
    EXPECT_EQ(JobsAt(2)[0].resultCode, kResultDownloadSuccess);
    EXPECT_EQ(Info(Control().Position(2).info.listRow), "Download Success");
    EXPECT_EQ(Record("3", "fastboot-boot.img"), images_["fb.img"]);
    // The replaced phone got one job, which downloaded it.
    ASSERT_EQ(JobsAt(3).size(), 1u);
    EXPECT_EQ(JobsAt(3)[0].resultCode, kResultDownloadSuccess);
    EXPECT_EQ(Record("4", "fastboot-boot.img"), images_["fb.img"]);

    // The freed position takes the next phone at once.
    ASSERT_EQ(station_.Plug("1", "fastboot"), "");
    ASSERT_TRUE(WaitForJobsAt(0, 2));
    EXPECT_EQ(JobsAt(0)[1].resultCode, kResultDownloadSuccess);
    EXPECT_TRUE(WaitUntil([&] { return Info(0) == "Download Success"; }, kRunLimitMs));
    EXPECT_TRUE(Control().StopAndRemove());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kIdle));
}

// A phone that vanishes mid-job and another plugged into its port: once the first job has
// ended the position is free, and the second phone gets a job and a row text of its own.
TEST_F(PhonesComeAndGo, AReplacementForAPhonePulledMidJobIsDownloaded) {
    StartStation("sahara,fastboot", {"1:unplug=3000"});
    WriteFullLoad();
    MakeControl();
    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(station_.WaitFor(
        "1", [](const sim::PortStatus& s) { return !s.plugged; }, kRunLimitMs));
    // Plugged at once: the first job may still be failing, or have failed already.
    const std::vector<std::string> none = {"none"};
    ASSERT_EQ(station_.Plug("1", "sahara", &none), "");
    ASSERT_TRUE(WaitForJobsAt(0, 2));
    const auto jobs = JobsAt(0);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_NE(jobs[0].resultCode, kResultDownloadSuccess);
    EXPECT_EQ(jobs[1].resultCode, kResultDownloadSuccess);
    EXPECT_TRUE(WaitUntil([&] { return Info(0) == "Download Success"; }, kRunLimitMs));
    for (const auto& [record, image] : FullLoadRecords(true))
        EXPECT_TRUE(Record("1", record) == images_[image]) << record;
    ASSERT_TRUE(WaitForJobsAt(1, 1));
    EXPECT_EQ(JobsAt(1).size(), 1u);  // the other phone is left alone
    ASSERT_TRUE(WaitUntil([&] { return !Control().AnyJobRunning(); }, kRunLimitMs));
    EXPECT_TRUE(Control().StopAndRemove());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kIdle));
}

// The whole station: 32 ports, phones plugged in, pulled and replaced while the scan is still
// starting jobs. When the run has settled, every phone on the station has been downloaded
// exactly once, and no position shows a phone that is not there. Fastboot phones with a small
// load, so that 32 of them at once stay quick on a loaded machine.
TEST_F(PhonesComeAndGo, ThirtyTwoPortsWithPhonesComingAndGoingDuringTheScan) {
    std::string phones;
    for (int i = 1; i <= 32; ++i)
        phones += std::string(i > 1 ? "," : "") + (i % 8 == 0 ? "empty" : "fastboot");
    StartStation(phones);
    WriteFastbootLoad();
    ControlOptions options;
    HoldScanStagger(options);
    MakeControl(options);
    ASSERT_EQ(Control().PositionCount(), 32);
    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(held_.WaitHeld(kRunLimitMs));  // port 1's job is started, the rest are not

    for (const char* port : {"8", "16", "24", "32"})  // empty ports get phones
        ASSERT_EQ(station_.Plug(port, "fastboot"), "");
    for (const char* port : {"3", "10", "21"})  // found by the scan, gone before their jobs
        ASSERT_EQ(station_.Unplug(port), "");
    for (const char* port : {"5", "13", "30"}) {  // found by the scan, replaced by others
        ASSERT_EQ(station_.Unplug(port), "");
        ASSERT_EQ(station_.Plug(port, "fastboot"), "");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the events come
    held_.Open();

    ASSERT_TRUE(WaitForPhase(ControlPhase::kRunning));
    const std::set<int> gone = {3, 10, 21};
    ASSERT_TRUE(WaitForJobsEnded(32 - gone.size()));
    ASSERT_TRUE(WaitUntil([&] { return !Control().AnyJobRunning(); }, kRunLimitMs));
    for (int port = 1; port <= 32; ++port) {
        SCOPED_TRACE(port);
        const auto jobs = JobsAt(port - 1);
        if (gone.count(port)) {
            EXPECT_TRUE(jobs.empty());
            EXPECT_FALSE(Control().Position(port - 1).IsPresent());
            continue;
        }
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].resultCode, kResultDownloadSuccess);
        EXPECT_EQ(Record(std::to_string(port), "fastboot-boot.img"), images_["fb.img"]);
        EXPECT_EQ(Info(Control().Position(port - 1).info.listRow), "Download Success");
    }
    EXPECT_EQ(Control().Jobs().size(), 32 - gone.size());
    EXPECT_TRUE(Control().StopAndRemove());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kIdle));
}

// A USB 3 connector is a port on the USB 2 bus and its peer on the SuperSpeed bus: one
// position. A phone that comes back from its reboot at the other speed is found at its own
// position, and its job goes on there.
TEST_F(PhonesComeAndGo, APhoneBackAtTheOtherSpeedOfItsUsb3ConnectorFinishesItsJob) {
    sim::StationOptions station = StationOptionsFor("sahara,sahara", {"1:otherspeed"});
    station.usb3 = true;
    station.maxDownloadSize = controltest::kMaxDownloadSize;
    ASSERT_EQ(station_.Start(station), "");
    WriteFullLoad();
    MakeControl();
    ASSERT_EQ(Control().PositionCount(), 2);  // not four
    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(WaitForJobsEnded(2));
    ASSERT_TRUE(WaitUntil([&] { return !Control().AnyJobRunning(); }, kRunLimitMs));
    const auto jobs = Control().Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    for (const JobRecord& job : jobs) {
        SCOPED_TRACE(job.position);
        EXPECT_EQ(job.resultCode, kResultDownloadSuccess);
        EXPECT_EQ(job.portAtEnd.kind, discovery::kPortKindFastboot);
        for (const auto& [record, image] : FullLoadRecords(true))
            EXPECT_TRUE(Record(std::to_string(job.position + 1), record) == images_[image])
                << record;
    }
    // The first came back on the SuperSpeed bus, the second on the bus it left.
    EXPECT_NE(jobs[0].portAtEnd.interfacePath.find("/usb2/"), std::string::npos)
        << jobs[0].portAtEnd.interfacePath;
    EXPECT_NE(jobs[1].portAtEnd.interfacePath.find("/usb1/"), std::string::npos)
        << jobs[1].portAtEnd.interfacePath;
    EXPECT_EQ(jobs[0].portAtEnd.hubPort, 1);
    EXPECT_TRUE(Control().StopAndRemove());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kIdle));
}

// A scan that finds no phone says so, for the window's message.
TEST_F(PhonesComeAndGo, AScanWithoutPhonesReportsNoPhoneFound) {
    StartStation("empty,empty");
    WriteFastbootLoad();
    MakeControl();
    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kRunning));
    EXPECT_TRUE(Control().State().noPhoneFound);
    EXPECT_TRUE(Control().StopAndRemove());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kIdle));
    EXPECT_FALSE(Control().State().noPhoneFound);
}

}  // namespace
