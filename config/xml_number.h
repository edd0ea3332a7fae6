#pragma once
// Numbers of the download XML file ("checksum", "address").

#include <cstdint>
#include <string_view>

// Base 16 when the text begins with "0x" (lower-case x, nothing before it), otherwise base 10;
// then the rules of a 32-bit strtoul: leading white space skipped, an optional sign, reading
// stops at the first character that does not fit, no digits give 0, a value beyond 32 bits
// gives 0xFFFFFFFF and a negative one wraps.
std::uint32_t ParseXmlNumber(std::string_view text);
