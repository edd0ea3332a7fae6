/*
 * Keeps for each interface path a tty count, the start of its present wait and whether its arrival
 * was told. A wait starts when an interface is added or loses its last tty, and ends when a tty
 * comes or Settle tells the arrival. No timer runs here: time comes in only as an argument, so the
 * caller has to call Settle again once the time from NextSettle is reached.
 */
#include "platform/tty_less_interfaces.h"

namespace platform {

namespace {

DeviceEvent EmergencyInterface(DeviceEvent::Change change, const std::string& path) {
    return {change, DeviceEvent::Kind::kEmergencyInterface, path};
}

}  // namespace

void TtyLessInterfaces::InterfaceAdded(const std::string& path, Time now) {
    State& state = interfaces_[path];
    // Adding a known path again restarts its wait only while it has no tty and was not told.
    if (state.ttys == 0 && !state.told)
        state.since = now;
}

void TtyLessInterfaces::InterfaceRemoved(const std::string& path,
                                         std::vector<DeviceEvent>& events) {
    auto found = interfaces_.find(path);
    if (found == interfaces_.end())
        return;
    if (found->second.told)
        events.push_back(EmergencyInterface(DeviceEvent::Change::kRemoval, path));
    interfaces_.erase(found);
}

std::map<std::string, TtyLessInterfaces::State>::iterator TtyLessInterfaces::OwnerOf(
    const std::string& ttyPath) {
    for (auto it = interfaces_.begin(); it != interfaces_.end(); ++it) {
        const std::string& path = it->first;
        // The '/' test keeps out siblings whose names merely start alike: "/d/1-1:1.1" owns
        // "/d/1-1:1.1/ttyUSB0" but not "/d/1-1:1.10/ttyUSB0".
        if (ttyPath.size() > path.size() && ttyPath.compare(0, path.size(), path) == 0 &&
            ttyPath[path.size()] == '/') {
            return it;
        }
    }
    return interfaces_.end();
}

void TtyLessInterfaces::TtyAdded(const std::string& ttyPath, std::vector<DeviceEvent>& events) {
    auto owner = OwnerOf(ttyPath);
    if (owner == interfaces_.end())
        return;
    State& state = owner->second;
    ++state.ttys;
    state.since.reset();
    if (state.told) {
        events.push_back(EmergencyInterface(DeviceEvent::Change::kRemoval, owner->first));
        state.told = false;
    }
}

void TtyLessInterfaces::TtyRemoved(const std::string& ttyPath, Time now) {
    auto owner = OwnerOf(ttyPath);
    if (owner == interfaces_.end())
        return;
    State& state = owner->second;
    // The count stops at zero, so a removal with no counted tty leaves a running wait as it is.
    if (state.ttys > 0 && --state.ttys == 0)
        state.since = now;
}

void TtyLessInterfaces::Settle(Time now, std::vector<DeviceEvent>& events) {
    for (auto& [path, state] : interfaces_) {
        if (state.since && now - *state.since >= settle_) {
            state.since.reset();
            state.told = true;
            events.push_back(EmergencyInterface(DeviceEvent::Change::kArrival, path));
        }
    }
}

std::optional<TtyLessInterfaces::Time> TtyLessInterfaces::NextSettle() const {
    std::optional<Time> next;
    for (const auto& [path, state] : interfaces_) {
        if (state.since && (!next || *state.since + settle_ < *next))
            next = *state.since + settle_;
    }
    return next;
}

}  // namespace platform
