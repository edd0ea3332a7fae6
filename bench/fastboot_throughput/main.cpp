// Fastboot throughput: flashes a 1 GiB whole image and a 2 GiB image split into 256 MiB
// sparse parts to one phone of a varnek-sim station (a process of its own, so the memory
// figures are the host's alone) and to a peer in this process that answers like a phone but
// keeps nothing, and in the same run copies the same number of bytes through a plain
// seqpacket socket pair. Prints the rates, their ratios to the plain copy, and the peak
// resident memory of each flash beyond the whole images the queue holds. The virtual phone
// writes everything it receives into files; the keep-nothing peer shows the host stack alone.
//
//   bench_fastboot_throughput [--dir FOLDER] [--whole-mib N] [--sparse-mib N] [--part-mib N]
//                             [--phone-only] [--runs N] [--sim PROGRAM]...
//
// FOLDER (default /tmp) gets the images and the station; the phone writes what it receives
// there, so a folder on tmpfs (/dev/shm) takes the disk out of the figures. --phone-only
// leaves out the keep-nothing peer; --sim (repeatable) names the varnek-sim programs to
// flash to, each in the same run against the same plain copy (default: the one beside this
// program), so two builds of the phone compare on a busy machine.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fastboot/engine.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1 << 20;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// VmRSS or VmHWM of this process in bytes.
std::size_t StatusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10) * 1024;
    }
    return 0;
}

// Starts a new peak: writing 5 to clear_refs resets VmHWM to the current RSS.
bool ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// An image of mib MiB whose 4 KiB blocks all differ, so nothing of it is sparse.
bool MakeImage(const std::string& path, std::size_t mib) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<std::uint32_t> block(kMiB / 4);
    std::uint32_t x = 0x9E3779B9u;
    for (auto& w : block)
        w = (x = x * 1664525u + 1013904223u);
    bool ok = true;
    for (std::size_t m = 0; m < mib && ok; ++m) {
        for (std::size_t b = 0; b < block.size(); b += 1024)
            block[b] = static_cast<std::uint32_t>(m * 256 + b);
        ok = ::write(fd, block.data(), kMiB) == static_cast<ssize_t>(kMiB);
    }
    return ::close(fd) == 0 && ok;
}

// Bytes per second of a plain copy of n bytes through a seqpacket socket pair, in messages of
// the size the socket pipe uses.
double PlainCopyRate(std::size_t n) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    std::vector<char> source(kMiB, 'x');
    auto start = Clock::now();
    std::thread reader([&] {
        std::vector<char> buffer(platform::kSocketPipeMaxMessage);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fds[1], buffer.data(), buffer.size(), 0);
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
    });
    for (std::size_t sent = 0; sent < n;) {
        std::size_t m =
            std::min<std::size_t>({n - sent, platform::kSocketPipeMaxMessage, source.size()});
        ssize_t s = ::send(fds[0], source.data(), m, MSG_NOSIGNAL);
        if (s <= 0)
            break;
        sent += static_cast<std::size_t>(s);
    }
    reader.join();
    double rate = static_cast<double>(n) / Seconds(start);
    ::close(fds[0]);
    ::close(fds[1]);
    return rate;
}

struct Simulator {
    pid_t pid = -1;
    int in = -1;

