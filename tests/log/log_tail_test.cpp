// The tail of a position's log that the desktop shows for a row: the latest job's lines only.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/log_tail.h"
#include "tests/support/case_name.h"
#include "tests/support/scratch_folder.h"

namespace {

const std::string kSep = logs::kJobSeparatorLine;

// The text uses "\r\n" as the log does, while the expected tail has plain "\n".
struct TailCase {
    const char* name;
    std::string text;
    // True when the text starts somewhere inside a file, so its first line may be incomplete and
    // is dropped.
    bool cut;
    std::string tail;
};
VARNEK_CASE_NAME(TailCase)

class JobLogTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(JobLogTailTest, KeepsTheLatestJob) {
    EXPECT_EQ(logs::JobLogTail(GetParam().text, GetParam().cut), GetParam().tail);
}

// The tail starts at the last separator line and includes it. In the fourth case "++++" is dropped
// as the rest of a cut line, and the separator two lines later is still found. Its last line has
// no line end and is given none.
const TailCase kCases[] = {
    {"TwoJobsGiveTheSecond", "t: " + kSep + "\r\nt: a\r\nt: " + kSep + "\r\nt: b\r\n", false,
     "t: " + kSep + "\nt: b\n"},
    {"NoSeparatorWholeText", "t: a\r\nt: b\r\n", false, "t: a\nt: b\n"},
    {"CutTextStartsAtItsFirstWholeLine", "rt of a line\r\nt: b\r\n", true, "t: b\n"},
    {"CutInsideTheSeparatorLineStillFindsALaterOne", "++++\r\nt: a\r\nt: " + kSep + "\r\nt: live",
     true, "t: " + kSep + "\nt: live"},
    {"Empty", "", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Log, JobLogTailTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadJobLogTail, ReadsOnlyTheEndOfALongFileAndNothingOfAMissingOne) {
    const ScratchFolder scratch("varnek-tail");
    const std::filesystem::path dir = scratch.path();
    const std::string path = (dir / "Pos1.txt").string();
    {
        std::ofstream out(path, std::ios::binary);
        out << "t: " << kSep << "\r\n";
        for (int i = 0; i < 5000; ++i)
            out << "t: line " << i << "\r\n";
    }
    // The only separator is at the file's start, far outside the last 1000 bytes, so the tail is
    // what follows the first cut line.
    const auto tail = logs::ReadJobLogTail(path, 1000);
    ASSERT_TRUE(tail.has_value());
    EXPECT_LE(tail->size(), 1000u);
    EXPECT_EQ(tail->rfind("t: line 4999\n"), tail->size() - 13);
    EXPECT_EQ(tail->rfind("t: line ", 0), 0u) << tail->substr(0, 20);  // a whole line first
    EXPECT_FALSE(logs::ReadJobLogTail((dir / "Pos2.txt").string(), 1000).has_value());
}

}  // namespace
