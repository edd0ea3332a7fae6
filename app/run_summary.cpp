/*
 * Reduces the job list to counts and one elapsed time in a single pass, then formats them as a
 * line of text; neither function keeps state between calls.
 */
#include "app/run_summary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

RunSummary SummariseRun(const std::vector<JobRecord>& jobs, platform::WallTime now) {
    RunSummary summary;
    if (jobs.empty())
        return summary;
    platform::WallTime first = jobs.front().started;
    platform::WallTime last = first;
    for (const JobRecord& job : jobs) {
        // The jobs need not be in order of their start.
        first = std::min(first, job.started);
        if (!job.ended) {
            ++summary.running;
            continue;
        }
        last = std::max(last, job.finished);
        if (job.resultCode == 0) {
            ++summary.passed;
        } else {
            ++summary.failed;
        }
    }
    // Jobs running from 0 to 60 s and from 20 to 90 s give 90 s, overlap counted once; while any
    // job runs, now is the end.
    const platform::WallTime end = summary.running > 0 ? now : last;
    // A clock set back could put the end before the start; that shows as 0.
    summary.elapsedSeconds = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(end - first).count());
    return summary;
}

std::string FormatRunSummary(const RunSummary& summary) {
    const std::int64_t s = summary.elapsedSeconds;
    char elapsed[32];
    if (s >= 3600) {
        std::snprintf(elapsed, sizeof elapsed, "%lld:%02d:%02d", static_cast<long long>(s / 3600),
                      static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
    } else {
        std::snprintf(elapsed, sizeof elapsed, "%02d:%02d", static_cast<int>(s / 60),
                      static_cast<int>(s % 60));
    }
    char text[128];
    std::snprintf(text, sizeof text, "Running %d   Passed %d   Failed %d   Elapsed %s",
                  summary.running, summary.passed, summary.failed, elapsed);
    return text;
}
