#pragma once
// A station's download configuration: the operator's choices and the parsed download XML file.
//
// Written only on the main thread before any download job exists (the setting dialog or
// varnek-run fills userMode, password, xmlPath and xmlParser; the download control sets
// positionCount when it is made); afterwards every thread only reads it, without a lock.

#include <cstdint>
#include <optional>
#include <string>

#include "config/dld_xml_parser.h"

struct DownloadConfig {
    // "M" (manufacture), "S" (service) or "R&&D" (the two ampersands are stored); empty while
    // no mode is registered.
    std::string userMode;
    // The manufacture-mode password in its stored form, as last read from or written to the
    // settings; empty when none is stored. Never logged or shown.
    std::string password;
    // Full path of the selected download XML file; empty when none is selected or the stored
    // one failed its checks.
    std::string xmlPath;
    // Number of positions: 0 until the main window initialises, then at least 1.
    std::int32_t positionCount = 0;
    // The loaded, verified and parsed download XML file.
    CDldXmlParser xmlParser;
};

// Longest image path the check accepts, in characters (the path with its terminating zero
// must fit 260 bytes).
inline constexpr std::size_t kMaxImagePath = 259;

// The first fastboot image path (below the folder of xmlPath) that is no existing regular file
// or is longer than kMaxImagePath; nothing when every one is usable (or the list is empty).
// The files are not opened.
std::optional<std::string> UnusableFastbootImage(const DownloadConfig& config);

// 1 when every entry of the fastboot list names an existing image file below the folder of
// xmlPath, 0 at the first that does not (later entries are not examined). An image path
// longer than kMaxImagePath fails. The files are not opened. 1 for an empty list.
int CheckFastbootImages(const DownloadConfig& config);
