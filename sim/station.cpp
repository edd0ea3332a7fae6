/*
 * Runs a hub of virtual phones: it builds the device tree from a phone list, gives each phone port
 * a loop thread, and turns plug and unplug calls into jobs for that thread. Loop::Run queues a
 * job, wakes the thread and waits for the answer; phones report back through Publish, which fills
 * the status map that Status and WaitFor read. Plug and Unplug work only between a successful
 * Start and Stop. Stop ends the threads before it frees the phones, so a phone is not touched by
 * two threads at once.
 */
#include "sim/station.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "sim/usb_tree.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

constexpr int kMaxPollSliceMs = 20;  // a clock that runs faster than real time is still followed
constexpr std::size_t kReadBuffer = 1u << 20;
// The terminating zero is counted in, 39 bytes in all.
constexpr std::size_t kLongestSocketName = sizeof("/fastboot-127.127.127.127.127-127.sock");

}  // namespace

// Owns the ports, their loops and the device tree. Phones are driven by the thread calling Start
// before the loops begin, by their loops while these run, and by the thread calling Stop once the
// loops have ended.
class Station::Impl {
  public:
    ~Impl() { Stop(); }

    std::string Start(const StationOptions& options);
    std::string Unplug(const std::string& port);
    std::string Plug(const std::string& port, const std::string& mode,
                     const std::vector<std::string>* faults);
    void Stop();

    UsbTree& Tree() { return tree_; }
    const StationOptions& Options() const { return options_; }
    std::string SocketPath(const std::string& port, int devnum);
    void Publish(const std::string& port, const PortStatus& status, const std::string& event);

    std::function<void(const std::string&)> onEvent;
    // Guards statuses and portIds; changed is notified when a phone publishes and when the station
    // stops.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::map<std::string, PortStatus> statuses;
    std::vector<std::string> portIds;
    std::string root;

  private:
    class Loop;
    // One port of the layout, hub or phone. The phone holds references to its loop and its record,
    // so it must go before both; being declared last, it is destroyed first.
    struct Port {
        PortSlot slot;
        PhoneSetup setup;
        // Used when a plug names no faults of its own.
        Faults faults;
        bool isHub = false;
        Loop* loop = nullptr;  // the loop thread that serves the phone on this port
        // Made at the first plug and kept for later ones, so one transcript covers all phones
        // plugged here until the station stops.
        std::unique_ptr<PhoneRecord> record;
        std::unique_ptr<Phone> phone;
    };

    bool AddPorts(const std::vector<PortLayout>& layout, int& nextTty, std::string* error);
    Port* Find(const std::string& id);
    std::string PlugNow(Port& port, PhoneSetup setup, Faults faults);

    StationOptions options_;
    UsbTree tree_;
    // Held by pointer, so a Port keeps its address while the vector grows; loops and jobs keep raw
    // pointers to it.
    std::vector<std::unique_ptr<Port>> ports_;
    // Each phone port has a loop thread of its own, so that no phone waits while another's
    // bytes are handled: a station serves its phones as fast as separate devices would.
    std::vector<std::unique_ptr<Loop>> loops_;
    std::string socketFolder_;
    bool madeSocketFolder_ = false;
    std::uint32_t startTick_ = 0;
    std::atomic<bool> running_{false};
    // Held by Plug, Unplug and Stop: the ports and their loops stay while a job is on its way.
    std::mutex controlLock_;
    std::mutex eventLock_;  // one event line at a time from all the loops
};

// One loop thread and the phones it serves: their descriptors, timers, opens of their ptys
// and the plug and unplug jobs for their ports.
class Station::Impl::Loop : public PhoneHost {
  public:
    explicit Loop(Impl& station) : station_(station) {}
    ~Loop() override { Quit(); }

    bool Open(std::string* error);
    // To be called before Begin: the loop thread reads ports_ without a lock.
    void Serve(Port* port) { ports_.push_back(port); }
    void Begin();
    // Runs job on the loop thread (at once when called there) and returns its answer.
    std::string Run(std::function<std::string()> job);
    // Ends the thread; jobs queued behind the end are answered, not run.
    void Quit();

