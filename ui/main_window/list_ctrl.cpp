/*
 * Sets up a table view whose column widths come from one calculation instead of the user's mouse.
 * The constructor attaches the custom header first, because both width methods ask it for the room
 * its titles need. ApplyColumnWidths then sizes the columns from left to right and leaves the last
 * for the end, since that one takes what the others leave of the viewport. It runs again on each
 * resize and does nothing without a model.
 */
#include "ui/main_window/list_ctrl.h"

#include <QMouseEvent>
#include <QResizeEvent>
#include <QStyle>

#include <algorithm>

#include "app/job/progress_table.h"

#include "ui/main_window/progress_bar_delegate.h"
#include "ui/main_window/progress_model.h"

namespace ui {

CMyHeaderCtrl::CMyHeaderCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionResizeMode(QHeaderView::Fixed);
    setSectionsMovable(false);
    // No sorting and no column selection by clicking a section.
    setSectionsClickable(false);
    setHighlightSections(false);
    setStretchLastSection(false);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

// sectionSizeFromContents is protected in QHeaderView, so the list can reach it only through this
// method.
int CMyHeaderCtrl::SectionTextWidth(int section) const {
    return sectionSizeFromContents(section).width();
}

// The base handler runs first because it may set the resize cursor on the viewport; unsetting it
// beforehand would have no effect.
void CMyHeaderCtrl::mouseMoveEvent(QMouseEvent* event) {
    QHeaderView::mouseMoveEvent(event);
    // A divider under the mouse never turns the cursor into the resize arrows.
    if (viewport()->testAttribute(Qt::WA_SetCursor))
        viewport()->unsetCursor();
}

void CMyHeaderCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    // A double-click on a divider would size the column to its contents.
    event->accept();
}

CMyListCtrl::CMyListCtrl(QWidget* parent) : QTableView(parent) {
    SetUpList();
}

void CMyListCtrl::SetUpList() {
    if (!headerAttached_) {
        header_ = new CMyHeaderCtrl(this);
        setHorizontalHeader(header_);
        headerAttached_ = true;
    }
    setShowGrid(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSortingEnabled(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextElideMode(Qt::ElideRight);
    // A view does not take ownership of its delegate, so the list is passed as the parent that
    // deletes it.
    setItemDelegateForColumn(job::ProgressTable::kColumnPercent, new ProgressBarDelegate(this));

    QPalette colours = palette();
    colours.setColor(QPalette::Base, colours.color(QPalette::Button));
    setPalette(colours);
}

// column indexes kMinimumChars unchecked, so it must lie between 0 and kColumns - 1. Column 0 has
// a minimum of 2 and is therefore at least as wide as "1111".
int CMyListCtrl::ColumnWidthByRule(int column) const {
    const QFontMetrics metrics(font());
    const int minimumChars = ProgressModel::kMinimumChars[static_cast<std::size_t>(column)];
    const int byMinimum = metrics.horizontalAdvance(QString(minimumChars + 2, QLatin1Char('1')));

    // A cell's text sits inside a margin on either side, and the grid line takes a pixel.
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    int byContents = 0;
    if (QAbstractItemModel* m = model()) {
        // If the style's margin is 2, margin is 3 and a text of 40 pixels asks for 40 + 6 + 1 =
        // 47.
        for (int row = 0; row < m->rowCount(); ++row) {
            const QString text = m->index(row, column).data(Qt::DisplayRole).toString();
            if (!text.isEmpty())
                byContents = std::max(byContents, metrics.horizontalAdvance(text) + 2 * margin + 1);
        }
    }
    const int byHeader = std::max(byContents, header_->SectionTextWidth(column));
    return std::max({byMinimum, byContents, byHeader});
}

// Reads the widths the other columns have now, so they must be set first.
int CMyListCtrl::LastColumnWidth() const {
    const int last = job::ProgressTable::kColumns - 1;
    const QFontMetrics metrics(font());
    const int minimumChars = ProgressModel::kMinimumChars[static_cast<std::size_t>(last)];
    const int byMinimum =
        std::max(metrics.horizontalAdvance(QString(minimumChars + 2, QLatin1Char('1'))),
                 header_->SectionTextWidth(last));
    int others = 0;
    for (int column = 0; column < last; ++column)
        others += columnWidth(column);
    // With a viewport of 620 and 300 taken by the others the result is 320. Cell texts are not
    // measured here.
    return std::max(byMinimum, viewport()->width() - others);
}

void CMyListCtrl::ApplyColumnWidths() {
    if (model() == nullptr)
        return;
    const int last = model()->columnCount() - 1;
    for (int column = 0; column < last; ++column)
        setColumnWidth(column, ColumnWidthByRule(column));
    if (last >= 0)
        setColumnWidth(last, LastColumnWidth());
}

void CMyListCtrl::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    // The viewport's width changes with the list's and with the vertical scroll bar.
    ApplyColumnWidths();
}

}  // namespace ui
