#pragma once
// What one position's hub port is, and in which form a phone is found there now.

#include <cstdint>
#include <string>

namespace discovery {

enum PortKind : std::int32_t {
    kPortKindEmergency = 0,  // emergency-download COM port
    kPortKindFastboot = 1,   // fastboot interface
    kPortKindNormal = 2,     // normal-mode COM port
};

struct PortInfo {
    std::string hubPath;        // device path of the hub holding the port; empty if collected
    std::int32_t hubPort = -1;  // 1-based port on that hub; -1 if collected
    // The other half of a USB 3 connector (the port on the higher bus): a phone found there
    // is at this position too. Empty when the port has none.
    std::string peerHubPath;
    std::int32_t peerHubPort = -1;
    bool present = false;  // a phone in one of the three forms is there
    std::int32_t driverKeyIndex = -1;
    std::uint16_t comNumber = 0;  // n of a closing "(COMn)"; 0 when none
    std::int32_t kind = kPortKindEmergency;
    // Kind 1: the fastboot interface path. Kind 0 with COM number 0: the bulk interface of an
    // emergency-download device with no tty bound. Else empty.
    std::string interfacePath;

    // Clears what was found; the position keeps its physical port.
    void Reset() {
        present = false;
        driverKeyIndex = 0;
        comNumber = 0;
        kind = kPortKindEmergency;
        interfacePath.clear();
    }
};

}  // namespace discovery
