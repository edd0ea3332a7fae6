/*
 * Shows a virtual phone to a real USB host through the Linux gadget framework. Create builds the
 * gadget's configfs tree and mounts its FunctionFS, Bind gives it the identity of one phone mode
 * and connects it, and Unbind and Remove undo this in reverse order. While bound, a Relay of three
 * threads carries bytes between the endpoints and the phone's pty or socket. InstallGadgetSignal
 * must run before a Relay is stopped: SIGUSR1 is what gets its threads out of blocking calls, and
 * without a handler that signal ends the process.
 */
#include "sim/gadget_port.h"

#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/bytes.h"
#include "sim/unique_fd.h"

namespace sim {
namespace {

constexpr const char* kConfigRoot = "/sys/kernel/config/usb_gadget/";
constexpr std::uint16_t kFullSpeedPacket = 64;
constexpr std::uint16_t kHighSpeedPacket = 512;
// A phone's bulk pipe carries at most this much in one socket message.
constexpr std::size_t kMaxMessage = 64 * 1024;

void OnGadgetSignal(int) {}

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Appends 23 bytes: an interface descriptor of 9 and two bulk endpoint descriptors of 7. The
// interface's last byte is 1, the index of the name that FunctionFsStrings supplies.
void PutInterface(std::string& out, const GadgetLook& look, std::uint16_t packet) {
    std::vector<std::uint8_t> bytes = {
        9, 4, 0, 0, 2, look.interfaceClass, look.interfaceSubClass, look.interfaceProtocol, 1};
    // ep1 sends to the host, ep2 receives from it (FunctionFS numbers them in this order).
    for (std::uint8_t address : {std::uint8_t{0x81}, std::uint8_t{0x02}}) {
        bytes.insert(bytes.end(), {7, 5, address, 2});
        PutLe16(bytes, packet);
        bytes.push_back(0);
    }
    out.append(bytes.begin(), bytes.end());
}

}  // namespace

void InstallGadgetSignal() {
    struct sigaction action {};
    action.sa_handler = OnGadgetSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a blocked endpoint call returns EINTR
    ::sigaction(SIGUSR1, &action, nullptr);
}

// Modes without a case of their own get the default look. The four 9008 modes set no serial, and
// Bind writes a space for an empty one.
GadgetLook LookOf(PhoneMode mode, const std::string& port) {
    GadgetLook look;
    switch (mode) {
        case PhoneMode::kSahara:
        case PhoneMode::kDmss:
        case PhoneMode::kFirehose:
        case PhoneMode::kFirehoseUsb:
            look.vendor = 0x05C6;
            look.product = 0x9008;
            look.manufacturer = "Qualcomm CDMA Technologies MSM";
            look.productName = "QHSUSB__BULK";
            look.interfaceName = "Qualcomm HS-USB QDLoader 9008";
            break;
        case PhoneMode::kFastboot:
            look.vendor = 0x18D1;
            look.product = 0xD00D;
            look.manufacturer = "VARNEK";
            look.productName = "Android";
            look.serial = "VGADGET-" + port;
            look.interfaceSubClass = 0x42;
            look.interfaceProtocol = 0x03;
            look.interfaceName = "fastboot";
            break;
        default:
            look.vendor = 0x12D1;
            look.product = 0x1506;
            look.manufacturer = "VARNEK";
            look.productName = "VARNEK Mobile";
            look.serial = "VGADGET-" + port;
            look.interfaceName = "VARNEK PC UI Interface";
            break;
    }
    return look;
}

// The header is five 32-bit fields, hence 20, and its length field counts header and body: 20 + 2
// * 23 = 66. The body lists full speed before high speed, in the order of the two counts, and 3 is
// one interface plus two endpoints.
std::string FunctionFsDescriptors(const GadgetLook& look) {
    std::string body;
    PutInterface(body, look, kFullSpeedPacket);
    PutInterface(body, look, kHighSpeedPacket);
    std::vector<std::uint8_t> head;
    PutLe32(head, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    PutLe32(head, static_cast<std::uint32_t>(20 + body.size()));
    PutLe32(head, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    PutLe32(head, 3);  // descriptors per speed
    PutLe32(head, 3);
    return std::string(head.begin(), head.end()) + body;
}

// The length is 16 for the four fields, 2 for the language code, and the name with its closing
// zero: fastboot gives 16 + 2 + 9 = 27.
std::string FunctionFsStrings(const GadgetLook& look) {
    std::vector<std::uint8_t> bytes;
    PutLe32(bytes, FUNCTIONFS_STRINGS_MAGIC);
    PutLe32(bytes, static_cast<std::uint32_t>(16 + 2 + look.interfaceName.size() + 1));
    PutLe32(bytes, 1);  // strings
    PutLe32(bytes, 1);  // languages
    PutLe16(bytes, 0x0409);
    PutBytes(bytes, look.interfaceName.c_str(), look.interfaceName.size() + 1);
    return std::string(bytes.begin(), bytes.end());
}

// The three threads that carry one bound gadget: control requests and events on ep0, the
// host's bytes from ep2 to the phone, the phone's answers from the phone to ep1.
class GadgetPort::Relay {
  public:
    // socketLink: the phone is a bulk socket (one message per transfer), else a pty;
    // fastboot: its downloads are announced by DATA answers.
    Relay(UniqueFd ep0, UniqueFd in, UniqueFd out, UniqueFd phone, bool socketLink, bool fastboot)
        : ep0_(std::move(ep0)),
          in_(std::move(in)),
          out_(std::move(out)),
          phone_(std::move(phone)),
          socketLink_(socketLink),
          fastboot_(fastboot),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // The threads use the descriptors and the lock, so they must have ended before the members go.
    ~Relay() { Stop(); }

    void Start() {
        workers_[0].thread = std::thread([this] { Run(0, [this] { Control(); }); });
        workers_[1].thread = std::thread([this] { Run(1, [this] { FromHost(); }); });
        workers_[2].thread = std::thread([this] { Run(2, [this] { ToHost(); }); });
    }

    // Waits until the phone's answers so far have been taken by the host, at most ms.
    void Drain(std::uint32_t ms) {
        // The time limit keeps Unbind from hanging on a host that no longer reads.
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !sending_; });
    }

    // Raises stop_ first, so a thread that wakes up sees it. The eventfd ends ToHost's poll; it is
    // not read back, so it stays readable. A second call finds no joinable thread and waits for
    // nothing.
    void Stop() {
        stop_ = true;
        std::uint64_t one = 1;
        if (wake_)
            (void)!::write(wake_.Get(), &one, sizeof one);
        for (Worker& worker : workers_) {
            if (!worker.thread.joinable())
                continue;
            // A thread blocked in an endpoint call only returns when a signal interrupts it.
            std::unique_lock<std::mutex> guard(lock_);
            // The signal is sent again about every 20 ms, because one that lands between a
            // thread's test of stop_ and its system call interrupts nothing. The wait gives up
            // lock_, which Run needs to set done.
            while (!worker.done) {
                ::pthread_kill(worker.thread.native_handle(), SIGUSR1);
                changed_.wait_for(guard, std::chrono::milliseconds(20));
            }
            guard.unlock();
            worker.thread.join();
        }
    }

  private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    template <typename Body>
    void Run(int index, Body body) {
        body();
        std::lock_guard<std::mutex> guard(lock_);
        workers_[index].done = true;
        changed_.notify_all();
    }

    void SetSending(bool sending) {
        std::lock_guard<std::mutex> guard(lock_);
        sending_ = sending;
        changed_.notify_all();
    }

    // Answers setup requests and lets the other events pass. A request is finished inside the loop
    // before the next one is looked at, since ep0 carries one control transfer at a time.
    void Control() {
        usb_functionfs_event events[4];
        std::vector<std::uint8_t> data;
        while (!stop_) {
            ssize_t n = ::read(ep0_.Get(), events, sizeof events);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return;
            }
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
                if (events[i].type != FUNCTIONFS_SETUP)
                    continue;
                const usb_ctrlrequest& setup = events[i].u.setup;
                std::uint16_t length = setup.wLength;
                if (setup.bRequestType & 0x80) {
                    // Nothing to report: stall (a read on an IN request halts ep0).
                    (void)!::read(ep0_.Get(), nullptr, 0);
                } else {
                    data.resize(length);
                    (void)!::read(ep0_.Get(), data.data(), length);  // takes and acks it
                }
            }
        }
    }

    // The host's bulk OUT transfers. Reads are never longer than the data still owed in a
    // fastboot download, or one packet otherwise: a read asking for more would wait for a
    // short packet that a transfer ending on a packet boundary never sends.
    void FromHost() {
        std::vector<std::uint8_t> buffer(kMaxMessage);
        while (!stop_) {
            std::size_t want = kHighSpeedPacket;
            std::uint64_t left = dataLeft_.load();
            // After DATA00020064 the phone is owed 131172 bytes: the reads ask for 65536, 65536
            // and 100 if the first two are filled, then for single packets again.
            if (fastboot_ && left > 0)
                want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxMessage));
            ssize_t n = ::read(out_.Get(), buffer.data(), want);
            if (n < 0) {
                if (stop_)
                    return;
                if (errno == EINTR)
                    continue;
                // Disabled by the host (ESHUTDOWN) or not yet enabled: the next read waits for
                // the endpoint to come back.
                std::unique_lock<std::mutex> guard(lock_);
                // The short wait keeps a disabled endpoint from turning this loop into a busy one.
                changed_.wait_for(guard, std::chrono::milliseconds(10));
                continue;
            }
            if (socketLink_) {
                // The count drops before the bytes are sent on, so this store can't overwrite the
                // count of a DATA answer that these bytes bring about. More bytes than owed leave
                // 0, not a wrapped number.
                std::uint64_t was = dataLeft_.load();
                dataLeft_ = was > static_cast<std::uint64_t>(n) ? was - n : 0;
                if (::send(phone_.Get(), buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) <
                    0) {
                    return;  // the phone left
                }
            } else {
                const std::uint8_t* p = buffer.data();
                std::size_t length = static_cast<std::size_t>(n);
                while (length > 0 && !stop_) {
                    ssize_t put = ::write(phone_.Get(), p, length);
                    if (put < 0 && errno == EINTR)
                        continue;
                    if (put <= 0)
                        return;  // the phone left
                    p += put;
                    length -= static_cast<std::size_t>(put);
                }
            }
        }
    }

    // The phone's answers. A bulk IN write whose length is a whole number of packets would
    // leave the host waiting for a short packet, so such a run goes as two writes.
    void ToHost() {
        std::vector<std::uint8_t> buffer(kMaxMessage);
        while (!stop_) {
            pollfd fds[2] = {{phone_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (stop_ || (fds[1].revents & POLLIN))
                return;
            // Input is looked at before hangup, so what the phone sent before it left still goes
            // to the host.
            if (!(fds[0].revents & POLLIN)) {
                if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
                    return;  // the phone left the bus
                continue;
            }
            // Set before the message is taken, so Drain does not see an idle relay while this
            // thread holds a message. The ways out below clear it again, or Drain would wait its
            // full time.
            SetSending(true);
            ssize_t n = socketLink_
                            ? ::recv(phone_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT)
                            : ::read(phone_.Get(), buffer.data(), buffer.size());
            if (n <= 0) {
                SetSending(false);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                return;
            }
            std::size_t length = static_cast<std::size_t>(n);
            // The count must be stored before the answer goes to the host, since the host may
            // start its download as soon as it has read DATA. The eight hex digits are copied into
            // a string because strtoull needs an end: DATA00001000 gives 4096.
            if (fastboot_ && length >= 12 && std::memcmp(buffer.data(), "DATA", 4) == 0) {
                std::string digits(reinterpret_cast<const char*>(buffer.data()) + 4, 8);
                dataLeft_ = std::strtoull(digits.c_str(), nullptr, 16);
            }
            std::size_t first = length;
            // 1024 bytes go as 1023 and 1, and both writes end in a short packet. 1000 bytes go
            // whole, and the second SendToHost has a length of 0 and writes nothing.
            if (length % kHighSpeedPacket == 0)
                first = length - 1;
            bool sent = SendToHost(buffer.data(), first) &&
                        SendToHost(buffer.data() + first, length - first);
            SetSending(false);
            if (!sent)
                return;
        }
    }

    // True when the full length went out and no stop was asked for. A write may take part of it,
    // and a reconfigured endpoint is retried for as long as stop_ is clear.
    bool SendToHost(const std::uint8_t* data, std::size_t length) {
        while (length > 0 && !stop_) {
            ssize_t n = ::write(in_.Get(), data, length);
            if (n < 0) {
                if (errno == EINTR || errno == ESHUTDOWN || errno == EAGAIN) {
                    // Interrupted or the host reconfigured the device: try again.
                    if (stop_)
                        return false;
                    std::unique_lock<std::mutex> guard(lock_);
                    changed_.wait_for(guard, std::chrono::milliseconds(10));
                    continue;
                }
                return false;
            }
            data += n;
            length -= static_cast<std::size_t>(n);
        }
        return !stop_;
    }

    UniqueFd ep0_;
    UniqueFd in_;
    UniqueFd out_;
    UniqueFd phone_;
    bool socketLink_;
    bool fastboot_;
    UniqueFd wake_;
    std::atomic<bool> stop_{false};
    // Bytes of a fastboot download still to come from the host: ToHost sets it and FromHost counts
    // it down.
    std::atomic<std::uint64_t> dataLeft_{0};
    // Guards sending_ and the workers' done flags; changed_ announces changes of both.
    std::mutex lock_;
    std::condition_variable changed_;
    bool sending_ = false;
    Worker workers_[3];
};

GadgetPort::GadgetPort(std::string name, std::string udc, std::string mountDir)
    : name_(std::move(name)),
      udc_(std::move(udc)),
      mountDir_(std::move(mountDir)),
      gadgetDir_(kConfigRoot + name_) {}

GadgetPort::~GadgetPort() {
    Unbind(false);
    Remove();
}

bool GadgetPort::WriteAttr(const std::string& relative, const std::string& value,
                           std::string* error) {
    std::string path = gadgetDir_ + "/" + relative;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || !WriteAll(fd.Get(), value.data(), value.size())) {
        if (error)
            *error = Errno("cannot write " + path);
        return false;
    }
    return true;
}

