/*
 * Maps a kernel tty name to its COM name by adding a fixed offset for the prefix: ttyUSB0 gives
 * COM1, ttyACM1 gives COM1002, and a number that does not parse gives nothing.
 */
#include "platform/device_names.h"

#include "platform/number_text.h"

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
    const auto k = digits.size() <= 9 ? ParseDigits<unsigned>(digits) : std::nullopt;
    if (!k)
        return std::nullopt;
    return "COM" + std::to_string(static_cast<int>(*k) + offset);
}

}  // namespace platform
