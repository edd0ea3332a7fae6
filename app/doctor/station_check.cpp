/*
 * Collects the facts about a station, runs the checks on them and turns the findings into an exit
 * code, terminal text or JSON. ForThisStation fills the options from the environment, the running
 * process and Identity::Current. StationCheck holds these options, and Run hands them to the check
 * functions, which add to one shared list. The output functions work from that list alone and
 * agree that only Severity::Blocking stops a download.
 */
#include "app/doctor/station_check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "app/doctor/checks.h"
#include "config/settings_store.h"
#include "platform/files.h"

namespace doctor {
namespace {

// Falls back to the number when the group database has no entry, so the group still shows up in
// the lists. The name is copied at once because the C library may reuse the returned storage on
// the next lookup.
std::string GroupName(gid_t gid) {
    const group* gr = ::getgrgid(gid);
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

void AddUnique(std::vector<std::string>& list, std::string name) {
    if (std::find(list.begin(), list.end(), name) == list.end())
        list.push_back(std::move(name));
}

// logind writes one file per session: KEY=value lines with UID, SEAT, ACTIVE, REMOTE.
void FindSeatSession(const std::string& systemRoot, Identity& id) {
    std::string folder = platform::JoinPath(systemRoot, "run/systemd/sessions");
    std::vector<std::string> names = platform::ListFolder(folder);
    // Names with a dot are dropped before anything is opened, so only plainly named files are read
    // as sessions.
    std::erase_if(names, [](const std::string& n) { return n.find('.') != std::string::npos; });
    for (const std::string& n : names) {
        std::ifstream in(folder + "/" + n);
        std::map<std::string, std::string> kv;
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
        // operator[] yields an empty text for a missing key: without SEAT or ACTIVE a session is
        // passed over, but without REMOTE it counts as local. The first match ends the search.
        if (kv["UID"] == std::to_string(id.uid) && !kv["SEAT"].empty() && kv["ACTIVE"] == "1" &&
            kv["REMOTE"] != "1") {
            id.seatSession = true;
            id.seatSessionName = "session " + n + " on " + kv["SEAT"];
            return;
        }
    }
}

std::string FirstExisting(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        if (platform::IsRegularFile(p))
            return p;
    }
    return {};
}

}  // namespace

Identity Identity::Current(const std::string& systemRoot) {
    Identity id;
    // The effective ids are used because they decide what the process may open.
    id.uid = ::geteuid();
    // pw points to C library storage that another account lookup may overwrite, and it is still
    // needed for getgrouplist below.
    const passwd* pw = ::getpwuid(id.uid);
    id.user = pw != nullptr ? pw->pw_name : std::to_string(id.uid);
    gid_t primary = pw != nullptr ? pw->pw_gid : ::getegid();

    // getgroups need not report the effective group, so it is added separately; AddUnique drops a
    // repeat.
    AddUnique(id.processGroups, GroupName(::getegid()));
    // A size of 0 only asks for the count. If the second call fails it returns -1 and the loop
    // adds nothing.
    int n = ::getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> gids(static_cast<std::size_t>(n));
        n = ::getgroups(n, gids.data());
        for (int i = 0; i < n; ++i)
            AddUnique(id.processGroups, GroupName(gids[i]));
    }
    if (pw != nullptr) {
        int count = 64;
        std::vector<gid_t> gids(static_cast<std::size_t>(count));
        // If 64 entries are too few, the call returns -1 and sets count to the number needed,
        // which sizes the buffer for a second try.
        if (::getgrouplist(pw->pw_name, primary, gids.data(), &count) < 0 && count > 0) {
            gids.resize(static_cast<std::size_t>(count));
            ::getgrouplist(pw->pw_name, primary, gids.data(), &count);
        }
        // count can exceed the buffer if the account gained groups between the two calls, hence
        // the second bound.
        for (int i = 0; i < count && i < static_cast<int>(gids.size()); ++i) {
            AddUnique(id.accountGroups, GroupName(gids[i]));
        }
    }
    FindSeatSession(systemRoot, id);
    return id;
}

