#include "app/download_control.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "app/job/colours.h"
#include "app/job/download_job.h"
#include "app/job/row_operations.h"
#include "config/download_config.h"
#include "discovery/port_enumeration.h"
#include "fastboot/stage.h"

namespace {

// A job that has set its state to ended still shows its result and closes its log; a removal
// waits this long (real time) for it to let go of the position before clearing it.
constexpr std::uint32_t kJobEndWaitMs = 5000;

bool JobRuns(const job::PositionSlot& slot) {
    return slot.info.jobState == job::kJobRunning || slot.threadAlive;
}

bool SameInterfacePath(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

std::uint16_t RemovedComNumber(const std::string& portName) {
    if (portName.size() <= 3)
        return 0;
    // The digits up to the first other character, kept to 16 bits as the record's port number.
    std::uint64_t number = 0;
    std::from_chars(portName.data() + 3, portName.data() + portName.size(), number);
    return static_cast<std::uint16_t>(number);
}

DownloadControl::DownloadControl(job::Station& station, discovery::PositionTable& table,
                                 ControlOptions options)
    : station_(station),
      table_(table),
      tree_(station.Tree()),
      options_(options),
      count_(std::max<int>(1, static_cast<int>(table.size()))),
      slots_(job::AllocatePositions(count_, station)) {
    for (int i = 0; i < count_; ++i)
        slots_[i].diagnostics = options_.diagnostics;
    station_.config.positionCount = count_;
}

DownloadControl::~DownloadControl() {
    StopFollowingDeviceEvents();
    {
        std::lock_guard<std::mutex> guard(lock_);
        closing_ = true;
        stopRequested_ = true;
    }
    changed_.notify_all();
    if (scanThread_.joinable())
        scanThread_.join();
    if (stopThread_.joinable())
        stopThread_.join();
    // slots_ goes last: each position waits for its job thread.
}

// --- commands ---

bool DownloadControl::ScanAndDownload() {
    std::thread oldScan, oldStop;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closing_ || StateLocked().phase != ControlPhase::kIdle)
            return false;
        // The stop thread waited for every job thread; check all the same before the scan
        // resets positions.
        for (int i = 0; i < count_; ++i) {
            if (JobRuns(slots_[i]))
                return false;
        }
        oldScan = std::move(scanThread_);
        oldStop = std::move(stopThread_);
        scanActive_ = true;
        stopRequested_ = false;
        noPhoneFound_ = false;
        keptEvents_.clear();
        arrivedWhileBusy_.clear();
        records_.clear();  // the stop has closed every record of the last run
        try {
            scanThread_ = std::thread(&DownloadControl::ScanThread, this);
        } catch (const std::system_error&) {
            scanActive_ = false;
            return false;
        }
    }
    changed_.notify_all();
    if (oldScan.joinable())
        oldScan.join();
    if (oldStop.joinable())
        oldStop.join();
    Publish();
    return true;
}

bool DownloadControl::StopAndRemove() {
    std::thread oldStop;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const ControlPhase phase = StateLocked().phase;
        if (closing_ || (phase != ControlPhase::kScanning && phase != ControlPhase::kRunning))
            return false;
        for (int i = 0; i < count_; ++i) {
            if (JobRuns(slots_[i]))
                return false;  // refused without a message; the buttons stay as they are
        }
        stopRequested_ = true;
        stopActive_ = true;
        // No job thread is alive and none can start now: the queue is nobody's.
        fastboot::ResetFastbootQueue(station_.fastboot);
        oldStop = std::move(stopThread_);
        try {
            stopThread_ = std::thread(&DownloadControl::StopThread, this);
        } catch (const std::system_error&) {
            // No thread, no stop: the run goes on as before the click.
            stopActive_ = false;
            stopRequested_ = false;
            return false;
        }
    }
    changed_.notify_all();
    if (oldStop.joinable())
        oldStop.join();
    Publish();
    return true;
}

std::string DownloadControl::CloseRefusal() const {
    std::lock_guard<std::mutex> guard(lock_);
    bool busy = scanActive_ || stopActive_;
    for (int i = 0; i < count_ && !busy; ++i)
        busy = slots_[i].threadAlive || slots_[i].info.jobState == job::kJobRunning;
    if (busy)
        return kCloseRefusalText;
    return running_ ? kCloseAfterRunText : "";
}

// --- the scan and stop threads ---

