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

// The running executable's file name without folder and extension, so that a renamed copy
// keeps settings of its own.
std::string ExecutableApplicationName();

// The settings of one application name. A front end makes one and hands it to whatever reads
// or writes the settings; two stores of two names keep apart.
class SettingsStore {
  public:
    // The store of the running executable (ExecutableApplicationName).
    SettingsStore();
    explicit SettingsStore(std::string applicationName);

    const std::string& ApplicationName() const { return name_; }
    // The file the store keeps its settings in.
    std::string File() const;

    // The text of a value of the "Setting" group, up to its first zero character; an empty
    // text when the value is absent or cannot be read.
    std::string Read(const std::string& valueName) const;
    // Writes text as the value valueName of the group keyName (always "Setting"); true when
    // the value reached the store.
    bool Write(const std::string& keyName, const std::string& valueName,
               const std::string& text) const;

  private:
    std::string name_;
};

// The file the settings of an application are kept in (on Linux
// $XDG_CONFIG_HOME/VELTRA/<name>.conf, ~/.config/ without XDG_CONFIG_HOME).
std::string SettingsFile(const std::string& applicationName);
// A value of the settings file given, read the way a store reads its own.
std::string ReadSettingIn(const std::string& file, const std::string& valueName);

}  // namespace config
