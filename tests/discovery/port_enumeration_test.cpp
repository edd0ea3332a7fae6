/*
 * Checks how USB ports are matched to phones: first the two text rules, a COM number out of a port
 * name and a vendor out of an instance id, then scanning, refreshing and tracing on a fixture
 * device tree. StationTest::SetUp builds the position table once; its tests let ScanPorts fill
 * that table, RefreshPortInfo update a copied record, or the Find functions turn a port name or
 * path into a table index. Devices that come or go later do not change which positions exist,
 * unless a test calls BuildPositionTable again.
 */
#include "discovery/port_enumeration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "failing_tree.h"
#include "fixture_tree.h"

namespace {

TEST(ParseComNumber, OnlyAClosingUpperCaseComWithDigitsCounts) {
    struct Case {
        const char* name;
        std::uint16_t com;
    };
    // 65537 is cut to 16 bits instead of being refused: 65537 - 65536 = 1. Zero is the answer for
    // each name without a valid closing number.
    for (const Case& c : {Case{"Qualcomm HS-USB QDLoader 9008 (COM7)", 7}, Case{"Port (COM)", 0},
                          Case{"Port (com7)", 0}, Case{"Port (COM7", 0}, Case{"Port (COM7) ", 0},
                          Case{"(COM12)", 12}, Case{"A (COM3) (x)", 0}, Case{"Port (COM7a)", 0},
                          Case{"Port (COM65537)", 1}, Case{"Port COM7)", 0}, Case{"", 0}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(discovery::ParseComNumber(c.name), c.com);
    }
}

TEST(IsQualcommDevice, VendorIsReadFromTheIdBeforeItsLastBackslash) {
    struct Case {
        std::optional<std::string> id;
        bool qualcomm;
    };
    // USB\VID_05C6 has one backslash, so only USB is left to search and the answer is false. The
    // last id names the right vendor but is 22 + 120 = 142 characters long, and an id of that
    // length is refused.
    for (const Case& c :
         {Case{"USB\\VID_05C6&PID_9008\\1-2", true}, Case{"usb\\vid_05c6&pid_9008\\5&2a", true},
          Case{"USB\\VID_05C6&PID_9025&MI_01\\1-3", true},
          Case{"USB\\VID_18D1&PID_D00D\\1-2", false},
          Case{"USB\\VID_05C6", false},  // the vendor is cut away with the tail
          Case{"no backslash", false}, Case{std::nullopt, false},
          Case{"USB\\VID_05C6&PID_9008\\" + std::string(120, 'x'), false}}) {
        SCOPED_TRACE(c.id.value_or("<none>"));
        platform::DeviceNode node;
        node.instanceId = c.id;
        EXPECT_EQ(discovery::IsQualcommDevice(node), c.qualcomm);
    }
}

// usb1 with six ports: emergency phone, fastboot phone of another vendor, a plain serial
// adapter, nothing, a Qualcomm phone in normal mode, and (after start-up) a hub with a phone.
class StationTest : public ::testing::Test {
  protected:
    // The expected keys are bus * 1000 + device number, so device 5 on bus 1 has key 1005. A tty's
    // COM number is one above its own: ttyUSB0 is COM1, the serial adapter COM2, and the
    // normal-mode phone has COM3 and COM4.
    void SetUp() override {
        t.RootHub(1, 6);
        t.EmergencyPhone("1-1", 5, 0);
        fastbootPath = t.FastbootPhone("1-2", 6, "2717");
        t.Device("1-3", 1, 7, "0403", "6001", "00", "FT232R USB UART");
        t.Tty(t.Interface("1-3", 0, "ff", "ff", "ff"), "ttyUSB1");
        t.NormalPhone("1-5", 9, 2, 3);
        tree = platform::MakeSysfsDeviceTree(t.Root());
        ASSERT_EQ(discovery::BuildPositionTable(table, *tree), 6);
    }

    // Declared before tree and so destroyed after it, because tree reads below the root that t
    // provides.
    fixture::Tree t;
    std::string fastbootPath;
    std::unique_ptr<platform::DeviceTree> tree;
    discovery::PositionTable table;
};

TEST_F(StationTest, ScanGivesEachPhoneItsPositionAndNothingElse) {
    t.Hub("1-6", 10, 2);  // plugged in after start-up: adds no positions
    t.EmergencyPhone("1-6.1", 11, 4);
    // The phone behind the new hub sits on a port no position names, so it appears nowhere in the
    // table and does not fail the scan.
    ASSERT_TRUE(discovery::ScanPorts(table, *tree));

    struct Want {
        bool present;
        // Key of whatever device is on the port, phone or not; -1 when the port is empty.
        std::int32_t key;
        // A position without a phone holds the emergency value too, so kind means something only
        // together with present.
        std::int32_t kind;
        std::uint16_t com;
        std::string path;
    };
    std::vector<Want> want = {
        {true, 1005, discovery::kPortKindEmergency, 1, ""},
        {true, 1006, discovery::kPortKindFastboot, 0, fastbootPath},
        {false, 1007, discovery::kPortKindEmergency, 0, ""},  // not a Qualcomm device
        {false, -1, discovery::kPortKindEmergency, 0, ""},    // empty port
        {false, 1009, discovery::kPortKindEmergency, 0,
         ""},  // normal mode is not found by the scan
        {false, 1010, discovery::kPortKindEmergency, 0, ""},  // the late hub itself
    };
    ASSERT_EQ(table.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].hubPath, t.Path("usb1"));
        EXPECT_EQ(table[i].hubPort, static_cast<int>(i) + 1);
        EXPECT_EQ(table[i].present, want[i].present);
        EXPECT_EQ(table[i].driverKeyIndex, want[i].key);
        EXPECT_EQ(table[i].kind, want[i].kind);
        EXPECT_EQ(table[i].comNumber, want[i].com);
        EXPECT_EQ(table[i].interfacePath, want[i].path);
    }
}

