/*
 * Checks the chain from hubs to positions on fixture trees. BuildPositionTable turns hub ports
 * into a numbered table, CUsbHub answers queries about one opened hub, DriverKeyIndexOf takes the
 * number out of a driver key, and FindDevicePosition uses that number to say which position a
 * device is on. The table has to be built before a device can be looked up in it.
 */
#include "discovery/position_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "discovery/driver_key.h"
#include "discovery/usb_hub.h"
#include "fixture_tree.h"

namespace {

struct Expected {
    std::string hub;
    int port;
};

// Also checks that a built table claims no phones: present is false and the key -1 even where a
// phone is plugged in. The fatal size check leaves only this helper, not the calling test.
void ExpectPositions(const fixture::Tree& t, const discovery::PositionTable& table,
                     const std::vector<Expected>& expected) {
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].hubPath, t.Path(expected[i].hub));
        EXPECT_EQ(table[i].hubPort, expected[i].port);
        EXPECT_FALSE(table[i].present);
        EXPECT_EQ(table[i].driverKeyIndex, -1);
    }
}

// Port 4 of usb1 carries a hub and drops out, so 3 + 2 + 1 = 6 positions remain. The hub's ports
// follow all of usb1's own and come before usb2.
TEST(PositionTable, PortsLeadingToHubsAreNoPositionsAndDownstreamPortsComeInTheirHubsTurn) {
    fixture::Tree t;
    t.RootHub(1, 4);
    t.EmergencyPhone("1-2", 5, 0);
    t.Hub("1-4", 3, 2);
    t.FastbootPhone("1-4.1", 6);
    t.RootHub(2, 1);
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    discovery::PositionTable table;
    EXPECT_EQ(discovery::BuildPositionTable(table, *tree), 6);
    ExpectPositions(t, table,
                    {{"usb1", 1}, {"usb1", 2}, {"usb1", 3}, {"1-4", 1}, {"1-4", 2}, {"usb2", 1}});

    // Built again, the table is replaced, not extended.
    EXPECT_EQ(discovery::BuildPositionTable(table, *tree), 6);
}

TEST(PositionTable, NoHubListLeavesTheTableAndBrokenHubsAddNothing) {
    fixture::Tree t;
    t.RootHub(1, 2);
    t.Hub("1-1", 2, 4);
    t.Write("1-1/maxchild", "many");  // this hub cannot tell its port count
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    discovery::PositionTable table;
    // Port 1 of usb1 leads to the broken hub and is no position, and the hub adds none of its own;
    // only port 2 is left.
    EXPECT_EQ(discovery::BuildPositionTable(table, *tree), 1);
    ExpectPositions(t, table, {{"usb1", 2}});

    auto unreadable = platform::MakeSysfsDeviceTree(t.Root() + "missing/");
    // Returns 0 but keeps the old entry, so the count returned and the size of the table can
    // differ.
    EXPECT_EQ(discovery::BuildPositionTable(table, *unreadable), 0);
    EXPECT_EQ(table.size(), 1u);
}

TEST(UsbHub, TheSamePathIsNotOpenedTwiceEvenAfterAFailedOpen) {
    fixture::Tree t;
    t.RootHub(1, 2);
    t.EmergencyPhone("1-1", 7, 0);
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    discovery::CUsbHub hub(*tree);
    ASSERT_TRUE(hub.OpenHub(t.Path("usb1")));
    EXPECT_EQ(hub.GetPortDriverIndex(1), 1007);
    EXPECT_EQ(hub.GetPortDriverIndex(2), -1);  // empty port
    discovery::UsbNodeConnectionInformation info;
    // An empty port is a successful query with its own status; only the driver index reports it as
    // -1.
    ASSERT_TRUE(hub.GetConnectionInformation(2, info));
    EXPECT_EQ(info.connectionIndex, 2);
    EXPECT_EQ(info.connectionStatus, discovery::kNoDeviceConnected);

    std::string gone = t.Path("usb9");
    EXPECT_FALSE(hub.OpenHub(gone));
    // The path is stored even when opening fails, which is why the next call with it returns true.
    EXPECT_EQ(hub.Path(), gone);
    // Asked again for the same path: reported open, but every query fails.
    EXPECT_TRUE(hub.OpenHub(gone));
    discovery::UsbNodeInformation node;
    EXPECT_FALSE(hub.GetNodeInformation(node));
    EXPECT_EQ(hub.GetPortDriverIndex(1), -1);
    // Another path is opened afresh.
    ASSERT_TRUE(hub.OpenHub(t.Path("usb1")));
    ASSERT_TRUE(hub.GetNodeInformation(node));
    EXPECT_EQ(node.numberOfPorts, 2);
}

TEST(DriverKey, IndexIsTheNumberAfterTheLastBackslash) {
    struct Case {
        const char* name;
        std::int32_t index;
    };
    // Digits are read as decimal, so 0012 is 12. A number beyond 32 bits gives -1 instead of
    // wrapping.
    for (const Case& c :
         {Case{"{36fc9e60-c465-11cf-8056-444553540000}\\0012", 12}, Case{"1-2\\1005", 1005},
          Case{"a\\b\\7", 7}, Case{"no backslash", -1}, Case{"ends in\\", -1},
          Case{"digits\\12x", -1}, Case{"too big\\99999999999", -1}, Case{"", -1}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(discovery::DriverKeyIndexOf(c.name), c.index);
    }
}

TEST(FindDevicePosition, FollowsThePhoneToWhicheverPortItIsOn) {
    fixture::Tree t;
    t.RootHub(1, 3);
    t.Hub("1-3", 2, 2);
    t.EmergencyPhone("1-1", 5, 0);
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    discovery::PositionTable table;
    ASSERT_EQ(discovery::BuildPositionTable(table, *tree), 4);  // usb1:1, usb1:2, 1-3:1, 1-3:2

    // Gives an empty node unless exactly one serial port exists, so the removal below must come
    // before the new phone is added.
    auto phone = [&] {
        auto ports = tree->SerialPorts();
        return ports && ports->size() == 1 ? (*ports)[0] : platform::DeviceNode{};
    };
    EXPECT_EQ(discovery::FindDevicePosition(table, phone(), *tree), 0);

    t.Remove("1-1");
    t.EmergencyPhone("1-3.2", 8, 0);  // moved to the downstream hub, enumerated afresh
    // The table was not rebuilt; the new key, 1008, is looked for on the ports it already lists.
    EXPECT_EQ(discovery::FindDevicePosition(table, phone(), *tree), 3);

    platform::DeviceNode keyless;
    keyless.driverKey = "no backslash";
    EXPECT_EQ(discovery::FindDevicePosition(table, keyless, *tree), -1);
}

}  // namespace
