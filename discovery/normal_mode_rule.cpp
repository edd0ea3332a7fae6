/*
 * Turns the text of a rule into a list of ways and tests device functions against it. Parse splits
 * the text at "|" into ways and at "," into conditions, and gives up at the first one it cannot
 * read, so no rule is built from half a text. Picks then puts each way to Holds until one is met.
 * Testing does not change the rule, so one rule can serve many functions.
 */
#include "discovery/normal_mode_rule.h"

#include <charconv>

namespace discovery {
namespace {

std::string_view Trimmed(std::string_view text) {
    const char* space = " \t\r\n";
    const auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of(space);
    return text.substr(begin, end - begin + 1);
}

// The pieces of text between separators, each trimmed.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    // There is at least one piece: "a||b" gives "a", an empty piece and "b", and an empty text
    // gives one empty piece. The caller decides whether an empty piece is an error.
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(Trimmed(text.substr(0, at)));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

// A whole number of the base, at most max.
std::optional<unsigned> Number(std::string_view text, int base, unsigned max) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value, base);
    // For an unsigned value from_chars accepts no leading space, sign or "0x" and stops at the
    // first character that does not fit. Requiring it to reach the end therefore refuses "0x05C6"
    // instead of reading it as 0.
    if (text.empty() || failure != std::errc() || stop != end || value > max)
        return std::nullopt;
    return value;
}

// The result is false in every case, so that a check can be written as "condition || Fail(...)".
bool Fail(std::string* error, const std::string& why) {
    if (error != nullptr)
        *error = why;
    return false;
}

}  // namespace

// The default text must be neither blank nor malformed: Parse answers a blank text by calling this
// constructor, which would recurse without end, and a text it refuses would leave an empty
// optional to be dereferenced here.
NormalModeRule::NormalModeRule() : NormalModeRule(*Parse(kDefaultNormalModeRule, nullptr)) {}

std::optional<NormalModeRule> NormalModeRule::Parse(std::string_view text, std::string* error) {
    if (Trimmed(text).empty())
        return NormalModeRule();
    std::vector<Way> ways;
    for (std::string_view wayText : Split(text, '|')) {
        if (wayText.empty()) {
            Fail(error, "an empty way between two \"|\"");
            return std::nullopt;
        }
        Way way;
        for (std::string_view condition : Split(wayText, ',')) {
            const auto equals = condition.find('=');
            // Without a "=" the key stays empty and ends in the unknown-condition branch. Only the
            // first "=" splits, so a name may itself contain one.
            const std::string_view key =
                Trimmed(condition.substr(0, equals == std::string_view::npos ? 0 : equals));
            const std::string_view value = equals == std::string_view::npos
                                               ? std::string_view{}
                                               : Trimmed(condition.substr(equals + 1));
            const std::string quoted = "\"" + std::string(condition) + "\"";
            bool ok = true;
            if (key == "name") {
                ok = !value.empty() || Fail(error, "an empty name in " + quoted);
                // Names add up and all of them must be found, whereas a second interface= or
                // class= in the same way replaces the first.
                way.names.emplace_back(value);
            } else if (key == "usb") {
                const auto colon = value.find(':');
                way.vendor = Number(value.substr(0, colon), 16, 0xffff);
                if (colon != std::string_view::npos)
                    way.product = Number(value.substr(colon + 1), 16, 0xffff);
                // "05C6:9091" gives vendor 0x05C6 and product 0x9091. "05C6" alone leaves the
                // product open, but "05C6:" fails, because a colon demands a product.
                ok = (way.vendor && (colon == std::string_view::npos || way.product)) ||
                     Fail(error, "not a vendor[:product] in hexadecimal: " + quoted);
            } else if (key == "interface") {
                const auto number = Number(value, 10, 0xff);
                way.number = number ? std::optional<std::uint8_t>(*number) : std::nullopt;
                ok = number || Fail(error, "not an interface number 0..255: " + quoted);
            } else if (key == "class") {
                const auto parts = Split(value, '/');
                std::array<std::optional<std::uint8_t>, 3> classes{};
                ok = parts.size() == 3;
                for (std::size_t i = 0; ok && i < 3; ++i) {
                    if (parts[i] == "*")
                        continue;
                    const auto byte = Number(parts[i], 16, 0xff);
                    ok = byte.has_value();
                    if (byte)
                        classes[i] = static_cast<std::uint8_t>(*byte);
                }
                way.classes = classes;
                ok = ok || Fail(error, "not a class/subclass/protocol in hexadecimal: " + quoted);
            } else {
                ok = Fail(error, "unknown condition " + quoted +
                                     " (name=, usb=, interface= or class= expected)");
            }
            if (!ok)
                return std::nullopt;
        }
        ways.push_back(std::move(way));
    }
    return NormalModeRule(std::move(ways));
}

bool NormalModeRule::Holds(const Way& way, const platform::DeviceNode& function) {
    for (const std::string& name : way.names) {
        if (!function.friendlyName || function.friendlyName->find(name) == std::string::npos)
            return false;
    }
    const bool needsIds = way.vendor || way.product || way.number || way.classes;
    if (!needsIds)
        return true;
    if (!function.ids)
        return false;
    const platform::DeviceNode::FunctionIds& ids = *function.ids;
    if ((way.vendor && *way.vendor != ids.vendor) || (way.product && *way.product != ids.product) ||
        (way.number && *way.number != ids.number)) {
        return false;
    }
    if (way.classes) {
        const std::array<std::uint8_t, 3> actual = {ids.interfaceClass, ids.subclass, ids.protocol};
        for (std::size_t i = 0; i < 3; ++i) {
            if ((*way.classes)[i] && *(*way.classes)[i] != actual[i])
                return false;
        }
    }
    return true;
}

bool NormalModeRule::Picks(const platform::DeviceNode& function) const {
    for (const Way& way : ways_) {
        if (Holds(way, function))
            return true;
    }
    return false;
}

}  // namespace discovery
