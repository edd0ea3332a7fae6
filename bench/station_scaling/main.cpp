// Station scaling: the same load downloaded by varnek-run into 1, 8 and 32 phones of a
// varnek-sim station, each a process of its own, so the memory figure is the station's alone.
// The station starts one job per second, so the load must make every job outlast that stagger
// times the number of phones for the phones to compete at all: the bench checks from the
// report that all jobs of a round ran at the same time, and says so when they did not (then
// give a larger --boot-mib). Rounds are interleaved over --runs runs; for each phone count it
// prints the median job time (from the job's own start) and its ratio to the one-phone median
// of the same run as min / median / max (aim: at most 1.3 for 32 phones), the same ratio with
// the fixed pauses of the download protocol taken out of both, and the peak resident memory
// of varnek-run against the fastboot images it holds once (aim: the images plus less than
// 128 MiB, whatever the number of phones).
// It also prints the processor time one phone's job costs (varnek-run and varnek-sim together,
// the kernel's own pty work not counted) and what that sets as the least ratio N phones can
// reach on the cores this bench may use: N such jobs need N times that time, spread over the
// cores, on top of the fixed pauses. The same from the whole machine's processor time
// (/proc/stat) counts the kernel's workers too, which push the ptys' bytes for the processes;
// and each round says how busy the machine was and how much of it the hypervisor took
// (steal): a virtual machine whose processors are stolen under load cannot show the ratio.
// After each round the same number of raw pty pairs carry 1 KiB round trips (a framed stream
// write and its short answer) at once, the link's own speed with that many peers; with the
// one-phone job's streaming time and the blocks a job streams, that says what ratio the ptys
// alone would give N jobs streaming at once. It is taken after the round, not during it, so it
// is an estimate: on a virtual machine the ptys' speed changes from moment to moment.
//
// FOLDER (default /tmp) gets the load, the station, the phones' records and the logs; a
// folder on tmpfs (/dev/shm) takes the disk out of the figures.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/machine_time.h"
#include "bench/support/raw_pty.h"
#include "bench/support/sim_process.h"
#include "bench/support/spread.h"
#include "config/xml_checksum_stamp.h"
#include "hdlcport/framing.h"

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

struct Options {
    std::string dir = "/tmp";
    std::vector<int> rounds = {1, 8, 32};
    std::string mode = "sahara";
    std::size_t bootMiB = 48;
    std::size_t systemMiB = 64;
    std::size_t maxDownloadMiB = 16;
    int runs = 1;
};

// The pauses the download protocol asks for, whatever the link's speed: 10 ms after each
// streamed image is opened and 2 s before it is closed, 100 ms after each of the three
// ChangeMode packets and the CheckMode packet, and the phone's reboot into fastboot mode.
constexpr double kStreamedImagePauseS = 2.010;
constexpr double kModePausesS = 0.4;
constexpr double kRebootS = 2.0;
constexpr int kStreamedImages = 3;  // boot, modem, persist
constexpr double kStaggerS = 1.0;   // the station's pause after each job it starts

// Stream write blocks of 1 KiB a job sends: the boot image and the two user partitions.
double StreamedBlocks(const Options& o) {
    return o.mode == "sahara" ? static_cast<double>(o.bootMiB * kKiB + 512 + 256) : 0.0;
}

double FixedPausesS(const Options& o) {
    return o.mode == "sahara" ? kStreamedImages * kStreamedImagePauseS + kModePausesS + kRebootS
                              : 0.0;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = random();
        std::memcpy(&bytes[i], &v, 8);
    }
    return bytes;
}

