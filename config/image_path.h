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

// Whether imagePath, with "." and ".." and every symbolic link resolved, lies inside folder
// (resolved the same way) or is that folder. A path that does not exist yet is resolved as far as
// it exists and judged by its text beyond that.
bool PathInsideFolder(const std::string& imagePath, const std::string& folder);
