// varnek-gadget: the virtual station's phones behind real USB gadgets, one per device
// controller of the running kernel (dummy_hcd), so that the same kernel's host side sees real
// USB devices. Same phone list, faults and stdin commands as varnek-sim (plug and unplug bind
// and unbind the gadget); prints "ready" once every listed phone is on the bus. Runs as root.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/command_lines.h"
#include "sim/gadget_port.h"
#include "sim/station.h"

namespace {

// Holds text, newline and flush together, so lines printed from different threads cannot mix.
std::mutex outputLock;
bool printEvents = false;

void PrintLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(outputLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Stdout to a pipe is block buffered; without the flush a waiting script would not see "ready"
    // in time.
    std::fflush(stdout);
}

// The device controllers in numeric order: dummy_udc.0, dummy_udc.1, ... dummy_udc.10.
std::vector<std::string> DeviceControllers() {
    // If the directory cannot be opened the list stays empty, and main then reports zero
    // controllers for the listed phones.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir("/sys/class/udc")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    auto number = [](const std::string& name) {
        std::size_t dot = name.rfind('.');
        return dot == std::string::npos ? 0L : std::strtol(name.c_str() + dot + 1, nullptr, 10);
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        std::string stemA = a.substr(0, a.rfind('.')), stemB = b.substr(0, b.rfind('.'));
        // Names are grouped by the part before the last dot, then ordered by number. Plain text
        // order would put dummy_udc.10 before dummy_udc.2 and pair phones with different
        // controllers.
        return stemA != stemB ? stemA < stemB : number(a) < number(b);
    });
    return names;
}

// mkdir -p
bool MakeDirs(const std::string& path) {
    // For "/run/a/b" this makes "/run", "/run/a" and "/run/a/b". The search starts at 1 to pass
    // over the leading slash, and at npos substr yields the whole path, which is the last round.
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            return true;
    }
}

