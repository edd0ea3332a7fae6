/*
 * Replays timed plug and unplug events on a made-up clock, so that no test has to sleep. An
 * interface without a tty is told as an arrival once the settle time has passed. A tty or an
 * unplug before that keeps it silent, and one after it tells a removal. The table test compares
 * both the events and their times, and the last test checks the deadline that NextSettle gives.
 */
#include "platform/tty_less_interfaces.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace {

using platform::DeviceEvent;
using platform::TtyLessInterfaces;

constexpr const char* kInterface = "/sys/devices/pci0000:00/usb1/1-2/1-2:1.0";
constexpr const char* kTty = "/sys/devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0";
// Another phone whose path starts as the first's does.
constexpr const char* kOther = "/sys/devices/pci0000:00/usb1/1-2/1-2:1.01";
// The text of kInterface is also a prefix of this path, as "1.01" starts with "1.0". A match that
// does not stop at a slash would give this tty to the wrong interface.
constexpr const char* kOtherTty = "/sys/devices/pci0000:00/usb1/1-2/1-2:1.01/tty/ttyACM0";

enum class Op { kAdd, kRemove, kTtyAdd, kTtyRemove };

struct Step {
    // Steps must come in rising time, because the settling between them never goes back.
    int atMs;
    Op op;
    const char* path;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    // What is told, with the time of the step (or the settle) that told it.
    std::vector<std::pair<int, DeviceEvent>> told;
};
VARNEK_CASE_NAME(Sequence)

DeviceEvent Arrived(const char* path) {
    return {DeviceEvent::Change::kArrival, DeviceEvent::Kind::kEmergencyInterface, path};
}
DeviceEvent Gone(const char* path) {
    return {DeviceEvent::Change::kRemoval, DeviceEvent::Kind::kEmergencyInterface, path};
}

class TtyLessInterfacesTest : public ::testing::TestWithParam<Sequence> {};

// Each step at its time, and between steps a settle at every millisecond, as a source that
// woke at each deadline would.
TEST_P(TtyLessInterfacesTest, TellsWhatStayedWithoutATty) {
    constexpr auto kSettle = std::chrono::milliseconds(500);
    const TtyLessInterfaces::Time start{};
    TtyLessInterfaces interfaces(kSettle);
    std::vector<std::pair<int, DeviceEvent>> told;
    // One below the first millisecond, so that a step at 0 runs before any settle.
    int settled = -1;
    auto settleUntil = [&](int ms) {
        while (settled < ms) {
            ++settled;
            std::vector<DeviceEvent> events;
            interfaces.Settle(start + std::chrono::milliseconds(settled), events);
            for (const DeviceEvent& e : events)
                told.emplace_back(settled, e);
        }
    };
    int now = 0;
    for (const Step& step : GetParam().steps) {
        // Stops one millisecond short, so that a step comes before the settle of its own
        // millisecond: for a step at 3 the settles at 0, 1 and 2 run first.
        settleUntil(step.atMs - 1);
        now = step.atMs;
        const auto at = start + std::chrono::milliseconds(now);
        // Stays empty for the two calls that take a time: they can only start a wait, and its
        // arrival is told by a later Settle.
        std::vector<DeviceEvent> events;
        switch (step.op) {
            case Op::kAdd:
                interfaces.InterfaceAdded(step.path, at);
                break;
            case Op::kRemove:
                interfaces.InterfaceRemoved(step.path, events);
                break;
            case Op::kTtyAdd:
                interfaces.TtyAdded(step.path, events);
                break;
            case Op::kTtyRemove:
                interfaces.TtyRemoved(step.path, at);
                break;
        }
        for (const DeviceEvent& e : events)
            told.emplace_back(now, e);
    }
    // Runs far past the 500 ms of the last possible wait, so that a late or repeated event would
    // show up in told.
    settleUntil(now + 2000);
    EXPECT_EQ(told, GetParam().told);
    // Nothing may still be waiting, or a source would keep waking for an interface that is settled
    // or gone.
    EXPECT_FALSE(interfaces.NextSettle());
}

// Expected times are the start of the wait plus 500: added at 10 is told at 510. When a tty goes
// at 900 and its interface stays, the wait starts anew and ends at 1400, not at 500.
INSTANTIATE_TEST_SUITE_P(
    Sequences, TtyLessInterfacesTest,
    ::testing::Values(
        Sequence{"TtyWithinTheSettleTimeTellsNothing",
                 {{0, Op::kAdd, kInterface}, {3, Op::kTtyAdd, kTty}},
                 {}},
        Sequence{"NoTtyIsToldAfterTheSettleTime",
                 {{10, Op::kAdd, kInterface}},
                 {{510, Arrived(kInterface)}}},
        Sequence{"LateTtyWinsAndTheInterfaceGoes",
                 {{0, Op::kAdd, kInterface}, {800, Op::kTtyAdd, kTty}},
                 {{500, Arrived(kInterface)}, {800, Gone(kInterface)}}},
        Sequence{"UnplugBeforeTheSettleTimeTellsNothing",
                 {{0, Op::kAdd, kInterface}, {499, Op::kRemove, kInterface}},
                 {}},
        Sequence{"UnplugOfAToldInterface",
                 {{0, Op::kAdd, kInterface}, {700, Op::kRemove, kInterface}},
                 {{500, Arrived(kInterface)}, {700, Gone(kInterface)}}},
        Sequence{"UnplugOfAPhoneWithATty",
                 {{0, Op::kAdd, kInterface},
                  {2, Op::kTtyAdd, kTty},
                  {900, Op::kTtyRemove, kTty},
                  {901, Op::kRemove, kInterface}},
                 {}},
        Sequence{"DriverLetsGoAndTheInterfaceStays",
                 {{0, Op::kAdd, kInterface}, {2, Op::kTtyAdd, kTty}, {900, Op::kTtyRemove, kTty}},
                 {{1400, Arrived(kInterface)}}},
        Sequence{"ATtyCountsOnlyForItsOwnInterface",
                 {{0, Op::kAdd, kInterface}, {0, Op::kAdd, kOther}, {5, Op::kTtyAdd, kOtherTty}},
                 {{500, Arrived(kInterface)}}},
        Sequence{"TtyOfAnUnknownInterfaceIsNoConcern",
                 {{0, Op::kTtyAdd, kTty}, {1, Op::kTtyRemove, kTty}, {2, Op::kRemove, kInterface}},
                 {}}));

TEST(TtyLessInterfaces, NextSettleIsTheEarliestWaitingInterface) {
    const TtyLessInterfaces::Time start{};
    TtyLessInterfaces interfaces(std::chrono::milliseconds(500));
    EXPECT_FALSE(interfaces.NextSettle());
    // The later deadline is added first: kOther is due at 100 + 500 = 600 and kInterface at 40 +
    // 500 = 540. The tty then takes kInterface out, which leaves 600.
    interfaces.InterfaceAdded(kOther, start + std::chrono::milliseconds(100));
    interfaces.InterfaceAdded(kInterface, start + std::chrono::milliseconds(40));
    EXPECT_EQ(interfaces.NextSettle(), start + std::chrono::milliseconds(540));
    std::vector<DeviceEvent> events;
    interfaces.TtyAdded(kTty, events);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(interfaces.NextSettle(), start + std::chrono::milliseconds(600));
}

}  // namespace
