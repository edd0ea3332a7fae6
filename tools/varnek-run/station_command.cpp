#include "station_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/download_control.h"
#include "app/job/progress_table.h"
#include "config/download_config.h"
#include "config/settings_store.h"
#include "discovery/normal_mode_rule.h"
#include "discovery/position_table.h"
#include "download_file.h"
#include "exit_status.h"
#include "platform/clock.h"
#include "platform/device_events.h"
#include "platform/device_tree.h"
#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/number_text.h"
#include "platform/operator_prompt.h"
#include "platform/station_lock.h"
#include "platform/unique_fd.h"
#include "progress_printer.h"
#include "run_report.h"
#include "tools/cli/terminal.h"

namespace {

constexpr int kPollMs = 50;
constexpr std::uint32_t kStopWaitMs = 30000;

// Message boxes of the stages, and the positions' diagnostic lines tagged with the position:
// above the list on a terminal, on standard error otherwise (standard output holds the rows).
class OperatorLines : public platform::OperatorPrompt, public platform::Diagnostics {
  public:
    OperatorLines(ProgressPrinter& printer, bool terminal)
        : printer_(printer), terminal_(terminal) {}
    void ShowMessage(const std::string& text) override { Show(text); }
    void Line(int position, const std::string& text) override {
        Show(PositionTag(position) + text);
    }

    // "Pos 01: " for the position with index 0, as its row's Pos cell numbers it.
    static std::string PositionTag(int position) {
        char tag[24];
        std::snprintf(tag, sizeof tag, "Pos %02d: ", position + 1);
        return tag;
    }

    // The list is drawn for the last time: later lines go to standard error.
    void PrinterStopped() {
        std::lock_guard<std::mutex> guard(lock_);
        printing_ = false;
    }

  private:
    void Show(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        if (terminal_ && printing_)
            printer_.Message(text);
        else
            std::fprintf(stderr, "%s\n", text.c_str());
    }

    ProgressPrinter& printer_;
    const bool terminal_;
    std::mutex lock_;  // one whole line at a time
    bool printing_ = true;
};

// The stop requests of the operator (Ctrl-C, SIGTERM, SIGHUP) as a readable descriptor.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGHUP);
        // Blocked before any thread starts, so every thread inherits it and only the
        // descriptor sees them.
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        fd_.Reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
    }
    // The requests stay blocked: one that comes while the program ends (a second Ctrl-C after
    // the stop) must not kill it and replace its exit status.
    ~StopSignals() = default;
    // Waits up to ms for a request; true when one came.
    bool Wait(int ms) {
        if (!fd_) {
            platform::SystemClock().Sleep(static_cast<std::uint32_t>(ms));
            return false;
        }
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        signalfd_siginfo info{};
        bool got = false;
        while (::read(fd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            got = true;
        return got;
    }

  private:
    sigset_t set_{};
    platform::UniqueFd fd_;
};

// When the run has done its work, seen from the main loop.
class EndRule {
  public:
    explicit EndRule(std::optional<std::uint32_t> untilIdleSeconds)
        : idleLimitMs_(untilIdleSeconds ? *untilIdleSeconds * 1000u : 0) {}
    bool Reached(bool jobRunning) {
        if (jobRunning) {
            idle_ = false;
            return false;
        }
        const std::uint32_t now = platform::SystemClock().TickCount();
        if (!idle_) {
            idle_ = true;
            idleSince_ = now;
        }
        return now - idleSince_ >= idleLimitMs_;
    }

  private:
    std::uint32_t idleLimitMs_;
    bool idle_ = false;
    std::uint32_t idleSince_ = 0;
};

bool ParseSeconds(const std::string& text, std::uint32_t& seconds) {
    const auto value = text.size() <= 9 ? platform::ParseDigits<std::uint32_t>(text) : std::nullopt;
    if (!value)
        return false;
    seconds = *value;
    return true;
}

// stopRequested: the operator asked to stop, so no job may mean none had started yet.
int Finish(const StationRunOptions& options, const DownloadConfig& config,
           const std::vector<JobRecord>& jobs, bool abandoned, bool stopRequested) {
    int status = kExitAllPassed;
    const RunTotals totals = CountJobs(jobs);
    if (jobs.empty()) {
        std::cerr << (stopRequested ? "varnek-run: stopped before any job started\n"
                                    : "varnek-run: no phone was found at the positions\n");
    }
    for (const JobRecord& job : jobs) {
        if (!job.ended || job.resultCode != 0)
            std::cout << "failed: " << FailureLine(job) << "\n";
    }
    if (!options.reportFile.empty()) {
        std::string error;
        if (!WriteReportFile(options.reportFile,
                             ReportJson(config.xmlPath, config.xmlParser.GetFileChecksum(), jobs),
                             error)) {
            std::cerr << "varnek-run: " << error << "\n";
            status = kExitFailed;
        }
    }
    std::cout << SummaryLine(totals) << std::endl;
    if (abandoned)
        return kExitAbandoned;
    if (totals.failed != 0)
        return kExitFailed;
    // A run that downloaded nothing is no success for a script.
    return jobs.empty() && status == kExitAllPassed ? kExitNothingDone : status;
}

}  // namespace

