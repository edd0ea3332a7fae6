#pragma once
// Per-position log: <log root>/<YYYY-MM-DD>/Pos<n>.txt, one timestamped CR LF line per Write,
// collected in memory and written in batches. One lock per log serialises its writers.

#include <cstdarg>
#include <mutex>
#include <string>

#include "log/non_copyable.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace logs {

class CDownloadLog : private NonCopyable {
  public:
    static constexpr std::size_t kFlushThreshold = 512;
    static constexpr std::size_t kMaxMessage = 1023;

    CDownloadLog() = default;
    ~CDownloadLog() override;

    // Builds the day's path below root (creating the folders) and opens the file for
    // appending.
    bool Open(const std::string& root, int positionIndex);
    // One line: timestamp, message, CR LF (not doubled). Empty messages add nothing.
    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void WriteV(const char* format, va_list args);
    // Writes what is pending and closes the file.
    void Close();
    // The clock of the day folders and the timestamps: the real one until the position's job
    // gives its station's, which outlives the log.
    void UseClock(platform::Clock& clock);

    std::string Path() const;
    int PositionIndex() const;
    bool IsOpen() const;

  private:
    void FlushLocked();
    void CloseLocked();

    mutable std::mutex lock_;
    platform::UniqueFd fd_;
    std::string pending_;
    std::string path_;
    int positionIndex_ = 0;
    platform::Clock* clock_ = &platform::SystemClock();
};

}  // namespace logs
