#include "app/job/results_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "app/job/position_slot.h"
#include "app/job/result_codes.h"
#include "config/download_config.h"
#include "config/xml_checksum_stamp.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace job {

namespace {

constexpr const char* kColumns[] = {
    "position",   "hub_path", "hub_port",        "port",          "result_code", "result_text",
    "start_time", "end_time", "elapsed_seconds", "download_file", "checksum",
};

// Threads of this process take turns (the private names of new files count on it); other
// processes are kept apart by O_APPEND, one write per line and the file's lock.
std::mutex& AppendLock() {
    static std::mutex lock;
    return lock;
}

// One write(2), so that no other writer's bytes can land inside the line. A short write (a
// full disk) is not continued: the rest could land after another writer's line.
bool WriteOnce(int fd, std::string_view bytes) {
    for (;;) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;  // nothing was written
        return n == static_cast<ssize_t>(bytes.size());
    }
}

// The existing file, opened for appending; errno ENOENT when there is none. A symbolic link is
// not followed (a planted link would have the line appended to whatever it names).
platform::UniqueFd OpenForAppend(const std::string& path) {
    platform::UniqueFd fd = platform::OpenRegular(path, O_RDWR | O_APPEND | O_NOFOLLOW);
    if (!fd && errno == EACCES)  // no reading: appended unchecked
        fd = platform::OpenRegular(path, O_WRONLY | O_APPEND | O_NOFOLLOW);
    return fd;
}

// Every writer of the file holds its advisory lock while it looks at the end of the file and
// writes: the file's size already counts a line that another process is still copying in.
// A holder that does not let go (a stopped process) is waited for only so long; the line is
// then written without the look.
class EndOfFileLock {
  public:
    explicit EndOfFileLock(int fd) : fd_(fd) {
        // The holder is another process: its time is the real one.
        platform::Clock& clock = platform::SystemClock();
        const std::uint32_t start = clock.TickCount();
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK) {
                unsupported_ = true;  // a file system without locks: look all the same
                return;
            }
            if (clock.TickCount() - start >= kLockWaitMs)
                return;
            clock.Sleep(kLockPollMs);
        }
    }
    ~EndOfFileLock() {
        if (held_)
            ::flock(fd_, LOCK_UN);
    }
    EndOfFileLock(const EndOfFileLock&) = delete;
    EndOfFileLock& operator=(const EndOfFileLock&) = delete;
    bool MayLook() const { return held_ || unsupported_; }

  private:
    static constexpr std::uint32_t kLockWaitMs = 2000;
    static constexpr std::uint32_t kLockPollMs = 5;
    int fd_;
    bool held_ = false;
    bool unsupported_ = false;
};

// Quoted fields may hold line breaks, so whether the end of the file lies inside quotes
// depends on every quote before it.
bool InsideQuotes(int fd, off_t size) {
    char buffer[64 * 1024];
    std::size_t quotes = 0;
    for (off_t at = 0; at < size;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        quotes += static_cast<std::size_t>(std::count(buffer, buffer + n, '"'));
        at += n;
    }
    return quotes % 2 == 1;
}

// What must go before the line so that it starts a record of its own: the header in an empty
// file; after a line torn by a full disk or a power cut, a quote to close a field it left open
// and a line end; else nothing.
std::string LeadFor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    if (st.st_size == 0)
        return ResultsHeader();
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n')
        return {};
    return InsideQuotes(fd, st.st_size) ? "\"\r\n" : "\r\n";
}

// kCreated when the line went in with the header (into a file found empty).
AppendOutcome AppendTo(int fd, std::string_view line) {
    const EndOfFileLock lock(fd);
    std::string bytes = lock.MayLook() ? LeadFor(fd) : std::string();
    const bool header = bytes == ResultsHeader();
    bytes.append(line);
    if (!WriteOnce(fd, bytes))
        return AppendOutcome::kFailed;
    return header ? AppendOutcome::kCreated : AppendOutcome::kAppended;
}

enum class Creation { kCreated, kExists, kNoLinks, kFailed };

// Where the link is refused (file systems without hard links): the file is made empty and the
// first writer to hold its lock puts the header in.
AppendOutcome CreateInPlace(const std::string& path, std::string_view line) {
    const platform::UniqueFd fd =
        platform::OpenRegular(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW);
    if (!fd)
        return AppendOutcome::kFailed;
    return AppendTo(fd.Get(), line);
}

// The file appears with the header and the line already in it: written under a private name
// in the same folder, then linked to its name, which fails when another writer got there
// first.
Creation CreateWith(const std::string& path, std::string_view line) {
    static unsigned serial = 0;  // under AppendLock
    const std::string folder = platform::FolderOf(path);
    std::string temp;
    platform::UniqueFd fd;
    for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".%s.%ld.%u", kResultsFileName,
                      static_cast<long>(::getpid()), serial++);
        temp = platform::JoinPath(folder, name);
        fd =
            platform::UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        // Our pid on an existing name: left by a crashed process that had it before.
        if (!fd && errno == EEXIST)
            ::unlink(temp.c_str());
    }
    if (!fd)
        return Creation::kFailed;
    const bool written = WriteOnce(fd.Get(), ResultsHeader() + std::string(line));
    if (!written) {
        ::unlink(temp.c_str());
        return Creation::kFailed;
    }
    const int linked = ::link(temp.c_str(), path.c_str());
    const int linkError = errno;
    ::unlink(temp.c_str());
    if (linked == 0)
        return Creation::kCreated;
    return linkError == EEXIST ? Creation::kExists : Creation::kNoLinks;
}

