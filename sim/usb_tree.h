#pragma once
// The USB part of a sysfs tree below a root folder, as a kernel would show the station's hubs
// and phones: DIR/sys/devices/varnek/usb1/... with the usual links in
// DIR/sys/bus/usb/devices/, and the serial device nodes in DIR/dev/.
// Create and Destroy run while no loop thread runs; the phones' loop threads share the rest.

#include <bitset>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct UsbInterfaceSpec {
    std::uint8_t interfaceClass = 0xFF;
    std::uint8_t subClass = 0xFF;
    std::uint8_t protocol = 0xFF;
    std::string text;        // the interface string; no file when empty
    std::string tty;         // "ttyUSB3": a usb-serial child folder of that name
    std::string socketPath;  // the bulk socket of a virtual interface: file varnek_socket
};

struct UsbDeviceSpec {
    std::string portPath;  // "3" on the root hub, "2.1" on the hub at port 2
    int bus = 1;           // 2: the SuperSpeed bus of a USB 3 station (its root hub's ports)
    int devnum = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t deviceClass = 0;
    std::string manufacturer;
    std::string productName;
    std::string serial;
    int maxchild = 0;  // ports, for a hub
    std::vector<UsbInterfaceSpec> interfaces;
};

class UsbTree {
  public:
    UsbTree() = default;
    ~UsbTree();
    UsbTree(const UsbTree&) = delete;
    UsbTree& operator=(const UsbTree&) = delete;

    // Makes DIR/sys with root hub usb1 (rootPorts ports) and DIR/dev. A DIR/sys left by a
    // station that no longer runs is replaced; one that is not a station's, or belongs to a
    // running one, is refused. False with the reason.
    // superSpeedPeers: the root hub's ports are USB 3 connectors, as Linux shows them: a second
    // root hub usb2 (the SuperSpeed bus) with as many ports, each port's folder
    // (usbB-portP below the hub's interface) linked to its peer on the other bus by "peer".
    bool Create(const std::string& root, int rootPorts, std::string* error,
                bool superSpeedPeers = false);

    // Adds a device, fully built before it becomes visible: its interface links first, the
    // device's own link last. False with the reason; nothing stays behind then.
    bool Add(const UsbDeviceSpec& device, std::string* error);
    // Removes a device as a disconnect does: its link first, then interfaces and folder.
    void Remove(const std::string& portPath, int bus = 1);

    // DIR/dev/NAME as a symbolic link to target (a pty slave).
    bool LinkDevNode(const std::string& name, const std::string& target, std::string* error);
    void UnlinkDevNode(const std::string& name);

    // A free device number on the bus (2..127, never the one given out last), or -1.
    int AllocateDevnum();
    void ReleaseDevnum(int devnum);

    // Removes everything Create and Add made (DIR/sys, the device nodes, DIR/dev if it made
    // it and it is empty). Nothing below DIR/phones is touched.
    void Destroy();

    const std::string& Root() const { return root_; }
    std::string BusDevicesFolder() const { return root_ + "/sys/bus/usb/devices"; }

  private:
    std::string DeviceFolder(const std::string& portPath, int bus) const;
    std::string LinkTarget(const std::string& folder) const;

    std::mutex lock_;  // held by Add, Remove, the device nodes and the device numbers
    std::string root_;
    bool created_ = false;
    bool madeDev_ = false;
    std::map<std::string, std::vector<std::string>> links_;  // port path -> its bus links
    std::vector<std::string> devNodes_;
    std::bitset<128> devnumsInUse_;
    int lastDevnum_ = 1;
};

}  // namespace sim
