/*
 * Checks the life of a PortInfo record: its values when new, what Reset clears and what a copy
 * shares with its source. The hub path and port number identify the physical port and outlive
 * Reset, while what was found on that port does not.
 */
#include "discovery/port_info.h"

#include <gtest/gtest.h>

namespace {

// A filled record whose fields, except comNumber, differ from those of a new one, so that a field
// left alone by Reset or lost in a copy is noticed.
discovery::PortInfo FoundFastboot() {
    discovery::PortInfo info;
    info.hubPath = "/sys/bus/usb/devices/1-1";
    info.hubPort = 3;
    info.present = true;
    info.driverKeyIndex = 1007;
    info.comNumber = 0;
    info.kind = discovery::kPortKindFastboot;
    info.interfacePath = "/sys/bus/usb/devices/1-1.3:1.0";
    return info;
}

TEST(PortInfo, NewRecordStartsEmpty) {
    const discovery::PortInfo info;
    EXPECT_FALSE(info.present);
    EXPECT_EQ(info.driverKeyIndex, -1);
    EXPECT_EQ(info.hubPort, -1);
    EXPECT_EQ(info.comNumber, 0);
    EXPECT_EQ(info.kind, discovery::kPortKindEmergency);
    EXPECT_TRUE(info.interfacePath.empty());
}

TEST(PortInfo, ResetKeepsThePhysicalPortOnly) {
    discovery::PortInfo info = FoundFastboot();
    // The helper leaves this at 0, which is also the value after Reset, so it needs another value
    // first.
    info.comNumber = 7;
    info.Reset();
    EXPECT_EQ(info.hubPath, "/sys/bus/usb/devices/1-1");
    EXPECT_EQ(info.hubPort, 3);
    EXPECT_FALSE(info.present);
    // Reset leaves 0 here, whereas a new record holds -1. Code that looks for an unset index must
    // allow for both.
    EXPECT_EQ(info.driverKeyIndex, 0);
    EXPECT_EQ(info.comNumber, 0);
    EXPECT_EQ(info.kind, discovery::kPortKindEmergency);
    EXPECT_TRUE(info.interfacePath.empty());
}

TEST(PortInfo, CopyIsIndependent) {
    discovery::PortInfo original = FoundFastboot();
    discovery::PortInfo copy = original;
    original.Reset();
    original.hubPath = "changed";
    EXPECT_EQ(copy.hubPath, "/sys/bus/usb/devices/1-1");
    EXPECT_TRUE(copy.present);
    EXPECT_EQ(copy.driverKeyIndex, 1007);
    EXPECT_EQ(copy.kind, discovery::kPortKindFastboot);
    EXPECT_EQ(copy.interfacePath, "/sys/bus/usb/devices/1-1.3:1.0");
}

}  // namespace
