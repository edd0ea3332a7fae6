/*
 * Keeps one position's record and serves the download stages from it: the port record is reached
 * under one lock, and reports go on to the log, the row and the progress count. Settings and
 * services come from the position's station. Without a station there are fallbacks for images, log
 * root, prompt, clock and normal mode rule, but Config() and Tree() need one.
 */
#include "app/job/position_slot.h"

#include "app/job/colours.h"
#include "app/job/download_job.h"
#include "app/job/row_operations.h"
#include "app/job/station.h"
#include "platform/files.h"

namespace job {

PositionSlot::PositionSlot() = default;

PositionSlot::~PositionSlot() {
    // Members are destroyed after this body, so the wait must come here: the job thread still uses
    // them.
    WaitForJobThread(*this);
}

// Returns a copy, so the caller's fields belong together even if the port record is replaced
// afterwards.
discovery::PortInfo PositionSlot::GetPortInfo() const {
    std::lock_guard<std::mutex> guard(portLock_);
    return info.port;
}

void PositionSlot::SetPortInfo(const discovery::PortInfo& port) {
    std::lock_guard<std::mutex> guard(portLock_);
    info.port = port;
}

void PositionSlot::ResetPortInfo() {
    std::lock_guard<std::mutex> guard(portLock_);
    info.port.Reset();
}

bool PositionSlot::IsPresent() const {
    std::lock_guard<std::mutex> guard(portLock_);
    return info.port.present;
}

int PositionSlot::PortKind() const {
    std::lock_guard<std::mutex> guard(portLock_);
    return info.port.kind;
}

void PositionSlot::Note(const std::string& text) {
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    log.Write("%s", text.c_str());
    if (diagnostics != nullptr)
        diagnostics->Line(info.positionIndex, text);
}

void PositionSlot::ReportStatus(const std::string& text) {
    stageWords = text;
    ReportPositionStatus(*this, text, kColourBlack);
}

void PositionSlot::ShowPercent(std::uint32_t percent) {
    ShowPositionPercent(*this, percent);
}

void PositionSlot::CountSentBytes(std::uint32_t bytes) {
    // Counted before the row is drawn, so that the row shows these bytes too.
    progress.AddEmergencyBytes(bytes);
    ShowPositionProgress(*this, ProgressTable::JobMark::kRunning);
}

void PositionSlot::ShowPort() {
    ShowPositionPort(*this);
}

const DownloadConfig& PositionSlot::Config() const {
    // Asked only by a running job, and only a position of a station runs one.
    return station->config;
}

platform::DeviceTree& PositionSlot::Tree() {
    // Asked only by a running job, and only a position of a station runs one.
    return station->Tree();
}

dload::SharedImages& PositionSlot::Images() {
    return station != nullptr ? station->images : ownImages_;
}

std::string PositionSlot::LogRoot() const {
    return station != nullptr ? station->LogRoot() : platform::LogRoot();
}

platform::OperatorPrompt& PositionSlot::Prompt() {
    return station != nullptr ? station->Prompt() : noOperator_;
}

platform::Clock& PositionSlot::Clock() {
    return station != nullptr ? station->Clock() : platform::SystemClock();
}

discovery::NormalModeRule PositionSlot::NormalMode() const {
    return station != nullptr ? station->normalMode : discovery::NormalModeRule();
}

std::unique_ptr<PositionSlot[]> AllocatePositions(int count, Station& station) {
    if (count < 1)
        count = 1;
    // The slots are built in place, as they can be neither copied nor moved.
    auto slots = std::make_unique<PositionSlot[]>(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        slots[i].info.positionIndex = i;
        // Only the address is kept: the station must outlive the slots, whose jobs use it until
        // their threads end.
        slots[i].station = &station;
    }
    return slots;
}

}  // namespace job
