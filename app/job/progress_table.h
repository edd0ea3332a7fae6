#pragma once
// The progress list: 32 rows of 4 text cells ("Pos", "COM", "%", "Download Information") and
// one colour per row. Job threads write it through the row operations; the GUI, the headless
// runner and the tests observe and read it. Every operation is thread-safe.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace job {

class ProgressTable {
  public:
    static constexpr int kRows = 32;
    static constexpr int kColumns = 4;
    enum Column : int { kColumnPos = 0, kColumnCom = 1, kColumnPercent = 2, kColumnInfo = 3 };

    // Where the row's job stands as a whole, beside the texts: its share of the whole load's
    // bytes so far, in thousandths (-1 while the row shows no job), and how it ended.
    enum class JobMark : std::uint8_t { kNone, kRunning, kPassed, kFailed };
    struct Row {
        std::array<std::string, kColumns> cells;
        std::uint32_t colour = 0;  // drawn for the "Download Information" text
        std::int32_t progress = -1;
        JobMark job = JobMark::kNone;
        bool operator==(const Row&) const = default;
    };
    struct Snapshot {
        std::uint64_t version = 0;
        std::array<Row, kRows> rows;
    };
    // Called after every change, on the writing thread, outside the table's lock, with the
    // row that changed. It may read the table but must not write it, and must not wait for
    // another thread (the row operations call it holding their position's port lock): post
    // the change on, as the GUI does with a queued event. At most one observer.
    using Observer = std::function<void(int row)>;

    ProgressTable() = default;
    ProgressTable(const ProgressTable&) = delete;
    ProgressTable& operator=(const ProgressTable&) = delete;

    static bool IsRow(int row) { return row >= 0 && row < kRows; }

    // Writes that name a row or column outside the table change nothing.
    void SetText(int row, int column, const std::string& text);
    void SetColour(int row, std::uint32_t colour);
    // The colour and the "Download Information" text in one change.
    void SetStatus(int row, const std::string& text, std::uint32_t colour);
    // The row's whole-job progress (clamped to 0..1000) and mark.
    void SetProgress(int row, std::int32_t permille, JobMark mark);
    // Empties the four cells and the progress; the colour stays.
    void ClearRow(int row);
    // Empties every cell and makes every row black.
    void Reset();

    std::string Text(int row, int column) const;
    std::uint32_t Colour(int row) const;
    Row GetRow(int row) const;
    Snapshot Take() const;
    // Counts the changes made so far.
    std::uint64_t Version() const;
    // Blocks until the version differs from seen or timeoutMs of real time passed; returns
    // the version then.
    std::uint64_t WaitForChange(std::uint64_t seen, std::uint32_t timeoutMs) const;

    // Replaces the observer (empty: none). Returns after any call of the old one has ended.
    void SetObserver(Observer observer);

  private:
    void Changed(int row);

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::array<Row, kRows> rows_;
    std::uint64_t version_ = 0;

    std::mutex observerLock_;  // held while the observer runs
    Observer observer_;
};

}  // namespace job
