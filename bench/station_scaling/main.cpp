// Station scaling: the same load downloaded by varnek-run into 1, 8 and 32 phones of a
// varnek-sim station, each a process of its own, so the memory figure is the station's alone.
// Prints the wall time of every job from its own start (the one-second stagger of the scan
// does not count), the median per round, the ratio of each round's median to the one-phone
// job (aim: at most 1.3 for 32 phones), and the peak resident memory of varnek-run against the
// fastboot images it holds once (aim: the images plus less than 128 MiB, whatever the number
// of phones).
//
//   bench_station_scaling [--dir FOLDER] [--rounds 1,8,32] [--mode sahara|fastboot]
//                         [--boot-kib N] [--system-mib N] [--max-download-mib N]
//
// FOLDER (default /tmp) gets the load, the station, the phones' records and the logs; a
// folder on tmpfs (/dev/shm) takes the disk out of the figures.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/xml_checksum_stamp.h"

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

struct Options {
    std::string dir = "/tmp";
    std::vector<int> rounds = {1, 8, 32};
    std::string mode = "sahara";
    std::size_t bootKiB = 1024;
    std::size_t systemMiB = 24;
    std::size_t maxDownloadMiB = 8;
};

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
// download file and sets wholeBytes to the size of the fastboot images the station holds whole
// in memory (those within the download limit; larger ones are read in parts from their file).
std::string MakeLoad(const Options& o, const std::string& folder, std::size_t& wholeBytes) {
    std::filesystem::create_directories(folder);
    std::string programmer = RandomBytes(40 + 64 * kKiB, 1);
    PutLe32(programmer, 0, 13);
    PutLe32(programmer, 16, 64 * kKiB);
    WriteFile(folder + "/prog.mbn", programmer);
    WriteFile(folder + "/boot.img", RandomBytes(o.bootKiB * kKiB, 2));
    WriteFile(folder + "/modem.bin", RandomBytes(512 * kKiB, 3));
    WriteFile(folder + "/persist.bin", RandomBytes(256 * kKiB, 4));
    const std::string fbBoot = RandomBytes(4 * kMiB, 5);
    WriteFile(folder + "/fb-boot.img", fbBoot);
    std::string system = RandomBytes(o.systemMiB * kMiB, 6);
    for (std::size_t mib = 3; mib < o.systemMiB; mib += 4)
        std::memset(&system[mib * kMiB], 0, kMiB);
    WriteFile(folder + "/system.img", system);
    wholeBytes = fbBoot.size() + (system.size() <= o.maxDownloadMiB * kMiB ? system.size() : 0);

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

// varnek-sim with its standard input kept open; "quit" ends it.
class Simulator {
  public:
    Simulator(const std::string& root, const std::string& phones, std::size_t maxDownload) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        const std::string limit = std::to_string(maxDownload);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(VARNEK_SIM_BINARY, "varnek-sim", "--root", root.c_str(), "--phones",
                    phones.c_str(), "--max-download-size", limit.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        std::string seen;
        char c;
        while (seen.find("ready\n") == std::string::npos && ::read(out[0], &c, 1) == 1)
            seen.push_back(c);
        ready_ = seen.find("ready\n") != std::string::npos;
        output_ = out[0];
    }
    ~Simulator() {
        if (pid_ <= 0)
            return;
        [[maybe_unused]] ssize_t n = ::write(input_, "quit\n", 5);
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(output_);
    }
    bool Ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool ready_ = false;
};

struct RunResult {
    int status = -1;
    std::size_t peakRss = 0;  // bytes
    std::vector<double> jobSeconds;
    int passed = 0;
};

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
        if (position["resultCode"] == 0)
            ++result.passed;
    }
    return result;
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (arg == "--dir") {
            o.dir = value;
        } else if (arg == "--mode" && (value == "sahara" || value == "fastboot")) {
            o.mode = value;
        } else if (arg == "--rounds") {
            o.rounds.clear();
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ','))
                o.rounds.push_back(std::max(1, std::atoi(item.c_str())));
        } else if (arg == "--boot-kib") {
            o.bootKiB = std::strtoul(value.c_str(), nullptr, 10);
        } else if (arg == "--system-mib") {
            o.systemMiB = std::max<std::size_t>(4, std::strtoul(value.c_str(), nullptr, 10));
        } else if (arg == "--max-download-mib") {
            o.maxDownloadMiB = std::max<std::size_t>(1, std::strtoul(value.c_str(), nullptr, 10));
        } else {
            return false;
        }
    }
    return !o.rounds.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: bench_station_scaling [--dir FOLDER] [--rounds 1,8,32] "
                     "[--mode sahara|fastboot] [--boot-kib N] [--system-mib N] "
                     "[--max-download-mib N]\n");
        return 2;
    }
    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/varnek-scaling-XXXXXX", o.dir.c_str());
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern;
    std::size_t wholeBytes = 0;
    const std::string xml = MakeLoad(o, work + "/load", wholeBytes);
    std::printf(
        "load: %s phones, boot %zu KiB, fastboot boot 4 MiB and system %zu MiB, "
        "download limit %zu MiB\n",
        o.mode.c_str(), o.bootKiB, o.systemMiB, o.maxDownloadMiB);

    double baseline = 0;
    bool ok = true;
    for (int phones : o.rounds) {
        std::string list;
        for (int i = 0; i < phones; ++i)
            list += (i ? "," : "") + o.mode;
        const std::string round = work + "/round-" + std::to_string(phones);
        const std::string root = round + "/station";
        const std::string home = round + "/home";
        std::filesystem::create_directories(home);
        RunResult r;
        {
            Simulator sim(root, list, o.maxDownloadMiB * kMiB);
            if (!sim.Ready()) {
                std::fprintf(stderr, "varnek-sim did not start for %d phones\n", phones);
                ok = false;
                break;
            }
            r = RunStation(xml, root, home, round + "/report.json");
        }
        const double median = Median(r.jobSeconds);
        if (baseline == 0)
            baseline = median;
        std::printf("\n%d phone%s: exit %d, %d passed\n  job seconds:", phones,
                    phones == 1 ? "" : "s", r.status, r.passed);
        for (double s : r.jobSeconds)
            std::printf(" %.2f", s);
        std::printf("\n  median %.2f s, ratio to the one-phone job %.2f (aim <= 1.3)\n", median,
                    baseline > 0 ? median / baseline : 0.0);
        const double rssMiB = r.peakRss / double(kMiB);
        const double beyond = (static_cast<double>(r.peakRss) - wholeBytes) / double(kMiB);
        std::printf(
            "  peak resident memory %.1f MiB: fastboot images held whole %.1f MiB + "
            "%.1f MiB (aim < 128 MiB)\n",
            rssMiB, wholeBytes / double(kMiB), beyond);
        ok = ok && r.status == 0 && r.passed == phones;
        std::error_code ignored;
        std::filesystem::remove_all(round, ignored);
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    return ok ? 0 : 1;
}
