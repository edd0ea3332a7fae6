#pragma once
// The title strip along the top of the station's dialogs: a title and an icon on a gradient,
// 45 pixels high. Attaching it to a dialog moves the dialog's controls down by its height and
// makes the dialog that much taller; afterwards it follows the dialog's width by itself.

#include <QIcon>
#include <QString>
#include <QWidget>

namespace ui {

class TitleBanner : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 45;

    explicit TitleBanner(QWidget* parent = nullptr);

    // Places the banner along the top of dialog (becoming its child). Widgets placed by hand
    // move down by kHeight; a dialog with a layout gets kHeight more top margin instead. The
    // dialog grows by kHeight, its minimum and fixed sizes included. Attaching twice does
    // nothing the second time.
    void Attach(QWidget* dialog);

    void SetTitle(const QString& title);
    QString Title() const { return title_; }
    void SetIcon(const QIcon& icon);
    int Height() const { return kHeight; }

    // Stretches the banner to its dialog's width; runs by itself on every resize.
    void Relayout();

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* dialog_ = nullptr;
    QString title_;
    QIcon icon_;
};

}  // namespace ui
