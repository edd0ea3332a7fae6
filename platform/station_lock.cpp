#include "platform/station_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace platform {

namespace {

bool IsWritableFolder(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && ::access(path, W_OK | X_OK) == 0;
}

// Opens the lock file read-write, making it when there is none. Never through a planted link;
// a new file may be locked by any user of the machine, since the real tree is everybody's.
int OpenLockFile(const std::string& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            ::fchmod(fd, 0666);  // past the umask
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

std::string ProgramOf(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::string StationLock::PathFor(const std::string& deviceRoot) {
    std::string folder = deviceRoot.empty() ? "/" : deviceRoot;
    // Two spellings of one folder are one station.
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        folder = real;
        std::free(real);
    }
    if (folder == "/")
        folder = IsWritableFolder("/run/lock") ? "/run/lock/" : "/tmp/";
    if (folder.back() != '/')
        folder += '/';
    return folder + kStationLockName;
}

StationLock::StationLock(const std::string& deviceRoot) : path_(PathFor(deviceRoot)) {
    fd_.Reset(OpenLockFile(path_));
    if (!fd_)
        return;
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd_.Reset();
        return;
    }
    // An open-file lock: held by this object alone, so no other open of the file in this
    // process can take or drop it.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd_.Get(), F_OFD_SETLK, &whole) == 0) {
            outcome_ = Outcome::kOwned;
            // Who holds it, for the program that finds it held.
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd_.Get(), 0) == 0)
                (void)!::pwrite(fd_.Get(), pid.data(), pid.size(), 0);
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EACCES && errno != EAGAIN)
            return;  // a file system without locks
        break;
    }
    outcome_ = Outcome::kHeld;
    holder_ = "another program";
    char text[32] = {};
    const ssize_t n = ::pread(fd_.Get(), text, sizeof text - 1, 0);
    long pid = 0;
    if (n > 0 && std::sscanf(text, "%ld", &pid) == 1 && pid > 0) {
        const std::string program = ProgramOf(static_cast<pid_t>(pid));
        if (!program.empty())
            holder_ = program + " (process " + std::to_string(pid) + ")";
    }
}

// Closing the descriptor lets go of the record lock.
StationLock::~StationLock() = default;

}  // namespace platform
