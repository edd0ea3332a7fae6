/*
 * Formats into a stack buffer and repeats the work on the heap only when the text proves too long.
 */
#include "dload/text_format.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace dload {

std::string FormatText(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs this copy.
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (n < 0) {
        text.clear();
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        // n excludes the terminator: 255 characters still fit.
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        std::vector<char> big(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, copy);
        text.assign(big.data(), static_cast<std::size_t>(n));
    }
    va_end(copy);
    return text;
}

}  // namespace dload
