// Whole jobs on virtual phones in emergency download mode: the row's final text and colour,
// the log, and the bytes each phone received, against the load.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "app/job/colours.h"
#include "app/job/result_codes.h"
#include "dload/result_code.h"
#include "tests/emergency/station_fixture.h"

namespace {

using emergencytest::ExpectLinesInOrder;

// One row of the table below: the station to build, the load to write and what the job must leave
// behind. The fields have defaults, so a scenario names just what it cares about; empty records,
// addresses or extra mean that nothing is checked there. Designated initializers must follow the
// order of these fields, so moving a field breaks the table.
struct Scenario {
    const char* name;
    const char* phones;
    std::vector<std::string> faults;
    emergencytest::LoadPlan load;
    const char* component = job::kHdlcComponentName;
    std::int32_t result = kResultDownloadSuccess;
    std::vector<std::string> log = {};
    // Record files of the phone that must hold exactly these images of the load.
    std::vector<std::pair<std::string, std::string>> records = {};
    // The phone's address record, whole.
    std::map<std::string, std::string> addresses = {};
    // Checks that fit no other field. The type is named with "class" because ScenarioTest is
    // defined further down, and this also declares it.
    std::function<void(class ScenarioTest&)> extra = nullptr;
    // The station's NormalModePort setting; the default rule when null.
    const char* normalModeRule = nullptr;
};

// The percentage cells of a job that ends after its emergency phase: 1 % for the programmer,
// a climb that never goes back and stays within 40 %, 100 % after the reset, then the
// elapsed time.
void ExpectOneClimb(const std::vector<std::string>& p) {
    // The whole list goes into the trace, so a failure shows the full climb and not just one cell.
    std::string all;
    for (const auto& cell : p)
        all += "[" + cell + "] ";
    SCOPED_TRACE(all);
    // The least that can pass is "1%", one step of the climb, "100%" and the elapsed time.
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p.front(), "1%");
    int last = 1;
    // Leaves out the first cell and the last two. With "1%", "20%", "39%", "100%", "00:05" it
    // looks at 20 and 39. Writing i + 2 < size instead of i < size - 2 avoids wrapping below zero
    // on a short list.
    for (std::size_t i = 1; i + 2 < p.size(); ++i) {
        // stoi stops at the percent sign, so "39%" gives 39; a cell that does not start with a
        // number throws and fails the test.
        const int v = std::stoi(p[i]);
        EXPECT_GT(v, last) << p[i];
        EXPECT_LE(v, 40) << p[i];
        last = v;
    }
    EXPECT_EQ(p[p.size() - 2], "100%");
    // The colon at index 2 tells a time such as "00:05" from a percentage.
    EXPECT_EQ(p.back().find(':'), 2u) << p.back();
}

// GoogleTest finds this by argument type and prints the name of a failing scenario instead of its
// raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

// Adds a record of the percentage cells to the station fixture. The using lines and the public
// members are there for the extra functions of the table, which are plain lambdas and get the
// fixture only by reference.
class ScenarioTest : public emergencytest::StationFixture,
                     public ::testing::WithParamInterface<Scenario> {
  public:
    // Column 2 of row 0 every time it changes.
    void WatchPercent() {
        // The observer runs for changes in any row and cell, so it filters twice: only row 0, and
        // only when the text differs from the last one seen. Three calls with "1%", "1%", "2%"
        // record two cells. An empty cell before the first percentage is not recorded, because
        // lastCell_ starts empty.
        table_.SetObserver([this](int row) {
            if (row != 0)
                return;
            const std::string cell = table_.Text(0, job::ProgressTable::kColumnPercent);
            // The job may report from another thread than the test, so the list and the last cell
            // change under the lock.
            std::lock_guard<std::mutex> guard(lock_);
            if (cell != lastCell_)
                percents_.push_back(cell);
            lastCell_ = cell;
        });
    }
    // Returns a copy made under the lock, so the caller can index it freely while the observer is
    // still set.
    std::vector<std::string> Percents() {
        std::lock_guard<std::mutex> guard(lock_);
        return percents_;
    }

    job::ProgressTable& Table() { return table_; }

    // Guards percents_ and lastCell_, which belong together: the one is only extended after a
    // comparison with the other.
    std::mutex lock_;
    std::vector<std::string> percents_;
    std::string lastCell_;
    using StationFixture::LogOf;
    using StationFixture::Record;
    using StationFixture::Slot;
};

