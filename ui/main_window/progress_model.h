#pragma once
// The progress list's contents on the GUI thread: a copy of the station's job::ProgressTable (32
// rows of "Pos", "COM", "%", "Download Information" and a colour per row) as a Qt model. The
// alternating row backgrounds, the coloured last column and the row's tooltip (its whole
// "Download Information", which a narrow window may cut) are the model's, so every view of it
// draws the rows alike.

#include <QAbstractTableModel>
#include <QColor>

#include <array>
#include <cstdint>

#include "app/job/progress_table.h"

namespace ui {

// A Windows colour value (0x00BBGGRR) as a Qt colour.
QColor ColourFromColorRef(std::uint32_t colorRef);

class ProgressModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    // Background of rows 0, 2, 4, ... and of rows 1, 3, 5, ... (Windows colour values).
    static constexpr std::uint32_t kEvenRowColour = 0x00F9F7F0;
    static constexpr std::uint32_t kOddRowColour = 0x00EFE8E5;
    // Minimum width of each column, in characters.
    static constexpr std::array<int, job::ProgressTable::kColumns> kMinimumChars = {2, 16, 8, 20};

    // The row's whole-job progress in thousandths (-1 without a job) and its
    // job::ProgressTable::JobMark as an int, for every column.
    static constexpr int kProgressRole = Qt::UserRole + 1;
    static constexpr int kJobMarkRole = Qt::UserRole + 2;

    explicit ProgressModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Takes the rows of snapshot; rows that changed are reported to the views.
    void Update(const job::ProgressTable::Snapshot& snapshot);
    const job::ProgressTable::Row& Row(int row) const { return rows_[row]; }
    std::uint64_t Version() const { return version_; }

    static QColor RowBackground(int row);
    static Qt::Alignment ColumnAlignment(int column);

  private:
    std::array<job::ProgressTable::Row, job::ProgressTable::kRows> rows_{};
    std::uint64_t version_ = 0;
};

}  // namespace ui
