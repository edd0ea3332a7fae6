/*
 * Runs StationCheck against made-up machines and compares the findings it returns: their severity,
 * what they say and which fix they offer. Each test lays out files in two temporary trees, one
 * standing for the host's file system and one for its USB devices and device nodes, points the
 * options at them and calls Run. One picks the single finding of a check and Naming picks a
 * finding by its text. Tests that depend on file modes go through RunUnprivileged, and the last
 * test needs no trees as it formats findings built by hand.
 */
#include "app/doctor/station_check.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/xml_checksum_stamp.h"
#include "station_fixture.h"

namespace {

using doctor::Finding;
using doctor::Severity;
using doctor::StationCheck;
using doctor_test::FixtureOptions;
using doctor_test::Of;
using doctor_test::TempTree;
using doctor_test::UsbFixture;

// A file that cannot be opened gives an empty string and no failure, so a wrong path shows up only
// in what the caller then checks.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes the rules from the source tree and not from a copy in the test, so an edit to the packaged
// file is judged by these tests too.
std::string ShippedRules() {
    return ReadFile(VARNEK_SOURCE_DIR "/packaging/udev/70-varnek.rules");
}

// Counts line ends. With a text that ends in a newline, a line appended to it gets the number
// RulesLines() + 1, which is what the rejected-line case expects.
int RulesLines() {
    std::string text = ShippedRules();
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The one finding of a check; fails the test when there is not exactly one.
Finding One(const std::vector<Finding>& all, const std::string& check) {
    // EXPECT does not leave the function, so an empty result still needs a value to return: a
    // default Finding lets the caller go on and report its own mismatches.
    auto found = Of(all, check);
    EXPECT_EQ(found.size(), 1u) << check;
    return found.empty() ? Finding{} : found.front();
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The finding whose text names part.
Finding Naming(const std::vector<Finding>& all, const std::string& part) {
    // The first match in list order wins, so part has to be specific enough to tell two findings
    // of one check apart.
    for (const Finding& f : all) {
        if (Contains(f.what, part))
            return f;
    }
    ADD_FAILURE() << "no finding names " << part;
    return {};
}

// A download file with one fastboot image, stamped so that its checksum passes.
std::string WriteLoad(const TempTree& t, const std::string& folder, bool withImage = true) {
    // The image path is written with a backslash, as in images\boot.img, while the file below is
    // created at images/boot.img. The check has to translate the separator to find it.
    std::string xml =
        "<r><configuration><bootloaderimage/><fastbootimage>"
        "<image identifier=\"boot\">images\\boot.img</image>"
        "</fastbootimage><modemimage/></configuration></r>";
    std::string stamped, error;
    std::uint32_t sum = 0;
    // The stamped text, not xml, is what gets written. Any later change to the file's content
    // makes the stamp stale, which the edited case of the download file test relies on.
    EXPECT_TRUE(StampChecksum(xml, stamped, sum, error)) << error;
    t.Write(folder + "/load.xml", stamped);
    if (withImage)
        t.Write(folder + "/images/boot.img", "boot");
    return t.Path(folder + "/load.xml");
}

// Gives each test its own empty trees and options that point at them. A test either calls
// MakeHealthyStation and then breaks one thing, or starts from the bare trees and adds only what
// it needs.
class StationCheckTest : public ::testing::Test {
  protected:
    // A station that is in order: rules, driver, group, two hubs, one phone in each mode.
    void MakeHealthyStation() {
        host.Write("usr/lib/udev/rules.d/70-varnek.rules", ShippedRules());
        // ModemManager is running on the healthy station, so its check can pass only because the
        // shipped rules tell it to leave the phones alone.
        host.Write("proc/812/comm", "ModemManager\n");
        host.Write("proc/1/comm", "systemd\n");
        // The second alias is the one that covers the 05c6:9008 phone placed at 1-2 below.
        host.Write("lib/modules/6.1.0-test/modules.alias",
                   "alias usb:v1199p9000d*dc*dsc*dp*ic*isc*ip*in* qcserial\n"
                   "alias usb:v05C6p9008d*dc*dsc*dp*ic*isc*ip*in* qcserial\n");
        UsbFixture usb(devices);
        // Bus 1 has four root ports, and port 1 leads to a hub with seven ports. That leaves 3
        // free root ports plus 7 on the hub, the 10 positions the healthy test expects.
        usb.RootHub(1, 4);
        usb.Device("1-1", "05e3", "0610", 2, 7);
        usb.Device("1-2", "05c6", "9008", 3);
        usb.Interface("1-2:1.0", "ff", "ff", "ff", "ttyUSB0");
        // Port 3 of the hub at 1-1. It is device 5 on bus 1, so its node is dev/bus/usb/001/005,
        // created below.
        usb.Device("1-1.3", "18d1", "d00d", 5);
        usb.Interface("1-1.3:1.0", "ff", "42", "03");
        // Mode 0666 lets whichever account runs the tests open the node.
        devices.Write("dev/ttyUSB0", "", 0666);
        devices.Write("dev/bus/usb/001/005", "", 0666);
        // The first list holds the groups the running session has, the second those in the account
        // database. They differ after usermod until the next login.
        options.identity = doctor_test::PlainUser({"op", "plugdev"}, {"op", "plugdev"});
        options.componentFolder = FAKE_COMPONENT_DIR "/good";
        host.MakeDir("home/op/VARNEK01", 0777);
        std::string xml = WriteLoad(host, "loads/p1");
        host.Write("home/op/.config/VELTRA/VARNEK01.conf",
                   "[Setting]\nUser=M\nUpdateXmlFile=" + xml + "\n", 0666);
    }

    // The trees must stay declared before options: members are initialised in that order, and
    // FixtureOptions is handed both trees.
    TempTree host;
    TempTree devices;
    doctor::StationCheckOptions options = FixtureOptions(host, devices);
};

// Starts from the bare trees, without MakeHealthyStation, so each check meets the case where what
// it looks for is absent. Some of them must still say Ok, as absence is no fault there.
TEST_F(StationCheckTest, EmptyMachineSaysWhatIsMissingAndHowToFixIt) {
    auto findings = StationCheck(options).Run();
    EXPECT_EQ(doctor::ExitCodeFor(findings), 1);

    Finding rules = One(findings, "rules");
    EXPECT_EQ(rules.severity, Severity::Blocking);
    // Copying the file is not enough: udev has to reload its rules, and the trigger applies them
    // to devices that are already plugged in.
    EXPECT_EQ(rules.fix,
              "sudo install -m 0644 /usr/share/varnek/70-varnek.rules "
              "/etc/udev/rules.d/70-varnek.rules && sudo udevadm control --reload-rules && "
              "sudo udevadm trigger");
    // Without a ModemManager process there is nothing that could grab a phone, so missing rules do
    // not matter to this check.
    EXPECT_EQ(One(findings, "modemmanager").severity, Severity::Ok);
    Finding group = One(findings, "group");
    EXPECT_EQ(group.severity, Severity::Blocking);
    EXPECT_EQ(group.fix, "sudo usermod -aG plugdev op, then log out and log in again");
    Finding driver = One(findings, "qcserial");
    EXPECT_EQ(driver.severity, Severity::Blocking);
    // Only the kernel option is looked for here; SerialDriverFixTest compares the whole fix text
    // for several kernels.
    EXPECT_TRUE(Contains(driver.fix, "CONFIG_USB_SERIAL_QUALCOMM=m")) << driver.fix;
    Finding access = One(findings, "access");
    // With no phone plugged in there is no node to try, and that alone must not block the station.
    EXPECT_EQ(access.severity, Severity::Ok);
    EXPECT_TRUE(Contains(access.what, "no phone"));
    EXPECT_EQ(One(findings, "component").severity, Severity::Blocking);
    EXPECT_EQ(One(findings, "log-root").severity, Severity::Ok);
    EXPECT_EQ(One(findings, "settings").severity, Severity::Ok);
    Finding xml = One(findings, "download-file");
    EXPECT_EQ(xml.severity, Severity::Warning);
    EXPECT_TRUE(Contains(xml.fix, "--xml FILE"));
    EXPECT_EQ(One(findings, "positions").severity, Severity::Blocking);
    // With no USB bus in the tree there is no controller to report on, so the check gives no
    // finding at all and One would fail here.
    EXPECT_TRUE(Of(findings, "controller").empty());
    // Holds for whichever checks complain: a warning or a blocking finding without a fix leaves
    // the operator stuck.
    for (const Finding& f : findings) {
        if (f.severity != Severity::Ok) {
            EXPECT_FALSE(f.fix.empty()) << f.check << ": " << f.what;
        }
    }
}

// The fix for a missing serial driver names a package Debian has, for the kernel that runs.
struct DriverFixCase {
    // Becomes the last part of the test's name, so it may hold only letters and digits.
    const char* name;
    const char* release;
    const char* installedList;  // the kernel package's file list in var/lib/dpkg/info/, if any
    const char* fix;
};

// GoogleTest finds this function by the argument's type. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const DriverFixCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins the trees and options of StationCheckTest with a case from the table, so each kernel is
// checked on fresh trees.
class SerialDriverFixTest : public StationCheckTest,
                            public ::testing::WithParamInterface<DriverFixCase> {};

TEST_P(SerialDriverFixTest, NamesAPackageDebianHas) {
#if !defined(__x86_64__)
    // Skipping keeps the expected texts simple: they name linux-image-amd64, which fits no other
    // architecture.
    GTEST_SKIP() << "the expected standard kernel package is amd64's";
#endif
    const DriverFixCase& c = GetParam();
    options.kernelRelease = c.release;
    // A package's list names the files it installed, which ties a kernel image to its package. In
    // the unsigned case the list linux-image-6.1.0-18-amd64-unsigned.list holds
    // /boot/vmlinuz-6.1.0-18-amd64, so the fix has to name the package with -unsigned although the
    // release lacks that word.
    if (c.installedList != nullptr)
        host.Write(std::string("var/lib/dpkg/info/") + c.installedList,
                   std::string("/boot/vmlinuz-") + c.release + "\n");
    Finding driver = One(StationCheck(options).Run(), "qcserial");
    EXPECT_EQ(driver.severity, Severity::Blocking);
    EXPECT_EQ(driver.fix, c.fix);
}

// The fix follows from where the kernel came from. A standard kernel's own package brings the lost
// modules back, so it is reinstalled. The cloud kernel's package has no USB serial drivers, so
// another kernel is needed. A kernel no package owns can be replaced or built again with the
// option set. The function at the end names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Kernels, SerialDriverFixTest,
    ::testing::Values(
        DriverFixCase{"DebianStandardKernelWithLostModules", "6.1.0-18-amd64",
                      "linux-image-6.1.0-18-amd64.list",
                      "sudo apt-get install --reinstall linux-image-6.1.0-18-amd64"},
        DriverFixCase{"DebianUnsignedKernel", "6.1.0-18-amd64",
                      "linux-image-6.1.0-18-amd64-unsigned.list",
                      "sudo apt-get install --reinstall linux-image-6.1.0-18-amd64-unsigned"},
        DriverFixCase{"DebianCloudKernel", "6.1.0-18-cloud-amd64",
                      "linux-image-6.1.0-18-cloud-amd64.list",
                      "sudo apt-get install linux-image-amd64, then boot it: the cloud kernel "
                      "6.1.0-18-cloud-amd64 has no USB serial drivers"},
        DriverFixCase{"KernelOfNoPackage", "6.18.44-custom", nullptr,
                      "sudo apt-get install linux-image-amd64 and boot it, or build kernel "
                      "6.18.44-custom with CONFIG_USB_SERIAL_QUALCOMM=m"}),
    [](const ::testing::TestParamInfo<DriverFixCase>& info) { return info.param.name; });

TEST_F(StationCheckTest, HealthyStationHasNothingBlocking) {
    MakeHealthyStation();
    auto findings = StationCheck(options).Run();
    for (const Finding& f : findings) {
        // Warnings fail here too, which is stricter than the exit code: that stays 0 with
        // warnings.
        EXPECT_EQ(f.severity, Severity::Ok) << f.check << ": " << f.what << " / " << f.fix;
    }
    EXPECT_EQ(doctor::ExitCodeFor(findings), 0);
    EXPECT_TRUE(Contains(One(findings, "modemmanager").what, "leaves 05C6:9008 alone"));
    auto access = Of(findings, "access");
    // One finding for each phone, whichever mode it is in; the hub gets none.
    ASSERT_EQ(access.size(), 2u);
    // The result is not needed: Naming itself fails the test when no finding holds the text.
    Naming(access,
           "emergency download phone at 1-2: " + devices.Path("dev/ttyUSB0") + " can be opened");
    Naming(access,
           "fastboot phone at 1-1.3: " + devices.Path("dev/bus/usb/001/005") + " can be opened");
    // Four root ports, one of them leading to the seven-port hub.
    EXPECT_EQ(One(findings, "positions").what, "10 positions on 2 hubs (root hubs included)");
    // The three are the hub at 1-1 and the phones at 1-2 and 1-1.3. The root hub is not counted.
    EXPECT_TRUE(Contains(One(findings, "controller").what,
                         "host controller 0000:00:14.0 with usb1 carries 3 USB devices"));
    EXPECT_TRUE(Contains(doctor::FormatFindings(findings), "Nothing blocks a download"));
}

// Covers the way udev picks among rules files of the same name: the one in etc/ hides the packaged
// one, for good or ill. A broken packaged file does no harm under a sound override, while an empty
// override or a link to /dev/null switches sound packaged rules off.
TEST_F(StationCheckTest, RulesThatUdevWouldNotApplyAreBlocking) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // rel path -> text
        const char* link;  // etc/ file linked to linkTarget when set
        Severity rules;
        std::string what;
        const char* linkTarget = "/dev/null";
    } cases[] = {
        {"masked by a link",
         {{"usr/lib/udev/rules.d/70-varnek.rules", ShippedRules()}},
         "etc/udev/rules.d/70-varnek.rules",
         Severity::Blocking,
         "masks"},
        {"masked by an empty file",
         {{"lib/udev/rules.d/70-varnek.rules", ShippedRules()},
          {"etc/udev/rules.d/70-varnek.rules", ""}},
         nullptr,
         Severity::Blocking,
         "masks"},
        {"a line udev rejects",
         {{"usr/lib/udev/rules.d/70-varnek.rules",
           ShippedRules() + "SUBSYSTEM==\"tty\", ATTRS{idVendor}=\"05c6\"\n"}},
         nullptr,
         Severity::Blocking,
         "udev rejects: line " + std::to_string(RulesLines() + 1) +
             ": operator not allowed for ATTRS"},
        {"a file that grants nothing",
         {{"etc/udev/rules.d/70-varnek.rules", "SUBSYSTEM==\"usb\", MODE=\"0600\"\n"}},
         nullptr,
         Severity::Blocking,
         "access to fastboot devices, emergency download devices"},
        {"an override in /etc wins over a broken packaged file",
         {{"usr/lib/udev/rules.d/70-varnek.rules", "GARBAGE\n"},
          {"etc/udev/rules.d/70-varnek.rules", ShippedRules()}},
         nullptr,
         Severity::Ok,
         "gives access"},
        {"local folder",
         {{"usr/local/lib/udev/rules.d/70-varnek.rules", ShippedRules()}},
         nullptr,
         Severity::Ok,
         "usr/local/lib/udev/rules.d/70-varnek.rules gives access"},
    };
    for (const Case& c : cases) {
        // A tree for each case, since a file left in etc/ by one case would hide the packaged file
        // of the next.
        TempTree h;
        for (const auto& [rel, text] : c.files)
            h.Write(rel, text);
        if (c.link != nullptr)
            h.Symlink("/dev/null", c.link);
        auto o = FixtureOptions(h, devices);
        Finding f = One(StationCheck(o).Run(), "rules");
        EXPECT_EQ(f.severity, c.rules) << c.name;
        EXPECT_TRUE(Contains(f.what, c.what)) << c.name << ": " << f.what;
        // The mask has to go before the rules are installed, so the removal must come first in the
        // fix.
        if (c.link != nullptr) {
            EXPECT_TRUE(f.fix.starts_with("sudo rm " + h.Path(c.link) + " && sudo install"))
                << f.fix;
        }
    }
}

