/*
 * Simulates the device side of one phone on a USB bus. Enumerate makes the endpoint a host will
 * open (a pty or a Unix socket), lists the device in the USB tree and builds the protocol objects
 * for the mode; Depart undoes all of it. In between, the owner's poll loop drives the phone
 * through CollectPoll, OnReady, TimeoutMs and OnTimer: bytes read go to the object for the current
 * stage, and answers come back through Send into a timed queue that Flush empties. Reboot only
 * marks the phone as leaving, and MaybeLeave acts on it once the queue is empty and the host has
 * read the answer or run out of time.
 */
#include "sim/phone.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "sim/dmss_rom.h"
#include "sim/fastboot_bootloader.h"
#include "sim/firehose_programmer.h"
#include "sim/firehose_rom.h"
#include "sim/sahara_rom.h"
#include "sim/streaming_programmer.h"
#include "sim/usb_tree.h"

namespace sim {
namespace {

// Hosts often flush a port right after opening it; the Hello waits until that is over.
constexpr std::uint32_t kHelloSettleMs = 50;
// How long a resetting phone waits for the host to read its last answer.
constexpr std::uint32_t kLeaveGraceMs = 500;
// Bounds the bytes waiting in out_. An answer that would pass it is dropped whole, so the host
// gets no cut answers.
constexpr std::size_t kMaxQueued = 1u << 20;
// Ends a read loop that a fast sender could otherwise keep going, so the caller's poll loop gets
// its turn.
constexpr int kMaxMessagesPerWake = 32;

// Real time, for waits that depend on the host process itself: the Hello delay and the leave
// grace.
std::uint32_t RealTick() {
    return platform::SystemClock().TickCount();
}
// The clock from the host's options, which may run apart from real time; slow answers and reboots
// are timed with it. Do not compare its ticks with those of RealTick.
std::uint32_t PhoneTick(const PhoneHost& host) {
    return host.Options().Clock().TickCount();
}
// The signed difference keeps the order right when the 32-bit counter wraps: due 0xFFFFFFF0 and
// now 0x10 give 32, so it is due. This holds while the two times are less than 2^31 ms apart.
bool Due(std::uint32_t due, std::uint32_t now) {
    return static_cast<std::int32_t>(now - due) >= 0;
}
// Clamped at zero because poll takes a negative timeout as waiting forever.
int Until(std::uint32_t due, std::uint32_t now) {
    auto left = static_cast<std::int32_t>(due - now);
    return left < 0 ? 0 : left;
}

// On failure the descriptors may be left half set; the caller resets both.
bool OpenPty(UniqueFd& master, UniqueFd& slave, std::string& slavePath, std::string* error) {
    master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    char name[128] = {};
    if (!master || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0 ||
        ::ptsname_r(master.Get(), name, sizeof name) != 0) {
        if (error)
            *error = std::string("cannot make a pty: ") + std::strerror(errno);
        return false;
    }
    // Raw from the start, so nothing the phone sends before the host sets its mode is echoed
    // or changed. Mode requests on the master act on the slave.
    termios mode{};
    if (::tcgetattr(master.Get(), &mode) == 0) {
        ::cfmakeraw(&mode);
        // CLOCAL ignores the modem lines, so opening the slave does not wait for a carrier.
        mode.c_cflag |= CLOCAL | CREAD;
        ::cfsetspeed(&mode, B115200);
        ::tcsetattr(master.Get(), TCSANOW, &mode);
    }
    slavePath = name;
    // The phone holds the slave open too. Otherwise the master would report a hangup whenever no
    // host has the port open, and HostHasRead and OnHostClose need this descriptor to reach the
    // host's input queue.
    slave.Reset(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave) {
        if (error)
            *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Returns an empty descriptor on failure, with the reason in error.
UniqueFd Listen(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= leaves room for the closing NUL: with the 108 bytes Linux gives sun_path, the longest
    // path is 107 characters.
    if (path.size() >= sizeof address.sun_path) {
        if (error)
            *error = "socket path too long: " + path;
        return UniqueFd();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message borders, so one send by the host is one receive here. The
    // unlink that follows clears a socket file left at this path, which would make bind fail.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::unlink(path.c_str());
    if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), 4) != 0) {
        if (error)
            *error = "cannot listen on " + path + ": " + std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

}  // namespace

// The phone is not on the bus until Plug is called.
Phone::Phone(PhoneHost& host, PortSlot slot, PhoneSetup setup, Faults faults, PhoneRecord& record)
    : host_(host),
      slot_(std::move(slot)),
      setup_(setup),
      faults_(std::move(faults)),
      record_(record) {
    ttyName_ = "ttyUSB" + std::to_string(slot_.ttyIndex);
}

// Depart uses the host and the record, so both must outlive the phone.
Phone::~Phone() {
    if (state_ == State::kOnBus)
        Depart("station stops");
}

void Phone::Note(const std::string& text) {
    record_.Note(text);
}

// Mode and device number are derived from state_, so set state_ before calling this. A rebooting
// phone is published as plugged, but with no mode and devnum -1.
void Phone::Publish(const std::string& event) {
    status_.plugged = state_ != State::kGone;
    status_.mode = state_ == State::kOnBus ? mode_ : PhoneMode::kEmpty;
    status_.devnum = state_ == State::kOnBus ? devnum_ : -1;
    host_.Publish(slot_.id, status_, event);
}

// A failure publishes no event; the caller learns of it from the result and error.
bool Phone::Plug(std::string* error) {
    Note("plugged in as " + std::string(PhoneModeName(setup_.mode)));
    if (!Enumerate(setup_.mode, error)) {
        Note("cannot come onto the bus: " + (error ? *error : std::string()));
        state_ = State::kGone;
        return false;
    }
    return true;
}

// Works in any state. For a rebooting phone, which has already given up its endpoint and number,
// setting kGone is what cancels the return, since OnTimer then does nothing.
void Phone::Unplug(const std::string& reason) {
    if (state_ == State::kOnBus)
        Depart(reason);
    state_ = State::kGone;
    Note("unplugged");
    Publish("down " + slot_.id + " " + reason);
}

// Serves both the first plug and the return from a reboot. Resources are taken in the order
// number, endpoint, tree entry, storage, and each failure gives back what was taken before it.
bool Phone::Enumerate(PhoneMode mode, std::string* error) {
    UsbTree& tree = host_.Tree();
    devnum_ = tree.AllocateDevnum();
    if (devnum_ < 0) {
        if (error)
            *error = "no free device number on the bus";
        return false;
    }
    UsbDeviceSpec device;
    device.portPath = slot_.id;
    device.bus = bus_;
    device.devnum = devnum_;
    // These two modes talk over a Unix socket; the others get a pty behind a ttyUSB name.
    const bool socket = mode == PhoneMode::kFastboot || mode == PhoneMode::kFirehoseUsb;
    const bool serial = !socket;
    std::string failure;
    if (serial) {
        std::string slavePath;
        if (!OpenPty(master_, slave_, slavePath, &failure) ||
            !tree.LinkDevNode(ttyName_, slavePath, &failure)) {
            master_.Reset();
            slave_.Reset();
            tree.ReleaseDevnum(devnum_);
            if (error)
                *error = failure;
            return false;
        }
        hostOpens_ = 0;
        // The watch starts after OpenPty has opened the slave, so the phone's own open is not
        // counted as the host's. A normal-mode port has no watch, and Flush then writes without
        // asking whether it is open.
        if (mode != PhoneMode::kNormal)
            watch_ = host_.WatchOpens(slavePath, this);
        status_.ttyPath = tree.Root() + "/dev/" + ttyName_;
        status_.socketPath.clear();
    } else {
        socketPath_ = host_.SocketPath(slot_.id, devnum_);
        listen_ = Listen(socketPath_, &failure);
        if (!listen_) {
            tree.ReleaseDevnum(devnum_);
            if (error)
                *error = failure;
            return false;
        }
        status_.socketPath = socketPath_;
        status_.ttyPath.clear();
    }

    switch (mode) {
        case PhoneMode::kSahara:
        case PhoneMode::kDmss:
        case PhoneMode::kFirehose:
        case PhoneMode::kFirehoseUsb:
            device.vendor = 0x05C6;
            device.product = 0x9008;
            device.manufacturer = "Qualcomm CDMA Technologies MSM";
            device.productName = "QHSUSB__BULK";
            // With no tty bound (no qcserial) only the bulk interface is there.
            if (socket) {
                // The last two strings tie an interface to its endpoint: a tty name or a socket
                // path. Both are empty for interfaces that are listed but not served.
                device.interfaces.push_back({0xFF, 0xFF, 0xFF, "", "", socketPath_});
            } else {
                device.interfaces.push_back(
                    {0xFF, 0xFF, 0xFF, "Qualcomm HS-USB QDLoader 9008", ttyName_, ""});
            }
            break;
        case PhoneMode::kFastboot:
            device.vendor = 0x18D1;
            device.product = 0xD00D;
            device.manufacturer = "VARNEK";
            device.productName = "Android";
            device.serial = "VSIM-1-" + slot_.id;
            device.interfaces.push_back({0xFF, 0x42, 0x03, "fastboot", "", socketPath_});
            break;
        default:
            device.vendor = 0x12D1;
            device.product = 0x1506;
            device.manufacturer = "VARNEK";
            device.productName = "VARNEK Mobile";
            device.serial = "VSIM-1-" + slot_.id;
            {
                // "PC UI" is the name a Windows driver gives the port; on Linux a function has
                // only its own interface string, which many phones leave out.
                auto label = [this](const char* name) { return faults_.unnamed ? "" : name; };
                device.interfaces.push_back({0x08, 0x06, 0x50, label("Mass Storage"), "", ""});
                device.interfaces.push_back(
                    {0xFF, 0xFF, 0xFF, label("VARNEK PC UI Interface"), ttyName_, ""});
                device.interfaces.push_back({0xFF, 0x42, 0x01, label("ADB Interface"), "", ""});
            }
            break;
    }
    // Comes after the tty link or the listening socket exists, so a host that reacts to the new
    // device can open it at once.
    if (!tree.Add(device, &failure)) {
        if (serial)
            tree.UnlinkDevNode(ttyName_);
        if (watch_ >= 0)
            host_.Unwatch(watch_);
        watch_ = -1;
        master_.Reset();
        slave_.Reset();
        listen_.Reset();
        if (!socketPath_.empty())
            ::unlink(socketPath_.c_str());
        tree.ReleaseDevnum(devnum_);
        if (error)
            *error = failure;
        return false;
    }

    // storageOpen_ outlives Depart, so the storage is opened once and stays open across reboots.
    // By now the device is in the tree, which is why a failure here goes through Depart.
    if ((mode == PhoneMode::kFirehose || mode == PhoneMode::kFirehoseUsb) && !storageOpen_) {
        if (!storage_.Open(host_.Options().storage, record_.Folder(), &failure)) {
            Depart("no storage");
            if (error)
                *error = failure;
            return false;
        }
        storageOpen_ = true;
    }
    mode_ = mode;
    state_ = State::kOnBus;
    leaving_ = false;
    // Makes ReadConnection pass socket data to FeedSerial, so the same Firehose objects serve both
    // links.
    socketLink_ = mode == PhoneMode::kFirehoseUsb;
    deframer_.Reset();
    // Starting marks for FeedSerial, which reports a bad frame when a counter differs from them.
    badCrcSeen_ = deframer_.DroppedBadCrc();
    oversizeSeen_ = deframer_.DroppedOversize();
    std::uint32_t imageId = faults_.imageId.value_or(host_.Options().imageId);
    switch (mode) {
        case PhoneMode::kSahara:
            sahara_ = std::make_unique<SaharaRom>(*this, imageId, faults_);
            // The programmer is built now but gets no data until FeedSerial sees the ROM report it
            // running.
            programmer_ = std::make_unique<StreamingProgrammer>(*this, faults_, setup_.afterReset);
            stage_ = Stage::kSahara;
            break;
        case PhoneMode::kDmss:
            dmss_ = std::make_unique<DmssRom>(*this);
            programmer_ = std::make_unique<StreamingProgrammer>(*this, faults_, setup_.afterReset);
            // handler_ only borrows: dmss_ or programmer_ owns the object, and Depart clears the
            // pointer before destroying them.
            handler_ = dmss_.get();
            stage_ = Stage::kFramed;
            break;
        case PhoneMode::kFirehose:
        case PhoneMode::kFirehoseUsb:
            firehoseRom_ = std::make_unique<FirehoseRom>(*this, imageId, faults_);
            firehose_ =
                std::make_unique<FirehoseProgrammer>(*this, faults_, storage_, setup_.afterReset);
            stage_ = Stage::kFirehoseRom;
            break;
        case PhoneMode::kFastboot:
            bootloader_ = std::make_unique<FastbootBootloader>(
                *this, faults_, host_.Options().maxDownloadSize, "VSIM-1-" + slot_.id);
            stage_ = Stage::kFastboot;
            break;
        default:
            stage_ = Stage::kIdle;
            break;
    }
    ++status_.enumerations;
    Note("on the bus as " + std::string(PhoneModeName(mode)) + " devnum " +
         std::to_string(devnum_) + (serial ? " " + ttyName_ : " socket " + socketPath_));
    // Published last, when the stage and its objects are ready for a host that reacts to the
    // event.
    Publish("up " + slot_.id + " " + PhoneModeName(mode) + " " + std::to_string(devnum_));
    return true;
}

// Destroys the protocol objects, so it must not run while a call into one of them is still active.
// It publishes nothing and leaves kGone; callers publish, or change the state to kRebooting,
// afterwards.
void Phone::Depart(const std::string& reason) {
    UsbTree& tree = host_.Tree();
    tree.Remove(slot_.id, bus_);
    // master_ being open is the sign of a serial mode, so this test must come before the reset
    // below.
    if (master_)
        tree.UnlinkDevNode(ttyName_);
    if (watch_ >= 0)
        host_.Unwatch(watch_);
    watch_ = -1;
    master_.Reset();
    slave_.Reset();
    connection_.Reset();
    listen_.Reset();
    if (!socketPath_.empty())
        ::unlink(socketPath_.c_str());
    socketPath_.clear();
    tree.ReleaseDevnum(devnum_);
    handler_ = nullptr;
    bootloader_.reset();
    firehose_.reset();
    firehoseRom_.reset();
    socketLink_ = false;
    programmer_.reset();
    dmss_.reset();
    sahara_.reset();
    stage_ = Stage::kIdle;
    out_.clear();
    queued_ = 0;
    wantWrite_ = false;
    helloDueReal_.reset();
    leaving_ = false;
    state_ = State::kGone;
    Note("off the bus: " + reason);
}

// Only records the wish, so a protocol object can call it and still send its answer. Further calls
// while leaving are ignored: the first mode and deadline stand.
void Phone::Reboot(PhoneMode next) {
    if (faults_.silent || leaving_)
        return;
    leaving_ = true;
    lastAnswerSeen_ = false;
    rebootTo_ = next;
    leaveDeadlineReal_ = RealTick() + kLeaveGraceMs;
}

// Queues an answer with the time it may go out. With no delay and an empty queue it is written
// within this call.
void Phone::Send(std::vector<std::uint8_t> bytes) {
    if (faults_.silent || state_ != State::kOnBus || bytes.empty())
        return;
    // Counts whole messages, even partly written ones. The drop is noted once, until Flush has
    // emptied the queue.
    if (queued_ + bytes.size() > kMaxQueued) {
        if (!dropping_)
            Note("host does not read: answers dropped");
        dropping_ = true;
        return;
    }
    std::uint32_t now = PhoneTick(host_);
    std::uint32_t due = now + faults_.slowMs + (InBootRom() ? faults_.slowRomMs : 0);
    // Delays can shrink when the boot ROM ends. With slowMs 100 and slowRomMs 200, a ROM answer at
    // 0 is due at 300; a programmer answer at 50 would be due at 150 and is moved to 300.
    if (!out_.empty() && !Due(lastDue_, due))
        due = lastDue_;  // answers keep their order
    lastDue_ = due;
    queued_ += bytes.size();
    out_.push_back({due, std::move(bytes), 0});
    Flush();
}

// The framed stage covers both the DMSS ROM and the programmer after it; handler_ tells which one
// is answering.
bool Phone::InBootRom() const {
    return stage_ == Stage::kSahara || stage_ == Stage::kFirehoseRom ||
           (stage_ == Stage::kFramed && dmss_ && handler_ == dmss_.get());
}

// Sends due answers from the front. When the endpoint is full it stops with wantWrite_ set, which
// makes CollectPoll ask for POLLOUT.
void Phone::Flush() {
    std::uint32_t now = PhoneTick(host_);
    wantWrite_ = false;
    while (!out_.empty() && Due(out_.front().due, now)) {
        Outgoing& front = out_.front();
        if (OnSocket()) {
            if (connection_) {
                // A packet socket takes a message whole or not at all, so no offset is kept here.
                ssize_t n = ::send(connection_.Get(), front.bytes.data(), front.bytes.size(),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    wantWrite_ = true;
                    return;
                }
                if (n < 0)
                    CloseConnection(std::string("send failed: ") + std::strerror(errno));
            }
            // With no host connected the packet is lost, as on a bus nobody reads; so are
            // serial bytes while nobody has the port open.
        } else if (master_ && (watch_ < 0 || hostOpens_ > 0)) {
            ssize_t n = ::write(master_.Get(), front.bytes.data() + front.sent,
                                front.bytes.size() - front.sent);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                wantWrite_ = true;
                return;
            }
            if (n > 0) {
                // A pty may take part of an answer: of 10 bytes it takes 6, sent becomes 6, and
                // the next round offers the last 4.
                front.sent += static_cast<std::size_t>(n);
                if (front.sent < front.bytes.size())
                    continue;
            }
        }
        // Reached when the answer is written, lost or failed; its full size leaves the count at
        // once.
        queued_ -= front.bytes.size();
        out_.pop_front();
    }
    if (out_.empty())
        dropping_ = false;
}

bool Phone::HostHasRead() {
    int unread = 0;
    if (OnSocket()) {
        // SIOCOUTQ gives the bytes the peer has not yet received. If the query fails the answer
        // counts as unread, and the grace time decides.
        return !connection_ || (::ioctl(connection_.Get(), SIOCOUTQ, &unread) == 0 && unread == 0);
    }
    if (!slave_)
        return true;
    // A pty hands written bytes on to the host's side a little later, so an empty input right
    // after the last answer went out can mean not there yet: only an answer seen waiting and
    // then gone was read. Otherwise the phone leaves after its grace time.
    if (::ioctl(slave_.Get(), FIONREAD, &unread) != 0)
        return true;
    // Remembered between calls until the next Reboot: queue sizes seen as 0, 12, 0 give false,
    // false, true.
    if (unread > 0)
        lastAnswerSeen_ = true;
    return unread == 0 && lastAnswerSeen_;
}

// Called at the end of OnReady and OnTimer, when no protocol object is running, because it may
// destroy them all.
void Phone::MaybeLeave() {
    if (state_ != State::kOnBus || !leaving_ || !out_.empty())
        return;
    if (!HostHasRead() && !Due(leaveDeadlineReal_, RealTick()))
        return;
    PhoneMode next = rebootTo_;
    // The reboot is timed from before the phone is seen to leave: whoever sees it gone and
    // then lets the clock run must see it come back in time.
    const std::uint32_t returnDue = PhoneTick(host_) + host_.Options().rebootMs;
    // Depart removes the device under its current bus_, so the bus may change only after it; 3 -
    // bus_ swaps 1 and 2.
    Depart("reset");
    // A phone on a USB 3 connector may come back at the other speed: on the other bus.
    if (faults_.otherSpeed && host_.Options().usb3 && slot_.id.find('.') == std::string::npos)
        bus_ = 3 - bus_;
    if (faults_.noReturn) {
        Note("does not come back");
        state_ = State::kGone;
        // Filled in by hand because Publish would report a kGone phone as unplugged, while this
        // one is still on its cable.
        status_.plugged = true;
        status_.mode = PhoneMode::kEmpty;
        status_.devnum = -1;
        host_.Publish(slot_.id, status_, "down " + slot_.id + " reset");
        return;
    }
    state_ = State::kRebooting;
    rebootTo_ = next;
    returnDue_ = returnDue;
    Publish("down " + slot_.id + " reset");
}

// Counts received bytes and cuts a read at the unplug point: with unplugAfter 1000 and 900
// received, a read of 300 yields 100. The count runs on across reboots.
std::size_t Phone::Allow(std::size_t length) {
    if (!faults_.unplugAfter) {
        received_ += length;
        return length;
    }
    std::uint64_t left = *faults_.unplugAfter > received_ ? *faults_.unplugAfter - received_ : 0;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, length));
    received_ += take;
    return take;
}

