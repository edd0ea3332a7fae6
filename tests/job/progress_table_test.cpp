/*
 * Checks which calls on the progress table count as a change, by writing through its setters and
 * reading back. The version is the common measure: a write that lands raises it by one, and one
 * outside the table leaves it alone. Observer and waiting threads are told of the same writes,
 * from whichever thread they come.
 */
#include "app/job/progress_table.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The indexes sit outside rows 0 to 31 and columns 0 to 3, several of them just past the edge.
TEST(ProgressTable, WritesOutsideTheTableChangeNothing) {
    job::ProgressTable table;
    table.SetText(-1, 0, "x");
    table.SetText(32, 0, "x");
    table.SetText(0, 4, "x");
    table.SetText(0, -1, "x");
    table.SetColour(32, 0xFF);
    table.SetStatus(-1, "x", 0xFF);
    table.ClearRow(99);
    EXPECT_EQ(table.Version(), 0u);
    EXPECT_EQ(table.Text(32, 0), "");
}

TEST(ProgressTable, ObserverSeesStatusAndColourTogether) {
    job::ProgressTable table;
    std::vector<job::ProgressTable::Row> seen;
    // The observer reads the table from inside its own call, so it must not run under a lock that
    // GetRow needs.
    table.SetObserver([&](int row) { seen.push_back(table.GetRow(row)); });
    table.SetStatus(3, "Download Success", 0x00FF0000);
    table.SetText(3, job::ProgressTable::kColumnPercent, "01:02");
    table.SetObserver(nullptr);
    table.SetText(3, job::ProgressTable::kColumnCom, "COM9");

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].cells[job::ProgressTable::kColumnInfo], "Download Success");
    EXPECT_EQ(seen[0].colour, 0x00FF0000u);
    EXPECT_EQ(seen[1].cells[job::ProgressTable::kColumnPercent], "01:02");
    // One status and two texts make 3, although the observer was gone before the last.
    EXPECT_EQ(table.Take().version, 3u);
}

TEST(ProgressTable, WaitForChangeWakesOnAWriteFromAnotherThread) {
    job::ProgressTable table;
    const auto seen = table.Version();
    std::thread writer([&] { table.SetText(0, 0, "01"); });
    // The version was taken before the thread started, so a write that beats the wait still ends
    // it.
    const auto now = table.WaitForChange(seen, 10000);
    writer.join();
    EXPECT_NE(now, seen);
    EXPECT_EQ(table.Text(0, 0), "01");
    // Nothing changes: the wait ends by its time-out.
    EXPECT_EQ(table.WaitForChange(now, 20), now);
}

TEST(ProgressTable, ConcurrentRowsStayTheirOwn) {
    job::ProgressTable table;
    std::vector<std::thread> writers;
    for (int row = 0; row < 8; ++row) {
        writers.emplace_back([&table, row] {
            for (int i = 0; i < 500; ++i) {
                table.SetStatus(row, "row " + std::to_string(row) + " " + std::to_string(i),
                                static_cast<std::uint32_t>(row));
            }
        });
    }
    for (auto& w : writers)
        w.join();
    const auto snapshot = table.Take();
    EXPECT_EQ(snapshot.version, 8u * 500u);
    for (int row = 0; row < 8; ++row) {
        EXPECT_EQ(snapshot.rows[row].cells[job::ProgressTable::kColumnInfo],
                  "row " + std::to_string(row) + " 499");
        EXPECT_EQ(snapshot.rows[row].colour, static_cast<std::uint32_t>(row));
    }
}

}  // namespace
