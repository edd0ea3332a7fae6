/*
 * Builds image paths from the texts of a download XML file and tells whether a path lies inside a
 * folder. That test resolves both sides the same way and then compares them as plain text.
 */
#include "config/image_path.h"

#include <stdlib.h>

#include <memory>
#include <vector>

#include "platform/files.h"

std::string XmlFolder(std::string_view xmlPath) {
    return platform::FolderOf(xmlPath);
}

std::string ImagePath(std::string_view xmlPath, std::string_view fileText) {
    const std::string native = platform::NativeSeparators(xmlPath);
    // FolderOf gives an empty folder both for a path without separator and for a file in "/", so
    // the first case is settled here, before joining.
    if (native.find('/') == std::string::npos)
        return platform::NativeSeparators(fileText);
    return platform::JoinPath(platform::FolderOf(native), fileText);
}

namespace {

// The path with every existing part resolved; the rest (which does not exist) is appended
// with "." and ".." taken by their text.
std::string Resolve(const std::string& path) {
    std::vector<std::string> rest;
    std::string head = path;
    // Takes one name at a time off the end until realpath accepts what is left. With only /a/b
    // existing, /a/b/new/x.img leaves head at /a/b and rest as x.img, new.
    for (;;) {
        std::unique_ptr<char, decltype(&::free)> real(::realpath(head.c_str(), nullptr), ::free);
        if (real != nullptr) {
            head = real.get();
            break;
        }
        const std::size_t slash = head.find_last_of('/');
        if (slash == std::string::npos) {
            rest.push_back(head);
            head = ".";
            continue;
        }
        rest.push_back(head.substr(slash + 1));
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
    // The last name was collected first, hence the reverse walk.
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        if (it->empty() || *it == ".")
            continue;
        if (*it == "..") {
            const std::size_t slash = head.find_last_of('/');
            head = slash == 0 || slash == std::string::npos ? "/" : head.substr(0, slash);
            continue;
        }
        head = head == "/" ? "/" + *it : head + "/" + *it;
    }
    return head;
}

}  // namespace

bool PathInsideFolder(const std::string& imagePath, const std::string& folder) {
    const std::string image = Resolve(imagePath);
    std::string root = Resolve(folder.empty() ? "." : folder);
    // The folder itself counts as inside: it is no image, and fails as one later.
    if (image == root)
        return true;
    // The closing slash keeps /a/bc from counting as inside /a/b.
    if (root != "/")
        root += "/";
    return image.size() > root.size() && image.compare(0, root.size(), root) == 0;
}
