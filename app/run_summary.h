#pragma once
// What a run amounts to so far, for the line under the progress list: the jobs running, passed
// and failed since the last Scan & Download, and the run's elapsed time (from the first job's
// start to now while one runs, to the last job's end once none does).

#include <cstdint>
#include <string>
#include <vector>

#include "app/download_control.h"
#include "platform/clock.h"

struct RunSummary {
    int running = 0;
    int passed = 0;
    int failed = 0;
    std::int64_t elapsedSeconds = 0;
    bool operator==(const RunSummary&) const = default;
};

RunSummary SummariseRun(const std::vector<JobRecord>& jobs, platform::WallTime now);

// "Running 2   Passed 5   Failed 1   Elapsed 01:23" (hours shown once the run has any).
std::string FormatRunSummary(const RunSummary& summary);
