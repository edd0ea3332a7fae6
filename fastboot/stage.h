#pragma once
// The fastboot phase of one position's job: open the phone's fastboot interface, make sure the
// station's queue of steps exists (the first position to get here builds it, under the plan's
// build lock), show a time-based estimate while the queue runs over the phone's link,
// and tell the job whether every step succeeded. Runs on the position's job thread; any number
// of positions run it at once.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fastboot/engine.h"
#include "platform/clock.h"
#include "platform/operator_prompt.h"

struct DownloadConfig;

namespace fastboot {

// The result code a failed stage records in its position ("Download fastboot fail").
inline constexpr std::int32_t kFastbootStageFailed = 18;

// What the stage reads and writes of its position. The download job's position implements
// it. LogLine and ShowStatus (from FastbootRunView) are called on the job thread; ShowPercent
// and JobRunning also on the position's ticker thread.
class FastbootPosition : public FastbootRunView {
  public:
    // The status column in colour 0 while the phone is present, and in every case a log line.
    virtual void ReportStatus(const std::string& text) = 0;
    // The throttled percentage display of the position's row.
    virtual void ShowPercent(std::uint32_t percent) = 0;
    // The fastboot interface path of the position's port record.
    virtual std::string InterfacePath() const = 0;
    // Whether this job ran the emergency download phase before the stage.
    virtual bool RanEmergencyPhase() const = 0;
    // Whether the position's job is still in its running state.
    virtual bool JobRunning() const = 0;
    // Writes the position's result code.
    virtual void RecordResult(std::int32_t code) = 0;
    // Why the stage failed, in the protocol's words, for the job's failure reason.
    virtual void RecordFailure(const std::string& /*why*/) {}
    // The station's download file, whose fastboot images the first position queues.
    virtual const DownloadConfig& Config() const = 0;
    // The station's fastboot plan, shared by all its positions.
    virtual FastbootPlan& Plan() = 0;
    // The operator's message boxes (the station's prompt).
    virtual platform::OperatorPrompt& Prompt() = 0;
    // What the stage's waits and the ticker run on (the station's clock).
    virtual platform::Clock& Clock() = 0;
};

// The stage: 1 when every step of the queue succeeded over the position's phone, 0 otherwise
// (the position's result code is then kFastbootStageFailed). Blocks for the whole download;
// the ticker thread it starts has ended when it returns.
int RunFastbootStage(FastbootPosition& position);

// Queues every fastboot image of the download file, in list order, over session (whose phone
// is asked for its download limit if nobody has been yet). 1 when all were queued; 0 at the
// first that failed, after its message box and with its error text reported to the position.
// Call with the plan's build lock held.
int BuildFastbootActions(FastbootSession& session, FastbootPosition& position);

// The percentage the ticker shows at tick: tick x step + base, truncated, where step is
// 81,920,000 / total (base 0), or 49,152,000 / total (base 40) after the emergency phase.
// Not a finite number: 0; above 100: 100. A total of 0 thus stays at 0.
std::uint32_t TickerEstimate(std::uint32_t tick, std::uint32_t total, bool emergencyPhase);

// The ticker: from tick 0, every 300 ms of the position's clock, shows TickerEstimate for total
// (the whole-image bytes of the queue when the stage started it) while the job runs and stop
// is clear; ends once it has shown 99 or more. Returns 1.
int FastbootProgressTicker(FastbootPosition& position, std::uint32_t total,
                           const std::atomic<bool>& stop);

// For the stop operation, while no job runs: frees the plan's queue, clears its built flag and
// forgets the download limit, under its build lock. The next position to reach the stage asks
// its phone and builds again.
void ResetFastbootQueue(FastbootPlan& plan);

}  // namespace fastboot
