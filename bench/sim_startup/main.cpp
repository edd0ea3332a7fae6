// Station start-up: how long a virtual station takes until every phone is on the bus, for one
// phone and for 32 (all modes mixed), in this process and as a varnek-sim process until it
// prints "ready". Prints the times and the ratio of 32 phones to one, so the cost per phone
// shows against the fixed cost measured in the same run.
//
//   bench_sim_startup [--dir FOLDER] [--runs N]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "sim/station.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::string List(int phones) {
    const char* modes[] = {"sahara", "dmss", "fastboot", "normal"};
    std::string list;
    for (int i = 0; i < phones; ++i)
        list += std::string(i ? "," : "") + modes[i % 4];
    return list;
}

double InProcess(const std::string& root, int phones) {
    sim::StationOptions options;
    options.root = root;
    options.phones = List(phones);
    sim::Station station;
    auto start = Clock::now();
    std::string error = station.Start(options);
    double ms = Ms(start);
    if (!error.empty())
        std::fprintf(stderr, "start failed: %s\n", error.c_str());
    station.Stop();
    return ms;
}

double AsProcess(const std::string& root, int phones) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        return -1;
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::string list = List(phones);
        execl(VARNEK_SIM_BINARY, VARNEK_SIM_BINARY, "--root", root.c_str(), "--phones",
              list.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    std::string seen;
    char buffer[256];
    while (seen.find("ready\n") == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    double ms = Ms(start);
    close(in[1]);  // end of input stops it
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder = "/tmp";
    int runs = 20;
    CLI::App app{"Start-up time of a virtual station in this process and as varnek-sim."};
    app.add_option("--dir", folder, "folder for the stations")->check(CLI::ExistingDirectory);
    app.add_option("--runs", runs, "runs; the best of them counts")->check(CLI::Range(1, 1000));
    CLI11_PARSE(app, argc, argv);
    std::string root = folder + "/bench-sim-startup-" + std::to_string(getpid());
    double best[2][2] = {{1e9, 1e9}, {1e9, 1e9}};
    const int counts[2] = {1, 32};
    for (int run = 0; run < runs; ++run) {
        for (int c = 0; c < 2; ++c) {
            best[c][0] = std::min(best[c][0], InProcess(root, counts[c]));
            best[c][1] = std::min(best[c][1], AsProcess(root, counts[c]));
        }
    }
    std::filesystem::remove_all(root);
    std::printf("station start-up, best of %d runs\n", runs);
    std::printf("  in process:  1 phone %.2f ms, 32 phones %.2f ms, ratio %.1f\n", best[0][0],
                best[1][0], best[1][0] / best[0][0]);
    std::printf("  varnek-sim:  1 phone %.2f ms, 32 phones %.2f ms, ratio %.1f\n", best[0][1],
                best[1][1], best[1][1] / best[0][1]);
    return 0;
}
