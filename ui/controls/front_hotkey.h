#pragma once
// A key (F1, no modifiers) that brings a window to the front while the window is shown. The key
// is grabbed for the whole desktop where the session allows (X11); elsewhere it works while any
// window of this application has the focus. When several such windows are shown, the one shown
// last comes to the front. GUI thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace ui {

class FrontHotkey : public QObject {
    Q_OBJECT
  public:
    explicit FrontHotkey(QWidget* window, Qt::Key key = Qt::Key_F1);
    ~FrontHotkey() override;

    // True while the key is grabbed for the whole desktop on this window's behalf.
    bool IsGlobal() const;
    // Brings the window to the front: restored if minimised, raised and activated.
    void BringToFront();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QWidget> window_;
    Qt::Key key_;
    bool registered_ = false;
};

}  // namespace ui