bool ParseStationOptions(const std::vector<std::string>& args, StationRunOptions& options,
                         std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool haveValue = false;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.erase(eq);
            haveValue = true;
        }
        auto take = [&]() -> bool {
            if (haveValue)
                return true;
            if (i + 1 >= args.size()) {
                error = "missing value for " + name;
                return false;
            }
            value = args[++i];
            return true;
        };
        if (name == "--xml") {
            if (!take())
                return false;
            options.xmlFile = value;
        } else if (name == "--password-file") {
            if (!take())
                return false;
            options.passwordFile = value;
        } else if (name == "--json") {
            if (!take())
                return false;
            options.reportFile = value;
        } else if (name == "--until-idle") {
            if (!take())
                return false;
            std::uint32_t seconds = 0;
            if (!ParseSeconds(value, seconds)) {
                error = "--until-idle wants a whole number of seconds, not " + value;
                return false;
            }
            options.untilIdleSeconds = seconds;
        } else {
            error = "unknown option " + args[i];
            return false;
        }
        if (value.empty()) {
            error = "empty value for " + name;
            return false;
        }
    }
    return true;
}

int RunStation(const StationRunOptions& options) {
    const config::SettingsStore settings(kStationApplicationName);
    const platform::StationLock stationLock(platform::DeviceRoot());
    if (stationLock.Result() == platform::StationLock::Outcome::kHeld) {
        std::cerr << "varnek-run: the station below " << platform::DeviceRoot() << " is in use by "
                  << stationLock.Holder() << "\n";
        return kExitStationInUse;
    }
    if (stationLock.Result() == platform::StationLock::Outcome::kNoLock) {
        std::cerr << "varnek-run: warning: cannot lock the station (" << stationLock.Path()
                  << "); another program may download the same phones\n";
    }
    const std::string deviceRoot = platform::DeviceRoot();
    const std::unique_ptr<platform::DeviceTree> deviceTree =
        platform::MakeSysfsDeviceTree(deviceRoot);
    platform::DeviceTree& tree = *deviceTree;
    job::Station station(tree);

    DownloadFileChoice choice{options.xmlFile, options.passwordFile};
    if (!PrepareDownloadFile(choice, station.config, settings, ReadPasswordFromTerminal,
                             std::cerr)) {
        return kExitFailed;
    }

    std::string ruleError;
    const auto normalMode =
        discovery::NormalModeRule::Parse(settings.Read(config::kNormalModePortValue), &ruleError);
    if (!normalMode) {
        std::cerr << "varnek-run: the " << config::kNormalModePortValue
                  << " setting is not understood: " << ruleError << "\n";
        return kExitFailed;
    }

    if (!tree.HubPaths()) {
        std::cerr << "varnek-run: cannot read the device tree below " << platform::DeviceRoot()
                  << "\n";
        return kExitFailed;
    }
    station.normalMode = *normalMode;
    discovery::PositionTable& table = station.positions;
    discovery::BuildPositionTable(table, tree);
    if (table.empty())
        std::cerr << "varnek-run: no USB hub ports below " << platform::DeviceRoot() << "\n";

    StopSignals signals;
    job::ProgressTable& progress = station.progress;
    // Redrawn in place and in colour only where the terminal and the user allow both.
    const bool terminal = cli::AbilitiesOf(stdout).colour;

    std::vector<JobRecord> jobs;
    bool abandoned = false;
    int status;
    {
        // The printer reads the control's rows and the control writes to the lines: the
        // control goes first, so its job threads are waited for before the lines go.
        std::function<int()> rowsInUse;
        ProgressPrinter printer(progress, stdout, terminal, [&rowsInUse] { return rowsInUse(); });
        OperatorLines lines(printer, terminal);
        station.UsePrompt(lines);
        ControlOptions controlOptions;
        controlOptions.diagnostics = &lines;
        DownloadControl control(station, table, controlOptions);
        rowsInUse = [&control] { return control.NextRow(); };

        std::printf("Download file: %s\nPositions: %d\n", station.config.xmlPath.c_str(),
                    control.PositionCount());
        std::fflush(stdout);
        if (!control.FollowDeviceEvents(platform::MakeDeviceEvents(tree, deviceRoot))) {
            printer.Message(
                "varnek-run: device arrival and removal cannot be followed; only "
                "the phones of the scan are downloaded");
        }
        printer.Start();
        control.ScanAndDownload();

        EndRule endRule(options.untilIdleSeconds);
        bool stopWanted = false;
        for (;;) {
            if (signals.Wait(kPollMs)) {
                if (stopWanted) {
                    abandoned = true;
                    break;
                }
                stopWanted = true;
                printer.Message(
                    "Stopping: Stop & Remove once no job runs (press Ctrl-C again to abandon "
                    "the running jobs)");
            }
            // Marks the jobs that have ended meanwhile, so their end time is the one seen now.
            control.Jobs();
            const ControlState state = control.State();
            if (state.phase == ControlPhase::kScanning && !stopWanted)
                continue;
            const bool jobRunning = control.AnyJobRunning();
            if (!stopWanted && !endRule.Reached(jobRunning))
                continue;
            if (jobRunning)
                continue;
            // The stop empties the rows: what the operator sees last is the list before it.
            printer.Freeze(progress.Take());
            if (control.StopAndRemove())
                break;
            printer.Thaw();
        }
        jobs = control.Jobs();
        printer.Stop();
        lines.PrinterStopped();
        if (abandoned) {
            status = Finish(options, station.config, jobs, true, true);
            std::fflush(nullptr);
            // Job threads still write to the phones: leave without waiting for them.
            std::_Exit(status);
        }
        control.WaitForState([](const ControlState& s) { return s.phase == ControlPhase::kIdle; },
                             kStopWaitMs);
        control.StopFollowingDeviceEvents();
        status = Finish(options, station.config, jobs, false, stopWanted);
    }
    return status;
}
