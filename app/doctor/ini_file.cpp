/*
 * Looks up one key in the text of an INI file and undoes the format's escaping on the way.
 * ReadIniValue walks the text line by line, remembers the group it is in and compares the
 * unescaped group and key with the wanted path. On a hit, the part after "=" goes to TextOf, which
 * has UnescapeValue split it into items and then reduces them to a single text. Nothing is kept
 * between calls, so each call scans the whole text again.
 */
#include "app/doctor/ini_file.h"

#include <cstdint>
#include <vector>

namespace doctor {
namespace {

// A carriage return is cut only at the end, so CRLF files read like those with plain newlines. The
// result is a view into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One to three bytes cover what the callers pass: at most 0xFFFF from \x and 0777 from octal
// digits. For example, 0xE9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | ((cp >> 12) & 0x0F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Keys and group names escape special characters as %XX (and %UXXXX); "\" stands for "/".
std::string UnescapeKey(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound makes sure both digits exist; a "%" without two hex digits after it stays as
        // it is. "%20" gives 2 * 16 + 0 = 32, a blank.
        if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '\\' ? '/' : s[i];
        }
    }
    return out;
}

// The texts of a value: quoted runs, escapes, and "," between the items of a list.
std::vector<std::string> UnescapeValue(std::string_view s) {
    // Starting with one item keeps items.back() valid throughout, and an empty value yields one
    // empty text rather than an empty list.
    std::vector<std::string> items(1);
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            // A quote only switches the mode and is not copied, so a text may be quoted in part.
            // Inside quotes, commas, semicolons and blanks are ordinary characters.
            quoted = !quoted;
        } else if (c == '\\' && i + 1 < s.size()) {
            char e = s[++i];
            switch (e) {
                case 'a':
                    items.back() += '\a';
                    break;
                case 'b':
                    items.back() += '\b';
                    break;
                case 'f':
                    items.back() += '\f';
                    break;
                case 'n':
                    items.back() += '\n';
                    break;
                case 'r':
                    items.back() += '\r';
                    break;
                case 't':
                    items.back() += '\t';
                    break;
                case 'v':
                    items.back() += '\v';
                    break;
                case 'x': {
                    std::uint32_t cp = 0;
                    int digits = 0;
                    // Takes up to four hex digits greedily: "\x41" gives 4 * 16 + 1 = 65, but in
                    // "\x41b" the "b" becomes part of the number.
                    while (i + 1 < s.size() && digits < 4 && HexDigit(s[i + 1]) >= 0) {
                        cp = cp * 16 + static_cast<std::uint32_t>(HexDigit(s[++i]));
                        ++digits;
                    }
                    AppendUtf8(items.back(), cp);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
                        // At most two more octal digits join the first: "\101" is (1 * 8 + 0) * 8
                        // + 1 = 65.
                        for (int n = 0;
                             n < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++n) {
                            cp = cp * 8 + static_cast<std::uint32_t>(s[++i] - '0');
                        }
                        AppendUtf8(items.back(), cp);
                    } else {
                        items.back() += e;  // \\ \" \' \? \; \, and others stand for themselves
                    }
            }
        } else if (!quoted && c == ',') {
            items.emplace_back();
        } else if (!quoted && c == ';') {
            break;  // the rest of the line is a comment
        } else if (!quoted && (c == ' ' || c == '\t')) {
            // Blanks around the items belong to the layout; inside an item they stay.
            std::size_t next = s.find_first_not_of(" \t", i);
            // In "a b , c" the blank after "a" stays because "b" follows, while those before the
            // comma and before "c" are dropped.
            bool edge = items.back().empty() || next == std::string_view::npos || s[next] == ',' ||
                        s[next] == ';';
            if (!edge)
                items.back() += c;
        } else {
            items.back() += c;
        }
    }
    return items;
}

std::string TextOf(std::string_view raw) {
    std::vector<std::string> items = UnescapeValue(raw);
    if (items.size() != 1)
        return {};
    std::string v = items.front();
    // A doubled "@" stands for a text that itself starts with "@", so this must come before the
    // bare "@" test, which would return an empty text.
    if (v.starts_with("@@"))
        return v.substr(1);
    // 8 is the length of "@String(" and 9 adds the closing bracket: "@String(abc)" has 12
    // characters, and 12 - 9 leaves the three of "abc".
    if (v.starts_with("@String(") && v.ends_with(")"))
        return v.substr(8, v.size() - 9);
    if (v.starts_with("@ByteArray(") && v.ends_with(")"))
        return v.substr(11, v.size() - 12);
    if (v.starts_with("@"))
        return {};  // another type of value
    return v;
}

}  // namespace

std::optional<std::string> ReadIniValue(std::string_view text, std::string_view groupKey) {
    std::string section;
    std::optional<std::string> found;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = Trim(
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        // Moves on before the continue statements below, which would otherwise read the same line
        // forever.
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            std::size_t close = line.find(']');
            section = UnescapeKey(
                line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
            // Keys of this group are addressed without a group name: "x" under "[General]" answers
            // to "x", not to "General/x".
            if (section == "General")
                section.clear();
            continue;
        }
        // Only the first "=" separates; later ones belong to the value. One inside a key has to be
        // written as "%3D".
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string key = UnescapeKey(Trim(line.substr(0, eq)));
        std::string full = section.empty() ? key : section + "/" + key;
        // The last of repeated keys wins, as when the store reads the file.
        if (full == groupKey)
            found = TextOf(Trim(line.substr(eq + 1)));
    }
    return found;
}

}  // namespace doctor
