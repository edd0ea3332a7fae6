/*
 * Parses udev rules text and works out, without a running udev, what the rules would do to a
 * described device. ParseUdevRules joins continued lines, has ParseRule split and validate each
 * one against the kKeys table, and collects errors by line number while keeping the good rules.
 * ApplyUdevRules then walks those rules in file order with one State: RuleMatches tests a rule
 * against the event and the results so far, and Apply records its assignments, so earlier rules
 * influence later ones. The event builders at the end supply sample devices to run rules against.
 */
#include "app/doctor/udev_rules.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace doctor {
namespace {

// Whether a key takes a part in braces, as in ATTR{idVendor}: None rejects braces, Required
// rejects a missing or empty part, and Optional accepts both forms.
enum class AttrUse { None, Required, Optional };

// One row of the key table. ParseRule uses it to reject bad keys and operators, and RuleMatches
// uses the parent flag to decide which devices a key is compared with.
struct KeySpec {
    std::string_view name;
    AttrUse attr;
    bool match;               // == and != allowed
    std::string_view assign;  // the assignment operators allowed, as their first characters
    bool parent;              // matched on the device or one of its parents
};

// The keys of systemd's udev; ops: '=' plain, '+' add, '-' remove, ':' final.
constexpr KeySpec kKeys[] = {
    {"ACTION", AttrUse::None, true, "", false},
    {"DEVPATH", AttrUse::None, true, "", false},
    {"KERNEL", AttrUse::None, true, "", false},
    {"SYMLINK", AttrUse::None, true, "=+-:", false},
    {"NAME", AttrUse::None, true, "=:", false},
    {"ENV", AttrUse::Required, true, "=+:", false},
    {"CONST", AttrUse::Required, true, "", false},
    {"TAG", AttrUse::None, true, "=+-:", false},
    {"TAGS", AttrUse::None, true, "", true},
    {"SUBSYSTEM", AttrUse::None, true, "", false},
    {"DRIVER", AttrUse::None, true, "", false},
    {"ATTR", AttrUse::Required, true, "=", false},
    {"SYSCTL", AttrUse::Required, true, "=", false},
    {"KERNELS", AttrUse::None, true, "", true},
    {"SUBSYSTEMS", AttrUse::None, true, "", true},
    {"DRIVERS", AttrUse::None, true, "", true},
    {"ATTRS", AttrUse::Required, true, "", true},
    {"TEST", AttrUse::Optional, true, "", false},
    {"PROGRAM", AttrUse::None, true, "", false},
    {"RESULT", AttrUse::None, true, "", false},
    {"IMPORT", AttrUse::Required, true, "=", false},
    {"RUN", AttrUse::Optional, false, "=+:", false},
    {"OWNER", AttrUse::None, false, "=:", false},
    {"GROUP", AttrUse::None, false, "=:", false},
    {"MODE", AttrUse::None, false, "=:", false},
    {"SECLABEL", AttrUse::Required, false, "=+:", false},
    {"OPTIONS", AttrUse::None, false, "=+:", false},
    {"LABEL", AttrUse::None, false, "=", false},
    {"GOTO", AttrUse::None, false, "=", false},
};

// The comparison is exact and case-sensitive. The result points into the constant table, so it
// stays valid; nullptr means the key is unknown.
const KeySpec* FindKey(std::string_view name) {
    for (const KeySpec& k : kKeys) {
        if (k.name == name)
            return &k;
    }
    return nullptr;
}

// Maps an operator to the character used in KeySpec::assign. The match operators give 0, so
// callers sort them out with IsMatch first.
char OpChar(UdevOp op) {
    switch (op) {
        case UdevOp::Assign:
            return '=';
        case UdevOp::Add:
            return '+';
        case UdevOp::Remove:
            return '-';
        case UdevOp::AssignFinal:
            return ':';
        default:
            return 0;
    }
}

bool IsMatch(UdevOp op) {
    return op == UdevOp::Match || op == UdevOp::NoMatch;
}

// A read position in one line. Peek gives '\0' at the end, so the parser can compare the next
// character without testing End first.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool End() const { return i >= s.size(); }
    char Peek() const { return End() ? '\0' : s[i]; }
    void SkipSpace() {
        while (!End() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    }
};

// One rule line (continuations already joined); nothing when it is faulty, with error set.
std::optional<std::vector<UdevKey>> ParseRule(std::string_view line, std::string& error) {
    Cursor c{line};
    std::vector<UdevKey> keys;
    while (true) {
        c.SkipSpace();
        if (c.End())
            break;
        UdevKey key;
        std::size_t start = c.i;
        // The cast matters: isalnum is undefined for negative values, which a plain char can have
        // for bytes above 0x7F.
        while (!c.End() &&
               (std::isalnum(static_cast<unsigned char>(c.Peek())) || c.Peek() == '_')) {
            ++c.i;
        }
        key.name = std::string(line.substr(start, c.i - start));
        if (key.name.empty()) {
            error = "expected a key at column " + std::to_string(c.i + 1);
            return std::nullopt;
        }
        bool hasAttr = false;
        if (c.Peek() == '{') {
            // The text up to the next '}' is taken as it stands, with no escapes.
            std::size_t close = line.find('}', c.i);
            if (close == std::string_view::npos) {
                error = "unclosed '{' after " + key.name;
                return std::nullopt;
            }
            key.attr = std::string(line.substr(c.i + 1, close - c.i - 1));
            hasAttr = true;
            c.i = close + 1;
        }
        c.SkipSpace();
        // "==" has to come before "=", or KERNEL=="x" would be read as an assignment whose value
        // starts with "=" and fail the quote test below.
        static constexpr std::pair<std::string_view, UdevOp> kOps[] = {
            {"==", UdevOp::Match},  {"!=", UdevOp::NoMatch},     {"+=", UdevOp::Add},
            {"-=", UdevOp::Remove}, {":=", UdevOp::AssignFinal}, {"=", UdevOp::Assign},
        };
        std::string_view rest = line.substr(c.i);
        bool haveOp = false;
        for (const auto& [text, op] : kOps) {
            if (rest.starts_with(text)) {
                key.op = op;
                c.i += text.size();
                haveOp = true;
                break;
            }
        }
        if (!haveOp) {
            error = "expected an operator after " + key.name;
            return std::nullopt;
        }
        c.SkipSpace();
        if (c.Peek() != '"') {
            error = "value of " + key.name + " is not in double quotes";
            return std::nullopt;
        }
        ++c.i;
        bool closed = false;
        while (!c.End()) {
            char ch = line[c.i++];
            // Only an escaped quote or an escaped backslash loses its backslash; in other pairs
            // both characters stay. The value a\"b is read as a"b, while \d remains \d.
            if (ch == '\\' && !c.End() && (c.Peek() == '"' || c.Peek() == '\\')) {
                key.value += line[c.i++];
            } else if (ch == '"') {
                closed = true;
                break;
            } else {
                key.value += ch;
            }
        }
        if (!closed) {
            error = "value of " + key.name + " has no closing quote";
            return std::nullopt;
        }

        // The checks from here on need the whole key, including operator and value. The first
        // fault rejects the entire line, so a rule is never kept in part.
        const KeySpec* known = FindKey(key.name);
        if (known == nullptr) {
            error = "unknown key " + key.name;
            return std::nullopt;
        }
        if (known->attr == AttrUse::Required && (!hasAttr || key.attr.empty())) {
            error = key.name + " needs an attribute in braces";
            return std::nullopt;
        }
        if (known->attr == AttrUse::None && hasAttr) {
            error = key.name + " takes no attribute";
            return std::nullopt;
        }
        // For example, MODE=="0660" fails because MODE has match set to false, and GROUP+="x"
        // fails because '+' is not in its "=:".
        bool opOk = IsMatch(key.op) ? known->match
                                    : known->assign.find(OpChar(key.op)) != std::string_view::npos;
        if (!opOk) {
            error = "operator not allowed for " + key.name;
            return std::nullopt;
        }
        // A value with '$' contains a substitution that is only known when udev runs, so its
        // digits can't be checked here.
        if (key.name == "MODE" && key.value.find('$') == std::string::npos &&
            (key.value.empty() || !std::all_of(key.value.begin(), key.value.end(),
                                               [](char ch) { return ch >= '0' && ch <= '7'; }))) {
            error = "MODE \"" + key.value + "\" is not an octal number";
            return std::nullopt;
        }
        // ApplyUdevRules uses an empty text for "no jump pending", so an empty GOTO or LABEL must
        // not get through.
        if ((key.name == "LABEL" || key.name == "GOTO" || key.name == "GROUP" ||
             key.name == "OWNER") &&
            key.value.empty()) {
            error = key.name + " is empty";
            return std::nullopt;
        }
        keys.push_back(std::move(key));

        c.SkipSpace();
        if (c.End())
            break;
        // Keys must be separated by a comma; a blank alone is an error. A comma at the end of the
        // line is accepted, as the loop then finds nothing more to read. The reported column
        // counts from 1.
        if (c.Peek() != ',') {
            error = "expected ',' before column " + std::to_string(c.i + 1);
            return std::nullopt;
        }
        ++c.i;
    }
    return keys;
}

// Returns the first key of that name, or nullptr. The pointer refers into the rule and is valid
// only while its key list is unchanged.
const UdevKey* FindInRule(const UdevRule& rule, std::string_view name) {
    for (const UdevKey& k : rule.keys) {
        if (k.name == name)
            return &k;
    }
    return nullptr;
}

// udev patterns: shell globs, alternatives separated by '|'.
bool GlobMatches(std::string_view pattern, const std::string& text) {
    std::size_t start = 0;
    while (true) {
        std::size_t bar = pattern.find('|', start);
        // Copied because fnmatch needs a terminated string. With "sda|sdb" the first round tests
        // "sda" and start moves to 4 for "sdb"; the last alternative runs to the end. An empty
        // alternative matches only an empty text.
        std::string alt(pattern.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (::fnmatch(alt.c_str(), text.c_str(), 0) == 0)
            return true;
        if (bar == std::string_view::npos)
            return false;
        start = bar + 1;
    }
}

bool Compare(const UdevKey& key, const std::optional<std::string>& actual) {
    // An absent value compares as empty, so KEY=="" asks for "unset".
    bool hit = GlobMatches(key.value, actual.value_or(std::string()));
    // "!=" negates the whole list of alternatives: KERNEL!="sda|sdb" holds only if neither
    // matches. An absent value therefore satisfies != "x".
    return key.op == UdevOp::Match ? hit : !hit;
}

std::optional<std::string> Lookup(const std::map<std::string, std::string>& m,
                                  const std::string& name) {
    auto it = m.find(name);
    if (it == m.end())
        return std::nullopt;
    return it->second;
}

// The running result of one ApplyUdevRules call. It refers to the caller's event, which must
// outlive it. The Final flags are set by ":=" and shut out later assignments to the same field.
struct State {
    const UdevEvent& event;
    UdevOutcome out;
    bool ownerFinal = false, groupFinal = false, modeFinal = false, tagsFinal = false;
};

// Tests one parent key on a single device; RuleMatches tries the devices of the chain in turn.
bool ParentKeyMatches(const UdevKey& key, const UdevDevice& dev, const State&) {
    if (key.name == "KERNELS")
        return Compare(key, dev.kernel);
    if (key.name == "SUBSYSTEMS")
        return Compare(key, dev.subsystem);
    if (key.name == "DRIVERS")
        return Compare(key, dev.driver);
    if (key.name == "ATTRS")
        return Compare(key, Lookup(dev.attrs, key.attr));
    return false;  // TAGS of parents are not modelled
}

// Tests the match keys of a rule, all of which must hold. Keys about the device itself are decided
// at once, while parent keys are collected and tested together afterwards. An event without
// devices matches nothing.
bool RuleMatches(const UdevRule& rule, const State& st) {
    const UdevEvent& ev = st.event;
    if (ev.chain.empty())
        return false;
    const UdevDevice& self = ev.chain.front();
    std::vector<const UdevKey*> parentKeys;
    for (const UdevKey& k : rule.keys) {
        if (!IsMatch(k.op))
            continue;
        // Not tested for nullptr: ParseRule has already rejected unknown keys, so rules must come
        // from ParseUdevRules.
        const KeySpec* known = FindKey(k.name);
        if (known->parent) {
            parentKeys.push_back(&k);
            continue;
        }
        bool ok;
        if (k.name == "ACTION") {
            ok = Compare(k, ev.action);
        } else if (k.name == "KERNEL") {
            ok = Compare(k, self.kernel);
        } else if (k.name == "SUBSYSTEM") {
            ok = Compare(k, self.subsystem);
        } else if (k.name == "DRIVER") {
            ok = Compare(k, self.driver);
        } else if (k.name == "ATTR") {
            ok = Compare(k, Lookup(self.attrs, k.attr));
        } else if (k.name == "ENV") {
            // Reads the environment built up so far, not the one in the event, so a value set by
            // an earlier rule is seen here.
            ok = Compare(k, Lookup(st.out.env, k.attr));
        } else if (k.name == "TAG") {
            bool has = st.out.tags.count(k.value) != 0;
            ok = k.op == UdevOp::Match ? has : !has;
        } else {
            // Applies to keys such as PROGRAM, TEST or DEVPATH. Both "==" and "!=" come out false,
            // so a rule with such a match never applies.
            ok = false;  // needs a running udev
        }
        if (!ok)
            return false;
    }
    // With no parent keys the rule has passed; one made only of assignments thus applies to every
    // event that has a device.
    if (parentKeys.empty())
        return true;
    // All parent keys of one rule must hold on the same device of the chain.
    for (const UdevDevice& dev : ev.chain) {
        // The chain starts with the device itself, so it can satisfy parent keys too. With the
        // fastboot event, KERNELS=="1-2" together with ATTRS{idVendor}=="1d6b" fails unless the
        // device itself has that vendor, as the parent's name is "usb1".
        if (std::all_of(parentKeys.begin(), parentKeys.end(),
                        [&](const UdevKey* k) { return ParentKeyMatches(*k, dev, st); })) {
            return true;
        }
    }
    return false;
}

// The last assignment wins until one uses ":=": after MODE:="0660", a later MODE="0666" changes
// nothing. The key table allows only "=" and ":=" for these fields.
void SetScalar(std::string& field, bool& final, const UdevKey& k) {
    if (final)
        return;
    field = k.value;
    if (k.op == UdevOp::AssignFinal)
        final = true;
}

// Records the assignments of a rule that has matched, in the order they are written. Keys without
// a branch here, such as RUN or OPTIONS, leave no trace in the outcome.
void Apply(const UdevRule& rule, State& st) {
    for (const UdevKey& k : rule.keys) {
        if (IsMatch(k.op))
            continue;
        if (k.name == "OWNER") {
            SetScalar(st.out.owner, st.ownerFinal, k);
        } else if (k.name == "GROUP") {
            SetScalar(st.out.group, st.groupFinal, k);
        } else if (k.name == "MODE") {
            SetScalar(st.out.mode, st.modeFinal, k);
        } else if (k.name == "ENV") {
            if (k.op == UdevOp::Add) {
                st.out.env[k.attr] += k.value;
            } else {
                st.out.env[k.attr] = k.value;
            }
        } else if (k.name == "TAG" && !st.tagsFinal) {
            if (k.op == UdevOp::Remove) {
                st.out.tags.erase(k.value);
            } else {
                // "=" and ":=" replace the whole set, while "+=" extends it. With tags {a},
                // TAG+="b" gives {a, b} and TAG="b" gives {b}.
                if (k.op != UdevOp::Add)
                    st.out.tags.clear();
                st.out.tags.insert(k.value);
                if (k.op == UdevOp::AssignFinal)
                    st.tagsFinal = true;
            }
        } else if (k.name == "ATTR") {
            // The write is only noted in the outcome; no device attribute is touched.
            st.out.attrWrites[k.attr] = k.value;
        }
    }
}

}  // namespace

UdevRulesFile ParseUdevRules(std::string_view text) {
    UdevRulesFile file;
    std::vector<std::string> lines;
    // "<=" lets the text after the last newline count as a line even when empty. The loop ends
    // because nl is then text.size() and pos goes one past it.
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t nl = std::min(text.find('\n', pos), text.size());
        std::string line(text.substr(pos, nl - pos));
        // Also removes the '\r' of CRLF files, and it means a backslash followed by blanks still
        // counts as the end of a continued line.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        pos = nl + 1;
    }
    for (std::size_t n = 0; n < lines.size(); ++n) {
        // Taken before n moves over continued lines, so errors and rules name the line where the
        // rule starts.
        int first = static_cast<int>(n) + 1;
        std::string joined;
        // A line ending in a backslash goes on in the next one.
        while (!lines[n].empty() && lines[n].back() == '\\') {
            joined += lines[n].substr(0, lines[n].size() - 1);
            // The last line may end in a backslash with nothing after it. Its text is already in
            // joined, and the test after the loop keeps it from being added a second time.
            if (n + 1 == lines.size())
                break;
            ++n;
        }
        if (lines[n].empty() || lines[n].back() != '\\')
            joined += lines[n];
        std::size_t lead = joined.find_first_not_of(" \t");
        if (lead == std::string::npos || joined[lead] == '#')
            continue;
        std::string error;
        auto keys = ParseRule(joined, error);
        if (!keys) {
            // A faulty line is reported and left out, and parsing goes on, so one pass lists the
            // faults of the whole file.
            file.errors.push_back("line " + std::to_string(first) + ": " + error);
            continue;
        }
        if (keys->empty())
            continue;
        file.rules.push_back(UdevRule{first, std::move(*keys)});
    }
    // Every GOTO needs a LABEL after it, or udev drops the jump.
    for (std::size_t r = 0; r < file.rules.size(); ++r) {
        const UdevKey* go = FindInRule(file.rules[r], "GOTO");
        if (go == nullptr)
            continue;
        bool found = false;
        // The search starts at the next rule because jumps only go forward; a LABEL above the GOTO
        // or in the same rule does not count.
        for (std::size_t n = r + 1; n < file.rules.size() && !found; ++n) {
            const UdevKey* label = FindInRule(file.rules[n], "LABEL");
            found = label != nullptr && label->value == go->value;
        }
        if (!found) {
            file.errors.push_back("line " + std::to_string(file.rules[r].line) + ": GOTO \"" +
                                  go->value + "\" has no LABEL after it");
        }
    }
    return file;
}

