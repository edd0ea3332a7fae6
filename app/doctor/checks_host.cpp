// The host's side of device access: the rules file, ModemManager, group membership, the
// serial driver, and who the check runs as.

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/doctor/checks.h"
#include "platform/files.h"

namespace doctor {
namespace {

// In udev's order of precedence: a file in an earlier folder hides one of the same name later.
constexpr const char* kRulesFolders[] = {
    "etc/udev/rules.d",     "run/udev/rules.d", "usr/local/lib/udev/rules.d",
    "usr/lib/udev/rules.d", "lib/udev/rules.d",
};

// Debian's package of the standard kernel for the architecture this program was built for.
const char* StandardKernelPackage() {
#if defined(__x86_64__)
    return "linux-image-amd64";
#elif defined(__aarch64__)
    return "linux-image-arm64";
#elif defined(__i386__)
    return "linux-image-686-pae";
#elif defined(__arm__)
    return "linux-image-armmp";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "linux-image-powerpc64le";
#elif defined(__riscv) && __riscv_xlen == 64
    return "linux-image-riscv64";
#elif defined(__s390x__)
    return "linux-image-s390x";
#else
    // SerialDriverFix turns the null into general advice to look for a kernel package.
    return nullptr;
#endif
}

// A kernel of Debian's own has a package named after its release. Its standard flavour ships
// qcserial, so a missing one means lost module files; the cloud flavour has no USB serial
// drivers at all, and a kernel of no package is one the machine's owner built.
std::string SerialDriverFix(const std::string& root, const std::string& release) {
    std::string package;
    for (const std::string& name :
         {"linux-image-" + release, "linux-image-" + release + "-unsigned"}) {
        // dpkg keeps a file list per package, which shows the package without running a command.
        // The first match wins: for release 6.1.0-18-amd64 the name linux-image-6.1.0-18-amd64 is
        // kept even if the -unsigned one is there too.
        if (package.empty() &&
            platform::FileExists(platform::JoinPath(root, "var/lib/dpkg/info/" + name + ".list")))
            package = name;
    }
    bool packaged = !package.empty();
    // Reinstalling helps only where the package ships the driver, so a cloud kernel goes on to the
    // advice to install the standard one.
    if (packaged && release.find("-cloud-") == std::string::npos)
        return "sudo apt-get install --reinstall " + package;
    const char* standard = StandardKernelPackage();
    std::string install = standard != nullptr
                              ? std::string("sudo apt-get install ") + standard
                              : std::string(
                                    "install Debian's standard kernel (apt-cache search "
                                    "linux-image)");
    if (packaged)
        return install + ", then boot it: the cloud kernel " + release +
               " has no USB serial drivers";
    return install + " and boot it, or build kernel " + release +
           " with CONFIG_USB_SERIAL_QUALCOMM=m";
}

bool GrantsAccess(const UdevOutcome& r, const std::string& group) {
    // The uaccess tag has the login manager give the active seat's user access to the node, so the
    // group and mode need not be looked at.
    if (r.tags.count("uaccess") != 0)
        return true;
    // With fewer than three digits, the second from the end would not be the group's.
    if (r.group != group || r.mode.size() < 3)
        return false;
    // The group digit is the second from the end, with or without a leading zero. "0660" gives 6,
    // and 6 & 6 is 6, so access is granted; "0640" gives 4, and 4 & 6 is 4, so it is not.
    int groupBits = r.mode[r.mode.size() - 2] - '0';
    return (groupBits & 6) == 6;
}

bool IgnoredByModemManager(const RulesLocation& rules) {
    if (rules.state != RulesLocation::State::Found)
        return false;
    // Both the USB device and its serial port must end up with the value "1"; a rule that marks
    // only one of them does not count.
    for (const UdevEvent& ev : {EmergencyDeviceEvent(), EmergencyTtyEvent()}) {
        UdevOutcome r = ApplyUdevRules(rules.rules, ev);
        auto it = r.env.find("ID_MM_DEVICE_IGNORE");
        if (it == r.env.end() || it->second != "1")
            return false;
    }
    return true;
}

bool ModemManagerRunning(const std::string& systemRoot) {
    std::string proc = platform::JoinPath(systemRoot, "proc");
    for (const std::string& pid : platform::ListFolder(proc)) {
        // Only folders with an all-digit name are processes; other entries of /proc, such as sys,
        // are skipped.
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit))
            continue;
        // The kernel cuts the name in comm to 15 characters, and ModemManager with 12 fits whole.
        // A process that ends between the listing and this open just fails to read, and the search
        // goes on.
        std::ifstream in(proc + "/" + pid + "/comm");
        std::string comm;
        if (std::getline(in, comm) && comm == "ModemManager")
            return true;
    }
    return false;
}

void Add(Findings& out, Severity s, const char* check, std::string what, std::string fix = {}) {
    out.push_back(Finding{s, check, std::move(what), std::move(fix)});
}

}  // namespace

