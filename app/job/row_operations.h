#pragma once
// What a job and the control write into a position's row of its station's progress list. A
// position whose row is -1 or beyond the last row, or that belongs to no station, changes
// nothing in the list; the log lines are written all the same. Any thread may call them.

#include <cstdint>
#include <string>

#include "app/job/progress_table.h"

namespace job {

class PositionSlot;

// While the phone is present: the colour and column 3 of the row. Always: the text as one log
// line.
void ReportPositionStatus(PositionSlot& slot, const std::string& text, std::uint32_t colour);
// As ReportPositionStatus, without the log line.
void ShowPositionStatus(PositionSlot& slot, const std::string& text, std::uint32_t colour);
// Column 2 shows n as "n%" (empty for 0); a move of less than 3 points is skipped unless
// the shown value is 0 or 100 or n is 0.
void ShowPositionPercent(PositionSlot& slot, std::uint32_t percent);
// The row's whole-job bar: slot.progress with mark, written only when either changed.
void ShowPositionProgress(PositionSlot& slot, ProgressTable::JobMark mark);
// Column 1: "COM%d", or "ADB Interface" for a phone without a serial port.
void ShowPositionPort(PositionSlot& slot);
// Column 0: the position index plus 1, two digits.
void ShowPositionNumber(PositionSlot& slot);
// COM number, present flag, kind, percentage shown and job state to 0; all four cells empty.
void ClearPosition(PositionSlot& slot);
// Takes the end time; column 2 shows the elapsed time (FormatElapsedTime); the log gets
// "Elapse Time: " and the same text.
void ShowElapsedTime(PositionSlot& slot);

// "mm:ss" below an hour, "h:mm:ss" from the first hour on (3,910 s gives "1:05:10").
std::string FormatElapsedTime(std::int64_t seconds);

}  // namespace job
