// Every program's command line as a Linux user expects it: -h/--help and --version answer on
// standard output with status 0 (VARNEK01 without a display), a wrong argument gives one line
// on standard error that starts with the program's name and says where help is, status 2.
// And the rule for colours and cursor movement.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/job/progress_table.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tools/cli/cli.h"
#include "tools/cli/terminal.h"
#include "tools/varnek-run/progress_printer.h"

namespace {

constexpr std::uint32_t kWaitMs = 60000;

struct Program {
    const char* name;
    const char* path;
    std::vector<std::string> wrong;  // a wrong command line
};
VARNEK_CASE_NAME(Program)

const Program kPrograms[] = {
    {"varnek-run", VARNEK_RUN_PATH, {"--frobnicate"}},
    {"varnek-run", VARNEK_RUN_PATH, {"--until-idle", "soon"}},
    {"varnek-run", VARNEK_RUN_PATH, {"--scan", "--doctor"}},
    {"varnek-run", VARNEK_RUN_PATH, {"--scan", "--json", "report.json"}},
    {"varnek-xml", VARNEK_XML_PATH, {"verify"}},
    {"varnek-xml", VARNEK_XML_PATH, {"--frobnicate", "x"}},
    {"varnek-sim", VARNEK_SIM_PATH, {"--root", "/nonexistent/x"}},
#ifdef VARNEK01_PATH
    {"VARNEK01", VARNEK01_PATH, {"--frobnicate"}},
#endif
};

// Without any display, so that a program that opened one would fail.
const std::vector<std::string> kNoDisplay = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"};

class CommandLine : public ::testing::TestWithParam<Program> {};

TEST_P(CommandLine, HelpAndVersionAnswerAndAWrongArgumentIsOneLine) {
    const Program& p = GetParam();
    for (const char* flag : {"--help", "-h"}) {
        ChildProcess child(p.path, {flag}, kNoDisplay);
        ASSERT_EQ(child.Wait(kWaitMs), 0) << flag << ": " << child.Err();
        EXPECT_NE(child.Out().find(std::string("Usage: ") + p.name), std::string::npos)
            << child.Out();
        EXPECT_EQ(child.Err(), "");
    }
    {
        ChildProcess child(p.path, {"--version"}, kNoDisplay);
        ASSERT_EQ(child.Wait(kWaitMs), 0) << child.Err();
        EXPECT_EQ(child.Out(), std::string(p.name) + " 1.0.0.2\n");
    }
    ChildProcess child(p.path, p.wrong, kNoDisplay);
    ASSERT_EQ(child.Wait(kWaitMs), 2) << child.Err();
    const std::string err = child.Err();
    EXPECT_EQ(err.rfind(std::string(p.name) + ": ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_NE(err.find(std::string(p.name) + " --help"), std::string::npos) << err;
    EXPECT_EQ(child.Out(), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLine, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) {
                             std::string name = info.param.name + std::to_string(info.index);
                             for (char& c : name) {
                                 if (c == '-')
                                     c = '_';
                             }
                             return name;
                         });

struct TerminalCase {
    const char* name;
    bool isTerminal;
    const char* noColor;
    const char* term;
    bool colour;
};
VARNEK_CASE_NAME(TerminalCase)

class TerminalRule : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalRule, ColoursOnlyWhereAllowed) {
    const TerminalCase& c = GetParam();
    const cli::TerminalAbilities abilities = cli::AbilitiesFor(c.isTerminal, c.noColor, c.term);
    EXPECT_EQ(abilities.colour, c.colour);
    EXPECT_EQ(abilities.terminal, c.isTerminal);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, TerminalRule,
    ::testing::Values(TerminalCase{"Xterm", true, nullptr, "xterm-256color", true},
                      TerminalCase{"NotATerminal", false, nullptr, "xterm", false},
                      TerminalCase{"NoColorSet", true, "1", "xterm", false},
                      TerminalCase{"NoColorEmptyCountsAsUnset", true, "", "xterm", true},
                      TerminalCase{"Dumb", true, nullptr, "dumb", false},
                      TerminalCase{"NoTerm", true, nullptr, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A message above the list drawn in place is wrapped to the terminal's width, not cut.
TEST(ProgressPrinterOnATerminal, LongMessagesWrapWhole) {
    job::ProgressTable table;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::string message;
    for (int i = 0; i < 30; ++i)
        message += "word" + std::to_string(i) + " ";
    {
        ProgressPrinter printer(table, out, true, [] { return 1; });
        printer.Message(message);
        printer.Stop();
    }
    std::rewind(out);
    std::string drawn;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        drawn.append(buffer, n);
    std::fclose(out);
    std::string joined;
    for (char c : drawn) {
        if (c != '\n')
            joined += c;
    }
    EXPECT_NE(joined.find(message), std::string::npos) << drawn;
}

// The help in the form help2man makes the manual pages from: each way of calling the program a
// "Usage:" or "or:" line (the page's synopsis), an option's names as "-h, --help".
TEST(HelpForManualPages, ListsEveryFormAndBothNamesOfAnOption) {
    auto app = cli::MakeApp("prog", "Does things.", {"--scan [--json]", "--doctor"});
    auto* verify = app->add_subcommand("verify", "Check FILE");
    const std::string help = app->help();
    EXPECT_NE(help.find("Usage: prog --scan [--json]\n  or:  prog --doctor\n"), std::string::npos)
        << help;
    EXPECT_NE(help.find("\n  -h, --help "), std::string::npos) << help;
    // A subcommand's help keeps its own usage line.
    EXPECT_EQ(verify->help().find("or:"), std::string::npos) << verify->help();
    EXPECT_NE(verify->help().find("Usage: verify"), std::string::npos) << verify->help();
}

}  // namespace
