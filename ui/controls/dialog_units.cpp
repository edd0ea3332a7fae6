/*
 * Converts font-relative units to pixels. The constructor measures the font once; the conversions
 * scale by those two sizes and round to the nearest pixel. Place the controls before asking for
 * the dialog size, which depends on their geometry.
 */
#include "ui/controls/dialog_units.h"

#include <QFontMetrics>
#include <QWidget>

#include <algorithm>

namespace ui {

DialogUnits::DialogUnits(const QFont& font) {
    QFontMetrics metrics(font);
    // The average over the alphabet, as dialog templates measure it.
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Averages 52 letters with rounding: an advance of 364 gives (14 + 1) / 2 = 7.
    baseX_ = std::max(1, (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2);
    baseY_ = std::max(1, metrics.height());
}

// Adding half the divisor rounds: 5 units at baseX_ 7 give 37 / 4 = 9.
int DialogUnits::X(int units) const {
    return (units * baseX_ + 2) / 4;
}
int DialogUnits::Y(int units) const {
    return (units * baseY_ + 4) / 8;
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
    return QRect(X(x), Y(y), X(width), Y(height));
}

QSize DialogUnits::Size(int width, int height) const {
    return QSize(X(width), Y(height));
}

void DialogUnits::PlaceText(QWidget* control, int x, int y, int width, int height) const {
    QRect rect = Rect(x, y, width, height);
    rect.setWidth(std::max(rect.width(), control->sizeHint().width()));
    control->setGeometry(rect);
}

QSize DialogUnits::DialogSize(const QWidget* dialog, int width, int height, int margin) const {
    QSize size = Size(width, height);
    for (const QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isWindow())
            continue;
        // QRect's right() is x + width - 1, hence the added 1.
        size = size.expandedTo(QSize(child->geometry().right() + 1 + X(margin),
                                     child->geometry().bottom() + 1 + Y(margin)));
    }
    return size;
}

}  // namespace ui
