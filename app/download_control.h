#pragma once
// The control logic of the main window without any widget: the Scan & Download command, the
// Stop & Remove command, the refusal to close during a run, and the handling of device arrival
// and removal, over the positions of the station. The Qt main window and varnek-run put their
// buttons, close request and device events on it and only mirror its observable state.
//
// Thread rules kept here, beyond the window's own:
//   - A job "runs" at a position while its job state is running or its job thread is alive.
//     Stop & Remove is refused while any job runs in that sense, so the shared fastboot queue
//     is never freed and no position is reset under a live job thread (an abnormal removal
//     sets the job state idle while the thread still runs); no job is started on a position
//     whose thread is alive.
//   - Scan & Download is enabled again only when the stop thread has reset every position, and
//     refused before that, so a scan never overlaps the stop's reset.
//   - Stop & Remove follows the same rule during a scan as during a run. Accepted during a
//     scan, it makes the scan start no further job; the stop thread waits for the scan thread
//     to end before it clears the running flag, so the flag is never left set behind a stop.
//   - Device events are handled while a run is on: after the scan and before a stop was
//     accepted. Events that come during the scan are kept and handled when its start loop
//     has ended; the scan then also looks again at every position, so no phone plugged in or
//     pulled meanwhile is missed.
//   - A position whose job has ended is free for the next phone: a different device on its
//     hub port (a replacement plugged in after the pull) starts a new job there, when its
//     arrival is handled or, if the old job still ran then, once that job has ended (the
//     control's event thread looks again).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/job/position_slot.h"
#include "app/job/station.h"
#include "discovery/port_info.h"
#include "discovery/position_table.h"
#include "platform/clock.h"
#include "platform/device_events.h"
#include "platform/device_tree.h"
#include "platform/diagnostics.h"

inline constexpr int kScanButtonId = 1000;  // "&Scan&&Download"
inline constexpr int kStopButtonId = 1001;  // "&Stop&&Remove"
inline constexpr const char* kCloseRefusalText = "Download is still Running!\nPlease Wait!";
// The refusal once every job has ended but the run is still on: what to do is to stop it.
inline constexpr const char* kCloseAfterRunText =
    "Every download has ended.\nPress Stop & Remove, then close the window.";
inline constexpr const char* kAbnormalRemovalText = "Device abnormal removed!";
inline constexpr const char* kReadyText = "Ready";

enum class ControlPhase {
    kIdle,      // after start-up and after a stop has reset the positions
    kScanning,  // the scan thread runs
    kRunning,   // the scan has ended: arrivals and removals are handled
    kStopping,  // Stop & Remove was accepted; the stop thread has not reset the positions yet
};

// What the window shows of the control.
struct ControlState {
    ControlPhase phase = ControlPhase::kIdle;
    bool running = false;      // the running flag: set by the scan, cleared by the stop thread
    bool scanEnabled = true;   // Scan & Download
    bool stopEnabled = false;  // Stop & Remove
    // The last scan ended with no phone at any position (none found, none plugged in while it
    // ran): the window tells the operator so. Cleared by the next Scan & Download.
    bool noPhoneFound = false;
    friend bool operator==(const ControlState&, const ControlState&) = default;
};

struct ControlOptions {
    std::uint32_t jobStaggerMs = 1000;  // pause after each started job (scan thread, arrival)
    std::uint32_t stopPollMs = 100;     // the stop thread's look at the jobs
    // Where the positions' diagnostic lines go beside their logs; null: the logs only. Lives
    // as long as the control.
    platform::Diagnostics* diagnostics = nullptr;
};

// One job the control started, and how it ended.
struct JobRecord {
    int position = -1;                // index
    discovery::PortInfo portAtStart;  // the phone as found when the job started
    discovery::PortInfo portAtEnd;    // the position's record when the job was seen ended
    bool ended = false;
    std::int32_t resultCode = 0;  // valid once ended
    platform::WallTime started;   // when the control started the job
    std::uint32_t startTick = 0;  // the tick count then
    platform::WallTime finished;  // when the control saw the job thread gone
    std::string logPath;          // the position's log of that job
    std::string reason;           // why it failed, in plain words; empty for a success
};

class DownloadControl {
  public:
    // One position of station per entry of table (at least one); the table is the one the
    // window built from the station's device tree, read afresh by every scan. Sets the number
    // of positions of the download configuration.
    DownloadControl(job::Station& station, discovery::PositionTable& table,
                    ControlOptions options = {});
    // Stops following device events, lets a scan start no further job, joins the control's
    // threads; the positions then wait for their job threads.
    ~DownloadControl();
    DownloadControl(const DownloadControl&) = delete;
    DownloadControl& operator=(const DownloadControl&) = delete;

    // --- commands, from any thread (the window calls them on its own) ---

    // Scan & Download clicked: starts the scan thread. False, changing nothing, while the
    // button is disabled.
    bool ScanAndDownload();
    // Stop & Remove clicked: false, changing nothing, while the button is disabled or a job
    // runs. Otherwise frees the shared fastboot queue, disables both buttons and starts the
    // stop thread, which waits for the jobs, clears the running flag, resets every position
    // and then enables Scan & Download.
    bool StopAndRemove();
    // The close request: empty when the window may close, otherwise the text of the message
    // box to show while the window stays. Refused during a run, a scan or a stop, or while any
    // job thread is alive: kCloseAfterRunText when only the run itself is left on (no scan,
    // stop or job), kCloseRefusalText otherwise.
    std::string CloseRefusal() const;

