#pragma once
// A position's log at a click: a window above the main window with the tail of the position's
// log for its latest job, followed live while the job writes, and a button that opens the
// whole file in the desktop's text viewer.

#include <QString>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace ui {

class PositionLogWindow : public QWidget {
    Q_OBJECT
  public:
    // The part of the file read for the tail.
    static constexpr std::size_t kTailBytes = 64 * 1024;

    explicit PositionLogWindow(QWidget* parent);

    // Shows the log of position (an index) at path, and follows it while the window is open.
    void ShowLog(int position, const QString& path);

    QString Path() const { return path_; }
    QPlainTextEdit* Text() const { return text_; }
    QPushButton* OpenButton() const { return open_; }
    // Reads the file again now (otherwise twice a second).
    void Reload();

  protected:
    void hideEvent(QHideEvent* event) override;

  private:
    void OpenWholeFile();

    QString path_;
    QLabel* title_;
    QPlainTextEdit* text_;
    QPushButton* open_;
    QTimer* timer_;
    QString shown_;
};

}  // namespace ui
