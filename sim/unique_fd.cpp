/*
 * Writes and reads whole small files, with the descriptor closed on each way out.
 */
#include "sim/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sim {

bool WriteTextFile(const std::string& path, const std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd && WriteAll(fd.Get(), text.data(), text.size());
}

std::string ReadTextFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd)
        return text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each piece, so the text can pass 1 MiB by up to one buffer before reading
        // stops. A read error likewise returns what was read so far.
        if (text.size() > (1u << 20))
            break;
    }
    return text;
}

}  // namespace sim
