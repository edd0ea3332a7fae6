// Fastboot throughput: flashes a whole image and an image split into sparse parts, to a
// peer in this process that answers like a phone but keeps nothing (the host alone) and to one
// phone of a varnek-sim station (a process of its own, so the memory figures are the host's
// alone). Each flash is set against a plain copy of the image's own bytes through a seqpacket
// socket pair, taken right before and right after it (their mean is the baseline); the phone,
// which keeps what it gets, against a plain copy whose reader also writes what it receives to
// a file. Runs are interleaved; each figure is printed as min / median / max of its ratios
// (aims: whole host-only >= 0.9, sparse host-only >= 0.7, phone-backed >= 0.8), with the peak
// resident memory of the flash beyond the whole images the queue holds, and how busy the
// whole machine was and what share of it the hypervisor took (steal).
//
// FOLDER (default /tmp) gets the images and the station; a folder on tmpfs (/dev/shm) takes
// the disk out of the figures. --sim (repeatable) names the varnek-sim programs to flash to,
// each in the same run, so two builds of the phone compare on a busy machine.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/machine_time.h"
#include "bench/support/sim_process.h"
#include "bench/support/spread.h"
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

// Bytes per second of a plain copy of the file at path through a seqpacket socket pair, in
// messages of the size the socket pipe uses. The bytes come from where the host takes them:
// a whole image from memory (read in before the clock starts, as the queue holds it), a
// sparse one from a fresh mapping of the file. With a keep path the reader also writes what
// it receives there, in pieces of 256 KiB.
double PlainCopyRate(const std::string& path, bool fromMemory, const std::string& keep) {
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return 0;
    const off_t length = ::lseek(file, 0, SEEK_END);
    void* map = length > 0 ? ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ,
                                    MAP_SHARED, file, 0)
                           : MAP_FAILED;
    ::close(file);
    if (map == MAP_FAILED)
        return 0;
    const auto n = static_cast<std::size_t>(length);
    std::unique_ptr<char[]> held;
    if (fromMemory) {
        held.reset(new char[n]);
        std::memcpy(held.get(), map, n);
    }
    const char* source = fromMemory ? held.get() : static_cast<const char*>(map);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        ::munmap(map, n);
        return 0;
    }
    // A fresh file each time, as a phone that keeps a download writes new pages for it.
    int out =
        keep.empty() ? -1 : ::open(keep.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto start = Clock::now();
    std::thread reader([&] {
        constexpr std::size_t kPiece = 256u << 10;
        std::vector<char> buffer(kPiece + platform::kSocketPipeMaxMessage);
        std::size_t got = 0, used = 0;
        off_t at = 0;
        while (got < n) {
            ssize_t r = ::recv(fds[1], buffer.data() + used, platform::kSocketPipeMaxMessage, 0);
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
            used += static_cast<std::size_t>(r);
            if (out >= 0 && (used >= kPiece || got == n)) {
                if (::pwrite(out, buffer.data(), used, at) != static_cast<ssize_t>(used))
                    break;
                at += static_cast<off_t>(used);
                used = 0;
            } else if (out < 0) {
                used = 0;
            }
        }
    });
    for (std::size_t sent = 0; sent < n;) {
        std::size_t m = std::min<std::size_t>(n - sent, platform::kSocketPipeMaxMessage);
        ssize_t s = ::send(fds[0], source + sent, m, MSG_NOSIGNAL);
        if (s <= 0)
            break;
        sent += static_cast<std::size_t>(s);
    }
    reader.join();
    double rate = static_cast<double>(n) / Seconds(start);
    if (out >= 0)
        ::close(out);
    ::close(fds[0]);
    ::close(fds[1]);
    ::munmap(map, n);
    return rate;
}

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

