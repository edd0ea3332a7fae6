/*
 * Tests the reading of udev rule files and their effect on a device event. ParseUdevRules turns
 * text into rules and a list of errors, and ApplyUdevRules runs those rules over a ready-made
 * event and returns the mode, group, tags and other values they set. One group of tests feeds
 * broken lines and looks at the errors. The others first require an error-free parse, so a typing
 * slip in a rule cannot pass for a rule that does not match.
 */
#include "app/doctor/udev_rules.h"

#include <gtest/gtest.h>

namespace {

using doctor::ApplyUdevRules;
using doctor::ParseUdevRules;

// One faulty line and what the parser has to say about it. Only the last field has a default, so a
// case names it just when the rule survives its fault.
struct BadLine {
    const char* line;
    const char* error;    // a part of the error text
    bool dropped = true;  // udev leaves the rule out (a bad GOTO only loses its jump)
};

class UdevRejects : public ::testing::TestWithParam<BadLine> {};

// The header and the blank line put the tested line at number 3, which shows that comments and
// empty lines are counted. It is the only rule in the text, so an empty rule list means that it
// was dropped.
TEST_P(UdevRejects, LineIsNamedWithItsFault) {
    std::string text = "# header\n\n" + std::string(GetParam().line) + "\n";
    auto file = ParseUdevRules(text);
    ASSERT_EQ(file.errors.size(), 1u) << GetParam().line;
    EXPECT_NE(file.errors[0].find("line 3: "), std::string::npos) << file.errors[0];
    EXPECT_NE(file.errors[0].find(GetParam().error), std::string::npos) << file.errors[0];
    EXPECT_EQ(file.rules.empty(), GetParam().dropped);
}

// Each line carries a single fault, because the test wants exactly one error. A new case with two
// faults could fail on the count even if both are reported well.
INSTANTIATE_TEST_SUITE_P(
    Faults, UdevRejects,
    ::testing::Values(
        BadLine{R"(SUBSYSTEM=="usb", COLOUR="blue")", "unknown key COLOUR"},
        BadLine{R"(SUBSYSTEM=="usb", ATTR=="05c6")", "ATTR needs an attribute"},
        BadLine{R"(SUBSYSTEM{x}=="usb")", "SUBSYSTEM takes no attribute"},
        // Assigning to a parent key instead of matching it is the classic slip.
        BadLine{R"(SUBSYSTEM=="tty", ATTRS{idVendor}="05c6", MODE="0660")",
                "operator not allowed for ATTRS"},
        BadLine{R"(SUBSYSTEM=="usb", MODE=="0660")", "operator not allowed for MODE"},
        BadLine{R"(SUBSYSTEM="usb", MODE="0660")", "operator not allowed for SUBSYSTEM"},
        BadLine{R"(SUBSYSTEM=="usb" MODE="0660")", "expected ','"},
        BadLine{R"(SUBSYSTEM==usb, MODE="0660")", "not in double quotes"},
        BadLine{R"(SUBSYSTEM=="usb", MODE="0660)", "no closing quote"},
        BadLine{R"(SUBSYSTEM=="usb", MODE="rw-rw----")", "not an octal number"},
        BadLine{R"(SUBSYSTEM=="usb", GROUP="")", "GROUP is empty"},
        BadLine{R"(ENV{ID_X}~"1")", "expected an operator"},
        BadLine{R"(ACTION=="remove", GOTO="nowhere")", "has no LABEL after it", false}));

TEST(UdevRules, ContinuationsAndCommentsAreRead) {
    auto file = ParseUdevRules(
        "  # comment\n"
        "SUBSYSTEM==\"usb\", \\\n"
        "  ATTR{idVendor}==\"05c6\", \\\n"
        "  MODE=\"0660\"\n"
        "\n"
        "KERNEL==\"ttyUSB*\", TAG+=\"uaccess\",\n");  // a trailing comma is accepted
    ASSERT_TRUE(file.errors.empty()) << file.errors[0];
    ASSERT_EQ(file.rules.size(), 2u);
    EXPECT_EQ(file.rules[0].line, 2);
    ASSERT_EQ(file.rules[0].keys.size(), 3u);
    EXPECT_EQ(file.rules[0].keys[1].name, "ATTR");
    EXPECT_EQ(file.rules[0].keys[1].attr, "idVendor");
    EXPECT_EQ(file.rules[0].keys[1].value, "05c6");
    EXPECT_EQ(file.rules[1].line, 6);
}

TEST(UdevRules, ParentKeysMatchOnOneDeviceOfTheChain) {
    // MODE="0666" serves as the mark that a rule applied. The cases also cover patterns: "|"
    // separates alternatives, "[0-1]" is a character range, and "?*" needs at least one character,
    // so an unset ENV value equals "" but misses "?*". The "!=" case fails because the device that
    // has the idVendor also has product 9008.
    auto tty = doctor::EmergencyTtyEvent();
    struct Case {
        const char* rule;
        bool applies;
    } cases[] = {
        // A tty has no USB ids of its own: ATTR misses, ATTRS finds them on a parent.
        {R"(SUBSYSTEM=="tty", ATTR{idVendor}=="05c6", MODE="0666")", false},
        {R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="05c6", MODE="0666")", true},
        {R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="05c6", ATTRS{idProduct}=="9008", MODE="0666")",
         true},
        // The interface carries no idVendor: both keys cannot hold on one device.
        {R"(KERNELS=="1-2:1.0", ATTRS{idVendor}=="05c6", MODE="0666")", false},
        {R"(KERNELS=="1-2", ATTRS{idVendor}=="05c6", MODE="0666")", true},
        {R"(SUBSYSTEMS=="usb-serial", DRIVERS=="qcserial", MODE="0666")", true},
        {R"(ATTRS{idProduct}=="9025|9008", MODE="0666")", true},
        {R"(ATTRS{idProduct}=="90[0-1]8", MODE="0666")", true},
        {R"(ATTRS{idProduct}!="9008", ATTRS{idVendor}=="05c6", MODE="0666")", false},
        {R"(ENV{ID_NOT_SET}=="", MODE="0666")", true},
        {R"(ENV{ID_NOT_SET}=="?*", MODE="0666")", false},
        // Keys that need a running udev never count as matching.
        {R"(PROGRAM=="/bin/true", MODE="0666")", false},
    };
    for (const Case& c : cases) {
        auto file = ParseUdevRules(c.rule);
        ASSERT_TRUE(file.errors.empty()) << c.rule << ": " << file.errors[0];
        // Comparing two booleans checks both directions: a rule that should not apply fails the
        // test when it sets the mode.
        EXPECT_EQ(ApplyUdevRules(file, tty).mode == "0666", c.applies) << c.rule;
    }
}

