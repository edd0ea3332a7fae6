// The phones present and the positions: may each device node be opened, how many positions
// the hubs give, and how full each host controller is.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/doctor/checks.h"
#include "app/doctor/usb_tree.h"
#include "discovery/position_table.h"
#include "platform/device_tree.h"
#include "platform/files.h"

namespace doctor {
namespace {

void Add(Findings& out, Severity s, const char* check, std::string what, std::string fix = {}) {
    out.push_back(Finding{s, check, std::move(what), std::move(fix)});
}

// What to do when the user may not open a node of a real phone.
std::string DeniedFix(const StationCheckOptions& o, const RulesLocation& rules,
                      const std::string& node) {
    const Identity& id = o.identity;
    auto owner = OwnerOf(node);
    if (owner && owner->group == o.accessGroup && (owner->mode & 060) == 060) {
        if (HasGroup(id.accountGroups, o.accessGroup)) {
            return "log out and log in again (or start a shell in the group: newgrp " +
                   o.accessGroup + ")";
        }
        return "sudo usermod -aG " + o.accessGroup + " " + ShellQuote(id.user) +
               ", then log out and log in again";
    }
    if (rules.state == RulesLocation::State::Found && rules.rules.errors.empty()) {
        // The rules are there but did not reach this node: the device came before them.
        return "sudo udevadm control --reload-rules && sudo udevadm trigger";
    }
    return InstallRulesCommand(o);
}

void CheckNode(const StationCheckOptions& o, const RulesLocation& rules, const std::string& label,
               const std::string& node, Findings& out) {
    int err = AccessError(node, 6);
    if (err == 0) {
        Add(out, Severity::Ok, "access", label + ": " + node + " can be opened");
        return;
    }
    if (err == ENOENT) {
        Add(out, Severity::Blocking, "access", label + ": " + node + " does not exist",
            o.virtualStation ? "restart the virtual station (varnek-sim --root " +
                                   ShellQuote(o.deviceRoot) + " ...)"
                             : "sudo udevadm trigger --action=add");
        return;
    }
    auto owner = OwnerOf(node);
    std::string what = label + ": " + o.identity.user + " may not open " + node + " (" +
                       std::strerror(err) + (owner ? "; " + Describe(*owner) : "") + ")";
    std::string fix = o.virtualStation
                          ? "run varnek-sim as " + o.identity.user + ", the user of the station"
                          : DeniedFix(o, rules, node);
    Add(out, Severity::Blocking, "access", what, fix);
}

}  // namespace

void CheckDeviceAccess(const StationCheckOptions& o, const RulesLocation& rules, Findings& out) {
    UsbTree tree = ReadUsbTree(o.deviceRoot);
    bool any = false;
    for (const UsbDevice& d : tree.devices) {
        if (d.EmergencyDownload()) {
            any = true;
            std::string label = "emergency download phone at " + d.name;
            if (d.ttys.empty()) {
                Add(out, Severity::Blocking, "access",
                    label + " has no serial port (05C6:9008 without a tty)",
                    o.virtualStation ? "restart the virtual station" : "sudo modprobe qcserial");
            }
            for (const std::string& tty : d.ttys) {
                CheckNode(o, rules, label, platform::JoinPath(o.deviceRoot, "dev/" + tty), out);
            }
        }
        for (std::size_t i = 0; i < d.fastbootInterfaces.size(); ++i) {
            any = true;
            std::string label = "fastboot phone at " + d.name;
            std::string node = d.fastbootSockets[i];
            if (node.empty()) {
                char bus[32];
                (void)std::snprintf(bus, sizeof bus, "dev/bus/usb/%03d/%03d", d.busnum, d.devnum);
                node = platform::JoinPath(o.deviceRoot, bus);
            }
            CheckNode(o, rules, label, node, out);
        }
    }
    if (!any) {
        Add(out, Severity::Ok, "access",
            "no phone in fastboot or emergency download mode is present; nothing to open now");
    }
}

void CheckPositions(const StationCheckOptions& o, Findings& out) {
    UsbTree tree = ReadUsbTree(o.deviceRoot);
    std::string devices = platform::JoinPath(o.deviceRoot, "sys/bus/usb/devices");
    // Counted as the station counts them at start-up.
    discovery::PositionTable table;
    int positions =
        discovery::BuildPositionTable(table, *platform::MakeSysfsDeviceTree(o.deviceRoot));
    if (positions == 0) {
        Add(out, Severity::Blocking, "positions",
            "no USB hub ports found in " + devices + ": the station has no positions",
            o.virtualStation ? "start the virtual station: varnek-sim --root " +
                                   ShellQuote(o.deviceRoot) + " --phones LIST"
                             : "connect the station's USB hubs (this machine shows no USB "
                               "host controller)");
    } else {
        Add(out, Severity::Ok, "positions",
            std::to_string(positions) + " position" + (positions == 1 ? "" : "s") + " on " +
                std::to_string(tree.hubs) + " hub" + (tree.hubs == 1 ? "" : "s") +
                " (root hubs included)");
    }
    for (const HostController& c : tree.controllers) {
        std::string buses;
        for (const std::string& r : c.rootHubs)
            buses += (buses.empty() ? "" : ", ") + r;
        std::string name = "host controller " + c.name +
                           (c.driver.empty() ? "" : " (" + c.driver + ")") + " with " + buses;
        std::string count = std::to_string(c.devices) + " USB device" + (c.devices == 1 ? "" : "s");
        std::string limit = std::to_string(o.controllerDeviceLimit);
        if (c.devices >= o.controllerWarnAt) {
            Add(out, Severity::Warning, "controller",
                name + " carries " + count + ", near its limit of commonly " + limit +
                    ": further phones may fail to enumerate",
                "move hubs to another host controller (lsusb -t shows which bus each is on)");
        } else {
            Add(out, Severity::Ok, "controller",
                name + " carries " + count + " of commonly " + limit);
        }
    }
}

}  // namespace doctor
