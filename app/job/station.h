#pragma once
// One station: what its positions share. A front end makes one and hands it to the download
// control, which gives it to every position; tests make as many as they like, side by side,
// with nothing to reset between them. Never copied or moved: positions point at it.

#include <string>
#include <utility>
#include "app/job/download_job.h"
#include "app/job/fastboot_step.h"
#include "app/job/progress_table.h"
#include "config/download_config.h"
#include "discovery/normal_mode_rule.h"
#include "discovery/position_table.h"
#include "dload/file_mapping.h"
#include "fastboot/engine.h"

#include "platform/clock.h"
#include "platform/device_tree.h"
#include "platform/files.h"
#include "platform/operator_prompt.h"

namespace job {

class Station {
  public:
    // A station whose phones are found in tree (the caller keeps it alive meanwhile) and whose
    // positions' logs and results file go below logRoot; empty: the user's own
    // (platform::LogRoot(), looked up at each use).
    explicit Station(platform::DeviceTree& tree, std::string logRoot = {})
        : tree_(tree), logRoot_(std::move(logRoot)) {
        if (!logRoot_.empty() && logRoot_.back() != '/')
            logRoot_ += '/';
    }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // The operator's choices and the download file, filled by the front end before the first
    // job starts; the jobs only read it.
    DownloadConfig config;
    // The station's positions, empty until the front end builds them at start-up.
    discovery::PositionTable positions;
    // The rows of the progress list the positions write and the front end shows.
    ProgressTable progress;
    // The fastboot steps the first position at the stage builds for all, and their lock.
    fastboot::FastbootPlan fastboot;
    // How a phone back in normal mode is recognised (the operator's "NormalModePort" setting).
    // Set by the front end before any job starts; the jobs only read it.
    discovery::NormalModeRule normalMode;
    // The image files its positions stream, each mapped once for all of them.
    dload::SharedImages images;

    // What its jobs run: the fastboot phase and the component of the emergency phase. Tests
    // put in their own; set before jobs start.
    FastbootStage fastbootStage = RunFastbootStep;
    std::string hdlcComponent = kHdlcComponentName;

    // Where the station's phones are found, by the scan and by a job waiting for its phone.
    platform::DeviceTree& Tree() const { return tree_; }
    // The folder of the day folders with the positions' logs and the results file: two
    // stations of one process keep their Pos1.txt apart.
    std::string LogRoot() const { return logRoot_.empty() ? platform::LogRoot() : logRoot_; }

    // The operator's message boxes for the station's jobs: the front end's (or a test's), kept
    // alive by the caller while a job of the station may run; until one is given they tell
    // nobody. Set before any job starts.
    void UsePrompt(platform::OperatorPrompt& prompt) { prompt_ = &prompt; }
    platform::OperatorPrompt& Prompt() const { return *prompt_; }
    // What the station's jobs and its control pause, time out and stamp by: the real clock
    // until the front end (or a test) gives another, kept alive while a job of the station
    // may run. Set before any job starts.
    void UseClock(platform::Clock& clock) { clock_ = &clock; }
    platform::Clock& Clock() const { return *clock_; }

  private:
    platform::DeviceTree& tree_;
    std::string logRoot_;
    platform::SilentPrompt silent_;
    platform::OperatorPrompt* prompt_ = &silent_;
    platform::Clock* clock_ = &platform::SystemClock();
};

}  // namespace job
