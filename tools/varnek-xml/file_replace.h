#pragma once
// Replacing a file so that readers see either the old or the new contents, never a part.

#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

// Writes bytes to a temporary file beside target (same folder, so the rename cannot cross
// file systems), runs check on it, and only when check passes renames it over target. The
// temporary file is removed on every failure. False with error set on failure; target is
// then untouched.
bool ReplaceFile(const std::string& target, std::string_view bytes, mode_t mode,
                 const std::function<bool(const std::string& tempPath, std::string& error)>& check,
                 std::string& error);

// Reads a whole regular file. False with error set when it cannot.
bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error);
