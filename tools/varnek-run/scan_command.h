#pragma once
// varnek-run --scan: builds the position table, runs one scan and prints what it found.

#include <iosfwd>
#include <string>

#include "discovery/position_table.h"
#include "platform/device_tree.h"

struct ScanOptions {
    bool json = false;
};

// The kind of what is found at a position: "emergency", "fastboot", "normal", or "none" when
// nothing is.
const char* KindName(const discovery::PortInfo& info);
// The header line of the text form, naming the columns below.
std::string PositionHeader();
// One line per position, tab-separated: number (index + 1, "%02d"), hub path, hub port,
// present ("yes"/"no"), driver key index, kind name, COM number, interface path ("-" when
// empty).
std::string FormatPositionLine(int index, const discovery::PortInfo& info);

// {"positions": [{"index", "hubPath", "hubPort", "present", "driverKeyIndex", "comNumber",
// "kind", "kindName", "interfacePath"}]} with index counted from 0 and kind a number.
std::string FormatPositionsJson(const discovery::PositionTable& table);

// Fills table from tree, scans once and prints to out; notes go to err. Returns the exit
// status: 0 whether or not phones were found, 1 when the tree (named by root in the message)
// cannot be read at all.
int RunScan(const ScanOptions& options, discovery::PositionTable& table, platform::DeviceTree& tree,
            const std::string& root, std::ostream& out, std::ostream& err);
