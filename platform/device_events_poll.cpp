// Device events from comparing two looks at the tree, taken a fixed interval apart. Used where
// no kernel events exist: a virtual station is a folder that a simulator edits.

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "platform/device_events.h"

namespace platform {
namespace {

// One device as a look sees it: its name and the key of the device that carries it, so that a
// phone replaced by another between two looks (the same name, a new device) counts as gone
// and arrived.
struct Seen {
    std::string name;
    std::string device;
    friend bool operator<(const Seen& a, const Seen& b) {
        return a.name != b.name ? a.name < b.name : a.device < b.device;
    }
};

// What one look found, in enumeration order; nothing when the set was unreadable.
struct Look {
    std::optional<std::vector<Seen>> ports;
    std::optional<std::vector<Seen>> interfaces;
    std::optional<std::vector<Seen>> bulk;  // emergency-download devices with no tty
};

Look TakeLook(DeviceTree& tree) {
    Look look;
    if (auto ports = tree.SerialPorts()) {
        look.ports.emplace();
        for (const DeviceNode& port : *ports) {
            if (!port.portName.empty())
                look.ports->push_back({port.portName, port.driverKey.value_or(port.location)});
        }
    }
    if (auto interfaces = tree.FastbootInterfaces()) {
        look.interfaces.emplace();
        for (const FastbootInterfaceNode& node : *interfaces) {
            if (node.path && !node.path->empty()) {
                look.interfaces->push_back(
                    {*node.path, node.device.driverKey.value_or(node.device.location)});
            }
        }
    }
    if (auto interfaces = tree.EmergencyBulkInterfaces()) {
        look.bulk.emplace();
        for (const FastbootInterfaceNode& node : *interfaces) {
            if (node.path && !node.path->empty()) {
                look.bulk->push_back(
                    {*node.path, node.device.driverKey.value_or(node.device.location)});
            }
        }
    }
    return look;
}

void Compare(const std::vector<Seen>& before, const std::vector<Seen>& after,
             DeviceEvent::Kind kind, std::vector<DeviceEvent>& removals,
             std::vector<DeviceEvent>& arrivals) {
    std::set<Seen> had(before.begin(), before.end());
    std::set<Seen> has(after.begin(), after.end());
    for (const Seen& seen : before) {
        if (!has.count(seen))
            removals.push_back({DeviceEvent::Change::kRemoval, kind, seen.name});
    }
    for (const Seen& seen : after) {
        if (!had.count(seen))
            arrivals.push_back({DeviceEvent::Change::kArrival, kind, seen.name});
    }
}

using SteadyTime = std::chrono::steady_clock::time_point;

// An emergency-download interface shows in sysfs a moment before its serial driver binds and
// makes the tty, so a new tty-less one waits in `pending` from the time it was first seen until
// it has stayed so for `settle`; most never get that far, as their tty comes.
void CompareSettled(std::vector<Seen>& reported, std::map<Seen, SteadyTime>& pending,
                    const std::vector<Seen>& after, SteadyTime now,
                    std::chrono::milliseconds settle, std::vector<DeviceEvent>& removals,
                    std::vector<DeviceEvent>& arrivals) {
    constexpr auto kind = DeviceEvent::Kind::kEmergencyInterface;
    std::set<Seen> had(reported.begin(), reported.end());
    std::set<Seen> has(after.begin(), after.end());
    std::vector<Seen> stays;
    for (const Seen& seen : reported) {
        if (has.count(seen)) {
            stays.push_back(seen);
        } else {
            removals.push_back({DeviceEvent::Change::kRemoval, kind, seen.name});
        }
    }
    std::map<Seen, SteadyTime> waiting;
    for (const Seen& seen : after) {
        if (had.count(seen))
            continue;
        auto first = pending.find(seen);
        SteadyTime since = first == pending.end() ? now : first->second;
        if (now - since >= settle) {
            arrivals.push_back({DeviceEvent::Change::kArrival, kind, seen.name});
            stays.push_back(seen);
        } else {
            waiting.emplace(seen, since);
        }
    }
    reported = std::move(stays);
    pending = std::move(waiting);
}

class PollingDeviceEvents : public DeviceEvents {
  public:
    PollingDeviceEvents(DeviceTree& tree, std::uint32_t intervalMs, std::uint32_t settleMs)
        : tree_(tree), interval_(intervalMs == 0 ? 1 : intervalMs), settle_(settleMs) {}
    ~PollingDeviceEvents() override { Stop(); }

    bool Start(DeviceEventSink sink) override {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() || !sink)
            return false;
        stop_ = false;
        sink_ = std::move(sink);
        Look first = TakeLook(tree_);
        ports_ = first.ports.value_or(std::vector<Seen>{});
        interfaces_ = first.interfaces.value_or(std::vector<Seen>{});
        bulk_ = first.bulk.value_or(std::vector<Seen>{});
        bulkPending_.clear();
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    void Stop() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (!thread_.joinable())
            return;
        if (thread_.get_id() == std::this_thread::get_id())
            return;  // asked from the sink
        thread_.join();
    }

  private:
    void Run() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // The poll interval is a property of this source, not protocol timing, and
                // must end at once on Stop: a condition wait rather than the station clock.
                wake_.wait_for(lock, std::chrono::milliseconds(interval_),
                               [this] { return stop_; });
                if (stop_)
                    return;
            }
            Look look = TakeLook(tree_);
            std::vector<DeviceEvent> removals;
            std::vector<DeviceEvent> arrivals;
            if (look.ports) {
                Compare(ports_, *look.ports, DeviceEvent::Kind::kSerialPort, removals, arrivals);
                ports_ = std::move(*look.ports);
            }
            if (look.interfaces) {
                Compare(interfaces_, *look.interfaces, DeviceEvent::Kind::kFastbootInterface,
                        removals, arrivals);
                interfaces_ = std::move(*look.interfaces);
            }
            if (look.bulk) {
                CompareSettled(bulk_, bulkPending_, *look.bulk, std::chrono::steady_clock::now(),
                               settle_, removals, arrivals);
            }
            // A phone changing mode (or replaced) between two looks leaves before it arrives.
            for (const auto* list : {&removals, &arrivals}) {
                for (const DeviceEvent& event : *list) {
                    if (Stopping())
                        return;
                    sink_(event);
                }
            }
        }
    }

    bool Stopping() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    DeviceTree& tree_;
    std::uint32_t interval_;
    std::chrono::milliseconds settle_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    DeviceEventSink sink_;
    std::vector<Seen> ports_;                 // thread-owned after Start
    std::vector<Seen> interfaces_;            // thread-owned after Start
    std::vector<Seen> bulk_;                  // thread-owned after Start
    std::map<Seen, SteadyTime> bulkPending_;  // thread-owned after Start
    std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceEvents> MakePollingDeviceEvents(DeviceTree& tree, std::uint32_t intervalMs,
                                                      std::uint32_t settleMs) {
    return std::make_unique<PollingDeviceEvents>(tree, intervalMs, settleMs);
}

}  // namespace platform