TEST_F(StationCheckTest, RunningModemManagerNeedsTheIgnoreRule) {
    host.Write("proc/77/comm", "ModemManager\n");
    // Access for everything, but no word to ModemManager.
    std::string rules = ShippedRules();
    // Collects the shipped rules with just the ignore assignment cut out of each line that has it.
    // The rest of the line stays, so access is still granted and only ModemManager's side is
    // missing.
    std::string withoutIgnore;
    std::istringstream lines(rules);
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find(", ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
        if (at != std::string::npos)
            line.erase(at, std::string(", ENV{ID_MM_DEVICE_IGNORE}=\"1\"").size());
        withoutIgnore += line + "\n";
    }
    // Guards the test itself: if the assignment were spelled differently in the shipped file,
    // nothing would be cut and the checks below would judge the wrong rules.
    ASSERT_NE(withoutIgnore, rules);
    host.Write("usr/lib/udev/rules.d/70-varnek.rules", withoutIgnore);
    auto findings = StationCheck(options).Run();
    // Access and the ignore mark are judged apart, so the same file passes one check and blocks in
    // the other.
    EXPECT_EQ(One(findings, "rules").severity, Severity::Ok);
    Finding mm = One(findings, "modemmanager");
    EXPECT_EQ(mm.severity, Severity::Blocking);
    EXPECT_TRUE(Contains(mm.what, "does not ignore 05C6:9008"));
    EXPECT_TRUE(Contains(mm.fix, "sudo systemctl disable --now ModemManager"));
    EXPECT_TRUE(Contains(mm.fix, "/etc/udev/rules.d/70-varnek.rules"));

    // The process name must match as a whole, not just at its start. The rules still lack the
    // ignore mark, so Ok can come only from finding no ModemManager process.
    host.Write("proc/77/comm", "ModemManagerX\n");  // another program
    EXPECT_EQ(One(StationCheck(options).Run(), "modemmanager").severity, Severity::Ok);
}

