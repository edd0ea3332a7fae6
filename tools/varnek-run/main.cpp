// varnek-run: the headless station. Each verb is a function of its own module; main only
// reads the command line (with the conventions of tools/cli) and hands the verb its options.
// Without a verb it runs the station.

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "discovery/position_table.h"
#include "doctor_command.h"
#include "exit_status.h"
#include "platform/device_tree.h"
#include "platform/files.h"
#include "scan_command.h"
#include "station_command.h"
#include "tools/cli/cli.h"

// Run passes on the status the cli helpers hand it, while kExitStatusHelp promises 2 for wrong
// arguments; the build stops if the two constants drift apart.
static_assert(cli::kUsageStatus == kExitUsage);

namespace {

constexpr const char* kProgram = "varnek-run";

constexpr const char* kDescription = "The headless VARNEK station.\n";

// kExitStatusHelp follows this text directly in the footer, which is what "(below)" points to; the
// empty line at the end keeps the two apart.
constexpr const char* kFooter =
    "Without --scan or --doctor it runs the station: checks the download file as the\n"
    "setting dialog's Next does (the one remembered by VARNEK01, or FILE, which is then\n"
    "remembered; in manufacture mode choosing FILE needs the password, asked on the\n"
    "terminal or read from the first line of --password-file), scans the positions,\n"
    "downloads every phone found and every phone plugged in later, and shows the progress\n"
    "list (colours and redrawing only on a terminal that has them: none with NO_COLOR set\n"
    "or TERM=dumb). Ends when the jobs have ended, or after SECONDS without a running job,\n"
    "or on Ctrl-C once no job runs (a second Ctrl-C abandons them). Prints \"N passed, M\n"
    "failed\" last; exit status 0 only when every job ended with \"Download Success\"\n"
    "(below). One station per device root: a second program there is refused. --json\n"
    "writes one entry per job to REPORT.\n"
    "\n"
    "--scan lists every position (hub port) and the phone found there under a header:\n"
    "number, hub path, hub port, present, driver key index, kind (emergency, fastboot,\n"
    "normal, none), COM number, interface path. --json prints {\"positions\": [...]}.\n"
    "\n"
    "--doctor checks the station: device rules, ModemManager, access to the phones'\n"
    "devices, the qcserial driver, the HDLC port component, the log root, the settings, the\n"
    "download file (the remembered one, or FILE) and the positions. Prints each finding\n"
    "with the command or file that fixes it; exit status 0 when nothing blocks a download.\n"
    "--json prints the findings as one object.\n"
    "\n";

// After the exit statuses: a heading of its own that help2man makes a section of the page.
constexpr const char* kEnvironment =
    "\n"
    "Environment:\n"
    "  VARNEK_DEVICE_ROOT  the device tree is read below it (default /)\n"
    "  NO_COLOR, TERM      no colours or redrawing with NO_COLOR set or TERM=dumb\n";

}  // namespace

// Declares the options, lets the command line be parsed, then checks what the option declarations
// cannot express and hands over to one verb. The verb's return value becomes the exit status of
// the process.
static int Run(int argc, char** argv) {
    auto app =
        cli::MakeApp(kProgram, kDescription,
                     {"[--xml FILE [--password-file FILE]] [--until-idle SECONDS] [--json REPORT]",
                      "--scan [--json]", "--doctor [--xml FILE] [--json]"});
    app->footer(std::string(kFooter) + kExitStatusHelp + kEnvironment);
    bool scan = false;
    bool doctor = false;
    StationRunOptions run;
    std::string json;
    // Kept apart from run.untilIdleSeconds because 0 is an accepted value: only the option's count
    // can tell "--until-idle 0" from no option at all.
    std::uint32_t untilIdle = 0;
    auto* scanFlag = app->add_flag("--scan", scan, "List the positions and what is found there");
    auto* doctorFlag = app->add_flag("--doctor", doctor, "Check the station and say what to fix");
    // CLI11 records an exclusion on both options, so one call refuses the pair in either order.
    scanFlag->excludes(doctorFlag);
    auto* xml =
        app->add_option("--xml", run.xmlFile, "Download XML file to use")->type_name("FILE");
    auto* password = app->add_option("--password-file", run.passwordFile,
                                     "File whose first line is the manufacture-mode password")
                         ->type_name("FILE");
    auto* idle =
        app->add_option("--until-idle", untilIdle, "End after SECONDS without a running job")
            ->type_name("SECONDS")
            ->check(CLI::Range(0u, 999999999u));
    // Zero or one value is accepted because the option serves all three verbs: a bare --json for
    // --scan and --doctor, --json REPORT for a run. Which form fits is checked after parsing.
    auto* jsonOption =
        app->add_option("--json", json,
                        "Run: write the report to REPORT; --scan, --doctor: print JSON")
            ->type_name("[REPORT]")
            ->expected(0, 1);
    // --json stays out of both exclusion lists since each verb takes it; --xml is excluded here
    // but not for --doctor, which can check a given file.
    scanFlag->excludes(xml)->excludes(password)->excludes(idle);
    doctorFlag->excludes(password)->excludes(idle);
    // A status here means the program is to end now, so the counts and values below are read only
    // after a parse that lets it go on.
    if (const auto status = cli::Parse(*app, argc, argv))
        return *status;

    // A bare --json leaves the string empty, just as a missing one does; the count tells them
    // apart.
    const bool jsonGiven = jsonOption->count() > 0;
    if ((scan || doctor) && !json.empty())
        return cli::UsageError(kProgram, "--json takes no file with --scan or --doctor");
    if (scan) {
        ScanOptions options;
        options.json = jsonGiven;
        discovery::PositionTable table;
        const std::string root = platform::DeviceRoot();
        // The tree and RunScan get the same root, so the path named in an error message is the one
        // that was read.
        const std::unique_ptr<platform::DeviceTree> tree = platform::MakeSysfsDeviceTree(root);
        return RunScan(options, table, *tree, root, std::cout, std::cerr);
    }
    if (doctor) {
        // RunDoctor takes a list of arguments, so the parsed options are turned back into one:
        // "--doctor --xml a.xml --json" gives {"--xml", "a.xml", "--json"}.
        std::vector<std::string> args;
        if (!run.xmlFile.empty())
            args = {"--xml", run.xmlFile};
        if (jsonGiven)
            args.push_back("--json");
        return RunDoctor(args);
    }
    // Only a station run gets this far, and it writes its report to a file, so a bare --json is a
    // usage error here.
    if (jsonGiven && json.empty())
        return cli::UsageError(kProgram, "--json needs the REPORT file to write");
    run.reportFile = json;
    // Without the option, the default in StationRunOptions stays as it is.
    if (idle->count() > 0)
        run.untilIdleSeconds = untilIdle;
    return RunStation(run);
}

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        // Nothing below throws on purpose; a failure to allocate ends here with a word.
        cli::PrintError(kProgram, error.what());
        // The same value as kExitFailed, so a script sees an ordinary failure rather than a
        // process ended by an uncaught exception.
        return 1;
    }
}
