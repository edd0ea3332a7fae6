#include "platform/clock.h"

#include <gtest/gtest.h>

#include "platform/files.h"

namespace {

TEST(ClockTest, ManualClockMovesOnlyWhenToldAndWrapsLikeATickCount) {
    platform::ManualClock clock(0xFFFFFF00u);
    platform::ScopedClock installed(clock);
    std::uint32_t start = platform::TickCount();
    platform::Sleep(0x200);
    EXPECT_EQ(platform::TickCount() - start, 0x200u);
    EXPECT_LT(platform::TickCount(), start);  // wrapped
}

TEST(ClockTest, ScaledClockRunsFaster) {
    platform::ScaledClock clock(50);
    platform::ScopedClock installed(clock);
    auto realStart = std::chrono::steady_clock::now();
    std::uint32_t start = platform::TickCount();
    platform::Sleep(1000);
    auto real = std::chrono::steady_clock::now() - realStart;
    EXPECT_GE(platform::TickCount() - start, 1000u);
    EXPECT_LT(real, std::chrono::milliseconds(500));
}

TEST(ClockTest, ScopedClockRestoresThePreviousOne) {
    {
        platform::ManualClock clock;
        platform::ScopedClock installed(clock);
        EXPECT_EQ(&platform::CurrentClock(), &clock);
    }
    EXPECT_EQ(&platform::CurrentClock(), &platform::SystemClock());
}

struct PathCase {
    const char* input;
    const char* folder;
};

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
    EXPECT_EQ(platform::JoinPath("/loads/", "boot.img"), "/loads/boot.img");
}

}  // namespace
