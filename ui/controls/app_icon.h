#pragma once
// The station's application icon (dialogs, main window, banner), drawn at the usual sizes.

#include <QIcon>

namespace ui {

QIcon ApplicationIcon();

}  // namespace ui