// Ends in kGone, so no timer brings the phone back.
void Phone::Vanish() {
    Note("vanishes after " + std::to_string(received_) + " bytes");
    Depart("vanished");
    vanished_ = true;
    Publish("down " + slot_.id + " vanished");
}

// fds and tags grow in step: the same number of entries is added to both, in the same order.
void Phone::CollectPoll(std::vector<pollfd>& fds, std::vector<std::pair<Phone*, int>>& tags) {
    if (state_ != State::kOnBus)
        return;
    if (master_) {
        // POLLOUT is asked for only while a write is blocked; a writable pty would otherwise wake
        // the loop without end.
        fds.push_back({master_.Get(), static_cast<short>(POLLIN | (wantWrite_ ? POLLOUT : 0)), 0});
        tags.emplace_back(this, kMaster);
    }
    if (listen_) {
        fds.push_back({listen_.Get(), POLLIN, 0});
        tags.emplace_back(this, kListen);
    }
    if (connection_) {
        // Without POLLIN the data stays in the socket and the host's sends back up. poll still
        // reports a hangup, which is how the host's leaving is seen.
        const short in = Stalled() ? 0 : POLLIN;
        fds.push_back({connection_.Get(), static_cast<short>(in | (wantWrite_ ? POLLOUT : 0)), 0});
        tags.emplace_back(this, kConnection);
    }
}

