/*
 * Exercises the functions that put a position's state into its table row and its log. The fixture
 * gives a slot with a present port and a row, each test calls the functions on it, then reads the
 * cells and the log lines back. Two rules run through the tests: the row is written only while the
 * port is present and the row number lies in the table, while reports and elapsed times go to an
 * open log even after the position is cleared.
 */
#include "app/job/row_operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/job/colours.h"
#include "app/job/position_slot.h"
#include "app/job/progress_table.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "tests/job/job_fixture.h"

namespace {

using jobtest::LogMessages;

// Position index 3 and row 5 differ on purpose here: a function that took one for the other would
// write to a row the tests do not read.
class RowOperationsTest : public jobtest::ScratchFixture {
  protected:
    void SetUp() override {
        ScratchFixture::SetUp();
        slot_.station = &hostStation_;
        discovery::PortInfo port;
        port.present = true;
        port.comNumber = 7;
        slot_.SetPortInfo(port);
        slot_.info.positionIndex = 3;
        slot_.info.listRow = 5;
    }
    std::string Percent() const { return table_.Text(5, job::ProgressTable::kColumnPercent); }

    job::PositionSlot slot_;
};

// 3903 is 3600 + 5 * 60 + 3, hence 1:05:03. Hours are not folded into days: 90061 is 25 * 3600 +
// 61, hence 25:01:01.
TEST(ElapsedTimeFormat, ShowsHoursFromTheFirstHourOn) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "00:00"},        {59, "00:59"},       {60, "01:00"},
        {3599, "59:59"},     {3600, "1:00:00"},   {3903, "1:05:03"},
        {86399, "23:59:59"}, {90061, "25:01:01"}, {-5, "00:00"},  // a clock set back
    };
    for (const Case& c : cases)
        EXPECT_EQ(job::FormatElapsedTime(c.seconds), c.text) << c.seconds;
}

// A report is compared with the percentage last shown, not the last one reported: after 10, the 11
// and 12 are skipped, and 13 shows because it is 3 away from 10.
TEST_F(RowOperationsTest, PercentIsThrottledBelowThreePoints) {
    struct Step {
        std::uint32_t report;
        const char* shown;
    };
    const std::vector<std::vector<Step>> runs = {
        {{10, "10%"}, {11, "10%"}, {12, "10%"}, {13, "13%"}},
        {{50, "50%"}, {48, "50%"}, {47, "47%"}},           // downwards alike
        {{98, "98%"}, {100, "98%"}, {99, "98%"}},          // 100 near 98 is skipped
        {{100, "100%"}, {99, "99%"}, {0, ""}, {1, "1%"}},  // at 100 and 0 everything shows
        {{1, "1%"}, {0, ""}, {2, "2%"}, {3, "2%"}, {40, "40%"}},
    };
    for (const auto& run : runs) {
        // Reporting 0 empties the cell and lets the next report show, which separates the runs.
        // Without it the fourth run would begin with 98 still shown, and its 100 would be skipped.
        job::ShowPositionPercent(slot_, 0);
        for (const Step& step : run) {
            job::ShowPositionPercent(slot_, step.report);
            EXPECT_EQ(Percent(), step.shown) << "after " << step.report;
        }
    }
}

TEST_F(RowOperationsTest, CellsFollowThePortAndPosition) {
    job::ShowPositionNumber(slot_);
    job::ShowPositionPort(slot_);
    EXPECT_EQ(table_.Text(5, job::ProgressTable::kColumnPos), "04");
    EXPECT_EQ(table_.Text(5, job::ProgressTable::kColumnCom), "COM7");

    // This is a copy, so the change reaches the slot only through SetPortInfo. The port stays
    // present; number 0 alone selects the other text.
    discovery::PortInfo adb = slot_.GetPortInfo();
    adb.comNumber = 0;
    slot_.SetPortInfo(adb);
    job::ShowPositionPort(slot_);
    EXPECT_EQ(table_.Text(5, job::ProgressTable::kColumnCom), "ADB Interface");
}