void PutLe32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// The load: a Sahara programmer, a boot image, two user partitions, and fastboot images of
// which "system" is three quarters data and larger than the download limit. Returns the
// download file and sets wholeBytes to the size of the images the station holds once: the
// emergency images it maps once for all positions, and the fastboot images it holds whole in
// memory (those within the download limit; larger ones are read in parts from their file).
std::string MakeLoad(const Options& o, const std::string& folder, std::size_t& wholeBytes) {
    std::filesystem::create_directories(folder);
    std::string programmer = RandomBytes(40 + 64 * kKiB, 1);
    PutLe32(programmer, 0, 13);
    PutLe32(programmer, 16, 64 * kKiB);
    WriteFile(folder + "/prog.mbn", programmer);
    WriteFile(folder + "/boot.img", RandomBytes(o.bootMiB * kMiB, 2));
    WriteFile(folder + "/modem.bin", RandomBytes(512 * kKiB, 3));
    WriteFile(folder + "/persist.bin", RandomBytes(256 * kKiB, 4));
    const std::string fbBoot = RandomBytes(4 * kMiB, 5);
    WriteFile(folder + "/fb-boot.img", fbBoot);
    std::string system = RandomBytes(o.systemMiB * kMiB, 6);
    for (std::size_t mib = 3; mib < o.systemMiB; mib += 4)
        std::memset(&system[mib * kMiB], 0, kMiB);
    WriteFile(folder + "/system.img", system);
    wholeBytes = programmer.size() + (o.bootMiB * kMiB) + 768 * kKiB + fbBoot.size() +
                 (system.size() <= o.maxDownloadMiB * kMiB ? system.size() : 0);

    const std::string xml =
        "<?xml version=\"1.0\"?>\n<load>\n <configuration version=\"1\">\n"
        "  <update_solution_version><solution_ver>2.0</solution_ver></update_solution_version>\n"
        "  <update_solution_type><solution_type></solution_type></update_solution_type>\n"
        "  <bootloaderimage>\n"
        "   <image name=\"prog\" address=\"0x08000000\" identifier=\"0xd\" "
        "payload=\"\">prog.mbn</image>\n"
        "   <image name=\"boot\" address=\"0x0\" identifier=\"boot\" "
        "payload=\"\">boot.img</image>\n"
        "  </bootloaderimage>\n"
        "  <fastbootimage>\n"
        "   <image name=\"boot\" address=\"0\" identifier=\"boot\" "
        "payload=\"\">fb-boot.img</image>\n"
        "   <image name=\"system\" address=\"0\" identifier=\"system\" "
        "payload=\"\">system.img</image>\n"
        "  </fastbootimage>\n"
        "  <modemimage/>\n"
        "  <userdefinepartitionimage>\n"
        "   <image name=\"modem\" address=\"0\" identifier=\"u\" "
        "payload=\"modem\">modem.bin</image>\n"
        "   <image name=\"persist\" address=\"0\" identifier=\"u\" "
        "payload=\"persist\">persist.bin</image>\n"
        "  </userdefinepartitionimage>\n"
        " </configuration>\n</load>\n";
    std::string stamped, error;
    std::uint32_t checksum = 0;
    if (!StampChecksum(xml, stamped, checksum, error)) {
        std::fprintf(stderr, "cannot stamp the download file: %s\n", error.c_str());
        std::exit(1);
    }
    WriteFile(folder + "/download.xml", stamped);
    return folder + "/download.xml";
}

struct RunResult {
    int status = -1;
    std::size_t peakRss = 0;  // bytes
    std::vector<double> jobSeconds;
    std::vector<double> starts, ends;  // seconds of the day
    int passed = 0;
    std::vector<double> streamingSeconds;  // per job: its streamed images less their pauses
};

// Seconds a job's log says its images took to stream, less the fixed pauses of each.
double StreamingSeconds(const std::string& logPath) {
    std::ifstream in(logPath);
    std::string line;
    double seconds = 0;
    while (std::getline(in, line)) {
        const std::size_t at = line.find("DowloadImageData elapse ");
        long ms = 0;
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "DowloadImageData elapse %ld ms", &ms) == 1)
            seconds += ms / 1000.0 - kStreamedImagePauseS;
    }
    return seconds;
}