UdevOutcome ApplyUdevRules(const UdevRulesFile& rules, const UdevEvent& event) {
    State st{event, {}};
    // Starting from the event's environment lets ENV matches see its values as well as those set
    // by rules.
    st.out.env = event.env;
    std::string jumpTo;
    for (const UdevRule& rule : rules.rules) {
        const UdevKey* label = FindInRule(rule, "LABEL");
        // While a jump is pending, rules are skipped without being tested. The rule that carries
        // the LABEL ends the jump and is then evaluated like any other, so its own keys still
        // count.
        if (!jumpTo.empty()) {
            if (label == nullptr || label->value != jumpTo)
                continue;
            jumpTo.clear();
        }
        if (!RuleMatches(rule, st))
            continue;
        Apply(rule, st);
        // Looked at only after the rule has matched and its assignments are recorded, so a GOTO in
        // a rule that fails has no effect.
        if (const UdevKey* go = FindInRule(rule, "GOTO"))
            jumpTo = go->value;
    }
    return st.out;
}

// Describes a USB device with the given ids below a root hub. The ids are compared as
// case-sensitive text, so they must be spelled as the rules spell them.
UdevEvent FastbootDeviceEvent(std::string_view vendor, std::string_view product) {
    UdevEvent ev;
    UdevDevice dev{"1-2", "usb", "usb", {}};
    dev.attrs["idVendor"] = std::string(vendor);
    dev.attrs["idProduct"] = std::string(product);
    dev.attrs["bDeviceClass"] = "00";
    // The device comes first and its parent second: RuleMatches takes the front of the chain as
    // the device that ATTR, KERNEL and SUBSYSTEM refer to.
    ev.chain = {dev, UdevDevice{"usb1", "usb", "usb", {{"idVendor", "1d6b"}}}};
    ev.env["DEVTYPE"] = "usb_device";
    ev.env["ID_USB_INTERFACES"] = ":ff4203:";
    return ev;
}

