// The operator's commands cut into lines however the bytes arrive.

#include "sim/command_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace {

// Feeds a command reader the pieces that successive reads might return and compares the lines it
// passes to a callback with the expected ones. Each table case uses a fresh reader and a callback
// that returns true, so what the reader keeps between Feed calls is what joins split lines. The
// last test returns false from the callback to show that delivery can pause and resume.
struct LinesCase {
    const char* name;
    std::vector<std::string> pieces;  // as the reads return them
    std::vector<std::string> lines;
};
VARNEK_CASE_NAME(LinesCase)

class CommandLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(CommandLinesTest, GivesWholeLinesWithoutTheirEnds) {
    sim::CommandLines reader;
    std::vector<std::string> lines;
    for (const std::string& piece : GetParam().pieces) {
        reader.Feed(piece.data(), piece.size(), [&](const std::string& line) {
            lines.push_back(line);
            return true;
        });
    }
    EXPECT_EQ(lines, GetParam().lines);
}

// In OverlongLineThrownAway the run of x passes kMaxLine by one with no newline yet, so it is
// dropped and "tail" then comes out as a line of its own.
const LinesCase kCases[] = {
    {"OneLinePerRead", {"plug 1 dmss\n", "unplug 1\n"}, {"plug 1 dmss", "unplug 1"}},
    {"SeveralLinesInOneRead", {"a\nb\n\nc\n"}, {"a", "b", "", "c"}},
    {"LineSplitAcrossReads",
     {"pl", "ug 2 ", "fastboot\nun", "plug 2\n"},
     {"plug 2 fastboot", "unplug 2"}},
    {"CarriageReturnsDropped", {"quit\r\n", "a\r", "\n"}, {"quit", "a"}},
    {"UnendedLineWaits", {"plug 1"}, {}},
    {"OverlongLineThrownAway",
     {std::string(sim::CommandLines::kMaxLine + 1, 'x'), "tail\nnext\n"},
     {"tail", "next"}},
};

INSTANTIATE_TEST_SUITE_P(Sim, CommandLinesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLines, LinesAfterAStopWaitForTheNextRead) {
    sim::CommandLines reader;
    std::vector<std::string> lines;
    auto take = [&](const std::string& line) {
        lines.push_back(line);
        return line != "quit";
    };
    const std::string bytes = "a\nquit\nb\n";
    reader.Feed(bytes.data(), bytes.size(), take);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "quit"}));
    // With no new bytes, only the "b" held back since the stop can come out here.
    reader.Feed("", 0, take);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "quit", "b"}));
}

}  // namespace