TEST_F(StationTest, ACollectedPortGoesToOnePositionOnly) {
    // Port 4 reports the same key as the phone on port 1: only the first position takes it.
    t.Device("1-4", 1, 5, "1234", "0001");
    ASSERT_TRUE(discovery::ScanPorts(table, *tree));
    EXPECT_EQ(table[3].driverKeyIndex, 1005);
    EXPECT_TRUE(table[0].present);
    EXPECT_FALSE(table[3].present);
}

TEST_F(StationTest, AnUnreadableDeviceSetEndsTheScan) {
    fixture::FailingTree failing(*tree);
    failing.failFastboot = true;  // emergency phones alone are not enough
    // Serial ports can still be read in this call, and COM1 is on port 1. The failed fastboot
    // query makes the whole scan fail all the same, and the loop at the end shows that port 1 was
    // not marked present.
    EXPECT_FALSE(discovery::ScanPorts(table, failing));
    failing.failFastboot = false;
    failing.failSerialPorts = true;
    EXPECT_FALSE(discovery::ScanPorts(table, failing));
    for (const discovery::PortInfo& position : table)
        EXPECT_FALSE(position.present);
}

// A hub of the table gone after start-up (unplugged, lost power): its positions are reset and
// skipped, every other position gets its phone, and the hub's return counts at the next scan.
TEST_F(StationTest, AGoneHubLosesOnlyItsOwnPositions) {
    t.Hub("1-6", 10, 2);
    t.EmergencyPhone("1-6.1", 11, 4);
    // Ports 1 to 5 of usb1 and the two of the hub make 5 + 2 = 7, so index 5 is now port 1 of 1-6,
    // where the phone is.
    ASSERT_EQ(discovery::BuildPositionTable(table, *tree), 7);  // 1-6's ports in place of port 6
    ASSERT_TRUE(discovery::ScanPorts(table, *tree));
    ASSERT_TRUE(table[5].present);

    const std::string hub = t.Path("1-6");
    const std::string away = t.Root() + "/hub-away";
    std::filesystem::rename(hub, away);
    // A hub that has gone does not fail the scan, unlike a device set that cannot be read.
    ASSERT_TRUE(discovery::ScanPorts(table, *tree));
    EXPECT_TRUE(table[0].present);
    EXPECT_TRUE(table[1].present);
    EXPECT_FALSE(table[5].present);
    EXPECT_EQ(table[5].driverKeyIndex, -1);
    EXPECT_EQ(discovery::FindComPortPosition("COM5", table, *tree), -1);

    std::filesystem::rename(away, hub);
    // No rebuild is needed: the table kept the hub's path, so a plain scan finds the phone there
    // again.
    ASSERT_TRUE(discovery::ScanPorts(table, *tree));
    EXPECT_TRUE(table[5].present);
    EXPECT_EQ(table[5].comNumber, 5);
}

