#pragma once
// printf-style formatting into a text of the call's own (status texts, trace lines).

#include <string>

namespace dload {

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dload
