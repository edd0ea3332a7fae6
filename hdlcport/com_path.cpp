#include "hdlcport/com_path.h"

#include <cstdlib>

namespace hdlcport {

// The component is loaded into the station but built on its own, so it keeps its own copy of
// the device root rule rather than linking the station's platform library.
std::string DeviceRoot() {
    const char* root = std::getenv("VARNEK_DEVICE_ROOT");
    std::string out = (root != nullptr && *root != '\0') ? root : "/";
    if (out.back() != '/')
        out += '/';
    return out;
}

std::optional<std::string> ComDevicePath(const std::string& root, unsigned comNumber) {
    if (comNumber == 0)
        return std::nullopt;
    if (comNumber <= 1000)
        return root + "dev/ttyUSB" + std::to_string(comNumber - 1);
    return root + "dev/ttyACM" + std::to_string(comNumber - 1001);
}

}  // namespace hdlcport
