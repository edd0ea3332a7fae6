#pragma once
// The conventions every program of the station keeps on its command line: -h and --help print
// the help on standard output and exit 0, --version prints "<program> <version>" and exits 0
// (neither needs a display or a device), and an argument error prints one line on standard
// error, "<program>: <problem> (see '<program> --help')", and exits kUsageStatus. Every error
// message of a program starts with its name.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace cli {

inline constexpr int kUsageStatus = 2;

// "<program> 1.0.0.2".
std::string VersionText(const std::string& program);

// An app named program with the help and version flags of the conventions; description is
// the help's first paragraph. forms, when given, are the program's ways of being called (its
// arguments after the name), shown as "Usage: <program> <form>" and "  or:  <program> <form>"
// lines, which help2man makes the manual page's synopsis of.
std::unique_ptr<CLI::App> MakeApp(const std::string& program, const std::string& description,
                                  std::vector<std::string> forms = {});

// Parses argv into app. Empty when the program goes on; otherwise the exit status, after the
// help or version text (status 0) or the one-line error (kUsageStatus).
std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv);

// The one-line argument error, for problems found after parsing; returns kUsageStatus.
int UsageError(const std::string& program, const std::string& problem);

// "<program>: <text>" on standard error, for every other error.
void PrintError(const std::string& program, const std::string& text);

}  // namespace cli
