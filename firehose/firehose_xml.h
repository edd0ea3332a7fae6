#pragma once
// The XML both ends of a firehose link write and read: values escaped for a double-quoted
// attribute, and an element's attributes by name. Header only, so that the virtual phone
// speaks the same XML without linking the host's protocol code.

#include <tinyxml2.h>

#include <map>
#include <string>

namespace firehose {

using XmlAttributes = std::map<std::string, std::string>;

// text as it may stand inside a double-quoted attribute value.
inline std::string XmlEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Every attribute of element, by name (a name given twice keeps its last value).
inline XmlAttributes AttributesOf(const tinyxml2::XMLElement& element) {
    XmlAttributes attributes;
    for (const tinyxml2::XMLAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next())
        attributes[a->Name()] = a->Value();
    return attributes;
}

}  // namespace firehose
