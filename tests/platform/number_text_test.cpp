/*
 * Runs the two number parsers over texts they must take or refuse whole. ParseNumber picks the
 * base from the text, hex after 0x or 0X and decimal otherwise, while ParseDigits is told the type
 * and the base by its caller.
 */
#include "platform/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "tests/support/case_name.h"

namespace {

struct NumberCase {
    const char* name;
    std::string_view text;
    // Holds nothing when the text must be refused, which keeps a refusal apart from a parsed 0.
    std::optional<std::uint64_t> value;
};
VARNEK_CASE_NAME(NumberCase)

class ParseNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumberTest, TakesTheWholeTextOrNothing) {
    EXPECT_EQ(platform::ParseNumber(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseNumberTest,
    ::testing::Values(NumberCase{"Decimal", "4096", 4096}, NumberCase{"Zero", "0", 0},
                      NumberCase{"LowerHex", "0x1f", 0x1f}, NumberCase{"UpperHex", "0XFF", 0xff},
                      NumberCase{"LargestOf64Bits", "18446744073709551615", UINT64_MAX},
                      NumberCase{"Past64Bits", "18446744073709551616", std::nullopt},
                      NumberCase{"HexPast64Bits", "0x10000000000000000", std::nullopt},
                      NumberCase{"Empty", "", std::nullopt},
                      NumberCase{"PrefixOnly", "0x", std::nullopt},
                      NumberCase{"HexDigitsWithoutPrefix", "1f", std::nullopt},
                      NumberCase{"Sign", "-1", std::nullopt},
                      NumberCase{"Plus", "+1", std::nullopt},
                      NumberCase{"LeadingSpace", " 1", std::nullopt},
                      NumberCase{"TrailingGarbage", "12k", std::nullopt}),
    [](const ::testing::TestParamInfo<NumberCase>& info) { return info.param.name; });

TEST(ParseDigits, RefusesWhatTheTypeCannotHold) {
    EXPECT_EQ(platform::ParseDigits<std::uint16_t>("65535"), 65535);
    // One more than 16 bits can hold: it must be refused, not wrapped round to 0.
    EXPECT_EQ(platform::ParseDigits<std::uint16_t>("65536"), std::nullopt);
    // With the base given, bare hex digits are taken; ParseNumber refuses "1f" for want of a
    // prefix.
    EXPECT_EQ(platform::ParseDigits<std::uint16_t>("ffff", 16), 0xffff);
}

}  // namespace