    // PhoneHost
    UsbTree& Tree() override { return station_.Tree(); }
    const StationOptions& Options() const override { return station_.Options(); }
    int WatchOpens(const std::string& path, Phone* phone) override;
    void Unwatch(int watch) override;
    std::string SocketPath(const std::string& port, int devnum) override {
        return station_.SocketPath(port, devnum);
    }
    void Publish(const std::string& port, const PortStatus& status,
                 const std::string& event) override {
        station_.Publish(port, status, event);
    }
    std::span<std::uint8_t> ReadBuffer() override { return {readBuffer_.get(), kReadBuffer}; }

  private:
    void Main();
    void ReadOpens();
    void Cleanup();

    Impl& station_;
    std::vector<Port*> ports_;
    // Keyed by inotify watch number; used without a lock, as it belongs to the thread that drives
    // the phones.
    std::map<int, Phone*> watches_;
    UniqueFd inotify_;
    UniqueFd wake_;
    // Left unfilled: only the pages a read reaches take memory.
    std::unique_ptr<std::uint8_t[]> readBuffer_;

    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::mutex jobLock_;
    bool accepting_ = false;                              // guarded by jobLock_
    std::deque<std::packaged_task<std::string()>> jobs_;  // guarded by jobLock_
};

bool Station::Impl::Loop::Open(std::string* error) {
    readBuffer_.reset(new (std::nothrow) std::uint8_t[kReadBuffer]);
    inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    wake_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!readBuffer_ || !inotify_ || !wake_) {
        *error = std::string("cannot watch ports: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Jobs are accepted before the thread exists; one queued early waits in jobs_, and the count in
// wake_ makes the first poll return.
void Station::Impl::Loop::Begin() {
    quit_ = false;
    {
        std::lock_guard<std::mutex> guard(jobLock_);
        accepting_ = true;
    }
    thread_ = std::thread([this] { Main(); });
}

std::string Station::Impl::Loop::Run(std::function<std::string()> job) {
    // A job waiting for its own thread would never be answered, so it runs in place.
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id())
        return job();
    std::packaged_task<std::string()> task([this, job = std::move(job)] {
        // quit_ is read when the job's turn comes, not when it is queued.
        return quit_ ? std::string("the station stopped") : job();
    });
    std::future<std::string> result = task.get_future();
    {
        std::lock_guard<std::mutex> guard(jobLock_);
        if (!accepting_)
            return "the station does not run";
        jobs_.push_back(std::move(task));
    }
    std::uint64_t one = 1;
    if (::write(wake_.Get(), &one, sizeof one) < 0)
        return "cannot wake the station";
    return result.get();
}

// The end is itself a job, so jobs queued earlier still run. accepting_ falls under the same lock,
// so none can be queued after it and leave its caller waiting for an answer.
void Station::Impl::Loop::Quit() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(jobLock_);
        if (accepting_) {
            jobs_.push_back(std::packaged_task<std::string()>([this] {
                quit_ = true;
                return std::string();
            }));
            accepting_ = false;
        }
    }
    std::uint64_t one = 1;
    if (::write(wake_.Get(), &one, sizeof one) < 0)
        quit_ = true;
    thread_.join();
}

// The watch number returned by the kernel is how ReadOpens finds the phone again.
int Station::Impl::Loop::WatchOpens(const std::string& path, Phone* phone) {
    int watch = ::inotify_add_watch(inotify_.Get(), path.c_str(), IN_OPEN | IN_CLOSE);
    if (watch >= 0)
        watches_[watch] = phone;
    return watch;
}

// Events still queued for this watch, and the one its removal raises, then find no entry in
// ReadOpens and are skipped.
void Station::Impl::Loop::Unwatch(int watch) {
    watches_.erase(watch);
    ::inotify_rm_watch(inotify_.Get(), watch);
}

void Station::Impl::Loop::ReadOpens() {
    // Aligned because the events are read in place through a cast pointer.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        // The descriptor does not block, so the loop drains the queue and leaves when read fails
        // for lack of events.
        ssize_t n = ::read(inotify_.Get(), buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length: len counts the name bytes behind the fixed part.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // An overflow event belongs to no watch, so it has to be handled before the lookup.
            if (event->mask & IN_Q_OVERFLOW) {
                // Opens and closes were lost: take each port as freshly opened once.
                for (auto& [watch, phone] : watches_) {
                    phone->OnHostClose();
                    phone->OnHostOpen();
                }
                continue;
            }
            auto it = watches_.find(event->wd);
            if (it == watches_.end())
                continue;
            if (event->mask & IN_OPEN)
                it->second->OnHostOpen();
            if (event->mask & IN_CLOSE)
                it->second->OnHostClose();
        }
    }
}

