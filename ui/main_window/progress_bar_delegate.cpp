/*
 * Paints a cell either as ordinary text or as a progress bar, depending on the progress value the
 * model gives for its row. For a bar, paint has the style draw the item's background without its
 * text and then the bar on top, with the label that BarText chooses.
 */
#include "ui/main_window/progress_bar_delegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionProgressBar>

#include "app/job/progress_table.h"
#include "ui/main_window/progress_model.h"

namespace ui {

QString ProgressBarDelegate::BarText(const QModelIndex& index) {
    const int progress = index.data(ProgressModel::kProgressRole).toInt();
    const auto mark =
        static_cast<job::ProgressTable::JobMark>(index.data(ProgressModel::kJobMarkRole).toInt());
    // Thousandths become whole percent by cutting off the rest: 375 shows "37%", and 999 still
    // shows "99%".
    if (mark == job::ProgressTable::JobMark::kRunning)
        return QStringLiteral("%1%").arg(progress / 10);
    return index.data(Qt::DisplayRole).toString();
}

void ProgressBarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const QVariant progress = index.data(ProgressModel::kProgressRole);
    // The model reports -1 for a row without a job, which gets the normal text cell.
    if (!progress.isValid() || progress.toInt() < 0) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The row's background and selection first, then the bar inset by a pixel or two.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // The text is cleared after initStyleOption, which fills it from the model; otherwise it would
    // be drawn beneath the bar.
    background.text.clear();
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(2, 2, -2, -2);
    bar.state = option.state | QStyle::State_Horizontal;
    bar.direction = option.direction;
    bar.fontMetrics = option.fontMetrics;
    bar.palette = option.palette;
    bar.minimum = 0;
    // The same scale as kProgressRole, so the value goes in unconverted.
    bar.maximum = 1000;
    bar.progress = progress.toInt();
    bar.text = BarText(index);
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
}

}  // namespace ui
