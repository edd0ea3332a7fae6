#pragma once
// Finding the phones at the positions. A phone shows itself in one of three forms:
//   - the emergency-download serial port of a Qualcomm device (vendor 05C6);
//   - a fastboot interface, of any vendor;
//   - in normal mode, a serial function of a composite device that the station's normal-mode
//     rule picks (by default one whose name contains "PC UI" or "Secondary Port Modem").
// A found port belongs to the position whose hub port carries a device with the same driver
// key index. Every call reads the device tree afresh; none reports to the operator, and a
// device whose facts cannot be read is skipped.

#include <cstdint>
#include <string_view>

#include "discovery/normal_mode_rule.h"
#include "discovery/port_info.h"
#include "discovery/position_table.h"
#include "discovery/usb_hub.h"
#include "platform/device_tree.h"

namespace discovery {

// The form RefreshPortInfo looks for. Note the numbers differ from PortKind.
enum RefreshForm : int {
    kRefreshFastbootInterface = 0,  // fills kind kPortKindFastboot
    kRefreshEmergencyComPort = 1,   // fills kind kPortKindEmergency
    kRefreshNormalComPort = 2,      // fills kind kPortKindNormal
};

// Text limits of the device queries (characters, without terminator); a longer value fails
// its query and the device is skipped.
inline constexpr std::size_t kMaxInstanceId = 127;
inline constexpr std::size_t kMaxDriverKeyName = 255;
inline constexpr std::size_t kMaxFriendlyName = 254;
inline constexpr std::size_t kMaxFriendlyNameLookup = 255;  // FindComPortPosition's buffer
inline constexpr std::size_t kMaxInterfacePath = 1019;      // 1,024-byte detail record

// True when the device's instance id, cut at its last backslash, begins with "USB\VID_05C6"
// (any case).
bool IsQualcommDevice(const platform::DeviceNode& device);

// The device's driver key index, or -1 when it has no readable driver key.
std::int32_t DevnodeDriverIndex(const platform::DeviceNode& device);

// n of a friendly name ending in "(COMn)", modulo 65,536; 0 for any other name ("(COM)",
// "(com7)", no closing parenthesis).
std::uint16_t ParseComNumber(std::string_view friendlyName);

// The full scan: collects the Qualcomm serial ports and the fastboot interfaces present,
// resets every position (fields present to interface path) and gives each position the first
// collected port whose driver key index matches the device on its hub port; a collected port
// goes to one position at most. True when at least one position received a port. False at
// once when a device set cannot be read (nothing is assigned). The positions of a hub that
// cannot be opened (gone since the table was built) are reset and skipped, the others go on.
// Only the scan thread may call it.
bool ScanPorts(PositionTable& table, platform::DeviceTree& tree);

// Re-checks one position for one form (RefreshForm): reads the driver key index of the device
// on the record's hub port into the record, then looks for a port of that form on that device.
// True when one is there now; the record then holds its kind, COM number or interface path
// and present. The hub path and port never change. Form 2 looks for a function normalMode
// picks, and stores the COM number of such a function even when it is 0 (and then returns
// false). Works on the caller's own record; cheap enough to repeat every second.
bool RefreshPortInfo(int form, PortInfo& info, platform::DeviceTree& tree,
                     const NormalModeRule& normalMode = NormalModeRule());

// The driver key index of the device on the position's hub port now; -1 when there is none
// or the hub cannot be opened. The first form reuses hub (opening the position's hub in it).
std::int32_t PositionDriverIndex(CUsbHub& hub, const PortInfo& position);
std::int32_t PositionDriverIndex(const PortInfo& position, platform::DeviceTree& tree);

// The position of an arrived serial port ("COM12"): the first Qualcomm serial port whose
// friendly name contains the name decides (a substring test, so "COM1" also finds "(COM12)").
// -1 when there is none or it is at no position.
int FindComPortPosition(std::string_view portName, const PositionTable& table,
                        platform::DeviceTree& tree);

// The position of an arrived fastboot interface, by its path (compared without regard to
// case); -1 when it is not present or at no position.
int FindFastbootInterfacePosition(std::string_view interfacePath, const PositionTable& table,
                                  platform::DeviceTree& tree);

// The same for the bulk interface of an emergency-download device with no tty.
int FindEmergencyInterfacePosition(std::string_view interfacePath, const PositionTable& table,
                                   platform::DeviceTree& tree);

}  // namespace discovery
