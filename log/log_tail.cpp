/*
 * Cuts the latest job out of a log file. ReadJobLogTail loads at most the last maxBytes and tells
 * JobLogTail whether the beginning was left out; JobLogTail then picks the starting line and drops
 * the carriage returns.
 */
#include "log/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace logs {

std::string JobLogTail(const std::string& text, bool cut) {
    std::size_t start = 0;
    const std::size_t separator = text.rfind(kJobSeparatorLine);
    if (separator != std::string::npos) {
        // Steps back to the start of the separator's line, so a timestamp in front of it is kept.
        const std::size_t lineStart = text.rfind('\n', separator);
        start = lineStart == std::string::npos ? 0 : lineStart + 1;
    } else if (cut) {
        // The first line may be a fragment: "ab\ncd" starts at "cd", and text without a newline
        // gives an empty tail.
        const std::size_t newline = text.find('\n');
        start = newline == std::string::npos ? text.size() : newline + 1;
    }
    std::string tail;
    tail.reserve(text.size() - start);
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] != '\r')
            tail += text[i];
    }
    return tail;
}

std::optional<std::string> ReadJobLogTail(const std::string& path, std::size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // A file of 10000 bytes with maxBytes 4096 is read from 5904.
    const std::size_t from = size > maxBytes ? size - maxBytes : 0;
    std::string text(size - from, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n =
            ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Drops the zero filler if the file shrank or a read failed.
    text.resize(got);
    return JobLogTail(text, from > 0);
}

}  // namespace logs
