#pragma once
// varnek-run --doctor: checks the station and says what blocks a download and how to fix it.

#include <string>
#include <vector>

// Parses the verb's options (--xml FILE, --json) and runs the check. Returns the exit status:
// 0 when nothing blocks a download, 1 when something does, 2 for a bad command line.
int RunDoctor(const std::vector<std::string>& args);
