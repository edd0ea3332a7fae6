#include "discovery/driver_key.h"

#include <limits>

#include "platform/number_text.h"

namespace discovery {

std::int32_t DriverKeyIndexOf(std::string_view driverKeyName) {
    auto slash = driverKeyName.rfind('\\');
    if (slash == std::string_view::npos)
        return -1;
    std::string_view digits = driverKeyName.substr(slash + 1);
    // A key without digits must not read as index 0: a reset position holds 0 and would match.
    if (digits.empty())
        return -1;
    const auto value = platform::ParseDigits<std::uint32_t>(digits);
    if (!value || *value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return -1;
    return static_cast<std::int32_t>(*value);
}

}  // namespace discovery
