#pragma once
// One image of an image list of the download XML file. A plain value, copied freely.

#include <cstdint>
#include <string>

struct ImageEntry {
    std::uint32_t address = 0;  // the "address" attribute as a number; 0 when absent
    std::uint32_t size = 0;  // image file size (low 32 bits) when the list was read; 0 if missing
    std::string name;        // the "name" attribute
    std::string identifier;  // the "identifier" attribute (fastboot: the partition to flash)
    std::string file;        // the element's text: path relative to the XML file's folder
    std::string payload;     // the "payload" attribute

    bool operator==(const ImageEntry&) const = default;
};
