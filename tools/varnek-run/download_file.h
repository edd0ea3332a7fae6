#pragma once
// The download file of a headless run, chosen and checked as the setting dialog's Next does:
// the remembered "UpdateXmlFile" by default, or another file as browsing picks one (after the
// password in manufacture mode); then load, checksum, parse and the fastboot images, into the
// station's download configuration, by the rules of config/download_file_choice.h.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "config/download_config.h"
#include "config/settings_store.h"

// The settings the GUI keeps are the ones a headless run uses.
inline constexpr const char* kStationApplicationName = "VARNEK01";

struct DownloadFileChoice {
    std::string xmlFile;       // empty: the remembered one
    std::string passwordFile;  // empty: ask on the terminal when a password is needed
};

// Asks the operator for the password without echo; nothing when it cannot be asked (no
// terminal).
using PasswordReader = std::function<std::optional<std::string>()>;
// Reads the password from /dev/tty with echo switched off, prompting on it.
std::optional<std::string> ReadPasswordFromTerminal();

// Fills config (userMode, password in its stored form, xmlPath, the parsed file) from the
// choice and settings.
// On failure returns false after printing the texts the dialogs would show ("Password Error",
// the parser's error texts, "Load fastboot file failed!") to err.
bool PrepareDownloadFile(const DownloadFileChoice& choice, DownloadConfig& config,
                         const config::SettingsStore& settings, const PasswordReader& askPassword,
                         std::ostream& err);
