#include "discovery/position_table.h"

#include <algorithm>

#include "discovery/port_enumeration.h"
#include "discovery/usb_hub.h"

namespace discovery {

namespace {
// The hub's path is read into a 1,024-byte detail record that starts with a 4-byte size.
constexpr std::size_t kMaxHubPath = 1019;

// The other half of the connector holds a hub (a USB 3 hub shows on both buses).
bool PeerLeadsToHub(const platform::HubPortPeer& peer, platform::DeviceTree& tree) {
    CUsbHub hub(tree);
    UsbNodeConnectionInformation connection;
    return hub.OpenHub(peer.hubPath) && hub.GetConnectionInformation(peer.port, connection) &&
           connection.deviceIsHub;
}
}  // namespace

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
        // A USB 3 connector is one position: the port of the bus enumerated first (the lower
        // one) names it, and its peer is looked at with it.
        if (auto peer = hub.GetPortPeer(port)) {
            if (PeerLeadsToHub(*peer, tree))
                continue;
            auto named = std::find_if(table.begin(), table.end(), [&](const PortInfo& e) {
                return e.hubPort == peer->port && e.hubPath == peer->hubPath;
            });
            if (named != table.end()) {
                named->peerHubPath = hubPath;
                named->peerHubPort = port;
                continue;
            }
        }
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

}  // namespace discovery