TEST_F(StationCheckTest, GroupMembershipMattersOnlyWithoutASeatSession) {
    struct Case {
        doctor::Identity id;
        Severity severity;
        const char* fix;
    };
    // This user is in no access group at all, so only the seat session can make the finding Ok.
    doctor::Identity seat = doctor_test::PlainUser({"op"}, {"op"});
    seat.seatSession = true;
    seat.seatSessionName = "session 4 on seat0";
    doctor::Identity root = doctor_test::PlainUser({"root"}, {"root"});
    root.uid = 0;
    root.user = "root";
    // Five ways to stand towards plugdev. A seat session, membership in the running session, or
    // being root is enough. Membership only in the account database needs a new login, and
    // membership in neither needs usermod first, so those two block with different fixes.
    const Case cases[] = {
        {seat, Severity::Ok, ""},
        {doctor_test::PlainUser({"op", "plugdev"}, {"op", "plugdev"}), Severity::Ok, ""},
        {doctor_test::PlainUser({"op"}, {"op", "plugdev"}), Severity::Blocking,
         "log out and log in again (or start a shell in the group: newgrp plugdev)"},
        {doctor_test::PlainUser({"op"}, {"op"}), Severity::Blocking,
         "sudo usermod -aG plugdev op, then log out and log in again"},
        {root, Severity::Ok, ""},
    };
    for (const Case& c : cases) {
        options.identity = c.id;
        auto findings = StationCheck(options).Run();
        Finding g = One(findings, "group");
        EXPECT_EQ(g.severity, c.severity) << g.what;
        EXPECT_EQ(g.fix, c.fix);
        // Running as root brings a finding of its own, which must not appear for the other users.
        EXPECT_EQ(Of(findings, "account").size(), c.id.uid == 0 ? 1u : 0u);
    }
}

