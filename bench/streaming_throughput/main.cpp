// Streaming throughput: stream write blocks of 1,024 bytes per second, the station's own host
// code (the download host and the HDLC port component) against the phones of a varnek-sim
// station (a process of its own), for 1, 8 and 32 phones at once, each against raw pty round
// trips in the same run: the same framed block out and a short framed reply back, through one
// pty per phone with one peer thread each that only looks for the closing flag. Runs are
// interleaved (raw and phone measurements alternate in order), and each line gives the ratio
// phone / raw as min, median and max over the runs (aims: >= 0.8 for 1 phone, >= 0.7 for 8
// and 32). Each line also says how busy the whole machine was and what share the hypervisor
// took (steal) during its runs.
//
// The fixed pauses a job adds around each streamed image (10 ms after the open, 2 s before
// the close) are not part of the streaming and are left out; so is the Close.
//
// --count-calls also traces this process with strace -c while one phone streams, and prints
// the host's system calls per block (aim: at most 3).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/machine_time.h"
#include "bench/support/raw_pty.h"
#include "bench/support/sim_process.h"
#include "bench/support/spread.h"
#include "dload/dloader.h"
#include "dload/hdlc_port.h"
#include "hdlcport/framing.h"
#include "log/download_log.h"
#include "platform/dynamic_library.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 1024;
constexpr std::uint32_t kImageAddress = 0x00100000;
constexpr std::size_t kSource = 1u << 20;  // the bytes the blocks are cut from

struct Options {
    std::string dir = "/tmp";
    std::vector<int> phones = {1, 8, 32};
    int runs = 5;
    std::size_t blocks = 40000;  // per measurement, shared among its phones
    bool countCalls = false;
};

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// --- the station ------------------------------------------------------------------------

// One phone as the host sees it: a port object of the component and the download host,
// brought as far as a running programmer that said Hello.
class HostLink {
  public:
    HostLink(CreateObjectFn create, int com) : loader_(log_) {
        port_ = create(hdlcport::kInterfaceName, 0);
        if (port_ == nullptr || !(port_->OpenPort(static_cast<unsigned short>(com), 0, 0) & 0xFF))
            return;
        loader_.SetPort(port_);
        const std::vector<std::uint8_t> programmer = RandomBytes(1000, 7);
        ok_ = loader_.Write32(0x08000000, programmer.data(), 1000) && loader_.Go(0x08000000) &&
              loader_.Hello(2, 2, 1);
    }
    ~HostLink() {
        if (port_ != nullptr) {
            port_->ClosePort();
            port_->Release();
        }
    }
    bool Ok() const { return ok_; }
    bool Stream(const std::vector<std::uint8_t>& source, std::size_t blocks) {
        const unsigned char boot = 5;
        if (!loader_.OpenMultiImage(&boot, 1))
            return false;
        for (std::size_t i = 0; i < blocks; ++i) {
            const std::size_t at = (i * kBlock) % source.size();
            if (!loader_.StreamWrite(kImageAddress + static_cast<std::uint32_t>(i * kBlock),
                                     source.data() + at, kBlock))
                return false;
        }
        return true;
    }
    bool Close() { return loader_.CloseImage(); }

  private:
    logs::CDownloadLog log_;
    CDloader loader_;
    IHDLCPort* port_ = nullptr;
    bool ok_ = false;
};

std::size_t BlocksPerPhone(const Options& o, int phones) {
    return std::max<std::size_t>(500, o.blocks / static_cast<std::size_t>(phones));
}

double MeasurePhones(std::vector<std::unique_ptr<HostLink>>& links, int phones,
                     const std::vector<std::uint8_t>& source, std::size_t blocks) {
    std::atomic<bool> ok{true};
    double seconds = bench::Together(phones, [&](int i) {
        if (!links[static_cast<std::size_t>(i)]->Stream(source, blocks))
            ok = false;
    });
    for (int i = 0; i < phones; ++i) {
        if (!links[static_cast<std::size_t>(i)]->Close())
            ok = false;
    }
    return ok ? static_cast<double>(blocks) * phones / seconds : 0;
}

