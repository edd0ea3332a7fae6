/*
 * Chooses a lock file path and keeps an exclusive flock on that file for the object's lifetime.
 * The constructor tries without waiting; the outcome stays kNoLock unless flock succeeds or
 * reports another holder. The destructor unlocks if owned, then closes.
 */
#include "ui/app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ui {

std::string InstanceLock::PathFor(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime != nullptr && *runtime != '\0' ? runtime : "/tmp";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        folder = "/tmp";
    // Drops one trailing slash: "/run/x/" gives "/run/x/name.lock".
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + "/" + name + ".lock";
}

InstanceLock::InstanceLock(const std::string& name) : path_(PathFor(name)) {
    // Never follows a link planted in a shared /tmp; the file is the user's own.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return;
    int result;
    do {
        result = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        outcome_ = Outcome::kOwned;
    } else if (errno == EWOULDBLOCK) {
        outcome_ = Outcome::kAlreadyExists;
    }
}

InstanceLock::~InstanceLock() {
    // The file stays on disk, since unlinking it could let two processes lock different files
    // under one path.
    if (fd_ < 0)
        return;
    if (outcome_ == Outcome::kOwned)
        ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace ui
