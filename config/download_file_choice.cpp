#include "config/download_file_choice.h"

#include <filesystem>

#include "config/settings_store.h"

namespace config {

bool IsManufactureMode(std::string_view userMode) {
    return userMode == "M" || userMode == "m";
}

DownloadFileCheck LoadDownloadFile(DownloadConfig& config, const std::string& path) {
    std::string text;
    if (!config.xmlParser.Load(path, text))
        return DownloadFileError{DownloadFileError::Stage::kLoad, text, {}};
    if (!config.xmlParser.VerifyChecksum(text))
        return DownloadFileError{DownloadFileError::Stage::kChecksum, text, {}};
    config.xmlPath = path;
    return std::nullopt;
}

DownloadFileCheck ParseDownloadFile(DownloadConfig& config, const std::string& imageRoot) {
    std::string text;
    config.xmlParser.SetImageRoot(imageRoot);
    if (!config.xmlParser.Parse(text))
        return DownloadFileError{DownloadFileError::Stage::kParse, text, {}};
    if (auto image = UnusableFastbootImage(config)) {
        return DownloadFileError{DownloadFileError::Stage::kFastbootImages, kFastbootFilesFailed,
                                 *image};
    }
    return std::nullopt;
}

RememberedFileResult LoadRememberedFile(DownloadConfig& config, const SettingsStore& settings) {
    config.xmlPath.clear();
    const std::string remembered = settings.Read(kXmlFileValue);
    if (remembered.empty())
        return {};
    if (DownloadFileCheck failed = LoadDownloadFile(config, remembered)) {
        // Edited, moved or damaged since it was chosen.
        settings.Write(kSettingKey, kXmlFileValue, "");
        return {RememberedFile::kForgotten, remembered, std::move(*failed)};
    }
    // Written again: a write also leaves the settings file to its owner alone.
    settings.Write(kSettingKey, kXmlFileValue, config.xmlPath);
    return {RememberedFile::kLoaded, remembered, {}};
}

DownloadFileCheck ChooseDownloadFile(DownloadConfig& config, const SettingsStore& settings,
                                     const std::string& path) {
    // Remembered as a full path, as a file dialog gives it: a relative one would name another
    // file once the program runs from another folder.
    std::error_code ignored;
    std::string full = std::filesystem::absolute(path, ignored).string();
    if (full.empty())
        full = path;
    if (DownloadFileCheck failed = LoadDownloadFile(config, full))
        return failed;
    settings.Write(kSettingKey, kXmlFileValue, config.xmlPath);
    return std::nullopt;
}

DownloadFileCheck PrepareDownloadFile(DownloadConfig& config, const SettingsStore& settings) {
    return ParseDownloadFile(config, settings.Read(kImageRootValue));
}

}  // namespace config
