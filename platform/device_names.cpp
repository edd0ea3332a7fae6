#include "platform/device_names.h"

namespace platform {

std::optional<std::string> ComPortNameOfTty(std::string_view tty) {
    int offset;
    if (tty.substr(0, 6) == "ttyUSB") {
        offset = 1;
    } else if (tty.substr(0, 6) == "ttyACM") {
        offset = 1001;
    } else {
        return std::nullopt;
    }
    std::string_view digits = tty.substr(6);
    // Nine digits keep k + 1001 inside an int.
    if (digits.empty() || digits.size() > 9)
        return std::nullopt;
    int k = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        k = k * 10 + (c - '0');
    }
    return "COM" + std::to_string(k + offset);
}

}  // namespace platform