StationCheckOptions StationCheckOptions::ForThisStation(const std::string& applicationName) {
    StationCheckOptions o;
    o.deviceRoot = platform::DeviceRoot();
    // Compared as text, so a root other than exactly "/" makes the station virtual.
    o.virtualStation = o.deviceRoot != "/";
    o.logRoot = platform::LogRoot();
    o.settingsFile = config::SettingsFile(applicationName);
    o.componentFolder = platform::ExecutableFolder();
    utsname u{};
    if (::uname(&u) == 0)
        o.kernelRelease = u.release;
    std::vector<std::string> sources = {
        platform::JoinPath(o.componentFolder, "../share/varnek/70-varnek.rules")};
#ifdef VARNEK_SOURCE_DIR
    sources.push_back(VARNEK_SOURCE_DIR "/packaging/udev/70-varnek.rules");
#endif
    o.rulesSource = FirstExisting(sources);
    if (!o.rulesSource.empty()) {
        char buf[4096];
        // Resolves the "../" in the path; if that fails, the unresolved path stays. realpath needs
        // room for PATH_MAX bytes, which is 4096 on Linux.
        if (::realpath(o.rulesSource.c_str(), buf) != nullptr)
            o.rulesSource = buf;
    }
    o.identity = Identity::Current(o.systemRoot);
    return o;
}

StationCheck::StationCheck(StationCheckOptions options) : options_(std::move(options)) {}

std::vector<Finding> StationCheck::Run() const {
    const StationCheckOptions& o = options_;
    Findings out;
    CheckAccount(o, out);
    // Stays default-constructed on a virtual station, where CheckDeviceAccess still receives it.
    // Otherwise FindRules must fill it before the checks that take it.
    RulesLocation rules;
    if (o.virtualStation) {
        out.push_back(Finding{Severity::Ok,
                              "virtual",
                              "virtual station at " + o.deviceRoot +
                                  ": udev rules, ModemManager, the serial driver and group "
                                  "membership play no part",
                              {}});
    } else {
        rules = FindRules(o.systemRoot);
        CheckRules(o, rules, out);
        CheckModemManager(o, rules, out);
        CheckGroup(o, out);
        CheckSerialDriver(o, out);
    }
    CheckDeviceAccess(o, rules, out);
    CheckComponent(o, out);
    CheckLogRoot(o, out);
    CheckSettings(o, out);
    CheckPositions(o, out);
    return out;
}

const char* SeverityName(Severity severity) {
    switch (severity) {
        case Severity::Ok:
            return "ok";
        case Severity::Warning:
            return "warning";
        case Severity::Blocking:
            return "blocking";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// Warnings leave the result at 0, and so does an empty list.
int ExitCodeFor(const std::vector<Finding>& findings) {
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding& f) { return f.severity == Severity::Blocking; })
               ? 1
               : 0;
}

std::string FormatFindings(const std::vector<Finding>& findings) {
    std::string text;
    int blocking = 0, warnings = 0;
    for (const Finding& f : findings) {
        // The tags are all eight characters wide, so check names line up, and the fix line is
        // indented to match: 1 + 8 + 2 = 11.
        const char* tag = "  ok    ";
        if (f.severity == Severity::Blocking) {
            tag = "BLOCKING";
            ++blocking;
        } else if (f.severity == Severity::Warning) {
            tag = "warning ";
            ++warnings;
        }
        text += std::string("[") + tag + "] " + f.check + ": " + f.what + "\n";
        if (!f.fix.empty())
            text += "           fix: " + f.fix + "\n";
    }
    if (blocking == 0) {
        text += "Nothing blocks a download";
    } else if (blocking == 1) {
        text += "1 finding blocks downloads";
    } else {
        text += std::to_string(blocking) + " findings block downloads";
    }
    // Two blocking findings and one warning end in "2 findings block downloads (1 warning)."; a
    // count of zero takes the plural.
    text += " (" + std::to_string(warnings) + " warning" + (warnings == 1 ? "" : "s") + ").\n";
    return text;
}

std::string FindingsToJson(const std::vector<Finding>& findings) {
    // Made an array explicitly, so an empty list of findings prints as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    int blocking = 0, warnings = 0;
    for (const Finding& f : findings) {
        // The comparison counts as 1 or 0.
        blocking += f.severity == Severity::Blocking;
        warnings += f.severity == Severity::Warning;
        list.push_back({{"check", f.check},
                        {"severity", SeverityName(f.severity)},
                        {"what", f.what},
                        {"fix", f.fix}});
    }
    nlohmann::json doc = {
        {"ok", blocking == 0}, {"blocking", blocking}, {"warnings", warnings}, {"findings", list}};
    // Paths and texts are not always UTF-8: replace what is not rather than throw.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace doctor
