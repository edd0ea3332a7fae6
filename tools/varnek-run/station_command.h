#pragma once
// varnek-run's station run: the download file as the setting dialog's Next checks it, the
// positions, Scan & Download, arrivals and removals, the progress list, and at the end Stop &
// Remove, the summary and the report.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct StationRunOptions {
    std::string xmlFile;       // --xml: another download file than the remembered one
    std::string passwordFile;  // --password-file: the manufacture-mode password, first line
    std::string reportFile;    // --json
    // --until-idle: end once no job has run for this many seconds; unset: once the jobs of the
    // scan (and of phones plugged in meanwhile) have all ended.
    std::optional<std::uint32_t> untilIdleSeconds;
};

// Parses the options of the run. False with a message in error.
bool ParseStationOptions(const std::vector<std::string>& args, StationRunOptions& options,
                         std::string& error);

// Runs the station until it ends, holding the station's lock. Exit status: one of
// exit_status.h.
int RunStation(const StationRunOptions& options);
