/*
 * Runs the fastboot stage for one position by handing it a SlotView, which turns the stage's
 * callbacks into writes to the slot's row, log, progress and job fields. Finished steps move the
 * bar by bytes, and percent reports move it between those points by time. The byte totals come
 * from the station's shared queue, which may be read only once its plan is marked built, so the
 * view sums them on first need and keeps them for its one run.
 */
#include "app/job/fastboot_step.h"

#include <sparse/sparse.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "app/job/colours.h"
#include "app/job/position_slot.h"
#include "app/job/row_operations.h"
#include "app/job/station.h"
#include "dload/result_code.h"
#include "fastboot/engine.h"
#include "fastboot/stage.h"

namespace job {

namespace {

// The bytes a step sends: a sparse part by its own sparse form, a command nothing.
std::uint64_t StepBytes(const fastboot::FastbootAction& action) {
    switch (action.kind) {
        case fastboot::FastbootActionKind::kDownload:
            return action.size;
        case fastboot::FastbootActionKind::kSparseDownload:
            if (!action.sparse)
                return 0;
            // The length is that of the sparse format without a checksum. A negative answer counts
            // as 0, since the cast would turn it into a huge number and swamp the total.
            return static_cast<std::uint64_t>(
                std::max<std::int64_t>(0, sparse_file_len(action.sparse.get(), true, false)));
        case fastboot::FastbootActionKind::kCommand:
            return 0;
    }
    return 0;
}

// RecordResult stores the stage's number unconverted, so both constants must stay equal or the row
// would show another code's text.
static_assert(fastboot::kFastbootStageFailed == kResultFastbootFail);

// The stage's view of a position: its row through the row operations, its log, its port
// record and its job fields.
class SlotView final : public fastboot::FastbootPosition {
  public:
    explicit SlotView(PositionSlot& slot) : slot_(slot) {}

    void LogLine(const std::string& text) override { slot_.log.Write("%s", text.c_str()); }
    void Note(const std::string& text) override { slot_.Note(text); }
    void ShowStatus(const std::string& text) override {
        ShowPositionStatus(slot_, text, kColourBlack);
    }
    void ReportStatus(const std::string& text) override {
        slot_.stageWords = text;
        ReportPositionStatus(slot_, text, kColourBlack);
    }
    void ShowPercent(std::uint32_t percent) override {
        ShowPositionPercent(slot_, percent);
        // After an emergency phase the stage's percent starts at 40: 70 then means (70 - 40) /
        // (100 - 40), half of the fastboot phase. Without byte totals the estimate is dropped.
        if (Steps())
            slot_.progress.FastbootEstimate(percent, RanEmergencyPhase() ? 40 : 0);
        ShowPositionProgress(slot_, ProgressTable::JobMark::kRunning);
    }
    void ActionFinished(std::size_t index, const fastboot::FastbootAction& action,
                        int status) override {
        // Kept for RecordFailure, which puts it before the reason. A step without a message goes
        // by its command.
        if (status != 0)
            failedStep_ = action.message.value_or(action.command);
        if (status != 0 || !Steps())
            return;
        // Read without the lock, because ends_ no longer changes once Steps() has returned true.
        // Steps of 100, 0 and 300 bytes give ends_ 100, 100, 400: after step 1, done is 100 and
        // next is 300, so the bar may move from a quarter to the end.
        const std::uint64_t done = ends_[index];
        const std::uint64_t next = index + 1 < ends_.size() ? ends_[index + 1] - done : 0;
        slot_.progress.FastbootSteps(done, next, ends_.back());
        ShowPositionProgress(slot_, ProgressTable::JobMark::kRunning);
    }
    std::string InterfacePath() const override { return slot_.GetPortInfo().interfacePath; }
    bool RanEmergencyPhase() const override { return slot_.emergencyPhase != 0; }
    bool JobRunning() const override { return slot_.info.jobState == kJobRunning; }
    void RecordResult(std::int32_t code) override { slot_.info.resultCode = code; }
    void RecordFailure(const std::string& why) override {
        slot_.stageWords = failedStep_.empty() ? why : failedStep_ + " failed: " + why;
    }
    const DownloadConfig& Config() const override { return slot_.station->config; }
    fastboot::FastbootPlan& Plan() override { return slot_.station->fastboot; }
    platform::OperatorPrompt& Prompt() override { return slot_.Prompt(); }
    platform::Clock& Clock() override { return slot_.Clock(); }

  private:
    // The running total of bytes at the end of each step of the shared queue, taken once the
    // queue is built (it is then only read); false before that.
    bool Steps() {
        // The job thread and the ticker thread can both get here first; the lock lets one of them
        // sum the queue.
        std::lock_guard<std::mutex> guard(stepsLock_);
        if (!ends_.empty())
            return true;
        fastboot::FastbootPlan& plan = Plan();
        if (!plan.built)
            return false;
        const fastboot::FastbootActionQueue& queue = plan.queue;
        std::uint64_t total = 0;
        for (const auto& action : queue) {
            total += StepBytes(*action);
            ends_.push_back(total);
        }
        if (!ends_.empty() && total > 0) {
            // Opens the range of the first step, so that the time estimate can move the bar before
            // any step has ended.
            slot_.progress.FastbootSteps(0, ends_.front(), total);
            return true;
        }
        // A queue of commands alone has no bytes to divide by. Left filled, ends_ would pass for
        // ready totals on the next call.
        ends_.clear();
        return false;
    }

    PositionSlot& slot_;
    std::mutex stepsLock_;
    std::vector<std::uint64_t> ends_;
    std::string failedStep_;  // the queue's step that failed, as the log named it
};

}  // namespace

bool RunFastbootStep(PositionSlot& slot) {
    SlotView view(slot);
    return fastboot::RunFastbootStage(view) == 1;
}

}  // namespace job
