/*
 * Turns the arguments into check options, runs the station check once and prints the findings as
 * text or JSON. The findings set the exit status, but a bad argument ends the run before checking.
 */
#include "doctor_command.h"

#include <cstdio>
#include <iostream>

#include "app/doctor/station_check.h"
#include "download_file.h"

int RunDoctor(const std::vector<std::string>& args) {
    std::string xmlFile;
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json") {
            // A trailing "--xml" without a value fails the bounds test and is reported as unknown,
            // with status 2.
            json = true;
        } else if (args[i] == "--xml" && i + 1 < args.size()) {
            xmlFile = args[++i];
        } else {
            std::cerr << "varnek-run: unknown option for --doctor: " << args[i] << "\n";
            return 2;
        }
    }
    // The runner shares the desktop program's settings, so the remembered file is the same.
    auto options = doctor::StationCheckOptions::ForThisStation(kStationApplicationName);
    if (!xmlFile.empty())
        options.xmlFile = xmlFile;
    const auto findings = doctor::StationCheck(options).Run();
    const std::string text =
        json ? doctor::FindingsToJson(findings) : doctor::FormatFindings(findings);
    std::fputs(text.c_str(), stdout);
    return doctor::ExitCodeFor(findings);
}
