#include "config/download_config.h"

#include "config/image_path.h"
#include "platform/files.h"

DownloadConfig& GetDownloadConfig() {
    static DownloadConfig instance;
    return instance;
}

int CheckFastbootImages(const DownloadConfig& config) {
    for (const ImageEntry& entry : config.xmlParser.FastbootImages()) {
        const std::string path = ImagePath(config.xmlPath, entry.file);
        // A folder is no image: an entry without a file text would otherwise pass as the
        // XML file's own folder.
        if (path.size() > kMaxImagePath || !platform::IsRegularFile(path))
            return 0;
    }
    return 1;
}

int CheckFastbootImages() {
    return CheckFastbootImages(GetDownloadConfig());
}
