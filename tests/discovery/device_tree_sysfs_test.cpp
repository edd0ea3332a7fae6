/*
 * Checks the device tree that MakeSysfsDeviceTree reads from a folder laid out like sysfs. Each
 * test writes hubs, devices and interfaces into a fixture::Tree, makes a tree over a root folder
 * there and compares its answers with what was written. The list queries return an optional: an
 * empty list means nothing is attached, no value means the tree could not be read, so the tests
 * assert the value before they look inside. Expected lists are compared by position, which makes
 * the order of the results part of what is checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "fixture_tree.h"
#include "platform/device_tree.h"

namespace {

namespace fs = std::filesystem;

TEST(SysfsDeviceTree, HubsComeByBusThenPortPathAndDevicesAreNotHubs) {
    fixture::Tree t;
    t.RootHub(2, 1);
    t.RootHub(1, 4);
    // The child hub is written before its parent and bus 2 before bus 1, so the expected order
    // cannot simply be the order of creation.
    t.Hub("1-4.2", 7, 2);
    t.Hub("1-4", 3, 4);
    t.Hub("1-10", 9, 2);  // numeric, not text order: after 1-4
    t.EmergencyPhone("1-1", 5, 0);
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    auto hubs = tree->HubPaths();
    ASSERT_TRUE(hubs);
    // Bus 1 comes before bus 2 and a root hub before its ports. Within the bus, 1-4 is followed by
    // its own child 1-4.2 and only then by 1-10, since 4 is less than 10; a text sort would put
    // 1-10 first. The phone at 1-1 must be missing.
    std::vector<std::string> expected = {t.Path("usb1"), t.Path("1-4"), t.Path("1-4.2"),
                                         t.Path("1-10"), t.Path("usb2")};
    EXPECT_EQ(*hubs, expected);
}

TEST(SysfsDeviceTree, HubPortsReportConnectionHubAndKey) {
    fixture::Tree t;
    t.RootHub(1, 3);
    t.Hub("1-3", 4, 2);
    t.EmergencyPhone("1-1", 12, 0);
    t.EmergencyPhone("1-3.2", 6, 1);
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    auto root = tree->OpenHub(t.Path("usb1"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->PortCount(), 3);
    struct Case {
        int port;
        bool connected;
        bool isHub;
        std::optional<std::string> key;
    };
    // A key is the port path, a backslash, then the bus followed by the device number in three
    // digits: bus 1 and device 12 give 1012. Port 2 is empty, which is a readable status with
    // connected false, but there is no device and so no key.
    for (const Case& c : {Case{1, true, false, "1-1\\1012"}, Case{2, false, false, std::nullopt},
                          Case{3, true, true, "1-3\\1004"}}) {
        SCOPED_TRACE(c.port);
        auto status = root->PortStatus(c.port);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->connected, c.connected);
        EXPECT_EQ(status->isHub, c.isHub);
        EXPECT_EQ(root->PortDriverKey(c.port), c.key);
    }
    auto downstream = tree->OpenHub(t.Path("1-3"));
    ASSERT_TRUE(downstream);
    // A hub's ports count from 1 below its own path: port 2 of 1-3 is the phone at 1-3.2, whose
    // bus 1 and device 6 give 1006.
    EXPECT_EQ(downstream->PortDriverKey(2), "1-3.2\\1006");
    // Neither path leads to a hub: usb7 was never written, and 1-1:1.0 is an interface of the
    // phone.
    EXPECT_FALSE(tree->OpenHub(t.Path("usb7")));
    EXPECT_FALSE(tree->OpenHub(t.Path("1-1:1.0")));
}

TEST(SysfsDeviceTree, SerialPortsCarryComNameKeyAndInstanceId) {
    fixture::Tree t;
    t.RootHub(1, 4);
    t.EmergencyPhone("1-1", 5, 3);
    // A CDC ACM device: one function over two interfaces, tty below tty/.
    t.Device("1-2", 1, 8, "05c6", "9008", "02", "Modem");
    // Written by hand because Tree::Tty puts the tty folder directly below the interface, as for a
    // ttyUSB, while this kind sits one level deeper.
    t.Write(t.Interface("1-2", 0, "02", "02", "01") + "/tty/ttyACM0/dev", "166:0");
    // The data interface has no tty of its own and must not add a port. The total is 4: one from
    // 1-1, one from 1-2 and two from the composite phone at 1-3.
    t.Interface("1-2", 1, "0a", "00", "00");
    t.NormalPhone("1-3", 9, 4, 5);
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    auto ports = tree->SerialPorts();
    ASSERT_TRUE(ports);
    ASSERT_EQ(ports->size(), 4u);

    const auto& emergency = (*ports)[0];
    // The COM number is the ttyUSB number plus one, so ttyUSB3 becomes COM4.
    EXPECT_EQ(emergency.portName, "COM4");
    EXPECT_EQ(emergency.friendlyName, "QHSUSB__BULK (COM4)");
    EXPECT_EQ(emergency.instanceId, "USB\\VID_05C6&PID_9008\\1-1");
    EXPECT_EQ(emergency.driverKey, "1-1\\1005");
    EXPECT_EQ(emergency.tty, "ttyUSB3");
    EXPECT_EQ((*ports)[1].tty, "ttyACM0");

    // ttyACM numbers start at COM1001, which keeps ttyACM0 apart from ttyUSB0, the COM1 of the
    // other family.
    EXPECT_EQ((*ports)[1].portName, "COM1001");
    EXPECT_EQ((*ports)[1].friendlyName, "Modem (COM1001)");
    EXPECT_EQ((*ports)[1].driverKey, "1-2\\1008");

    // Functions of a composite device are named by their interface and have no hub key.
    EXPECT_EQ((*ports)[2].friendlyName, "Diagnostics Interface (COM5)");
    EXPECT_EQ((*ports)[3].friendlyName, "PC UI Interface (COM6)");
    // MI_01 comes from the interface number and tells the two functions of 1-3 apart; a device
    // with a single function, such as 1-1 above, has no such part.
    EXPECT_EQ((*ports)[3].instanceId, "USB\\VID_05C6&PID_9025&MI_01\\1-3");
    EXPECT_FALSE((*ports)[3].driverKey);

    auto devices = tree->UsbDevices();
    ASSERT_TRUE(devices);
    // Three devices, though the folder also has an entry for the root hub. They come in port
    // order, so index 2 below is the composite phone at 1-3.
    ASSERT_EQ(devices->size(), 3u);
    auto children = tree->Children((*devices)[2]);
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 2u);
    EXPECT_EQ((*children)[1].friendlyName, "PC UI Interface (COM6)");
    EXPECT_EQ((*children)[1].portName, "COM6");
    EXPECT_EQ((*children)[1].tty, "ttyUSB5");
}

TEST(SysfsDeviceTree, LinkedEntriesAreReportedWhereTheyLead) {
    // The kernel's layout: bus entries are links into sys/devices.
    fixture::Tree t;
    std::string real = t.Root() + "sys/devices/pci0000:00/0000:00:14.0/";
    fs::create_directories(real);
    {
        fixture::Tree staging;  // build the entries elsewhere, then move them below real/
        staging.RootHub(1, 2);
        std::string socketPath = staging.FastbootPhone("1-2", 4, "2717");
        for (const auto& entry : fs::directory_iterator(staging.Devices())) {
            std::string name = entry.path().filename();
            // A rename works only within one file system, so both scratch folders have to share
            // one. The link then takes the entry's usual place in the bus folder.
            fs::rename(entry.path(), real + name);
            fs::create_directory_symlink(real + name, t.Path(name));
        }
    }
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    auto hubs = tree->HubPaths();
    ASSERT_TRUE(hubs);
    ASSERT_EQ(hubs->size(), 1u);
    // The reported path is the link's target, not the link. It is also the path to hand back to
    // OpenHub, which must still find the device on port 2 from there.
    EXPECT_EQ((*hubs)[0], real + "usb1");
    auto hub = tree->OpenHub((*hubs)[0]);
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->PortDriverKey(2), "1-2\\1004");
    auto interfaces = tree->FastbootInterfaces();
    ASSERT_TRUE(interfaces);
    ASSERT_EQ(interfaces->size(), 1u);
    EXPECT_EQ((*interfaces)[0].path, real + "1-2:1.0");
    EXPECT_EQ((*interfaces)[0].device.instanceId, "USB\\VID_2717&PID_D00D\\1-2");
}

TEST(SysfsDeviceTree, FastbootAndTtyLessEmergencyInterfacesAreListedApart) {
    fixture::Tree t;
    t.RootHub(1, 5);
    const std::string fastboot = t.FastbootPhone("1-1", 3);
    t.EmergencyPhone("1-2", 4, 0);  // its tty makes it a serial port
    // The same ids and product string as an emergency phone, but no tty is made, so it can only be
    // reached through its bulk interface.
    t.Device("1-3", 1, 5, "05c6", "9008", "00", "QHSUSB__BULK");
    const std::string bulk = t.Path(t.Interface("1-3", 0, "ff", "ff", "ff"));
    // Each of the next two devices matches one half of 05c6:9008 and differs in the other, so a
    // check of the vendor or the product alone would list one of them.
    t.Device("1-4", 1, 6, "1234", "9008");  // another vendor's device
    t.Interface("1-4", 0, "ff", "ff", "ff");
    t.Device("1-5", 1, 7, "05c6", "9025");  // a phone in another mode
    t.Interface("1-5", 0, "ff", "ff", "ff");
    auto tree = platform::MakeSysfsDeviceTree(t.Root());

    auto interfaces = tree->FastbootInterfaces();
    ASSERT_TRUE(interfaces);
    ASSERT_EQ(interfaces->size(), 1u);
    EXPECT_EQ((*interfaces)[0].path, fastboot);
    EXPECT_EQ((*interfaces)[0].device.location, "1-1");
    // The fixture's varnek_socket file names the socket, and that takes the place of the USB node
    // as the device file.
    EXPECT_EQ((*interfaces)[0].deviceFile, t.Root() + "phone.sock");

    auto emergency = tree->EmergencyBulkInterfaces();
    ASSERT_TRUE(emergency);
    ASSERT_EQ(emergency->size(), 1u);
    EXPECT_EQ((*emergency)[0].path, bulk);
    EXPECT_EQ((*emergency)[0].device.location, "1-3");
    // Without a socket file the node is built from bus and device number, each padded to three
    // digits: bus 1 and device 5 give 001/005.
    EXPECT_EQ((*emergency)[0].deviceFile, t.Root() + "dev/bus/usb/001/005");
}

TEST(SysfsDeviceTree, HostControllersGroupTheirRootHubsAndCountTheirDevices) {
    // An xHCI's USB 2 and USB 3 buses lead into one controller folder, which names its driver;
    // a root hub without a link (a virtual station) is a controller of its own.
    fixture::Tree t;
    const std::string xhci = t.Root() + "sys/devices/pci0000:00/0000:00:14.0/";
    const std::string driver = t.Root() + "sys/bus/pci/drivers/xhci_hcd";
    fs::create_directories(xhci);
    fs::create_directories(driver);
    // The driver's name is the last part of this link's target, hence xhci_hcd below.
    fs::create_directory_symlink(driver, xhci + "driver");
    {
        fixture::Tree staging;
        staging.RootHub(1, 4);
        staging.RootHub(2, 4);
        staging.FastbootPhone("1-1", 4);
        fs::remove(staging.Path("1-1:1.0/varnek_socket"));  // a real phone: its USB node
        staging.EmergencyPhone("2-3", 7, 0);
        for (const auto& entry : fs::directory_iterator(staging.Devices())) {
            std::string name = entry.path().filename();
            fs::rename(entry.path(), xhci + name);
            fs::create_directory_symlink(xhci + name, t.Path(name));
        }
    }
    // Bus 3 is written straight into the bus folder, without a link to a controller, so it must
    // show under its own name and with an empty driver.
    t.RootHub(3, 2);
    t.Hub("3-1", 2, 4);
    t.FastbootPhone("3-1.2", 5);
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    auto controllers = tree->HostControllers();
    ASSERT_TRUE(controllers);
    ASSERT_EQ(controllers->size(), 2u);
    EXPECT_EQ((*controllers)[0].name, "0000:00:14.0");
    EXPECT_EQ((*controllers)[0].driver, "xhci_hcd");
    EXPECT_EQ((*controllers)[0].rootHubs, (std::vector<std::string>{"usb1", "usb2"}));
    // One phone on each of the two buses, 1-1 and 2-3; the root hubs themselves are not counted.
    EXPECT_EQ((*controllers)[0].devices, 2);
    EXPECT_EQ((*controllers)[1].name, "usb3");
    EXPECT_EQ((*controllers)[1].driver, "");
    EXPECT_EQ((*controllers)[1].devices, 2);  // the hub and the phone behind it

    auto interfaces = tree->FastbootInterfaces();
    ASSERT_TRUE(interfaces);
    ASSERT_EQ(interfaces->size(), 2u);
    EXPECT_EQ((*interfaces)[0].deviceFile, t.Root() + "dev/bus/usb/001/004");
    EXPECT_EQ((*interfaces)[1].deviceFile, t.Root() + "phone.sock");
}

TEST(SysfsDeviceTree, UnreadableFactsFailTheirQueryWithoutWaiting) {
    fixture::Tree t;
    t.RootHub(1, 3);
    t.Hub("1-1", 2, 4);
    t.EmergencyPhone("1-2", 5, 0);
    t.EmergencyPhone("1-3", 6, 1);
    // A fifo would block a plain open forever; a page-and-more file is no attribute.
    fs::remove(t.Path("1-1/maxchild"));
    ASSERT_EQ(::mkfifo((t.Path("1-1/maxchild")).c_str(), 0600), 0);
    // With its newline this is 5001 bytes, more than a page of 4096. The next file is short but
    // holds no number. Either one leaves its device without a usable bus and device number pair,
    // and so without a key.
    t.Write("1-2/devnum", std::string(5000, '7'));
    t.Write("1-3/busnum", "one");
    // An entry that resolves to nothing must be passed over: the port list below is still readable
    // and holds just the two phones.
    fs::create_directory_symlink(t.Path("loop-a"), t.Path("1-9"));  // dangling link

    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    auto started = std::chrono::steady_clock::now();
    auto hub = tree->OpenHub(t.Path("1-1"));
    ASSERT_TRUE(hub);
    // The hub still opens; only the fact that could not be read is missing.
    EXPECT_FALSE(hub->PortCount());
    auto root = tree->OpenHub(t.Path("usb1"));
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->PortDriverKey(2));
    EXPECT_FALSE(root->PortDriverKey(3));
    // Ports are numbered from 1, so 0 has no status.
    EXPECT_FALSE(root->PortStatus(0));
    auto ports = tree->SerialPorts();
    ASSERT_TRUE(ports);
    ASSERT_EQ(ports->size(), 2u);
    EXPECT_FALSE((*ports)[0].driverKey);
    EXPECT_FALSE((*ports)[1].driverKey);
    // A blocking open of the fifo would hang before this line; the bound catches a read that gives
    // up only after a long wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(SysfsDeviceTree, NoUsbIsAnEmptyTreeAndNoSysIsAnUnreadableOne) {
    fixture::Tree t;
    // The sys folder itself stays, which is what separates a machine without USB from the missing
    // root further down.
    fs::remove_all(t.Root() + "sys/bus");
    auto tree = platform::MakeSysfsDeviceTree(t.Root());
    ASSERT_TRUE(tree->HubPaths());
    EXPECT_TRUE(tree->HubPaths()->empty());
    ASSERT_TRUE(tree->SerialPorts());
    EXPECT_TRUE(tree->SerialPorts()->empty());

    auto missing = platform::MakeSysfsDeviceTree(t.Root() + "nothing-here/");
    EXPECT_FALSE(missing->HubPaths());
    EXPECT_FALSE(missing->SerialPorts());
    EXPECT_FALSE(missing->FastbootInterfaces());
    EXPECT_FALSE(missing->UsbDevices());
}

TEST(SysfsDeviceTree, DeviceRootTreeFollowsTheDeviceRoot) {
    fixture::Tree t;
    t.RootHub(1, 2);
    // Made before the root is set: it reads the root again at each call.
    const std::unique_ptr<platform::DeviceTree> tree = platform::MakeDeviceRootTree();
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const char* old = std::getenv("VARNEK_DEVICE_ROOT");
    std::string saved = old ? old : "";
    ::setenv("VARNEK_DEVICE_ROOT", t.Root().c_str(), 1);
    auto hubs = tree->HubPaths();
    // The variable is put back before the assertion, since a failed ASSERT leaves the test at once
    // and later tests would then run against this folder.
    if (old) {
        ::setenv("VARNEK_DEVICE_ROOT", saved.c_str(), 1);
    } else {
        ::unsetenv("VARNEK_DEVICE_ROOT");
    }
    ASSERT_TRUE(hubs);
    EXPECT_EQ(*hubs, std::vector<std::string>{t.Path("usb1")});
}

}  // namespace