TEST_F(RowOperationsTest, StatusGoesToRowWhilePresentAndAlwaysToLog) {
    ASSERT_TRUE(slot_.log.Open(platform::LogRoot(), slot_.info.positionIndex));
    job::ReportPositionStatus(slot_, "Opening COM7Success", job::kColourBlack);
    job::ShowPositionStatus(slot_, "Ready", job::kColourBlue);  // no log line
    EXPECT_EQ(table_.Text(5, job::ProgressTable::kColumnInfo), "Ready");
    EXPECT_EQ(table_.Colour(5), job::kColourBlue);

    // From here on the port is absent, so the three calls below must leave the emptied row as it
    // is.
    job::ClearPosition(slot_);
    EXPECT_FALSE(slot_.IsPresent());
    EXPECT_EQ(slot_.info.jobState, job::kJobIdle);
    EXPECT_EQ(slot_.GetPortInfo().comNumber, 0);
    EXPECT_EQ(table_.GetRow(5).cells, (std::array<std::string, 4>{}));
    EXPECT_EQ(table_.Colour(5), job::kColourBlue);  // the colour stays with the row

    job::ReportPositionStatus(slot_, "Download Success", job::kColourBlue);
    job::ShowPositionPercent(slot_, 30);
    job::ShowElapsedTime(slot_);
    EXPECT_EQ(table_.GetRow(5).cells, (std::array<std::string, 4>{}));
    slot_.log.Close();
    const auto lines = LogMessages(slot_.log.Path());
    // The two reports and the elapsed time make three; "Ready" and the percentage are not logged.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Opening COM7Success");
    EXPECT_EQ(lines[1], "Download Success");
    EXPECT_EQ(lines[2].substr(0, 13), "Elapse Time: ");
}

TEST_F(RowOperationsTest, PositionsWithoutVisibleRowWriteNothingInTheList) {
    for (int row : {-1, job::ProgressTable::kRows, 40}) {
        slot_.info.listRow = row;
        // ClearPosition at the end of each round takes the port away. Unless it is made present
        // again, the next round would write nothing for that reason, and the row number would go
        // untested.
        discovery::PortInfo port = slot_.GetPortInfo();
        port.present = true;
        slot_.SetPortInfo(port);
        const auto before = table_.Version();
        job::ReportPositionStatus(slot_, "Downloading boot ...", job::kColourBlack);
        job::ShowPositionPercent(slot_, 20);
        job::ShowPositionPort(slot_);
        job::ShowPositionNumber(slot_);
        job::ShowElapsedTime(slot_);
        job::ClearPosition(slot_);
        EXPECT_EQ(table_.Version(), before) << row;
    }
}

TEST_F(RowOperationsTest, ElapsedTimeOfALongJobShowsItsHoursInRowAndLog) {
    ASSERT_TRUE(slot_.log.Open(platform::LogRoot(), slot_.info.positionIndex));
    job::ShowPositionPercent(slot_, 40);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 platform::SystemClock().Now().time_since_epoch())
                                 .count();
    // 65 minutes and 3 seconds ago; the test may take a few seconds more.
    slot_.startTime = now - 3903;
    // Also sets endTime, which the checks below use so that they compare with the very time shown.
    job::ShowElapsedTime(slot_);
    slot_.log.Close();
    const std::int64_t elapsed = slot_.endTime - slot_.startTime;
    ASSERT_GE(elapsed, 3903);
    // Below two hours the text stays in the form 1:05:03, seven characters starting with "1:".
    ASSERT_LT(elapsed, 7200);
    const std::string text = job::FormatElapsedTime(elapsed);
    ASSERT_EQ(text.size(), 7u);
    EXPECT_EQ(text.substr(0, 2), "1:");
    EXPECT_EQ(Percent(), text);
    const auto lines = LogMessages(slot_.log.Path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Elapse Time: " + text);
}

}  // namespace
