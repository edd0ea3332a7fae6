#pragma once
// A reader of the INI files that the settings store writes on Linux, so the station check can
// read a remembered value without Qt.

#include <optional>
#include <string>
#include <string_view>

namespace doctor {

// The text of "group/key" (for example "Setting/UpdateXmlFile") in an INI file's text, with the
// file format's quoting and escapes undone. Nothing when the key is absent. A value that holds a
// list of several texts or a non-text value reads as an empty text, as the store reads it.
std::optional<std::string> ReadIniValue(std::string_view text, std::string_view groupKey);

}  // namespace doctor
