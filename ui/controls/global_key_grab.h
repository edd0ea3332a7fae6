#pragma once
// A key grabbed for the whole desktop session, so that it reaches this program while another
// application is in front. Only where the session allows it: on X11 (xcb) when no other client
// holds the key. Elsewhere Create returns nothing and the caller makes do with the key while the
// application has the focus.

#include <qnamespace.h>

#include <functional>
#include <memory>

namespace ui {

class GlobalKeyGrab {
  public:
    virtual ~GlobalKeyGrab() = default;

    // Grabs key pressed without modifiers (Caps Lock and Num Lock do not count); onPress runs on
    // the GUI thread at every press. GUI thread only, with a QGuiApplication running.
    static std::unique_ptr<GlobalKeyGrab> Create(Qt::Key key, std::function<void()> onPress);
};

}  // namespace ui
