#pragma once
// The USB device tree as device discovery sees it: hubs with their ports, and the three sets of
// devices a phone can show up in (serial ports, fastboot interfaces, USB devices with their
// function children).
//
// Every query reads the tree afresh; nothing is cached. All functions may be called from any
// thread at the same time and never block on a device: a fact that cannot be read makes its
// query fail (an empty optional), it never waits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One node of the tree: a USB device, or one function (interface) of a composite device.
// A property that cannot be read is left empty; discovery skips such nodes.
struct DeviceNode {
    // The tree's own name for the node, handed back to Children(). Not shown to anyone.
    std::string location;
    // "USB\VID_05C6&PID_9008\1-2" (functions of a composite device add "&MI_nn").
    std::optional<std::string> instanceId;
    // The per-device key as text, "<name>\<index>": the number after the last backslash is
    // the driver key index that the hub also reports for the port the device is on. Empty
    // for a function of a composite device, which has no key of its own on the hub.
    std::optional<std::string> driverKey;
    // "<product or interface string> (COMn)" for a serial port; the interface string for
    // other functions.
    std::optional<std::string> friendlyName;
    // "COMn" for a serial port; empty otherwise.
    std::string portName;
    // The kernel's name of a serial port ("ttyUSB0", "ttyACM1"), its node below <root>dev/;
    // empty otherwise.
    std::string tty;
    // For a function of a composite device (Children()): the ids a rule can pick it by, as
    // the device and the interface descriptors give them; nothing when they cannot be read.
    struct FunctionIds {
        std::uint16_t vendor = 0;
        std::uint16_t product = 0;
        std::uint8_t number = 0;  // bInterfaceNumber
        std::uint8_t interfaceClass = 0;
        std::uint8_t subclass = 0;
        std::uint8_t protocol = 0;
    };
    std::optional<FunctionIds> ids;
};

// A fastboot interface and the device that carries it.
struct FastbootInterfaceNode {
    DeviceNode device;
    // The interface path that the bulk pipe opens; empty when it cannot be read.
    std::optional<std::string> path;
    // The file the operator must be allowed to open for it: the socket a virtual interface
    // names, or the USB device node <root>dev/bus/usb/BBB/DDD; empty when it cannot be read.
    std::string deviceFile;
};

// A USB host controller: the root hubs that share its device slots (the USB 2 and USB 3 buses
// of an xHCI are two root hubs of one controller).
struct HostControllerNode {
    std::string name;    // its folder's name ("0000:00:14.0"), or its root hub's without one
    std::string driver;  // "xhci_hcd"; empty when unknown
    std::vector<std::string> rootHubs;  // "usb1", "usb2"
    int devices = 0;                    // devices on its buses, hubs included, root hubs not
};

// What a hub knows about one of its ports.
struct HubPortStatus {
    bool connected = false;  // a device is attached
    bool isHub = false;      // the attached device is itself a hub
};

struct HubPortPeer {
    std::string hubPath;
    int port = 0;
};

// An open hub. Queries go to the hub's current state; a hub that has gone away fails them.
class HubHandle {
  public:
    virtual ~HubHandle() = default;
    // Number of downstream ports.
    virtual std::optional<int> PortCount() = 0;
    // State of the 1-based port.
    virtual std::optional<HubPortStatus> PortStatus(int port) = 0;
    // Driver key text (see DeviceNode::driverKey) of the device on the port; empty when no
    // device is there or its key cannot be read.
    virtual std::optional<std::string> PortDriverKey(int port) = 0;
    // The other half of the port's connector: a USB 3 connector is a port on the USB 2 bus and
    // one on the SuperSpeed bus, linked by the kernel (port/peer). The hub path (as HubPaths
    // gives it) and 1-based port of the peer; nothing for a port without one.
    virtual std::optional<HubPortPeer> PortPeer(int /*port*/) { return std::nullopt; }
};

class DeviceTree {
  public:
    virtual ~DeviceTree() = default;

    // Paths of every hub present (root hubs and external hubs), in enumeration order: by bus,
    // then by port path. Empty when there is no USB at all; nothing when the tree itself
    // cannot be read.
    virtual std::optional<std::vector<std::string>> HubPaths() = 0;
    // Opens the hub a path of HubPaths() names; null when it is not (or no longer) there.
    virtual std::unique_ptr<HubHandle> OpenHub(const std::string& path) = 0;

    // Every serial port of a USB device, in enumeration order.
    virtual std::optional<std::vector<DeviceNode>> SerialPorts() = 0;
    // Every fastboot interface (class ff, subclass 42, protocol 03) of any vendor, in order.
    virtual std::optional<std::vector<FastbootInterfaceNode>> FastbootInterfaces() = 0;
    // Every bulk interface ff/ff/ff of a Qualcomm emergency-download device (05C6:9008) that
    // has no tty bound (no qcserial driver), in order: the bulk pipe opens its path. A tree
    // that knows no such interfaces has none.
    virtual std::optional<std::vector<FastbootInterfaceNode>> EmergencyBulkInterfaces() {
        return std::vector<FastbootInterfaceNode>{};
    }
    // Every USB device (not its functions), in enumeration order.
    virtual std::optional<std::vector<DeviceNode>> UsbDevices() = 0;
    // The functions of a device of UsbDevices(), in interface order; empty for a node that
    // has none.
    virtual std::optional<std::vector<DeviceNode>> Children(const DeviceNode& device) = 0;
    // The host controllers, in the order of their first bus. A tree that knows none has none.
    virtual std::optional<std::vector<HostControllerNode>> HostControllers() {
        return std::vector<HostControllerNode>{};
    }
};

// The tree in sysfs below root (which ends in "/"): <root>sys/bus/usb/devices/. Entries may be
// symbolic links into <root>sys/devices (the kernel's tree, whose paths are then reported
// resolved) or plain folders (a virtual station, a test fixture).
std::unique_ptr<DeviceTree> MakeSysfsDeviceTree(const std::string& root);

// A tree below DeviceRoot(), read again at every call (so a changed VARNEK_DEVICE_ROOT takes
// effect at once): for a test whose virtual station is started after the tree is made.
std::unique_ptr<DeviceTree> MakeDeviceRootTree();

}  // namespace platform