// The summary strace -c wrote: calls per system call name.
std::map<std::string, double> ReadCallSummary(const std::string& path) {
    std::map<std::string, double> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        // "% time seconds usecs/call calls [errors] syscall"
        if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos)
            continue;
        calls[w.back()] = std::strtod(w[3].c_str(), nullptr);
    }
    return calls;
}

// Streams blocks to the first phone while strace counts this process's system calls.
void CountCalls(HostLink& link, const std::vector<std::uint8_t>& source, std::size_t blocks,
                const std::string& folder) {
    const std::string summary = folder + "/strace-summary.txt";
    const std::string pid = std::to_string(::getpid());
    int err[2];
    if (::pipe(err) != 0)
        return;
    pid_t tracer = ::fork();
    if (tracer == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::execlp("strace", "strace", "-c", "-f", "-o", summary.c_str(), "-p", pid.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(err[1]);
    // strace says so once it is attached.
    std::string seen;
    char c;
    while (seen.find("attached") == std::string::npos && ::read(err[0], &c, 1) == 1)
        seen.push_back(c);
    if (seen.find("attached") == std::string::npos) {
        std::printf("system calls: strace did not attach (%s)\n", seen.c_str());
        ::waitpid(tracer, nullptr, 0);
        ::close(err[0]);
        return;
    }
    // Give strace time to take every thread before the count begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool streamed = link.Stream(source, blocks);
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);
    ::close(err[0]);
    link.Close();
    if (!streamed) {
        std::printf("system calls: the stream failed\n");
        return;
    }
    std::map<std::string, double> calls = ReadCallSummary(summary);
    double total = 0;
    std::string detail;
    for (const auto& [name, count] : calls) {
        if (name == "total" || count < blocks / 100.0)
            continue;  // the open, the waits of the main thread
        total += count;
        char text[64];
        std::snprintf(text, sizeof text, " %s %.2f", name.c_str(), count / blocks);
        detail += text;
    }
    std::printf("host system calls per streamed block (1 phone, strace -c): %.2f (aim <= 3):%s\n",
                total / static_cast<double>(blocks), detail.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "Streaming download blocks/s to virtual phones against raw pty round trips, same run."};
    app.add_option("--dir", o.dir, "folder for the station and the phones' records")
        ->check(CLI::ExistingDirectory);
    app.add_option("--phones", o.phones, "phone counts to measure, e.g. 1,8,32")
        ->delimiter(',')
        ->check(CLI::Range(1, 64));
    app.add_option("--runs", o.runs, "interleaved runs per phone count")->check(CLI::Range(1, 100));
    app.add_option("--blocks", o.blocks, "blocks per measurement, shared by its phones")
        ->check(CLI::Range(100, 10000000));
    app.add_flag("--count-calls", o.countCalls,
                 "count the host's system calls per block with strace -c (1 phone)");
    CLI11_PARSE(app, argc, argv);

    ::signal(SIGPIPE, SIG_IGN);
    const int most = *std::max_element(o.phones.begin(), o.phones.end());
    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/varnek-streaming-XXXXXX", o.dir.c_str());
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern;
    const std::string root = work + "/station";
    ::setenv("VARNEK_DEVICE_ROOT", root.c_str(), 1);

    platform::DynamicLibrary component;
    std::string error;
    if (!component.Load("PcomVeltraHDLCPort.dll", &error)) {
        std::fprintf(stderr, "cannot load the HDLC port component: %s\n", error.c_str());
        return 1;
    }
    auto create = reinterpret_cast<CreateObjectFn>(component.Find(hdlcport::kCreateObjectSymbol));

    const std::vector<std::uint8_t> source = RandomBytes(kSource, 1);
    // The raw trips carry the same bytes as a stream write and its answer.
    std::vector<std::uint8_t> packet = {0x07, 0x00, 0x00, 0x10, 0x00};
    packet.insert(packet.end(), source.begin(), source.begin() + kBlock);
    const std::vector<std::uint8_t> frame = hdlc::Encode(packet.data(), packet.size(), true);
    const std::uint8_t answer[] = {0x08, 0x00, 0x00, 0x10, 0x00};
    const std::vector<std::uint8_t> reply = hdlc::Encode(answer, sizeof answer, true);

    int status = 0;
    {
        std::string list;
        for (int i = 0; i < most; ++i)
            list += i ? ",dmss" : "dmss";
        bench::SimProcess sim(VARNEK_SIM_BINARY, {"--root", root, "--phones", list});
        if (!sim.Ready()) {
            std::fprintf(stderr, "varnek-sim did not start\n");
            return 1;
        }
        std::vector<std::unique_ptr<HostLink>> phones;
        for (int k = 0; k < most; ++k) {
            phones.push_back(std::make_unique<HostLink>(create, k + 1));
            if (!phones.back()->Ok()) {
                std::fprintf(stderr, "phone %d did not start its programmer\n", k + 1);
                return 1;
            }
        }
        std::vector<std::unique_ptr<bench::RawLink>> raws;
        for (int k = 0; k < most; ++k) {
            raws.push_back(std::make_unique<bench::RawLink>(reply));
            if (!raws.back()->Ok()) {
                std::fprintf(stderr, "cannot make a pty\n");
                return 1;
            }
        }

        std::map<int, std::vector<double>> rawRates, phoneRates, ratios;
        std::map<int, bench::MachineTime> machine;
        std::map<int, double> wall;
        for (int run = 0; run < o.runs; ++run) {
            for (int n : o.phones) {
                const std::size_t blocks = BlocksPerPhone(o, n);
                double raw = 0, phone = 0;
                const bench::MachineTime before = bench::ReadMachineTime();
                const Clock::time_point start = Clock::now();
                if ((run + n) % 2 == 0) {
                    raw = bench::RawRate(raws, n, frame, blocks);
                    phone = MeasurePhones(phones, n, source, blocks);
                } else {
                    phone = MeasurePhones(phones, n, source, blocks);
                    raw = bench::RawRate(raws, n, frame, blocks);
                }
                const bench::MachineTime span = bench::Elapsed(before, bench::ReadMachineTime());
                machine[n] = {machine[n].busy + span.busy, machine[n].idle + span.idle,
                              machine[n].steal + span.steal};
                wall[n] += std::chrono::duration<double>(Clock::now() - start).count();
                if (raw <= 0 || phone <= 0) {
                    std::fprintf(stderr, "a measurement failed (%d phones)\n", n);
                    return 1;
                }
                rawRates[n].push_back(raw);
                phoneRates[n].push_back(phone);
                ratios[n].push_back(phone / raw);
            }
        }

        std::printf("streaming: blocks of %zu bytes, %d interleaved runs, records in %s\n", kBlock,
                    o.runs, o.dir.c_str());
        std::printf("%7s %12s %12s   %s\n", "phones", "raw blk/s", "phone blk/s",
                    "ratio min / median / max (aim)");
        for (int n : o.phones) {
            const auto& r = ratios[n];
            std::printf("%7d %12.0f %12.0f   %s (>= %.1f); %s\n", n, bench::Median(rawRates[n]),
                        bench::Median(phoneRates[n]), bench::SpreadText(r).c_str(),
                        n == 1 ? 0.8 : 0.7, bench::MachineTimeText(machine[n], wall[n]).c_str());
        }
        std::printf("peak memory: varnek-sim %.1f MiB, this host %.1f MiB\n",
                    bench::PeakMiB(sim.Pid()), bench::PeakMiB(::getpid()));
        std::printf(
            "fixed pauses per streamed image in a job (not counted above): 10 ms after "
            "the open, 2000 ms before the close\n");
        if (o.countCalls)
            CountCalls(*phones[0], source, BlocksPerPhone(o, 1), work);
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    return status;
}
