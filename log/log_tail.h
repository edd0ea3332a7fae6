#pragma once
// The end of a position's log as the operator wants to read it: the lines of the latest job
// (from its line of 46 plus signs on), read from at most the last maxBytes of the file, with
// the CR of the CR LF line ends dropped. A file that cannot be read gives nothing.

#include <cstddef>
#include <optional>
#include <string>

namespace logs {

inline constexpr const char* kJobSeparatorLine = "++++++++++++++++++++++++++++++++++++++++++++++";

// Nothing when the file cannot be opened; otherwise the text (possibly empty).
std::optional<std::string> ReadJobLogTail(const std::string& path, std::size_t maxBytes);

// The same for text already read: from the start of the last separator line on, or from the
// first whole line when cut is set (the text starts somewhere inside a line) and no
// separator is in it.
std::string JobLogTail(const std::string& text, bool cut);

}  // namespace logs
