#include "config/image_path.h"

#include "platform/files.h"

std::string XmlFolder(std::string_view xmlPath) {
    return platform::FolderOf(xmlPath);
}

std::string ImagePath(std::string_view xmlPath, std::string_view fileText) {
    const std::string native = platform::NativeSeparators(xmlPath);
    if (native.find('/') == std::string::npos)
        return platform::NativeSeparators(fileText);
    return platform::JoinPath(platform::FolderOf(native), fileText);
}