std::string Number(std::int64_t value) {
    return std::to_string(value);
}

}  // namespace

std::string ResultsHeader() {
    std::string header;
    for (const char* column : kColumns) {
        if (!header.empty())
            header += ',';
        header += column;
    }
    return header + "\r\n";
}

JobResultRecord ResultOfJob(const PositionSlot& slot, const DownloadConfig& config) {
    JobResultRecord record;
    const discovery::PortInfo port = slot.GetPortInfo();
    record.position = slot.info.positionIndex + 1;
    record.hubPath = port.hubPath;
    record.hubPort = port.hubPort;
    if (port.comNumber != 0) {
        record.port = "COM" + std::to_string(port.comNumber);
    } else {
        record.port = port.interfacePath;
    }
    record.resultCode = slot.info.resultCode;
    record.resultText = ResultCodeText(record.resultCode);
    record.startTime = slot.startTime;
    record.endTime = slot.endTime;
    record.downloadFile = config.xmlPath.empty() ? config.xmlParser.GetFilePath() : config.xmlPath;
    if (config.xmlParser.IsInitialised())
        record.checksum = FormatChecksum(config.xmlParser.GetFileChecksum());
    return record;
}

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string IsoLocalTime(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return {};
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    if (n < 5)
        return {};
    std::string iso(text, n);
    iso.insert(iso.size() - 2, 1, ':');  // +hhmm to +hh:mm
    return iso;
}

std::string FormatResultLine(const JobResultRecord& r) {
    const std::string fields[] = {
        Number(r.position),
        CsvField(r.hubPath),
        r.hubPort < 0 ? std::string() : Number(r.hubPort),
        CsvField(r.port),
        Number(r.resultCode),
        CsvField(r.resultText),
        IsoLocalTime(r.startTime),
        IsoLocalTime(r.endTime),
        Number(r.endTime - r.startTime),
        CsvField(r.downloadFile),
        CsvField(r.checksum),
    };
    std::string line;
    for (const std::string& field : fields) {
        if (&field != &fields[0])
            line += ',';
        line += field;
    }
    return line + "\r\n";
}

std::string ResultsFilePath(const std::string& logRoot, std::int64_t startTime) {
    std::string path = logRoot;
    const std::time_t t = static_cast<std::time_t>(startTime);
    std::tm local{};
    char day[128];
    std::size_t n = 0;
    if (localtime_r(&t, &local) != nullptr)
        n = std::strftime(day, sizeof day, "%Y-%m-%d/", &local);
    path.append(day, n);  // as the log: no day folder when the date cannot be had
    return path + kResultsFileName;
}

AppendOutcome AppendResultLine(const std::string& path, std::string_view line) {
    std::lock_guard<std::mutex> guard(AppendLock());
    // Bounded: the file may vanish again between a lost race to create it and the open.
    for (int attempt = 0; attempt < 3; ++attempt) {
        platform::UniqueFd fd = OpenForAppend(path);
        if (fd)
            return AppendTo(fd.Get(), line);
        if (errno != ENOENT)
            return AppendOutcome::kFailed;
        switch (CreateWith(path, line)) {
            case Creation::kCreated:
                return AppendOutcome::kCreated;
            case Creation::kNoLinks:
                return CreateInPlace(path, line);
            case Creation::kFailed:
                return AppendOutcome::kFailed;
            case Creation::kExists:
                break;
        }
    }
    return AppendOutcome::kFailed;
}

namespace {

bool AppendJobLine(const std::string& root, const std::string& path, const std::string& line) {
    if (platform::MakeDirectory(root) == platform::MakeDirResult::Failed)
        return false;
    const std::string folder = platform::FolderOf(path);
    if (folder + "/" != root && platform::MakeDirectory(folder) == platform::MakeDirResult::Failed)
        return false;
    return AppendResultLine(path, line) != AppendOutcome::kFailed;
}

bool IsSymbolicLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

bool RecordJobResult(PositionSlot& slot, const DownloadConfig& config) {
    try {
        const JobResultRecord record = ResultOfJob(slot, config);
        const std::string root = slot.LogRoot();
        const std::string path = ResultsFilePath(root, record.startTime);
        std::string line = FormatResultLine(record);
        if (AppendJobLine(root, path, line))
            return true;
        // The line stays in the position's log, so the job's record is not lost.
        line.resize(line.size() - 2);
        slot.log.Write(
            "%s %s, its line: %s", kResultsFileName,
            IsSymbolicLink(path) ? "is a symbolic link and is not followed" : "cannot be written",
            line.c_str());
        return false;
    } catch (...) {
        return false;  // no memory: the line is lost, the job is not
    }
}

}  // namespace job
