#pragma once
// The emergency-download interfaces (05C6:9008, ff/ff/ff) that the kernel's device events show
// without a tty, each told only once it has stayed so for a settle time: its serial driver
// usually makes the tty a few milliseconds after the interface appears, and that tty is then
// the phone's port. A tty that comes later still wins: the interface is told gone.
//
// Fed the events in the order they come, with the time each came at. A tty belongs to the
// interface its path lies below. Used by one thread.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_events.h"

namespace platform {

class TtyLessInterfaces {
  public:
    using Time = std::chrono::steady_clock::time_point;

    explicit TtyLessInterfaces(std::chrono::milliseconds settle) : settle_(settle) {}

    // The interface at path arrived (it has no tty yet).
    void InterfaceAdded(const std::string& path, Time now);
    // It went: its removal when its arrival was told.
    void InterfaceRemoved(const std::string& path, std::vector<DeviceEvent>& events);
    // A tty arrived at ttyPath: the removal of its interface when that was told as tty-less.
    void TtyAdded(const std::string& ttyPath, std::vector<DeviceEvent>& events);
    // A tty went while its interface stays (its driver let go): tty-less again from now.
    void TtyRemoved(const std::string& ttyPath, Time now);
    // The arrivals of the interfaces that have stayed without a tty until now.
    void Settle(Time now, std::vector<DeviceEvent>& events);
    // When the next waiting interface settles; nothing when none waits.
    std::optional<Time> NextSettle() const;

  private:
    struct State {
        int ttys = 0;
        std::optional<Time> since;  // tty-less and not yet told, since then
        bool told = false;
    };
    // The interface a tty's path lies below.
    std::map<std::string, State>::iterator OwnerOf(const std::string& ttyPath);

    std::chrono::milliseconds settle_;
    std::map<std::string, State> interfaces_;  // by path
};

}  // namespace platform
