/*
 * Builds and maintains a folder tree shaped like the kernel's USB part of sysfs, plus device-node
 * links under dev. Create must succeed first: it claims the root folder and makes the root hubs.
 * Add and Remove then attach and detach devices, and links_ remembers the links to take away for
 * each one. Those calls, the dev links and the device numbers share lock_, but Create and Destroy
 * do not take it, so neither may overlap with the rest. Destroy undoes everything and also cleans
 * up after a Create that fails halfway.
 */
#include "sim/usb_tree.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "sim/unique_fd.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

// Holds the process number of the station that made the tree. Create removes an existing sys
// folder only if this file is there and not empty.
constexpr const char* kMarker = "/sys/.varnek-sim";
constexpr const char* kHostController = "/sys/devices/varnek";

std::string Hex2(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", v & 0xFF);
    return text;
}

std::string Hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v & 0xFFFF);
    return text;
}

bool Attr(const std::string& folder, const char* name, const std::string& value) {
    return WriteTextFile(folder + "/" + name, value + "\n");
}

// Without leading zeros, as PRODUCT in a uevent has it: product 0x0002 is "2" here, but "0002"
// from Hex4 in idProduct.
std::string HexPlain(unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

std::string SysName(int bus, const std::string& portPath) {
    return std::to_string(bus) + "-" + portPath;
}

// The SuperSpeed bus of a USB 3 station: its devices say so.
constexpr int kSuperSpeedBus = 2;

// Stops at the first file that fails. Numbers differ in form between the files: for device 7 on
// bus 1, busnum and devnum hold "1" and "7", while the uevent has 001 and 007 and so names the
// node bus/usb/001/007. The class is decimal in the uevent and two hex digits in bDeviceClass.
bool WriteDeviceAttributes(const std::string& folder, const UsbDeviceSpec& d) {
    char devnum[16];
    std::snprintf(devnum, sizeof devnum, "%03d", d.devnum);
    char busnum[16];
    std::snprintf(busnum, sizeof busnum, "%03d", d.bus);
    std::string uevent = "DEVTYPE=usb_device\nPRODUCT=" + HexPlain(d.vendor) + "/" +
                         HexPlain(d.product) + "/100\nTYPE=" + std::to_string(d.deviceClass) +
                         "/0/0\nBUSNUM=" + busnum + "\nDEVNUM=" + devnum + "\nDEVNAME=bus/usb/" +
                         busnum + "/" + devnum;
    const bool super = d.bus == kSuperSpeedBus;
    bool ok = Attr(folder, "busnum", std::to_string(d.bus)) &&
              Attr(folder, "devnum", std::to_string(d.devnum)) &&
              Attr(folder, "devpath", d.portPath) && Attr(folder, "idVendor", Hex4(d.vendor)) &&
              Attr(folder, "idProduct", Hex4(d.product)) && Attr(folder, "bcdDevice", "0100") &&
              Attr(folder, "bDeviceClass", Hex2(d.deviceClass)) &&
              Attr(folder, "bDeviceSubClass", "00") && Attr(folder, "bDeviceProtocol", "00") &&
              Attr(folder, "bNumConfigurations", "1") && Attr(folder, "bConfigurationValue", "1") &&
              Attr(folder, "bMaxPacketSize0", "64") &&
              Attr(folder, "bNumInterfaces",
                   (d.interfaces.size() < 10 ? " " : "") + std::to_string(d.interfaces.size())) &&
              Attr(folder, "maxchild", std::to_string(d.maxchild)) &&
              Attr(folder, "speed", super ? "5000" : "480") &&
              Attr(folder, "version", super ? " 3.00" : " 2.00") && Attr(folder, "uevent", uevent);
    // A device without one of these strings has no such file at all, rather than an empty one.
    if (ok && !d.manufacturer.empty())
        ok = Attr(folder, "manufacturer", d.manufacturer);
    if (ok && !d.productName.empty())
        ok = Attr(folder, "product", d.productName);
    if (ok && !d.serial.empty())
        ok = Attr(folder, "serial", d.serial);
    return ok;
}

// The folder must not exist yet: create_directory returns false for one that does, and that counts
// as a failure. An interface with a tty gets a subfolder of that name, whose uevent carries the
// node name.
bool WriteInterface(const std::string& folder, const UsbDeviceSpec& d, std::size_t number,
                    const UsbInterfaceSpec& i) {
    std::error_code ec;
    if (!fs::create_directory(folder, ec))
        return false;
    std::string uevent = "DEVTYPE=usb_interface\nPRODUCT=" + HexPlain(d.vendor) + "/" +
                         HexPlain(d.product) +
                         "/100\nINTERFACE=" + std::to_string(i.interfaceClass) + "/" +
                         std::to_string(i.subClass) + "/" + std::to_string(i.protocol);
    bool ok = Attr(folder, "bInterfaceNumber", Hex2(static_cast<unsigned>(number))) &&
              Attr(folder, "bAlternateSetting", " 0") && Attr(folder, "bNumEndpoints", "02") &&
              Attr(folder, "bInterfaceClass", Hex2(i.interfaceClass)) &&
              Attr(folder, "bInterfaceSubClass", Hex2(i.subClass)) &&
              Attr(folder, "bInterfaceProtocol", Hex2(i.protocol)) &&
              Attr(folder, "uevent", uevent);
    if (ok && !i.text.empty())
        ok = Attr(folder, "interface", i.text);
    if (ok && !i.tty.empty()) {
        std::string tty = folder + "/" + i.tty;
        ok = fs::create_directory(tty, ec) && Attr(tty, "uevent", "DEVNAME=" + i.tty);
    }
    // No line end: the file holds exactly the path.
    if (ok && !i.socketPath.empty())
        ok = WriteTextFile(folder + "/varnek_socket", i.socketPath);
    return ok;
}

// Signal 0 only tests whether the process can be signalled. EPERM means that it exists but belongs
// to another user. Zero and negative numbers are refused first, because kill takes them for
// process groups; a marker that does not start with a number parses as 0 and so counts as dead.
bool ProcessAlive(long pid) {
    if (pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

UsbTree::~UsbTree() {
    Destroy();
}

std::string UsbTree::DeviceFolder(const std::string& portPath, int bus) const {
    std::string folder = root_ + kHostController + "/usb" + std::to_string(bus);
    // Each dot of the port path is one hub deeper; the hub's folder holds its devices.
    std::size_t dot = 0;
    // For port "2.1" on bus 1 the loop adds /1-2, and the return adds /1-2.1 below it.
    while ((dot = portPath.find('.', dot)) != std::string::npos) {
        folder += "/" + SysName(bus, portPath.substr(0, dot));
        ++dot;
    }
    return folder + "/" + SysName(bus, portPath);
}

// Expects a folder below root_ + "/sys"; the 4 skips "/sys". With root /tmp/s,
// /tmp/s/sys/devices/varnek/usb1 becomes ../../../devices/varnek/usb1. Relative targets keep the
// links inside this tree instead of leading to the real /sys.
std::string UsbTree::LinkTarget(const std::string& folder) const {
    // From DIR/sys/bus/usb/devices back to DIR/sys.
    return "../../.." + folder.substr(root_.size() + 4);
}

bool UsbTree::Create(const std::string& root, int rootPorts, std::string* error,
                     bool superSpeedPeers) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    std::error_code ec;
    if (root.empty())
        return fail("no root folder");
    fs::create_directories(root, ec);
    fs::path canonical = fs::weakly_canonical(root, ec);
    if (ec || !fs::is_directory(canonical))
        return fail("cannot make the root folder " + root);
    // With / as root, the sys and dev folders handled below would be the machine's own.
    if (canonical == canonical.root_path())
        return fail("the root folder may not be /");
    root_ = canonical.string();

    std::string sys = root_ + "/sys";
    // symlink_status does not follow links, so even a dangling link named sys counts as existing
    // and needs the marker check.
    if (fs::symlink_status(sys, ec).type() != fs::file_type::not_found) {
        std::string marker = ReadTextFile(root_ + kMarker);
        if (marker.empty())
            return fail(sys + " exists and was not made by a virtual station");
        long pid = std::strtol(marker.c_str(), nullptr, 10);
        // This also refuses a second tree on the same root within this process, since its own
        // number is alive.
        if (ProcessAlive(pid)) {
            return fail("a virtual station (process " + std::to_string(pid) + ") runs in " + root_);
        }
        fs::remove_all(sys, ec);
        if (ec)
            return fail("cannot remove the old " + sys + ": " + ec.message());
        // The device nodes the dead station left.
        for (const auto& entry : fs::directory_iterator(root_ + "/dev", ec)) {
            std::string name = entry.path().filename().string();
            // Only symbolic links with this prefix go; other entries in dev are not the station's
            // to delete.
            if (name.rfind("ttyUSB", 0) == 0 && entry.is_symlink(ec))
                fs::remove(entry.path(), ec);
        }
        ec.clear();
    }
    // create_directories also returns false when the folder already exists, so this passes only on
    // a tree that is made afresh here.
    if (!fs::create_directories(root_ + "/sys/bus/usb/devices", ec) ||
        !fs::create_directories(root_ + kHostController, ec)) {
        return fail("cannot make " + sys + ": " + ec.message());
    }
    // Set before the steps that can still fail, because Destroy does nothing without it. The
    // failures above leave it unset, so they never delete a sys folder that belongs to someone
    // else.
    created_ = true;
    if (!WriteTextFile(root_ + kMarker, std::to_string(::getpid()) + "\n")) {
        Destroy();
        return fail("cannot write " + root_ + kMarker);
    }
    // False without an error means that dev was there before; Destroy then leaves the folder in
    // place.
    madeDev_ = fs::create_directory(root_ + "/dev", ec);
    if (ec) {
        Destroy();
        return fail("cannot make " + root_ + "/dev: " + ec.message());
    }

    // Root hub usbB with its interface B-0:1.0; with peers, each port has a folder there.
    auto makeRootHub = [&](int bus) {
        const std::string name = "usb" + std::to_string(bus);
        const std::string hub = root_ + kHostController + "/" + name;
        const std::string interfaceName = std::to_string(bus) + "-0:1.0";
        const std::string hubInterface = hub + "/" + interfaceName;
        UsbDeviceSpec rootHub;
        rootHub.bus = bus;
        rootHub.portPath = "0";
        rootHub.devnum = 1;
        rootHub.vendor = 0x1d6b;
        rootHub.product = bus == kSuperSpeedBus ? 0x0003 : 0x0002;
        rootHub.deviceClass = 0x09;
        rootHub.manufacturer = "Linux varnek-hcd";
        rootHub.productName = "VARNEK virtual root hub";
        rootHub.serial = "varnek-hcd";
        rootHub.maxchild = rootPorts;
        bool ok = fs::create_directory(hub, ec) && WriteDeviceAttributes(hub, rootHub) &&
                  WriteInterface(hubInterface, rootHub, 0, {0x09, 0x00, 0x00, "", "", ""});
        const std::string links = BusDevicesFolder();
        ok = ok &&
             ::symlink(LinkTarget(hubInterface).c_str(), (links + "/" + interfaceName).c_str()) ==
                 0 &&
             ::symlink(LinkTarget(hub).c_str(), (links + "/" + name).c_str()) == 0;
        // The kernel's port folders: usbB-portP, linked to the port of the same connector on
        // the other bus.
        const int other = 3 - bus;
        for (int port = 1; ok && superSpeedPeers && port <= rootPorts; ++port) {
            const std::string portName = name + "-port" + std::to_string(port);
            // The path starts from the port's own folder: three levels up from
            // usb1/1-0:1.0/usb1-port1 is the host controller, then down to
            // usb2/2-0:1.0/usb2-port1. The links of bus 1 dangle until the hub of bus 2 is built,
            // which symlink allows.
            const std::string peer = "../../../usb" + std::to_string(other) + "/" +
                                     std::to_string(other) + "-0:1.0/usb" + std::to_string(other) +
                                     "-port" + std::to_string(port);
            ok = fs::create_directory(hubInterface + "/" + portName, ec) &&
                 ::symlink(peer.c_str(), (hubInterface + "/" + portName + "/peer").c_str()) == 0;
        }
        return ok;
    };
    bool ok = makeRootHub(1);
    if (ok && superSpeedPeers)
        ok = makeRootHub(kSuperSpeedBus);
    if (!ok) {
        Destroy();
        return fail("cannot build the root hub in " + sys);
    }
    // Number 1 belongs to the root hubs. Both buses draw on this one set, and the first device
    // gets 2.
    devnumsInUse_.reset();
    devnumsInUse_.set(1);
    lastDevnum_ = 1;
    return true;
}

// Builds the device under a hidden name and renames it, so its folder appears complete or not at
// all. The interface links follow, and the device's own link comes last, so whoever finds a device
// in the bus folder finds its interfaces too. The parent hub must have been added before. A port
// in use needs a Remove first, as its old links would make symlink fail.
bool UsbTree::Add(const UsbDeviceSpec& device, std::string* error) {
    std::lock_guard<std::mutex> guard(lock_);
    std::error_code ec;
    std::string folder = DeviceFolder(device.portPath, device.bus);
    std::string parent = fs::path(folder).parent_path().string();
    std::string name = SysName(device.bus, device.portPath);
    std::string building = parent + "/.new-" + name;
    fs::remove_all(building, ec);
    fs::remove_all(folder, ec);

    bool ok = fs::create_directory(building, ec) && WriteDeviceAttributes(building, device);
    for (std::size_t i = 0; ok && i < device.interfaces.size(); ++i) {
        std::string interface = building + "/" + name + ":1." + std::to_string(i);
        ok = WriteInterface(interface, device, i, device.interfaces[i]);
    }
    ok = ok && ::rename(building.c_str(), folder.c_str()) == 0;
    std::vector<std::string> made;
    std::string links = BusDevicesFolder();
    for (std::size_t i = 0; ok && i < device.interfaces.size(); ++i) {
        std::string interface = name + ":1." + std::to_string(i);
        std::string link = links + "/" + interface;
        ok = ::symlink(LinkTarget(folder + "/" + interface).c_str(), link.c_str()) == 0;
        if (ok)
            made.push_back(link);
    }
    if (ok) {
        std::string link = links + "/" + name;
        ok = ::symlink(LinkTarget(folder).c_str(), link.c_str()) == 0;
        // Goes to the front of the list so that Remove takes it away first.
        if (ok)
            made.insert(made.begin(), link);
    }
    if (!ok) {
        // Kept before the cleanup, whose own calls may change errno.
        int saved = errno;
        for (const auto& link : made)
            ::unlink(link.c_str());
        fs::remove_all(building, ec);
        fs::remove_all(folder, ec);
        if (error)
            *error = "cannot add " + name + " to the device tree: " + std::strerror(saved);
        return false;
    }
    links_[SysName(device.bus, device.portPath)] = std::move(made);
    return true;
}

void UsbTree::Remove(const std::string& portPath, int bus) {
    std::lock_guard<std::mutex> guard(lock_);
    // A port with no device is left alone. Removing a hub deletes the folders of the devices
    // behind it but not their links, so those devices have to be removed before the hub.
    auto it = links_.find(SysName(bus, portPath));
    if (it == links_.end())
        return;
    for (const auto& link : it->second)
        ::unlink(link.c_str());  // the device's own link first
    links_.erase(it);
    std::error_code ec;
    fs::remove_all(DeviceFolder(portPath, bus), ec);
}

bool UsbTree::LinkDevNode(const std::string& name, const std::string& target, std::string* error) {
    std::lock_guard<std::mutex> guard(lock_);
    // An old entry of this name is unlinked first, since symlink does not replace an existing one.
    std::string path = root_ + "/dev/" + name;
    ::unlink(path.c_str());
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        if (error)
            *error = "cannot link " + path + ": " + std::strerror(errno);
        return false;
    }
    devNodes_.push_back(name);
    return true;
}

void UsbTree::UnlinkDevNode(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    // Only names registered by LinkDevNode are unlinked; any other name is ignored.
    auto it = std::find(devNodes_.begin(), devNodes_.end(), name);
    if (it == devNodes_.end())
        return;
    devNodes_.erase(it);
    ::unlink((root_ + "/dev/" + name).c_str());
}

int UsbTree::AllocateDevnum() {
    std::lock_guard<std::mutex> guard(lock_);
    for (int step = 1; step <= 127; ++step) {
        // Searching onward from the last number keeps a released one from being reused at once.
        // After 5 the first try is (5 - 2 + 1) % 126 + 2 = 6; after 127 it is 126 % 126 + 2 = 2.
        // The steps reach each number from 2 to 127, so -1 means that all are taken.
        int candidate = (lastDevnum_ - 2 + step) % 126 + 2;  // 2..127, after the last one
        if (!devnumsInUse_.test(static_cast<std::size_t>(candidate))) {
            devnumsInUse_.set(static_cast<std::size_t>(candidate));
            lastDevnum_ = candidate;
            return candidate;
        }
    }
    return -1;
}

void UsbTree::ReleaseDevnum(int devnum) {
    std::lock_guard<std::mutex> guard(lock_);
    // Ignores the root hubs' number 1 and the -1 of a failed allocation.
    if (devnum > 1 && devnum < 128)
        devnumsInUse_.reset(static_cast<std::size_t>(devnum));
}

void UsbTree::Destroy() {
    if (!created_)
        return;
    // Cleared first, so a second call, such as the destructor's after an explicit Destroy, does
    // nothing. The bus links go before the folders they point to.
    created_ = false;
    std::error_code ec;
    for (const auto& [port, links] : links_) {
        for (const auto& link : links)
            ::unlink(link.c_str());
    }
    links_.clear();
    for (const auto& name : devNodes_)
        ::unlink((root_ + "/dev/" + name).c_str());
    devNodes_.clear();
    fs::remove_all(root_ + "/sys", ec);
    if (madeDev_)
        fs::remove(root_ + "/dev", ec);  // only when empty
    madeDev_ = false;
}

}  // namespace sim
