#pragma once
// The lines the core has for a person beyond a row's text and a message box: what a phone says
// in passing (fastboot INFO), the download limit it reported, each sparse part it took. Each
// line names its position and is always in that position's log as well; the front end decides
// whether a person sees it anywhere else. The core never prints: this is its only way out.

#include <string>

namespace platform {

class Diagnostics {
  public:
    virtual ~Diagnostics() = default;
    // One line about the position with this index (the row's number is index + 1). Any thread;
    // must not block for long, job threads call it between protocol steps.
    virtual void Line(int position, const std::string& text) = 0;
};

}  // namespace platform
