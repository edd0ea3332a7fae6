/*
 * Ties phones found in the device tree to the positions of a table by their driver key index.
 * ScanPorts gathers emergency serial ports, fastboot interfaces and emergency bulk interfaces,
 * then fills the positions whose hub port reports the same index. RefreshPortInfo looks again for
 * one position in one expected mode, and the Find functions go the other way, from a port name or
 * interface path to a position. An index of -1 means unknown, and both ScanPorts and
 * RefreshPortInfo stop at it before comparing. Failures come back as false, 0 or -1 without a
 * reason.
 */
#include "discovery/port_enumeration.h"

#include <optional>
#include <string>
#include <vector>

#include "discovery/driver_key.h"
#include "discovery/usb_hub.h"
#include "platform/number_text.h"

namespace discovery {

namespace {

constexpr std::string_view kQualcommPrefix = "USB\\VID_05C6";

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

// A property read into a buffer of limit characters: too long counts as unreadable.
const std::string* Limited(const std::optional<std::string>& value, std::size_t limit) {
    if (!value || value->size() > limit)
        return nullptr;
    // The pointer reaches into the caller's optional, so it must not be used after the node it
    // came from is gone.
    return &*value;
}

// The serial port and fastboot interface a phone can be found as, before they meet a position.
std::vector<PortInfo> CollectEmergencyPorts(const std::vector<platform::DeviceNode>& ports) {
    std::vector<PortInfo> collected;
    for (const platform::DeviceNode& port : ports) {
        std::int32_t index = DevnodeDriverIndex(port);
        if (index == -1)
            continue;
        const std::string* name = Limited(port.friendlyName, kMaxFriendlyName);
        if (name == nullptr || !IsQualcommDevice(port))
            continue;
        PortInfo info;
        info.driverKeyIndex = index;
        info.comNumber = ParseComNumber(*name);
        info.kind = kPortKindEmergency;
        collected.push_back(std::move(info));
    }
    return collected;
}

void CollectFastbootInterfaces(const std::vector<platform::FastbootInterfaceNode>& interfaces,
                               std::vector<PortInfo>& collected) {
    for (const platform::FastbootInterfaceNode& node : interfaces) {
        std::int32_t index = DevnodeDriverIndex(node.device);
        if (index == -1)
            continue;
        PortInfo info;
        info.driverKeyIndex = index;
        info.kind = kPortKindFastboot;
        // A missing or over-long path leaves interfacePath empty but the interface is still
        // recorded, so its position counts as occupied. RefreshFastboot, by contrast, insists on a
        // usable path.
        if (const std::string* path = Limited(node.path, kMaxInterfacePath)) {
            info.interfacePath = *path;
        }
        collected.push_back(std::move(info));
    }
}

// Emergency-download devices that no tty driver took: their bulk interface is the link.
void CollectEmergencyBulkInterfaces(const std::vector<platform::FastbootInterfaceNode>& interfaces,
                                    std::vector<PortInfo>& collected) {
    for (const platform::FastbootInterfaceNode& node : interfaces) {
        std::int32_t index = DevnodeDriverIndex(node.device);
        const std::string* path = Limited(node.path, kMaxInterfacePath);
        if (index == -1 || path == nullptr || path->empty())
            continue;
        PortInfo info;
        info.driverKeyIndex = index;
        info.kind = kPortKindEmergency;
        info.interfacePath = *path;
        collected.push_back(std::move(info));
    }
}

bool RefreshFastboot(PortInfo& info, platform::DeviceTree& tree) {
    auto interfaces = tree.FastbootInterfaces();
    if (!interfaces)
        return false;
    for (const platform::FastbootInterfaceNode& node : *interfaces) {
        // The index in info must be fresh and not -1 by now: a node without a usable key also
        // yields -1 and would match.
        if (DevnodeDriverIndex(node.device) != info.driverKeyIndex)
            continue;
        const std::string* path = Limited(node.path, kMaxInterfacePath);
        if (path == nullptr || path->empty())
            continue;
        info.interfacePath = *path;
        info.comNumber = 0;  // a fastboot interface has no COM number
        info.kind = kPortKindFastboot;
        info.present = true;
        return true;
    }
    return false;
}

// Serial ports are tried before bulk interfaces, the same preference ScanPorts gets from its
// collecting order. An unreadable serial list ends the search; the bulk list is read only when the
// serial list was readable and held no match.
bool RefreshEmergency(PortInfo& info, platform::DeviceTree& tree) {
    auto ports = tree.SerialPorts();
    if (!ports)
        return false;
    for (const platform::DeviceNode& port : *ports) {
        const std::string* name = Limited(port.friendlyName, kMaxFriendlyName);
        if (name == nullptr || DevnodeDriverIndex(port) != info.driverKeyIndex ||
            !IsQualcommDevice(port)) {
            continue;
        }
        info.comNumber = ParseComNumber(*name);
        info.kind = kPortKindEmergency;
        info.interfacePath.clear();  // a serial port has no interface path
        info.present = true;
        return true;
    }
    auto bulk = tree.EmergencyBulkInterfaces();
    if (!bulk)
        return false;
    std::vector<PortInfo> found;
    CollectEmergencyBulkInterfaces(*bulk, found);
    for (const PortInfo& candidate : found) {
        if (candidate.driverKeyIndex != info.driverKeyIndex)
            continue;
        info.comNumber = 0;
        info.kind = kPortKindEmergency;
        info.interfacePath = candidate.interfacePath;
        info.present = true;
        return true;
    }
    return false;
}

bool RefreshNormal(PortInfo& info, platform::DeviceTree& tree, const NormalModeRule& rule) {
    auto devices = tree.UsbDevices();
    if (!devices)
        return false;
    for (const platform::DeviceNode& device : *devices) {
        if (DevnodeDriverIndex(device) != info.driverKeyIndex)
            continue;
        auto children = tree.Children(device);
        if (!children || children->empty())
            return false;
        for (const platform::DeviceNode& child : *children) {
            // The name is required even when the rule looks at ids alone, because the COM number
            // is read from it.
            const std::string* name = Limited(child.friendlyName, kMaxFriendlyName);
            if (name == nullptr || !rule.Picks(child))
                continue;
            info.comNumber = ParseComNumber(*name);
            // A picked child without a COM number is passed over so that a later one can still
            // match. If none does, comNumber is left at 0.
            if (info.comNumber == 0)
                continue;
            info.kind = kPortKindNormal;
            info.interfacePath.clear();
            info.present = true;
            return true;
        }
    }
    return false;
}

}  // namespace

bool IsQualcommDevice(const platform::DeviceNode& device) {
    const std::string* id = Limited(device.instanceId, kMaxInstanceId);
    if (id == nullptr)
        return false;
    auto slash = id->rfind('\\');
    if (slash == std::string::npos)
        return false;
    // For "USB\VID_05C6&PID_9008\123" the head is "USB\VID_05C6&PID_9008" and passes. A bare
    // "USB\VID_05C6" fails, because its head is just "USB".
    std::string_view head = std::string_view(*id).substr(0, slash);
    return head.size() >= kQualcommPrefix.size() &&
           EqualNoCase(head.substr(0, kQualcommPrefix.size()), kQualcommPrefix);
}

std::int32_t DevnodeDriverIndex(const platform::DeviceNode& device) {
    const std::string* key = Limited(device.driverKey, kMaxDriverKeyName);
    if (key == nullptr)
        return -1;
    return DriverKeyIndexOf(*key);
}

std::uint16_t ParseComNumber(std::string_view name) {
    if (name.empty() || name.back() != ')')
        return 0;
    auto open = name.rfind('(');
    if (open == std::string_view::npos)
        return 0;
    // The name ends in ")", so open is at most size - 2 and the length cannot wrap below zero.
    // "Modem (COM12)" has size 13 and open 6, which gives the 5 characters "COM12" and finally 12.
    std::string_view inner = name.substr(open + 1, name.size() - open - 2);
    if (inner.substr(0, 3) != "COM")
        return 0;
    std::string_view digits = inner.substr(3);
    // Kept to 16 bits, as the record's port number.
    return static_cast<std::uint16_t>(platform::ParseDigits<std::uint64_t>(digits).value_or(0));
}

// The three lists are read before the table is touched, so an unreadable list, or no device at
// all, returns false with the old positions still in place. Once the loop runs each position is
// reset, and false then means that none was matched.
bool ScanPorts(PositionTable& table, platform::DeviceTree& tree) {
    auto ports = tree.SerialPorts();
    if (!ports)
        return false;
    std::vector<PortInfo> collected = CollectEmergencyPorts(*ports);
    auto interfaces = tree.FastbootInterfaces();
    if (!interfaces)
        return false;
    CollectFastbootInterfaces(*interfaces, collected);
    auto bulk = tree.EmergencyBulkInterfaces();
    if (!bulk)
        return false;
    CollectEmergencyBulkInterfaces(*bulk, collected);
    if (collected.empty())
        return false;

    bool found = false;
    CUsbHub hub(tree);
    for (PortInfo& position : table) {
        // Resetting first keeps a position whose phone has gone from showing old port details. The
        // hub paths and port numbers are read afterwards, so Reset has to leave those alone.
        position.Reset();
        // A hub that has gone (unplugged, lost power) only loses its own positions; it is
        // looked for again at the next scan.
        position.driverKeyIndex = PositionDriverIndex(hub, position);
        if (position.driverKeyIndex == -1)
            continue;
        // The order of collecting decides between entries with the same index: a serial port wins
        // over a fastboot interface, and that over a bulk interface.
        for (auto it = collected.begin(); it != collected.end(); ++it) {
            if (it->driverKeyIndex != position.driverKeyIndex)
                continue;
            position.comNumber = it->comNumber;
            position.kind = it->kind;
            position.interfacePath = it->interfacePath;
            position.present = true;
            found = true;
            // A matched entry is removed, so it fills at most one position. The break must follow,
            // because erase invalidates the iterator.
            collected.erase(it);
            break;
        }
    }
    return found;
}

// The peer port is asked both when the main hub cannot be opened and when its port gives no index;
// -1 means that neither gave one.
std::int32_t PositionDriverIndex(CUsbHub& hub, const PortInfo& position) {
    std::int32_t index = -1;
    if (hub.OpenHub(position.hubPath))
        index = hub.GetPortDriverIndex(position.hubPort);
    // A phone that enumerated at the connector's other speed sits on the peer port.
    if (index == -1 && !position.peerHubPath.empty() && hub.OpenHub(position.peerHubPath))
        index = hub.GetPortDriverIndex(position.peerHubPort);
    return index;
}

std::int32_t PositionDriverIndex(const PortInfo& position, platform::DeviceTree& tree) {
    CUsbHub hub(tree);
    return PositionDriverIndex(hub, position);
}

// Works out the index afresh from the hub port, then searches the tree for the one mode that form
// names. The new index is stored even when the result is false, and present is not cleared then,
// so only the return value tells whether the phone was found. An unknown form gives false.
bool RefreshPortInfo(int form, PortInfo& info, platform::DeviceTree& tree,
                     const NormalModeRule& normalMode) {
    CUsbHub hub(tree);
    info.driverKeyIndex = PositionDriverIndex(hub, info);
    if (info.driverKeyIndex == -1)
        return false;
    switch (form) {
        case kRefreshFastbootInterface:
            return RefreshFastboot(info, tree);
        case kRefreshEmergencyComPort:
            return RefreshEmergency(info, tree);
        case kRefreshNormalComPort:
            return RefreshNormal(info, tree, normalMode);
        default:
            return false;
    }
}

// The first port that contains portName, in exact letter case, and passes the vendor check
// decides: its result is returned even if that is -1, and later ports are not tried.
int FindComPortPosition(std::string_view portName, const PositionTable& table,
                        platform::DeviceTree& tree) {
    if (portName.empty())
        return -1;  // would be found in every name
    auto ports = tree.SerialPorts();
    if (!ports)
        return -1;
    for (const platform::DeviceNode& port : *ports) {
        const std::string* name = Limited(port.friendlyName, kMaxFriendlyNameLookup);
        if (name == nullptr || name->find(portName) == std::string::npos)
            continue;
        if (!IsQualcommDevice(port))
            continue;
        return FindDevicePosition(table, port, tree);
    }
    return -1;
}

int FindEmergencyInterfacePosition(std::string_view interfacePath, const PositionTable& table,
                                   platform::DeviceTree& tree) {
    // An empty path would equal that of a node whose own path is empty.
    if (interfacePath.empty())
        return -1;
    auto interfaces = tree.EmergencyBulkInterfaces();
    if (!interfaces)
        return -1;
    for (const platform::FastbootInterfaceNode& node : *interfaces) {
        const std::string* path = Limited(node.path, kMaxInterfacePath);
        if (path != nullptr && EqualNoCase(*path, interfacePath))
            return FindDevicePosition(table, node.device, tree);
    }
    return -1;
}

// Works like the emergency search, over the fastboot list: paths are compared ignoring ASCII
// letter case, an over-long one is passed over, and the first equal path settles the answer.
int FindFastbootInterfacePosition(std::string_view interfacePath, const PositionTable& table,
                                  platform::DeviceTree& tree) {
    if (interfacePath.empty())
        return -1;
    auto interfaces = tree.FastbootInterfaces();
    if (!interfaces)
        return -1;
    for (const platform::FastbootInterfaceNode& node : *interfaces) {
        const std::string* path = Limited(node.path, kMaxInterfacePath);
        if (path != nullptr && EqualNoCase(*path, interfacePath)) {
            return FindDevicePosition(table, node.device, tree);
        }
    }
    return -1;
}

}  // namespace discovery