// Frees phones that left by themselves, which empties their ports for a new plug. It comes last in
// a pass because tags holds raw pointers to the phones.
void Station::Impl::Loop::Cleanup() {
    for (Port* port : ports_) {
        if (port->phone && port->phone->Vanished())
            port->phone.reset();
    }
}

// One pass collects descriptors and the nearest deadline, polls, then handles opens, descriptor
// events, timers and jobs in that order. ports_ does not change while the thread runs, only the
// phones on the ports do.
void Station::Impl::Loop::Main() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Phone*, int>> tags;
    while (!quit_) {
        fds.clear();
        tags.clear();
        // Slots 0 and 1 are fixed and have no tag, so the phone descriptor at fds[i] belongs to
        // tags[i - 2]; CollectPoll must add to both lists in step.
        fds.push_back({wake_.Get(), POLLIN, 0});
        fds.push_back({inotify_.Get(), POLLIN, 0});
        int timeout = -1;
        for (Port* port : ports_) {
            if (!port->phone)
                continue;
            port->phone->CollectPoll(fds, tags);
            int ms = port->phone->TimeoutMs();
            // Keeps the shortest wait; -1 means that this phone has nothing to do.
            if (ms >= 0 && (timeout < 0 || ms < timeout))
                timeout = ms;
        }
        // A wait of 500 ms is cut to 20 and one of 7 stays. With nothing due the timeout remains
        // -1, and the thread sleeps until a descriptor or wake_ stirs.
        if (timeout > kMaxPollSliceMs)
            timeout = kMaxPollSliceMs;
        // An interrupted poll does not end the thread; the pass goes on to the timers.
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR)
            break;
        // Events first; a phone is freed only by the jobs and the clean-up below.
        if (fds[1].revents & POLLIN)
            ReadOpens();
        // Opens were read first, so a phone hears of the host's open before it is told of bytes
        // written after it.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents != 0)
                tags[i - 2].first->OnReady(tags[i - 2].second, fds[i].revents);
        }
        for (Port* port : ports_) {
            if (port->phone)
                port->phone->OnTimer();
        }
        if (fds[0].revents & POLLIN) {
            // Reading sets the count back to zero, and it must come before the queue is taken: a
            // job added after the swap then leaves its own wake-up for the next pass.
            std::uint64_t count;
            if (::read(wake_.Get(), &count, sizeof count) < 0)
                count = 0;
            // Several wake-ups can merge into one, so the whole queue is taken. The jobs run
            // outside the lock, so callers can queue more meanwhile.
            std::deque<std::packaged_task<std::string()>> jobs;
            {
                std::lock_guard<std::mutex> guard(jobLock_);
                jobs.swap(jobs_);
            }
            for (auto& job : jobs)
                job();
        }
        Cleanup();
    }
}

// Finds hubs as well as phone ports; callers check isHub. Null for an unknown id.
Station::Impl::Port* Station::Impl::Find(const std::string& id) {
    for (auto& port : ports_) {
        if (port->slot.id == id)
            return port.get();
    }
    return nullptr;
}

// Adds ports depth first, and a hub enters the device tree before the ports behind it. nextTty is
// shared by all levels, so no number is given twice.
bool Station::Impl::AddPorts(const std::vector<PortLayout>& layout, int& nextTty,
                             std::string* error) {
    for (const PortLayout& entry : layout) {
        auto port = std::make_unique<Port>();
        port->slot.id = entry.id;
        port->setup = entry.phone;
        port->isHub = entry.isHub;
        // An id without a dot is a root port. On a hub of 4, port 3 gets ttyUSB2 and the first
        // deeper port, say 2.1, gets ttyUSB4, because Start lets nextTty begin at the number of
        // root ports. A nested hub uses up a number too.
        bool onRootHub = entry.id.find('.') == std::string::npos;
        // ttyUSBk of the phone on root port p is k = p - 1 (so COM p); deeper ports follow.
        port->slot.ttyIndex = onRootHub ? std::stoi(entry.id) - 1 : nextTty++;
        ports_.push_back(std::move(port));
        if (!entry.isHub)
            continue;
        UsbDeviceSpec hub;
        hub.portPath = entry.id;
        hub.devnum = tree_.AllocateDevnum();
        hub.vendor = 0x1a40;
        hub.product = 0x0101;
        hub.deviceClass = 0x09;
        hub.manufacturer = "VARNEK";
        hub.productName = "VARNEK virtual hub";
        hub.maxchild = static_cast<int>(entry.hubPorts.size());
        hub.interfaces.push_back({0x09, 0x00, 0x00, "", "", ""});
        if (hub.devnum < 0 || !tree_.Add(hub, error))
            return false;
        if (!AddPorts(entry.hubPorts, nextTty, error))
            return false;
    }
    return true;
}

