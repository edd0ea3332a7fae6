/*
 * Shows the tail of one log file and keeps it current by polling. ShowLog stores the path, loads
 * the text once and starts the timer, whose ticks call Reload until the window is hidden. Reload
 * compares what it read with shown_ and touches the text widget only when the two differ.
 */
#include "ui/main_window/position_log_window.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "log/log_tail.h"

namespace ui {

// Qt::Window makes this a window of its own although it has a parent, which still owns it. The
// timer is only configured here; ShowLog starts it.
PositionLogWindow::PositionLogWindow(QWidget* parent)
    : QWidget(parent, Qt::Window),
      title_(new QLabel(this)),
      text_(new QPlainTextEdit(this)),
      open_(new QPushButton(QStringLiteral("Open the whole log"), this)),
      timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("positionLog"));
    text_->setObjectName(QStringLiteral("logText"));
    open_->setObjectName(QStringLiteral("openLog"));
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(title_, 1);
    bottom->addWidget(open_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_, 1);
    layout->addLayout(bottom);
    resize(760, 420);

    connect(open_, &QPushButton::clicked, this, &PositionLogWindow::OpenWholeFile);
    connect(timer_, &QTimer::timeout, this, &PositionLogWindow::Reload);
    timer_->setInterval(500);
}

void PositionLogWindow::ShowLog(int position, const QString& path) {
    path_ = path;
    shown_.clear();
    // position counts from 0 and the title from 1, so position 0 appears as "Pos1 log".
    setWindowTitle(QStringLiteral("Pos%1 log").arg(position + 1));
    title_->setText(path);
    Reload();
    timer_->start();
    show();
    raise();
    activateWindow();
}

void PositionLogWindow::Reload() {
    if (path_.isEmpty())
        return;
    const auto tail = logs::ReadJobLogTail(path_.toStdString(), kTailBytes);
    const QString text = tail ? QString::fromLocal8Bit(tail->data(), static_cast<int>(tail->size()))
                              : QStringLiteral("(the log %1 cannot be read yet)").arg(path_);
    // Setting the same text again would lose the reader's selection and scroll position twice a
    // second.
    if (text == shown_)
        return;
    // Follow the end unless the operator scrolled up to read.
    QScrollBar* bar = text_->verticalScrollBar();
    // Must be read before setPlainText, which changes the bar's range. A text that fits the window
    // has 0 for both values and counts as being at the end.
    const bool atEnd = bar->value() == bar->maximum();
    shown_ = text;
    text_->setPlainText(text);
    if (atEnd)
        bar->setValue(bar->maximum());
}

// A hidden window reads no file; the next ShowLog starts the timer again.
void PositionLogWindow::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

void PositionLogWindow::OpenWholeFile() {
    if (!path_.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(path_));
}

}  // namespace ui
