#include "discovery/driver_key.h"

#include <limits>

namespace discovery {

std::int32_t DriverKeyIndexOf(std::string_view driverKeyName) {
    auto slash = driverKeyName.rfind('\\');
    if (slash == std::string_view::npos)
        return -1;
    std::string_view digits = driverKeyName.substr(slash + 1);
    // A key without digits must not read as index 0: a reset position holds 0 and would match.
    if (digits.empty())
        return -1;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<std::int32_t>::max())
            return -1;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace discovery
