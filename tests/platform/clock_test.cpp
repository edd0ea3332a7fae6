/*
 * Checks the clocks that stand in for real time, then the path helpers. Tick counts are unsigned
 * 32-bit numbers that may wrap, so elapsed time is taken as a difference and not by comparing two
 * counts.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include "platform/files.h"

namespace {

TEST(ClockTest, ManualClockMovesOnlyWhenToldAndWrapsLikeATickCount) {
    // Adding 0x200 to 0xFFFFFF00 passes 2^32 and leaves 0x100, yet the unsigned difference is
    // still 0x200.
    platform::ManualClock clock(0xFFFFFF00u);
    std::uint32_t start = clock.TickCount();
    clock.Sleep(0x200);
    EXPECT_EQ(clock.TickCount() - start, 0x200u);
    EXPECT_LT(clock.TickCount(), start);  // wrapped
}

TEST(ClockTest, ScaledClockRunsFaster) {
    platform::ScaledClock clock(50);
    auto realStart = std::chrono::steady_clock::now();
    std::uint32_t start = clock.TickCount();
    // At 50 times the speed this takes about 20 ms of real time; the limit of 500 leaves room for
    // a busy machine.
    clock.Sleep(1000);
    auto real = std::chrono::steady_clock::now() - realStart;
    EXPECT_GE(clock.TickCount() - start, 1000u);
    EXPECT_LT(real, std::chrono::milliseconds(500));
}

// Two stations of one process each run on their own clock: one moving leaves the other.
TEST(ClockTest, TwoManualClocksKeepTheirOwnTime) {
    platform::ManualClock first(100);
    platform::ManualClock second(100, std::chrono::system_clock::from_time_t(86400));
    first.Advance(50);
    second.Sleep(7);
    EXPECT_EQ(first.TickCount(), 150u);
    EXPECT_EQ(second.TickCount(), 107u);
    EXPECT_EQ(second.Now(),
              std::chrono::system_clock::from_time_t(86400) + std::chrono::milliseconds(7));
    EXPECT_NE(first.Now(), second.Now());
}

struct PathCase {
    const char* input;
    const char* folder;
};

// A bare file name has an empty folder, while a file in the root keeps its "/".
TEST(PathsTest, FolderOfTakesBackslashesAsSeparators) {
    const PathCase cases[] = {
        {"/loads/a/load.xml", "/loads/a"},
        {"C:\\loads\\load.xml", "C:/loads"},
        {"/loads\\sub/x.xml", "/loads/sub"},
        {"load.xml", ""},
        {"/load.xml", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::FolderOf(c.input), c.folder) << c.input;
}

TEST(PathsTest, JoinPathUsesNativeSeparators) {
    EXPECT_EQ(platform::JoinPath("/loads", "images\\boot.img"), "/loads/images/boot.img");
    // A slash already at the end is not doubled.
    EXPECT_EQ(platform::JoinPath("/loads/", "boot.img"), "/loads/boot.img");
}

}  // namespace
