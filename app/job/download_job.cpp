#include "app/job/download_job.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/job/colours.h"
#include "app/job/failure_reason.h"
#include "app/job/fastboot_step.h"
#include "app/job/position_slot.h"
#include "app/job/result_codes.h"
#include "app/job/results_file.h"
#include "app/job/row_operations.h"
#include "app/job/station.h"
#include "config/download_config.h"
#include "dload/bulk_port.h"
#include "dload/emergency_sequence.h"
#include "dload/hdlc_port.h"
#include "dload/port_ready.h"
#include "firehose/firehose_download.h"
#include "platform/clock.h"
#include "platform/dynamic_library.h"

namespace job {

namespace {

constexpr const char* kSeparator = "++++++++++++++++++++++++++++++++++++++++++++++";

// Job threads are detached; a position learns that its thread has let go of it here.
std::mutex& AliveLock() {
    static std::mutex lock;
    return lock;
}
std::condition_variable& AliveChanged() {
    static std::condition_variable changed;
    return changed;
}

std::int64_t SecondsNow(platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// A device with no tty bound is reached through its bulk interface, without the component.
bool CreateBulkPortObject(PositionSlot& slot, const std::string& interfacePath) {
    IHDLCPort* port = dload::BulkPort::Create(interfacePath, slot.Clock());
    if (port == nullptr) {
        slot.stageWords = "cannot open the USB interface " + interfacePath;
        return false;
    }
    if (IHDLCPort* old = slot.loader.Port())
        old->Release();
    slot.loader.SetPort(port);
    return true;
}

// The component library in the protocol host and a fresh object of it, for the emergency
// phase. False when the library, its export or the object cannot be had.
bool CreatePortObject(PositionSlot& slot) {
    const discovery::PortInfo found = slot.GetPortInfo();
    if (found.comNumber == 0 && !found.interfacePath.empty())
        return CreateBulkPortObject(slot, found.interfacePath);
    const std::string name =
        slot.station != nullptr ? slot.station->hdlcComponent : std::string(kHdlcComponentName);
    platform::ModuleHandle module = platform::LoadModule(name);
    if (module == nullptr) {
        slot.stageWords = "cannot load the component " + name;
        return false;
    }
    CDloader& loader = slot.loader;
    if (loader.Module() == module) {
        platform::FreeModule(module);  // loaded by an earlier job: keep one reference
    } else {
        if (loader.Module() != nullptr) {
            // Another library than the earlier job's: its object goes with it.
            if (IHDLCPort* old = loader.Port())
                old->Release();
            loader.SetPort(nullptr);
            platform::FreeModule(loader.Module());
        }
        loader.SetModule(module);
    }
    auto create = reinterpret_cast<CreateObjectFn>(
        platform::FindExport(loader.Module(), hdlcport::kCreateObjectSymbol));
    if (create == nullptr) {
        slot.stageWords = "the component " + name + " has no CreateObject";
        return false;
    }
    IHDLCPort* port = create(hdlcport::kInterfaceName, 0);
    if (port == nullptr) {
        slot.stageWords = "the component " + name + " made no port object";
        return false;
    }
    if (IHDLCPort* old = loader.Port())
        old->Release();
    loader.SetPort(port);
    return true;
}

// The emergency phase (a phone in emergency download mode); the result code of the phase.
std::int32_t RunEmergencyPhase(PositionSlot& slot) {
    slot.emergencyPhase = 1;
    try {
        if (!CreatePortObject(slot))
            return kResultLoadComponentFail;
    } catch (...) {
        return kResultLoadComponentFail;
    }
    const DownloadConfig& config = slot.station->config;
    const FirehoseLoad& firehoseLoad = config.xmlParser.Firehose();
    try {
        const std::string version = config.xmlParser.GetSolutionVersion();
        // A firehose programmer always comes through Sahara.
        const bool ready = version == "2.0" || firehoseLoad.present ? SaharaWaitPortReady(slot)
                                                                    : WaitPortReady(slot);
        if (!ready)
            return kResultPortNotReady;
    } catch (...) {
        return kResultPortNotReady;
    }
    if (firehoseLoad.present) {
        try {
            return firehose::RunFirehoseDownload(slot, firehoseLoad);
        } catch (...) {
            return kResultBootloaderFail;
        }
    }
    try {
        if (!RunEmergencySequence(slot, config.xmlParser.GetSolutionVersion())) {
            return kResultBootloaderFail;
        }
    } catch (...) {
        // Anything thrown on the way (no memory, a component that throws) fails the phase.
        return kResultBootloaderFail;
    }
    return kResultDownloadSuccess;
}

// The fastboot phase, after the emergency one; nothing to do without fastboot images.
std::int32_t RunFastbootPhase(PositionSlot& slot) {
    if (slot.station->config.xmlParser.GetFastbootImageCount() == 0)
        return kResultDownloadSuccess;
    const FastbootStage stage =
        slot.station != nullptr ? slot.station->fastbootStage : FastbootStage(RunFastbootStep);
    // With no stage installed the phase does what it does without images.
    if (!stage)
        return kResultDownloadSuccess;
    try {
        return stage(slot) ? kResultDownloadSuccess : kResultFastbootFail;
    } catch (...) {
        return kResultFastbootFail;
    }
}

void JobThread(PositionSlot* slot) {
    try {
        RunDownloadJob(*slot);
    } catch (...) {
        // RunDownloadJob catches what its phases throw; this only keeps the process alive.
    }
    std::lock_guard<std::mutex> guard(AliveLock());
    slot->threadAlive = false;
    AliveChanged().notify_all();
    // From here on the position may be reset or destroyed: nothing of it is touched.
}

}  // namespace

bool StartDownloadJob(PositionSlot& slot) {
    // A job needs its station's tree and download file.
    if (slot.station == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> guard(AliveLock());
        if (slot.threadAlive)
            return false;
        slot.threadAlive = true;
    }
    slot.emergencyPhase = 0;
    slot.startTime = 0;
    slot.endTime = 0;
    slot.info.resultCode = kResultDownloadSuccess;
    slot.bytesStreamed = 0;
    slot.imageMapping.reset();
    slot.mappedView = nullptr;
    slot.stageWords.clear();
    slot.failureReason.clear();
    try {
        std::thread(JobThread, &slot).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> guard(AliveLock());
        slot.threadAlive = false;
        AliveChanged().notify_all();
        return false;
    }
    return true;
}

unsigned RunDownloadJob(PositionSlot& slot) {
    slot.log.UseClock(slot.Clock());
    slot.loader.UseClock(slot.Clock());
    slot.startTime = SecondsNow(slot.Clock());
    slot.log.Open(slot.LogRoot(),
                  slot.info.positionIndex);  // a job without a log runs all the same
    slot.log.Write("%s", kSeparator);
    slot.info.jobState = kJobRunning;
    slot.info.resultCode = kResultTotalDownloadCount;
    {
        const DownloadConfig& config = slot.station->config;
        slot.progress.Start(EstimateJobBytes(config.xmlParser, config.xmlPath,
                                             slot.PortKind() == discovery::kPortKindEmergency));
    }
    {
        // The row may have been emptied since the last job: show the new one afresh.
        std::lock_guard<std::mutex> guard(slot.PortLock());
        slot.info.progressShown = -1;
    }
    ShowPositionProgress(slot, ProgressTable::JobMark::kRunning);

    std::int32_t code = kResultDownloadSuccess;
    if (slot.PortKind() == discovery::kPortKindEmergency) {
        code = RunEmergencyPhase(slot);
        if (code == kResultDownloadSuccess) {
            slot.progress.EmergencyDone();
            ShowPositionProgress(slot, ProgressTable::JobMark::kRunning);
        }
    }
    if (code == kResultDownloadSuccess) {
        slot.stageWords.clear();
        code = RunFastbootPhase(slot);
    }
    // The stage's own code goes in the reason before the phase's replaces it.
    slot.failureReason = FailureReason(code, slot.info.resultCode, slot.stageWords);
    slot.info.resultCode = code;

    slot.emergencyPhase = 0;
    slot.info.jobState = kJobEnded;
    if (IHDLCPort* port = slot.loader.Port())
        port->ClosePort();
    // A bulk-interface port is the job's own, unlike the component's object the loader keeps.
    if (auto* bulk = dynamic_cast<dload::BulkPort*>(slot.loader.Port())) {
        slot.loader.SetPort(nullptr);
        bulk->Release();
    }
    if (code == kResultDownloadSuccess) {
        slot.progress.Finish();
        ReportPositionStatus(slot, "Download Success", kColourBlue);
    } else {
        ReportPositionStatus(slot, ResultCodeText(code), kColourRed);
        slot.log.Write("Reason: %s", slot.failureReason.c_str());
    }
    ShowElapsedTime(slot);
    ShowPositionProgress(slot, code == kResultDownloadSuccess ? ProgressTable::JobMark::kPassed
                                                              : ProgressTable::JobMark::kFailed);
    RecordJobResult(
        slot, slot.station->config);  // the day's results file, else the line goes into the log
    slot.log.Close();
    return 1;
}

bool WaitForJobThread(const PositionSlot& slot, std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(AliveLock());
    auto ended = [&] { return !slot.threadAlive.load(); };
    if (timeoutMs == std::numeric_limits<std::uint32_t>::max()) {
        AliveChanged().wait(guard, ended);
        return true;
    }
    return AliveChanged().wait_for(guard, std::chrono::milliseconds(timeoutMs), ended);
}

}  // namespace job
