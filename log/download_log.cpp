#include "log/download_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/clock.h"
#include "platform/files.h"

namespace logs {

namespace {

// Formats the clock's wall time as local time; empty when the conversion fails.
std::string FormatNow(platform::Clock& clock, const char* format) {
    std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return {};
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

// One write per batch on a file opened for appending: the kernel puts each write whole at the
// end of the file, so batches of other writers (another program on the same day's log) never
// land inside it. A short write (a full disk) is not continued, since the rest could land
// after another writer's batch.
void WriteBatch(int fd, const std::string& text) {
    if (fd < 0 || text.empty())
        return;
    for (;;) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        return;  // a failed write is dropped, as the log never reports errors
    }
}

// The log file for appending. A symbolic link planted at its name is not followed, and a FIFO
// or device there can neither block nor receive the log: both count as not openable. errno
// tells which (ELOOP for a link).
platform::UniqueFd OpenForAppend(const std::string& path) {
    return platform::OpenRegular(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
}

bool MakeFolder(const std::string& path) {
    return platform::MakeDirectory(path) != platform::MakeDirResult::Failed;
}

}  // namespace

CDownloadLog::~CDownloadLog() {
    Close();
}

bool CDownloadLog::Open(const std::string& root, int positionIndex) {
    std::lock_guard<std::mutex> guard(lock_);
    positionIndex_ = positionIndex;
    // Lines written while closed stay pending for this file; an open file gets its own first.
    if (fd_)
        CloseLocked();
    path_ = root;
    if (!path_.empty() && path_.back() != '/')
        path_ += '/';
    if (!MakeFolder(path_))
        return false;
    path_ += FormatNow(*clock_, "%Y-%m-%d/");
    if (!MakeFolder(path_))
        return false;
    char name[32];
    std::snprintf(name, sizeof name, "Pos%d.txt", positionIndex + 1);
    path_ += name;

    platform::UniqueFd fd = OpenForAppend(path_);
    if (!fd) {
        // Something else holds the name (a planted link, a pipe): the log goes on beside it
        // in a file of this process, whose first line says why.
        if (errno != ELOOP && errno != EINVAL && errno != ENXIO && errno != EISDIR)
            return false;
        const char* what = errno == ELOOP ? "a symbolic link" : "not a regular file";
        char alternate[64];
        std::snprintf(alternate, sizeof alternate, "Pos%d.%ld.txt", positionIndex + 1,
                      static_cast<long>(::getpid()));
        const std::string folder = platform::FolderOf(path_);
        const std::string instead = platform::JoinPath(folder, alternate);
        fd = OpenForAppend(instead);
        if (!fd)
            return false;
        pending_.insert(0, FormatNow(*clock_, "%Y%m%d-%H:%M:%S: ") + name + " is " + what +
                               ", not written; this position's log goes on in " + alternate +
                               "\r\n");
        path_ = instead;
    }
    fd_ = std::move(fd);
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

    pending_ += FormatNow(*clock_, "%Y%m%d-%H:%M:%S: ");
    pending_.append(message, len);
    if (pending_.size() < 2 || pending_.compare(pending_.size() - 2, 2, "\r\n") != 0) {
        pending_ += "\r\n";
    }
}

void CDownloadLog::UseClock(platform::Clock& clock) {
    std::lock_guard<std::mutex> guard(lock_);
    clock_ = &clock;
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
    return fd_.Valid();
}

void CDownloadLog::FlushLocked() {
    WriteBatch(fd_.Get(), pending_);
    pending_.clear();
}

void CDownloadLog::CloseLocked() {
    if (!pending_.empty())
        FlushLocked();
    fd_.Reset();
}

}  // namespace logs
