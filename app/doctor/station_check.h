#pragma once
// The station check behind "varnek-run --doctor": looks at everything outside the download
// itself that a Linux station needs (device rules, ModemManager, access to the phones' device
// nodes, the serial driver, the HDLC port component, the log root, the settings and the
// remembered download file, the positions and the host controllers) and says for each finding
// what is wrong and the exact command or file that fixes it. It only reads: nothing is
// installed, loaded (apart from the component, which is unloaded again) or written.

#include <sys/types.h>

#include <string>
#include <vector>

namespace doctor {

enum class Severity { Ok, Warning, Blocking };

struct Finding {
    Severity severity = Severity::Ok;
    std::string check;  // which check: "rules", "modemmanager", "access", ...
    std::string what;   // what was found, in one sentence
    std::string fix;    // the exact command or file that fixes it; empty for Ok
};

// Who the check runs for: the process's own rights and what the account database and the
// login sessions say.
struct Identity {
    uid_t uid = 0;
    std::string user;                        // the account's name
    std::vector<std::string> processGroups;  // groups of this process (primary included)
    std::vector<std::string> accountGroups;  // groups the account database gives the user
    // A local, active seat session of the user exists: "uaccess" then opens the phones' nodes.
    bool seatSession = false;
    std::string seatSessionName;  // "session 3 on seat0"

    // The running process, reading sessions from <systemRoot>run/systemd/sessions/.
    static Identity Current(const std::string& systemRoot = "/");
};

struct StationCheckOptions {
    std::string deviceRoot = "/";  // sys/ and dev/ of the phones are read below it
    std::string systemRoot = "/";  // etc/, usr/, lib/, run/, proc/ and the host's sys/
    // The device root is a virtual station: udev, ModemManager and the kernel driver play no
    // part, so their checks only say so.
    bool virtualStation = false;
    std::string logRoot;       // "$HOME/VARNEK01/"
    std::string settingsFile;  // config::SettingsFile of the application
    std::string xmlFile;       // checked instead of the remembered one when not empty
    // The job's loader: <componentFolder>/libPcomVeltraHDLCPort.so when that file exists,
    // otherwise the name through the dynamic loader's search (the run-path, then the library
    // path) unless componentSearch is off.
    std::string componentFolder;
    bool componentSearch = true;
    std::string kernelRelease;  // for lib/modules/<release>/
    // A copy of 70-varnek.rules to name in the fix for missing rules.
    std::string rulesSource;
    std::string accessGroup = "plugdev";
    int controllerDeviceLimit = 32;  // device slots of a host controller, commonly 32 on xHCI
    int controllerWarnAt = 28;
    Identity identity;

    // The options for the station this process runs on: the device root of the environment
    // (a virtual station when it is not "/"), the log root, the settings of the named
    // application, the executable's folder, the running kernel and the current identity.
    static StationCheckOptions ForThisStation(const std::string& applicationName);
};

class StationCheck {
  public:
    explicit StationCheck(StationCheckOptions options);

    // Runs every check and returns the findings in a fixed order. Blocks only for file-system
    // reads; safe on any thread, but loads the HDLC port component for a moment.
    std::vector<Finding> Run() const;

  private:
    StationCheckOptions options_;
};

const char* SeverityName(Severity severity);  // "ok", "warning", "blocking"

// 0 when no finding blocks a download, 1 otherwise.
int ExitCodeFor(const std::vector<Finding>& findings);

// The findings as text for a terminal, one block per finding and a closing summary line.
std::string FormatFindings(const std::vector<Finding>& findings);

// The findings as a JSON document: {"ok": bool, "blocking": n, "warnings": n,
// "findings": [{"check", "severity", "what", "fix"}]}.
std::string FindingsToJson(const std::vector<Finding>& findings);

}  // namespace doctor