TEST_F(StationTest, RefreshFollowsThePhoneThroughItsModes) {
    // Nothing has been scanned into this record; its hub path and port are enough for a refresh to
    // find the phone.
    discovery::PortInfo record = table[0];
    ASSERT_TRUE(discovery::RefreshPortInfo(discovery::kRefreshEmergencyComPort, record, *tree));
    EXPECT_EQ(record.kind, discovery::kPortKindEmergency);
    EXPECT_EQ(record.comNumber, 1);
    EXPECT_TRUE(record.present);
    EXPECT_FALSE(discovery::RefreshPortInfo(discovery::kRefreshFastbootInterface, record, *tree));

    // Reset: the phone leaves and comes back on the same port as a fastboot device.
    t.Remove("1-1");
    EXPECT_FALSE(discovery::RefreshPortInfo(discovery::kRefreshFastbootInterface, record, *tree));
    // A failed refresh still updates the key: the port is empty now, so 1005 gives way to -1.
    EXPECT_EQ(record.driverKeyIndex, -1);
    std::string path = t.FastbootPhone("1-1", 12);
    ASSERT_TRUE(discovery::RefreshPortInfo(discovery::kRefreshFastbootInterface, record, *tree));
    EXPECT_EQ(record.driverKeyIndex, 1012);
    EXPECT_EQ(record.kind, discovery::kPortKindFastboot);
    EXPECT_EQ(record.interfacePath, path);
    EXPECT_EQ(record.comNumber, 0);
    // Hub path and port are the record's address. They survive each change of mode, and the next
    // refresh depends on them.
    EXPECT_EQ(record.hubPath, t.Path("usb1"));
    EXPECT_EQ(record.hubPort, 1);
    EXPECT_FALSE(discovery::RefreshPortInfo(discovery::kRefreshEmergencyComPort, record, *tree));

    // Or it comes back in normal mode.
    t.Remove("1-1");
    t.NormalPhone("1-1", 13, 6, 7);
    // The phone brings ttyUSB6 and ttyUSB7, and the second is the one reported: 7 + 1 = 8.
    ASSERT_TRUE(discovery::RefreshPortInfo(discovery::kRefreshNormalComPort, record, *tree));
    EXPECT_EQ(record.kind, discovery::kPortKindNormal);
    EXPECT_EQ(record.comNumber, 8);
    EXPECT_TRUE(record.interfacePath.empty());

    // The phone is still there in normal mode, so it is the mode value 3 that makes this fail.
    EXPECT_FALSE(discovery::RefreshPortInfo(3, record, *tree));
    discovery::PortInfo nowhere = record;
    nowhere.hubPath = t.Path("usb5");
    EXPECT_FALSE(discovery::RefreshPortInfo(discovery::kRefreshNormalComPort, nowhere, *tree));
}