// Runs one scenario from station to result. Everything the job reads, such as load, component name
// and port rule, is set before RunJob, and the observer is set before it too, or the first
// percentages would be missed.
TEST_P(ScenarioTest, EndsWithItsResult) {
    const Scenario& s = GetParam();
    StartStation(s.phones, s.faults);
    ASSERT_TRUE(Slot(0).IsPresent());
    WriteLoad(s.load);
    hostStation_.hdlcComponent = s.component;
    // A rule that does not parse stops the test here with the parser's own text, instead of
    // showing up later as a port that was not found.
    if (s.normalModeRule != nullptr) {
        std::string error;
        const auto rule = discovery::NormalModeRule::Parse(s.normalModeRule, &error);
        ASSERT_TRUE(rule) << error;
        hostStation_.normalMode = *rule;
    }
    WatchPercent();
    RunJob(0);
    // The observer holds a pointer to this fixture, so it is taken off once the job has ended and
    // before the results are read.
    table_.SetObserver(nullptr);

    EXPECT_EQ(Slot(0).info.resultCode, s.result);
    EXPECT_EQ(Slot(0).info.jobState, job::kJobEnded);
    EXPECT_EQ(Slot(0).emergencyPhase, 0);
    // The expected text and colour come from the result code, so a scenario names its result just
    // once: blue for success and red for the rest.
    EXPECT_EQ(table_.Text(0, job::ProgressTable::kColumnInfo), job::ResultCodeText(s.result));
    EXPECT_EQ(table_.Colour(0),
              s.result == kResultDownloadSuccess ? job::kColourBlue : job::kColourRed);

    // Surrounds the scenario's own lines with those common to every job: the separator at the
    // start, then the result text and the elapsed time at the end. A scenario therefore leaves
    // these out of its log, and one without log lines still checks the frame.
    std::vector<std::string> expected = {"++++++++++++++++++++++++++++++++++++++++++++++"};
    expected.insert(expected.end(), s.log.begin(), s.log.end());
    expected.push_back(job::ResultCodeText(s.result));
    expected.push_back("Elapse Time: *");
    ExpectLinesInOrder(LogOf(0), expected);

    // Compares the bytes the phone recorded with the image in the load, so a log that claims
    // success is not enough.
    for (const auto& [record, image] : s.records) {
        EXPECT_TRUE(Record(0, record) == images_[image]) << record << " differs from " << image;
    }
    // The map is compared whole, so an address recorded for a further file fails the test too.
    if (!s.addresses.empty()) {
        EXPECT_EQ(Addresses(0), s.addresses);
    }
    if (s.extra)
        s.extra(*this);
}

