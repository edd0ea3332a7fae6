// The phones present and the positions: may each device node be opened, how many positions
// the hubs give, and how full each host controller is.

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "app/doctor/checks.h"
#include "discovery/position_table.h"
#include "platform/device_tree.h"
#include "platform/files.h"

namespace doctor {
namespace {

using Nodes = std::vector<platform::DeviceNode>;

// A Qualcomm phone in emergency download mode (05C6:9008).
bool IsEmergencyDownload(const platform::DeviceNode& device) {
    // A device without an instance id answers false, because the id is tested before it is
    // dereferenced. The backslash that closes the prefix ends the product id there, so a longer
    // field does not match.
    return device.instanceId && device.instanceId->starts_with("USB\\VID_05C6&PID_9008\\");
}

// Findings are appended in call order, so the report follows the order in which the checks run.
// The fix stays empty for a finding that asks nothing of the user.
void Add(Findings& out, Severity s, const char* check, std::string what, std::string fix = {}) {
    out.push_back(Finding{s, check, std::move(what), std::move(fix)});
}

// What to do when the user may not open a node of a real phone.
std::string DeniedFix(const StationCheckOptions& o, const RulesLocation& rules,
                      const std::string& node) {
    const Identity& id = o.identity;
    auto owner = OwnerOf(node);
    // The node itself is judged before the rules file, because a node that already gives the
    // access group read and write shows that only the membership is lacking. Mode 0660 masked with
    // 060 gives 060 and enters the branch; 0640 gives 040 and falls through, as does a node whose
    // owner cannot be read.
    if (owner && owner->group == o.accessGroup && (owner->mode & 060) == 060) {
        // A process keeps the groups it got at login, so an account that is already a member needs
        // a new session and not another usermod.
        if (HasGroup(id.accountGroups, o.accessGroup)) {
            return "log out and log in again (or start a shell in the group: newgrp " +
                   o.accessGroup + ")";
        }
        return "sudo usermod -aG " + o.accessGroup + " " + ShellQuote(id.user) +
               ", then log out and log in again";
    }
    // A file with rejected rules is kept out of this branch: replaying events would only apply the
    // same file again, so it needs the install command below.
    if (rules.state == RulesLocation::State::Found && rules.rules.errors.empty()) {
        // The rules are there but did not reach this node: the device came before them.
        return "sudo udevadm control --reload-rules && sudo udevadm trigger";
    }
    return InstallRulesCommand(o);
}

void CheckNode(const StationCheckOptions& o, const RulesLocation& rules, const std::string& label,
               const std::string& node, Findings& out) {
    // Mode 6 is R_OK | W_OK (4 + 2), asked for in one call, so a node that can only be read counts
    // as denied.
    int err = AccessError(node, 6);
    if (err == 0) {
        Add(out, Severity::Ok, "access", label + ": " + node + " can be opened");
        return;
    }
    // A missing node is kept apart from a denied one, since no change of group or mode can help
    // it.
    if (err == ENOENT) {
        Add(out, Severity::Blocking, "access", label + ": " + node + " does not exist",
            o.virtualStation ? "restart the virtual station (varnek-sim --root " +
                                   ShellQuote(o.deviceRoot) + " ...)"
                             : "sudo udevadm trigger --action=add");
        return;
    }
    // The owner only enriches the message. When it cannot be read, the text carries the error
    // alone, which was saved in err before this call.
    auto owner = OwnerOf(node);
    std::string what = label + ": " + o.identity.user + " may not open " + node + " (" +
                       std::strerror(err) + (owner ? "; " + Describe(*owner) : "") + ")";
    // A virtual station gets no advice on udev or groups; what counts there is which user runs the
    // simulator.
    std::string fix = o.virtualStation
                          ? "run varnek-sim as " + o.identity.user + ", the user of the station"
                          : DeniedFix(o, rules, node);
    Add(out, Severity::Blocking, "access", what, fix);
}

}  // namespace

void CheckDeviceAccess(const StationCheckOptions& o, const RulesLocation& rules, Findings& out) {
    const std::unique_ptr<platform::DeviceTree> tree = platform::MakeSysfsDeviceTree(o.deviceRoot);
    // A listing that fails counts as an empty one, here and for the fastboot interfaces.
    const auto devices = tree->UsbDevices().value_or(std::vector<platform::DeviceNode>{});
    const auto fastboot =
        tree->FastbootInterfaces().value_or(std::vector<platform::FastbootInterfaceNode>{});
    // Set as soon as a phone is seen, even one whose node is missing or denied, so the closing Ok
    // finding appears only when no phone was found.
    bool any = false;
    for (const platform::DeviceNode& d : devices) {
        if (IsEmergencyDownload(d)) {
            any = true;
            std::string label = "emergency download phone at " + d.location;
            std::vector<std::string> ttys;
            // The serial ports hang below the USB device as children. A phone may have more than
            // one, and each is checked and reported by itself.
            for (const platform::DeviceNode& f : tree->Children(d).value_or(Nodes{})) {
                if (!f.tty.empty())
                    ttys.push_back(f.tty);
            }
            if (ttys.empty()) {
                Add(out, Severity::Blocking, "access",
                    label + " has no serial port (05C6:9008 without a tty)",
                    o.virtualStation ? "restart the virtual station" : "sudo modprobe qcserial");
            }
            for (const std::string& tty : ttys) {
                CheckNode(o, rules, label, platform::JoinPath(o.deviceRoot, "dev/" + tty), out);
            }
        }
        // Fastboot interfaces come as a separate list and are matched to their device by location,
        // so the label names the same place as the device.
        for (const platform::FastbootInterfaceNode& f : fastboot) {
            if (f.device.location != d.location)
                continue;
            any = true;
            CheckNode(o, rules, "fastboot phone at " + d.location, f.deviceFile, out);
        }
    }
    if (!any) {
        Add(out, Severity::Ok, "access",
            "no phone in fastboot or emergency download mode is present; nothing to open now");
    }
}

void CheckPositions(const StationCheckOptions& o, Findings& out) {
    const std::unique_ptr<platform::DeviceTree> tree = platform::MakeSysfsDeviceTree(o.deviceRoot);
    std::string devices = platform::JoinPath(o.deviceRoot, "sys/bus/usb/devices");
    // Counted as the station counts them at start-up.
    discovery::PositionTable table;
    // The table is local and dropped on return; only the count is used here.
    int positions = discovery::BuildPositionTable(table, *tree);
    const std::size_t hubs = tree->HubPaths().value_or(std::vector<std::string>{}).size();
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
                std::to_string(hubs) + " hub" + (hubs == 1 ? "" : "s") + " (root hubs included)");
    }
    // This runs even when no positions were found, and gives one finding per controller, because
    // the device limit applies to each controller by itself.
    for (const platform::HostControllerNode& c :
         tree->HostControllers().value_or(std::vector<platform::HostControllerNode>{})) {
        std::string buses;
        for (const std::string& r : c.rootHubs)
            buses += (buses.empty() ? "" : ", ") + r;
        std::string name = "host controller " + c.name +
                           (c.driver.empty() ? "" : " (" + c.driver + ")") + " with " + buses;
        std::string count = std::to_string(c.devices) + " USB device" + (c.devices == 1 ? "" : "s");
        std::string limit = std::to_string(o.controllerDeviceLimit);
        // The warning threshold decides, and the limit is only printed. With a threshold of 90 and
        // a limit of 96, 89 devices give the Ok text "89 USB devices of commonly 96", while 90
        // devices give the warning.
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