TEST_F(StationTest, NormalModeNeedsANamedFunctionWithAComNumber) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, bool>> functions;  // interface string, has a tty
        bool found;
        // 0 when a function with a fitting name had no COM number, 99 when no name fitted and the
        // field was left alone.
        std::uint16_t com;
    };
    const std::vector<Case> cases = {
        {"PC UI without a COM number", {{"PC UI Interface", false}}, false, 0},
        {"secondary modem", {{"Secondary Port Modem", true}}, true, 10},
        {"skips a nameless-COM PC UI",
         {{"PC UI", false}, {"Secondary Port Modem", true}},
         true,
         11},
        {"other functions only", {{"Diagnostics", true}, {"Modem", true}}, false, 99},
        {"no functions", {}, false, 0},
    };
    int devnum = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t.Remove("1-4");
        t.Device("1-4", 1, ++devnum, "05c6", "9025");
        for (std::size_t i = 0; i < c.functions.size(); ++i) {
            std::string name =
                t.Interface("1-4", static_cast<int>(i), "ff", "ff", "ff", c.functions[i].first);
            if (c.functions[i].second)
                t.Tty(name, "ttyUSB" + std::to_string(9 + i));
        }
        discovery::PortInfo record = table[3];
        // A marker that no tty here yields: function i gets ttyUSB(9 + i), so the possible numbers
        // are 10 and 11. It tells an untouched field from one set to 0.
        record.comNumber = 99;
        EXPECT_EQ(discovery::RefreshPortInfo(discovery::kRefreshNormalComPort, record, *tree),
                  c.found);
        EXPECT_EQ(record.present, c.found);
        if (!c.functions.empty()) {
            EXPECT_EQ(record.comNumber, c.com);
        }
    }
}

// On Linux a phone's functions often have no interface string: only the rule's ids find its
// port, the one the rule names.
TEST_F(StationTest, NormalModeOfAPhoneWithoutNamesIsFoundByTheRulesIds) {
    t.Device("1-4", 1, 30, "05c6", "9091", "00", "Phone");
    t.Tty(t.Interface("1-4", 0, "ff", "ff", "30"), "ttyUSB6");
    t.Tty(t.Interface("1-4", 1, "ff", "00", "00"), "ttyUSB7");
    struct Case {
        const char* rule;
        bool found;
        std::uint16_t com;
    };
    for (const Case& c :
         {Case{discovery::kDefaultNormalModeRule, false, 0},
          Case{"usb=05c6:9091, class=ff/ff/30", true, 7},
          Case{"usb=05c6:9091, interface=1", true, 8}, Case{"name=PC UI | usb=05c6:9091", true, 7},
          Case{"usb=12d1:1506", false, 0}}) {
        SCOPED_TRACE(c.rule);
        const auto rule = discovery::NormalModeRule::Parse(c.rule, nullptr);
        ASSERT_TRUE(rule);
        discovery::PortInfo record = table[3];
        EXPECT_EQ(
            discovery::RefreshPortInfo(discovery::kRefreshNormalComPort, record, *tree, *rule),
            c.found);
        EXPECT_EQ(record.present, c.found);
        EXPECT_EQ(record.comNumber, c.com);
        EXPECT_EQ(record.kind, c.found ? discovery::kPortKindNormal : discovery::PortInfo().kind);
    }
}

TEST_F(StationTest, ArrivedPortsAreTracedToTheirPositions) {
    // No scan has run: the lookups need only the hub paths and ports of the table and ask the tree
    // for the rest.
    EXPECT_EQ(discovery::FindComPortPosition("COM1", table, *tree), 0);
    EXPECT_EQ(discovery::FindComPortPosition("COM2", table, *tree),
              -1);  // FTDI adapter: not Qualcomm
    EXPECT_EQ(discovery::FindComPortPosition("COM4", table, *tree), -1);  // normal-mode function
    EXPECT_EQ(discovery::FindComPortPosition("COM9", table, *tree), -1);
    EXPECT_EQ(discovery::FindComPortPosition("", table, *tree), -1);

    EXPECT_EQ(discovery::FindFastbootInterfacePosition(fastbootPath, table, *tree), 1);
    std::string upper = fastbootPath;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    EXPECT_EQ(discovery::FindFastbootInterfacePosition(upper, table, *tree), 1);
    EXPECT_EQ(discovery::FindFastbootInterfacePosition(fastbootPath + "x", table, *tree), -1);

    fixture::FailingTree failing(*tree);
    failing.failSerialPorts = true;
    failing.failFastboot = true;
    // Both ports were found above, so -1 comes from the failed query. A caller cannot tell it from
    // an unknown port.
    EXPECT_EQ(discovery::FindComPortPosition("COM1", table, failing), -1);
    EXPECT_EQ(discovery::FindFastbootInterfacePosition(fastbootPath, table, failing), -1);
}

}  // namespace