// An earlier event of the same poll round may have taken the phone off the bus, hence the state
// check first.
void Phone::OnReady(int tag, short revents) {
    if (state_ != State::kOnBus)
        return;
    switch (tag) {
        case kMaster:
            if (revents & POLLOUT)
                Flush();
            if (revents & (POLLIN | POLLHUP | POLLERR))
                ReadSerial();
            break;
        case kListen:
            Accept();
            break;
        case kConnection:
            if (revents & POLLOUT)
                Flush();
            if (revents & (POLLIN | POLLHUP | POLLERR))
                ReadConnection(revents);
            break;
    }
    MaybeLeave();
}

void Phone::ReadSerial() {
    std::span<std::uint8_t> buffer = host_.ReadBuffer();
    const std::size_t want = std::min<std::size_t>(buffer.size(), 65536);
    for (int i = 0; i < 4 && master_; ++i) {
        ssize_t n = ::read(master_.Get(), buffer.data(), want);
        if (n <= 0)
            return;
        std::size_t length = static_cast<std::size_t>(n);
        std::size_t take = Allow(length);
        FeedSerial(buffer.data(), take);
        // The second test catches a read that ends exactly at the limit: nothing was cut, but the
        // phone goes now and not at the next byte.
        if (take < length || (faults_.unplugAfter && received_ >= *faults_.unplugAfter)) {
            if (state_ == State::kOnBus)
                Vanish();
            return;
        }
        if (length < want)
            return;  // the pty had no more; asking again would only find it empty
    }
}