TEST_F(StationCheckTest, SeatSessionIsReadFromLogindsFiles) {
    // Current describes the user running the test, so the session file has to carry that uid to
    // count as the user's own.
    std::string uid = std::to_string(::geteuid());
    struct Case {
        std::string text;
        bool seat;
    } cases[] = {
        {"UID=" + uid + "\nSEAT=seat0\nACTIVE=1\n", true},
        {"UID=" + uid + "\nSEAT=seat0\nACTIVE=0\n", false},
        {"UID=" + uid + "\nACTIVE=1\n", false},  // a session without a seat (ssh, cron)
        {"UID=" + uid + "\nSEAT=seat0\nACTIVE=1\nREMOTE=1\n", false},
        {"UID=" + std::to_string(::geteuid() + 1) + "\nSEAT=seat0\nACTIVE=1\n", false},
    };
    // The first case is a session that counts; each later one changes a single thing: not active,
    // no seat, remote, or another user's uid. Any one of them must be enough to refuse the
    // session.
    for (const Case& c : cases) {
        TempTree h;
        h.Write("run/systemd/sessions/3", c.text);
        // A second entry beside the session file, which must not be taken for a session: the
        // expected name stays session 3.
        h.Write("run/systemd/sessions/3.ref", "");
        auto id = doctor::Identity::Current(h.Root());
        EXPECT_EQ(id.seatSession, c.seat) << c.text;
        if (c.seat) {
            EXPECT_EQ(id.seatSessionName, "session 3 on seat0");
        }
    }
}