void DownloadControl::ScanThread() {
    {
        std::lock_guard<std::mutex> positions(positionsLock_);
        for (int i = 0; i < count_; ++i)
            job::ClearPosition(slots_[i]);
        if (discovery::ScanPorts(table_, tree_)) {
            const int entries = std::min<int>(count_, static_cast<int>(table_.size()));
            for (int i = 0; i < entries; ++i) {
                if (!table_[i].present)
                    continue;
                slots_[i].SetPortInfo(table_[i]);
                GiveRow(slots_[i]);
                ShowReady(slots_[i]);
            }
        }
    }
    for (int i = 0; i < count_; ++i) {
        bool started = false;
        {
            std::lock_guard<std::mutex> positions(positionsLock_);
            // The phone found may have been pulled or replaced since the scan looked.
            if (slots_[i].IsPresent() && slots_[i].info.jobState == job::kJobIdle)
                ConfirmPhone(i);
            std::lock_guard<std::mutex> guard(lock_);
            if (stopRequested_)
                break;
            if (!slots_[i].IsPresent() || slots_[i].info.jobState != job::kJobIdle)
                continue;
            started = StartJobLocked(i);
        }
        if (started)
            station_.Clock().Sleep(options_.jobStaggerMs);
    }
    FinishScan();
}

void DownloadControl::FinishScan() {
    bool looked = false;
    for (;;) {
        std::vector<platform::DeviceEvent> batch;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The same lock that keeps events for the scan ends the keeping: none falls in
            // between.
            if (stopRequested_ || (looked && keptEvents_.empty())) {
                keptEvents_.clear();
                scanActive_ = false;
                if (!stopRequested_) {
                    running_ = true;
                    noPhoneFound_ = records_.empty();
                }
                break;
            }
            batch.swap(keptEvents_);
        }
        std::lock_guard<std::mutex> positions(positionsLock_);
        for (const platform::DeviceEvent& event : batch)
            Dispatch(event);
        if (!looked) {
            // Whatever the events said: a phone at a free position now is downloaded.
            for (int i = 0; i < count_ && i < static_cast<int>(table_.size()); ++i) {
                if (slots_[i].IsPresent())
                    FreeIfReplaced(i);
                if (!slots_[i].IsPresent())
                    TakePhoneAt(i);
            }
            looked = true;
        }
    }
    changed_.notify_all();
    Publish();
}

void DownloadControl::StopThread() {
    {
        // A stop accepted during a scan waits for the scan to end, so the scan cannot set the
        // running flag after the stop cleared it.
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return !scanActive_; });
    }
    for (;;) {
        station_.Clock().Sleep(options_.stopPollMs);
        bool any = false;
        for (int i = 0; i < count_ && !any; ++i)
            any = JobRuns(slots_[i]);
        if (!any)
            break;
    }
    {
        std::lock_guard<std::mutex> positions(positionsLock_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            running_ = false;
            for (JobRecord& record : records_) {
                if (!record.ended)
                    FinishRecordLocked(record);
            }
        }
        changed_.notify_all();
        Publish();
        // The rows stay given; each position keeps its port record apart from what the
        // clearing resets.
        for (int i = 0; i < count_; ++i)
            job::ClearPosition(slots_[i]);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopActive_ = false;
        stopRequested_ = false;
    }
    changed_.notify_all();
    Publish();
}

// --- device events ---

bool DownloadControl::HandleDeviceEvent(const platform::DeviceEvent& event) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (scanActive_ && !stopRequested_) {
            keptEvents_.push_back(event);  // for the end of the scan
            return true;
        }
    }
    std::lock_guard<std::mutex> positions(positionsLock_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!HandlingEventsLocked())
            return true;
    }
    Dispatch(event);
    return true;
}

void DownloadControl::Dispatch(const platform::DeviceEvent& event) {
    if (event.change == platform::DeviceEvent::Change::kArrival) {
        OnArrival(event);
    } else {
        OnRemoval(event);
    }
}

void DownloadControl::OnArrival(const platform::DeviceEvent& event) {
    using Kind = platform::DeviceEvent::Kind;
    // A device with no tty is found by its bulk interface, an emergency-download phone all
    // the same.
    const int index = event.kind == Kind::kSerialPort
                          ? discovery::FindComPortPosition(event.name, table_, tree_)
                      : event.kind == Kind::kEmergencyInterface
                          ? discovery::FindEmergencyInterfacePosition(event.name, table_, tree_)
                          : discovery::FindFastbootInterfacePosition(event.name, table_, tree_);
    if (index < 0 || index >= count_ || index >= static_cast<int>(table_.size()))
        return;
    // A present position is still being served (a rebooted phone's new form), unless its job
    // has ended and the device there now is another one. While the job runs, that is looked
    // at again once it has ended.
    if (slots_[index].IsPresent() && !FreeIfReplaced(index)) {
        if (slots_[index].threadAlive) {
            std::lock_guard<std::mutex> guard(lock_);
            arrivedWhileBusy_.insert(index);
        }
        return;
    }
    TakePhoneAt(index);
}

