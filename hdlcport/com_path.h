#pragma once
// Which tty a COM number names: COM n is ttyUSB(n-1) for n up to 1000 and ttyACM(n-1001)
// above, below the device root's dev/ folder.

#include <optional>
#include <string>

namespace hdlcport {

// $VARNEK_DEVICE_ROOT or "/", always ending in "/".
std::string DeviceRoot();

// The device node of COM comNumber below root (which ends in "/"); nothing for COM 0.
std::optional<std::string> ComDevicePath(const std::string& root, unsigned comNumber);

}  // namespace hdlcport