// Runs one file twice, for an add and for a remove event. Rules work from top to bottom on shared
// state: ENV{X} becomes "1", then "12", and only then can the fifth rule match it and add its tag.
TEST(UdevRules, AssignmentsFollowUdevOrderAndFinality) {
    auto file = ParseUdevRules(
        "ACTION==\"remove\", GOTO=\"end\"\n"
        "SUBSYSTEM==\"usb\", TAG+=\"a\", TAG+=\"b\", GROUP=\"dialout\", MODE=\"0600\"\n"
        "SUBSYSTEM==\"usb\", TAG-=\"a\", GROUP:=\"plugdev\", ENV{X}=\"1\", ENV{X}+=\"2\"\n"
        "SUBSYSTEM==\"usb\", GROUP=\"root\", MODE=\"0660\", ATTR{power/control}=\"on\"\n"
        "ENV{X}==\"12\", TAG+=\"seen\"\n"
        "LABEL=\"end\"\n");
    ASSERT_TRUE(file.errors.empty()) << file.errors[0];
    auto add = ApplyUdevRules(file, doctor::EmergencyDeviceEvent());
    // Tags a and b are added, a is taken away by the second usb rule, and "seen" proves that a
    // later rule sees a value set by an earlier one.
    EXPECT_EQ(add.tags, (std::set<std::string>{"b", "seen"}));
    EXPECT_EQ(add.group, "plugdev");  // := holds against the later GROUP=
    // A plain "=" can be replaced later, so 0600 gives way to 0660, unlike the group fixed by
    // ":=".
    EXPECT_EQ(add.mode, "0660");
    EXPECT_EQ(add.env["X"], "12");
    EXPECT_EQ(add.attrWrites["power/control"], "on");

    auto removeEvent = doctor::EmergencyDeviceEvent();
    // With this action the first rule jumps to LABEL "end", so none of the assignments between
    // them takes effect.
    removeEvent.action = "remove";
    auto removed = ApplyUdevRules(file, removeEvent);
    EXPECT_TRUE(removed.tags.empty());
    EXPECT_TRUE(removed.group.empty());
}

}  // namespace