// Like the fastboot event but with fixed ids and without bDeviceClass, so a rule testing that
// attribute sees an empty value here.
UdevEvent EmergencyDeviceEvent() {
    UdevEvent ev;
    UdevDevice dev{"1-2", "usb", "usb", {{"idVendor", "05c6"}, {"idProduct", "9008"}}};
    ev.chain = {dev, UdevDevice{"usb1", "usb", "usb", {{"idVendor", "1d6b"}}}};
    ev.env["DEVTYPE"] = "usb_device";
    ev.env["ID_USB_INTERFACES"] = ":ffffff:";
    return ev;
}

// Describes the serial port that belongs to the device of EmergencyDeviceEvent. The front of the
// chain is the tty, which has no idVendor: ATTR{idVendor}=="05c6" fails, while
// ATTRS{idVendor}=="05c6" holds on the fourth device.
UdevEvent EmergencyTtyEvent() {
    UdevEvent ev;
    UdevEvent usb = EmergencyDeviceEvent();
    ev.chain = {UdevDevice{"ttyUSB0", "tty", "", {{"dev", "188:0"}}},
                UdevDevice{"ttyUSB0", "usb-serial", "qcserial", {{"port_number", "0"}}},
                UdevDevice{"1-2:1.0", "usb", "qcserial", {{"bInterfaceClass", "ff"}}}};
    // Only the chain is taken over, not the environment, so ENV{DEVTYPE} and
    // ENV{ID_USB_INTERFACES} of the USB device are not seen for the tty.
    ev.chain.insert(ev.chain.end(), usb.chain.begin(), usb.chain.end());
    return ev;
}

}  // namespace doctor
