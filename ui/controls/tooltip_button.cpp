/*
 * Both setters store their value and call Apply, so a text set while the tooltip is off appears
 * once it is enabled.
 */
#include "ui/controls/tooltip_button.h"

namespace ui {

TooltipButton::TooltipButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

void TooltipButton::SetTooltipText(const QString& text) {
    tooltip_ = text;
    Apply();
}

void TooltipButton::EnableTooltip(bool enable) {
    tooltipEnabled_ = enable;
    Apply();
}

void TooltipButton::Apply() {
    setToolTip(tooltipEnabled_ ? tooltip_ : QString());
}

}  // namespace ui
