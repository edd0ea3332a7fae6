// Arrivals and removals during a run: a finished phone replaced by a new one, a phone that
// vanishes mid-job, and which removals clear which finished positions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/job/colours.h"
#include "app/job/download_job.h"
#include "app/job/result_codes.h"
#include "tests/control/control_fixture.h"
#include "tests/discovery/fixture_tree.h"
#include "tests/support/case_name.h"

namespace {

using controltest::ControlFixture;
using emergencytest::ExpectLinesInOrder;
using platform::DeviceEvent;

class DeviceChange : public ControlFixture {};

TEST_F(DeviceChange, AFinishedPhoneUnpluggedFreesItsRowForTheNextPhone) {
    StartStation("fastboot,empty,empty");
    WriteFullLoad();
    MakeControl();
    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kRunning));
    ASSERT_TRUE(WaitForJobsEnded(1));
    ASSERT_EQ(Info(0), "Download Success");

    ASSERT_EQ(station_.Unplug("1"), "");
    ASSERT_TRUE(WaitUntil([&] { return Info(0).empty(); }, controltest::kRunLimitMs));
    EXPECT_FALSE(Control().Position(0).IsPresent());
    EXPECT_EQ(Cell(0, job::ProgressTable::kColumnPos), "");

    // A phone in emergency download mode on the same port: "Ready" in the same row, and
    // downloaded at once, through its reboot into fastboot mode.
    ASSERT_EQ(station_.Plug("1", "sahara"), "");
    ASSERT_TRUE(WaitForJobsEnded(2));
    ASSERT_TRUE(WaitUntil([&] { return !Control().AnyJobRunning(); }, controltest::kRunLimitMs));
    EXPECT_EQ(Control().Position(0).info.listRow, 0);
    EXPECT_EQ(Cell(0, job::ProgressTable::kColumnPos), "01");
    EXPECT_EQ(Info(0), "Download Success");
    for (const auto& [record, image] : FullLoadRecords(true))
        EXPECT_TRUE(Record("1", record) == images_[image]) << record;

    // A phone on a port that never had one takes the next row.
    ASSERT_EQ(station_.Plug("3", "fastboot"), "");
    ASSERT_TRUE(WaitForJobsEnded(3));
    EXPECT_EQ(Control().Position(2).info.listRow, 1);
    EXPECT_EQ(Cell(1, job::ProgressTable::kColumnPos), "03");
    EXPECT_TRUE(WaitUntil([&] { return Info(1) == "Download Success"; }, 5000));
    const auto jobs = Control().Jobs();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[1].portAtStart.kind, discovery::kPortKindEmergency);
    EXPECT_EQ(jobs[1].portAtEnd.kind, discovery::kPortKindFastboot);
    for (const auto& job : jobs)
        EXPECT_EQ(job.resultCode, kResultDownloadSuccess);
}

TEST_F(DeviceChange, AFastbootInterfaceVanishingMidJobIsAnAbnormalRemoval) {
    // Slow answers keep the job in its fastboot stage while its interface leaves the tree;
    // the link itself breaks only when the phone is pulled a moment later.
    StartStation("fastboot", {"1:slow=10000"});
    WriteFastbootLoad();
    MakeControl();
    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kRunning));
    job::PositionSlot& slot = Control().Position(0);
    ASSERT_TRUE(WaitUntil([&] { return slot.info.jobState == job::kJobRunning; }, 10000));

    std::error_code ignored;
    std::filesystem::remove_all(slot.GetPortInfo().interfacePath, ignored);
    // The job state becomes idle at once; the log line reaches the file with the job's.
    ASSERT_TRUE(WaitUntil([&] { return slot.info.jobState == job::kJobIdle; }, 10000));
    ASSERT_TRUE(slot.threadAlive);
    EXPECT_EQ(Info(0).rfind("Download", 0), std::string::npos);  // no result yet

    // Idle, but its thread lives: no stop frees the queue under it, and the window stays.
    EXPECT_FALSE(Control().StopAndRemove());
    EXPECT_EQ(Control().CloseRefusal(), kCloseRefusalText);

    ASSERT_EQ(station_.Unplug("1"), "");
    ASSERT_TRUE(WaitForJobsEnded(1));
    EXPECT_EQ(slot.info.jobState, job::kJobEnded);
    EXPECT_EQ(Info(0), "Download fastboot fail");
    EXPECT_EQ(table_.Colour(0), job::kColourRed);
    EXPECT_EQ(Control().Jobs()[0].resultCode, kResultFastbootFail);
    ExpectLinesInOrder(LogOf(0),
                       {"++++++++++++++++++++++++++++++++++++++++++++++", kAbnormalRemovalText,
                        "Download fastboot fail", "Elapse Time: *"});
    EXPECT_TRUE(Control().StopAndRemove());
    ASSERT_TRUE(WaitForPhase(ControlPhase::kIdle));
}

