#include "config/xml_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NumberCase {
    const char* text;
    std::uint32_t expected;
};

// Base 16 only for a leading lower-case "0x", decided per value; otherwise 32-bit strtoul.
TEST(XmlNumber, FollowsTheBaseRuleAndStrtoulLimits) {
    const NumberCase cases[] = {
        {"", 0},
        {"0x100", 256},
        {"4096", 4096},
        {"0X100", 0},  // upper-case X is base 10: "0" then stop
        {"0x4eb", 0x4eb},
        {"0x4EB", 0x4eb},
        {"0x", 0},
        {"0xg", 0},
        {"abc", 0},
        {"  42", 42},
        {" 0x10", 0},  // white space first: base 10, stops at x
        {"12abc", 12},
        {"0x1fz", 0x1f},
        {"+7", 7},
        {"-1", 0xFFFFFFFFu},
        {"-5", 0xFFFFFFFBu},
        {"4294967295", 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu},  // out of range saturates, as a 32-bit strtoul does
        {"-4294967296", 0xFFFFFFFFu},
        {"0xffffffff", 0xFFFFFFFFu},
        {"0x100000000", 0xFFFFFFFFu},
        {"0x0x10", 0},
        {"99999999999999999999999999", 0xFFFFFFFFu},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(ParseXmlNumber(c.text), c.expected) << "text \"" << c.text << "\"";
    }
}

TEST(XmlNumber, LongDigitRunsDoNotOverflow) {
    EXPECT_EQ(ParseXmlNumber(std::string(1'000'000, '9')), 0xFFFFFFFFu);
    EXPECT_EQ(ParseXmlNumber("0x" + std::string(100'000, '0') + "2a"), 42u);
}

}  // namespace
