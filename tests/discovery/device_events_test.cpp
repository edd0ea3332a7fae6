#include "platform/device_events.h"

#include <gtest/gtest.h>

#include <thread>

#include "failing_tree.h"
#include "fixture_tree.h"

namespace {

using platform::DeviceEvent;
using Change = DeviceEvent::Change;
using Kind = DeviceEvent::Kind;

// Short polls keep the test quick; nothing here depends on the exact interval. The settle time
// is long so that a slow machine still looks many times before it ends.
constexpr std::uint32_t kPollMs = 20;
constexpr std::uint32_t kSettleMs = 2000;
constexpr std::uint32_t kWaitMs = 10000;

class PollingEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        t.RootHub(1, 4);
        t.FastbootPhone("1-3", 3);  // present before Start: not reported
        tree = platform::MakeSysfsDeviceTree(t.Root());
        source = platform::MakePollingDeviceEvents(*tree, kPollMs, kSettleMs);
        ASSERT_TRUE(source->Start(queue.Sink()));
    }

    // The one event a change should cause, and then quiet for several polls.
    void ExpectOnly(const DeviceEvent& expected) {
        auto event = queue.Take(kWaitMs);
        ASSERT_TRUE(event) << "no event for " << expected.name;
        EXPECT_EQ(*event, expected);
        EXPECT_FALSE(queue.Take(5 * kPollMs)) << "a second event came";
    }

    fixture::Tree t;
    std::unique_ptr<platform::DeviceTree> tree;
    platform::DeviceEventQueue queue;
    std::unique_ptr<platform::DeviceEvents> source;
};

TEST_F(PollingEventsTest, EachPlugAndUnplugIsReportedOnce) {
    EXPECT_FALSE(queue.Take(5 * kPollMs));

    t.EmergencyPhone("1-1", 5, 2);
    ExpectOnly({Change::kArrival, Kind::kSerialPort, "COM3"});
    t.Remove("1-1");
    ExpectOnly({Change::kRemoval, Kind::kSerialPort, "COM3"});

    std::string path = t.FastbootPhone("1-2", 6);
    ExpectOnly({Change::kArrival, Kind::kFastbootInterface, path});
    t.Remove("1-2");
    ExpectOnly({Change::kRemoval, Kind::kFastbootInterface, path});

    source->Stop();
    t.EmergencyPhone("1-1", 7, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * kPollMs));
    EXPECT_TRUE(queue.Drain().empty());
}

// An emergency phone's interface shows before its serial driver makes the tty: a look in between
// must not take it for a phone without a tty. One that stays without a tty is one.
TEST_F(PollingEventsTest, ATtyLessInterfaceCountsOnlyOnceItHasSettled) {
    t.Device("1-1", 1, 5, "05c6", "9008", "00", "QHSUSB__BULK");
    std::string interface = t.Interface("1-1", 0, "ff", "ff", "ff");
    EXPECT_FALSE(queue.Take(5 * kPollMs));
    t.Tty(interface, "ttyUSB2");
    ExpectOnly({Change::kArrival, Kind::kSerialPort, "COM3"});

    t.Device("1-2", 1, 6, "05c6", "9008", "00", "QHSUSB__BULK");
    std::string bulk = t.Path(t.Interface("1-2", 0, "ff", "ff", "ff"));
    ExpectOnly({Change::kArrival, Kind::kEmergencyInterface, bulk});
    t.Remove("1-2");
    ExpectOnly({Change::kRemoval, Kind::kEmergencyInterface, bulk});
}

TEST(PollingEvents, AModeChangeLeavesBeforeItArrives) {
    fixture::Tree t;
    t.RootHub(1, 2);
    t.EmergencyPhone("1-1", 5, 0);
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    platform::DeviceEventQueue queue;
    // A long interval puts both edits into one look.
    auto source = platform::MakePollingDeviceEvents(*tree, 250);
    ASSERT_TRUE(source->Start(queue.Sink()));
    t.Remove("1-1");
    std::string path = t.FastbootPhone("1-1", 8);
    auto first = queue.Take(kWaitMs);
    auto second = queue.Take(kWaitMs);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (DeviceEvent{Change::kRemoval, Kind::kSerialPort, "COM1"}));
    EXPECT_EQ(*second, (DeviceEvent{Change::kArrival, Kind::kFastbootInterface, path}));
}

// Another phone in the same form on the same port keeps the port's name; it is a new device
// all the same, and must not go unseen however quickly it took the first one's place.
TEST(PollingEvents, AReplacementUnderTheSameNameLeavesBeforeItArrives) {
    for (const bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial port" : "fastboot interface");
        fixture::Tree t;
        t.RootHub(1, 2);
        std::string path;
        if (serial) {
            t.EmergencyPhone("1-1", 5, 0);
        } else {
            path = t.FastbootPhone("1-1", 5);
        }
        auto tree = platform::MakeSysfsDeviceTree(t.Root());
        platform::DeviceEventQueue queue;
        auto source = platform::MakePollingDeviceEvents(*tree, 250);
        ASSERT_TRUE(source->Start(queue.Sink()));
        t.Remove("1-1");
        if (serial) {
            t.EmergencyPhone("1-1", 9, 0);
        } else {
            ASSERT_EQ(t.FastbootPhone("1-1", 9), path);
        }
        const Kind kind = serial ? Kind::kSerialPort : Kind::kFastbootInterface;
        const std::string name = serial ? "COM1" : path;
        auto first = queue.Take(kWaitMs);
        auto second = queue.Take(kWaitMs);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(*first, (DeviceEvent{Change::kRemoval, kind, name}));
        EXPECT_EQ(*second, (DeviceEvent{Change::kArrival, kind, name}));
        EXPECT_FALSE(queue.Take(600));
    }
}

TEST(PollingEvents, AnUnreadableLookIsNotTakenForEverythingGone) {
    fixture::Tree t;
    t.RootHub(1, 2);
    t.EmergencyPhone("1-1", 5, 0);
    auto sysfs = platform::MakeSysfsDeviceTree(t.Root());
    fixture::FailingTree tree(*sysfs);
    platform::DeviceEventQueue queue;
    auto source = platform::MakePollingDeviceEvents(tree, kPollMs);
    ASSERT_TRUE(source->Start(queue.Sink()));
    tree.failSerialPorts = true;
    EXPECT_FALSE(queue.Take(10 * kPollMs));
    tree.failSerialPorts = false;
    EXPECT_FALSE(queue.Take(10 * kPollMs));
}

TEST(DeviceEvents, SourcesStartOnceAndStopCleanly) {
    fixture::Tree t;
    t.RootHub(1, 1);
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    platform::DeviceEventQueue queue;
    // The real tree gets the udev monitor where one can be had, else polling.
    for (auto* root : {"/", "/not/the/real/tree/"}) {
        SCOPED_TRACE(root);
        auto source = platform::MakeDeviceEvents(*tree, root);
        ASSERT_TRUE(source);
        ASSERT_TRUE(source->Start(queue.Sink()));
        EXPECT_FALSE(source->Start(queue.Sink()));
        source->Stop();
        source->Stop();
    }
    // Stopping from inside the sink must not wait for itself.
    auto source = platform::MakePollingDeviceEvents(*tree, kPollMs, kSettleMs);
    platform::DeviceEventQueue stopped;
    ASSERT_TRUE(source->Start([&](const DeviceEvent& event) {
        source->Stop();
        stopped.Push(event);
    }));
    t.EmergencyPhone("1-1", 5, 0);
    EXPECT_TRUE(stopped.Take(kWaitMs));
    source.reset();
}

}  // namespace