// Returns an empty string on success, else the reason. The steps that report errors all come
// before the threads begin, so a failure can be undone on the calling thread.
std::string Station::Impl::Start(const StationOptions& options) {
    if (running_)
        return "the station runs already";
    options_ = options;
    std::string error;
    std::vector<PortLayout> layout;
    if (!ParsePhoneList(options.phones, layout, &error))
        return error;
    // Without a set size the hub gets as many ports as the list has entries, but at least one.
    int rootPorts =
        options.hubPorts > 0 ? options.hubPorts : std::max<int>(1, static_cast<int>(layout.size()));
    if (static_cast<int>(layout.size()) > rootPorts) {
        return "the phone list has " + std::to_string(layout.size()) + " ports, the hub " +
               std::to_string(rootPorts);
    }
    // A list of 2 entries on a hub of 4 gains the empty ports 3 and 4, where phones can be plugged
    // later.
    for (int p = static_cast<int>(layout.size()) + 1; p <= rootPorts; ++p) {
        PortLayout empty;
        empty.id = std::to_string(p);
        layout.push_back(empty);
    }

    // The common zero of the transcripts, so lines of different phones can be compared in time.
    startTick_ = options_.Clock().TickCount();
    if (!tree_.Create(options.root, rootPorts, &error, options.usb3))
        return error;
    root = tree_.Root();
    // Stop copes with a half-built station: it passes over ports without a phone and loops that
    // never began.
    auto fail = [&](const std::string& why) {
        Stop();
        return why;
    };

    socketFolder_ = root + "/run";
    // A Unix socket address holds 108 bytes on Linux. A folder of 68 characters still fits (68 +
    // 39 = 107); one of 69 moves to a short folder under /tmp.
    if (socketFolder_.size() + kLongestSocketName > 107) {
        char folder[] = "/tmp/varnek-sim-XXXXXX";  // the root's path is too long for a socket
        if (::mkdtemp(folder) == nullptr)
            return fail("cannot make a socket folder");
        socketFolder_ = folder;
        madeSocketFolder_ = true;
    } else {
        std::error_code ec;
        // False without an error when the folder exists already; Stop then leaves it in place.
        madeSocketFolder_ = fs::create_directory(socketFolder_, ec);
        if (ec)
            return fail("cannot make " + socketFolder_ + ": " + ec.message());
    }

    int nextTty = rootPorts;
    if (!AddPorts(layout, nextTty, &error))
        return fail(error);

    for (const std::string& entry : options.faults) {
        // Split at the first colon, so 3:helloopen gives port 3 the text helloopen, and later
        // colons belong to the fault. Entries for the same port are applied in turn to the same
        // Faults.
        auto colon = entry.find(':');
        Port* port = colon == std::string::npos ? nullptr : Find(entry.substr(0, colon));
        if (port == nullptr || port->isHub)
            return fail("no phone port for the fault " + entry);
        if (!ApplyFault(entry.substr(colon + 1), port->faults, &error))
            return fail(error);
    }
    {
        // Reset before the first phone is plugged, so a status that a phone publishes is not wiped
        // out.
        std::lock_guard<std::mutex> guard(lock);
        portIds.clear();
        for (const auto& port : ports_) {
            if (port->isHub)
                continue;
            portIds.push_back(port->slot.id);
            statuses[port->slot.id] = PortStatus{};
        }
    }
    // Empty ports get a loop too, since a later Plug runs its job there.
    for (auto& port : ports_) {
        if (port->isHub)
            continue;
        loops_.push_back(std::make_unique<Loop>(*this));
        if (!loops_.back()->Open(&error))
            return fail(error);
        port->loop = loops_.back().get();
        port->loop->Serve(port.get());
    }
    for (auto& port : ports_) {
        if (port->isHub || port->setup.mode == PhoneMode::kEmpty)
            continue;
        // Runs on this thread, which is allowed only because no loop has begun yet.
        std::string failure = PlugNow(*port, port->setup, port->faults);
        if (!failure.empty())
            return fail(failure);
    }
    // Plug and Unplug pass their check from here on, but a loop that has not begun still turns
    // jobs away in Run.
    running_ = true;
    for (auto& loop : loops_)
        loop->Begin();
    return "";
}

