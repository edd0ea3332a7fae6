#pragma once
// Which function of a phone in normal mode is its port. A rule is a list of ways, any of which
// picks a function; a way is one or more conditions that must all hold:
//   name=TEXT         the function's name contains TEXT
//   usb=VVVV[:PPPP]   the device's vendor (and product) id, hexadecimal
//   interface=N       the function's interface number, decimal
//   class=CC/SS/PP    its class, subclass and protocol, hexadecimal; * for any
// As text, ways are separated by "|" and conditions by "," (";" would start a comment in the
// settings file):
//   "name=PC UI | usb=05C6:9091, class=ff/ff/30"
// The name "PC UI" comes from a Windows driver's INF file. On Linux a function's name is its
// own interface string, which many phones do not have, so there the ids pick the port.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/device_tree.h"

namespace discovery {

// The rule when the operator sets none.
inline constexpr char kDefaultNormalModeRule[] = "name=PC UI | name=Secondary Port Modem";

class NormalModeRule {
  public:
    // The default rule.
    NormalModeRule();

    // The rule a text says; an empty (or blank) text is the default. Nothing for a text that
    // is not understood, with the reason in error ("unknown condition \"colour=red\"").
    static std::optional<NormalModeRule> Parse(std::string_view text, std::string* error);

    // True when one of the ways picks the function (a child of Children()). A condition on an
    // id fails on a function whose ids cannot be read.
    bool Picks(const platform::DeviceNode& function) const;

  private:
    struct Way {
        std::vector<std::string> names;
        std::optional<std::uint16_t> vendor;
        std::optional<std::uint16_t> product;
        std::optional<std::uint8_t> number;
        // Class, subclass, protocol; nothing in a place written *.
        std::optional<std::array<std::optional<std::uint8_t>, 3>> classes;
    };
    explicit NormalModeRule(std::vector<Way> ways) : ways_(std::move(ways)) {}
    static bool Holds(const Way& way, const platform::DeviceNode& function);

    std::vector<Way> ways_;
};

}  // namespace discovery
