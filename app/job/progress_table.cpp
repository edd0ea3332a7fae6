/*
 * Holds the rows of the progress list behind one lock and announces changes to them. A write
 * changes its row and raises the version under the lock, then releases it before Changed wakes the
 * waiters and calls the observer, which has a lock of its own. Readers get copies, and a version
 * from Take or WaitForChange can be handed to the next wait.
 */
#include "app/job/progress_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace job {

void ProgressTable::SetText(int row, int column, const std::string& text) {
    if (!IsRow(row) || column < 0 || column >= kColumns)
        return;
    {
        // The block ends the lock before Changed runs: the observer may read the table, which
        // takes this same lock and would deadlock.
        std::lock_guard<std::mutex> guard(lock_);
        rows_[row].cells[column] = text;
        ++version_;
    }
    Changed(row);
}

void ProgressTable::SetColour(int row, std::uint32_t colour) {
    if (!IsRow(row))
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        rows_[row].colour = colour;
        ++version_;
    }
    Changed(row);
}

void ProgressTable::SetStatus(int row, const std::string& text, std::uint32_t colour) {
    if (!IsRow(row))
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Both go in under one lock, so no reader sees the new text in the old colour.
        rows_[row].colour = colour;
        rows_[row].cells[kColumnInfo] = text;
        ++version_;
    }
    Changed(row);
}

void ProgressTable::SetProgress(int row, std::int32_t permille, JobMark mark) {
    if (!IsRow(row))
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        rows_[row].progress = std::clamp(permille, 0, 1000);
        rows_[row].job = mark;
        ++version_;
    }
    Changed(row);
}

void ProgressTable::ClearRow(int row) {
    if (!IsRow(row))
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& cell : rows_[row].cells)
            cell.clear();
        // -1 stands for no job, apart from 0, a job that has sent nothing yet.
        rows_[row].progress = -1;
        rows_[row].job = JobMark::kNone;
        ++version_;
    }
    Changed(row);
}

void ProgressTable::Reset() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        rows_ = {};
        ++version_;
    }
    // The observer is told of one row at a time, so a reset announces each of them.
    for (int row = 0; row < kRows; ++row)
        Changed(row);
}

std::string ProgressTable::Text(int row, int column) const {
    if (!IsRow(row) || column < 0 || column >= kColumns)
        return {};
    std::lock_guard<std::mutex> guard(lock_);
    return rows_[row].cells[column];
}

std::uint32_t ProgressTable::Colour(int row) const {
    if (!IsRow(row))
        return 0;
    std::lock_guard<std::mutex> guard(lock_);
    return rows_[row].colour;
}

ProgressTable::Row ProgressTable::GetRow(int row) const {
    if (!IsRow(row))
        return {};
    std::lock_guard<std::mutex> guard(lock_);
    return rows_[row];
}

ProgressTable::Snapshot ProgressTable::Take() const {
    std::lock_guard<std::mutex> guard(lock_);
    Snapshot snapshot;
    // Taken under the same lock as the rows: a wait on this version returns at once if a change
    // came after the copy.
    snapshot.version = version_;
    snapshot.rows = rows_;
    return snapshot;
}

std::uint64_t ProgressTable::Version() const {
    std::lock_guard<std::mutex> guard(lock_);
    return version_;
}

std::uint64_t ProgressTable::WaitForChange(std::uint64_t seen, std::uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock_);
    // The version is tested before sleeping, so a change made since the caller read seen is not
    // missed. After a timeout without a change the result equals seen.
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                      [&] { return version_ != seen; });
    return version_;
}

void ProgressTable::SetObserver(Observer observer) {
    // Changed holds this lock during the call, so an observer that called SetObserver would block
    // itself.
    std::lock_guard<std::mutex> guard(observerLock_);
    observer_ = std::move(observer);
}

void ProgressTable::Changed(int row) {
    changed_.notify_all();
    std::lock_guard<std::mutex> guard(observerLock_);
    if (observer_)
        observer_(row);
}

}  // namespace job
