#include "log/download_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/files.h"

namespace {

// Formats the platform wall clock as local time; empty when the conversion fails.
std::string FormatNow(const char* format) {
    std::time_t t = std::chrono::system_clock::to_time_t(platform::Now());
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return {};
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

void WriteAll(int fd, const std::string& text) {
    if (fd < 0)
        return;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a failed write is dropped, as the log never reports errors
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

bool MakeFolder(const std::string& path) {
    return platform::MakeDirectory(path) != platform::MakeDirResult::Failed;
}

}  // namespace

CDownloadLog::~CDownloadLog() {
    Close();
}

bool CDownloadLog::Open(int positionIndex) {
    std::lock_guard<std::mutex> guard(lock_);
    positionIndex_ = positionIndex;
    // Lines written while closed stay pending for this file; an open file gets its own first.
    if (fd_ >= 0)
        CloseLocked();
    path_ = platform::LogRoot();
    if (!MakeFolder(path_))
        return false;
    path_ += FormatNow("%Y-%m-%d/");
    if (!MakeFolder(path_))
        return false;
    char name[32];
    std::snprintf(name, sizeof name, "Pos%d.txt", positionIndex + 1);
    path_ += name;

    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    if (::lseek(fd, 0, SEEK_END) < 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void CDownloadLog::Write(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteV(format, args);
    va_end(args);
}

void CDownloadLog::WriteV(const char* format, va_list args) {
    std::lock_guard<std::mutex> guard(lock_);
    if (pending_.size() >= kFlushThreshold)
        FlushLocked();

    char message[kMaxMessage + 1];
    int n = std::vsnprintf(message, sizeof message, format, args);
    if (n <= 0)
        return;
    std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), kMaxMessage);

    pending_ += FormatNow("%Y%m%d-%H:%M:%S: ");
    pending_.append(message, len);
    if (pending_.size() < 2 || pending_.compare(pending_.size() - 2, 2, "\r\n") != 0) {
        pending_ += "\r\n";
    }
}

void CDownloadLog::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    CloseLocked();
}

std::string CDownloadLog::Path() const {
    std::lock_guard<std::mutex> guard(lock_);
    return path_;
}

int CDownloadLog::PositionIndex() const {
    std::lock_guard<std::mutex> guard(lock_);
    return positionIndex_;
}

bool CDownloadLog::IsOpen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fd_ >= 0;
}

void CDownloadLog::FlushLocked() {
    WriteAll(fd_, pending_);
    pending_.clear();
}

void CDownloadLog::CloseLocked() {
    if (!pending_.empty())
        FlushLocked();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
