#pragma once
// The record of one position: its download information, its log, its protocol host and the
// image streaming state of its current job. Positions live from the opening of the main
// window to the end of the program and are never copied or moved.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/job/job_progress.h"
#include "discovery/port_info.h"
#include "dload/dloader.h"
#include "dload/download_position.h"
#include "dload/file_mapping.h"
#include "dload/result_code.h"
#include "log/download_log.h"
#include "log/non_copyable.h"
#include "platform/diagnostics.h"

namespace job {

class Station;

enum JobState : std::uint8_t {
    kJobIdle = 0,
    kJobRunning = 1,
    kJobEnded = 2,
};

// The position's download information record. The window's thread and the job thread meet
// on these fields, so the ones both write are atomic; the port record is guarded by the
// position's port lock (use the PositionSlot port operations).
class CDldInfo : private logs::NonCopyable {
  public:
    CDldInfo() = default;
    ~CDldInfo() override = default;

    std::atomic<std::int32_t> percentageShown{0};  // 0..100; 0: the cell is empty
    // The whole-job progress and mark the row shows, under the port lock; -1: none.
    std::int32_t progressShown = -1;
    std::int32_t positionIndex = 0;                // set once at start-up
    std::atomic<std::int32_t> listRow{-1};         // -1 until a row is given; never changes after
    std::atomic<std::uint8_t> jobState{kJobIdle};  // JobState
    std::atomic<std::int32_t> resultCode{kResultDownloadSuccess};
    discovery::PortInfo port;
};

class PositionSlot final : public DownloadPosition {
  public:
    PositionSlot();
    // Waits for a job thread that is still running on this position, then releases the image
    // mapping, the protocol host (its object and library) and the log.
    ~PositionSlot() override;
    PositionSlot(const PositionSlot&) = delete;
    PositionSlot& operator=(const PositionSlot&) = delete;

    // --- the record ---
    std::atomic<std::int32_t> emergencyPhase{0};  // 1 while the job runs its emergency phase
    std::int64_t startTime = 0;                   // seconds since 1970-01-01 UTC
    std::int64_t endTime = 0;
    std::unique_ptr<CFileMapping> imageMapping;
    const unsigned char* mappedView = nullptr;
    CDldInfo info;
    logs::CDownloadLog log;
    CDloader loader{log};
    std::uint32_t bytesStreamed = 0;
    // The station the position belongs to; set once, before the first job starts.
    Station* station = nullptr;
    // Where the position's diagnostic lines go beside its log; null: the log only. Set before
    // the first job starts.
    platform::Diagnostics* diagnostics = nullptr;
    JobProgress progress;  // the whole job's share, for the row's bar
    // The words the running stage used last (its status, or the fastboot stage's error), for
    // the failure reason. The job thread's own.
    std::string stageWords;
    // Why the last job failed, in plain words; empty after a success. Written by the job
    // thread, read once it has let go of the position.
    std::string failureReason;

    // True from StartDownloadJob until the job thread has let go of the position. While it is
    // set, no other job may start here and the position must not be reset or destroyed.
    std::atomic<bool> threadAlive{false};

    // --- the port record, under the port lock (the window's thread and the job share it) ---
    discovery::PortInfo GetPortInfo() const;
    void SetPortInfo(const discovery::PortInfo& port);
    // The reset of the port descriptor (present false, key, COM number, kind 0, no path).
    void ResetPortInfo();
    bool IsPresent() const;
    int PortKind() const;
    // A diagnostic line: into the log, and to the diagnostics when there are any.
    void Note(const std::string& text);
    // The lock the row operations hold while they read the port record and write the row.
    std::mutex& PortLock() const { return portLock_; }

    // --- the view of the emergency download stages ---
    CDloader& Loader() override { return loader; }
    logs::CDownloadLog& Log() override { return log; }
    discovery::PortInfo Port() const override { return GetPortInfo(); }
    void StorePort(const discovery::PortInfo& port) override { SetPortInfo(port); }
    void ReportStatus(const std::string& text) override;
    void ShowPercent(std::uint32_t percent) override;
    void ShowPort() override;
    void RecordResult(std::int32_t code) override { info.resultCode = code; }
    std::unique_ptr<CFileMapping>& ImageMapping() override { return imageMapping; }
    const unsigned char*& MappedView() override { return mappedView; }
    std::uint32_t& BytesStreamed() override { return bytesStreamed; }
    dload::SharedImages& Images() override;
    void CountSentBytes(std::uint32_t bytes) override;
    const DownloadConfig& Config() const override;
    platform::DeviceTree& Tree() override;
    discovery::NormalModeRule NormalMode() const override;
    platform::OperatorPrompt& Prompt() override;
    platform::Clock& Clock() override;

    // Where this position's log and the results file go: its station's log root.
    std::string LogRoot() const;

  private:
    mutable std::mutex portLock_;
    platform::SilentPrompt noOperator_;  // a position of no station has nobody to tell
    dload::SharedImages ownImages_;      // a position of no station maps for itself
};

// One PositionSlot per position of station, index i at [i] with its position index set; at
// least one.
std::unique_ptr<PositionSlot[]> AllocatePositions(int count, Station& station);

}  // namespace job
