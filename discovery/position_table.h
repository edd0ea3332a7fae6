#pragma once
// The positions of the station: every port of every hub present at start-up that does not
// lead to a further hub, in a fixed order (hubs in enumeration order, each hub's ports
// ascending; a downstream hub's ports come in that hub's own turn). Empty ports are
// positions too. The two ports of a USB 3 connector (peers on the USB 2 and the SuperSpeed
// bus) are one position, named by the port that comes first.

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/port_info.h"
#include "platform/device_tree.h"

namespace discovery {

// Entry i is position i. Only the scan (ScanPorts) writes entries once the table is built;
// everything else reads them.
using PositionTable = std::vector<PortInfo>;

// Empties the table and fills it from every hub present. Returns the number of entries; 0,
// leaving the table as it was, when no hub list can be had. A front end with 0 entries still
// runs one position, which no phone can match.
int BuildPositionTable(PositionTable& table, platform::DeviceTree& tree);

// Appends the positions of one hub: each port whose query succeeds and that does not lead to
// a hub. A hub that cannot be opened or does not tell its port count adds nothing.
void AddHubPorts(const std::string& hubPath, PositionTable& table, platform::DeviceTree& tree);

// The index of the position whose hub port carries the device now (by driver key index),
// or -1. Hubs that cannot be opened are skipped.
int FindDevicePosition(const PositionTable& table, const platform::DeviceNode& device,
                       platform::DeviceTree& tree);

}  // namespace discovery
