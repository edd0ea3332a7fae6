#pragma once
// The progress list as the operator sees it on a headless station: the rows in use with their
// number, COM, % and "Download Information" cells. On a terminal the list is redrawn in place
// with each row's information in its colour and messages scroll above it; otherwise every
// row that changed is printed as a plain line.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/job/progress_table.h"

class ProgressPrinter {
  public:
    // rowsInUse tells how many rows have been given so far (the first rows of the list).
    ProgressPrinter(job::ProgressTable& table, std::FILE* out, bool terminal,
                    std::function<int()> rowsInUse);
    ~ProgressPrinter();
    ProgressPrinter(const ProgressPrinter&) = delete;
    ProgressPrinter& operator=(const ProgressPrinter&) = delete;

    // Starts the drawing thread, which looks at the table at most ten times a second.
    void Start();
    // A line for the operator: above the list on a terminal, as it is otherwise. Any thread.
    void Message(const std::string& text);
    // Draws the list as it is now one last time and ends the drawing thread.
    void Stop();
    // From now on draws this snapshot instead of the table (a stop is about to empty the
    // rows); Thaw goes back to the table.
    void Freeze(const job::ProgressTable::Snapshot& snapshot);
    void Thaw();

    // One row as a plain line: "Pos" "COM" "%" and the information, in fixed columns.
    static std::string FormatRow(const job::ProgressTable::Row& row);
    // "\033[34m" for blue, "\033[31m" for red, empty for black and any other colour.
    static const char* ColourCode(std::uint32_t colour);

  private:
    void Loop();
    void Draw(bool final);
    void DrawTerminal(const job::ProgressTable::Snapshot& snapshot, int rows,
                      std::vector<std::string>& messages);
    void DrawPlain(const job::ProgressTable::Snapshot& snapshot, int rows,
                   std::vector<std::string>& messages);

    job::ProgressTable& table_;
    std::FILE* out_;
    const bool terminal_;
    std::function<int()> rowsInUse_;

    std::mutex lock_;  // messages_, stop_ and the output
    std::condition_variable wake_;
    std::vector<std::string> messages_;
    bool stop_ = false;
    std::thread thread_;

    // Drawing state, only touched by whoever draws (under drawLock_).
    std::mutex drawLock_;
    int drawnLines_ = 0;
    std::uint64_t drawnVersion_ = ~0ull;
    int drawnRows_ = -1;
    std::array<job::ProgressTable::Row, job::ProgressTable::kRows> printed_{};
    std::array<bool, job::ProgressTable::kRows> everPrinted_{};
    std::optional<job::ProgressTable::Snapshot> frozen_;
};
