// Many positions downloading at once share one mapping of the boot image and keep their rows
// and logs apart.

#include <gtest/gtest.h>

#include "app/job/colours.h"
#include "dload/file_mapping.h"
#include "tests/emergency/station_fixture.h"

namespace {

using emergencytest::ExpectLinesInOrder;

class ManyPositionsTest : public emergencytest::StationFixture {};

// Runs eight downloads side by side and then checks each row alone: result, text, colour, received
// bytes and log. Equal bytes on every phone show that sharing the mapping does not mix up the
// streams.
TEST_F(ManyPositionsTest, EightPhonesStreamOneMappedBootImage) {
    constexpr int kPhones = 8;
    StartStation("sahara,sahara,sahara,sahara,sahara,sahara,sahara,sahara");
    ASSERT_GE(count_, kPhones);
    WriteLoad({});
    // The counter is read before the jobs start, so only mappings made by them are compared below.
    const auto mappedBefore = hostStation_.images.MapCount();

    // All jobs are started before the first wait. Waiting inside this loop would run them one
    // after another and prove nothing about sharing.
    for (int i = 0; i < kPhones; ++i) {
        ASSERT_TRUE(Slot(i).IsPresent()) << i;
        ASSERT_TRUE(job::StartDownloadJob(Slot(i)));
    }
    for (int i = 0; i < kPhones; ++i) {
        ASSERT_TRUE(job::WaitForJobThread(Slot(i), emergencytest::kJobLimitMs)) << i;
    }

    EXPECT_EQ(hostStation_.images.MapCount() - mappedBefore, 1u);
    for (int i = 0; i < kPhones; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Slot(i).info.resultCode, kResultDownloadSuccess);
        EXPECT_EQ(table_.Text(i, job::ProgressTable::kColumnInfo), "Download Success");
        EXPECT_EQ(table_.Colour(i), job::kColourBlue);
        EXPECT_TRUE(Record(i, "stream-boot.bin") == images_["boot.img"]);
        EXPECT_TRUE(Record(i, "programmer.bin") == images_["prog.mbn"]);
        const std::string com = std::to_string(Slot(i).GetPortInfo().comNumber);
        ExpectLinesInOrder(LogOf(i), {"Opening COM" + com + "Success", "Download Success"});
        // The ordered check above passes even with extra lines, so this loop makes sure that no
        // other position's COM port was logged here.
        for (const auto& line : LogOf(i)) {
            if (line.rfind("Opening COM", 0) == 0) {
                EXPECT_EQ(line, "Opening COM" + com + "Success");
            }
        }
    }
}

}  // namespace
