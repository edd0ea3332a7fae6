#pragma once
// Where the image files of a download XML file are: below the file's own folder. Image texts
// are written on Windows, so "\" and "/" both separate.

#include <string>
#include <string_view>

// The folder of the download XML file: everything before its last separator ("\" or "/").
// Empty when the path has none (the file is in the working folder) or is in "/".
std::string XmlFolder(std::string_view xmlPath);

// The path of an image file named by fileText below the XML file's folder, with native
// separators: folder + "/" + fileText. A path without any separator names the working folder,
// so the image is fileText itself.
std::string ImagePath(std::string_view xmlPath, std::string_view fileText);
