/*
 * Reads a whole file into memory up to a size limit, and swaps a file's contents by way of a
 * temporary file and a rename. The writer keeps a fixed order: create, set the mode, write, sync,
 * close, check, rename. The first failure sets the error text and skips the steps that depend on
 * it, and the temporary file is then unlinked.
 */
#include "file_replace.h"

#include "config/option_file_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Call this straight after the failed call, since it reads errno.
std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as a failure, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        // A write may be partial: if 4 of 10 bytes went out, the next round sends the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool ReplaceFile(const std::string& target, std::string_view bytes, mode_t mode,
                 const std::function<bool(const std::string&, std::string&)>& check,
                 std::string& error) {
    const std::size_t slash = target.rfind('/');
    // For "a/b.xml" baseBegin is 2 and the template becomes "a/.b.xml.XXXXXX".
    const std::size_t baseBegin = slash == std::string::npos ? 0 : slash + 1;
    std::string temp = target.substr(0, baseBegin) + "." + target.substr(baseBegin) + ".XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = SystemError("cannot create a temporary file for", target);
        return false;
    }
    temp = name.data();
    // mkstemp creates the file for its owner only, so the wanted mode is set explicitly. The sync
    // comes before the rename, so that the new name does not point at unwritten data.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    if (!ok)
        error = SystemError("cannot write", temp);
    // close can report a late write error; testing ok keeps an earlier error text.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = SystemError("cannot write", temp);
    }
    if (ok)
        ok = check(temp, error);
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        error = SystemError("cannot replace", target);
    }
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error) {
    bytes.clear();
    // O_NONBLOCK keeps open from hanging on a FIFO that has no writer; the file type is tested
    // next.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = SystemError("cannot read", path);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read " + path + ": not a regular file";
        ::close(fd);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    try {
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = SystemError("cannot read", path);
                ok = false;
                break;
            }
            if (n == 0)
                break;
            // The file may have grown since it was loaded.
            if (bytes.size() + static_cast<std::size_t>(n) > kMaxDownloadFileSize) {
                error = "load config file fail";
                ok = false;
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        error = "load config file fail";
        ok = false;
    }
    ::close(fd);
    // A failed read leaves bytes empty, never partly filled.
    if (!ok)
        bytes.clear();
    return ok;
}
