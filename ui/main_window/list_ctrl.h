#pragma once
// The progress list of the main window: a report view of 32 rows and 4 columns with grid lines,
// full-row selection, the button-face background and the alternating row colours of
// ProgressModel. Its header cannot be used to resize, sort or select columns: the widths
// follow the column-width rule alone (ApplyColumnWidths), and the header never changes the
// mouse cursor and ignores double-clicks. The % column draws each row's job as a bar
// (ProgressBarDelegate).

#include <QHeaderView>
#include <QTableView>

namespace ui {

class CMyHeaderCtrl : public QHeaderView {
    Q_OBJECT
  public:
    explicit CMyHeaderCtrl(QWidget* parent = nullptr);

    // The width the header needs to show the section's text.
    int SectionTextWidth(int section) const;

  protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class CMyListCtrl : public QTableView {
    Q_OBJECT
  public:
    explicit CMyListCtrl(QWidget* parent = nullptr);

    CMyHeaderCtrl* Header() const { return header_; }

    // Sets each column but the last to the largest of: the width of n + 2 digit-one
    // characters (n the column's minimum in characters), the width of its widest cell, and
    // that or the header's text, whichever is wider. The last column takes the rest of the
    // list's width (at least its minimum and header), so no horizontal scroll bar is ever
    // needed; a text it cannot hold is cut with "..." and shows whole as the row's tooltip.
    void ApplyColumnWidths();
    // The width the rule above gives a column but the last.
    int ColumnWidthByRule(int column) const;
    // The last column's width: the room left of the viewport, or its minimum.
    int LastColumnWidth() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    // Runs once: attaches the header, switches on grid and full-row selection, paints the
    // empty part of the list in the button-face colour.
    void SetUpList();

    CMyHeaderCtrl* header_ = nullptr;
    bool headerAttached_ = false;
};

}  // namespace ui
