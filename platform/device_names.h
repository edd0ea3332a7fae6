#pragma once
// The port name a tty carries in the station: ttyUSBk is COM(k+1), ttyACMk is COM(k+1001).

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// "COMn" for "ttyUSBk" / "ttyACMk"; nothing for any other name.
std::optional<std::string> ComPortNameOfTty(std::string_view tty);

}  // namespace platform