void DownloadControl::TakePhoneAt(int index) {
    job::PositionSlot& slot = slots_[index];
    if (slot.IsPresent() || slot.threadAlive)
        return;  // never fill a position under a live job thread
    discovery::PortInfo port = table_[index];
    if (!discovery::RefreshPortInfo(discovery::kRefreshEmergencyComPort, port, tree_)) {
        port = table_[index];
        if (!discovery::RefreshPortInfo(discovery::kRefreshFastbootInterface, port, tree_))
            return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!MayStartLocked())
            return;
    }
    slot.SetPortInfo(port);
    GiveRow(slot);
    ShowReady(slot);
    bool started = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (MayStartLocked() && slot.IsPresent() && slot.info.jobState == job::kJobIdle)
            started = StartJobLocked(index);
    }
    if (started)
        station_.Clock().Sleep(options_.jobStaggerMs);
}

bool DownloadControl::ConfirmPhone(int index) {
    job::PositionSlot& slot = slots_[index];
    discovery::PortInfo port = slot.GetPortInfo();
    const int form = port.kind == discovery::kPortKindFastboot
                         ? discovery::kRefreshFastbootInterface
                         : discovery::kRefreshEmergencyComPort;
    if (discovery::RefreshPortInfo(form, port, tree_)) {
        // The job serves the device there now: a replacement shows as another device only
        // once this one has gone.
        slot.SetPortInfo(port);
        job::ShowPositionPort(slot);
        return true;
    }
    job::ClearPosition(slot);
    slot.ResetPortInfo();
    return false;
}

bool DownloadControl::FreeIfReplaced(int index) {
    job::PositionSlot& slot = slots_[index];
    if (!slot.IsPresent() || slot.info.jobState != job::kJobEnded || slot.threadAlive)
        return false;
    const discovery::PortInfo ended = slot.GetPortInfo();
    const std::int32_t now = discovery::PositionDriverIndex(ended, tree_);
    // Nothing there keeps the row of the ended job (its phone may come back); the same device
    // is the phone the job ended with.
    if (now == -1 || now == ended.driverKeyIndex)
        return false;
    // Only a phone in a form a job starts from replaces it.
    discovery::PortInfo probe = ended;
    if (!discovery::RefreshPortInfo(discovery::kRefreshEmergencyComPort, probe, tree_)) {
        probe = ended;
        if (!discovery::RefreshPortInfo(discovery::kRefreshFastbootInterface, probe, tree_))
            return false;
    }
    ClearFinished(index);
    return !slot.IsPresent();
}

void DownloadControl::LookAtEndedPositions() {
    std::lock_guard<std::mutex> positions(positionsLock_);
    std::vector<int> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!HandlingEventsLocked() || arrivedWhileBusy_.empty())
            return;
        for (auto it = arrivedWhileBusy_.begin(); it != arrivedWhileBusy_.end();) {
            if (slots_[*it].threadAlive) {
                ++it;
                continue;
            }
            ended.push_back(*it);
            it = arrivedWhileBusy_.erase(it);
        }
    }
    for (int i : ended) {
        if (FreeIfReplaced(i))
            TakePhoneAt(i);
    }
}

void DownloadControl::OnRemoval(const platform::DeviceEvent& event) {
    if (event.kind == platform::DeviceEvent::Kind::kSerialPort) {
        // A name without a number names no port: a cleared position's COM number is 0 too.
        const std::uint16_t number = RemovedComNumber(event.name);
        if (number == 0)
            return;
        for (int i = 0; i < count_; ++i) {
            job::PositionSlot& slot = slots_[i];
            if (slot.GetPortInfo().comNumber == number && slot.info.jobState == job::kJobEnded &&
                ServedPhoneGone(i)) {
                ClearFinished(i);
            }
        }
        return;
    }
    for (int i = 0; i < count_; ++i) {
        job::PositionSlot& slot = slots_[i];
        const discovery::PortInfo port = slot.GetPortInfo();
        // Only a phone the row shows can go away; an emptied position keeps its old path.
        if (!port.present || !SameInterfacePath(port.interfacePath, event.name))
            continue;
        std::uint8_t state = slot.info.jobState;
        if (state == job::kJobEnded) {
            if (ServedPhoneGone(i))
                ClearFinished(i);
            continue;
        }
        // The job thread is left alone; it sets the state to ended when it gets there. If it
        // does so right now, the phone is a finished one after all.
        if (!slot.info.jobState.compare_exchange_strong(state, job::kJobIdle)) {
            if (state == job::kJobEnded)
                ClearFinished(i);
            continue;
        }
        slot.log.Write("%s", kAbnormalRemovalText);
    }
}

bool DownloadControl::ServedPhoneGone(int index) {
    // A removal seen late (kept during the scan, or queued) may name a port that a new phone
    // has taken since, and that the job served already.
    const discovery::PortInfo port = slots_[index].GetPortInfo();
    return discovery::PositionDriverIndex(port, tree_) != port.driverKeyIndex;
}