// Queues image with limit as the phone's download limit and flashes it to partition over the
// virtual phone at interfacePath, or over a keep-nothing peer when interfacePath is empty.
Flash FlashImage(const std::string& interfacePath, const std::string& partition,
                 const std::string& image, std::size_t bytes, std::int32_t limit) {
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
        session.usb = fastboot::OpenFastbootUsb(
            platform::AdoptSocketBulkPipe(fds[0], "peer", platform::SystemClock()),
            platform::SystemClock());
    } else {
        session.usb = fastboot::OpenFastbootUsb(interfacePath, platform::SystemClock());
    }
    std::string error;
    if (!session.IsOpen() ||
        fastboot::PrepareFastbootImage(session, plan, partition, image, &error) != 1) {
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

// A flash with the plain copies right before and after it: its ratio to their mean.
struct Figure {
    std::vector<double> ratios;
    std::vector<double> rates;
    std::size_t peakBeyondQueue = 0;
};

// Each image goes to a partition of its own: a flash over the other image's partition would
// have the phone free that one's pages while the next plain copy runs, slowing the baseline.
bool Measure(Figure& figure, const std::string& interfacePath, const std::string& image,
             std::size_t bytes, std::int32_t limit, bool whole, const std::string& keep) {
    const double before = PlainCopyRate(image, whole, keep);
    const Flash flash = FlashImage(interfacePath, whole ? "whole" : "sparse", image, bytes, limit);
    const double after = PlainCopyRate(image, whole, keep);
    if (!flash.ok || before <= 0 || after <= 0)
        return false;
    figure.ratios.push_back(flash.rate / ((before + after) / 2));
    figure.rates.push_back(flash.rate);
    figure.peakBeyondQueue = std::max(figure.peakBeyondQueue, flash.peakBeyondQueue);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ignored;  // a scratch folder that cannot be removed is left behind
    std::string dir = "/tmp";
    std::size_t wholeMib = 1024, sparseMib = 2048, partMib = 256, runs = 3;
    bool phoneOnly = false;
    std::vector<std::string> sims;
    CLI::App app{"Fastboot flashes against plain copies of the same bytes, same run."};
    app.add_option("--dir", dir, "where the images and the station go (/dev/shm: no disk)")
        ->check(CLI::ExistingDirectory);
    app.add_option("--whole-mib", wholeMib, "size of the whole image")->check(CLI::Range(1, 4096));
    app.add_option("--sparse-mib", sparseMib, "size of the image sent in sparse parts")
        ->check(CLI::Range(1, 8192));
    app.add_option("--part-mib", partMib, "size of one sparse part and the download limit")
        ->check(CLI::Range(1, 1024));
    app.add_option("--runs", runs, "interleaved runs")->check(CLI::Range(1, 100));
    app.add_flag("--phone-only", phoneOnly, "leave out the keep-nothing peer");
    app.add_option("--sim", sims, "a varnek-sim to flash to; repeat to compare builds");
    CLI11_PARSE(app, argc, argv);

    if (sims.empty())
        sims.push_back(platform::JoinPath(platform::ExecutableFolder(), "varnek-sim"));
    std::string work = platform::JoinPath(dir, "varnek-bench-XXXXXX");
    if (::mkdtemp(work.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string whole = work + "/whole.img", large = work + "/large.img";
    const std::string keep = work + "/plain-copy.bin";
    std::printf("making images of %zu MiB and %zu MiB in %s\n", wholeMib, sparseMib, work.c_str());
    std::fflush(stdout);
    if (!MakeImage(whole, wholeMib) || !MakeImage(large, sparseMib)) {
        std::fprintf(stderr, "cannot write the images\n");
        return 1;
    }
    const auto part = static_cast<std::int32_t>(partMib * kMiB);
    const auto wholeLimit = static_cast<std::int32_t>(
        std::min<std::size_t>(wholeMib * kMiB, static_cast<std::size_t>(INT32_MAX)));
    // Figures by name, in the order they are printed.
    std::vector<std::string> order;
    std::map<std::string, Figure> figures;
    auto figure = [&](const std::string& name) -> Figure& {
        if (figures.find(name) == figures.end())
            order.push_back(name);
        return figures[name];
    };
    bool ok = true;
    const bench::MachineTime machineBefore = bench::ReadMachineTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (std::size_t run = 1; run <= runs && ok; ++run) {
        std::printf("run %zu of %zu\n", run, runs);
        std::fflush(stdout);
        if (!phoneOnly) {
            ok = Measure(figure("whole, host only"), "", whole, wholeMib * kMiB, wholeLimit, true,
                         "") &&
                 Measure(figure("sparse, host only"), "", large, sparseMib * kMiB, part, false, "");
        }
        for (std::size_t k = 0; k < sims.size() && ok; ++k) {
            // A station of its own per program and run, so no records carry over.
            std::string root = work + "/station-" + std::to_string(k);
            std::string name = sims.size() == 1 ? "phone" : "phone " + std::to_string(k + 1);
            {
                bench::SimProcess sim(
                    sims[k], {"--root", root, "--phones", "fastboot", "--max-download-size",
                              std::to_string(std::max(wholeMib, partMib) * kMiB)});
                if (!sim.Ready()) {
                    std::fprintf(stderr, "%s did not start\n", sims[k].c_str());
                    ok = false;
                    break;
                }
                const std::string interface = root + "/sys/bus/usb/devices/1-1:1.0";
                // The sparse flash first, while the queue holds no whole image.
                ok = Measure(figure("sparse, " + name + " (copy writes)"), interface, large,
                             sparseMib * kMiB, part, false, keep) &&
                     Measure(figure("whole, " + name + " (copy writes)"), interface, whole,
                             wholeMib * kMiB, wholeLimit, true, keep);
            }
            std::filesystem::remove_all(root, ignored);
        }
    }
    if (ok) {
        std::printf("\nwhole image %zu MiB, sparse image %zu MiB in parts of %zu MiB, %zu runs\n",
                    wholeMib, sparseMib, partMib, runs);
        std::printf("%-34s %10s   %-24s %s\n", "flash", "MiB/s", "ratio min / median / max",
                    "peak beyond queue");
        for (const std::string& name : order) {
            const Figure& f = figures[name];
            const double aim = name.rfind("whole, host", 0) == 0    ? 0.9
                               : name.rfind("sparse, host", 0) == 0 ? 0.7
                                                                    : 0.8;
            std::printf("%-34s %10.1f   %-18s (>= %.1f)  %6.1f MiB\n", name.c_str(),
                        bench::Median(f.rates) / kMiB, bench::SpreadText(f.ratios).c_str(), aim,
                        static_cast<double>(f.peakBeyondQueue) / kMiB);
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        std::printf(
            "over all runs: %s\n",
            bench::MachineTimeText(bench::Elapsed(machineBefore, bench::ReadMachineTime()), wall)
                .c_str());
    }
    std::filesystem::remove_all(work, ignored);
    return ok ? 0 : 1;
}
