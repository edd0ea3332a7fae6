#pragma once
// How a station chooses its download file, the same for the setting dialog, varnek-run and the
// station check: the file is loaded and its checksum checked when it is chosen or remembered,
// then parsed and its fastboot images looked for before the first download. A file that passes
// the first two is remembered in the settings ("UpdateXmlFile"); a remembered one that no longer
// does is forgotten.

#include <optional>
#include <string>
#include <string_view>

#include "config/download_config.h"
#include "config/settings_store.h"

namespace config {

// Why a download file was refused.
struct DownloadFileError {
    enum class Stage { kLoad, kChecksum, kParse, kFastbootImages };
    Stage stage = Stage::kLoad;
    // The text the operator is shown: the parser's, or "Load fastboot file failed!".
    std::string text;
    // For kFastbootImages: the first image path that is missing or too long.
    std::string image;
};
using DownloadFileCheck = std::optional<DownloadFileError>;  // nothing: the file passed

inline constexpr char kFastbootFilesFailed[] = "Load fastboot file failed!";

// Whether a user mode as stored is the manufacture mode, whose file choice needs the password.
bool IsManufactureMode(std::string_view userMode);

// Loads path into config.xmlParser and checks its checksum; config.xmlPath becomes path when
// both pass and is left alone otherwise.
DownloadFileCheck LoadDownloadFile(DownloadConfig& config, const std::string& path);

// Parses the loaded file with image files also looked for below imageRoot (empty: only beside
// the file), then checks that every fastboot image is there.
DownloadFileCheck ParseDownloadFile(DownloadConfig& config, const std::string& imageRoot);

enum class RememberedFile {
    kNone,       // no file is remembered
    kLoaded,     // loaded into config and its checksum passed
    kForgotten,  // it failed (the error says why) and is no longer remembered
};
struct RememberedFileResult {
    RememberedFile state = RememberedFile::kNone;
    std::string path;         // the remembered file, also when it was forgotten
    DownloadFileError error;  // for kForgotten
};

// Reads the remembered file into config (config.xmlPath is the remembered path, or empty when
// there is none or it was forgotten).
RememberedFileResult LoadRememberedFile(DownloadConfig& config, const SettingsStore& settings);

// A file the operator picked: made a full path, loaded and checked, and remembered when it
// passes. On failure the remembered file stays as it was.
DownloadFileCheck ChooseDownloadFile(DownloadConfig& config, const SettingsStore& settings,
                                     const std::string& path);

// ParseDownloadFile with the image root of the settings ("ImageRoot").
DownloadFileCheck PrepareDownloadFile(DownloadConfig& config, const SettingsStore& settings);

}  // namespace config