// Seconds of the day of an ISO time "YYYY-MM-DDTHH:MM:SS.mmmZ", or -1.
double DaySeconds(const nlohmann::json& value) {
    if (!value.is_string())
        return -1;
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(value.get<std::string>().c_str(), "%*d-%*d-%*dT%d:%d:%lf", &h, &m, &sec) != 3)
        return -1;
    return h * 3600.0 + m * 60.0 + sec;
}

RunResult RunStation(const std::string& xml, const std::string& root, const std::string& home,
                     const std::string& report) {
    RunResult result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::setenv("VARNEK_DEVICE_ROOT", root.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::execl(VARNEK_RUN_BINARY, "varnek-run", "--xml", xml.c_str(), "--json", report.c_str(),
                nullptr);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peakRss = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    std::ifstream in(report);
    if (!in)
        return result;
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded())
        return result;
    for (const auto& position : json["positions"]) {
        if (position["elapsedSeconds"].is_number())
            result.jobSeconds.push_back(position["elapsedSeconds"].get<double>());
        result.starts.push_back(DaySeconds(position["start"]));
        result.ends.push_back(DaySeconds(position["end"]));
        if (position["resultCode"] == 0)
            ++result.passed;
        if (position["log"].is_string())
            result.streamingSeconds.push_back(StreamingSeconds(position["log"].get<std::string>()));
    }
    return result;
}

// One round: phones phones downloaded once.
struct Round {
    RunResult result;
    bool started = false;
    double cpuSeconds = 0;       // of varnek-run and varnek-sim together
    bench::MachineTime machine;  // of the whole machine meanwhile
    double wallSeconds = 0;
};

double ChildrenCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