// One denied node can have several causes, and the operator needs the fix for the right one. The
// cases share one tree and change it as they go, so their order matters: the one that removes the
// rules file stands last.
TEST_F(StationCheckTest, DeniedDeviceNodeNamesTheFixForItsCause) {
    MakeHealthyStation();
    std::string tty = devices.Path("dev/ttyUSB0");
    // The group the fixture's node has stands for plugdev here.
    struct stat st {};
    // An ordinary account cannot hand a file to plugdev, so the test reads which group the node
    // already has and names that one as the access group.
    ASSERT_EQ(::stat(tty.c_str(), &st), 0);
    const group* gr = ::getgrgid(st.st_gid);
    // A gid without an entry in the group database is shown as its number.
    std::string nodeGroup = gr != nullptr ? gr->gr_name : std::to_string(st.st_gid);
    struct Case {
        const char* name;
        // Mode 0060 opens the node to its group alone, so membership decides. With 0000 not even
        // the group gets in, which means the rules never set the node's mode.
        unsigned mode;
        bool groupIsAccessGroup;
        bool inAccountDatabase;
        bool rulesInstalled;
        std::string fix;
    } cases[] = {
        {"not in the group", 0060, true, false, true,
         "sudo usermod -aG " + nodeGroup + " op, then log out and log in again"},
        {"added but not logged in again", 0060, true, true, true,
         "log out and log in again (or start a shell in the group: newgrp " + nodeGroup + ")"},
        {"rules did not reach the node", 0000, false, false, true,
         "sudo udevadm control --reload-rules && sudo udevadm trigger"},
        {"no rules at all", 0000, false, false, false,
         "sudo install -m 0644 /usr/share/varnek/70-varnek.rules "
         "/etc/udev/rules.d/70-varnek.rules && sudo udevadm control --reload-rules && "
         "sudo udevadm trigger"},
    };
    for (const Case& c : cases) {
        ::chmod(tty.c_str(), c.mode);
        // In the cases with mode 0000 the access group is plugdev and not the node's own group, so
        // joining a group is not the answer and the fix turns to the rules.
        options.accessGroup = c.groupIsAccessGroup ? nodeGroup : "plugdev";
        options.identity = doctor_test::PlainUser(
            {"op"}, c.inAccountDatabase ? std::vector<std::string>{"op", options.accessGroup}
                                        : std::vector<std::string>{"op"});
        if (!c.rulesInstalled)
            ::unlink(host.Path("usr/lib/udev/rules.d/70-varnek.rules").c_str());
        // Root may open a node whatever its mode bits say, so the check has to run without
        // privileges for the denial to happen.
        auto access = Of(doctor_test::RunUnprivileged(options), "access");
        ASSERT_EQ(access.size(), 2u) << c.name;
        Finding denied = Naming(access, "op may not open " + tty + " (Permission denied");
        EXPECT_EQ(denied.severity, Severity::Blocking) << c.name;
        EXPECT_EQ(denied.fix, c.fix) << c.name;
        // The fastboot node is still open.
        EXPECT_EQ(Naming(access, "fastboot phone").severity, Severity::Ok) << c.name;
    }

    ::unlink(tty.c_str());
    // The USB tree still names ttyUSB0 for the interface although its node is gone, which must be
    // told apart from a denied one.
    Finding gone = Naming(Of(StationCheck(options).Run(), "access"), tty + " does not exist");
    EXPECT_EQ(gone.severity, Severity::Blocking);
}

TEST_F(StationCheckTest, PhoneWithoutSerialPortIsBlocking) {
    UsbFixture usb(devices);
    usb.RootHub(1, 2);
    usb.Device("1-1", "05c6", "9008", 4);
    // The phone is seen on the bus, but there is no node whose rights could be tested. The fix is
    // therefore to load the driver, not to change rules or groups.
    usb.Interface("1-1:1.0", "ff", "ff", "ff");  // no driver bound, so no tty
    Finding f = One(StationCheck(options).Run(), "access");
    EXPECT_EQ(f.severity, Severity::Blocking);
    EXPECT_TRUE(Contains(f.what, "emergency download phone at 1-1 has no serial port"));
    EXPECT_EQ(f.fix, "sudo modprobe qcserial");
}

