#pragma once
// What a headless run tells at its end: the summary line, one line per failed job, and the
// JSON report of every job.

#include <string>
#include <vector>

#include "app/download_control.h"

struct RunTotals {
    int passed = 0;
    int failed = 0;  // ended with another code than "Download Success", or never ended
};

RunTotals CountJobs(const std::vector<JobRecord>& jobs);
// "N passed, M failed".
std::string SummaryLine(const RunTotals& totals);
// For a job that did not pass: "05 COM5 Download bootloader fail: REASON (log: PATH)".
std::string FailureLine(const JobRecord& job);

// ISO 8601 in UTC with milliseconds: "2024-05-01T12:00:03.250Z".
std::string IsoTime(platform::WallTime time);

// {"download": {"path", "checksum"}, "positions": [{"number", "hubPath", "hubPort",
// "comNumber", "interfacePath", "resultCode", "resultText", "start", "end", "elapsedSeconds",
// "log", "reason"}]}: one entry per job, in start order (a position whose phone was replaced during
// the run has one per job). A job still running has resultCode 20 and end and elapsedSeconds null.
std::string ReportJson(const std::string& xmlPath, std::uint32_t checksum,
                       const std::vector<JobRecord>& jobs);
// Writes text to path through a temporary file beside it. False with error set.
bool WriteReportFile(const std::string& path, const std::string& text, std::string& error);
