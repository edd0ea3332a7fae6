// Device events from the kernel through a udev monitor: ttys and USB interfaces coming and
// going on the real tree. An emergency-download interface with no tty is told once it has
// stayed so for the settle time (TtyLessInterfaces); the thread waits for that in its poll.

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/device_events.h"
#include "platform/device_names.h"
#include "platform/files.h"
#include "platform/tty_less_interfaces.h"

namespace platform {
namespace {

// The kernel's INTERFACE property of a fastboot interface: class/subclass/protocol in decimal.
constexpr const char* kFastbootInterfaceProperty = "255/66/3";
// The same of an emergency-download device's bulk interface.
constexpr const char* kEmergencyInterfaceProperty = "255/255/255";

// True for the kernel's PRODUCT property ("5c6/9008/0": vendor/product/release in hexadecimal)
// of an emergency-download device.
bool IsEmergencyProduct(const char* product) {
    if (product == nullptr)
        return false;
    const std::string_view text(product);
    const auto slash = text.find('/');
    // Without a first slash the search starts at npos and finds nothing; adding 1 to npos would
    // wrap to 0 and search from the beginning.
    const auto second = text.find('/', slash == std::string_view::npos ? slash : slash + 1);
    if (slash == std::string_view::npos || second == std::string_view::npos)
        return false;
    unsigned vendor = 0;
    unsigned id = 0;
    const char* begin = text.data();
    const auto v = std::from_chars(begin, begin + slash, vendor, 16);
    const auto p = std::from_chars(begin + slash + 1, begin + second, id, 16);
    // from_chars stops at the first character that is not a hex digit, so each end pointer must
    // reach its slash. "5c6/9008/0" passes, while "5c6x/9008/0" stops early at the x and is
    // refused.
    return v.ec == std::errc() && v.ptr == begin + slash && p.ec == std::errc() &&
           p.ptr == begin + second && vendor == 0x05c6 && id == 0x9008;
}

using SteadyClock = std::chrono::steady_clock;

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// One thread polls the monitor and an eventfd, translates device records and calls the sink. Start
// and Stop serialize on mutex_; arrived_ and ttyLess_ are used by the thread alone and need no
// lock.
class UdevDeviceEvents : public DeviceEvents {
  public:
    UdevDeviceEvents(UdevPtr<udev> context, UdevPtr<udev_monitor> monitor, int wakeFd,
                     std::chrono::milliseconds settle)
        : context_(std::move(context)),
          monitor_(std::move(monitor)),
          wakeFd_(wakeFd),
          ttyLess_(settle) {}
    ~UdevDeviceEvents() override {
        // The thread must have ended before wakeFd_ is closed, since it polls that descriptor.
        Stop();
        ::close(wakeFd_);
    }

    bool Start(DeviceEventSink sink) override {
        std::lock_guard lock(mutex_);
        // A joinable thread marks the source as started. After a Stop from inside the sink it
        // stays joinable, so Start is refused until a Stop from another thread has joined it.
        if (thread_.joinable() || !sink)
            return false;
        sink_ = std::move(sink);
        // The monitor was already receiving before this object was built, so a change that comes
        // before the thread's first poll waits in its socket.
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    void Stop() override {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable())
            return;
        std::uint64_t one = 1;
        // The eventfd stays readable until it is drained, so the request is not lost when the
        // thread is busy in the sink.
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        // A thread cannot join itself. Run delivers the rest of its current batch, then sees the
        // wake at its next poll and ends.
        if (thread_.get_id() == std::this_thread::get_id())
            return;  // asked from the sink
        thread_.join();
        std::uint64_t drained;
        // Resets the counter to zero; otherwise the thread of a later Start would see the old wake
        // and end at once.
        while (::read(wakeFd_, &drained, sizeof drained) < 0 && errno == EINTR) {
        }
    }

