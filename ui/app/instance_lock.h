#pragma once
// The named lock that lets one instance of the program run per user session: an exclusive
// flock on $XDG_RUNTIME_DIR/<name>.lock (/tmp/<name>.lock without a runtime folder). The lock
// goes with the process, so a program that crashed never blocks the next start.

#include <string>

namespace ui {

class InstanceLock {
  public:
    enum class Outcome {
        kOwned,          // this object holds the lock
        kAlreadyExists,  // another holder has it
        kNoLock,         // the lock file cannot be had at all: run as the only instance
    };

    // Tries to take the lock named name, without waiting.
    explicit InstanceLock(const std::string& name);
    // Releases the lock (if held) and closes the file.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Outcome Result() const { return outcome_; }
    const std::string& Path() const { return path_; }

    // The file a lock of that name uses.
    static std::string PathFor(const std::string& name);

  private:
    std::string path_;
    int fd_ = -1;
    Outcome outcome_ = Outcome::kNoLock;
};

}  // namespace ui