// Removals against finished positions, on a fixture tree: a fastboot phone at position 0
// and a phone in emergency download mode on COM12 at position 11, both ended (the emergency
// job cannot load its component), both unplugged since.
struct RemovalCase {
    const char* name;
    DeviceEvent::Kind kind;
    std::string portName;  // for a serial port; an interface names position 0's path
    bool upperCasePath;
    int cleared;              // the position emptied, or -1
    bool stillThere = false;  // the phones stay in the tree: the removal is a stale one
};
VARNEK_CASE_NAME(RemovalCase)

class FinishedRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(FinishedRemoval, ClearsOnlyTheFinishedPositionItNames) {
    const RemovalCase& c = GetParam();
    fixture::Tree tree;
    tree.RootHub(1, 12);
    const std::string interface = tree.FastbootPhone("1-1", 5);
    tree.EmergencyPhone("1-12", 6, 11);
    auto deviceTree = platform::MakeSysfsDeviceTree(tree.Root());

    job::Station station(*deviceTree);
    job::ProgressTable& rows = station.progress;
    const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", tree.Root().c_str(), 1);
    station.hdlcComponent = "NoSuchHDLCPort.dll";
    jobtest::LoadDownloadFile(station.config, tree.Root(), {"1.0", "", {}, {}, {}});

    {
        discovery::PositionTable table;
        ASSERT_EQ(discovery::BuildPositionTable(table, *deviceTree), 12);
        platform::ScaledClock fast(1000);
        station.UseClock(fast);
        DownloadControl control(station, table);
        ASSERT_TRUE(control.ScanAndDownload());
        ASSERT_TRUE(control.WaitForState(
            [](const ControlState& s) { return s.phase == ControlPhase::kRunning; }, 10000));
        ASSERT_TRUE(job::WaitForJobThread(control.Position(0), 10000));
        ASSERT_TRUE(job::WaitForJobThread(control.Position(11), 10000));
        ASSERT_EQ(rows.Text(0, job::ProgressTable::kColumnInfo), "Download Success");
        ASSERT_EQ(rows.Text(1, job::ProgressTable::kColumnInfo),
                  "Can not load PcomVeltraHDLCPort.dll");
        ASSERT_EQ(rows.Text(1, job::ProgressTable::kColumnCom), "COM12");

        std::string name = c.portName;
        if (c.kind == DeviceEvent::Kind::kFastbootInterface) {
            name = interface;
            if (c.upperCasePath) {
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) {
                    return static_cast<char>(std::toupper(ch));
                });
            }
        }
        // Both phones have left the tree; only the position the removal names is cleared.
        if (!c.stillThere) {
            tree.Remove("1-1");
            tree.Remove("1-12");
        }
        EXPECT_TRUE(control.HandleDeviceEvent({DeviceEvent::Change::kRemoval, c.kind, name}));
        for (int position : {0, 11}) {
            SCOPED_TRACE(position);
            const int row = control.Position(position).info.listRow;
            const bool cleared = position == c.cleared;
            EXPECT_EQ(control.Position(position).IsPresent(), !cleared);
            EXPECT_EQ(rows.Text(row, job::ProgressTable::kColumnInfo).empty(), cleared);
            EXPECT_EQ(control.Position(position).info.listRow, row);  // the row stays given
        }
        EXPECT_TRUE(control.StopAndRemove());
        ASSERT_TRUE(control.WaitForState(
            [](const ControlState& s) { return s.phase == ControlPhase::kIdle; }, 10000));
    }
    setenv("HOME", oldHome.c_str(), 1);
}

const RemovalCase kRemovals[] = {
    {"Com1LeavesCom12", DeviceEvent::Kind::kSerialPort, "COM1", false, -1},
    {"Com12", DeviceEvent::Kind::kSerialPort, "COM12", false, 11},
    {"AnyFirstThreeCharacters", DeviceEvent::Kind::kSerialPort, "ACM12", false, 11},
    {"NumberTakenModulo65536", DeviceEvent::Kind::kSerialPort, "COM65548", false, 11},
    {"NoNumberNamesNoPort", DeviceEvent::Kind::kSerialPort, "COM", false, -1},
    {"InterfacePath", DeviceEvent::Kind::kFastbootInterface, "", false, 0},
    {"InterfacePathInOtherCase", DeviceEvent::Kind::kFastbootInterface, "", true, 0},
    {"Com12WhilePhoneIsStillThere", DeviceEvent::Kind::kSerialPort, "COM12", false, -1, true},
    {"InterfaceWhilePhoneIsStillThere", DeviceEvent::Kind::kFastbootInterface, "", false, -1, true},
};

INSTANTIATE_TEST_SUITE_P(Removal, FinishedRemoval, ::testing::ValuesIn(kRemovals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