// One read may span a change of stage, so the loop hands what a ROM did not use to the next stage:
// of 4096 bytes with 4000 used, the last 96 go to the programmer.
void Phone::FeedSerial(const std::uint8_t* data, std::size_t length) {
    if (leaving_)
        return;  // resetting: the host's bytes go nowhere
    while (length > 0 && state_ == State::kOnBus) {
        if (stage_ == Stage::kFirehoseRom) {
            std::size_t used = firehoseRom_->Feed(data, length);
            data += used;
            length -= used;
            if (!firehoseRom_->ProgrammerRunning())
                return;
            stage_ = Stage::kFirehose;
            continue;
        }
        if (stage_ == Stage::kFirehose) {
            firehose_->Feed(data, length);
            return;
        }
        if (stage_ == Stage::kSahara) {
            std::size_t used = sahara_->Feed(data, length);
            data += used;
            length -= used;
            if (!sahara_->ProgrammerRunning())
                return;
            stage_ = Stage::kFramed;
            handler_ = programmer_.get();
            // The programmer's framing starts clean, with no part of a frame from before.
            deframer_.Reset();
            continue;
        }
        if (stage_ != Stage::kFramed)
            return;  // a normal-mode port has nothing to say
        // One call can deliver several frames. leaving_ and handler_ are checked for each, so
        // frames behind a reset command are ignored.
        deframer_.Feed(data, length, [this](const std::uint8_t* payload, std::size_t size) {
            if (leaving_ || handler_ == nullptr)
                return;
            handler_->OnFrame(payload, size);
            // Switched between frames, so the next frame in the same data already reaches the
            // programmer.
            if (dmss_ && handler_ == dmss_.get() && dmss_->ProgrammerRunning()) {
                handler_ = programmer_.get();
            }
        });
        // Reported once per call, however many frames were dropped in it.
        if (deframer_.DroppedBadCrc() != badCrcSeen_ && handler_ && !leaving_) {
            handler_->OnBadFrame(1);
        }
        if (deframer_.DroppedOversize() != oversizeSeen_ && handler_ && !leaving_) {
            handler_->OnBadFrame(5);
        }
        badCrcSeen_ = deframer_.DroppedBadCrc();
        oversizeSeen_ = deframer_.DroppedOversize();
        return;
    }
}

