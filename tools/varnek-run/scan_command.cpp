/*
 * Lists the positions of the station and what is found at each, as tab-separated lines or as JSON.
 * RunScan fills the caller's table from the device tree and then formats it row by row or as a
 * whole. Results go to out and remarks to err, so a script can read the output undisturbed.
 */
#include "scan_command.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>

#include "discovery/port_enumeration.h"

const char* KindName(const discovery::PortInfo& info) {
    // Checked first because the kind counts only while something is present; an empty position is
    // "none" whatever its kind field holds.
    if (!info.present)
        return "none";
    switch (info.kind) {
        case discovery::kPortKindEmergency:
            return "emergency";
        case discovery::kPortKindFastboot:
            return "fastboot";
        case discovery::kPortKindNormal:
            return "normal";
        default:
            return "unknown";
    }
}

std::string PositionHeader() {
    return "pos\thub_path\thub_port\tpresent\tdriver_key\tkind\tcom\tinterface_path";
}

// The fields follow the order of PositionHeader, so a change to one needs the same change in the
// other. Index 4 is shown as "05".
std::string FormatPositionLine(int index, const discovery::PortInfo& info) {
    char number[16];
    std::snprintf(number, sizeof number, "%02d", index + 1);
    std::string line = number;
    line += '\t' + info.hubPath;
    line += '\t' + std::to_string(info.hubPort);
    line += info.present ? "\tyes" : "\tno";
    line += '\t' + std::to_string(info.driverKeyIndex);
    line += '\t';
    line += KindName(info);
    line += '\t' + std::to_string(info.comNumber);
    // A dash stands in for an empty path so that the last column is never blank.
    line += '\t' + (info.interfacePath.empty() ? std::string("-") : info.interfacePath);
    return line;
}

std::string FormatPositionsJson(const discovery::PositionTable& table) {
    nlohmann::json positions = nlohmann::json::array();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const discovery::PortInfo& info = table[i];
        // index counts from 0 here, while the text lines number from 1. kind holds the raw value
        // and kindName the word; for an empty position kindName is "none" whatever kind says.
        positions.push_back({
            {"index", i},
            {"hubPath", info.hubPath},
            {"hubPort", info.hubPort},
            {"present", info.present},
            {"driverKeyIndex", info.driverKeyIndex},
            {"comNumber", info.comNumber},
            {"kind", info.kind},
            {"kindName", KindName(info)},
            {"interfacePath", info.interfacePath},
        });
    }
    // Paths come from the file system and need not be UTF-8: replace what is not.
    return nlohmann::json{{"positions", positions}}.dump(2, ' ', false,
                                                         nlohmann::json::error_handler_t::replace);
}

int RunScan(const ScanOptions& options, discovery::PositionTable& table, platform::DeviceTree& tree,
            const std::string& root, std::ostream& out, std::ostream& err) {
    // Asked for only to learn whether the tree can be read at all; that failure gives status 1,
    // unlike a readable tree without ports.
    if (!tree.HubPaths()) {
        err << "varnek-run: cannot read the device tree below " << root << "\n";
        return 1;
    }
    // The table has to be built before ScanPorts, which works on its entries.
    discovery::BuildPositionTable(table, tree);
    discovery::ScanPorts(table, tree);
    if (options.json) {
        out << FormatPositionsJson(table) << "\n";
    } else {
        out << PositionHeader() << "\n";
        for (std::size_t i = 0; i < table.size(); ++i) {
            out << FormatPositionLine(static_cast<int>(i), table[i]) << "\n";
        }
    }
    // The heading or an empty JSON list has been written by now, and the status stays 0: finding
    // no ports is a result, not a failure.
    if (table.empty())
        err << "varnek-run: no USB hub ports below " << root << "\n";
    return 0;
}
