#pragma once
// The commands a virtual station reads from its operator's stream, as whole lines: bytes come
// in pieces of any size, a line ends at "\n" (a "\r" before it is dropped), and a line that
// grows past kMaxLine bytes without ending is thrown away, since no command is that long.

#include <cstddef>
#include <functional>
#include <string>

namespace sim {

class CommandLines {
  public:
    static constexpr std::size_t kMaxLine = 65536;

    // Adds length bytes read and calls take(line) for each line they complete, until take
    // returns false (the rest stays for the next call).
    void Feed(const char* data, std::size_t length,
              const std::function<bool(const std::string&)>& take);

  private:
    std::string pending_;
};

}  // namespace sim
