#pragma once
// The % column of the progress list as a bar of the row's whole job: it fills with the job's
// share of the load (ProgressModel::kProgressRole) and never empties while the job runs. Inside
// it, the whole job's percentage while the job runs, the cell's own text (the elapsed time)
// once it has ended. A row without a job draws its text as before.

#include <QStyledItemDelegate>

namespace ui {

class ProgressBarDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // What the bar of index shows inside: "37%" while running, the cell text after.
    static QString BarText(const QModelIndex& index);
};

}  // namespace ui
