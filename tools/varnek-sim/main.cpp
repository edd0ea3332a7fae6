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
#include "sim/command_lines.h"
#include "sim/firehose_sample.h"
#include "sim/station.h"
#include "tools/cli/cli.h"

namespace {

// The name that FirehoseTool and main hand to the cli helpers for their error texts; the messages
// printed directly with fprintf spell it out themselves.
constexpr const char* kProgram = "varnek-sim";
// Help text only: it ends both usage errors of main. The list itself is judged by
// sim::ParsePhoneList, so a kind added there has to be added here by hand.
constexpr const char* kPhoneKinds = "sahara, dmss, fastboot, normal, empty, hub(LIST)";

// Held for a whole line, because PrintLine serves both the main loop and the station's event
// handler; without it two lines could mix between the text and its newline.
std::mutex outputLock;

void PrintLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(outputLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // A stdout that is a pipe is fully buffered, so without the flush a script waiting for "ready"
    // or an answer would not see it until much later.
    std::fflush(stdout);
}

// varnek-sim --firehose-sample DIR | --firehose-check XML RECORDS [STORAGE]: writes the
// sample firehose load, or compares a phone's storage records with a load.
int FirehoseTool(const std::vector<std::string>& args) {
    std::string error;
    // args[0] is read unchecked: main calls this only with at least one argument, the first being
    // one of the two option names. A wrong number of arguments matches neither branch and ends in
    // the usage error.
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
        // Without STORAGE the layout keeps its defaults. A layout that cannot be parsed gives 2,
        // so a script can tell it from the 1 of a failed comparison.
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
    return cli::UsageError(kProgram,
                           "wants --firehose-sample DIR or --firehose-check XML RECORDFOLDER "
                           "[STORAGE]");
}

}  // namespace

int main(int argc, char** argv) {
    {
        // The firehose sample tools have command lines of their own.
        const std::vector<std::string> raw(argv + 1, argv + argc);
        // Tested on the first argument only and before CLI11 sees the line, since these options
        // are not registered with it.
        if (!raw.empty() && (raw[0] == "--firehose-sample" || raw[0] == "--firehose-check"))
            return FirehoseTool(raw);
    }
    auto app = cli::MakeApp(kProgram, "A virtual VARNEK station of simulated phones.");
    app->footer(sim::UsageText() +
                "  varnek-sim --firehose-sample DIR writes the sample firehose load;\n"
                "  varnek-sim --firehose-check XML RECORDFOLDER [STORAGE] compares a phone's\n"
                "  storage records with it.\n");
    // CLI11 takes the command line apart; the station's own parser judges the values, so
    // the phone list and faults keep one reading.
    std::vector<std::string> args;
    std::vector<std::string> faults;
    bool events = false;
    bool usb3 = false;
    struct Valued {
        const char* name;
        const char* value;
        const char* help;
    };
    const Valued valued[] = {
        {"--root", "DIR", "Folder the station is made in (required)"},
        {"--phones", "LIST", "One phone per hub port, see LIST below (required)"},
        {"--hub-ports", "N", "Ports of the station's hub"},
        {"--max-download-size", "BYTES", "Fastboot phones' download limit"},
        {"--firehose-storage", "LAYOUT", "Storage of the firehose phones"},
        {"--image-id", "N", "Image id the Sahara phones ask for"},
        {"--reboot-ms", "MS", "Time a phone is off the bus when it reboots"},
        {"--clock-scale", "N", "Run the phones N times faster than real time"},
    };
    // Sized once and never grown: add_option keeps a reference to each element, and a reallocation
    // would leave CLI11 writing to freed memory. valued, values and given share one index.
    std::vector<std::string> values(std::size(valued));
    std::vector<CLI::Option*> given;
    for (std::size_t i = 0; i < std::size(valued); ++i)
        given.push_back(
            app->add_option(valued[i].name, values[i], valued[i].help)->type_name(valued[i].value));
    app->add_option("--fault", faults, "PORT:KIND[=VALUE], any number of times")
        ->type_name("FAULT");
    app->add_flag("--events", events, "Print a line for each plug, unplug and reboot");
    app->add_flag("--usb3", usb3, "A USB 3 root hub pair with peer links");
    if (const auto status = cli::Parse(*app, argc, argv))
        return *status;
    // Only options really given are passed on, so the defaults of the station's parser hold for
    // the rest. For example --hub-ports=4 arrives there as the two arguments "--hub-ports" and
    // "4".
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (given[i]->count() > 0)
            args.insert(args.end(), {valued[i].name, values[i]});
    }
    for (const std::string& fault : faults)
        args.insert(args.end(), {"--fault", fault});
    if (events)
        args.push_back("--events");
    if (usb3)
        args.push_back("--usb3");

    sim::StationOptions options;
    std::string error;
    std::vector<sim::PortLayout> layout;
    if (!sim::ParseCommandLine(args, options, nullptr, &error))
        return cli::UsageError(kProgram, error + "; phone kinds: " + kPhoneKinds);
    // Parsed here so that a bad list ends as a usage error before anything is started; Start
    // receives the options, not this layout.
    if (!sim::ParsePhoneList(options.phones, layout, &error))
        return cli::UsageError(kProgram, "--phones: " + error + "; phone kinds: " + kPhoneKinds);

    // Stop requests arrive as readable descriptors; every thread inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // Must come before station.Start: threads inherit the mask of the thread that creates them,
    // and one left unblocked could take SIGTERM with its default action, ending the process
    // without station.Stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    // Writing to a pipe whose reader has gone then fails with an error instead of killing the
    // process, so the way to station.Stop stays open.
    signal(SIGPIPE, SIG_IGN);

    // Declared before the station, hence destroyed after it: options.clock may point here while
    // the station is in use.
    platform::ScaledClock scaled(options.clockScale);
    if (options.clockScale > 1)
        options.clock = &scaled;

    sim::Station station;
    // Set before Start, so that events raised during the start are not missed.
    if (options.events)
        station.SetEventHandler(PrintLine);
    error = station.Start(options);
    if (!error.empty()) {
        cli::PrintError(kProgram, error);
        return 1;
    }
    PrintLine("ready");

    sim::CommandLines lines;
    bool quit = false;
    while (!quit) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        int ready = poll(fds, signals >= 0 ? 2 : 1, -1);
        // An interrupted wait is repeated; another poll error leaves the loop but still passes
        // through station.Stop.
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Looked at before stdin, so a stop request wins over commands that are waiting in the
        // same round.
        if (signals >= 0 && (fds[1].revents & POLLIN))
            break;
        // A closed pipe can report POLLHUP without POLLIN. Reading then returns 0 and ends the
        // loop, whereas ignoring it would make poll return at once again and again.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // end of input
            // One read may hold several commands or only part of one, so lines lives outside the
            // loop and is fed raw pieces. RunCommand sets quit through the pointer; from then on
            // no answer is printed and the callback returns false.
            lines.Feed(buffer, static_cast<std::size_t>(n), [&](const std::string& line) {
                std::string answer = station.RunCommand(line, &quit);
                if (!answer.empty() && !quit)
                    PrintLine(answer);
                return !quit;
            });
        }
    }
    station.Stop();
    if (signals >= 0)
        close(signals);
    return 0;
}
