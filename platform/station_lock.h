#pragma once
// One station per machine and device root: the desktop program and the headless runner each
// take this lock before they scan, so two programs never download the same phones. The lock
// file lies in the device root of a virtual station (so stations in other folders run side by
// side) and in /run/lock (else /tmp) for the real tree. It is an open-file lock, so it goes
// with the process (a crashed program never blocks the next); the holder writes its process id
// into the file for the program that finds it held.

#include <string>

#include "platform/unique_fd.h"

namespace platform {

inline constexpr const char* kStationLockName = "varnek-station.lock";

class StationLock {
  public:
    enum class Outcome {
        kOwned,   // this process holds the station
        kHeld,    // another process does: see Holder()
        kNoLock,  // the lock file cannot be had (no such folder, no access): run unguarded
    };

    // Tries to take the lock of the station below deviceRoot (as DeviceRoot() gives it),
    // without waiting.
    explicit StationLock(const std::string& deviceRoot);
    // Lets go of the station.
    ~StationLock();
    StationLock(const StationLock&) = delete;
    StationLock& operator=(const StationLock&) = delete;

    Outcome Result() const { return outcome_; }
    const std::string& Path() const { return path_; }
    // For kHeld: "varnek-run (process 1234)", the holder's program name as the kernel knows
    // it; "another program" when it cannot be told (it has gone, or not written its id yet).
    const std::string& Holder() const { return holder_; }

    // The lock file of the station below deviceRoot.
    static std::string PathFor(const std::string& deviceRoot);

  private:
    std::string path_;
    std::string holder_;
    UniqueFd fd_;
    Outcome outcome_ = Outcome::kNoLock;
};

}  // namespace platform