// Must run on the port's loop thread, or in Start before the loops begin. Returns an empty string
// or the reason.
std::string Station::Impl::PlugNow(Port& port, PhoneSetup setup, Faults faults) {
    if (port.isHub)
        return "port " + port.slot.id + " holds a hub";
    if (port.phone)
        return "port " + port.slot.id + " is not empty";
    std::string error;
    // Open empties the folder, so it runs for the first plug only; later phones add to the same
    // record.
    if (!port.record) {
        port.record = std::make_unique<PhoneRecord>();
        if (!port.record->Open(root + "/phones/" + port.slot.id, options_.Clock(), startTick_,
                               &error)) {
            port.record.reset();
            return error;
        }
    }
    port.phone =
        std::make_unique<Phone>(*port.loop, port.slot, setup, std::move(faults), *port.record);
    // A phone that fails to come up is freed, so the port can be tried again.
    if (!port.phone->Plug(&error)) {
        port.phone.reset();
        return "port " + port.slot.id + ": " + error;
    }
    return "";
}

std::string Station::Impl::Unplug(const std::string& id) {
    std::lock_guard<std::mutex> control(controlLock_);
    if (!running_)
        return "the station does not run";
    Port* port = Find(id);
    if (port == nullptr || port->isHub)
        return "no phone port " + id;
    // The phone is freed on its own loop, where jobs run after the events of the pass, so no
    // pending event still points to it.
    return port->loop->Run([port, id]() -> std::string {
        if (!port->phone)
            return "nothing on port " + id;
        port->phone->Unplug("unplugged");
        port->phone.reset();
        return "";
    });
}

std::string Station::Impl::Plug(const std::string& id, const std::string& modeText,
                                const std::vector<std::string>* faultTexts) {
    std::vector<PortLayout> parsed;
    std::string error;
    // The phone list parser reads the mode too, so the text could name several ports or a hub;
    // both are refused below.
    if (!ParsePhoneList(modeText, parsed, &error))
        return error;
    if (parsed.size() != 1 || parsed[0].isHub || parsed[0].phone.mode == PhoneMode::kEmpty) {
        return "plug needs one phone mode, not " + modeText;
    }
    // A null list keeps the faults Start gave the port, while a list holding just "none" gives a
    // phone without faults. Faults named here last for this phone only, as port->faults is not
    // changed.
    std::optional<Faults> faults;
    if (faultTexts) {
        faults.emplace();
        for (const std::string& text : *faultTexts) {
            if (text == "none")
                continue;
            if (!ApplyFault(text, *faults, &error))
                return error;
        }
    }
    std::lock_guard<std::mutex> control(controlLock_);
    if (!running_)
        return "the station does not run";
    Port* port = Find(id);
    if (port == nullptr)
        return "no phone port " + id;
    if (port->isHub)
        return "port " + id + " holds a hub";
    PhoneSetup setup = parsed[0].phone;
    // setup and faults are copied into the job, so it does not depend on this call's locals.
    return port->loop->Run([this, port, setup, faults]() -> std::string {
        return PlugNow(*port, setup, faults ? *faults : port->faults);
    });
}

std::string Station::Impl::SocketPath(const std::string& port, int devnum) {
    // Port 1.2 with device number 7 gives fastboot-1.2-7.sock.
    return socketFolder_ + "/fastboot-" + port + "-" + std::to_string(devnum) + ".sock";
}

void Station::Impl::Publish(const std::string& port, const PortStatus& status,
                            const std::string& event) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Stored before the event goes out, and with the lock released again, so a handler that
        // calls Status sees the new state and does not block.
        statuses[port] = status;
    }
    changed.notify_all();
    // An empty event changes the status without a line for the handler.
    if (onEvent && !event.empty()) {
        std::lock_guard<std::mutex> guard(eventLock_);
        onEvent(event);
    }
}

