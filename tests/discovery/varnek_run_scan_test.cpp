// varnek-run --scan run as a program on fixture trees.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "tests/support/child_process.h"

namespace {

// The status starts at -1, which differs from the exit codes 0, 1 and 2 tested below.
struct ScanResult {
    int status = -1;
    std::string out;
};

// Points the program at the fixture through its environment. An empty option is left out
// altogether, since an empty argument would still be an argument to the program.
ScanResult RunScan(const std::string& root, const std::string& option) {
    std::vector<std::string> args{"--scan"};
    if (!option.empty())
        args.push_back(option);
    ChildProcess child(VARNEK_RUN_PATH, args, {"VARNEK_DEVICE_ROOT=" + root});
    child.CloseInput();
    ScanResult run;
    run.status = child.Wait();
    run.out = child.Out();
    return run;
}

TEST(VarnekRunScan, JsonListsEveryPositionInOrderWithWhatWasFound) {
    fixture::Tree t;
    t.RootHub(1, 4);
    t.EmergencyPhone("1-1", 5, 6);
    std::string fastboot = t.FastbootPhone("1-2", 6);
    t.Hub("1-4", 7, 2);
    t.EmergencyPhone("1-4.2", 8, 0);

    // Fatal, because parsing the output of a failed run would throw and hide the real cause.
    ScanResult run = RunScan(t.Root(), "--json");
    ASSERT_EQ(run.status, 0);
    auto json = nlohmann::json::parse(run.out);
    auto positions = json.at("positions");
    ASSERT_EQ(positions.size(), 5u);
    struct Want {
        std::string hub;
        int port;
        bool present;
        int key;
        // The number is 0 both for emergency and for nothing found; kindName is what separates the
        // two.
        int kind;
        const char* kindName;
        int com;
        std::string path;
    };
    // Port 4 of usb1 is missing because it leads to the hub, which leaves 3 + 2 = 5 rows. The COM
    // numbers are the tty numbers plus one: ttyUSB6 gives 7, ttyUSB0 gives 1.
    std::vector<Want> want = {
        {"usb1", 1, true, 1005, 0, "emergency", 7, ""},
        {"usb1", 2, true, 1006, 1, "fastboot", 0, fastboot},
        {"usb1", 3, false, -1, 0, "none", 0, ""},
        {"1-4", 1, false, -1, 0, "none", 0, ""},
        {"1-4", 2, true, 1008, 0, "emergency", 1, ""},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& p = positions[i];
        // JSON counts positions from 0, whereas the text listing below starts at 01.
        EXPECT_EQ(p.at("index"), i);
        EXPECT_EQ(p.at("hubPath"), t.Path(want[i].hub));
        EXPECT_EQ(p.at("hubPort"), want[i].port);
        EXPECT_EQ(p.at("present"), want[i].present);
        EXPECT_EQ(p.at("driverKeyIndex"), want[i].key);
        EXPECT_EQ(p.at("kind"), want[i].kind);
        EXPECT_EQ(p.at("kindName"), want[i].kindName);
        EXPECT_EQ(p.at("comNumber"), want[i].com);
        EXPECT_EQ(p.at("interfacePath"), want[i].path);
    }

    ScanResult text = RunScan(t.Root(), "");
    ASSERT_EQ(text.status, 0);
    std::istringstream lines(text.out);
    std::string header, first, second, third;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    EXPECT_EQ(header, "pos\thub_path\thub_port\tpresent\tdriver_key\tkind\tcom\tinterface_path");
    EXPECT_EQ(first, "01\t" + t.Path("usb1") + "\t1\tyes\t1005\temergency\t7\t-");
    EXPECT_EQ(second, "02\t" + t.Path("usb1") + "\t2\tyes\t1006\tfastboot\t0\t" + fastboot);
    // An empty path is printed as a dash, so that each row keeps its eight tab-separated columns.
    EXPECT_EQ(third, "03\t" + t.Path("usb1") + "\t3\tno\t-1\tnone\t0\t-");
}

TEST(VarnekRunScan, ExitsZeroWithoutPhonesOrUsbAndOneOnlyForAnUnreadableTree) {
    fixture::Tree t;
    t.RootHub(1, 2);
    ScanResult idle = RunScan(t.Root(), "--json");
    EXPECT_EQ(idle.status, 0);
    // Empty ports are listed too; idle means no phones, not no positions.
    EXPECT_EQ(nlohmann::json::parse(idle.out).at("positions").size(), 2u);

    // Without this directory the root itself still exists, which counts as a machine without USB:
    // an empty list and status 0.
    std::filesystem::remove_all(t.Root() + "sys/bus");
    ScanResult noUsb = RunScan(t.Root(), "--json");
    EXPECT_EQ(noUsb.status, 0);
    EXPECT_TRUE(nlohmann::json::parse(noUsb.out).at("positions").empty());

    // Here the root is missing, which is status 1. An unknown option is status 2, kept apart from
    // a failed scan.
    EXPECT_EQ(RunScan(t.Root() + "absent/", "").status, 1);
    EXPECT_EQ(RunScan(t.Root(), "--bogus").status, 2);
}

}  // namespace
