/*
 * Chooses the source of device events for a root and carries events between threads. A source's
 * thread calls the sink, which pushes into the queue; the consumer takes events one by one or
 * drains them all, in the order they were pushed.
 */
#include "platform/device_events.h"

#include <chrono>

#include "platform/files.h"

namespace platform {

std::unique_ptr<DeviceEvents> MakeDeviceEvents(DeviceTree& tree, const std::string& root) {
    if (root == "/") {
        if (auto udev = MakeUdevDeviceEvents())
            return udev;
    }
    return MakePollingDeviceEvents(tree);
}

DeviceEventSink DeviceEventQueue::Sink() {
    // The sink holds a bare pointer to this queue.
    return [this](const DeviceEvent& event) { Push(event); };
}

void DeviceEventQueue::Push(const DeviceEvent& event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    // Notified after unlocking, so the woken thread need not wait for the mutex.
    ready_.notify_one();
}

std::optional<DeviceEvent> DeviceEventQueue::Take(std::uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    // A hand-over wait between threads; it must follow real time even under a test clock.
    if (!ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [this] { return !events_.empty(); })) {
        return std::nullopt;
    }
    DeviceEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::vector<DeviceEvent> DeviceEventQueue::Drain() {
    std::lock_guard lock(mutex_);
    std::vector<DeviceEvent> out(events_.begin(), events_.end());
    events_.clear();
    return out;
}

}  // namespace platform