RulesLocation FindRules(const std::string& systemRoot) {
    RulesLocation loc;
    // The first folder that holds the name decides, whatever its state: once lstat succeeds, every
    // path through the loop body returns.
    for (const char* folder : kRulesFolders) {
        std::string path = platform::JoinPath(systemRoot, std::string(folder) + "/" + kRulesName);
        struct stat st {};
        // lstat looks at the link itself, so a link to nothing counts as present; stat would pass
        // over it to a lower folder that udev does not reach.
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        loc.path = path;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            // readlink adds no terminating null, so the comparison uses the length it returned.
            // Links to other targets are followed by the read below.
            if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == "/dev/null") {
                loc.state = RulesLocation::State::Masked;
                return loc;
            }
        }
        auto text = ReadWholeFile(path);
        // Tested before the general failure, or a dangling link would be reported as unreadable.
        // It depends on ReadWholeFile leaving errno intact.
        if (!text && errno == ENOENT) {
            // A link to nothing still hides the files of the same name below it.
            loc.state = RulesLocation::State::Masked;
            loc.error = "a link to a missing file";
            return loc;
        }
        if (!text) {
            loc.state = RulesLocation::State::Unreadable;
            loc.error = std::strerror(errno);
            return loc;
        }
        if (text->empty()) {
            loc.state = RulesLocation::State::Masked;
            return loc;
        }
        loc.state = RulesLocation::State::Found;
        // Rules that do not parse still leave the state at Found; CheckRules and DeniedFix look at
        // rules.errors for themselves.
        loc.rules = ParseUdevRules(*text);
        return loc;
    }
    // No folder holds the file: the state is still Missing and path is empty.
    return loc;
}

std::string InstallRulesCommand(const StationCheckOptions& o) {
    // Reloading affects only events to come, so the trigger replays them for the devices already
    // plugged in. The && stops the chain at the first step that fails.
    const std::string apply = "sudo udevadm control --reload-rules && sudo udevadm trigger";
    if (o.rulesSource.empty()) {
        return "install the varnek package (sudo apt install ./varnek_*.deb), or copy "
               "packaging/udev/70-varnek.rules of the source tree to /etc/udev/rules.d/; then " +
               apply;
    }
    // The target lies in the first folder of kRulesFolders, so it hides copies in the later ones.
    // Mode 0644 lets this check read the file again without root.
    return "sudo install -m 0644 " + ShellQuote(o.rulesSource) +
           " /etc/udev/rules.d/70-varnek.rules && " + apply;
}

void CheckAccount(const StationCheckOptions& o, Findings& out) {
    // Other users get no finding at all from this check.
    if (o.identity.uid != 0)
        return;
    Add(out, Severity::Warning, "account",
        "running as root: the station needs no root; the exclusive hold on an emergency port "
        "does not stop another root program from opening it during a download, and the access "
        "checks below say nothing about the operator's own account",
        "run varnek-run and VARNEK01 as the operator's user");
}

void CheckRules(const StationCheckOptions& o, const RulesLocation& rules, Findings& out) {
    using State = RulesLocation::State;
    switch (rules.state) {
        case State::Missing:
            Add(out, Severity::Blocking, "rules",
                "70-varnek.rules is not installed (looked in /etc/udev/rules.d, "
                "/run/udev/rules.d, /usr/local/lib/udev/rules.d, /usr/lib/udev/rules.d, "
                "/lib/udev/rules.d): only root may open phones in fastboot and emergency "
                "download mode",
                InstallRulesCommand(o));
            return;
        // The masking entry is removed before the install. The error text is set only for a link
        // to a missing file; the other two causes share the fixed wording.
        case State::Masked:
            Add(out, Severity::Blocking, "rules",
                rules.path + " masks the station's device rules (" +
                    (rules.error.empty() ? "empty or a link to /dev/null" : rules.error) + ")",
                "sudo rm " + ShellQuote(rules.path) + " && " + InstallRulesCommand(o));
            return;
        // Only a warning, because this process cannot read the rules while udev, running as root,
        // may still apply them.
        case State::Unreadable:
            Add(out, Severity::Warning, "rules",
                "cannot read " + rules.path + " (" + rules.error + ") to check what it grants",
                "sudo chmod 0644 " + ShellQuote(rules.path));
            return;
        case State::Found:
            break;
    }
    // Rejected rules end the check before any grants are worked out, and all the errors go into
    // one finding.
    if (!rules.rules.errors.empty()) {
        std::string what = rules.path + " has rules udev rejects: ";
        for (std::size_t i = 0; i < rules.rules.errors.size(); ++i) {
            what += (i ? "; " : "") + rules.rules.errors[i];
        }
        Add(out, Severity::Blocking, "rules", what, InstallRulesCommand(o));
        return;
    }
    struct Kind {
        const char* name;
        UdevEvent event;
    };
    // Each kind is tried as an event of its own, since a rule may match the USB device and miss
    // its serial port.
    const Kind kinds[] = {{"fastboot devices", FastbootDeviceEvent()},
                          {"emergency download devices (05C6:9008)", EmergencyDeviceEvent()},
                          {"the serial ports of emergency download devices", EmergencyTtyEvent()}};
    std::string missing;
    for (const Kind& k : kinds) {
        if (!GrantsAccess(ApplyUdevRules(rules.rules, k.event), o.accessGroup)) {
            // Collects the failing kinds, so one finding names them all, as in "fastboot devices,
            // emergency download devices (05C6:9008)".
            missing += std::string(missing.empty() ? "" : ", ") + k.name;
        }
    }
    if (!missing.empty()) {
        Add(out, Severity::Blocking, "rules",
            rules.path + " gives neither the seat's user (uaccess) nor the group " + o.accessGroup +
                " access to " + missing,
            InstallRulesCommand(o));
        return;
    }
    Add(out, Severity::Ok, "rules",
        rules.path + " gives access to fastboot and emergency download devices");
}

