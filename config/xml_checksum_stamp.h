#pragma once
// Writing the root element's "checksum" attribute of a download XML file, byte for byte:
// only the root start tag changes (the value replaced, or the attribute inserted right after
// the element name); every other byte stays as it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Where the root start tag and its "checksum" value sit in the raw bytes of a file, found
// the way the XML library finds the first element (declarations, comments, CDATA, DOCTYPE
// and text before it are skipped).
struct RootTagLayout {
    std::string name;            // the root element's name
    std::size_t nameEnd = 0;     // offset just past the name
    bool hasChecksum = false;    // the start tag has a "checksum" attribute
    std::size_t valueBegin = 0;  // offset of the value's first character (inside the quotes)
    std::size_t valueEnd = 0;    // offset of the closing quote
};

// False with error set when no well-formed root start tag is found.
bool LocateRootTag(std::string_view bytes, RootTagLayout& layout, std::string& error);

// The fixed-width form that is written: "0x" and 8 lower-case hex digits.
std::string FormatChecksum(std::uint32_t value);
inline constexpr std::size_t kChecksumTextLength = 10;

// The bytes with the checksum attribute set so that the file's checksum matches. False with
// error set when the root start tag cannot be found.
bool StampChecksum(std::string_view bytes, std::string& stamped, std::uint32_t& checksum,
                   std::string& error);
