#pragma once
// The manufacture-mode password as the station checks it, the same for the password dialog and
// varnek-run: the typed password against the stored form in the settings ("Password"), a plain
// password an earlier installation stored rewritten hashed once it was typed right, and a new
// password stored hashed. The typed password and a plain stored one are wiped from memory once
// checked; DownloadConfig::password only ever receives a hashed form.

#include <string_view>

#include "config/download_config.h"
#include "config/settings_store.h"

namespace config {

enum class PasswordCheck {
    kNoneStored,  // no password is set: there is nothing to check
    kEmpty,       // one is set and nothing was typed
    kWrong,
    kRight,
};

// The operator's text for a refused check ("Old password is empty", "Password Error"); empty
// for the others.
const char* PasswordCheckText(PasswordCheck check);
inline constexpr char kPasswordNotStored[] = "Password could not be stored";

// Whether a password is set in the settings.
bool PasswordIsSet(const SettingsStore& settings);

// Checks typed against the stored password. On kRight config.password holds the stored
// (hashed) form.
PasswordCheck CheckStoredPassword(DownloadConfig& config, const SettingsStore& settings,
                                  std::string_view typed);

// Stores password hashed (an empty one means none is set) and puts the stored form in
// config.password. False when it could not be hashed or written.
bool StorePassword(DownloadConfig& config, const SettingsStore& settings,
                   std::string_view password);

}  // namespace config
