#pragma once
// The per-user settings of the station: the registered user mode, the last accepted download
// file and the stored form of the manufacture-mode password. They live in
// QSettings(organization "VELTRA", application <name>), group "Setting" (on Linux the INI file
// ~/.config/VELTRA/<name>.conf). Every call opens the store afresh; nothing stays open between
// calls. Failures are never shown: a failed read is an empty text, a failed write returns false.

#include <string>

namespace config {

inline constexpr char kSettingOrganization[] = "VELTRA";
inline constexpr char kSettingKey[] = "Setting";
inline constexpr char kUserValue[] = "User";
inline constexpr char kXmlFileValue[] = "UpdateXmlFile";
inline constexpr char kPasswordValue[] = "Password";
// A folder besides the download file's own that image files may lie in; set by the operator.
inline constexpr char kImageRootValue[] = "ImageRoot";
// How a phone back in normal mode is recognised (the text of a NormalModeRule); set by the
// operator, the default when absent.
inline constexpr char kNormalModePortValue[] = "NormalModePort";

// The application name the settings are kept under: the running executable's file name without
// folder and extension, so that a renamed copy keeps settings of its own. A name set with
// SetApplicationName takes its place.
std::string ApplicationName();
// Overrides the application name for the process (an empty name restores the default).
// Main thread only.
void SetApplicationName(const std::string& name);

// The text of a value of the "Setting" group, up to its first zero character; an empty text
// when the value is absent or cannot be read.
std::string ReadSetting(const std::string& valueName);

// The file the settings of an application are kept in (on Linux
// $XDG_CONFIG_HOME/VELTRA/<name>.conf, ~/.config/ without XDG_CONFIG_HOME).
std::string SettingsFile(const std::string& applicationName);
// ReadSetting on the settings file given, read the way the store reads its own.
std::string ReadSettingIn(const std::string& file, const std::string& valueName);

// Writes text as the value valueName of the group keyName (always "Setting"); true when the
// value reached the store.
bool WriteSetting(const std::string& keyName, const std::string& valueName,
                  const std::string& text);

}  // namespace config