  private:
    void Run() {
        int monitorFd = udev_monitor_get_fd(monitor_.get());
        for (;;) {
            pollfd fds[2] = {{monitorFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int ready = ::poll(fds, 2, PollTimeoutMs());
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Tested before the monitor, so a stop request wins over device events that are still
            // waiting.
            if (fds[1].revents != 0)
                return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                return;
            std::vector<DeviceEvent> events;
            if (fds[0].revents & POLLIN) {
                // Takes one device per round. If more are queued, the monitor stays readable and
                // the next poll returns at once.
                UdevPtr<udev_device> device(udev_monitor_receive_device(monitor_.get()));
                if (device)
                    Translate(device.get(), events);
            }
            // Runs after a timeout as well, which is how a waiting interface gets told when no
            // device event comes. It follows Translate so that a tty received in this round is
            // known before the waits are judged.
            ttyLess_.Settle(SteadyClock::now(), events);
            for (const DeviceEvent& event : events)
                sink_(event);
        }
    }

    // Until the next waiting interface settles; for ever when none waits.
    int PollTimeoutMs() const {
        const auto next = ttyLess_.NextSettle();
        if (!next)
            return -1;
        // Rounded up: 0.4 ms left becomes 1 ms, where rounding down to 0 would make the loop spin
        // until the time is reached.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now()).count();
        // A wait already over gives 0 and not a negative number, which poll would take as endless.
        // Waking early at the 60000 ms cap does no harm, as the next round computes the rest
        // again.
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
    }

    // Appends what one device record means for the subscriber, which may be nothing. Actions other
    // than add and remove are dropped.
    void Translate(udev_device* device, std::vector<DeviceEvent>& events) {
        const char* action = udev_device_get_action(device);
        const char* subsystem = udev_device_get_subsystem(device);
        const char* path = udev_device_get_syspath(device);
        if (action == nullptr || subsystem == nullptr || path == nullptr)
            return;
        DeviceEvent event;
        if (std::strcmp(action, "add") == 0) {
            event.change = DeviceEvent::Change::kArrival;
        } else if (std::strcmp(action, "remove") == 0) {
            event.change = DeviceEvent::Change::kRemoval;
        } else {
            return;
        }
        const bool arrival = event.change == DeviceEvent::Change::kArrival;
        if (std::strcmp(subsystem, "tty") == 0) {
            const char* name = udev_device_get_sysname(device);
            auto port = name != nullptr ? ComPortNameOfTty(name) : std::nullopt;
            // A tty without a COM name is ignored altogether, and ttyLess_ does not hear of it
            // either.
            if (!port)
                return;
            // The tty is the phone's port: its tty-less interface, if told, goes first.
            if (arrival) {
                ttyLess_.TtyAdded(path, events);
            } else {
                ttyLess_.TtyRemoved(path, SteadyClock::now());
            }
            event.kind = DeviceEvent::Kind::kSerialPort;
            event.name = *port;
            events.push_back(event);
            return;
        }
        const char* type = udev_device_get_devtype(device);
        if (std::strcmp(subsystem, "usb") != 0 || type == nullptr ||
            std::strcmp(type, "usb_interface") != 0) {
            return;
        }
        const char* interface = udev_device_get_property_value(device, "INTERFACE");
        if (arrival && interface != nullptr &&
            std::strcmp(interface, kEmergencyInterfaceProperty) == 0 &&
            IsEmergencyProduct(udev_device_get_property_value(device, "PRODUCT"))) {
            // No event is made here; the arrival is left to ttyLess_, which Run asks through
            // Settle.
            ttyLess_.InterfaceAdded(path, SteadyClock::now());
            return;
        }
        // Called for any removed USB interface, because a removal may lack the properties that
        // would identify it. The fastboot test below still follows.
        if (!arrival)
            ttyLess_.InterfaceRemoved(path, events);
        bool fastboot =
            interface != nullptr && std::strcmp(interface, kFastbootInterfaceProperty) == 0;
        event.kind = DeviceEvent::Kind::kFastbootInterface;
        event.name = path;
        // A removal reports what was reported arriving, even when its properties are gone.
        if (arrival) {
            if (!fastboot)
                return;
            // Remembers the path so that its removal is recognized without properties. An
            // interface present before Start is not in the set, so its removal is reported only if
            // INTERFACE still reads "255/66/3".
            arrived_.insert(event.name);
        } else if (arrived_.erase(event.name) == 0 && !fastboot) {
            return;
        }
        events.push_back(event);
    }

    UdevPtr<udev> context_;
    UdevPtr<udev_monitor> monitor_;
    int wakeFd_;
    std::mutex mutex_;
    DeviceEventSink sink_;
    std::set<std::string> arrived_;  // thread-owned
    TtyLessInterfaces ttyLess_;      // thread-owned
    std::thread thread_;
};

}  // namespace

// Each failure returns null, on which MakeDeviceEvents falls back to polling. What was created
// before the failure is released by its UdevPtr.
std::unique_ptr<DeviceEvents> MakeUdevDeviceEvents(std::uint32_t settleMs) {
    UdevPtr<udev> context(udev_new());
    if (!context)
        return nullptr;
    // Without a running udev daemon nothing is rebroadcast: listen to the kernel instead.
    const char* source = FileExists("/run/udev/control") ? "udev" : "kernel";
    UdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(context.get(), source));
    if (!monitor)
        return nullptr;
    // The filters are added before receiving is enabled, so that devices of other subsystems do
    // not fill the queue.
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_interface") <
            0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
        return nullptr;
    }
    // Non-blocking, so the draining read in Stop cannot hang on a zero counter.
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
        return nullptr;
    return std::make_unique<UdevDeviceEvents>(std::move(context), std::move(monitor), wakeFd,
                                              std::chrono::milliseconds(settleMs));
}

}  // namespace platform
