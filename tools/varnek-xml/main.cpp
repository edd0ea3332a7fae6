// varnek-xml: checks, stamps and lists download XML files for the people who prepare loads.

#include <iostream>
#include <string>
#include <vector>

#include "commands.h"

namespace {

constexpr const char* kUsage =
    "usage: varnek-xml verify FILE | stamp FILE [-o OUT] | show FILE [--json] | --help";

constexpr const char* kHelp = R"(varnek-xml: work with download XML files of the VARNEK station.

  varnek-xml verify FILE
      Loads FILE and checks its checksum. Prints OK and exits 0, or prints the
      error text of the step that failed and exits 1.

  varnek-xml stamp FILE [-o OUT]
      Writes the root element's "checksum" attribute (0x and 8 lower-case hex
      digits) so that verify passes. Only the root start tag changes; every
      other byte stays as it was. Replaces FILE (or writes OUT) atomically,
      after checking the result. Prints OK and the value.

  varnek-xml show FILE [--json]
      Loads FILE, checks its checksum and parses it; prints the configuration
      texts and the bootloader, fastboot, modem and user-defined partition
      image lists (address, size, name, identifier, file, payload). A listing
      is printed even when the checksum fails. With --json: one object with
      "checksum_ok", the texts, "fileChecksum", "lists" and, when a step
      failed, "error" (the parse error, else the checksum error).

  Exit status: 0 success, 1 a step failed, 2 wrong arguments.
)";

int Usage() {
    std::cerr << kUsage << '\n';
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::cout << kHelp;
            return 0;
        }
    }
    if (args.empty())
        return Usage();
    const std::string& command = args[0];
    std::string file;
    std::string outPath;
    bool json = false;
    bool haveOut = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (command == "stamp" && a == "-o" && !haveOut && i + 1 < args.size()) {
            outPath = args[++i];
            haveOut = true;
            if (outPath.empty())
                return Usage();
        } else if (command == "show" && a == "--json" && !json) {
            json = true;
        } else if (file.empty() && !a.empty() && a[0] != '-') {
            file = a;
        } else {
            return Usage();
        }
    }
    if (file.empty())
        return Usage();
    if (command == "verify")
        return RunVerify(file, std::cout, std::cerr);
    if (command == "stamp")
        return RunStamp(file, outPath, std::cout, std::cerr);
    if (command == "show")
        return RunShow(file, json, std::cout, std::cerr);
    return Usage();
}
