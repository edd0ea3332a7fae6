#include "config/download_config.h"

#include "config/image_path.h"
#include "platform/files.h"

std::optional<std::string> UnusableFastbootImage(const DownloadConfig& config) {
    for (const ImageEntry& entry : config.xmlParser.FastbootImages()) {
        std::string path = ImagePath(config.xmlPath, entry.file);
        // A folder is no image: an entry without a file text would otherwise pass as the
        // XML file's own folder.
        if (path.size() > kMaxImagePath || !platform::IsRegularFile(path))
            return path;
    }
    return std::nullopt;
}

int CheckFastbootImages(const DownloadConfig& config) {
    return UnusableFastbootImage(config) ? 0 : 1;
}
