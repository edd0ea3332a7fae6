#include "discovery/position_table.h"

#include "discovery/port_enumeration.h"
#include "discovery/usb_hub.h"

namespace {
// The hub's path is read into a 1,024-byte detail record that starts with a 4-byte size.
constexpr std::size_t kMaxHubPath = 1019;
}  // namespace

PositionTable& GetPositionTable() {
    static PositionTable table;
    return table;
}

int BuildPositionTable(PositionTable& table, platform::DeviceTree& tree) {
    auto hubs = tree.HubPaths();
    if (!hubs)
        return 0;
    table.clear();
    for (const std::string& path : *hubs) {
        if (path.empty() || path.size() > kMaxHubPath)
            continue;
        AddHubPorts(path, table, tree);
    }
    return static_cast<int>(table.size());
}

void AddHubPorts(const std::string& hubPath, PositionTable& table, platform::DeviceTree& tree) {
    CUsbHub hub(tree);
    if (!hub.OpenHub(hubPath))
        return;
    UsbNodeInformation node;
    if (!hub.GetNodeInformation(node))
        return;
    for (int port = 1; port <= node.numberOfPorts; ++port) {
        UsbNodeConnectionInformation connection;
        if (!hub.GetConnectionInformation(port, connection) || connection.deviceIsHub)
            continue;
        PortInfo entry;
        entry.hubPath = hubPath;
        entry.hubPort = port;
        table.push_back(std::move(entry));
    }
}

int FindDevicePosition(const PositionTable& table, const platform::DeviceNode& device,
                       platform::DeviceTree& tree) {
    std::int32_t index = DevnodeDriverIndex(device);
    if (index == -1)
        return -1;
    CUsbHub hub(tree);
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (PositionDriverIndex(hub, table[i]) == index)
            return static_cast<int>(i);
    }
    return -1;
}