void DownloadControl::ClearFinished(int index) {
    job::PositionSlot& slot = slots_[index];
    if (!job::WaitForJobThread(slot, kJobEndWaitMs))
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        CloseRecordsLocked(index);
    }
    job::ClearPosition(slot);
    slot.ResetPortInfo();
}

// --- positions and records ---

void DownloadControl::GiveRow(job::PositionSlot& slot) {
    if (slot.info.listRow != -1)
        return;
    std::lock_guard<std::mutex> guard(rowLock_);
    slot.info.listRow = nextRow_++;
}

void DownloadControl::ShowReady(job::PositionSlot& slot) {
    job::ShowPositionNumber(slot);
    job::ShowPositionPort(slot);
    job::ShowPositionStatus(slot, kReadyText, job::kColourBlue);
}

bool DownloadControl::StartJobLocked(int index) {
    job::PositionSlot& slot = slots_[index];
    if (slot.threadAlive)
        return false;
    CloseRecordsLocked(index);
    JobRecord record;
    record.position = index;
    record.portAtStart = slot.GetPortInfo();
    record.started = station_.Clock().Now();
    record.startTick = station_.Clock().TickCount();
    if (!job::StartDownloadJob(slot))
        return false;
    records_.push_back(std::move(record));
    return true;
}

void DownloadControl::CloseRecordsLocked(int index) {
    for (JobRecord& record : records_) {
        if (record.position == index && !record.ended)
            FinishRecordLocked(record);
    }
}

void DownloadControl::FinishRecordLocked(JobRecord& record) {
    job::PositionSlot& slot = slots_[record.position];
    if (slot.threadAlive)
        return;
    record.ended = true;
    record.finished = station_.Clock().Now();
    record.resultCode = slot.info.resultCode;
    record.portAtEnd = slot.GetPortInfo();
    record.logPath = slot.log.Path();
    record.reason = slot.failureReason;
}

std::vector<JobRecord> DownloadControl::Jobs() {
    std::lock_guard<std::mutex> guard(lock_);
    for (JobRecord& record : records_) {
        if (!record.ended)
            FinishRecordLocked(record);
    }
    return records_;
}

bool DownloadControl::AnyJobRunning() const {
    for (int i = 0; i < count_; ++i) {
        if (JobRuns(slots_[i]))
            return true;
    }
    return false;
}

int DownloadControl::NextRow() const {
    std::lock_guard<std::mutex> guard(rowLock_);
    return nextRow_;
}

// --- state ---

ControlState DownloadControl::StateLocked() const {
    ControlState state;
    if (stopActive_) {
        state.phase = ControlPhase::kStopping;
    } else if (scanActive_) {
        state.phase = ControlPhase::kScanning;
    } else if (running_) {
        state.phase = ControlPhase::kRunning;
    } else {
        state.phase = ControlPhase::kIdle;
    }
    state.running = running_;
    state.noPhoneFound = noPhoneFound_ && running_;
    state.scanEnabled = state.phase == ControlPhase::kIdle;
    state.stopEnabled =
        state.phase == ControlPhase::kScanning || state.phase == ControlPhase::kRunning;
    return state;
}

ControlState DownloadControl::State() const {
    std::lock_guard<std::mutex> guard(lock_);
    return StateLocked();
}

void DownloadControl::SetStateObserver(StateObserver observer) {
    std::lock_guard<std::mutex> guard(publishLock_);
    observer_ = std::move(observer);
    published_ = State();
}

bool DownloadControl::WaitForState(const std::function<bool(const ControlState&)>& ready,
                                   std::uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return ready(StateLocked()); });
}

void DownloadControl::Publish() {
    std::lock_guard<std::mutex> guard(publishLock_);
    const ControlState now = State();
    if (now == published_)
        return;
    published_ = now;
    if (observer_)
        observer_(now);
}

// --- following a device event source ---

bool DownloadControl::FollowDeviceEvents(std::unique_ptr<platform::DeviceEvents> source) {
    std::lock_guard<std::mutex> guard(followLock_);
    if (eventSource_ || !source)
        return false;
    eventsEnd_ = false;
    try {
        eventThread_ = std::thread([this] {
            while (!eventsEnd_) {
                if (auto event = eventQueue_.Take(100))
                    HandleDeviceEvent(*event);
                LookAtEndedPositions();
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    if (!source->Start(eventQueue_.Sink())) {
        eventsEnd_ = true;
        eventThread_.join();
        return false;
    }
    eventSource_ = std::move(source);
    return true;
}

void DownloadControl::StopFollowingDeviceEvents() {
    std::lock_guard<std::mutex> guard(followLock_);
    if (eventSource_)
        eventSource_->Stop();
    eventsEnd_ = true;
    if (eventThread_.joinable())
        eventThread_.join();
    eventSource_.reset();
    eventQueue_.Drain();
}
