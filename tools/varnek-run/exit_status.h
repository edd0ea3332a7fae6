#pragma once
// varnek-run's exit statuses, one per outcome a script must tell apart.

inline constexpr int kExitAllPassed = 0;     // every job ended with "Download Success"
inline constexpr int kExitFailed = 1;        // a job failed, or a step before or after the jobs
inline constexpr int kExitUsage = 2;         // wrong arguments
inline constexpr int kExitNothingDone = 3;   // no job ran: no phone was found or plugged in
inline constexpr int kExitStationInUse = 4;  // another program runs the station
inline constexpr int kExitAbandoned = 130;   // a second stop request left jobs running

// The text --help and the README give for the statuses.
inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0    every job ended with \"Download Success\"\n"
    "  1    a job failed, or the download file, the device tree or the report could not\n"
    "       be used\n"
    "  2    wrong arguments\n"
    "  3    nothing was downloaded (no phone was found at the positions, none was plugged\n"
    "       in)\n"
    "  4    another program (VARNEK01 or varnek-run) runs the station below this device\n"
    "       root\n"
    "  130  a second stop request abandoned running jobs\n";