// Devices are counted for each host controller, not for each bus. Buses 1 and 2 share a PCI
// address and so add up to 14 + 10 = 24, while bus 3 sits on another controller and has 1.
TEST_F(StationCheckTest, HostControllersNearTheirDeviceLimitWarn) {
    UsbFixture usb(devices);
    // An xHCI shows a USB 2 and a USB 3 root hub; both draw on the same device slots.
    usb.RootHub(1, 14, "pci0000:00/0000:00:14.0");
    usb.RootHub(2, 10, "pci0000:00/0000:00:14.0");
    usb.RootHub(3, 4, "pci0000:00/0000:03:00.0");
    // Device number 1 belongs to the root hub, so the phone on port p gets p + 1.
    for (int p = 1; p <= 14; ++p)
        usb.Device("1-" + std::to_string(p), "18d1", "d00d", p + 1);
    for (int p = 1; p <= 10; ++p)
        usb.Device("2-" + std::to_string(p), "18d1", "d00d", p + 1);
    usb.Device("3-1", "18d1", "d00d", 2);
    // Builds a new StationCheck for each call, so the second call sees the devices added in
    // between.
    auto check = [&] { return Of(StationCheck(options).Run(), "controller"); };
    auto controllers = check();
    ASSERT_EQ(controllers.size(), 2u);
    EXPECT_EQ(controllers[0].severity, Severity::Ok);
    EXPECT_TRUE(Contains(controllers[0].what,
                         "host controller 0000:00:14.0 with usb1, usb2 carries 24 USB devices of "
                         "commonly 32"))
        << controllers[0].what;
    // The space at the end matters: it makes sure that one device is not written as "devices".
    EXPECT_TRUE(Contains(controllers[1].what, "0000:03:00.0 with usb3 carries 1 USB device "));

    // Adds four devices behind port 1, at 1-1.1 to 1-1.4, with the numbers 31 to 34, clear of the
    // 2 to 15 already used on bus 1. The first controller goes from 24 to 28, so the warning has
    // to start somewhere above 24 and at 28 at the latest. The second controller must stay Ok.
    for (int p = 11; p <= 14; ++p) {
        usb.Device("1-1" + std::string(".") + std::to_string(p - 10), "18d1", "d00d", p + 20);
    }
    controllers = check();
    EXPECT_EQ(controllers[0].severity, Severity::Warning);
    EXPECT_TRUE(Contains(controllers[0].what, "carries 28 USB devices, near its limit"));
    EXPECT_EQ(controllers[1].severity, Severity::Ok);
}

TEST_F(StationCheckTest, ComponentIsLoadedAsTheJobLoadsIt) {
    // With search off only the given folder counts, and a missing file is reported as not being
    // there. With search on a missing file leads on to the loader's search path, but a file that
    // exists and cannot be loaded ends the search, so the finding must name that very file.
    struct Case {
        std::string folder;
        bool search;
        Severity severity;
        std::string what;
    } cases[] = {
        {FAKE_COMPONENT_DIR "/good", false, Severity::Ok,
         "loads from " FAKE_COMPONENT_DIR "/good/libPcomVeltraHDLCPort.so"},
        {FAKE_COMPONENT_DIR "/noexport", false, Severity::Blocking, "has no CreateObject export"},
        {FAKE_COMPONENT_DIR "/noobject", false, Severity::Blocking, "gives no IHDLCPort object"},
        {host.Path("empty"), false, Severity::Blocking, "is not in " + host.Path("empty")},
        // Not beside the program and not on the search path either.
        {host.Path("empty"), true, Severity::Blocking, "cannot be loaded"},
        // A broken file beside the program is not passed over for another one.
        {host.Path("broken"), true, Severity::Blocking,
         "component " + host.Path("broken") + "/libPcomVeltraHDLCPort.so cannot be loaded"},
#ifdef REAL_COMPONENT_DIR
        {REAL_COMPONENT_DIR, false, Severity::Ok, "loads from " REAL_COMPONENT_DIR},
#endif
    };
    // A text file under the library's name is found but refused by the loader, which sets this
    // case apart from the folder that was never made.
    host.Write("broken/libPcomVeltraHDLCPort.so", "not a library");
    for (const Case& c : cases) {
        options.componentFolder = c.folder;
        options.componentSearch = c.search;
        Finding f = One(StationCheck(options).Run(), "component");
        EXPECT_EQ(f.severity, c.severity) << c.folder;
        EXPECT_TRUE(Contains(f.what, c.what)) << f.what;
    }
}