// Directories left from an earlier run are taken over, as EEXIST counts as success. On failure the
// parts made so far stay for Remove.
bool GadgetPort::Create(std::string* error) {
    auto makeDir = [&](const std::string& path) {
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            if (error)
                *error = Errno("cannot make " + path);
            return false;
        }
        return true;
    };
    const std::string function = gadgetDir_ + "/functions/ffs." + name_;
    const std::string config = gadgetDir_ + "/configs/c.1";
    if (!makeDir(gadgetDir_))
        return false;
    // Set as soon as the first directory exists, so Remove also clears a half-built tree.
    created_ = true;
    if (!makeDir(gadgetDir_ + "/strings/0x409") || !makeDir(config) ||
        !makeDir(config + "/strings/0x409") || !makeDir(function) ||
        !WriteAttr("bcdUSB", "0x0200", error) || !WriteAttr("bcdDevice", "0x0100", error) ||
        !WriteAttr("configs/c.1/MaxPower", "100", error) ||
        !WriteAttr("configs/c.1/strings/0x409/configuration", "phone", error)) {
        return false;
    }
    std::string link = config + "/ffs." + name_;
    if (::symlink(function.c_str(), link.c_str()) != 0 && errno != EEXIST) {
        if (error)
            *error = Errno("cannot link " + link);
        return false;
    }
    if (!makeDir(mountDir_))
        return false;
    // The mount source is name_, the part after ffs. in the function's directory, by which
    // FunctionFS finds its instance.
    if (::mount(name_.c_str(), mountDir_.c_str(), "functionfs", 0, nullptr) != 0) {
        if (error)
            *error = Errno("cannot mount FunctionFS " + name_ + " on " + mountDir_);
        return false;
    }
    mounted_ = true;
    return true;
}

