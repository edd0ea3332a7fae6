/*
 * Wraps the POSIX calls for files, folders and whole-length transfers, and builds paths with "/"
 * separators. The three transfer functions share the loop in Whole and differ only in the call
 * they pass to it. Opening for reading goes through OpenRegular, which checks the kind of file on
 * the descriptor itself. FolderOf and JoinPath convert separators before they look at a path, and
 * the functions that find the program's own folders build on them.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace platform {

namespace {

// Repeats a transfer until all of it is done: one loop for reads and writes, positioned or not.
template <typename Byte, typename Transfer>
bool Whole(Byte* p, std::size_t length, Transfer transfer) {
    while (length > 0) {
        const ssize_t n = transfer(p, length);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file for a read. Stopping here keeps the loop from spinning on
        // it.
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool ReadAllAt(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    return Whole(static_cast<char*>(buffer), length, [fd, &offset](char* p, std::size_t n) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        // Moves on only by what arrived, so a retry after an interruption asks for the same place
        // again. For 10 bytes at offset 100, a first result of 4 makes the next call ask for 6
        // bytes at 104.
        offset += got > 0 ? static_cast<std::uint64_t>(got) : 0;
        return got;
    });
}

bool WriteAllAt(int fd, const void* data, std::size_t length, std::uint64_t offset) {
    return Whole(static_cast<const char*>(data), length,
                 [fd, &offset](const char* p, std::size_t n) {
                     const ssize_t put = ::pwrite(fd, p, n, static_cast<off_t>(offset));
                     offset += put > 0 ? static_cast<std::uint64_t>(put) : 0;
                     return put;
                 });
}

bool WriteAll(int fd, const void* data, std::size_t length) {
    // No offset is kept here, because write itself advances the descriptor's position between
    // rounds.
    return Whole(static_cast<const char*>(data), length,
                 [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

UniqueFd OpenRegular(const std::string& path, int flags, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
    if (!fd)
        return fd;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.Reset();
        // Set after the reset, since closing a descriptor may change errno.
        errno = EINVAL;
    }
    return fd;
}

UniqueFd OpenRegularFile(const std::string& path) {
    UniqueFd fd = OpenRegular(path, O_RDONLY);
    if (!fd)
        return fd;
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    // Non-blocking mode was wanted only for the open. The other status flags are written back as
    // they were read.
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // Saved so that the caller sees why fcntl failed, whatever the reset does to errno.
        const int error = errno;
        fd.Reset();
        errno = error;
    }
    return fd;
}

std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir)
        return names;
    while (const dirent* e = ::readdir(dir.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    // readdir promises no order, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

MakeDirResult MakeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0)
        return MakeDirResult::Created;
    // errno is read before IsDirectory makes a call that can change it. A file that already has
    // this name also gives EEXIST, but counts as Failed.
    if (errno == EEXIST && IsDirectory(path))
        return MakeDirResult::AlreadyExists;
    return MakeDirResult::Failed;
}

std::string NativeSeparators(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

std::string FolderOf(std::string_view path) {
    std::string native = NativeSeparators(path);
    auto pos = native.rfind('/');
    if (pos == std::string::npos)
        return {};
    if (pos == 0)
        return "/";  // a file in the root keeps the root as its folder
    // "C:\load\a.bin" gives "C:/load".
    return native.substr(0, pos);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string out = NativeSeparators(folder);
    // An empty folder adds no separator, so the name stays relative and does not move to the root.
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += NativeSeparators(name);
    return out;
}

std::string LogRoot() {
    const char* home = std::getenv("HOME");
    std::string base;
    // An empty HOME counts as unset, and the user database is asked instead. If that has no answer
    // either, the log root is relative to the working directory.
    if (home != nullptr && *home != '\0') {
        base = home;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        base = pw->pw_dir;
    }
    return JoinPath(base, "VARNEK01/");
}

std::string DeviceRoot() {
    const char* root = std::getenv("VARNEK_DEVICE_ROOT");
    std::string out = (root != nullptr && *root != '\0') ? root : "/";
    // out holds at least one character here, so back() is valid.
    if (out.back() != '/')
        out += '/';
    return out;
}

std::string ExecutableFolder() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    // readlink does not end its text with a zero byte, so the length comes from its result.
    return FolderOf(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace platform
