#pragma once
// The day's results file: one CSV line per finished job in <log root>/<YYYY-MM-DD>/results.csv,
// beside the positions' logs, for the station's own records and for spreadsheets.
//
// Many writers share one file: the job threads of this process and other programs of the
// station (the window and the headless runner at once). Each line reaches the file in one
// append, so lines never interleave and are never lost to each other; the file appears with
// its header already in it, so the header is the first line whoever creates it. A crash loses
// at most the line being written, and a line torn by a full disk stays on a line of its own.
// Nothing here blocks on another writer, and no failure is ever shown to the operator (a line
// that cannot be written goes into the position's log instead).

#include <cstdint>
#include <string>
#include <string_view>

struct DownloadConfig;

namespace job {

class PositionSlot;

inline constexpr const char* kResultsFileName = "results.csv";

// The first line of every results file, CR LF included.
std::string ResultsHeader();

// What one line records about one job.
struct JobResultRecord {
    std::int32_t position = 0;  // the position index plus 1, as in Pos<n>.txt
    std::string hubPath;
    std::int32_t hubPort = -1;  // negative: unknown, written as an empty field
    std::string port;           // "COM<n>", or the fastboot interface path; empty when gone
    std::int32_t resultCode = 0;
    std::string resultText;
    std::int64_t startTime = 0;  // seconds since 1970-01-01 UTC
    std::int64_t endTime = 0;
    std::string downloadFile;
    std::string checksum;  // "0x" and 8 hex digits; empty without a loaded download file
};

// The record of the job that just ended on slot: its port as the job left it, its result
// code and row text, its times, and the download file of config.
JobResultRecord ResultOfJob(const PositionSlot& slot, const DownloadConfig& config);

// One field: as it is, or in double quotes with inner quotes doubled when it holds a comma,
// a quote, a carriage return or a line feed.
std::string CsvField(std::string_view text);

// Local time with its offset from UTC: "2026-12-18T17:05:03+01:00". Empty when the time
// cannot be converted.
std::string IsoLocalTime(std::int64_t secondsSinceEpoch);

// The line of a record, in the order of the header, ending in CR LF.
std::string FormatResultLine(const JobResultRecord& record);

// <logRoot><local date of startTime, "%Y-%m-%d">/results.csv. The day is the job's first day,
// as its log's, even when it ends after midnight.
std::string ResultsFilePath(const std::string& logRoot, std::int64_t startTime);

enum class AppendOutcome {
    kCreated,   // the header went in with this line (a new file, or one found empty)
    kAppended,  // the line was added to the existing file
    kFailed,    // nothing (or, on a full disk, part of the line) reached the file
};

// Appends one formatted line to the results file at path (its folder must exist), creating
// the file with the header when there is none. A non-regular file there is never opened for
// writing in a way that could block.
AppendOutcome AppendResultLine(const std::string& path, std::string_view line);

// The line of the job that just ended on slot (with the download file of config), appended to the
// file of its start day below the log root (folders created as the log creates them). False when it
// could not be written (a symbolic link at the file's name counts as such: it is never followed);
// the position's log then gets the line and why, and the job goes on as if it had been written.
// Never throws.
bool RecordJobResult(PositionSlot& slot, const DownloadConfig& config);

}  // namespace job
