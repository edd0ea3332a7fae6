#pragma once
// A small device tree written into a temporary folder, laid out as sysfs shows USB: hubs,
// devices and their interfaces as entries of <root>sys/bus/usb/devices/.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace fixture {

namespace fs = std::filesystem;

class Tree {
  public:
    Tree() : root_(folder_.path() + "/") { fs::create_directories(Devices()); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const std::string& Root() const { return root_; }
    std::string Devices() const { return root_ + "sys/bus/usb/devices/"; }
    std::string Path(const std::string& name) const { return Devices() + name; }

    void Write(const std::string& relative, const std::string& text) const {
        fs::path path = fs::path(Devices()) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    }

    // usbN with its number of ports.
    void RootHub(int bus, int ports) const {
        std::string name = "usb" + std::to_string(bus);
        Device(name, bus, 1, "1d6b", "0002", "09");
        Write(name + "/maxchild", std::to_string(ports));
    }
    // An external hub at a port path such as "1-4".
    void Hub(const std::string& name, int devnum, int ports) const {
        Device(name, Bus(name), devnum, "05e3", "0608", "09");
        Write(name + "/maxchild", std::to_string(ports));
    }
    void Device(const std::string& name, int bus, int devnum, const std::string& vendor,
                const std::string& product, const std::string& deviceClass = "00",
                const std::string& productString = "") const {
        Write(name + "/busnum", std::to_string(bus));
        Write(name + "/devnum", std::to_string(devnum));
        Write(name + "/idVendor", vendor);
        Write(name + "/idProduct", product);
        Write(name + "/bDeviceClass", deviceClass);
        if (!productString.empty())
            Write(name + "/product", productString);
    }
    // Interface i of configuration 1 of a device.
    std::string Interface(const std::string& device, int i, const std::string& cls,
                          const std::string& sub, const std::string& proto,
                          const std::string& label = "") const {
        std::string name = device + ":1." + std::to_string(i);
        Write(name + "/bInterfaceClass", cls);
        Write(name + "/bInterfaceSubClass", sub);
        Write(name + "/bInterfaceProtocol", proto);
        Write(name + "/bInterfaceNumber", "0" + std::to_string(i));
        if (!label.empty())
            Write(name + "/interface", label);
        return name;
    }
    void Tty(const std::string& interface, const std::string& tty) const {
        fs::create_directories(Path(interface) + "/" + tty);
    }

    // A phone in emergency download mode: 05C6:9008 with one serial interface, ttyUSB<k>.
    void EmergencyPhone(const std::string& name, int devnum, int k) const {
        Device(name, Bus(name), devnum, "05c6", "9008", "00", "QHSUSB__BULK");
        Tty(Interface(name, 0, "ff", "ff", "ff"), "ttyUSB" + std::to_string(k));
    }
    // A phone in fastboot mode of the given vendor; returns the interface path.
    std::string FastbootPhone(const std::string& name, int devnum,
                              const std::string& vendor = "18d1") const {
        Device(name, Bus(name), devnum, vendor, "d00d", "00", "Android");
        std::string interface = Interface(name, 0, "ff", "42", "03");
        Write(interface + "/varnek_socket", root_ + "phone.sock");
        return Path(interface);
    }
    // A phone in normal mode: a composite device with a diagnostics port and a "PC UI" port.
    void NormalPhone(const std::string& name, int devnum, int diagK, int uiK) const {
        Device(name, Bus(name), devnum, "05c6", "9025", "00", "Phone");
        Tty(Interface(name, 0, "ff", "ff", "30", "Diagnostics Interface"),
            "ttyUSB" + std::to_string(diagK));
        Tty(Interface(name, 1, "ff", "ff", "ff", "PC UI Interface"),
            "ttyUSB" + std::to_string(uiK));
    }

    // Removes a device with its interfaces, as an unplug does: the interfaces before the
    // device, and each folder at once with all its files (a look in between must never see a
    // device that lost its attributes while its interfaces and ttys are still there).
    void Remove(const std::string& device) const {
        std::vector<fs::path> interfaces;
        for (const auto& entry : fs::directory_iterator(Devices())) {
            if (entry.path().filename().string().rfind(device + ":", 0) == 0)
                interfaces.push_back(entry.path());
        }
        for (const fs::path& interface : interfaces)
            Discard(interface);
        if (fs::exists(Path(device)))
            Discard(Path(device));
    }

  private:
    static int Bus(const std::string& name) { return std::atoi(name.c_str()); }
    // Moves a folder out of the tree in one step, then deletes it there.
    void Discard(const fs::path& folder) const {
        const fs::path gone = fs::path(root_) / ("removed-" + std::to_string(++removed_));
        fs::rename(folder, gone);
        fs::remove_all(gone);
    }

    ScratchFolder folder_{"varnek-discovery"};
    std::string root_;
    mutable int removed_ = 0;
};

}  // namespace fixture
