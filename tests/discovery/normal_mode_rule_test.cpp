/*
 * Checks how the text of a normal mode rule is parsed and which device functions the parsed rule
 * picks. A text holds one or more ways separated by "|", each made of conditions joined by ",".
 * One table runs accepted texts against three sample functions; the other holds texts that Parse
 * must refuse, with the exact message for each. Between them, a single test covers functions whose
 * ids are not known.
 */
#include "discovery/normal_mode_rule.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace {

using discovery::kDefaultNormalModeRule;
using discovery::NormalModeRule;

// A function as Children() reports it: its name, and its ids when they could be read.
platform::DeviceNode Function(const char* name, std::uint16_t vendor, std::uint16_t product,
                              std::uint8_t number, std::uint8_t cls, std::uint8_t subclass,
                              std::uint8_t protocol) {
    platform::DeviceNode node;
    if (name != nullptr)
        node.friendlyName = name;
    // The ids are set even without a name; a function with unread ids has to be built by hand, as
    // the test of unknown ids does.
    node.ids = platform::DeviceNode::FunctionIds{vendor, product, number, cls, subclass, protocol};
    return node;
}

const platform::DeviceNode kPcUi =
    Function("PC UI Interface (COM4)", 0x12d1, 0x1506, 1, 0xff, 0xff, 0xff);
// A Qualcomm phone on Linux: no interface strings, only the fallback name of a serial port.
const platform::DeviceNode kDiag =
    Function("USB Serial Device (COM7)", 0x05c6, 0x9091, 0, 0xff, 0xff, 0x30);
// Shares vendor and product with kDiag, so only the interface number, the class triple or the COM
// name can tell the two apart.
const platform::DeviceNode kModem =
    Function("USB Serial Device (COM8)", 0x05c6, 0x9091, 2, 0xff, 0x00, 0x00);

// The test reads picks at indexes 0 to 2, so each case needs three values.
struct PickCase {
    const char* name;
    const char* rule;
    std::vector<bool> picks;  // kPcUi, kDiag, kModem
};
VARNEK_CASE_NAME(PickCase)

class NormalModeRulePicks : public ::testing::TestWithParam<PickCase> {};

TEST_P(NormalModeRulePicks, TheFunctionsItsWaysDescribe) {
    std::string error;
    const auto rule = NormalModeRule::Parse(GetParam().rule, &error);
    ASSERT_TRUE(rule) << error;
    const platform::DeviceNode* functions[] = {&kPcUi, &kDiag, &kModem};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rule->Picks(*functions[i]), GetParam().picks[i]) << "function " << i;
    }
}

// Conditions within a way must all hold, while one matching way is enough. In AnyWayPicks the name
// takes kPcUi and the second way takes kDiag, but kModem has the right ids and class ff/00/00, so
// it stays out. In AllConditionsOfAWayMustHold the ids fit kDiag and kModem and the class fits
// kPcUi, so no function meets both. A blank text counts as the default rule.
INSTANTIATE_TEST_SUITE_P(
    Rules, NormalModeRulePicks,
    ::testing::Values(
        PickCase{"EmptyIsTheDefault", "  ", {true, false, false}},
        PickCase{"Default", kDefaultNormalModeRule, {true, false, false}},
        PickCase{
            "SecondaryPortModemIsStillOneWay", "name=Secondary Port Modem", {false, false, false}},
        PickCase{"VendorAndProduct", "usb=05C6:9091", {false, true, true}},
        PickCase{"VendorOnlyLowerCase", "usb=12d1", {true, false, false}},
        PickCase{"ClassOfTheDiagnosticPort", "usb=05c6, class=ff/ff/30", {false, true, false}},
        PickCase{"ClassWithWildcards", "class=ff/*/00", {false, false, true}},
        PickCase{"InterfaceNumber", "usb=05C6:9091,interface=2", {false, false, true}},
        PickCase{
            "AllConditionsOfAWayMustHold", "usb=05C6:9091, class=ff/ff/ff", {false, false, false}},
        PickCase{"AnyWayPicks", "name=PC UI | usb=05C6:9091, class=ff/ff/30", {true, true, false}},
        PickCase{"NameAndIds", "name=COM8, usb=05c6", {false, false, true}}));

TEST(NormalModeRule, AnIdConditionNeverPicksAFunctionWhoseIdsAreUnknown) {
    // Wildcards in all three places match whatever class was read, so only the missing ids can
    // make this rule refuse. The null error pointer shows that a caller may leave the message out
    // when the text is valid.
    const auto rule = NormalModeRule::Parse("class=*/*/*", nullptr);
    ASSERT_TRUE(rule);
    platform::DeviceNode unread;
    unread.friendlyName = "PC UI (COM3)";
    EXPECT_FALSE(rule->Picks(unread));
    EXPECT_TRUE(rule->Picks(kModem));
    // A default-built rule goes by name, so it needs no ids.
    EXPECT_TRUE(NormalModeRule().Picks(unread));
}

struct BadCase {
    const char* name;
    const char* rule;
    const char* error;
};
VARNEK_CASE_NAME(BadCase)

class NormalModeRuleRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(NormalModeRuleRefuses, ATextItCannotReadAndSaysWhy) {
    std::string error;
    // One bad condition refuses the whole text, even when another way in it is valid.
    EXPECT_FALSE(NormalModeRule::Parse(GetParam().rule, &error));
    EXPECT_EQ(error, GetParam().error);
}

// The numeric cases sit just past a limit: interface 256 and class part 100, which is 256 in
// hexadecimal, do not fit a byte, and vendor 105C6 has five digits where four are the most. An
// empty way is an error at the end of a text as well as in the middle, unlike a text that is blank
// as a whole. The messages quote the condition at fault, not the full rule.
INSTANTIATE_TEST_SUITE_P(
    Rules, NormalModeRuleRefuses,
    ::testing::Values(
        BadCase{"UnknownCondition", "name=PC UI | colour=red",
                "unknown condition \"colour=red\" (name=, usb=, interface= or class= expected)"},
        BadCase{"NoEquals", "PC UI",
                "unknown condition \"PC UI\" (name=, usb=, interface= or class= expected)"},
        BadCase{"EmptyWay", "name=PC UI||usb=05c6", "an empty way between two \"|\""},
        BadCase{"TrailingSeparator", "name=PC UI|", "an empty way between two \"|\""},
        BadCase{"EmptyName", "name= ", "an empty name in \"name=\""},
        BadCase{"VendorNotHex", "usb=QCOM", "not a vendor[:product] in hexadecimal: \"usb=QCOM\""},
        BadCase{"VendorTooLong", "usb=105C6:9008",
                "not a vendor[:product] in hexadecimal: \"usb=105C6:9008\""},
        BadCase{"ProductMissing",
                "usb=05c6:", "not a vendor[:product] in hexadecimal: \"usb=05c6:\""},
        BadCase{"InterfaceOutOfRange", "interface=256",
                "not an interface number 0..255: \"interface=256\""},
        BadCase{"InterfaceNegative", "interface=-1",
                "not an interface number 0..255: \"interface=-1\""},
        BadCase{"ClassTwoParts", "class=ff/ff",
                "not a class/subclass/protocol in hexadecimal: \"class=ff/ff\""},
        BadCase{"ClassTooBig", "class=ff/ff/100",
                "not a class/subclass/protocol in hexadecimal: \"class=ff/ff/100\""}));

}  // namespace
