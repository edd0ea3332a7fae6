#pragma once
// Arrival and removal of the devices a phone shows itself as: serial ports (by port name,
// "COMn") and fastboot interfaces (by interface path, as DeviceTree reports it).
//
// A source runs one thread of its own and calls its sink there, one event at a time, in the
// order seen. A subscriber that wants the events on its own thread gives the source the sink
// of a DeviceEventQueue and drains that queue where it likes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_tree.h"

namespace platform {

struct DeviceEvent {
    enum class Change { kArrival, kRemoval };
    // kEmergencyInterface: the bulk interface of an emergency-download device with no tty.
    enum class Kind { kSerialPort, kFastbootInterface, kEmergencyInterface };

    Change change = Change::kArrival;
    Kind kind = Kind::kSerialPort;
    std::string name;  // "COMn", or the interface path

    friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

using DeviceEventSink = std::function<void(const DeviceEvent&)>;

class DeviceEvents {
  public:
    // Stops the source (see Stop).
    virtual ~DeviceEvents() = default;
    // Starts watching. Devices already present are not reported; everything that changes
    // after Start returns is. The sink runs on the source's thread and must not block for
    // long. False when the source cannot watch (nothing is started then); a started source
    // refuses a second Start.
    virtual bool Start(DeviceEventSink sink) = 0;
    // Ends watching and joins the source's thread: once it returns the sink is not called
    // again. Returns at once when not started; may be called more than once. Must not be
    // called from inside the sink (it then only asks the thread to end).
    virtual void Stop() = 0;
};

// Polls tree every intervalMs (at most 250 ms is what callers rely on) and reports the
// difference between two looks. A look whose device set cannot be read is not compared, so a
// tree that is briefly unreadable does not report everything as gone. An emergency-download
// interface without a tty is reported once it has stayed so for settleMs: its serial driver
// usually makes the tty a moment after the interface shows.
std::unique_ptr<DeviceEvents> MakePollingDeviceEvents(DeviceTree& tree,
                                                      std::uint32_t intervalMs = 250,
                                                      std::uint32_t settleMs = 500);

// Watches the kernel's device events through a udev monitor (the real tree, root "/"). Null
// when no monitor can be had (no udev, no netlink access). An emergency-download interface
// without a tty is reported once it has stayed so for settleMs, as the polling source does;
// a tty that comes later reports it gone before the tty arrives.
std::unique_ptr<DeviceEvents> MakeUdevDeviceEvents(std::uint32_t settleMs = 500);

// The source for the tree below root: udev for the real tree "/", falling back to polling
// when no monitor can be had; polling for any other root (a virtual station).
std::unique_ptr<DeviceEvents> MakeDeviceEvents(DeviceTree& tree, const std::string& root);

// Hands events from a source's thread to whichever thread drains the queue. Thread-safe.
// The queue must outlive every source its sink was given to (or those sources be stopped).
class DeviceEventQueue {
  public:
    // A sink that appends to this queue.
    DeviceEventSink Sink();
    void Push(const DeviceEvent& event);
    // The oldest event, waiting up to timeoutMs for one; nothing when none came in time.
    std::optional<DeviceEvent> Take(std::uint32_t timeoutMs);
    // Every queued event, oldest first, without waiting.
    std::vector<DeviceEvent> Drain();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<DeviceEvent> events_;
};

}  // namespace platform