// Events of the virtual station, handed from its loop thread to the main thread.
class EventQueue {
  public:
    // The descriptor lets poll wait for events together with stdin and signals. It is non-blocking
    // because Take is also called when nothing is pending, and a blocking read would hang there.
    EventQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventQueue() { ::close(wake_); }
    void Push(const std::string& event) {
        {
            // The event is stored before the wake-up is written, so a main thread that wakes for
            // it finds it in the queue.
            std::lock_guard<std::mutex> guard(lock_);
            events_.push_back(event);
        }
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    std::deque<std::string> Take() {
        // One read clears the wake-ups of several pushes. It must come before the swap: a push
        // landing in between costs at most one empty round, while the opposite order could clear
        // the wake-up of an event still waiting in the queue.
        std::uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(events_, {});
    }
    int Fd() const { return wake_; }

  private:
    int wake_;
    std::mutex lock_;
    std::deque<std::string> events_;
};

struct Position {
    std::unique_ptr<sim::GadgetPort> gadget;
    unsigned enumeration = 0;  // the virtual phone's enumeration the gadget shows
};

// Makes each gadget show what its virtual phone shows now.
void Reconcile(sim::Station& station, const std::string& port, Position& position, bool resetting) {
    // Works from the station's present state and not from the event's words, so stale or repeated
    // events do no harm: when gadget and phone already agree, nothing happens.
    sim::PortStatus status = station.Status(port);
    bool onBus = status.mode != sim::PhoneMode::kEmpty && status.devnum >= 0;
    // A changed enumeration count means the phone left and came back, even if its mode is the
    // same. A gadget bound at count 3 while the station says 4 is unbound here and bound afresh
    // below, so the host sees a new device.
    if (position.gadget->Bound() && (!onBus || status.enumerations != position.enumeration)) {
        position.gadget->Unbind(resetting);
        if (printEvents)
            PrintLine("unbound " + port);
    }
    if (onBus && !position.gadget->Bound()) {
        std::string error;
        if (!position.gadget->Bind(status.mode, status.ttyPath, status.socketPath, &error)) {
            std::fprintf(stderr, "varnek-gadget: port %s: %s\n", port.c_str(), error.c_str());
            // The stored enumeration stays as it was and the program goes on; other ports are not
            // affected.
            return;
        }
        position.enumeration = status.enumerations;
        if (printEvents) {
            PrintLine("bound " + port + " " + sim::PhoneModeName(status.mode) + " " +
                      position.gadget->Udc());
        }
    }
}

void HandleEvents(sim::Station& station, EventQueue& queue,
                  std::map<std::string, Position>& positions) {
    for (const std::string& event : queue.Take()) {
        std::istringstream words(event);
        std::string verb, port, reason;
        words >> verb >> port >> reason;
        auto it = positions.find(port);
        // An event reads as verb, port and reason. Just "down <port> reset" passes resetting as
        // true, and events for unknown ports are dropped.
        if (it != positions.end())
            Reconcile(station, port, it->second, verb == "down" && reason == "reset");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Added as two separate words, as if typed, so that the parser handles the default and a given
    // root alike.
    if (std::find(args.begin(), args.end(), "--root") == args.end()) {
        args.push_back("--root");
        args.push_back("/run/varnek-gadget/station");
    }
    sim::StationOptions options;
    bool help = false;
    std::string error;
    if (!sim::ParseCommandLine(args, options, &help, &error)) {
        std::fprintf(stderr, "varnek-gadget: %s\n", error.c_str());
        return 2;
    }
    if (help) {
        std::fputs(
            "usage: varnek-gadget --phones LIST [--root DIR] [varnek-sim's options]\n"
            "Each phone of LIST sits on one USB device controller of this kernel.\n",
            stdout);
        return 0;
    }
    // The flag is taken over here: Reconcile prints bound and unbound lines as the gadgets change,
    // and the station itself starts with events off.
    printEvents = options.events;
    options.events = false;

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // Must precede the creation of threads, which inherit the mask. A thread with these signals
    // unblocked could take one with its default action and end the process before the gadgets are
    // unbound; blocked, they wait for the signalfd.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the process
    // before its cleanup.
    signal(SIGPIPE, SIG_IGN);
    sim::InstallGadgetSignal();

    std::vector<sim::PortLayout> layout;
    if (!sim::ParsePhoneList(options.phones, layout, &error)) {
        std::fprintf(stderr, "varnek-gadget: %s\n", error.c_str());
        return 2;
    }
    std::vector<std::string> controllers = DeviceControllers();
    // Checked before any gadget is created, since the loop below takes controllers by the phone's
    // index.
    if (layout.size() > controllers.size()) {
        std::fprintf(stderr,
                     "varnek-gadget: %zu phones listed, but this kernel has %zu USB device "
                     "controllers (load dummy_hcd with num=%zu)\n",
                     layout.size(), controllers.size(), layout.size());
        return 1;
    }

    // Declared before the station, whose handler keeps a reference to it, so it is destroyed after
    // the station.
    EventQueue queue;
    std::map<std::string, Position> positions;
    // With the default root this is "/run/varnek-gadget/station-ffs", beside the station's folder
    // and not inside it, with one subfolder per port.
    std::string mounts = options.root + "-ffs";
    for (std::size_t i = 0; i < layout.size(); ++i) {
        if (layout[i].isHub) {
            std::fprintf(stderr, "varnek-gadget: a device controller holds no further hub\n");
            return 2;
        }
        const std::string port = layout[i].id;
        Position& position = positions[port];
        position.gadget =
            std::make_unique<sim::GadgetPort>("varnek" + port, controllers[i], mounts + "/" + port);
        if (!MakeDirs(mounts)) {
            std::fprintf(stderr, "varnek-gadget: cannot make %s\n", mounts.c_str());
            return 1;
        }
        if (!position.gadget->Create(&error)) {
            std::fprintf(stderr, "varnek-gadget: %s\n", error.c_str());
            return 1;
        }
    }

    sim::Station station;
    // Set before Start so that events raised while starting are queued. The handler does nothing
    // but queue; binding and unbinding stay on the main thread.
    station.SetEventHandler([&queue](const std::string& event) { queue.Push(event); });
    error = station.Start(options);
    if (!error.empty()) {
        std::fprintf(stderr, "varnek-gadget: %s\n", error.c_str());
        return 1;
    }
    HandleEvents(station, queue, positions);
    // Covers phones for which no event was queued; ports already handled above are left alone.
    for (auto& [port, position] : positions)
        Reconcile(station, port, position, false);
    PrintLine("ready");

    sim::CommandLines lines;
    bool quit = false;
    while (!quit) {
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {queue.Fd(), POLLIN, 0}, {signals, POLLIN, 0}};
        int ready = poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A stop signal goes first, ahead of events or commands that are ready in the same round.
        if (fds[2].revents & POLLIN)
            break;
        if (fds[1].revents & POLLIN)
            HandleEvents(station, queue, positions);
        // A closed pipe can report POLLHUP without POLLIN. Reading then returns 0 and ends the
        // loop, where ignoring it would make poll return at once forever.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            lines.Feed(buffer, static_cast<std::size_t>(n), [&](const std::string& line) {
                std::string answer = station.RunCommand(line, &quit);
                // The answer follows the gadget: a plugged phone is on the real bus by then.
                HandleEvents(station, queue, positions);
                // The command that sets quit gets no answer line; its callback returns false and
                // the outer loop ends.
                if (!answer.empty() && !quit)
                    PrintLine(answer);
                return !quit;
            });
        }
    }
    // Gadgets leave the bus while the station still runs, because they were bound to its tty and
    // socket paths. The ports are destroyed after it has stopped.
    for (auto& [port, position] : positions)
        position.gadget->Unbind(false);
    station.Stop();
    positions.clear();
    return 0;
}
