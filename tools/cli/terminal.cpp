/*
 * A pure function decides from plain facts, and the stream version feeds it isatty and two
 * environment variables.
 */
#include "tools/cli/terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace cli {

TerminalAbilities AbilitiesFor(bool isTerminal, const char* noColor, const char* term) {
    TerminalAbilities abilities;
    abilities.terminal = isTerminal;
    const bool colourRefused = noColor != nullptr && *noColor != '\0';
    const bool dumb = term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
    // On a terminal with TERM=dumb, terminal stays true while colour is false.
    abilities.colour = isTerminal && !colourRefused && !dumb;
    return abilities;
}

TerminalAbilities AbilitiesOf(std::FILE* stream) {
    return AbilitiesFor(::isatty(::fileno(stream)) == 1, std::getenv("NO_COLOR"),
                        std::getenv("TERM"));
}

}  // namespace cli
