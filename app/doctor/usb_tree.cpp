/*
 * Builds a snapshot of the USB devices below a device root by reading small sysfs text files.
 * ReadUsbTree lists the device folder once, turns each hub or device entry into a record, and
 * hands the same listing to ReadInterfaces to collect that device's serial ports and fastboot
 * interfaces. The records are then sorted by bus and port numbers. Two more passes follow: one
 * over the root hubs to form controllers and map each bus to its controller, one over the other
 * devices to count them there, so the first must finish before the second.
 */
#include "app/doctor/usb_tree.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>

#include "platform/files.h"

namespace doctor {
namespace {

// Gives the first line without trailing blanks. A file that cannot be opened gives an empty text,
// so callers need no separate check for a missing attribute.
std::string ReadValue(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    return line;
}

// Bus number, then the numbers of the port path, so "1-2.10" sorts after "1-2.9" and a root
// hub ("usb1", key {1, -1}) before the devices of its bus.
std::vector<int> SortKey(std::string_view name) {
    std::vector<int> key;
    bool root = name.starts_with("usb");
    if (root)
        name.remove_prefix(3);
    int value = 0;
    bool any = false;
    for (char c : name) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            any = true;
        } else if (any) {
            // A separator ends the number: "1-2.10" pushes 1 at the hyphen and 2 at the dot; the
            // 10 is pushed after the loop.
            key.push_back(value);
            value = 0;
            any = false;
        }
    }
    if (any)
        key.push_back(value);
    if (root)
        key.push_back(-1);
    return key;
}

int ParseInt(std::string_view v) {
    int out = -1;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // The whole text must be a number: "12" gives 12, while "12a" and an empty text give -1.
    return ec == std::errc() && p == v.data() + v.size() ? out : -1;
}

std::string BaseName(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string ResolvedParent(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr)
        return {};
    return platform::FolderOf(buf);
}

void ReadInterfaces(const std::string& devicesDir, const std::vector<std::string>& entries,
                    UsbDevice& dev) {
    // The colon keeps children behind a hub out: for "1-2", the prefix "1-2:" takes "1-2:1.0" but
    // not "1-2.3:1.0".
    std::string prefix = dev.name + ":";
    for (const std::string& entry : entries) {
        if (!entry.starts_with(prefix))
            continue;
        std::string folder = platform::JoinPath(devicesDir, entry);
        for (const std::string& child : platform::ListFolder(folder)) {
            // A port shows up either directly in the interface folder or one level down in its
            // "tty" folder, so both places are searched.
            if (child.starts_with("ttyUSB"))
                dev.ttys.push_back(child);
            if (child == "tty") {
                for (const std::string& t :
                     platform::ListFolder(platform::JoinPath(folder, "tty"))) {
                    if (t.starts_with("ttyACM") || t.starts_with("ttyUSB"))
                        dev.ttys.push_back(t);
                }
            }
        }
        auto lower = [](std::string v) {
            for (char& c : v)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return v;
        };
        if (lower(ReadValue(folder + "/bInterfaceClass")) == "ff" &&
            ReadValue(folder + "/bInterfaceSubClass") == "42" &&
            ReadValue(folder + "/bInterfaceProtocol") == "03") {
            dev.fastbootInterfaces.push_back(folder);
            std::string socket = folder + "/varnek_socket";
            // Pushed for each interface, even when empty, so both lists keep matching indexes.
            dev.fastbootSockets.push_back(platform::FileExists(socket) ? ReadValue(socket) : "");
        }
    }
}

}  // namespace

UsbTree ReadUsbTree(const std::string& deviceRoot) {
    UsbTree tree;
    std::string devicesDir = platform::JoinPath(deviceRoot, "sys/bus/usb/devices");
    std::vector<std::string> entries = platform::ListFolder(devicesDir);
    for (const std::string& entry : entries) {
        if (entry.find(':') != std::string::npos)
            continue;  // an interface
        bool root = entry.starts_with("usb");
        if (!root && entry.find('-') == std::string::npos)
            continue;
        UsbDevice dev;
        dev.name = entry;
        dev.path = platform::JoinPath(devicesDir, entry);
        dev.rootHub = root;
        dev.busnum = ParseInt(ReadValue(dev.path + "/busnum"));
        if (dev.busnum < 0) {
            // Without a readable busnum the name supplies it: "usb3" and "3-1.2" both give 3.
            dev.busnum = ParseInt(root ? entry.substr(3) : entry.substr(0, entry.find('-')));
        }
        dev.devnum = ParseInt(ReadValue(dev.path + "/devnum"));
        dev.vendor = ReadValue(dev.path + "/idVendor");
        dev.product = ReadValue(dev.path + "/idProduct");
        dev.hub = root || ReadValue(dev.path + "/bDeviceClass") == "09";
        // An unreadable port count parses as -1 and is kept as 0.
        if (dev.hub)
            dev.maxchild = std::max(0, ParseInt(ReadValue(dev.path + "/maxchild")));
        ReadInterfaces(devicesDir, entries, dev);
        tree.devices.push_back(std::move(dev));
    }
    std::sort(tree.devices.begin(), tree.devices.end(), [](const UsbDevice& a, const UsbDevice& b) {
        return SortKey(a.name) < SortKey(b.name);
    });

    for (const UsbDevice& d : tree.devices)
        tree.hubs += d.hub ? 1 : 0;

    // The root hubs of one controller (the USB 2 and USB 3 buses of an xHCI) share its
    // device slots: group them by the folder their sysfs link leads into.
    std::map<std::string, std::size_t> byKey;
    std::map<int, std::size_t> byBus;
    for (const UsbDevice& d : tree.devices) {
        if (!d.rootHub)
            continue;
        struct stat st {};
        // A root hub that is no link, or whose link cannot be resolved, keeps its own name as key
        // and so forms a controller of its own.
        std::string key = d.name;
        std::string parent;
        if (::lstat(d.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            parent = ResolvedParent(d.path);
            if (!parent.empty())
                key = parent;
        }
        // The value is the index the next controller will get. If usb1 and usb2 resolve to one
        // parent, usb1 creates entry 0 and usb2 finds it, leaving one controller with two root
        // hubs.
        auto [it, fresh] = byKey.emplace(key, tree.controllers.size());
        if (fresh) {
            HostController c;
            c.name = parent.empty() ? d.name : BaseName(parent);
            std::string driverLink = parent + "/driver";
            if (!parent.empty() && platform::FileExists(driverLink)) {
                char buf[PATH_MAX];
                if (::realpath(driverLink.c_str(), buf) != nullptr)
                    c.driver = BaseName(buf);
            }
            tree.controllers.push_back(std::move(c));
        }
        tree.controllers[it->second].rootHubs.push_back(d.name);
        byBus[d.busnum] = it->second;
    }
    for (const UsbDevice& d : tree.devices) {
        if (d.rootHub)
            continue;
        // A device on a bus without a listed root hub counts towards no controller.
        auto it = byBus.find(d.busnum);
        if (it != byBus.end())
            ++tree.controllers[it->second].devices;
    }
    return tree;
}

}  // namespace doctor