void CheckModemManager(const StationCheckOptions& o, const RulesLocation& rules, Findings& out) {
    // While it is not running, the rules do not matter to this check.
    if (!ModemManagerRunning(o.systemRoot)) {
        Add(out, Severity::Ok, "modemmanager", "ModemManager is not running");
        return;
    }
    // False as well when the rules are missing, masked or unreadable, so a running ModemManager
    // then blocks.
    if (IgnoredByModemManager(rules)) {
        Add(out, Severity::Ok, "modemmanager",
            "ModemManager is running and leaves 05C6:9008 alone (ID_MM_DEVICE_IGNORE from " +
                rules.path + ")");
        return;
    }
    Add(out, Severity::Blocking, "modemmanager",
        "ModemManager is running and does not ignore 05C6:9008: its probing breaks the boot "
        "ROM's session of phones in emergency download mode",
        InstallRulesCommand(o) + " (or stop it: sudo systemctl disable --now ModemManager)");
}

void CheckGroup(const StationCheckOptions& o, Findings& out) {
    const Identity& id = o.identity;
    const std::string& g = o.accessGroup;
    // The order of the branches matters: root comes first, then an active seat session, which
    // needs no group. The groups of this process are tested before those of the account, because
    // only the former take effect now.
    if (id.uid == 0) {
        Add(out, Severity::Ok, "group", "root opens every device node");
    } else if (id.seatSession) {
        Add(out, Severity::Ok, "group",
            id.seatSessionName + " is active: uaccess gives " + id.user + " the phones");
    } else if (HasGroup(id.processGroups, g)) {
        Add(out, Severity::Ok, "group",
            id.user + " is in the group " + g + ", which the device rules give the phones");
    } else if (HasGroup(id.accountGroups, g)) {
        // The account has the group but this process does not, so a new login is enough and
        // usermod is left out of the fix.
        Add(out, Severity::Blocking, "group",
            id.user + " was added to the group " + g +
                " after this login, and no active seat session gives access (uaccess)",
            "log out and log in again (or start a shell in the group: newgrp " + g + ")");
    } else {
        // The -a of usermod adds the group; -G alone would take the user out of the other
        // supplementary groups.
        Add(out, Severity::Blocking, "group",
            "no active seat session gives " + id.user + " the phones (uaccess), and " + id.user +
                " is not in the group " + g,
            "sudo usermod -aG " + g + " " + ShellQuote(id.user) +
                ", then log out and log in again");
    }
}

void CheckSerialDriver(const StationCheckOptions& o, Findings& out) {
    const std::string& root = o.systemRoot;
    // Either folder is enough: one appears when the driver registers with usb-serial, the other
    // while its module is loaded.
    if (platform::IsDirectory(platform::JoinPath(root, "sys/bus/usb-serial/drivers/qcserial")) ||
        platform::IsDirectory(platform::JoinPath(root, "sys/module/qcserial"))) {
        Add(out, Severity::Ok, "qcserial", "the qcserial driver is loaded");
        return;
    }
    std::string modules = platform::JoinPath(root, "lib/modules/" + o.kernelRelease);
    std::string line;
    {
        std::ifstream builtin(modules + "/modules.builtin");
        while (std::getline(builtin, line)) {
            // A driver built into the kernel is listed with a path such as
            // kernel/drivers/usb/serial/qcserial.ko. The slash in the test keeps out modules whose
            // longer names merely end in qcserial.
            if (line.ends_with("/qcserial.ko") || line == "qcserial.ko") {
                Add(out, Severity::Ok, "qcserial", "the qcserial driver is built into the kernel");
                return;
            }
        }
    }
    {
        std::ifstream alias(modules + "/modules.alias");
        while (std::getline(alias, line)) {
            // Each alias line ends in the module it loads for a matching device. The space before
            // the name demands the whole name, and one such USB line is enough.
            if (line.starts_with("alias usb:") && line.ends_with(" qcserial")) {
                Add(out, Severity::Ok, "qcserial",
                    "the qcserial driver is available; the kernel loads it when a phone in "
                    "emergency download mode arrives");
                return;
            }
        }
    }
    // Also reached when neither list can be opened, because the loops above then run zero times;
    // the text names the folder that was searched.
    Add(out, Severity::Blocking, "qcserial",
        "the qcserial driver is neither loaded nor listed for kernel " + o.kernelRelease + " in " +
            modules + "/: phones in emergency download mode get no serial port",
        SerialDriverFix(root, o.kernelRelease));
}

}  // namespace doctor
