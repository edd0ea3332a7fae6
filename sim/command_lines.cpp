/*
 * Collects stream bytes in pending_ and hands out each completed line, keeping the unfinished
 * tail.
 */
#include "sim/command_lines.h"

namespace sim {

void CommandLines::Feed(const char* data, std::size_t length,
                        const std::function<bool(const std::string&)>& take) {
    pending_.append(data, length);
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, end);
        // Erased before take runs, so a line at which take stops is not handed out again.
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!take(line))
            return;
    }
    if (pending_.size() > kMaxLine)
        pending_.clear();
}

}  // namespace sim
