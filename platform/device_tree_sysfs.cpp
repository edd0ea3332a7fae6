// The device tree read from sysfs (<root>sys/bus/usb/devices/).
//
// Names in that folder: "usbN" is the root hub of bus N; "B-P[.P...]" is the device on port
// path P of bus B (port p of usbN is N-p, port p of B-P is B-P.p); "B-P:C.I" is interface I of
// configuration C of that device. A device's key is busnum * 1000 + devnum, so it changes when
// the device enumerates again, as a phone does when it changes mode.
//
// Attributes are read with a non-blocking open of a regular file and a bounded read, so a
// strange tree (a fifo, a huge file, a loop of links) makes a query fail instead of hang.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "platform/device_names.h"
#include "platform/device_tree.h"
#include "platform/files.h"
#include "platform/number_text.h"

namespace platform {
namespace {

constexpr std::size_t kMaxAttribute = 4096;  // a sysfs attribute is at most one page
// Stands in for the label of a serial port when the strings looked up for it are missing or blank,
// so its friendly name never starts with nothing.
constexpr const char* kFallbackSerialLabel = "USB Serial Device";

// Owns an open directory stream, so that every return path of ListFolder closes it. A failed
// opendir leaves get() null and the reason in errno.
class Dir {
  public:
    explicit Dir(const std::string& path) : dir_(::opendir(path.c_str())) {}
    ~Dir() {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    // A copy would hold the same stream, and the second destructor would close it again.
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

std::string Trim(const std::string& text) {
    const char* space = " \t\r\n";
    // Text of white space only has no last character to keep, so it trims to an empty string. Once
    // this search succeeds, the one for the first such character must succeed too.
    auto end = text.find_last_not_of(space);
    if (end == std::string::npos)
        return {};
    auto begin = text.find_first_not_of(space);
    return text.substr(begin, end - begin + 1);
}

// The trimmed contents of a regular file of at most one page.
std::optional<std::string> ReadAttribute(const std::string& path) {
    const UniqueFd fd = OpenRegular(path, O_RDONLY);
    if (!fd)
        return std::nullopt;
    std::string text;
    // One byte more than the limit lets a single read show that a file is too long: 4097 bytes
    // arrive where 4096 are allowed.
    char buffer[kMaxAttribute + 1];
    for (;;) {
        // A read may return less than the whole file, so the loop goes on until it returns 0.
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the read is no failure of the attribute, so the read is
            // tried again.
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each round, so an endless file stops here with at most 4096 + 4097 bytes
        // held. Too long a text is refused as a whole, never cut. The limit counts the raw bytes,
        // before Trim removes the closing newline.
        if (text.size() > kMaxAttribute)
            return std::nullopt;
    }
    return Trim(text);
}

// Decimal digits only, small enough for an int.
std::optional<int> ParseDecimal(std::string_view text) {
    // Nine digits give at most 999999999, which fits an int; leading zeros count towards the nine.
    const auto value = text.size() <= 9 ? ParseDigits<unsigned>(text) : std::nullopt;
    if (!value)
        return std::nullopt;
    return static_cast<int>(*value);
}

// Hexadecimal digits only (as sysfs writes ids and classes), at most four of them.
std::optional<int> ParseHex(std::string_view text) {
    // Four digits give at most ffff, which is 65535, so the cast keeps the value. A text such as
    // "05c6" gives 0x05c6.
    const auto value = text.size() <= 4 ? ParseDigits<unsigned>(text, 16) : std::nullopt;
    if (!value)
        return std::nullopt;
    return static_cast<int>(*value);
}

// An unreadable file and a malformed number both give nothing. Callers compare the result directly
// with a code: an empty optional equals no number, so a failed read counts as no match.
std::optional<int> ReadHex(const std::string& path) {
    auto text = ReadAttribute(path);
    if (!text)
        return std::nullopt;
    return ParseHex(*text);
}

std::optional<int> ReadDecimal(const std::string& path) {
    auto text = ReadAttribute(path);
    if (!text)
        return std::nullopt;
    return ParseDecimal(*text);
}

// A non-empty string attribute.
std::optional<std::string> ReadLabel(const std::string& path) {
    auto text = ReadAttribute(path);
    // A blank string counts as missing, so callers can go on to their next choice of label.
    if (!text || text->empty())
        return std::nullopt;
    return text;
}

bool IsDir(const std::string& path) {
    return IsDirectory(path);
}

enum class NameType { kRootHub, kDevice, kInterface };

// One parsed name of the devices folder. type tells which fields have meaning; the others keep
// their defaults.
struct UsbName {
    NameType type = NameType::kDevice;
    int bus = 0;
    std::vector<int> ports;  // empty for a root hub
    int config = 0;          // interfaces only
    int interface = 0;
    std::string device;  // for an interface: the name of its device
};

// Splits a name into numbers. "usb1" gives bus 1 and no ports; "1-2.3:1.0" gives bus 1, ports {2,
// 3}, configuration 1, interface 0 and device "1-2.3". One part that is not a number makes the
// whole name fail, and List then skips the entry.
std::optional<UsbName> ParseUsbName(std::string_view name) {
    UsbName out;
    // Tested first because a root hub's name has no dash and would fail the device form below.
    if (name.substr(0, 3) == "usb") {
        auto bus = ParseDecimal(name.substr(3));
        if (!bus)
            return std::nullopt;
        out.type = NameType::kRootHub;
        out.bus = *bus;
        return out;
    }
    std::string_view devicePart = name;
    auto colon = name.find(':');
    // With a colon the name is an interface. Only the part before the colon goes on to the bus and
    // port parsing, so an interface carries the bus and ports of its device as well.
    if (colon != std::string_view::npos) {
        devicePart = name.substr(0, colon);
        std::string_view rest = name.substr(colon + 1);
        auto dot = rest.find('.');
        if (dot == std::string_view::npos)
            return std::nullopt;
        auto config = ParseDecimal(rest.substr(0, dot));
        auto interface = ParseDecimal(rest.substr(dot + 1));
        if (!config || !interface)
            return std::nullopt;
        out.type = NameType::kInterface;
        out.config = *config;
        out.interface = *interface;
        out.device = std::string(devicePart);
    }
    auto dash = devicePart.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto bus = ParseDecimal(devicePart.substr(0, dash));
    if (!bus)
        return std::nullopt;
    out.bus = *bus;
    std::string_view path = devicePart.substr(dash + 1);
    for (;;) {
        auto dot = path.find('.');
        // When no dot is left, dot is npos and substr takes the whole rest, so the last port goes
        // through the same line as the ones before it.
        auto port = ParseDecimal(path.substr(0, dot));
        if (!port)
            return std::nullopt;
        out.ports.push_back(*port);
        if (dot == std::string_view::npos)
            break;
        path = path.substr(dot + 1);
    }
    return out;
}

// Keeps the numbers beside the name, so that sorting need not parse the name at every comparison.
struct Entry {
    std::string name;
    UsbName parsed;
};

// One reading of the devices folder. A device without interfaces has no key in the map, so each
// lookup has to handle a miss. The interface of a root hub, such as 1-0:1.0, is filed under "1-0"
// and not under "usb1".
struct Listing {
    std::vector<Entry> devices;  // root hubs and devices, in enumeration order
    std::map<std::string, std::vector<Entry>> interfaces;  // by device name, in order
};

// Compares numbers, not text, so 1-2 comes before 1-10. A shorter port list that begins a longer
// one comes first, so hub 1-2 precedes the device 1-2.1 behind it.
bool DeviceBefore(const Entry& a, const Entry& b) {
    if (a.parsed.bus != b.parsed.bus)
        return a.parsed.bus < b.parsed.bus;
    if (a.parsed.ports != b.parsed.ports)
        return a.parsed.ports < b.parsed.ports;
    // usbN sorts before N-... through its empty port list; equal keys keep a stable order.
    return a.name < b.name;
}

// Numeric as well: 1-2:1.2 comes before 1-2:1.10, which a comparison of the names would turn
// round.
bool InterfaceBefore(const Entry& a, const Entry& b) {
    if (a.parsed.config != b.parsed.config)
        return a.parsed.config < b.parsed.config;
    if (a.parsed.interface != b.parsed.interface)
        return a.parsed.interface < b.parsed.interface;
    return a.name < b.name;
}

// The entries of a folder, sorted by name; nothing when it cannot be listed (error then
// holds the reason).
std::optional<std::vector<std::string>> ListFolder(const std::string& path, int* error = nullptr) {
    Dir dir(path);
    // Copied at once, before another call can change errno. After a successful open the value
    // means nothing, so callers look at it only when the list is missing.
    if (error != nullptr)
        *error = errno;
    if (dir.get() == nullptr)
        return std::nullopt;
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // has to be zero before the loop starts.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    // A listing that broke off is thrown away, so that a partial folder is not taken for the
    // whole.
    if (errno != 0) {
        if (error != nullptr)
            *error = errno;
        return std::nullopt;
    }
    // readdir promises no order. Sorting makes the result repeatable, which matters to SerialOf,
    // as it takes the first name that fits.
    std::sort(names.begin(), names.end());
    return names;
}

// The two names of one serial port: the COM name shown to the station and the kernel name it was
// derived from.
struct Serial {
    std::string portName;
    std::string tty;
};

// Holds a folder and a name but no open file, so each query sees the state at that moment. The
// parsed name is kept because the names of child ports are built differently for root hubs and
// external hubs.
class SysfsHub : public HubHandle {
  public:
    SysfsHub(std::string devices, std::string name, UsbName parsed)
        : devices_(std::move(devices)), name_(std::move(name)), parsed_(std::move(parsed)) {}

    std::optional<int> PortCount() override {
        auto count = ReadDecimal(devices_ + name_ + "/maxchild");
        // The same upper bound as in ChildPath, so every port number up to the count can be
        // queried. A count of 0 is a valid answer.
        if (!count || *count > 255)
            return std::nullopt;
        return count;
    }

    std::optional<HubPortStatus> PortStatus(int port) override {
        auto child = ChildPath(port);
        if (!child)
            return std::nullopt;
        HubPortStatus status;
        // A missing child folder is a successful answer, "nothing attached". The same comes back
        // for a port number up to 255 that the hub does not have, since only the name is built and
        // looked up.
        if (!IsDir(*child))
            return status;
        auto deviceClass = ReadHex(*child + "/bDeviceClass");
        if (!deviceClass) {
            // Gone while we looked: an empty port now. Still there: the query failed.
            if (!IsDir(*child))
                return status;
            return std::nullopt;
        }
        status.connected = true;
        // 0x09 is the USB class code for hubs.
        status.isHub = *deviceClass == 0x09;
        return status;
    }

    std::optional<std::string> PortDriverKey(int port) override;

    std::optional<HubPortPeer> PortPeer(int port) override {
        if (port < 1 || port > 255)
            return std::nullopt;
        // <hub>/<hub interface>/<port name>/peer, named as the kernel names them: usbN's
        // interface is N-0:1.0 and its ports usbN-portP; B-P's are B-P:1.0 and B-P-portP.
        const std::string interface = parsed_.type == NameType::kRootHub
                                          ? std::to_string(parsed_.bus) + "-0:1.0"
                                          : name_ + ":1.0";
        // For port 2 of usb1 this is usb1/1-0:1.0/usb1-port2/peer; for port 2 of hub 1-4 it is
        // 1-4/1-4:1.0/1-4-port2/peer.
        const std::string link = devices_ + name_ + "/" + interface + "/" + name_ + "-port" +
                                 std::to_string(port) + "/peer";
        // With a null buffer realpath allocates the result. It is copied and freed before the
        // checks below, so their early returns leak nothing. A port without a peer link ends here.
        char* resolved = ::realpath(link.c_str(), nullptr);
        if (resolved == nullptr)
            return std::nullopt;
        const std::string target = resolved;
        std::free(resolved);
        // .../<peer hub>/<its interface>/<its name>-portQ
        const auto last = target.rfind('/');
        const auto dash = target.rfind("-port");
        // The "-port" has to lie in the last component. A match before the last slash belongs to
        // some folder higher up and says nothing about the port.
        if (last == std::string::npos || dash == std::string::npos || dash < last)
            return std::nullopt;
        // Skips the five characters of "-port", so "usb2-port3" gives 3.
        const auto number = ParseDecimal(std::string_view(target).substr(dash + 5));
        // Goes up two components, past the port and the hub's interface:
        // ".../usb2/2-0:1.0/usb2-port3" leaves ".../usb2". An up of 0 would leave an empty hub
        // path and is refused.
        const auto up = last == 0 ? std::string::npos : target.rfind('/', last - 1);
        if (!number || up == std::string::npos || up == 0)
            return std::nullopt;
        return HubPortPeer{target.substr(0, up), *number};
    }

  private:
    // Builds the full path of the folder a device on the port would have, without looking whether
    // it exists. Port 3 of usb1 is 1-3, and port 2 of 1-3 is 1-3.2. Ports count from 1.
    std::optional<std::string> ChildPath(int port) const {
        if (port < 1 || port > 255)
            return std::nullopt;
        std::string child = parsed_.type == NameType::kRootHub
                                ? std::to_string(parsed_.bus) + "-" + std::to_string(port)
                                : name_ + "." + std::to_string(port);
        return devices_ + child;
    }

    // Ends in "/", so names are appended to it directly.
    std::string devices_;
    std::string name_;
    UsbName parsed_;
};

// busnum * 1000 + devnum of the device folder, as "<name>\<key>".
std::optional<std::string> DriverKeyOf(const std::string& devices, const std::string& name) {
    auto bus = ReadDecimal(devices + name + "/busnum");
    auto dev = ReadDecimal(devices + name + "/devnum");
    // A devnum of at most 999 keeps the buses apart: 1000 on bus 1 would run into the range of bus
    // 2. The bound on the bus number, 2147482, keeps the sum below inside an int.
    if (!bus || !dev || *dev > 999 || *bus > (INT_MAX - 999) / 1000)
        return std::nullopt;
    // Device 12 on bus 1 at port 2 gives "1-2\1012".
    return name + "\\" + std::to_string(*bus * 1000 + *dev);
}

// Defined after the class because it needs DriverKeyOf, which also fills DeviceNode::driverKey.
// Both sides therefore give equal text for the same device, and a port can be matched to its node.
std::optional<std::string> SysfsHub::PortDriverKey(int port) {
    auto child = ChildPath(port);
    if (!child)
        return std::nullopt;
    // ChildPath put devices_ in front, so cutting that length off leaves the bare device name.
    std::string name = child->substr(devices_.size());
    return DriverKeyOf(devices_, name);
}

// Keeps nothing but the root, which does not change after construction. Each query builds its own
// Context and reads its own Listing into local variables, so concurrent calls share no changing
// state.
class SysfsDeviceTree : public DeviceTree {
  public:
    // root empty: DeviceRoot() at every call.
    explicit SysfsDeviceTree(std::string root) : root_(std::move(root)) {}

    std::optional<std::vector<std::string>> HubPaths() override {
        Context ctx = MakeContext();
        auto listing = List(ctx);
        if (!listing)
            return std::nullopt;
        std::vector<std::string> hubs;
        for (const Entry& entry : listing->devices) {
            // A root hub is known by its name alone. Another device counts only if its class reads
            // as 09, so one whose class cannot be read is left out.
            bool hub = entry.parsed.type == NameType::kRootHub ||
                       ReadHex(ctx.devices + entry.name + "/bDeviceClass") == 0x09;
            if (!hub)
                continue;
            // A device unplugged since the listing has no path any more and is dropped without
            // failing the query.
            if (auto path = ResolvedPath(ctx, entry.name))
                hubs.push_back(std::move(*path));
        }
        return hubs;
    }

    // Takes the resolved paths that HubPaths gives as well as plain ones, because only the last
    // component is parsed.
    std::unique_ptr<HubHandle> OpenHub(const std::string& path) override {
        Context ctx = MakeContext();
        std::string trimmed = path;
        // With a trailing slash the last component would be empty. The size check keeps a lone "/"
        // from becoming an empty string; its name then fails to parse.
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        auto slash = trimmed.rfind('/');
        std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        auto parsed = ParseUsbName(name);
        if (!parsed || parsed->type == NameType::kInterface)
            return nullptr;
        // Both the given folder and the entry of that name in this tree have to exist. The hub
        // then reads through the entry, not through the given path.
        if (!IsDir(path) || !IsDir(ctx.devices + name))
            return nullptr;
        return std::make_unique<SysfsHub>(ctx.devices, name, *parsed);
    }

    std::optional<std::vector<DeviceNode>> SerialPorts() override {
        Context ctx = MakeContext();
        auto listing = List(ctx);
        if (!listing)
            return std::nullopt;
        std::vector<DeviceNode> ports;
        for (const Entry& device : listing->devices) {
            if (device.parsed.type != NameType::kDevice)
                continue;
            auto found = listing->interfaces.find(device.name);
            if (found == listing->interfaces.end())
                continue;
            // Decided once for the device, since it settles for all its ports whether they are
            // named after the interface or after the device.
            bool composite = IsComposite(ctx, device.name, found->second.size());
            for (const Entry& interface : found->second) {
                auto serial = SerialOf(ctx, interface.name);
                if (!serial)
                    continue;
                DeviceNode node;
                node.location = interface.name;
                node.portName = serial->portName;
                node.tty = serial->tty;
                std::string label;
                // Several ports can share one composite device, so each gets the interface number
                // in its id, prefers the interface string as label and has no driver key.
                // Otherwise the port stands for the device itself and takes the device's id, key
                // and product string.
                if (composite) {
                    node.instanceId = InstanceId(ctx, device.name, interface.parsed.interface);
                    label =
                        FirstLabel(ctx, interface.name + "/interface", device.name + "/product");
                } else {
                    node.instanceId = InstanceId(ctx, device.name, -1);
                    node.driverKey = DriverKeyOf(ctx.devices, device.name);
                    label =
                        FirstLabel(ctx, device.name + "/product", interface.name + "/interface");
                }
                // With no readable string and the tty ttyUSB0 this gives "USB Serial Device
                // (COM1)".
                node.friendlyName = label + " (" + serial->portName + ")";
                ports.push_back(std::move(node));
            }
        }
        return ports;
    }

    std::optional<std::vector<FastbootInterfaceNode>> FastbootInterfaces() override {
        // The class triple alone decides here, so the extra test accepts everything.
        return InterfacesOf({0xff, 0x42, 0x03}, [](const Context&, const std::string&,
                                                   const std::string&) { return true; });
    }

    std::optional<std::vector<FastbootInterfaceNode>> EmergencyBulkInterfaces() override {
        // Only a phone in emergency download mode, and only while no serial driver has made
        // a tty of the interface.
        return InterfacesOf({0xff, 0xff, 0xff}, [](const Context& ctx, const std::string& device,
                                                   const std::string& interface) {
            // An id that cannot be read compares unequal, so such a device is not taken for one in
            // emergency mode.
            return ReadHex(ctx.devices + device + "/idVendor") == 0x05c6 &&
                   ReadHex(ctx.devices + device + "/idProduct") == 0x9008 &&
                   !SerialOf(ctx, interface);
        });
    }

    std::optional<std::vector<DeviceNode>> UsbDevices() override {
        Context ctx = MakeContext();
        auto listing = List(ctx);
        if (!listing)
            return std::nullopt;
        std::vector<DeviceNode> devices;
        for (const Entry& device : listing->devices) {
            // External hubs are devices too and are listed; root hubs are not. A device whose
            // attributes cannot be read stays in the list with those fields empty.
            if (device.parsed.type == NameType::kDevice) {
                devices.push_back(DeviceNodeOf(ctx, device.name));
            }
        }
        return devices;
    }

    std::optional<std::vector<DeviceNode>> Children(const DeviceNode& device) override {
        Context ctx = MakeContext();
        auto parsed = ParseUsbName(device.location);
        // Only location is used from the node. One that names no device, such as a root hub or an
        // interface, has no children, which is an answer and not a failure.
        if (!parsed || parsed->type != NameType::kDevice)
            return std::vector<DeviceNode>{};
        // The device was there once but its folder is gone, so the query fails instead of
        // reporting a device without functions.
        if (!IsDir(ctx.devices + device.location))
            return std::nullopt;
        auto listing = List(ctx);
        if (!listing)
            return std::nullopt;
        std::vector<DeviceNode> children;
        auto found = listing->interfaces.find(device.location);
        if (found == listing->interfaces.end())
            return children;
        for (const Entry& interface : found->second) {
            DeviceNode node;
            node.location = interface.name;
            // The interface number is always part of the id here, even for a device with a single
            // interface. SerialPorts leaves it out in that case.
            node.instanceId = InstanceId(ctx, device.location, interface.parsed.interface);
            auto label = ReadLabel(ctx.devices + interface.name + "/interface");
            node.ids = FunctionIdsOf(ctx, device.location, interface.name);
            if (auto serial = SerialOf(ctx, interface.name)) {
                node.portName = serial->portName;
                node.tty = serial->tty;
                node.friendlyName =
                    label.value_or(kFallbackSerialLabel) + " (" + serial->portName + ")";
            } else {
                // Without a tty the name is the interface string alone, and it stays empty when
                // there is none.
                node.friendlyName = label;
            }
            children.push_back(std::move(node));
        }
        return children;
    }

    // Works in two passes: the root hubs create the controllers and record which bus belongs to
    // which, then the devices are counted by bus. The listing is sorted by bus, so controllers
    // appear in the order of their first one.
    std::optional<std::vector<HostControllerNode>> HostControllers() override {
        Context ctx = MakeContext();
        auto listing = List(ctx);
        if (!listing)
            return std::nullopt;
        std::vector<HostControllerNode> controllers;
        // Both maps hold positions in controllers, not pointers, because the vector may move its
        // elements as it grows.
        std::map<std::string, std::size_t> byFolder;
        std::map<int, std::size_t> byBus;
        for (const Entry& entry : listing->devices) {
            if (entry.parsed.type != NameType::kRootHub)
                continue;
            // A root hub's link leads into its controller's folder; one without a link (a
            // virtual station) is a controller of its own.
            std::string folder;
            if (auto path = ResolvedPath(ctx, entry.name);
                path && *path != ctx.devices + entry.name)
                folder = FolderOf(*path);
            // The size is the position the next push_back will fill. If the folder is known
            // already, emplace changes nothing and returns the earlier position, so usb1 and usb2
            // in one controller folder end up in the same node.
            auto [at, fresh] =
                byFolder.emplace(folder.empty() ? entry.name : folder, controllers.size());
            if (fresh) {
                HostControllerNode controller;
                controller.name = folder.empty() ? entry.name : NameOf(folder);
                if (!folder.empty()) {
                    // The driver entry is a link whose target carries the driver's name. If it
                    // does not resolve, the driver stays empty.
                    if (char* driver = ::realpath((folder + "/driver").c_str(), nullptr)) {
                        controller.driver = NameOf(driver);
                        std::free(driver);
                    }
                }
                controllers.push_back(std::move(controller));
            }
            controllers[at->second].rootHubs.push_back(entry.name);
            byBus[entry.parsed.bus] = at->second;
        }
        for (const Entry& entry : listing->devices) {
            if (entry.parsed.type != NameType::kDevice)
                continue;
            // External hubs count as well. A device on a bus without a listed root hub belongs to
            // no controller and is passed over.
            if (auto at = byBus.find(entry.parsed.bus); at != byBus.end())
                ++controllers[at->second].devices;
        }
        return controllers;
    }

  private:
    // Worked out once at the start of a query and passed on, so all reads of that query go below
    // the same root even if DeviceRoot() changes meanwhile.
    struct Context {
        std::string root;     // ends in "/"
        std::string devices;  // <root>sys/bus/usb/devices/
    };

    struct InterfaceClass {
        int cls;
        int subClass;
        int protocol;
    };

    // The interfaces of the given class of every device, those accept(ctx, device, interface)
    // takes, as nodes with their device, path and device file.
    template <typename Accept>
    std::optional<std::vector<FastbootInterfaceNode>> InterfacesOf(InterfaceClass wanted,
                                                                   Accept accept) {
        Context ctx = MakeContext();
        auto listing = List(ctx);
        if (!listing)
            return std::nullopt;
        std::vector<FastbootInterfaceNode> found;
        for (const Entry& device : listing->devices) {
            if (device.parsed.type != NameType::kDevice)
                continue;
            auto interfaces = listing->interfaces.find(device.name);
            if (interfaces == listing->interfaces.end())
                continue;
            for (const Entry& interface : interfaces->second) {
                std::string base = ctx.devices + interface.name + "/";
                // An attribute that cannot be read differs from every wanted value and rules the
                // interface out. accept comes last, so its further reads happen only for
                // interfaces of the right class.
                if (ReadHex(base + "bInterfaceClass") != wanted.cls ||
                    ReadHex(base + "bInterfaceSubClass") != wanted.subClass ||
                    ReadHex(base + "bInterfaceProtocol") != wanted.protocol ||
                    !accept(ctx, device.name, interface.name)) {
                    continue;
                }
                FastbootInterfaceNode node;
                // The node describes the device; the interface shows only in path and deviceFile.
                // A device with two matching interfaces therefore gives two entries with the same
                // device data.
                node.device = DeviceNodeOf(ctx, device.name);
                node.path = ResolvedPath(ctx, interface.name);
                node.deviceFile = DeviceFileOf(ctx, device.name, interface.name);
                found.push_back(std::move(node));
            }
        }
        return found;
    }

    static std::string NameOf(const std::string& path) {
        auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    // What the bulk pipe of an interface opens: the socket of a virtual one, else the
    // device's USB node.
    static std::string DeviceFileOf(const Context& ctx, const std::string& device,
                                    const std::string& interface) {
        // The socket text is returned as it stands, without the root in front, and takes
        // precedence over the bus and device numbers.
        if (auto socket = ReadLabel(ctx.devices + interface + "/varnek_socket"))
            return *socket;
        auto bus = ReadDecimal(ctx.devices + device + "/busnum");
        auto dev = ReadDecimal(ctx.devices + device + "/devnum");
        // The node's name has three digits for each number: bus 1 and device 12 give
        // dev/bus/usb/001/012. Larger numbers would not fit that form.
        if (!bus || !dev || *bus > 999 || *dev > 999)
            return {};
        char node[48];
        std::snprintf(node, sizeof node, "dev/bus/usb/%03d/%03d", *bus, *dev);
        return ctx.root + node;
    }

    Context MakeContext() const {
        Context ctx;
        ctx.root = root_.empty() ? DeviceRoot() : root_;
        // The paths below are joined without a separator of their own, so a root given without its
        // closing slash gets one here.
        if (ctx.root.back() != '/')
            ctx.root += '/';
        ctx.devices = ctx.root + "sys/bus/usb/devices/";
        return ctx;
    }

    // No devices folder under a readable sys/ means no USB at all: an empty tree. No sys/,
    // or a devices folder that cannot be listed, means the tree cannot be read.
    static std::optional<Listing> List(const Context& ctx) {
        int error = 0;
        auto names = ListFolder(ctx.devices, &error);
        if (!names) {
            if (error == ENOENT && IsDir(ctx.root + "sys"))
                return Listing{};
            return std::nullopt;
        }
        Listing listing;
        for (std::string& name : *names) {
            // Entries that fit none of the three name forms are ignored and do not make the
            // listing fail.
            auto parsed = ParseUsbName(name);
            if (!parsed)
                continue;
            if (parsed->type == NameType::kInterface) {
                // The key is copied out first because the next statement moves *parsed, and the
                // device name with it, into the entry.
                std::string device = parsed->device;
                listing.interfaces[device].push_back(Entry{std::move(name), std::move(*parsed)});
            } else {
                listing.devices.push_back(Entry{std::move(name), std::move(*parsed)});
            }
        }
        // ListFolder sorted the names as text, which puts 1-10 before 1-2. Enumeration order needs
        // the numbers.
        std::sort(listing.devices.begin(), listing.devices.end(), DeviceBefore);
        for (auto& [device, interfaces] : listing.interfaces) {
            std::sort(interfaces.begin(), interfaces.end(), InterfaceBefore);
        }
        return listing;
    }

    // The entry's path as found, or where its link leads; nothing for a broken link.
    static std::optional<std::string> ResolvedPath(const Context& ctx, const std::string& name) {
        std::string path = ctx.devices + name;
        struct stat st {};
        // lstat looks at the entry itself. stat would follow the link, and the test below could
        // never see one.
        if (::lstat(path.c_str(), &st) != 0)
            return std::nullopt;
        // A plain folder keeps its path unchanged. HostControllers relies on that: a path equal to
        // the entry's own means there is no link into a controller's folder.
        if (!S_ISLNK(st.st_mode))
            return path;
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr)
            return std::nullopt;
        std::string out = resolved;
        std::free(resolved);
        return out;
    }

    // A device with several interfaces is composite: each serial port is a function of its
    // own, not the device the hub reports. A CDC device spreads one function over two.
    static bool IsComposite(const Context& ctx, const std::string& device,
                            std::size_t interfaceCount) {
        // A single interface is never composite, whatever the class says, so the class is not read
        // for it.
        if (interfaceCount <= 1)
            return false;
        // 0x02 is the communications device class, whose control and data interfaces form one
        // function. A class that cannot be read counts as composite.
        return ReadHex(ctx.devices + device + "/bDeviceClass") != 0x02;
    }

    // "USB\VID_%04X&PID_%04X[&MI_%02X]\<name>"; interface -1 for the device itself.
    static std::optional<std::string> InstanceId(const Context& ctx, const std::string& device,
                                                 int interface) {
        auto vendor = ReadHex(ctx.devices + device + "/idVendor");
        auto product = ReadHex(ctx.devices + device + "/idProduct");
        if (!vendor || !product)
            return std::nullopt;
        // ReadHex gives at most four digits, so the longest form takes 28 characters and the
        // closing zero. The device name has no such bound and is therefore appended outside the
        // buffer.
        char id[48];
        // The number comes from the decimal folder name and is written in hexadecimal, so
        // interface 10 becomes MI_0A. A number above 255 does not fit two digits and gives the id
        // of the device.
        if (interface >= 0 && interface <= 0xff) {
            std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X&MI_%02X\\", *vendor, *product,
                          interface);
        } else {
            std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\", *vendor, *product);
        }
        return std::string(id) + device;
    }

    static std::optional<DeviceNode::FunctionIds> FunctionIdsOf(const Context& ctx,
                                                                const std::string& device,
                                                                const std::string& interface) {
        const std::string base = ctx.devices + interface + "/";
        auto vendor = ReadHex(ctx.devices + device + "/idVendor");
        auto product = ReadHex(ctx.devices + device + "/idProduct");
        auto number = ReadHex(base + "bInterfaceNumber");
        auto cls = ReadHex(base + "bInterfaceClass");
        auto subclass = ReadHex(base + "bInterfaceSubClass");
        auto protocol = ReadHex(base + "bInterfaceProtocol");
        // All six or nothing, so a rule never compares against a default 0. Vendor and product
        // have at most four hexadecimal digits and fit 16 bits; the other four could exceed a byte
        // and are checked before the casts.
        if (!vendor || !product || !number || !cls || !subclass || !protocol || *number > 0xff ||
            *cls > 0xff || *subclass > 0xff || *protocol > 0xff) {
            return std::nullopt;
        }
        DeviceNode::FunctionIds ids;
        ids.vendor = static_cast<std::uint16_t>(*vendor);
        ids.product = static_cast<std::uint16_t>(*product);
        ids.number = static_cast<std::uint8_t>(*number);
        ids.interfaceClass = static_cast<std::uint8_t>(*cls);
        ids.subclass = static_cast<std::uint8_t>(*subclass);
        ids.protocol = static_cast<std::uint8_t>(*protocol);
        return ids;
    }

    // Tries the two attributes in the given order, and the caller chooses which comes first. Both
    // are paths relative to the devices folder.
    static std::string FirstLabel(const Context& ctx, const std::string& first,
                                  const std::string& second) {
        if (auto label = ReadLabel(ctx.devices + first))
            return *label;
        if (auto label = ReadLabel(ctx.devices + second))
            return *label;
        return kFallbackSerialLabel;
    }

    // The tty below an interface: ttyUSBk (usb-serial) or tty/ttyACMk (CDC ACM).
    static std::optional<Serial> SerialOf(const Context& ctx, const std::string& interface) {
        std::string base = ctx.devices + interface + "/";
        auto names = ListFolder(base);
        if (!names)
            return std::nullopt;
        bool hasTtyFolder = false;
        // The tty folder is only noted here and opened after the loop, so a ttyUSB entry wins
        // wherever it stands in the order.
        for (const std::string& name : *names) {
            if (name == "tty")
                hasTtyFolder = true;
            if (name.rfind("ttyUSB", 0) != 0)
                continue;
            // A name with the right prefix but no usable number is passed over and the search goes
            // on. Of several usable ones the first in text order is taken.
            if (auto port = ComPortNameOfTty(name))
                return Serial{*port, name};
        }
        if (!hasTtyFolder)
            return std::nullopt;
        auto ttys = ListFolder(base + "tty");
        if (!ttys)
            return std::nullopt;
        for (const std::string& name : *ttys) {
            if (name.rfind("ttyACM", 0) != 0)
                continue;
            if (auto port = ComPortNameOfTty(name))
                return Serial{*port, name};
        }
        return std::nullopt;
    }

    // Describes a device as a whole, for UsbDevices and InterfacesOf alike. A fact that cannot be
    // read leaves its own field empty and does not affect the others.
    static DeviceNode DeviceNodeOf(const Context& ctx, const std::string& device) {
        DeviceNode node;
        node.location = device;
        node.instanceId = InstanceId(ctx, device, -1);
        node.driverKey = DriverKeyOf(ctx.devices, device);
        node.friendlyName = ReadLabel(ctx.devices + device + "/product");
        return node;
    }

    std::string root_;
};

}  // namespace

std::unique_ptr<DeviceTree> MakeSysfsDeviceTree(const std::string& root) {
    // An empty root here means the real file system. It has to become "/" because the class takes
    // an empty root as the sign to ask DeviceRoot().
    std::string fixed = root.empty() ? std::string("/") : root;
    return std::make_unique<SysfsDeviceTree>(fixed);
}

std::unique_ptr<DeviceTree> MakeDeviceRootTree() {
    // The empty string selects that mode: MakeContext then calls DeviceRoot() for each query.
    return std::make_unique<SysfsDeviceTree>(std::string());
}

}  // namespace platform