void Phone::OnHostClose() {
    if (state_ != State::kOnBus || !slave_ || hostOpens_ == 0)
        return;
    // Only the last close counts: with two opens, the first close changes nothing.
    if (--hostOpens_ > 0)
        return;
    // What the host left unread goes, as a closed port's buffer does; so does what the
    // phone still owed it.
    ::tcflush(slave_.Get(), TCIFLUSH);
    // A real port's last close also ends an exclusive open; the phone's own descriptor
    // would otherwise keep it in force.
    ::ioctl(slave_.Get(), TIOCNXCL);
    out_.clear();
    queued_ = 0;
    wantWrite_ = false;
    helloDueReal_.reset();
    Note("host closed the port");
}

// Runs for each open, not just the first: a ROM stage starts its Hello again, and a framed stage
// drops a half-received frame.
void Phone::OnHostOpen() {
    if (state_ != State::kOnBus || !slave_)
        return;
    ++hostOpens_;
    Note("host opened the port");
    if (stage_ == Stage::kSahara || stage_ == Stage::kFirehoseRom) {
        StartHello();
    } else if (stage_ == Stage::kFramed) {
        deframer_.Reset();
    }
}

void Phone::StartHello() {
    if (sahara_)
        sahara_->OnHostOpen();
    if (firehoseRom_)
        firehoseRom_->OnHostOpen();
    // A further open within the wait moves the Hello back, to a full settle time after that open.
    helloDueReal_ = RealTick() + kHelloSettleMs;
}

