/*
 * Serves a private copy of the progress rows to Qt's views. Update compares a new snapshot with
 * that copy row by row, replaces the rows that differ and signals them; the views then come back
 * through data for the text, colours and alignment. The table has a fixed size, so rows are never
 * inserted or removed, and changed contents are the only thing to signal.
 */
#include "ui/main_window/progress_model.h"

#include <QBrush>

namespace ui {
namespace {

// Indexed by column, so the order must agree with the column constants of job::ProgressTable and
// with kMinimumChars.
constexpr const char* kHeaders[job::ProgressTable::kColumns] = {"Pos", "COM", "%",
                                                                "Download Information"};

}  // namespace

// Red sits in the lowest byte: 0x00F9F7F0 gives red 240, green 247 and blue 249.
QColor ColourFromColorRef(std::uint32_t colorRef) {
    return QColor(static_cast<int>(colorRef & 0xFF), static_cast<int>((colorRef >> 8) & 0xFF),
                  static_cast<int>((colorRef >> 16) & 0xFF));
}

ProgressModel::ProgressModel(QObject* parent) : QAbstractTableModel(parent) {}

// A valid parent is a cell, and cells of a table have no children, hence 0.
int ProgressModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : job::ProgressTable::kRows;
}

int ProgressModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : job::ProgressTable::kColumns;
}

QColor ProgressModel::RowBackground(int row) {
    return ColourFromColorRef(row % 2 == 0 ? kEvenRowColour : kOddRowColour);
}

Qt::Alignment ProgressModel::ColumnAlignment(int column) {
    const bool centred =
        column == job::ProgressTable::kColumnPos || column == job::ProgressTable::kColumnPercent;
    return (centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter;
}

QVariant ProgressModel::data(const QModelIndex& index, int role) const {
    // Checked before rows_ and cells are indexed, as neither access below checks its range.
    if (!index.isValid() || !job::ProgressTable::IsRow(index.row()) || index.column() < 0 ||
        index.column() >= job::ProgressTable::kColumns) {
        return {};
    }
    const job::ProgressTable::Row& row = rows_[index.row()];
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(row.cells[index.column()]);
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(ColumnAlignment(index.column()));
        case Qt::BackgroundRole:
            return QBrush(RowBackground(index.row()));
        // The same text for whichever column the mouse is over. An empty one returns an invalid
        // value, so no tooltip appears.
        case Qt::ToolTipRole:
            if (row.cells[job::ProgressTable::kColumnInfo].empty())
                return {};
            return QString::fromStdString(row.cells[job::ProgressTable::kColumnInfo]);
        case kProgressRole:
            return row.progress;
        case kJobMarkRole:
            return static_cast<int>(row.job);
        case Qt::ForegroundRole:
            // Only the last column carries the row's colour; the others keep the default.
            if (index.column() == job::ProgressTable::kColumns - 1)
                return QBrush(ColourFromColorRef(row.colour));
            return {};
        default:
            return {};
    }
}

QVariant ProgressModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= job::ProgressTable::kColumns)
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(kHeaders[section]);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(ColumnAlignment(section));
    return {};
}

// Without ItemIsEditable the cells stay read-only in whatever view shows them.
Qt::ItemFlags ProgressModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void ProgressModel::Update(const job::ProgressTable::Snapshot& snapshot) {
    // Stored even if no row differs, because the window compares this number to skip snapshots it
    // has already taken.
    version_ = snapshot.version;
    for (int r = 0; r < job::ProgressTable::kRows; ++r) {
        if (rows_[r] == snapshot.rows[r])
            continue;
        rows_[r] = snapshot.rows[r];
        // Emitted after the row is replaced, since a view may read the new data during the signal.
        // It spans the whole row because colour, progress and tooltip belong to the row, not to
        // one cell.
        emit dataChanged(index(r, 0), index(r, job::ProgressTable::kColumns - 1));
    }
}

}  // namespace ui
