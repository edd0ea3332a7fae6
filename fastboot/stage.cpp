#include "fastboot/stage.h"

#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>
#include <thread>

#include "config/download_config.h"
#include "config/image_path.h"
#include "platform/clock.h"
#include "platform/operator_prompt.h"

namespace fastboot {

namespace {

constexpr std::uint32_t kTickMs = 300;
// The ticker sleeps its tick in slices so that the stage's end stops it promptly.
constexpr std::uint32_t kTickSliceMs = 50;

// The ticker of one stage run; stopped and joined when the run leaves, on every path.
class TickerThread {
  public:
    TickerThread(FastbootPosition& position, std::uint32_t total) {
        try {
            thread_ = std::thread(
                [this, &position, total] { FastbootProgressTicker(position, total, stop_); });
        } catch (const std::system_error&) {
            // No thread to be had: the download goes on without an estimate.
        }
    }
    ~TickerThread() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    TickerThread(const TickerThread&) = delete;
    TickerThread& operator=(const TickerThread&) = delete;

  private:
    std::atomic<bool> stop_{false};  // before thread_: the thread reads it from its start
    std::thread thread_;
};

// Every failure of the stage ends here. The reason the protocol gave goes to the log (the row
// shows the job's result); a link that a refusal left open is closed.
int FailStage(FastbootPosition& position, FastbootSession& session) {
    if (!session.lastError.empty()) {
        position.LogLine(session.lastError);
        position.RecordFailure(session.lastError);
    }
    if (session.usb != nullptr)
        CloseFastbootUsb(session.usb);
    position.RecordResult(kFastbootStageFailed);
    return 0;
}

// Right after the reboot the interface is in sysfs before udev has applied the device rules,
// and until then usbfs is root's alone (or the device node is not there yet, or still busy).
constexpr std::uint32_t kOpenRetryMs = 5000;
constexpr std::uint32_t kOpenRetryPauseMs = 250;

bool WorthRetrying(int error) {
    return error == EACCES || error == ENOENT || error == EBUSY || error == ENODEV;
}

// Opens the position's interface, retrying while udev may still be at work; a failure leaves
// its reason in the log.
std::unique_ptr<FastbootUsb> OpenInterface(FastbootPosition& position) {
    const std::string path = position.InterfacePath();
    platform::Clock& clock = position.Clock();
    const std::uint32_t start = clock.TickCount();
    for (;;) {
        std::unique_ptr<FastbootUsb> usb = OpenFastbootUsb(path, clock);
        if (usb != nullptr)
            return usb;
        const int error = errno;
        if (!WorthRetrying(error) || clock.TickCount() - start >= kOpenRetryMs) {
            const std::string why = "cannot open the fastboot interface " + path + ": " +
                                    std::system_category().message(error) + " (errno " +
                                    std::to_string(error) + ")";
            position.LogLine(why);
            position.RecordFailure(why);
            errno = error;
            return nullptr;
        }
        clock.Sleep(kOpenRetryPauseMs);
    }
}

}  // namespace

int BuildFastbootActions(FastbootSession& session, FastbootPosition& position) {
    const DownloadConfig& config = position.Config();
    for (const ImageEntry& entry : config.xmlParser.FastbootImages()) {
        std::string path = ImagePath(config.xmlPath, entry.file);
        // The path and its terminator must fit 260 bytes; a longer one fails as a missing file.
        if (path.size() > kMaxImagePath)
            path.clear();
        std::string error;
        if (PrepareFastbootImage(session, position.Plan(), entry.identifier, path, &error) == 0) {
            if (!error.empty())
                position.ReportStatus(error);
            return 0;
        }
    }
    return 1;
}

int RunFastbootStage(FastbootPosition& position) {
    FastbootSession session(OpenInterface(position));
    session.notes = &position;
    session.prompt = &position.Prompt();
    if (!session.IsOpen())
        return FailStage(position, session);
    FastbootPlan& plan = position.Plan();
    // The limit is learnt over this position's own link before the lock is taken: the lock is
    // never held over a phone's I/O, so a silent phone holds up no other position.
    if (!plan.built && !position.Config().xmlParser.FastbootImages().empty() &&
        LearnMaxDownloadSize(session, plan) != 0) {
        position.ReportStatus(kLimitQueryFailed);
        position.Prompt().ShowMessage(kLimitQueryFailed);
        return FailStage(position, session);
    }
    {
        std::lock_guard<std::mutex> guard(plan.buildLock);
        if (!plan.built) {
            // Nobody runs the queue while it is not built, so what a build that was cut short
            // left behind can go; no position ever runs part of the images.
            plan.queue.Free();
            if (BuildFastbootActions(session, position) == 0) {
                plan.queue.Free();
                return FailStage(position, session);
            }
            plan.built = true;
        }
    }
    int status = -1;
    {
        TickerThread ticker(position, plan.queue.TotalSize());
        status = ExecuteFastbootActions(session, plan.queue, position);
    }
    if (status < 0)
        return FailStage(position, session);
    CloseFastbootUsb(session.usb);
    return 1;
}

std::uint32_t TickerEstimate(std::uint32_t tick, std::uint32_t total, bool emergencyPhase) {
    // No whole image: the step per tick would be infinite and no estimate is a number.
    if (total == 0)
        return 0;
    const double step = (emergencyPhase ? 49152000.0 : 81920000.0) / static_cast<double>(total);
    const double base = emergencyPhase ? 40.0 : 0.0;
    const double estimate = std::trunc(static_cast<double>(tick) * step + base);
    if (!std::isfinite(estimate))
        return 0;
    if (estimate > 100.0)
        return 100;
    return static_cast<std::uint32_t>(estimate);
}

int FastbootProgressTicker(FastbootPosition& position, std::uint32_t total,
                           const std::atomic<bool>& stop) {
    const bool emergency = position.RanEmergencyPhase();
    for (std::uint32_t tick = 0; position.JobRunning() && !stop; ++tick) {
        const std::uint32_t estimate = TickerEstimate(tick, total, emergency);
        position.ShowPercent(estimate);
        if (estimate >= 99)
            break;
        for (std::uint32_t slept = 0; slept < kTickMs && !stop; slept += kTickSliceMs)
            position.Clock().Sleep(kTickSliceMs);
    }
    return 1;
}

void ResetFastbootQueue(FastbootPlan& plan) {
    std::lock_guard<std::mutex> guard(plan.buildLock);
    plan.queue.Free();
    plan.built = false;
    // The next run may meet other phones; their limit is asked again.
    plan.maxDownloadSize.store(-1, std::memory_order_relaxed);
}

}  // namespace fastboot