TEST_F(StationCheckTest, LogRootMustBeAWritableFolder) {
    struct stat st {};
    ASSERT_EQ(::stat(host.Path("home/op").c_str(), &st), 0);
    // The owner on disk is whoever runs the test. The cases pass this uid or the next one as the
    // user's identity, which makes the same folder look like one's own or someone else's without a
    // chown.
    const uid_t fileOwner = st.st_uid;
    std::string root = host.Path("home/op/VARNEK01");
    struct Case {
        const char* name;
        // A function and not a ready-made state, because the layout may be made only after the
        // loop has cleared away the previous case.
        std::function<void()> make;
        uid_t identityUid;
        Severity severity;
        std::string what;
        std::string fix;
    } cases[] = {
        {"absent, home writable", [] {}, 1000, Severity::Ok, "will be created", ""},
        {"a writable folder", [&] { host.MakeDir("home/op/VARNEK01", 0777); }, 1000, Severity::Ok,
         "is writable", ""},
        {"a file", [&] { host.Write("home/op/VARNEK01", "x"); }, 1000, Severity::Blocking,
         "is not a folder", "mv " + root + " " + root + ".old"},
        {"someone else's folder", [&] { host.MakeDir("home/op/VARNEK01", 0555); }, fileOwner + 1,
         Severity::Blocking, "cannot write to the log root", "sudo chown -R op: " + root},
        {"own folder without write bit", [&] { host.MakeDir("home/op/VARNEK01", 0555); }, fileOwner,
         Severity::Blocking, "cannot write to the log root", "chmod u+rwx " + root},
        {"absent, home read-only", [&] { ::chmod(host.Path("home/op").c_str(), 0555); }, 1000,
         Severity::Blocking, "cannot create it in " + host.Path("home/op"),
         "sudo install -d -o op " + root},
    };
    // Two cases share mode 0555 and differ only in the uid, yet need different fixes: the owner
    // can add the write bit with chmod, while anyone else needs the folder handed over with chown.
    for (const Case& c : cases) {
        std::error_code ignored;
        // The folder is absent on the first pass, so the result of the removal is not looked at.
        std::filesystem::remove_all(root, ignored);
        ::chmod(host.Path("home/op").c_str(), 0777);
        c.make();
        options.identity.uid = c.identityUid;
        // Needed because root could write to a 0555 folder, and the two denied cases would then
        // pass as writable.
        Finding f = One(doctor_test::RunUnprivileged(options), "log-root");
        EXPECT_EQ(f.severity, c.severity) << c.name << ": " << f.what;
        EXPECT_TRUE(Contains(f.what, c.what)) << c.name << ": " << f.what;
        EXPECT_EQ(f.fix, c.fix) << c.name;
    }
    ::chmod(host.Path("home/op").c_str(), 0777);
}

