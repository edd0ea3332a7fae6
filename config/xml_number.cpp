/*
 * Turns the text of a number into 32 bits in one pass: it chooses the base, skips space, reads a
 * sign and prefix, gathers digits, then clamps or negates.
 */
#include "config/xml_number.h"

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

}  // namespace

std::uint32_t ParseXmlNumber(std::string_view text) {
    // The base is chosen before white space is skipped, so " 0x10" is read in base 10, stops at
    // the x and gives 0.
    const int base = text.starts_with("0x") ? 16 : 10;
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // strtoul with base 16 takes an optional 0x or 0X after the sign, but only when a hex
    // digit follows it; otherwise the leading 0 is the whole number.
    if (base == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] | 0x20) == 'x' &&
        DigitValue(text[i + 2]) < 16) {
        i += 2;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const int digit = DigitValue(text[i]);
        if (digit >= base)
            break;
        if (!overflow) {
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
            if (value > 0xFFFFFFFFull)
                overflow = true;
        }
    }
    // Overflow is settled before the sign, so "-4294967296" gives 0xFFFFFFFF by clamping, while
    // "-1" reaches the same value by wrapping.
    if (overflow)
        return 0xFFFFFFFFu;
    const auto result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}