// The newest host wins. Answers queued for the one before are dropped so the new host does not
// read them.
void Phone::Accept() {
    UniqueFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd)
        return;
    if (connection_)
        CloseConnection("a new host took the interface");
    connection_ = std::move(fd);
    Note("host connected");
    out_.clear();
    queued_ = 0;
    if (bootloader_)
        bootloader_->OnConnect();
    if (stage_ == Stage::kFirehoseRom)
        StartHello();
}

// Leaves out_ alone because Flush calls this while holding a reference to its front. wantWrite_
// must be cleared: with no socket left, no POLLOUT would come to restart the queue.
void Phone::CloseConnection(const std::string& why) {
    connection_.Reset();
    wantWrite_ = false;
    Note("host disconnected: " + why);
}

// received_ only grows, so a phone that has stalled stays stalled, even after a reboot.
bool Phone::Stalled() {
    if (!faults_.chokeAfter || received_ < *faults_.chokeAfter)
        return false;
    if (!stallNoted_)
        Note("stops taking data after " + std::to_string(received_) + " bytes");
    stallNoted_ = true;
    return true;
}

void Phone::ReadConnection(short revents) {
    if (Stalled()) {
        // Takes nothing more, but still sees the host go.
        if (revents & (POLLHUP | POLLERR))
            CloseConnection("closed by the host");
        return;
    }
    std::span<std::uint8_t> buffer = host_.ReadBuffer();
    for (int i = 0; i < kMaxMessagesPerWake && connection_ && state_ == State::kOnBus; ++i) {
        // Download data goes straight into the bootloader's store; whatever does not fit
        // there (or is no download data) into the read buffer. Together they take no more
        // than the read buffer alone, so what counts as too long stays the same.
        std::span<std::uint8_t> space;
        if (!leaving_ && bootloader_)
            space = bootloader_->DownloadSpace();
        // With 300 bytes of download space and a 1000-byte read buffer, 300 go to the store and up
        // to 700 to the buffer, 1000 in all.
        std::size_t direct = std::min(space.size(), buffer.size());
        iovec io[2] = {{space.data(), direct}, {buffer.data(), buffer.size() - direct}};
        msghdr message{};
        message.msg_iov = direct > 0 ? io : io + 1;
        message.msg_iovlen = direct > 0 ? 2 : 1;
        ssize_t n = ::recvmsg(connection_.Get(), &message, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            CloseConnection(std::strerror(errno));
            return;
        }
        if (n == 0) {
            // Either an empty packet or the end of the connection: only the latter hangs up.
            pollfd check{connection_.Get(), POLLIN | POLLRDHUP, 0};
            if ((revents & POLLHUP) ||
                (::poll(&check, 1, 0) == 1 && (check.revents & (POLLHUP | POLLRDHUP)))) {
                CloseConnection("closed by the host");
            }
            return;
        }
        std::size_t length = static_cast<std::size_t>(n);
        std::size_t take = Allow(length);
        // A socketLink_ phone has no bootloader, so direct is 0 and the whole message is in the
        // read buffer.
        if (socketLink_ && take > 0)
            FeedSerial(buffer.data(), take);
        // A message cut by the unplug goes with the phone: a command half received is never
        // answered.
        if (!leaving_ && bootloader_ && take == length) {
            // Splits the message the way recvmsg filled it: with direct 300, a 500-byte message
            // has 300 bytes in the store and 200 in the buffer.
            std::size_t placed = std::min(take, direct);
            bootloader_->OnMessage(placed, buffer.data(), take - placed,
                                   (message.msg_flags & MSG_TRUNC) != 0 && take == length);
        }
        // Tested after delivery, so a message ending exactly at the limit is still handled before
        // the phone goes.
        if (take < length || (faults_.unplugAfter && received_ >= *faults_.unplugAfter)) {
            if (state_ == State::kOnBus)
                Vanish();
            return;
        }
    }
}