TEST_F(StationCheckTest, RememberedDownloadFileMustStillPassItsChecksum) {
    std::string good = WriteLoad(host, "loads/good");
    std::string noImage = WriteLoad(host, "loads/noimage", false);
    std::string edited = WriteLoad(host, "loads/edited");
    {
        std::string text = ReadFile(edited);
        // Turns identifier="boot" into identifier="BOOT". The XML stays well formed and keeps its
        // length, so only the checksum can tell that the file was changed after stamping.
        text.replace(text.find("boot\">"), 4, "BOOT");
        host.Write("loads/edited/load.xml", text);
    }
    // The open tags are never closed, so this file fails as XML before any checksum can be
    // compared.
    host.Write("loads/broken/load.xml", "<r><configuration>");
    struct Case {
        const char* name;
        // The last case remembers the edited file but passes the good one explicitly. Ok is
        // possible only if the explicit file wins over the remembered one.
        std::string remembered;  // empty: no settings file
        std::string explicitFile;
        Severity severity;
        std::string what;
        std::string fix;
    } cases[] = {
        {"good", good, "", Severity::Ok,
         "the remembered download file " + good + " passes its checksum", ""},
        {"gone", host.Path("loads/gone.xml"), "", Severity::Blocking, "does not exist",
         "choose the download file in VARNEK01's setting dialog, or pass --xml FILE to "
         "varnek-run"},
        {"edited", edited, "", Severity::Blocking,
         "fails its checksum: Download XML file is invalid.",
         "restore the file as released; only after an intended edit stamp it again: "
         "varnek-xml stamp " +
             edited},
        {"not xml", host.Path("loads/broken/load.xml"), "", Severity::Blocking,
         "load config file fail", ""},
        {"image missing", noImage, "", Severity::Blocking,
         "names a fastboot image that is missing or whose path is too long: " +
             host.Path("loads/noimage/images/boot.img"),
         "put the load's images beside its download file again"},
        {"given on the command line", edited, good, Severity::Ok,
         "the download file " + good + " passes", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A settings file of its own each: the store may keep a file it read as long as its
        // size and time stamp stay.
        const std::string conf = "home/op/.config/VELTRA/VARNEK01-" + std::to_string(n++) + ".conf";
        options.settingsFile = host.Path(conf);
        host.Write(conf, "[Setting]\nUser=S\nUpdateXmlFile=" + c.remembered + "\n");
        options.xmlFile = c.explicitFile;
        Finding f = One(StationCheck(options).Run(), "download-file");
        EXPECT_EQ(f.severity, c.severity) << c.name << ": " << f.what;
        EXPECT_TRUE(Contains(f.what, c.what)) << c.name << ": " << f.what;
        // An empty fix in this table means that the text is not compared, unlike in the log root
        // test, where it must really be empty.
        if (!c.fix.empty()) {
            EXPECT_EQ(f.fix, c.fix) << c.name;
        }
    }
}

// Settings that cannot be used only warn and never block here. The download file hangs on them:
// with mode 0444 its path can still be read and the file passes, with 0000 the path is unknown and
// that check warns as well.
TEST_F(StationCheckTest, SettingsThatCannotBeReadOrWrittenWarn) {
    const std::string conf = "home/op/.config/VELTRA/VARNEK01.conf";
    std::string good = WriteLoad(host, "loads/good");
    struct Case {
        unsigned mode;
        Severity settings;
        const char* what;
        Severity xml;
    } cases[] = {
        {0666, Severity::Ok, "are readable", Severity::Ok},
        {0444, Severity::Warning, "can be read but not written", Severity::Ok},
        {0000, Severity::Warning, "cannot read the settings", Severity::Warning},
    };
    for (const Case& c : cases) {
        host.Write(conf, "[Setting]\nUpdateXmlFile=" + good + "\n", c.mode);
        // Without privileges, as root would read and write the file under each of these modes.
        auto findings = doctor_test::RunUnprivileged(options);
        Finding s = One(findings, "settings");
        EXPECT_EQ(s.severity, c.settings) << s.what;
        EXPECT_TRUE(Contains(s.what, c.what)) << s.what;
        if (c.settings != Severity::Ok) {
            // Only the end is compared: whatever command the fix gives, it has to be aimed at this
            // settings file.
            EXPECT_TRUE(s.fix.ends_with(host.Path(conf))) << s.fix;
        }
        EXPECT_EQ(One(findings, "download-file").severity, c.xml);
    }
}

// A simulated station has its own device nodes and sockets, so checks about udev, ModemManager,
// groups and the kernel driver have nothing to say and must give no finding, not even an Ok one.
TEST_F(StationCheckTest, VirtualStationChecksOnlyWhatItUses) {
    options.virtualStation = true;
    UsbFixture usb(devices);
    usb.RootHub(1, 4, "varnek");
    usb.Device("1-1", "05c6", "9008", 2);
    usb.Interface("1-1:1.0", "ff", "ff", "ff", "ttyUSB0");
    usb.Device("1-2", "18d1", "d00d", 3);
    // This phone has no serial port, hence the empty name; it is reached through the socket given
    // last, which takes the place of a USB node.
    usb.Interface("1-2:1.0", "ff", "42", "03", "", devices.Path("sockets/p2"));
    devices.Write("dev/ttyUSB0", "", 0666);
    // Mode 0000 makes the socket's path refuse an unprivileged user. Rules or groups would not
    // help with that, so the expected fix is about who runs the simulator.
    devices.Write("sockets/p2", "", 0000);
    auto findings = doctor_test::RunUnprivileged(options);
    EXPECT_EQ(One(findings, "virtual").severity, Severity::Ok);
    for (const char* check : {"rules", "modemmanager", "group", "qcserial"}) {
        EXPECT_TRUE(Of(findings, check).empty()) << check;
    }
    auto access = Of(findings, "access");
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(Naming(access, devices.Path("dev/ttyUSB0")).severity, Severity::Ok);
    Finding socket = Naming(access, "op may not open " + devices.Path("sockets/p2"));
    EXPECT_EQ(socket.severity, Severity::Blocking);
    EXPECT_EQ(socket.fix, "run varnek-sim as op, the user of the station");
    // All four root ports count, including the two that hold phones: only a port that leads to a
    // hub is replaced by that hub's own ports.
    EXPECT_EQ(One(findings, "positions").what, "4 positions on 1 hub (root hubs included)");
}

TEST(FindingsOutput, TextJsonAndExitCodeAgree) {
    // One finding of each severity. The byte \xff is not valid UTF-8: the text output passes it on
    // as it is, but nlohmann's dump throws on such a byte by default, so the JSON side has to deal
    // with it for the parse below to work.
    std::vector<Finding> findings = {
        {Severity::Ok, "rules", "installed", ""},
        {Severity::Warning, "download-file", "no download file is remembered", "choose one"},
        {Severity::Blocking, "group", "not in plugdev \xff", "sudo usermod -aG plugdev op"},
    };
    std::string text = doctor::FormatFindings(findings);
    // The labels are padded to the width of BLOCKING, eight characters, so that the check names
    // line up, and the fix is indented by eleven to start in the same column.
    EXPECT_EQ(text,
              "[  ok    ] rules: installed\n"
              "[warning ] download-file: no download file is remembered\n"
              "           fix: choose one\n"
              "[BLOCKING] group: not in plugdev \xff\n"
              "           fix: sudo usermod -aG plugdev op\n"
              "1 finding blocks downloads (1 warning).\n");
    auto doc = nlohmann::json::parse(doctor::FindingsToJson(findings));
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["blocking"], 1);
    EXPECT_EQ(doc["warnings"], 1);
    ASSERT_EQ(doc["findings"].size(), 3u);
    EXPECT_EQ(doc["findings"][1]["severity"], "warning");
    EXPECT_EQ(doc["findings"][1]["fix"], "choose one");
    EXPECT_EQ(doc["findings"][2]["check"], "group");
    EXPECT_EQ(doctor::ExitCodeFor(findings), 1);

    // Drops the blocking finding and leaves the warning. Exit code, closing line and the JSON's ok
    // must all turn together, as a warning alone does not stop a download.
    findings.pop_back();
    EXPECT_EQ(doctor::ExitCodeFor(findings), 0);
    EXPECT_TRUE(
        doctor::FormatFindings(findings).ends_with("Nothing blocks a download (1 warning).\n"));
    EXPECT_EQ(nlohmann::json::parse(doctor::FindingsToJson(findings))["ok"], true);
}

}  // namespace
