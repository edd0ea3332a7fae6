#pragma once
// Numbers read from text the station did not write itself (sysfs, port names, download files,
// phones' answers): std::from_chars, so no locale, no sign and no white space get in.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace platform {

// The whole of text as a number in base: digits only, and no more than T holds.
template <typename T>
std::optional<T> ParseDigits(std::string_view text, int base = 10) {
    static_assert(std::is_unsigned_v<T>, "a sign is never part of these numbers");
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// The whole of text as decimal, or as hexadecimal after "0x" or "0X"; nothing when empty,
// when anything else is in it, or when it does not fit in 64 bits.
inline std::optional<std::uint64_t> ParseNumber(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return ParseDigits<std::uint64_t>(text.substr(2), 16);
    return ParseDigits<std::uint64_t>(text);
}

}  // namespace platform
