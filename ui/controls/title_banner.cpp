/*
 * Paints a gradient strip with a title and an optional icon, and fits itself into a dialog that is
 * already laid out. Attach makes the room once and then installs the banner as an event filter on
 * the dialog, so later resizes reach Relayout through eventFilter. The setters store their value
 * and ask for a repaint, in which paintEvent reads both.
 */
#include "ui/controls/title_banner.h"

#include <QEvent>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>

namespace ui {

TitleBanner::TitleBanner(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    // paintEvent fills the whole rectangle, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setObjectName(QStringLiteral("TitleBanner"));
}

void TitleBanner::Attach(QWidget* dialog) {
    if (dialog == nullptr || dialog_ == dialog)
        return;
    dialog_ = dialog;
    if (parentWidget() != dialog)
        setParent(dialog);

    if (QLayout* layout = dialog->layout()) {
        QMargins margins = layout->contentsMargins();
        // Adds to the present margin: a layout with 9 pixels at the top ends with 54.
        margins.setTop(margins.top() + kHeight);
        layout->setContentsMargins(margins);
    } else {
        for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // The banner is itself a child by now and must stay at the top; child windows have
            // positions of their own on the screen.
            if (child != this && !child->isWindow())
                child->move(child->x(), child->y() + kHeight);
        }
    }

    const QSize oldMin = dialog->minimumSize();
    const QSize oldMax = dialog->maximumSize();
    // Taken from the old limits, before either changes: a height fixed at 200 must end with both
    // limits at 245.
    const bool fixedHeight = oldMin.height() == oldMax.height();
    if (oldMax.height() < QWIDGETSIZE_MAX) {
        dialog->setMaximumHeight(std::min(QWIDGETSIZE_MAX, oldMax.height() + kHeight));
    }
    if (oldMin.height() > 0 || fixedHeight)
        dialog->setMinimumHeight(oldMin.height() + kHeight);
    dialog->resize(dialog->width(), dialog->height() + kHeight);

    dialog->installEventFilter(this);
    Relayout();
    raise();
    show();
}

void TitleBanner::SetTitle(const QString& title) {
    title_ = title;
    update();
}

void TitleBanner::SetIcon(const QIcon& icon) {
    icon_ = icon;
    update();
}

void TitleBanner::Relayout() {
    if (dialog_ != nullptr)
        setGeometry(0, 0, dialog_->width(), kHeight);
}

bool TitleBanner::eventFilter(QObject* watched, QEvent* event) {
    if (watched == dialog_ && event->type() == QEvent::Resize)
        Relayout();
    // The event is passed on, so the dialog still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void TitleBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0.0, QColor(0x10, 0x3a, 0x78));
    gradient.setColorAt(1.0, QColor(0x8c, 0xb4, 0xe6));
    painter.fillRect(rect(), gradient);
    painter.setPen(QColor(0x0a, 0x24, 0x4c));
    painter.drawLine(0, height() - 1, width(), height() - 1);

    int textLeft = 12;
    if (!icon_.isNull()) {
        const int side = 32;
        icon_.paint(&painter, QRect(8, (height() - side) / 2, side, side));
        // With an icon the text starts at 8 + 32 + 10 = 50 instead of 12.
        textLeft = 8 + side + 10;
    }
    QFont font = painter.font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.25);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(textLeft, 0, width() - textLeft - 8, height()),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, title_);
}

}  // namespace ui
