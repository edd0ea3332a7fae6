#pragma once
// Texts written with mnemonic markers ("&Next", "R&&D") as a label shows them: a single "&"
// disappears (it only marks the key), "&&" is one ampersand.

#include <QString>

namespace ui {

QString PlainFromMnemonic(const QString& text);

}  // namespace ui