Round RunRound(const Options& o, const std::string& xml, const std::string& work, int phones,
               int run) {
    Round round;
    std::string list;
    for (int i = 0; i < phones; ++i)
        list += (i ? "," : "") + o.mode;
    const std::string folder =
        work + "/round-" + std::to_string(run) + "-" + std::to_string(phones);
    const std::string root = folder + "/station";
    const std::string home = folder + "/home";
    std::filesystem::create_directories(home);
    const double cpuBefore = ChildrenCpuSeconds();
    const bench::MachineTime machineBefore = bench::ReadMachineTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    {
        bench::SimProcess sim(VARNEK_SIM_BINARY,
                              {"--root", root, "--phones", list, "--max-download-size",
                               std::to_string(o.maxDownloadMiB * kMiB)});
        if (sim.Ready()) {
            round.started = true;
            round.result = RunStation(xml, root, home, folder + "/report.json");
        }
    }
    round.cpuSeconds = ChildrenCpuSeconds() - cpuBefore;
    round.machine = bench::Elapsed(machineBefore, bench::ReadMachineTime());
    round.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Median job time of 1, 8 and 32 phones downloading the same load at once."};
    app.add_option("--dir", o.dir, "folder for the load, the station, the records and the logs")
        ->check(CLI::ExistingDirectory);
    app.add_option("--rounds", o.rounds, "phone counts, e.g. 1,8,32")
        ->delimiter(',')
        ->check(CLI::Range(1, 64));
    app.add_option("--mode", o.mode, "the phones' first mode")
        ->check(CLI::IsMember({"sahara", "fastboot"}));
    app.add_option("--boot-mib", o.bootMiB, "size of the streamed boot image")
        ->check(CLI::Range(1, 1024));
    app.add_option("--system-mib", o.systemMiB, "size of the fastboot system image (sparse)")
        ->check(CLI::Range(4, 4096));
    app.add_option("--max-download-mib", o.maxDownloadMiB, "the phones' fastboot download limit")
        ->check(CLI::Range(1, 1024));
    app.add_option("--runs", o.runs, "interleaved runs of all rounds")->check(CLI::Range(1, 20));
    CLI11_PARSE(app, argc, argv);

    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/varnek-scaling-XXXXXX", o.dir.c_str());
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern;
    std::size_t wholeBytes = 0;
    const std::string xml = MakeLoad(o, work + "/load", wholeBytes);
    const double fixed = FixedPausesS(o);
    std::printf(
        "load: %s phones, streamed boot %zu MiB, fastboot boot 4 MiB and system %zu MiB, "
        "download limit %zu MiB; fixed pauses per job %.1f s; job stagger %.0f s\n",
        o.mode.c_str(), o.bootMiB, o.systemMiB, o.maxDownloadMiB, fixed, kStaggerS);
    std::fflush(stdout);

    // The raw pty pairs, as many as the largest round has phones, and what they carry.
    std::vector<std::uint8_t> packet = {0x07, 0x00, 0x00, 0x10, 0x00};
    const std::string block = RandomBytes(kKiB, 9);
    packet.insert(packet.end(), block.begin(), block.end());
    const std::vector<std::uint8_t> frame = hdlc::Encode(packet.data(), packet.size(), true);
    const std::uint8_t answer[] = {0x08, 0x00, 0x00, 0x10, 0x00};
    const std::vector<std::uint8_t> reply = hdlc::Encode(answer, sizeof answer, true);
    std::vector<std::unique_ptr<bench::RawLink>> raws;
    for (int k = 0; k < *std::max_element(o.rounds.begin(), o.rounds.end()); ++k) {
        raws.push_back(std::make_unique<bench::RawLink>(reply));
        if (!raws.back()->Ok()) {
            std::fprintf(stderr, "cannot make a pty\n");
            return 1;
        }
    }
    std::map<int, std::vector<double>> rawRates;  // round trips/s of all pairs together
    std::vector<double> oneStreaming;

    std::map<int, std::vector<double>> medians, ratios, ratiosLessFixed;
    std::map<int, std::size_t> peak;
    std::map<int, bool> overlapped;
    std::vector<double> oneCpu, oneMachineCpu, oneMedian;
    bool ok = true;
    for (int run = 0; run < o.runs && ok; ++run) {
        double one = 0;
        std::map<int, double> runMedians;
        // Alternate the order of the rounds from run to run.
        std::vector<int> order = o.rounds;
        if (run % 2 == 1)
            std::reverse(order.begin(), order.end());
        for (int phones : order) {
            Round round = RunRound(o, xml, work, phones, run);
            const RunResult& r = round.result;
            if (!round.started || r.status != 0 || r.passed != phones) {
                std::fprintf(stderr, "%d phones: %s (exit %d, %d passed)\n", phones,
                             round.started ? "the run failed" : "varnek-sim did not start",
                             r.status, r.passed);
                ok = false;
                break;
            }
            const double median = bench::Median(r.jobSeconds);
            runMedians[phones] = median;
            medians[phones].push_back(median);
            peak[phones] = std::max(peak[phones], r.peakRss);
            const double raw =
                bench::RawRate(raws, phones, frame, std::max<std::size_t>(500, 40000 / phones));
            if (raw > 0)
                rawRates[phones].push_back(raw);
            if (phones == 1) {
                oneStreaming.push_back(bench::Median(r.streamingSeconds));
                oneCpu.push_back(round.cpuSeconds);
                oneMachineCpu.push_back(round.machine.busy);
                oneMedian.push_back(median);
            }
            const double lastStart = *std::max_element(r.starts.begin(), r.starts.end());
            const double firstEnd = *std::min_element(r.ends.begin(), r.ends.end());
            const bool together = lastStart < firstEnd;
            overlapped[phones] = (run == 0 || overlapped[phones]) && together;
            std::printf(
                "run %d, %d phone%s: median job %.2f s, streaming %.2f s of it; %s; "
                "%s; raw ptys %.0f round trips/s\n",
                run + 1, phones, phones == 1 ? "" : "s", median, bench::Median(r.streamingSeconds),
                together ? ("all jobs ran at once for " +
                            std::to_string(static_cast<int>(firstEnd - lastStart)) + " s")
                               .c_str()
                         : "NOT all jobs ran at once: the load is too small",
                bench::MachineTimeText(round.machine, round.wallSeconds).c_str(), raw);
            std::fflush(stdout);
        }
        if (!ok)
            break;
        one = runMedians.count(1) ? runMedians[1] : 0;
        for (const auto& [phones, median] : runMedians) {
            if (one <= 0)
                continue;
            ratios[phones].push_back(median / one);
            if (one > fixed)
                ratiosLessFixed[phones].push_back((median - fixed) / (one - fixed));
        }
    }
    if (ok) {
        std::printf("\n%7s %10s   %-22s %-22s %s\n", "phones", "median s", "ratio to 1 phone",
                    "less fixed pauses", "peak memory of varnek-run");
        for (int phones : o.rounds) {
            const double rssMiB = peak[phones] / double(kMiB);
            const double beyond = (static_cast<double>(peak[phones]) - wholeBytes) / double(kMiB);
            std::printf("%7d %10.2f   %-22s %-22s %.1f MiB = images %.1f + %.1f (aim < 128)%s\n",
                        phones, bench::Median(medians[phones]),
                        bench::SpreadText(ratios[phones]).c_str(),
                        bench::SpreadText(ratiosLessFixed[phones]).c_str(), rssMiB,
                        wholeBytes / double(kMiB), beyond,
                        overlapped[phones] ? "" : "  (jobs did not all overlap)");
        }
        std::printf("aim: ratio <= 1.3 for 32 phones\n");
        if (!oneCpu.empty()) {
            const int cores = UsableCores();
            const double cpu = bench::Median(oneCpu), one = bench::Median(oneMedian);
            std::printf(
                "\none phone's job: %.2f s of processor time in %.2f s (%.2f s less fixed "
                "pauses), %.0f%% of one core while it works\n",
                cpu, one, one - fixed, one > fixed ? 100 * cpu / (one - fixed) : 0.0);
            const double machineCpu = bench::Median(oneMachineCpu);
            const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
            std::printf(
                "the whole machine meanwhile: %.2f s of processor time, the kernel's pty "
                "workers and anything else that ran included\n",
                machineCpu);
            auto least = [&](int phones, double seconds, long on) {
                return (fixed + std::max(one - fixed, phones * seconds / on)) / one;
            };
            const double streaming = bench::Median(oneStreaming);
            const double oneRaw = bench::Median(rawRates[1]);
            std::printf(
                "one phone's job streams %.0f blocks in %.2f s, %.0f blocks/s; raw ptys carry "
                "%.0f round trips/s with one pair\n",
                StreamedBlocks(o), streaming, streaming > 0 ? StreamedBlocks(o) / streaming : 0.0,
                oneRaw);
            for (int phones : o.rounds) {
                if (phones == 1 || one <= 0)
                    continue;
                // N jobs streaming at once would get 1/N of what N raw pairs carry together.
                const double rawN = bench::Median(rawRates[phones]);
                const double byPtys =
                    rawN > 0 ? (one - streaming +
                                std::max(streaming, StreamedBlocks(o) * phones / rawN)) /
                                   one
                             : 0;
                std::printf(
                    "least ratio %d phones can reach: %.2f from the processes' time on the %d "
                    "cores they may use, %.2f from the machine's on its %ld\n",
                    phones, least(phones, cpu, cores), cores, least(phones, machineCpu, online),
                    online);
                std::printf(
                    "%d raw pty pairs at once carried %.0f round trips/s together (one pair "
                    "%.0f): streaming at that speed, %d jobs would take %.2f times one job\n",
                    phones, rawN, oneRaw, phones, byPtys);
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    return ok ? 0 : 1;
}
