/*
 * Drops mnemonic markers in one pass from left to right, so "&R&&D" becomes "R&D" and a lone "&"
 * at the end vanishes.
 */
#include "ui/controls/mnemonic_text.h"

namespace ui {

QString PlainFromMnemonic(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            if (i + 1 < text.size() && text[i + 1] == u'&') {
                out += u'&';
                ++i;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace ui
