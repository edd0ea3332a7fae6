#pragma once
// Whether a stream may carry colours and cursor movement: only a terminal, and not when the
// user asked for none (NO_COLOR set to anything but empty, see no-color.org) or the terminal
// cannot (TERM unset, empty or "dumb").

#include <cstdio>

namespace cli {

struct TerminalAbilities {
    bool terminal = false;  // a terminal at all: the list may be redrawn in place
    bool colour = false;    // colours and cursor movement
};

TerminalAbilities AbilitiesOf(std::FILE* stream);
// The rule above for given facts, for tests.
TerminalAbilities AbilitiesFor(bool isTerminal, const char* noColor, const char* term);

}  // namespace cli