// Gives the shortest wait until OnTimer has work, or -1 when no timer is running.
int Phone::TimeoutMs() const {
    int best = -1;
    auto consider = [&](int ms) {
        if (best < 0 || ms < best)
            best = ms;
    };
    if (state_ == State::kRebooting)
        consider(Until(returnDue_, PhoneTick(host_)));
    if (state_ != State::kOnBus)
        return best;
    if (helloDueReal_)
        consider(Until(*helloDueReal_, RealTick()));
    // A blocked answer is already due and would give a timeout of 0, spinning the loop; POLLOUT
    // wakes it instead.
    if (!out_.empty() && !wantWrite_)
        consider(Until(out_.front().due, PhoneTick(host_)));
    // The host reading its answer raises no event on this side, so it is checked every 5 ms.
    if (leaving_ && out_.empty())
        consider(5);  // watching for the host to read the answer
    return best;
}

void Phone::OnTimer() {
    if (state_ == State::kRebooting) {
        if (!Due(returnDue_, PhoneTick(host_)))
            return;
        std::string error;
        // Enumerate publishes the return itself. An early failure leaves state_ at kRebooting, so
        // without kGone below each timer would try again.
        if (!Enumerate(rebootTo_, &error)) {
            Note("cannot come back: " + error);
            state_ = State::kGone;
            Publish("down " + slot_.id + " failed");
        }
        return;
    }
    if (state_ != State::kOnBus)
        return;
    if (helloDueReal_ && Due(*helloDueReal_, RealTick())) {
        helloDueReal_.reset();
        // The stage may have moved on during the wait, and then the Hello is dropped.
        if (sahara_ && stage_ == Stage::kSahara)
            sahara_->SendHello();
        if (firehoseRom_ && stage_ == Stage::kFirehoseRom)
            firehoseRom_->SendHello();
    }
    if (!out_.empty() && !wantWrite_)
        Flush();
    MaybeLeave();
}

}  // namespace sim
