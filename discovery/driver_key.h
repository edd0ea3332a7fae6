#pragma once
// The driver key index: the number after the last backslash of a driver key name. It is what
// ties a phone to the hub port it sits on across all its modes; only this number is compared.

#include <cstdint>
#include <string_view>

namespace discovery {

// The decimal number after the last backslash, or -1 when there is no backslash, nothing
// after it, anything but digits after it, or a number beyond 32 bits.
std::int32_t DriverKeyIndexOf(std::string_view driverKeyName);

}  // namespace discovery