// Also the way back from a failed Start, and harmless to repeat. Threads end first; then phones
// leave while their loops and the tree, which they reach through PhoneHost, still exist.
void Station::Impl::Stop() {
    std::lock_guard<std::mutex> control(controlLock_);
    for (auto& loop : loops_)
        loop->Quit();
    running_ = false;
    for (auto& port : ports_) {
        if (port->phone) {
            port->phone->Unplug("station stops");
            port->phone.reset();
        }
    }
    ports_.clear();
    loops_.clear();
    tree_.Destroy();
    std::error_code ec;
    if (!socketFolder_.empty()) {
        // Only a folder made by Start is deleted.
        if (madeSocketFolder_)
            fs::remove_all(socketFolder_, ec);
    }
    socketFolder_.clear();
    madeSocketFolder_ = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The entries stay but read as unplugged, so a waiting WaitFor wakes up and sees the ports
        // empty.
        for (auto& [id, status] : statuses)
            status = PortStatus{};
    }
    changed.notify_all();
}

Station::Station() : impl_(std::make_unique<Impl>()) {}
Station::~Station() {
    impl_->Stop();
}

// Set it before Start, as loops read it without a lock. It may run on a loop thread while another
// thread holds controlLock_ and waits for that loop, so it must not call Plug, Unplug or Stop.
void Station::SetEventHandler(std::function<void(const std::string&)> handler) {
    impl_->onEvent = std::move(handler);
}

std::string Station::Start(const StationOptions& options) {
    return impl_->Start(options);
}
std::string Station::Unplug(const std::string& port) {
    return impl_->Unplug(port);
}
std::string Station::Plug(const std::string& port, const std::string& mode,
                          const std::vector<std::string>* faults) {
    return impl_->Plug(port, mode, faults);
}

// Reads one command line and returns one answer line, empty for a blank line. quit only sets the
// flag; stopping the station is left to the caller.
std::string Station::RunCommand(const std::string& line, bool* quit) {
    if (quit)
        *quit = false;
    std::istringstream words(line);
    std::string verb, port, mode;
    words >> verb;
    if (verb.empty())
        return "";
    if (verb == "quit") {
        if (quit)
            *quit = true;
        return "bye";
    }
    // A missing port makes the read fail, and the line ends up as an unknown command.
    if (verb == "unplug" && (words >> port)) {
        std::string error = Unplug(port);
        return error.empty() ? "unplugged " + port : "error: " + error;
    }
    if (verb == "plug" && (words >> port >> mode)) {
        std::vector<std::string> faults;
        for (std::string fault; words >> fault;)
            faults.push_back(fault);
        // No fault words means null, which keeps the port's own faults.
        std::string error = Plug(port, mode, faults.empty() ? nullptr : &faults);
        return error.empty() ? "plugged " + port + " " + mode : "error: " + error;
    }
    return "error: unknown command: " + line.substr(0, 80);
}

// Phone ports without the hubs, in layout order, with the ports behind a hub standing in that
// hub's place.
std::vector<std::string> Station::Ports() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->portIds;
}

// Returns a copy; an unknown port reads as unplugged.
PortStatus Station::Status(const std::string& port) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto it = impl_->statuses.find(port);
    return it == impl_->statuses.end() ? PortStatus{} : it->second;
}

// ready runs with the lock held, so it must not call Status or Ports. It is asked before the time
// is checked, so a timeout of 0 still takes one look.
bool Station::WaitFor(const std::string& port, const std::function<bool(const PortStatus&)>& ready,
                      std::uint32_t timeoutMs) const {
    platform::Clock& clock = impl_->Options().Clock();
    const std::uint32_t start = clock.TickCount();
    std::unique_lock<std::mutex> guard(impl_->lock);
    for (;;) {
        auto it = impl_->statuses.find(port);
        if (ready(it == impl_->statuses.end() ? PortStatus{} : it->second))
            return true;
        if (clock.TickCount() - start >= timeoutMs)
            return false;
        // Short slices: the clock may run faster than real time, or only when told.
        impl_->changed.wait_for(guard, std::chrono::milliseconds(10));
    }
}

std::string Station::Root() const {
    return impl_->root;
}
// Must match the folder that PlugNow opens; it is made at the port's first plug.
std::string Station::RecordFolder(const std::string& port) const {
    return impl_->root + "/phones/" + port;
}
void Station::Stop() {
    impl_->Stop();
}

}  // namespace sim
