/*
 * Paints the icon in code on a grid of 32 units and gathers five pixel sizes in one QIcon. Each
 * size is drawn from the shapes afresh, not scaled from another bitmap. A GUI application object
 * must exist first, because QPixmap needs one.
 */
#include "ui/controls/app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace ui {
namespace {

// A phone with a download arrow.
QPixmap Draw(int side) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Converts grid units to pixels: at side 16 it is 0.5, so the body measures 9 by 14 pixels.
    const qreal s = side / 32.0;

    QRectF body(7 * s, 2 * s, 18 * s, 28 * s);
    QLinearGradient shell(body.topLeft(), body.bottomRight());
    shell.setColorAt(0, QColor(0x3a, 0x5f, 0x9e));
    shell.setColorAt(1, QColor(0x12, 0x2a, 0x55));
    // The outline is at least one pixel wide, where side 16 would give 0.5.
    p.setPen(QPen(QColor(0x0b, 0x1a, 0x33), std::max(1.0, s)));
    p.setBrush(shell);
    p.drawRoundedRect(body, 3 * s, 3 * s);

    QRectF screen(9.5 * s, 5 * s, 13 * s, 19 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xd8, 0xec, 0xff));
    p.drawRect(screen);

    QPainterPath arrow;
    arrow.moveTo(14 * s, 7 * s);
    arrow.lineTo(18 * s, 7 * s);
    arrow.lineTo(18 * s, 14 * s);
    arrow.lineTo(21 * s, 14 * s);
    arrow.lineTo(16 * s, 21 * s);
    arrow.lineTo(11 * s, 14 * s);
    arrow.lineTo(14 * s, 14 * s);
    arrow.closeSubpath();
    p.setBrush(QColor(0x1f, 0x9d, 0x3a));
    p.drawPath(arrow);

    p.setBrush(QColor(0xd8, 0xec, 0xff));
    p.drawEllipse(QPointF(16 * s, 27 * s), 1.3 * s, 1.3 * s);
    return pixmap;
}

}  // namespace

QIcon ApplicationIcon() {
    // Built afresh each time: a pixmap must not outlive the application object.
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64})
        icon.addPixmap(Draw(side));
    return icon;
}

}  // namespace ui
