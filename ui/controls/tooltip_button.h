#pragma once
// A push button of the station's dialogs: the text keeps Qt's mnemonic meaning ("&S" underlines
// S, "&&" shows one ampersand), an optional icon, and a tooltip that shows even while the
// button is disabled, so the operator can read what a greyed-out command would do.

#include <QPushButton>
#include <QString>

namespace ui {

class TooltipButton : public QPushButton {
    Q_OBJECT
  public:
    explicit TooltipButton(const QString& text, QWidget* parent = nullptr);

    void SetTooltipText(const QString& text);
    QString TooltipText() const { return tooltip_; }
    // Switches the tooltip off and on again without forgetting its text.
    void EnableTooltip(bool enable);
    bool TooltipEnabled() const { return tooltipEnabled_; }

  private:
    void Apply();

    QString tooltip_;
    bool tooltipEnabled_ = true;
};

}  // namespace ui
