#pragma once
// A reader of udev rules files and a small evaluator of them, enough to tell whether a rules
// file gives a device the access, tags and properties the station needs. It knows the keys and
// operators of systemd's udev; keys it cannot evaluate without a running udev (PROGRAM, IMPORT,
// TEST, CONST, RESULT) make a rule count as not matching.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

enum class UdevOp { Match, NoMatch, Assign, Add, Remove, AssignFinal };

struct UdevKey {
    std::string name;  // "ATTRS"
    std::string attr;  // the part in braces ("idVendor"); empty when the key has none
    UdevOp op = UdevOp::Match;
    std::string value;  // without the quotes
};

struct UdevRule {
    int line = 0;  // the rule's first line, counted from 1
    std::vector<UdevKey> keys;
};

struct UdevRulesFile {
    std::vector<UdevRule> rules;
    // One text per fault, "line N: what is wrong"; empty when udev would accept every line.
    std::vector<std::string> errors;
};

// Reads the text of one rules file. Never fails: faulty rules are left out and named in errors.
UdevRulesFile ParseUdevRules(std::string_view text);

// One device of an event's chain as the rules see it.
struct UdevDevice {
    std::string kernel;  // "ttyUSB0", "1-2", "1-2:1.0"
    std::string subsystem;
    std::string driver;
    std::map<std::string, std::string> attrs;  // sysfs attributes by name
};

// A uevent: the device first, then its parents up the tree; env holds the properties that the
// kernel and earlier rules gave it (DEVTYPE, ID_USB_INTERFACES, ...).
struct UdevEvent {
    std::string action = "add";
    std::vector<UdevDevice> chain;
    std::map<std::string, std::string> env;
};

// What the rules did to the event's device.
struct UdevOutcome {
    std::string owner;
    std::string group;
    std::string mode;
    std::set<std::string> tags;
    std::map<std::string, std::string> env;         // the event's properties after the rules
    std::map<std::string, std::string> attrWrites;  // ATTR{name}="value" assignments
};

// Runs the rules in order over the event (GOTO and LABEL included) and returns the result.
UdevOutcome ApplyUdevRules(const UdevRulesFile& rules, const UdevEvent& event);

// The events the station cares about, for a device on bus 1 port 2.
UdevEvent FastbootDeviceEvent(std::string_view vendor = "18d1", std::string_view product = "d00d");
UdevEvent EmergencyDeviceEvent();
UdevEvent EmergencyTtyEvent();

}  // namespace doctor