// The fault scenarios differ from the good ones mainly in the result they name. Two of them form a
// pair: with nak=6 the Hello is tried once, so "Execute#1>" appears twice, once for each Hello,
// and "Execute#2>" must be absent; with nak=5 the log counts up to "Execute#3>" before it gives
// up. A new scenario needs a name of its own, as the name becomes the test's name.
const Scenario kScenarios[] = {
    {.name = "SaharaWithBootImage",
     .phones = "sahara",
     .faults = {},
     .load = {.solutionVersion = "2.0"},
     .log = {"Opening COM1Success", "Downloading bootloader ...", "File Path: prog.mbn",
             "NPRG Download Success.", "Downloading boot ...", "File Path: images\\boot.img",
             "*images/boot.imgFile size is 5 KB", "DloadCloseImageHandle elapse *",
             "DowloadImageData elapse *", "Rebooting handset ..."},
     .records = {{"programmer.bin", "prog.mbn"}, {"stream-boot.bin", "boot.img"}},
     .addresses = {{"stream-boot.bin", "0x00200000"}},
     .extra =
         [](ScenarioTest& t) {
             // 1 % for the programmer, the boot image up to 39 % (40 is within the throttle),
             // 100 % after the reset, then the elapsed time.
             const auto p = t.Percents();
             // Checks the shape of the whole list first, and with it that there are at least four
             // cells, so the index from the end below is valid.
             ExpectOneClimb(p);
             // The third cell from the end is the last step of the climb, since "100%" and the
             // elapsed time follow it.
             EXPECT_EQ(p[p.size() - 3], "39%");
             // The last recorded cell must also be what the table still shows, so nothing changed
             // it unseen afterwards.
             EXPECT_EQ(p.back(), t.Table().Text(0, job::ProgressTable::kColumnPercent));
         }},
    {.name = "SaharaPartitionTableDiffersOnce",
     .phones = "sahara",
     .faults = {"1:ptdiff"},
     .load = {.solutionVersion = "2.0", .secondImage = "partition"},
     .log = {"NPRG Download Success.", "Downloading Partition ...", "File Path: partition.bin",
             "*partition.binFile size is 0 KB,600 Byte",
             "Partition table differs, override is accepted", "Partition table accepted",
             "File size is 0 KB,600 Byte", "DowloadImageData elapse *", "Rebooting handset ..."},
     .records = {{"partition-table.bin", "partition.bin"}}},
    {.name = "DmssProgrammerInThreeWrites",
     .phones = "dmss",
     .faults = {},
     .load = {.solutionVersion = "2.00"},  // not exactly 2.0: the plain wait and DMSS
     .log = {"Opening COM1Success", "Downloading bootloader ...", "Downloading boot ...",
             "Rebooting handset ..."},
     .records = {{"programmer.bin", "prog.mbn"}, {"stream-boot.bin", "boot.img"}},
     .addresses = {{"programmer.bin", "0x08000000"}, {"stream-boot.bin", "0x00200000"}},
     .extra =
         [](ScenarioTest& t) {
             // Reads the phone's own transcript, because the bytes alone do not show how they were
             // split: 2500 bytes have to arrive in three writes, the first at the programmer's
             // address.
             const std::string transcript = t.Record(0, "transcript.txt");
             EXPECT_NE(transcript.find("dmss: first write at 0x08000000"), std::string::npos);
             EXPECT_NE(transcript.find("programmer of 2500 bytes at 0x08000000 in 3 writes"),
                       std::string::npos)
                 << transcript;
         }},
    {.name = "UserPartitionsShareZeroToForty",
     .phones = "dmss",
     .faults = {},
     .load = {.solutionVersion = "1.0",
              .secondImage = "partition",
              .userImages = {10 * 1024, 20 * 1024, 10 * 1024}},
     .log = {"Downloading UserdefinePartition ...", "File Path: user0.img",
             "Downloading UserdefinePartition ...", "File Path: user1.img",
             "Downloading UserdefinePartition ...", "File Path: user2.img",
             "Rebooting handset ..."},
     .records = {{"stream-part0.bin", "user0.img"},
                 {"stream-part1.bin", "user1.img"},
                 {"stream-part2.bin", "user2.img"}},
     // User images go to the programmer's address, not their own.
     .addresses = {{"programmer.bin", "0x08000000"},
                   {"stream-part0.bin", "0x08000000"},
                   {"stream-part1.bin", "0x08000000"},
                   {"stream-part2.bin", "0x08000000"}},
     .extra =
         [](ScenarioTest& t) {
             // One climb from the programmer's 1 % to 40 % across the three images.
             const auto p = t.Percents();
             // The three images of 10, 20 and 10 KB share one range. If each started again from
             // the bottom, a cell would be lower than the one before it and this check would fail.
             ExpectOneClimb(p);
             // Here the climb reaches 40 itself, unlike the single boot image, which stops at 39.
             EXPECT_EQ(p[p.size() - 3], "40%");
         }},
    {.name = "RebootIntoFastbootFound",
     .phones = "sahara",
     .faults = {},
     .load = {.solutionVersion = "2.0", .fastbootImages = true},
     .log = {"Rebooting handset ..."},
     // The fastboot stage takes over on the interface the reboot wait found.
     .records = {{"programmer.bin", "prog.mbn"},
                 {"stream-boot.bin", "boot.img"},
                 {"fastboot-system.img", "system.img"}},
     .extra =
         [](ScenarioTest& t) {
             // The slot's port is read after the job, so it shows the interface found after the
             // reboot and not the one the download began on.
             const discovery::PortInfo port = t.Slot(0).GetPortInfo();
             EXPECT_EQ(port.kind, discovery::kPortKindFastboot);
             EXPECT_FALSE(port.interfacePath.empty());
             // A fastboot interface has no COM number to show, so the column holds this fixed
             // text.
             EXPECT_EQ(t.Table().Text(0, job::ProgressTable::kColumnCom), "ADB Interface");
         }},
    {.name = "SolutionTypeMWaitsForNormalPort",
     .phones = "dmss:normal",
     .faults = {},
     .load = {.solutionVersion = "1.0", .solutionType = "M"},
     .log = {"Rebooting handset ..."},
     .extra =
         [](ScenarioTest& t) {
             // The job must have moved the slot to the port that appeared after the reboot.
             const discovery::PortInfo port = t.Slot(0).GetPortInfo();
             EXPECT_EQ(port.kind, discovery::kPortKindNormal);
             // Stops here on 0, as the column text below is built from this number.
             ASSERT_NE(port.comNumber, 0);
             EXPECT_EQ(t.Table().Text(0, job::ProgressTable::kColumnCom),
                       "COM" + std::to_string(port.comNumber));
             // Only the end of the list is checked, with the size tested first so that the index
             // cannot wrap below zero.
             const auto p = t.Percents();
             ASSERT_GE(p.size(), 2u);
             EXPECT_EQ(p[p.size() - 2], "100%");
         }},
    // As on Linux: no "PC UI" name, so only the rule's ids find the port.
    {.name = "SolutionTypeMFindsAnUnnamedNormalPortByTheRule",
     .phones = "dmss:normal",
     .faults = {"1:unnamed"},
     .load = {.solutionVersion = "1.0", .solutionType = "M"},
     .log = {"Rebooting handset ..."},
     .extra =
         [](ScenarioTest& t) {
             // Expects the same port kind and column text as the scenario before it, although the
             // port now has no name to go by.
             const discovery::PortInfo port = t.Slot(0).GetPortInfo();
             EXPECT_EQ(port.kind, discovery::kPortKindNormal);
             ASSERT_NE(port.comNumber, 0);
             EXPECT_EQ(t.Table().Text(0, job::ProgressTable::kColumnCom),
                       "COM" + std::to_string(port.comNumber));
         },
     .normalModeRule = "usb=12D1:1506, class=ff/ff/ff"},
    {.name = "PhoneNeverComesBack",
     .phones = "sahara",
     .faults = {"1:noreturn"},
     .load = {.solutionVersion = "2.0", .fastbootImages = true},
     .result = kResultBootloaderFail,
     .log = {"Rebooting handset ..."}},
    {.name = "SilentPhone",
     .phones = "dmss",
     .faults = {"1:silent"},
     .load = {.solutionVersion = "1.0"},
     .result = kResultPortNotReady,
     .log = {"Opening COM1Success"}},
    {.name = "MissingComponentLibrary",
     .phones = "dmss",
     .faults = {},
     .load = {.solutionVersion = "1.0"},
     .component = "NoSuchHDLCPort.dll",
     .result = kResultLoadComponentFail},
    {.name = "NakThatEndsAtOnce",
     .phones = "sahara",
     .faults = {"1:nak=6"},
     .load = {.solutionVersion = "2.0"},
     .result = kResultBootloaderFail,
     .log = {"NPRG Download Success.", "Execute#1> NAK(0x06:Unknown/invalid command)",
             "Execute Hello cmd fail", "Execute#1> NAK(0x06:Unknown/invalid command)",
             "Do Hello cmd Fail"},
     .extra =
         [](ScenarioTest& t) {
             // Reason 6 ends each Hello after its first attempt.
             for (const auto& line : t.LogOf(0))
                 EXPECT_NE(line.rfind("Execute#2>", 0), 0u);
         }},
    {.name = "NakThatIsRetried",
     .phones = "dmss",
     .faults = {"1:nak=5"},
     .load = {.solutionVersion = "1.0"},
     .result = kResultBootloaderFail,
     .log = {"Execute#1> NAK(0x05:Data length too large for buffer)",
             "Execute#2> NAK(0x05:Data length too large for buffer)",
             "Execute#3> NAK(0x05:Data length too large for buffer)", "Execute Hello cmd fail",
             "Do Hello cmd Fail"}},
    {.name = "UnpluggedMidStream",
     .phones = "sahara",
     .faults = {"1:unplug=14000"},
     .load = {.solutionVersion = "2.0"},
     .result = kResultBootloaderFail,
     .log = {"Downloading boot ...", "Download Write MBN file failed", "Download boot fail."}},
};

// The scenario's name becomes part of the test name, where GoogleTest accepts only letters and
// digits, plus underscores in newer releases, and wants each name to be unique.
INSTANTIATE_TEST_SUITE_P(Station, ScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
