#pragma once
// What the station check needs to know of the USB device tree below a device root beyond what
// discovery tells: the devices on each host controller, and the phones present with the device
// nodes that must be opened.

#include <string>
#include <vector>

namespace doctor {

struct UsbDevice {
    std::string name;  // "usb1", "1-2", "1-2.3"
    std::string path;  // its folder below <root>sys/bus/usb/devices/
    int busnum = -1;
    int devnum = -1;
    std::string vendor;   // idVendor as sysfs writes it ("05c6")
    std::string product;  // idProduct
    int maxchild = 0;     // ports of a hub
    bool rootHub = false;
    bool hub = false;
    std::vector<std::string> ttys;  // "ttyUSB0", "ttyACM1", from its interface folders
    // Interface folders with class ff, subclass 42, protocol 03, and for each the path held in
    // its varnek_socket file (a virtual phone) or an empty text (a real one, opened by libusb).
    std::vector<std::string> fastbootInterfaces;
    std::vector<std::string> fastbootSockets;

    bool EmergencyDownload() const { return vendor == "05c6" && product == "9008"; }
    bool Fastboot() const { return !fastbootInterfaces.empty(); }
};

struct HostController {
    std::string name;    // the controller's folder name ("0000:00:14.0"), or the root hub's
    std::string driver;  // "xhci_hcd" when known
    std::vector<std::string> rootHubs;
    int devices = 0;  // devices on its buses, hubs included, root hubs not
};

struct UsbTree {
    std::vector<UsbDevice> devices;  // by bus number, then port path in numeric order
    std::vector<HostController> controllers;
    int hubs = 0;  // root hubs included
};

// Reads <deviceRoot>sys/bus/usb/devices/. A missing folder is an empty tree.
UsbTree ReadUsbTree(const std::string& deviceRoot);

}  // namespace doctor
