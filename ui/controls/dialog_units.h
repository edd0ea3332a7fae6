#pragma once
// Dialog units: the font-relative coordinates the station's dialog layouts are given in. One
// horizontal unit is a quarter of the font's average character width, one vertical unit an
// eighth of its height, so a dialog keeps its proportions with any font and screen.

#include <QFont>
#include <QRect>
#include <QSize>

class QWidget;

namespace ui {

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);

    int X(int units) const;
    int Y(int units) const;
    QRect Rect(int x, int y, int width, int height) const;
    QSize Size(int width, int height) const;

    // Places a control with a text of its own (label, check box, radio button) at the rectangle
    // given in units, wider when the font needs more room for its text.
    void PlaceText(QWidget* control, int x, int y, int width, int height) const;
    // The size of a dialog of width x height units, grown where a control placed with
    // PlaceText reaches closer than margin units to its right or bottom edge.
    QSize DialogSize(const QWidget* dialog, int width, int height, int margin = 4) const;

  private:
    int baseX_;  // average character width in pixels
    int baseY_;  // character height in pixels
};

}  // namespace ui
