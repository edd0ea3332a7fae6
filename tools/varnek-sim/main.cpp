// varnek-sim: runs a virtual station until told to stop (stdin "quit", end of input,
// SIGTERM or SIGINT), printing "ready" once every phone is up.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/firehose_sample.h"
#include "sim/station.h"

namespace {

std::mutex outputLock;

void PrintLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(outputLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// varnek-sim --firehose-sample DIR | --firehose-check XML RECORDS [STORAGE]: writes the
// sample firehose load, or compares a phone's storage records with a load.
int FirehoseTool(const std::vector<std::string>& args) {
    std::string error;
    if (args[0] == "--firehose-sample" && args.size() == 2) {
        if (!sim::WriteFirehoseSampleLoad(args[1], &error)) {
            std::fprintf(stderr, "varnek-sim: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s/download.xml\n", args[1].c_str());
        return 0;
    }
    if (args[0] == "--firehose-check" && (args.size() == 3 || args.size() == 4)) {
        sim::StorageLayout layout;
        if (args.size() == 4 && !sim::ParseStorageLayout(args[3], layout, &error)) {
            std::fprintf(stderr, "varnek-sim: %s\n", error.c_str());
            return 2;
        }
        if (!sim::CheckStorage(args[1], layout, args[2], &error)) {
            std::fprintf(stderr, "varnek-sim: %s\n", error.c_str());
            return 1;
        }
        std::printf("every sector of %zu physical partitions matches\n", layout.sectors.size());
        return 0;
    }
    std::fprintf(stderr,
                 "usage: varnek-sim --firehose-sample DIR\n"
                 "       varnek-sim --firehose-check XML RECORDFOLDER [STORAGE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--firehose-sample" || args[0] == "--firehose-check"))
        return FirehoseTool(args);
    sim::StationOptions options;
    bool help = false;
    std::string error;
    if (!sim::ParseCommandLine(args, options, &help, &error)) {
        std::fprintf(stderr, "varnek-sim: %s\n%s", error.c_str(), sim::UsageText().c_str());
        return 2;
    }
    if (help) {
        std::fputs(sim::UsageText().c_str(), stdout);
        return 0;
    }

    // Stop requests arrive as readable descriptors; every thread inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    platform::ScaledClock scaled(options.clockScale);
    std::unique_ptr<platform::ScopedClock> installed;
    if (options.clockScale > 1)
        installed = std::make_unique<platform::ScopedClock>(scaled);

    sim::Station station;
    if (options.events)
        station.SetEventHandler(PrintLine);
    error = station.Start(options);
    if (!error.empty()) {
        std::fprintf(stderr, "varnek-sim: %s\n", error.c_str());
        return 1;
    }
    PrintLine("ready");

    std::string pending;
    bool quit = false;
    while (!quit) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        int ready = poll(fds, signals >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (signals >= 0 && (fds[1].revents & POLLIN))
            break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // end of input
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while (!quit && (end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::string answer = station.RunCommand(line, &quit);
                if (!answer.empty() && !quit)
                    PrintLine(answer);
            }
            if (pending.size() > 65536)
                pending.clear();  // no line is that long
        }
    }
    station.Stop();
    if (signals >= 0)
        close(signals);
    return 0;
}
