/*
 * Turns the job records of a run into its closing texts and stores the report on disk. CountJobs
 * feeds SummaryLine, FailureLine describes a single job, and ReportJson builds the text that
 * WriteReportFile can put in place. All of them treat a job that has not ended separately, because
 * its result code and finish time are not used until then. Apart from WriteReportFile, the
 * functions only format what they are given.
 */
#include "run_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/job/result_codes.h"
#include "app/job/results_file.h"
#include "config/xml_checksum_stamp.h"
#include "dload/result_code.h"

namespace {

std::string PortName(const JobRecord& job) {
    // A COM number of 0 stands for a port without one, which is then named "ADB Interface"; 5
    // gives "COM5".
    const std::uint16_t com = job.portAtStart.comNumber;
    return com == 0 ? std::string("ADB Interface") : "COM" + std::to_string(com);
}

// The path at the end of the job wins, and the one from its start fills in when that is empty. The
// reference points into job and is valid only as long as it.
const std::string& InterfacePathOf(const JobRecord& job) {
    return job.portAtEnd.interfacePath.empty() ? job.portAtStart.interfacePath
                                               : job.portAtEnd.interfacePath;
}

}  // namespace

RunTotals CountJobs(const std::vector<JobRecord>& jobs) {
    RunTotals totals;
    for (const JobRecord& job : jobs) {
        // A job that has not ended counts as failed whatever its code holds, so passed and failed
        // always add up to the number of jobs.
        if (job.ended && job.resultCode == kResultDownloadSuccess) {
            ++totals.passed;
        } else {
            ++totals.failed;
        }
    }
    return totals;
}

std::string SummaryLine(const RunTotals& totals) {
    return std::to_string(totals.passed) + " passed, " + std::to_string(totals.failed) + " failed";
}

std::string FailureLine(const JobRecord& job) {
    char number[16];
    // Positions count from 0 in the record and from 1 for the operator: 4 is printed as "05".
    std::snprintf(number, sizeof number, "%02d", job.position + 1);
    const std::string text = job.ended ? job::ResultCodeText(job.resultCode) : "still running";
    std::string line = std::string(number) + " " + PortName(job) + " " + text;
    // Reason and log path are added only when there is something to show, so a job still running
    // with no log ends after "still running".
    if (job.ended && !job.reason.empty())
        line += ": " + job.reason;
    if (!job.logPath.empty())
        line += " (log: " + job.logPath + ")";
    return line;
}

// The results file's form (local time with its offset), in whole seconds.
std::string IsoTime(platform::WallTime time) {
    using namespace std::chrono;
    return job::IsoLocalTime(duration_cast<seconds>(time.time_since_epoch()).count());
}

std::string ReportJson(const std::string& xmlPath, std::uint32_t checksum,
                       const std::vector<JobRecord>& jobs) {
    nlohmann::json positions = nlohmann::json::array();
    for (const JobRecord& job : jobs) {
        // An unfinished job gets this code in place of its own, and resultText is made from the
        // same value, so the two fields agree.
        const std::int32_t code = job.ended ? job.resultCode : kResultTotalDownloadCount;
        nlohmann::json entry = {
            {"number", job.position + 1},
            {"hubPath", job.portAtStart.hubPath},
            {"hubPort", job.portAtStart.hubPort},
            {"comNumber", job.portAtStart.comNumber},
            {"interfacePath", InterfacePathOf(job)},
            {"resultCode", code},
            {"resultText", job::ResultCodeText(code)},
            {"start", IsoTime(job.started)},
            {"end", nullptr},
            {"elapsedSeconds", nullptr},
            {"log", job.logPath},
            {"reason", job.reason},
        };
        if (job.ended) {
            entry["end"] = IsoTime(job.finished);
            // Taken from the time points themselves, not from the whole-second strings: 3250 ms
            // becomes 3.25.
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(job.finished - job.started)
                    .count();
            entry["elapsedSeconds"] = static_cast<double>(ms) / 1000.0;
        }
        positions.push_back(std::move(entry));
    }
    nlohmann::json report = {
        {"download", {{"path", xmlPath}, {"checksum", FormatChecksum(checksum)}}},
        {"positions", positions},
    };
    // Paths come from the file system and need not be UTF-8: replace what is not.
    return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool WriteReportFile(const std::string& path, const std::string& text, std::string& error) {
    // In the same directory as the target, so the rename stays within one file system and can
    // replace an existing report in a single step.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text; done moves on by what was accepted and the next
        // call continues there.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as a failure too, otherwise the loop could go round without getting
        // any further.
        if (n <= 0) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Comes before the rename so that the data is on its way to disk before the final name points
    // to it. The descriptor is closed even when this fails.
    const int synced = ::fsync(fd);
    const int closed = ::close(fd);
    if (synced != 0 || closed != 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // Until this succeeds, a report already at path is untouched; on failure only the temporary
    // file is removed.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}
