// The line under the progress list: jobs running, passed, failed and the run's elapsed time.

#include <gtest/gtest.h>

#include <chrono>

#include "app/run_summary.h"

namespace {

using std::chrono::seconds;

JobRecord Job(int startS, int endS, int code) {
    JobRecord job;
    job.started = platform::WallTime{} + seconds(startS);
    job.ended = endS >= 0;
    job.finished = platform::WallTime{} + seconds(endS < 0 ? 0 : endS);
    job.resultCode = code;
    return job;
}

TEST(RunSummary, CountsAndElapsedTimeWhileRunningAndAfter) {
    const platform::WallTime now = platform::WallTime{} + seconds(100);
    EXPECT_EQ(SummariseRun({}, now), RunSummary{});
    // Two still running: the clock runs from the first start to now.
    const RunSummary running =
        SummariseRun({Job(10, 40, 0), Job(5, 30, 17), Job(20, -1, 0), Job(30, -1, 0)}, now);
    EXPECT_EQ(running, (RunSummary{2, 1, 1, 95}));
    // All ended: it stops at the last end, not at the last record's.
    const RunSummary ended = SummariseRun({Job(10, 70, 0), Job(5, 30, 18)}, now);
    EXPECT_EQ(ended, (RunSummary{0, 1, 1, 65}));
    EXPECT_EQ(FormatRunSummary(ended), "Running 0   Passed 1   Failed 1   Elapsed 01:05");
    EXPECT_EQ(FormatRunSummary({1, 0, 0, 3725}),
              "Running 1   Passed 0   Failed 0   Elapsed 1:02:05");
}

}  // namespace