    bool Start(const std::string& program, const std::string& root, std::size_t maxDownload) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return false;
        std::string limit = std::to_string(maxDownload);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::execl(program.c_str(), program.c_str(), "--root", root.c_str(), "--phones",
                    "fastboot", "--max-download-size", limit.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in = toChild[1];
        std::string line;
        char c;
        while (::read(fromChild[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(fromChild[0]);
        return line == "ready";
    }
    ~Simulator() {
        if (in >= 0) {
            (void)!::write(in, "quit\n", 5);
            ::close(in);
        }
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
};

// A peer that speaks just enough fastboot for a download and a flash and keeps nothing.
class DiscardingPeer {
  public:
    explicit DiscardingPeer(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~DiscardingPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

  private:
    void Say(const char* text) { ::send(fd_, text, std::strlen(text), MSG_NOSIGNAL); }
    void Run() {
        std::vector<char> buffer(platform::kSocketPipeMaxMessage);
        unsigned long long left = 0;
        for (;;) {
            ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            if (left > 0) {
                left -= std::min<unsigned long long>(left, static_cast<unsigned long long>(n));
                if (left == 0)
                    Say("OKAY");
                continue;
            }
            std::string command(buffer.data(), static_cast<std::size_t>(n));
            if (command.rfind("download:", 0) == 0) {
                left = std::strtoull(command.c_str() + 9, nullptr, 16);
                char reply[16];
                std::snprintf(reply, sizeof(reply), "DATA%08llx", left);
                Say(reply);
            } else {
                Say("OKAY");
            }
        }
    }
    int fd_;
    std::thread thread_;
};

class NoView : public fastboot::FastbootRunView {
  public:
    void LogLine(const std::string&) override {}
    void ShowStatus(const std::string&) override {}
};

struct Flash {
    double rate = 0;
    std::size_t peakBeyondQueue = 0;
    bool ok = false;
};

// Queues image with limit as the phone's download limit and flashes it over the virtual phone
// at interfacePath, or over a keep-nothing peer when interfacePath is empty.
Flash FlashImage(const std::string& interfacePath, const std::string& image, std::size_t bytes,
                 std::int32_t limit) {
    Flash result;
    fastboot::FastbootPlan plan;
    plan.maxDownloadSize = limit;  // one phone and one answer per run; set, not asked
    ResetPeak();
    const std::size_t before = StatusBytes("VmRSS:");
    std::unique_ptr<DiscardingPeer> peer;
    fastboot::FastbootSession session;
    if (interfacePath.empty()) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            return result;
        peer = std::make_unique<DiscardingPeer>(fds[1]);
        session.usb = fastboot::OpenFastbootUsb(platform::AdoptSocketBulkPipe(fds[0], "peer"));
    } else {
        session.usb = fastboot::OpenFastbootUsb(interfacePath);
    }
    std::string error;
    if (!session.IsOpen() ||
        fastboot::PrepareFastbootImage(session, plan, "bench", image, &error) != 1) {
        std::fprintf(stderr, "cannot queue %s: %s\n", image.c_str(), session.lastError.c_str());
        return result;
    }
    const std::size_t held = plan.queue.TotalSize();
    NoView view;
    auto start = Clock::now();
    int status = fastboot::ExecuteFastbootActions(session, plan.queue, view);
    double seconds = Seconds(start);
    result.ok = status == 0;
    if (!result.ok)
        std::fprintf(stderr, "flash failed: %s\n", session.lastError.c_str());
    result.rate = static_cast<double>(bytes) / seconds;
    std::size_t peak = StatusBytes("VmHWM:");
    result.peakBeyondQueue = peak > before + held ? peak - before - held : 0;
    plan.queue.Free();
    return result;
}

const char kUsage[] =
    "usage: bench_fastboot_throughput [--dir FOLDER] [--whole-mib N] [--sparse-mib N]\n"
    "                                 [--part-mib N] [--phone-only] [--runs N]\n"
    "                                 [--sim PROGRAM]...\n"
    "  --dir FOLDER    where the images and the station go (default /tmp; /dev/shm takes\n"
    "                  the disk out of the figures)\n"
    "  --whole-mib N   size of the whole image (default 1024)\n"
    "  --sparse-mib N  size of the image sent in sparse parts (default 2048)\n"
    "  --part-mib N    size of one sparse part and the download limit (default 256)\n"
    "  --phone-only    no keep-nothing peer, only the virtual phones and the plain copy\n"
    "  --runs N        repeat the measurements N times (default 1)\n"
    "  --sim PROGRAM   a varnek-sim to flash to; repeat to compare builds in one run\n"
    "                  (default: varnek-sim beside this program)\n";

void Report(const char* what, double plain, const Flash* peer,
            const std::vector<std::pair<std::string, Flash>>& phones) {
    std::printf("%s\n", what);
    std::printf("  plain socket copy    %8.1f MiB/s\n", plain / kMiB);
    auto line = [&](const std::string& name, const Flash& flash) {
        std::printf("  %-20s %8.1f MiB/s  ratio %.2f  peak beyond queue %6.1f MiB%s\n",
                    name.c_str(), flash.rate / kMiB, flash.rate / plain,
                    static_cast<double>(flash.peakBeyondQueue) / kMiB, flash.ok ? "" : "  FAILED");
    };
    if (peer)
        line("keep-nothing peer", *peer);
    for (const auto& [name, flash] : phones)
        line(name, flash);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "/tmp";
    std::size_t wholeMib = 1024, sparseMib = 2048, partMib = 256, runs = 1;
    bool phoneOnly = false;
    std::vector<std::string> sims;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        bool hasValue = i + 1 < argc;
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (option == "--phone-only") {
            phoneOnly = true;
        } else if (option == "--dir" && hasValue) {
            dir = argv[++i];
        } else if (option == "--whole-mib" && hasValue) {
            wholeMib = std::strtoull(argv[++i], nullptr, 10);
        } else if (option == "--sparse-mib" && hasValue) {
            sparseMib = std::strtoull(argv[++i], nullptr, 10);
        } else if (option == "--part-mib" && hasValue) {
            partMib = std::strtoull(argv[++i], nullptr, 10);
        } else if (option == "--runs" && hasValue) {
            runs = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
        } else if (option == "--sim" && hasValue) {
            sims.push_back(argv[++i]);
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (wholeMib == 0 || sparseMib == 0 || partMib == 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (sims.empty())
        sims.push_back(platform::JoinPath(platform::ExecutableFolder(), "varnek-sim"));
    std::string work = platform::JoinPath(dir, "varnek-bench-XXXXXX");
    if (::mkdtemp(work.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string whole = work + "/whole.img", large = work + "/large.img";
    std::printf("making images of %zu MiB and %zu MiB in %s\n", wholeMib, sparseMib, work.c_str());
    std::fflush(stdout);
    if (!MakeImage(whole, wholeMib) || !MakeImage(large, sparseMib)) {
        std::fprintf(stderr, "cannot write the images\n");
        return 1;
    }
    const auto part = static_cast<std::int32_t>(partMib * kMiB);
    const auto wholeLimit = static_cast<std::int32_t>(
        std::min<std::size_t>(wholeMib * kMiB, static_cast<std::size_t>(INT32_MAX)));
    bool ok = true;
    for (std::size_t run = 1; run <= runs && ok; ++run) {
        if (runs > 1)
            std::printf("run %zu of %zu\n", run, runs);
        std::vector<std::pair<std::string, Flash>> sparsePhones, wholePhones;
        for (std::size_t k = 0; k < sims.size() && ok; ++k) {
            // A station of its own per program and run, so no records carry over.
            std::string root = work + "/station-" + std::to_string(k);
            std::string name =
                sims.size() == 1 ? "virtual phone" : "phone " + std::to_string(k + 1);
            {
                Simulator sim;
                if (!sim.Start(sims[k], root, std::max(wholeMib, partMib) * kMiB)) {
                    std::fprintf(stderr, "%s did not start\n", sims[k].c_str());
                    ok = false;
                    break;
                }
                const std::string interface = root + "/sys/bus/usb/devices/1-1:1.0";
                // The sparse flash first, while the queue holds no whole image.
                sparsePhones.emplace_back(name,
                                          FlashImage(interface, large, sparseMib * kMiB, part));
                wholePhones.emplace_back(name,
                                         FlashImage(interface, whole, wholeMib * kMiB, wholeLimit));
                ok = sparsePhones.back().second.ok && wholePhones.back().second.ok;
            }
            std::system(("rm -rf '" + root + "'").c_str());
        }
        if (!ok)
            break;
        Flash sparsePeer, wholePeer;
        if (!phoneOnly) {
            sparsePeer = FlashImage("", large, sparseMib * kMiB, part);
            wholePeer = FlashImage("", whole, wholeMib * kMiB, wholeLimit);
            ok = sparsePeer.ok && wholePeer.ok;
        }
        double plainLarge = PlainCopyRate(sparseMib * kMiB);
        double plainSmall = PlainCopyRate(wholeMib * kMiB);
        char title[128];
        std::snprintf(title, sizeof(title), "whole image of %zu MiB", wholeMib);
        Report(title, plainSmall, phoneOnly ? nullptr : &wholePeer, wholePhones);
        std::snprintf(title, sizeof(title), "image of %zu MiB in sparse parts of %zu MiB",
                      sparseMib, partMib);
        Report(title, plainLarge, phoneOnly ? nullptr : &sparsePeer, sparsePhones);
        std::fflush(stdout);
    }
    std::system(("rm -rf '" + work + "'").c_str());
    return ok ? 0 : 1;
}
