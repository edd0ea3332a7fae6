// varnek-run: the headless station. Each verb is a function of its own module; main only
// picks the verb and hands it the rest of the command line. Without a verb it runs the
// station.

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "discovery/position_table.h"
#include "doctor_command.h"
#include "exit_status.h"
#include "platform/device_tree.h"
#include "platform/files.h"
#include "scan_command.h"
#include "station_command.h"

namespace {

using Args = std::vector<std::string>;

int Usage(std::ostream& out, int status);

int ScanVerb(const Args& args) {
    ScanOptions options;
    for (const std::string& arg : args) {
        if (arg == "--json") {
            options.json = true;
        } else {
            std::cerr << "varnek-run: unknown option for --scan: " << arg << "\n";
            return Usage(std::cerr, 2);
        }
    }
    return RunScan(options, GetPositionTable(), platform::DefaultDeviceTree(),
                   platform::DeviceRoot(), std::cout, std::cerr);
}

int StationVerb(const Args& args) {
    StationRunOptions options;
    std::string error;
    if (!ParseStationOptions(args, options, error)) {
        std::cerr << "varnek-run: " << error << "\n";
        return Usage(std::cerr, 2);
    }
    return RunStation(options);
}

int DoctorVerb(const Args& args) {
    int status = RunDoctor(args);
    return status == 2 ? Usage(std::cerr, 2) : status;
}

int HelpVerb(const Args&) {
    return Usage(std::cout, 0);
}

struct Verb {
    const char* name;
    const char* synopsis;
    const char* help;
    int (*run)(const Args& args);
};

const Verb kVerbs[] = {
    {"", "[--xml FILE [--password-file FILE]] [--until-idle SECONDS] [--json REPORT]",
     "Runs the station: checks the download file as the setting dialog's Next does (the\n"
     "    one remembered by VARNEK01, or FILE, which is then remembered; in manufacture\n"
     "    mode choosing FILE needs the password, asked on the terminal or read from the\n"
     "    first line of --password-file), scans the positions, downloads every phone found\n"
     "    and every phone plugged in later, and shows the progress list. Ends when the\n"
     "    jobs have ended, or after SECONDS without a running job, or on Ctrl-C once no\n"
     "    job runs (a second Ctrl-C abandons them). Prints \"N passed, M failed\" last;\n"
     "    exit status 0 only when every job ended with \"Download Success\" (below). One\n"
     "    station per device root: a second program there is refused. --json writes\n"
     "    one entry per job to REPORT.",
     StationVerb},
    {"--scan", "--scan [--json]",
     "Lists every position (hub port) and the phone found there, one line each:\n"
     "    number, hub path, hub port, present, driver key index, kind\n"
     "    (0 emergency download, 1 fastboot, 2 normal mode), COM number,\n"
     "    interface path. --json prints {\"positions\": [...]} instead.",
     ScanVerb},
    {"--doctor", "--doctor [--xml FILE] [--json]",
     "Checks the station: device rules, ModemManager, access to the phones' devices,\n"
     "    the qcserial driver, the HDLC port component, the log root, the settings, the\n"
     "    download file (the remembered one, or FILE) and the positions. Prints each\n"
     "    finding with the command or file that fixes it; exit status 0 when nothing\n"
     "    blocks a download. --json prints the findings as one object.",
     DoctorVerb},
    {"--help", "--help", "Shows this text.", HelpVerb},
};

int Usage(std::ostream& out, int status) {
    out << "usage:\n";
    for (const Verb& verb : kVerbs)
        out << "  varnek-run " << verb.synopsis << "\n";
    out << "\n";
    for (const Verb& verb : kVerbs)
        out << verb.synopsis << "\n    " << verb.help << "\n";
    out << "\nThe device tree is read below $VARNEK_DEVICE_ROOT (default /).\n" << kExitStatusHelp;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        Args rest(argv + 2, argv + argc);
        for (const Verb& verb : kVerbs) {
            if (*verb.name != '\0' && std::strcmp(argv[1], verb.name) == 0)
                return verb.run(rest);
        }
    }
    // No verb: the options belong to the station run.
    return StationVerb(Args(argv + 1, argv + argc));
}
