/*
 * Raises a shown window when its key is pressed. Each FrontHotkey watches its window's show and
 * hide events and enters or leaves one registry shared by the whole process. The registry keeps
 * entries in the order they were added, tries one desktop-wide grab per key, and filters
 * application events while it has entries. A press arriving by either route goes to the entry
 * added last for that key.
 */
#include "ui/controls/front_hotkey.h"

#include "ui/controls/global_key_grab.h"

#include <QApplication>
#include <QKeyEvent>

#include <algorithm>
#include <memory>
#include <vector>

namespace ui {
namespace {

// The shown windows that want the key, last shown at the back. One grab and one application
// filter serve them all, so that a window going away never takes another's key with it.
class HotkeyRegistry : public QObject {
  public:
    static HotkeyRegistry& Instance() {
        // Never deleted, so a FrontHotkey destroyed late in the shutdown can still call Remove.
        static HotkeyRegistry* registry = new HotkeyRegistry;  // lives as long as the process
        return *registry;
    }

    void Add(FrontHotkey* hotkey, Qt::Key key) {
        // Removing first prevents duplicates and moves a hotkey added again to the back, where Top
        // looks first.
        Remove(hotkey);
        entries_.push_back({hotkey, key});
        Update();
    }

    void Remove(FrontHotkey* hotkey) {
        std::erase_if(entries_, [hotkey](const Entry& e) { return e.hotkey == hotkey; });
        Update();
    }

    bool IsGlobal(const FrontHotkey* hotkey) const {
        for (const auto& grab : grabs_) {
            // An entry's grab is null when Create could not take the key, so finding the key in
            // the list is not enough.
            if (grab.grab && Top(grab.key) == hotkey)
                return true;
        }
        return false;
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // The keypad flag only tells where the key sits, so it is ignored. Auto-repeat is left
            // out so that holding the key raises the window once.
            const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
            if (modifiers == Qt::NoModifier && !key->isAutoRepeat()) {
                if (FrontHotkey* top = Top(static_cast<Qt::Key>(key->key()))) {
                    top->BringToFront();
                    return true;
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    struct Entry {
        FrontHotkey* hotkey;
        Qt::Key key;
    };
    struct Grab {
        Qt::Key key;
        std::unique_ptr<GlobalKeyGrab> grab;
    };

    FrontHotkey* Top(Qt::Key key) const {
        // Searches from the back: if A and then B were added for F1, B is returned.
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (it->key == key)
                return it->hotkey;
        }
        return nullptr;
    }

    void Update() {
        // Drop grabs of keys no window wants any more; grab keys newly wanted.
        std::erase_if(grabs_, [this](const Grab& g) { return Top(g.key) == nullptr; });
        for (const Entry& entry : entries_) {
            const bool held = std::any_of(grabs_.begin(), grabs_.end(),
                                          [&](const Grab& g) { return g.key == entry.key; });
            if (held)
                continue;
            const Qt::Key key = entry.key;
            // A null grab is stored too, so a refused key is not requested again while some window
            // still wants it. The callback looks up the top window at press time, as the order may
            // have changed since the grab.
            grabs_.push_back({key, GlobalKeyGrab::Create(key, [this, key] {
                                  if (FrontHotkey* top = Top(key))
                                      top->BringToFront();
                              })});
        }
        const bool wanted = !entries_.empty();
        // Without an application object filtering_ stays false, and a later Update tries again.
        if (wanted && !filtering_ && QCoreApplication::instance() != nullptr) {
            QCoreApplication::instance()->installEventFilter(this);
            filtering_ = true;
        } else if (!wanted && filtering_) {
            if (QCoreApplication::instance() != nullptr) {
                QCoreApplication::instance()->removeEventFilter(this);
            }
            filtering_ = false;
        }
    }

    std::vector<Entry> entries_;
    std::vector<Grab> grabs_;
    bool filtering_ = false;
};

}  // namespace

FrontHotkey::FrontHotkey(QWidget* window, Qt::Key key)
    : QObject(window), window_(window), key_(key) {
    if (window == nullptr)
        return;
    window->installEventFilter(this);
    // A window that is already visible may send no further show event, so it is registered at
    // once.
    if (window->isVisible()) {
        HotkeyRegistry::Instance().Add(this, key_);
        registered_ = true;
    }
}

FrontHotkey::~FrontHotkey() {
    if (registered_)
        HotkeyRegistry::Instance().Remove(this);
}

bool FrontHotkey::IsGlobal() const {
    return registered_ && HotkeyRegistry::Instance().IsGlobal(this);
}

void FrontHotkey::BringToFront() {
    // The QPointer becomes null when the window is destroyed.
    if (window_ == nullptr)
        return;
    if (window_->isMinimized())
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool FrontHotkey::eventFilter(QObject* watched, QEvent* event) {
    // Spontaneous show and hide events are the window being restored or minimised: the key
    // stays, so that it can bring a minimised window back.
    if (watched == window_ && !event->spontaneous()) {
        // Testing registered_ keeps a repeated show from moving the window to the back of the
        // registry again.
        if (event->type() == QEvent::Show && !registered_) {
            HotkeyRegistry::Instance().Add(this, key_);
            registered_ = true;
        } else if (event->type() == QEvent::Hide && registered_) {
            HotkeyRegistry::Instance().Remove(this);
            registered_ = false;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace ui
