// Device events from the kernel through a udev monitor: ttys and USB interfaces coming and
// going on the real tree.

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "platform/device_events.h"
#include "platform/device_names.h"
#include "platform/files.h"

namespace platform {
namespace {

// The kernel's INTERFACE property of a fastboot interface: class/subclass/protocol in decimal.
constexpr const char* kFastbootInterfaceProperty = "255/66/3";

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

class UdevDeviceEvents : public DeviceEvents {
  public:
    UdevDeviceEvents(UdevPtr<udev> context, UdevPtr<udev_monitor> monitor, int wakeFd)
        : context_(std::move(context)), monitor_(std::move(monitor)), wakeFd_(wakeFd) {}
    ~UdevDeviceEvents() override {
        Stop();
        ::close(wakeFd_);
    }

    bool Start(DeviceEventSink sink) override {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() || !sink)
            return false;
        sink_ = std::move(sink);
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    void Stop() override {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable())
            return;
        std::uint64_t one = 1;
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        if (thread_.get_id() == std::this_thread::get_id())
            return;  // asked from the sink
        thread_.join();
        std::uint64_t drained;
        while (::read(wakeFd_, &drained, sizeof drained) < 0 && errno == EINTR) {
        }
    }

  private:
    void Run() {
        int monitorFd = udev_monitor_get_fd(monitor_.get());
        for (;;) {
            pollfd fds[2] = {{monitorFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            UdevPtr<udev_device> device(udev_monitor_receive_device(monitor_.get()));
            if (!device)
                continue;
            if (auto event = Translate(device.get()))
                sink_(*event);
        }
    }

    std::optional<DeviceEvent> Translate(udev_device* device) {
        const char* action = udev_device_get_action(device);
        const char* subsystem = udev_device_get_subsystem(device);
        if (action == nullptr || subsystem == nullptr)
            return std::nullopt;
        DeviceEvent event;
        if (std::strcmp(action, "add") == 0) {
            event.change = DeviceEvent::Change::kArrival;
        } else if (std::strcmp(action, "remove") == 0) {
            event.change = DeviceEvent::Change::kRemoval;
        } else {
            return std::nullopt;
        }
        if (std::strcmp(subsystem, "tty") == 0) {
            const char* name = udev_device_get_sysname(device);
            auto port = name != nullptr ? ComPortNameOfTty(name) : std::nullopt;
            if (!port)
                return std::nullopt;
            event.kind = DeviceEvent::Kind::kSerialPort;
            event.name = *port;
            return event;
        }
        const char* type = udev_device_get_devtype(device);
        const char* path = udev_device_get_syspath(device);
        if (std::strcmp(subsystem, "usb") != 0 || type == nullptr || path == nullptr ||
            std::strcmp(type, "usb_interface") != 0) {
            return std::nullopt;
        }
        const char* interface = udev_device_get_property_value(device, "INTERFACE");
        bool fastboot =
            interface != nullptr && std::strcmp(interface, kFastbootInterfaceProperty) == 0;
        event.kind = DeviceEvent::Kind::kFastbootInterface;
        event.name = path;
        // A removal reports what was reported arriving, even when its properties are gone.
        if (event.change == DeviceEvent::Change::kArrival) {
            if (!fastboot)
                return std::nullopt;
            arrived_.insert(event.name);
        } else if (arrived_.erase(event.name) == 0 && !fastboot) {
            return std::nullopt;
        }
        return event;
    }

    UdevPtr<udev> context_;
    UdevPtr<udev_monitor> monitor_;
    int wakeFd_;
    std::mutex mutex_;
    DeviceEventSink sink_;
    std::set<std::string> arrived_;  // thread-owned
    std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceEvents> MakeUdevDeviceEvents() {
    UdevPtr<udev> context(udev_new());
    if (!context)
        return nullptr;
    // Without a running udev daemon nothing is rebroadcast: listen to the kernel instead.
    const char* source = FileExists("/run/udev/control") ? "udev" : "kernel";
    UdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(context.get(), source));
    if (!monitor)
        return nullptr;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_interface") <
            0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
        return nullptr;
    }
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
        return nullptr;
    return std::make_unique<UdevDeviceEvents>(std::move(context), std::move(monitor), wakeFd);
}

}  // namespace platform
