/*
 * Finds the root start tag in the raw text by scanning offsets, then rebuilds the file around it
 * with a fresh checksum value. StampChecksum has LocateRootTag read the tag, cuts the input into a
 * head before the value and a tail after it, sums both and joins them with the new value between.
 * When the tag cannot be read, the stamped text and the checksum stay untouched and only the error
 * is set.
 */
#include "config/xml_checksum_stamp.h"

#include <cstdio>

namespace {

// The XML library's character classes (C locale; every byte from 128 up is a name byte).
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsNameStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 128 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == ':' || c == '_';
}
bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

std::size_t SkipSpace(std::string_view s, std::size_t p) {
    while (p < s.size() && IsSpace(s[p]))
        ++p;
    return p;
}

std::size_t SkipName(std::string_view s, std::size_t p) {
    if (p >= s.size() || !IsNameStart(s[p]))
        return std::string_view::npos;
    ++p;
    while (p < s.size() && IsNameChar(s[p]))
        ++p;
    return p;
}

// Offset of the first element's "<", or npos.
std::size_t FindFirstElement(std::string_view s) {
    std::size_t p = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (true) {
        const std::size_t lt = s.find('<', p);
        if (lt == std::string_view::npos)
            return lt;
        const std::string_view rest = s.substr(lt);
        std::size_t end;
        // The longer openings are tested before the plain "<!", which they also begin with.
        // Otherwise "<!-- a > b -->" would end at its first ">" and the scan would go on inside
        // the comment.
        if (rest.starts_with("<?")) {
            end = s.find("?>", lt + 2);
            if (end != std::string_view::npos)
                end += 2;
        } else if (rest.starts_with("<!--")) {
            end = s.find("-->", lt + 4);
            if (end != std::string_view::npos)
                end += 3;
        } else if (rest.starts_with("<![CDATA[")) {
            end = s.find("]]>", lt + 9);
            if (end != std::string_view::npos)
                end += 3;
        } else if (rest.starts_with("<!")) {
            end = s.find('>', lt + 2);
            if (end != std::string_view::npos)
                end += 1;
        } else {
            return lt;
        }
        if (end == std::string_view::npos)
            return end;
        p = end;
    }
}

}  // namespace

bool LocateRootTag(std::string_view s, RootTagLayout& layout, std::string& error) {
    layout = RootTagLayout{};
    const std::size_t lt = FindFirstElement(s);
    if (lt == std::string_view::npos) {
        error = "no root element";
        return false;
    }
    std::size_t p = SkipName(s, lt + 1);
    if (p == std::string_view::npos) {
        error = "no root element";
        return false;
    }
    layout.name = std::string(s.substr(lt + 1, p - lt - 1));
    layout.nameEnd = p;
    while (true) {
        p = SkipSpace(s, p);
        if (p >= s.size())
            break;
        // Only a tag read as far as its ">" or "/>" succeeds, so a defect behind the checksum
        // attribute still fails the call, with the layout already partly filled.
        if (s[p] == '>' || (s[p] == '/' && p + 1 < s.size() && s[p + 1] == '>'))
            return true;
        const std::size_t nameBegin = p;
        p = SkipName(s, p);
        if (p == std::string_view::npos)
            break;
        const std::string_view attribute = s.substr(nameBegin, p - nameBegin);
        p = SkipSpace(s, p);
        if (p >= s.size() || s[p] != '=')
            break;
        p = SkipSpace(s, p + 1);
        if (p >= s.size() || (s[p] != '"' && s[p] != '\''))
            break;
        const std::size_t valueEnd = s.find(s[p], p + 1);
        if (valueEnd == std::string_view::npos)
            break;
        // The first checksum attribute wins. For <a checksum="0x1"> nameEnd is 2, valueBegin 13
        // and valueEnd 16, so the value runs from valueBegin up to, but not including, valueEnd.
        if (attribute == "checksum" && !layout.hasChecksum) {
            layout.hasChecksum = true;
            layout.valueBegin = p + 1;
            layout.valueEnd = valueEnd;
        }
        p = valueEnd + 1;
    }
    error = "the root start tag of " + layout.name + " is malformed";
    return false;
}

std::string FormatChecksum(std::uint32_t value) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

bool StampChecksum(std::string_view bytes, std::string& stamped, std::uint32_t& checksum,
                   std::string& error) {
    RootTagLayout layout;
    if (!LocateRootTag(bytes, layout, error))
        return false;
    std::string head;
    std::string_view tail;
    // In both cases the head ends just after an opening quote. An existing attribute keeps its own
    // quotes, single or double, because its closing quote starts the tail; an inserted one gets
    // its closing quote separately.
    if (layout.hasChecksum) {
        head = std::string(bytes.substr(0, layout.valueBegin));
        tail = bytes.substr(layout.valueEnd);
    } else {
        head = std::string(bytes.substr(0, layout.nameEnd)) + " checksum=\"";
        tail = bytes.substr(layout.nameEnd);
    }
    std::string closing = layout.hasChecksum ? std::string() : std::string("\"");
    // Sum of every byte but the value's own, XOR the final length; the value has a fixed
    // width, so the length is known before it is.
    std::uint32_t sum = 0;
    for (char c : head)
        sum += static_cast<unsigned char>(c);
    for (char c : closing)
        sum += static_cast<unsigned char>(c);
    for (char c : tail)
        sum += static_cast<unsigned char>(c);
    // For "<a/>" the head is <a checksum=" (13 bytes, sum 1135), the closing quote adds 34 and the
    // tail "/>" adds 109. The sum is 1278, the length 13 + 10 + 1 + 2 = 26, and 1278 XOR 26 is
    // written as 0x000004e4.
    const auto length = static_cast<std::uint32_t>(head.size() + kChecksumTextLength +
                                                   closing.size() + tail.size());
    checksum = sum ^ length;
    // The tail still views the input, so bytes must not refer to the storage of stamped, which is
    // cleared here.
    stamped.clear();
    stamped.reserve(head.size() + kChecksumTextLength + closing.size() + tail.size());
    stamped += head;
    stamped += FormatChecksum(checksum);
    stamped += closing;
    stamped += tail;
    return true;
}
