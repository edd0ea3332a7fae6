// varnek-run: the headless station. Each verb is a function of its own module; main only
// picks the verb and hands it the rest of the command line.

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "discovery/position_table.h"
#include "platform/device_tree.h"
#include "platform/files.h"
#include "scan_command.h"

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
    {"--scan", "--scan [--json]",
     "Lists every position (hub port) and the phone found there, one line each:\n"
     "    number, hub path, hub port, present, driver key index, kind\n"
     "    (0 emergency download, 1 fastboot, 2 normal mode), COM number,\n"
     "    interface path. --json prints {\"positions\": [...]} instead.",
     ScanVerb},
    {"--help", "--help", "Shows this text.", HelpVerb},
};

int Usage(std::ostream& out, int status) {
    out << "usage:\n";
    for (const Verb& verb : kVerbs)
        out << "  varnek-run " << verb.synopsis << "\n";
    out << "\n";
    for (const Verb& verb : kVerbs)
        out << verb.synopsis << "\n    " << verb.help << "\n";
    out << "\nThe device tree is read below $VARNEK_DEVICE_ROOT (default /).\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return Usage(std::cerr, 2);
    Args rest(argv + 2, argv + argc);
    for (const Verb& verb : kVerbs) {
        if (std::strcmp(argv[1], verb.name) == 0)
            return verb.run(rest);
    }
    std::cerr << "varnek-run: unknown verb " << argv[1] << "\n";
    return Usage(std::cerr, 2);
}
