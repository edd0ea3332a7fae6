/*
 * Puts a job's status, percentage, bar, port, number and elapsed time into the cells of its
 * position's row. Each function that touches the row holds the slot's PortLock from reading
 * slot.info until the ProgressTable call returns, so updates of one position cannot overtake each
 * other. Apart from ClearPosition, they leave the row alone once the port is not present.
 * percentageShown and progressShown remember what was last shown and suppress writes that would
 * change little or nothing; ClearPosition resets both.
 */
#include "app/job/row_operations.h"

#include <chrono>
#include <cstdio>

#include "app/job/position_slot.h"
#include "app/job/progress_table.h"
#include "app/job/station.h"
#include "platform/clock.h"

namespace job {

namespace {

std::int64_t SecondsNow(platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// The rows of the position's station; none for a position of no station.
ProgressTable* RowsOf(PositionSlot& slot) {
    return slot.station != nullptr ? &slot.station->progress : nullptr;
}

}  // namespace

void ShowPositionStatus(PositionSlot& slot, const std::string& text, std::uint32_t colour) {
    std::lock_guard<std::mutex> guard(slot.PortLock());
    if (!slot.info.port.present)
        return;
    if (ProgressTable* rows = RowsOf(slot))
        rows->SetStatus(slot.info.listRow, text, colour);
}

// ShowPositionStatus has released the port lock by the time the log is written, and the log line
// is written even if the phone is gone.
void ReportPositionStatus(PositionSlot& slot, const std::string& text, std::uint32_t colour) {
    ShowPositionStatus(slot, text, colour);
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // is.
    slot.log.Write("%s", text.c_str());
}

void ShowPositionPercent(PositionSlot& slot, std::uint32_t percent) {
    std::lock_guard<std::mutex> guard(slot.PortLock());
    if (!slot.info.port.present)
        return;
    const std::uint32_t n = percent;
    const auto p = static_cast<std::uint32_t>(slot.info.percentageShown.load());
    // Both comparisons add instead of subtracting, as an unsigned difference would wrap when the
    // value falls. With 50 shown, 52 is skipped and 53 is written; the comparison is with the
    // value last shown, so small steps add up.
    if (n < p + 3 && p < n + 3 && p != 0 && p != 100 && n != 0)
        return;
    slot.info.percentageShown = static_cast<std::int32_t>(n);
    char text[16] = "";
    if (n != 0)
        std::snprintf(text, sizeof text, "%u%%", n);
    if (ProgressTable* rows = RowsOf(slot))
        rows->SetText(slot.info.listRow, ProgressTable::kColumnPercent, text);
}

void ShowPositionProgress(PositionSlot& slot, ProgressTable::JobMark mark) {
    // Read under the lock: the stage and its ticker both call this, and a value read before
    // it could be written after a later one, sending the bar back.
    std::lock_guard<std::mutex> guard(slot.PortLock());
    const std::int32_t permille = slot.progress.Permille();
    // Called for every block sent: the row is written only when what it shows changes.
    const std::int32_t shown = permille * 4 + static_cast<std::int32_t>(mark);
    if (!slot.info.port.present || slot.info.progressShown == shown)
        return;
    slot.info.progressShown = shown;
    if (ProgressTable* rows = RowsOf(slot))
        rows->SetProgress(slot.info.listRow, permille, mark);
}

void ShowPositionPort(PositionSlot& slot) {
    std::lock_guard<std::mutex> guard(slot.PortLock());
    if (!slot.info.port.present)
        return;
    char text[32];
    if (slot.info.port.comNumber == 0 && slot.info.port.kind == discovery::kPortKindEmergency &&
        !slot.info.port.interfacePath.empty()) {
        std::snprintf(text, sizeof text, "QDLoader USB");  // no tty bound: the bulk interface
    } else if (slot.info.port.comNumber == 0) {
        std::snprintf(text, sizeof text, "ADB Interface");
    } else {
        std::snprintf(text, sizeof text, "COM%d", static_cast<int>(slot.info.port.comNumber));
    }
    if (ProgressTable* rows = RowsOf(slot))
        rows->SetText(slot.info.listRow, ProgressTable::kColumnCom, text);
}

void ShowPositionNumber(PositionSlot& slot) {
    std::lock_guard<std::mutex> guard(slot.PortLock());
    if (!slot.info.port.present)
        return;
    char text[16];
    std::snprintf(text, sizeof text, "%02d", slot.info.positionIndex + 1);
    if (ProgressTable* rows = RowsOf(slot))
        rows->SetText(slot.info.listRow, ProgressTable::kColumnPos, text);
}

// Works without a present phone, so a row can be emptied after its phone has gone. Flag and row
// change under one lock: a concurrent update either lands before the clearing or finds present
// false and returns.
void ClearPosition(PositionSlot& slot) {
    std::lock_guard<std::mutex> guard(slot.PortLock());
    slot.info.port.comNumber = 0;
    slot.info.port.present = false;
    slot.info.port.kind = discovery::kPortKindEmergency;
    slot.info.percentageShown = 0;
    // A value that no permille and mark of 0 or more can produce, so the next job's first call
    // writes the bar even at 0.
    slot.info.progressShown = -1;
    slot.info.jobState = kJobIdle;
    if (ProgressTable* rows = RowsOf(slot))
        rows->ClearRow(slot.info.listRow);
}

std::string FormatElapsedTime(std::int64_t seconds) {
    // A wall clock set back during the job must not show a negative time.
    if (seconds < 0)
        seconds = 0;
    const std::int64_t secs = seconds % 60;
    const std::int64_t minutes = seconds / 60 % 60;
    // Hours are not wrapped at 24: 90,000 s gives "25:00:00", while 3,599 s still gives "59:59".
    const std::int64_t hours = seconds / 3600;
    char text[48];
    if (hours == 0) {
        std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(minutes),
                      static_cast<int>(secs));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(hours),
                      static_cast<int>(minutes), static_cast<int>(secs));
    }
    return text;
}

// startTime must be set before this call. The end time is stored and logged even when the phone
// has gone; only the cell depends on it.
void ShowElapsedTime(PositionSlot& slot) {
    slot.endTime = SecondsNow(slot.Clock());
    const std::string text = FormatElapsedTime(slot.endTime - slot.startTime);
    {
        std::lock_guard<std::mutex> guard(slot.PortLock());
        if (slot.info.port.present) {
            if (ProgressTable* rows = RowsOf(slot))
                rows->SetText(slot.info.listRow, ProgressTable::kColumnPercent, text);
        }
    }
    slot.log.Write("Elapse Time: %s", text.c_str());
}

}  // namespace job
