#include "ui/main_window/progress_model.h"

#include <QBrush>

namespace ui {
namespace {

constexpr const char* kHeaders[ProgressTable::kColumns] = {"Pos", "COM", "%",
                                                           "Download Information"};

}  // namespace

QColor ColourFromColorRef(std::uint32_t colorRef) {
    return QColor(static_cast<int>(colorRef & 0xFF), static_cast<int>((colorRef >> 8) & 0xFF),
                  static_cast<int>((colorRef >> 16) & 0xFF));
}

ProgressModel::ProgressModel(QObject* parent) : QAbstractTableModel(parent) {}

int ProgressModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ProgressTable::kRows;
}

int ProgressModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ProgressTable::kColumns;
}

QColor ProgressModel::RowBackground(int row) {
    return ColourFromColorRef(row % 2 == 0 ? kEvenRowColour : kOddRowColour);
}

Qt::Alignment ProgressModel::ColumnAlignment(int column) {
    const bool centred =
        column == ProgressTable::kColumnPos || column == ProgressTable::kColumnPercent;
    return (centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter;
}

QVariant ProgressModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || !ProgressTable::IsRow(index.row()) || index.column() < 0 ||
        index.column() >= ProgressTable::kColumns) {
        return {};
    }
    const ProgressTable::Row& row = rows_[index.row()];
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(row.cells[index.column()]);
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(ColumnAlignment(index.column()));
        case Qt::BackgroundRole:
            return QBrush(RowBackground(index.row()));
        case Qt::ToolTipRole:
            if (row.cells[ProgressTable::kColumnInfo].empty())
                return {};
            return QString::fromStdString(row.cells[ProgressTable::kColumnInfo]);
        case kProgressRole:
            return row.progress;
        case kJobMarkRole:
            return static_cast<int>(row.job);
        case Qt::ForegroundRole:
            // Only the last column carries the row's colour; the others keep the default.
            if (index.column() == ProgressTable::kColumns - 1)
                return QBrush(ColourFromColorRef(row.colour));
            return {};
        default:
            return {};
    }
}

QVariant ProgressModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= ProgressTable::kColumns)
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(kHeaders[section]);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(ColumnAlignment(section));
    return {};
}

Qt::ItemFlags ProgressModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void ProgressModel::Update(const ProgressTable::Snapshot& snapshot) {
    version_ = snapshot.version;
    for (int r = 0; r < ProgressTable::kRows; ++r) {
        if (rows_[r] == snapshot.rows[r])
            continue;
        rows_[r] = snapshot.rows[r];
        emit dataChanged(index(r, 0), index(r, ProgressTable::kColumns - 1));
    }
}

}  // namespace ui
