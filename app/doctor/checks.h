#pragma once
// The single checks of the station check and the helpers they share (internal to app/doctor).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "app/doctor/station_check.h"
#include "app/doctor/udev_rules.h"

namespace doctor {

inline constexpr char kRulesName[] = "70-varnek.rules";

// The rules file udev uses: the first 70-varnek.rules of its folders in their order of
// precedence. An empty file or a link to /dev/null masks the ones below it.
struct RulesLocation {
    enum class State { Missing, Masked, Unreadable, Found } state = State::Missing;
    std::string path;
    std::string error;    // for Unreadable
    UdevRulesFile rules;  // for Found
};
RulesLocation FindRules(const std::string& systemRoot);

using Findings = std::vector<Finding>;

void CheckAccount(const StationCheckOptions& o, Findings& out);
void CheckRules(const StationCheckOptions& o, const RulesLocation& rules, Findings& out);
void CheckModemManager(const StationCheckOptions& o, const RulesLocation& rules, Findings& out);
void CheckGroup(const StationCheckOptions& o, Findings& out);
void CheckSerialDriver(const StationCheckOptions& o, Findings& out);
void CheckDeviceAccess(const StationCheckOptions& o, const RulesLocation& rules, Findings& out);
void CheckPositions(const StationCheckOptions& o, Findings& out);
void CheckComponent(const StationCheckOptions& o, Findings& out);
void CheckLogRoot(const StationCheckOptions& o, Findings& out);
void CheckSettings(const StationCheckOptions& o, Findings& out);

// The command that puts the shipped rules in place and applies them.
std::string InstallRulesCommand(const StationCheckOptions& o);

// A path or word as one shell word: unchanged when it is plain, else in single quotes.
std::string ShellQuote(const std::string& text);

// The whole file, or nothing (errno tells why).
std::optional<std::string> ReadWholeFile(const std::string& path);

// Whether the process may read and write path with its effective rights; 0 or the errno.
int AccessError(const std::string& path, int mode);

struct FileOwner {
    uid_t uid = 0;
    std::string owner;  // names, or the numbers when the account database has none
    std::string group;
    unsigned mode = 0;  // the permission bits
};
std::optional<FileOwner> OwnerOf(const std::string& path);
// "owner alice, group plugdev, mode 0660"
std::string Describe(const FileOwner& owner);

bool HasGroup(const std::vector<std::string>& groups, const std::string& name);

}  // namespace doctor