    // A device change, handled on the calling thread; the one-second pause after a job that
    // an arrival started is spent there too. Kept for the end of the scan during a scan,
    // ignored unless a run is on. Always true.
    // Neither this nor any other call of the control may be made from the progress table's
    // observer (it runs under a position's port lock).
    bool HandleDeviceEvent(const platform::DeviceEvent& event);
    // Starts source with a sink of the control's own: its events are handled in order on a
    // thread of the control, so the caller's thread never pauses. False when a source is
    // already followed or source does not start.
    bool FollowDeviceEvents(std::unique_ptr<platform::DeviceEvents> source);
    // Stops the followed source and the control's event thread; events not handled yet are
    // dropped.
    void StopFollowingDeviceEvents();
    // Looks at the positions where a phone arrived while their job still ran, once that job
    // has ended: a different device on the hub port now is a new phone, which gets a new job.
    // Done by the event thread between events; a caller without one may call it. Ignored
    // unless a run is on.
    void LookAtEndedPositions();

    // --- observable state ---

    ControlState State() const;
    // Called after every change of the state, on the thread that changed it, with the state
    // then; it may call State() and the read-only calls below, not the commands. Replacing it
    // waits for a call of the old one to end.
    using StateObserver = std::function<void(const ControlState&)>;
    void SetStateObserver(StateObserver observer);
    // Blocks until ready(State()) holds or timeoutMs of real time passed; true when it holds.
    bool WaitForState(const std::function<bool(const ControlState&)>& ready,
                      std::uint32_t timeoutMs) const;

    int PositionCount() const { return count_; }
    job::PositionSlot& Position(int index) { return slots_[index]; }
    const job::PositionSlot& Position(int index) const { return slots_[index]; }
    // The row the next position without a row will get.
    int NextRow() const;
    // True while some position's job state is running or its job thread is alive.
    bool AnyJobRunning() const;
    // Every job started since the last Scan & Download, in start order; jobs whose thread has
    // let go of the position are marked ended with their result.
    std::vector<JobRecord> Jobs();

  private:
    void ScanThread();
    void StopThread();
    ControlState StateLocked() const;
    bool HandlingEventsLocked() const { return running_ && !stopActive_; }
    // Jobs may start: the run is on, or the scan is at its end, and no stop was asked for.
    bool MayStartLocked() const {
        return (running_ || scanActive_) && !stopActive_ && !stopRequested_ && !closing_;
    }
    // The end of the scan: the events kept meanwhile, one look at every position, then the
    // run is on.
    void FinishScan();
    void Dispatch(const platform::DeviceEvent& event);
    // Under positionsLock_: a phone in emergency download or fastboot form at the free
    // position gets its row and a job.
    void TakePhoneAt(int index);
    // Under positionsLock_: clears the ended position when another device is on its port now;
    // true when it did.
    bool FreeIfReplaced(int index);
    // Under positionsLock_, before a job starts: reads the position's record afresh; a phone
    // gone meanwhile empties the position (false).
    bool ConfirmPhone(int index);
    // The device the position's record names is no longer on its hub port.
    bool ServedPhoneGone(int index);
    // Under lock_: starts the position's job and records it. False when it did not start.
    bool StartJobLocked(int index);
    void CloseRecordsLocked(int index);
    void FinishRecordLocked(JobRecord& record);
    void GiveRow(job::PositionSlot& slot);
    void ShowReady(job::PositionSlot& slot);
    void OnArrival(const platform::DeviceEvent& event);
    void OnRemoval(const platform::DeviceEvent& event);
    // Clears a position whose job has ended and whose phone has gone.
    void ClearFinished(int index);
    void Publish();

    job::Station& station_;
    discovery::PositionTable& table_;
    platform::DeviceTree& tree_;
    const ControlOptions options_;
    const int count_;
    std::unique_ptr<job::PositionSlot[]> slots_;

    // lock_ guards the state below and the records; it is never held while a row is written
    // (the progress table's observer may read the state) nor while a thread is joined.
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool running_ = false;
    bool scanActive_ = false;
    bool stopActive_ = false;
    bool stopRequested_ = false;  // the scan starts no further job
    bool closing_ = false;
    bool noPhoneFound_ = false;
    std::vector<platform::DeviceEvent> keptEvents_;  // during the scan
    std::set<int> arrivedWhileBusy_;  // positions whose job ran when a phone arrived there
    std::vector<JobRecord> records_;
    std::thread scanThread_;
    std::thread stopThread_;

    // Under rowLock_ a position takes its row from the next row counter; each control
    // numbers its own rows.
    mutable std::mutex rowLock_;
    int nextRow_ = 0;

    // Serialises whatever writes positions outside the job threads: device events, the
    // scan's fill and the stop's reset. Taken before lock_.
    std::mutex positionsLock_;

    std::mutex publishLock_;
    StateObserver observer_;
    ControlState published_;

    std::mutex followLock_;
    std::unique_ptr<platform::DeviceEvents> eventSource_;
    platform::DeviceEventQueue eventQueue_;
    std::atomic<bool> eventsEnd_{false};
    std::thread eventThread_;
};

// The COM number that the removal of a serial port names: the decimal digits after the
// name's first three characters, modulo 65,536 ("COM12" gives 12); 0 when there are none.
std::uint16_t RemovedComNumber(const std::string& portName);