bool GadgetPort::Bind(PhoneMode mode, const std::string& ttyPath, const std::string& socketPath,
                      std::string* error) {
    // An earlier mode must release ep0 and the UDC before a new set of descriptors can be written.
    Unbind(false);
    const GadgetLook look = LookOf(mode, name_);
    char id[16];
    std::snprintf(id, sizeof id, "0x%04x", look.vendor);
    if (!WriteAttr("idVendor", id, error))
        return false;
    std::snprintf(id, sizeof id, "0x%04x", look.product);
    // A serial of one space replaces the one an earlier mode may have left; an empty value would
    // give the attribute nothing to store.
    if (!WriteAttr("idProduct", id, error) ||
        !WriteAttr("strings/0x409/manufacturer", look.manufacturer, error) ||
        !WriteAttr("strings/0x409/product", look.productName, error) ||
        !WriteAttr("strings/0x409/serialnumber", look.serial.empty() ? " " : look.serial, error)) {
        return false;
    }

    const std::string ep0Path = mountDir_ + "/ep0";
    UniqueFd ep0(::open(ep0Path.c_str(), O_RDWR | O_CLOEXEC));
    const std::string descriptors = FunctionFsDescriptors(look);
    const std::string strings = FunctionFsStrings(look);
    // FunctionFS wants the descriptors first and the strings second, and makes ep1 and ep2 when it
    // has both, so the opens below can't come earlier.
    if (!ep0 || !WriteAll(ep0.Get(), descriptors.data(), descriptors.size()) ||
        !WriteAll(ep0.Get(), strings.data(), strings.size())) {
        if (error)
            *error = Errno("cannot set up " + ep0Path);
        return false;
    }
    UniqueFd in(::open((mountDir_ + "/ep1").c_str(), O_RDWR | O_CLOEXEC));
    UniqueFd out(::open((mountDir_ + "/ep2").c_str(), O_RDWR | O_CLOEXEC));
    if (!in || !out) {
        if (error)
            *error = Errno("cannot open the endpoints in " + mountDir_);
        return false;
    }

    const bool fastboot = mode == PhoneMode::kFastboot;
    const bool socketLink = fastboot || mode == PhoneMode::kFirehoseUsb;
    UniqueFd phone;
    if (socketLink) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath.size() >= sizeof address.sun_path) {
            if (error)
                *error = "socket path too long: " + socketPath;
            return false;
        }
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        // SOCK_SEQPACKET keeps message borders, so one recv in ToHost yields one message of the
        // phone.
        phone.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (!phone ||
            ::connect(phone.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (error)
                *error = Errno("cannot connect to " + socketPath);
            return false;
        }
    } else {
        phone.Reset(::open(ttyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        // Raw mode stops the terminal layer from echoing or rewriting bytes such as CR and LF,
        // which would spoil binary data.
        termios raw{};
        if (!phone || ::tcgetattr(phone.Get(), &raw) != 0) {
            if (error)
                *error = Errno("cannot open " + ttyPath);
            return false;
        }
        ::cfmakeraw(&raw);
        ::tcsetattr(phone.Get(), TCSANOW, &raw);
    }

    relay_ = std::make_unique<Relay>(std::move(ep0), std::move(in), std::move(out),
                                     std::move(phone), socketLink, fastboot);
    // The threads run before the UDC is written, because that write makes the device visible and
    // the host's first requests may follow at once. If it fails, dropping the relay ends them
    // again.
    relay_->Start();
    if (!WriteAttr("UDC", udc_, error)) {
        relay_.reset();
        return false;
    }
    bound_ = true;
    mode_ = mode;
    return true;
}

// Detaches from the host first and ends the relay second. With nothing bound it writes nothing, so
// Bind and the destructor can call it without asking.
void GadgetPort::Unbind(bool drain, std::uint32_t drainMs) {
    if (relay_ && drain && bound_)
        relay_->Drain(drainMs);
    if (bound_)
        WriteAttr("UDC", "\n", nullptr);
    bound_ = false;
    mode_ = PhoneMode::kEmpty;
    relay_.reset();  // closing ep0 clears the function's descriptors for the next mode
}

// Takes the tree down from the inside out: configfs doesn't remove a configuration that still
// holds a link. Results are ignored, so a part that Create did not get to is passed over. Call
// Unbind first. mountDir_ goes too if it is empty.
void GadgetPort::Remove() {
    if (mounted_)
        ::umount2(mountDir_.c_str(), MNT_DETACH);
    mounted_ = false;
    if (!created_)
        return;
    ::unlink((gadgetDir_ + "/configs/c.1/ffs." + name_).c_str());
    ::rmdir((gadgetDir_ + "/configs/c.1/strings/0x409").c_str());
    ::rmdir((gadgetDir_ + "/configs/c.1").c_str());
    ::rmdir((gadgetDir_ + "/functions/ffs." + name_).c_str());
    ::rmdir((gadgetDir_ + "/strings/0x409").c_str());
    ::rmdir(gadgetDir_.c_str());
    ::rmdir(mountDir_.c_str());
    created_ = false;
}

}  // namespace sim
