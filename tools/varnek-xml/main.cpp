// varnek-xml: checks, stamps and lists download XML files for the people who prepare loads.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "tools/cli/cli.h"

namespace {

// Attached as the footer of the generated help. The raw string keeps line breaks and indentation,
// so it is laid out here as it should appear on screen.
constexpr const char* kHelp = R"(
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
      "checksumOk", the texts, "fileChecksum", "lists" and, when a step
      failed, "error" (the parse error, else the checksum error).

Exit status:
  0  success
  1  a step failed
  2  wrong arguments
)";

}  // namespace

// Declares the three subcommands, parses the arguments into the locals below and hands them to one
// command function, whose result becomes the exit status. The options are bound to these locals by
// reference, so the locals must stay alive until parsing is over.
static int Run(int argc, char** argv) {
    auto app = cli::MakeApp("varnek-xml", "Work with download XML files of the VARNEK station.",
                            {"verify FILE", "stamp FILE [-o OUT]", "show FILE [--json]"});
    app->footer(kHelp);
    // Exactly one subcommand has to be given, which is why the last return can take show for
    // granted.
    app->require_subcommand(1);
    std::string file;
    std::string outPath;
    bool json = false;
    auto* verify = app->add_subcommand("verify", "Check FILE's checksum");
    // The three subcommands share one file variable, as only one of them can be used in a run.
    verify->add_option("FILE", file, "Download XML file")->required();
    auto* stamp = app->add_subcommand("stamp", "Write FILE's checksum");
    stamp->add_option("FILE", file, "Download XML file")->required();
    stamp->add_option("-o", outPath, "Write the stamped file to OUT instead")
        ->type_name("OUT")
        ->check([](const std::string& value) {
            // A CLI11 check accepts a value by returning an empty string. An empty OUT is refused
            // here because RunStamp reads an empty outPath as an order to replace FILE itself.
            return value.empty() ? std::string("-o needs a file name") : std::string();
        });
    auto* show = app->add_subcommand("show", "List FILE's texts and image lists");
    show->add_option("FILE", file, "Download XML file")->required();
    // Giving --json twice is an error under the Throw policy.
    show->add_flag("--json", json, "One JSON object instead of text")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // A status from Parse ends the program before a command runs; without one, the chosen command
    // follows.
    if (const auto status = cli::Parse(*app, argc, argv))
        return *status;
    if (verify->parsed())
        return RunVerify(file, std::cout, std::cerr);
    if (stamp->parsed())
        return RunStamp(file, outPath, std::cout, std::cerr);
    return RunShow(file, json, std::cout, std::cerr);
}

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        // Nothing below throws on purpose; a failure to allocate ends here with a word.
        cli::PrintError("varnek-xml", error.what());
        return 1;
    }
}
