/*
 * Grabs a function key on the root window of an X screen and runs a callback when it is pressed.
 * Create turns the Qt key into a keysym and then a key code, and returns null as soon as a step
 * fails. When all lock-state variants are granted, a native event filter picks the matching
 * presses out of the application's events. The destructor undoes whatever was installed or
 * grabbed, even after a partial failure.
 */
#include "ui/controls/global_key_grab.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace ui {
namespace {

constexpr xcb_keysym_t kKeysymF1 = 0xffbe;  // XK_F1; F2.. follow in order
constexpr uint16_t kLockMask = XCB_MOD_MASK_LOCK;
constexpr uint16_t kNumLockMask = XCB_MOD_MASK_2;
// The grab must hold whatever the state of Caps Lock and Num Lock.
constexpr uint16_t kLockCombinations[] = {0, kLockMask, kNumLockMask, kLockMask | kNumLockMask};

// Both numberings run in the same order, so the offset carries over: F3 is 2 past F1 and gives
// 0xffc0. Keys outside F1 to F35 are refused.
bool ToKeysym(Qt::Key key, xcb_keysym_t* keysym) {
    if (key < Qt::Key_F1 || key > Qt::Key_F35)
        return false;
    *keysym = kKeysymF1 + static_cast<xcb_keysym_t>(key - Qt::Key_F1);
    return true;
}

// The first key code whose unshifted symbol is keysym, or 0.
xcb_keycode_t FindKeycode(xcb_connection_t* connection, xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // Both ends count: codes 8 to 255 make 248.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
    if (reply == nullptr)
        return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int perCode = reply->keysyms_per_keycode;
    xcb_keycode_t found = 0;
    // The table holds perCode symbols for each key code, the unshifted one first: with perCode 7,
    // i = 2 reads syms[14].
    for (int i = 0; perCode > 0 && i < count && found == 0; ++i) {
        if (syms[i * perCode] == keysym)
            found = static_cast<xcb_keycode_t>(setup->min_keycode + i);
    }
    // The reply is freed only now because syms points into it; xcb replies are released with free.
    std::free(reply);
    return found;
}

class XcbKeyGrab : public GlobalKeyGrab, public QAbstractNativeEventFilter {
  public:
    // The connection is borrowed from Qt and is not closed here.
    XcbKeyGrab(xcb_connection_t* connection, xcb_window_t root, xcb_keycode_t keycode,
               std::function<void()> onPress)
        : connection_(connection), root_(root), keycode_(keycode), onPress_(std::move(onPress)) {}

    ~XcbKeyGrab() override {
        if (installed_)
            QCoreApplication::instance()->removeNativeEventFilter(this);
        for (uint16_t modifiers : grabbed_) {
            xcb_ungrab_key(connection_, keycode_, root_, modifiers);
        }
        // Sends the buffered ungrab requests now, so the key does not stay held until some later
        // flush.
        xcb_flush(connection_);
    }

    // False when another client holds the key.
    bool Grab() {
        // All requests go out before the first check waits for an answer.
        std::vector<xcb_void_cookie_t> cookies;
        for (uint16_t modifiers : kLockCombinations) {
            cookies.push_back(xcb_grab_key_checked(connection_, 1, root_, modifiers, keycode_,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        bool ok = true;
        // Checking goes on after a failure, so that grabbed_ lists exactly the variants the
        // destructor must release.
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            if (xcb_generic_error_t* error = xcb_request_check(connection_, cookies[i])) {
                std::free(error);
                ok = false;
            } else {
                grabbed_.push_back(kLockCombinations[i]);
            }
        }
        if (!ok)
            return false;
        QCoreApplication::instance()->installNativeEventFilter(this);
        installed_ = true;
        return true;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The mask removes the top bit, which marks events sent by another client.
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS)
            return false;
        auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
        if (press->detail != keycode_)
            return false;
        // The low eight bits of state are modifiers and the higher ones mouse buttons. Shift or
        // Control rejects the press; the two locks do not.
        if ((press->state & ~(kLockMask | kNumLockMask) & 0xff) != 0)
            return false;
        onPress_();
        // Returning true stops Qt from handling this press further.
        return true;
    }

  private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_keycode_t keycode_;
    std::function<void()> onPress_;
    std::vector<uint16_t> grabbed_;
    bool installed_ = false;
};

}  // namespace

std::unique_ptr<GlobalKeyGrab> GlobalKeyGrab::Create(Qt::Key key, std::function<void()> onPress) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr)
        return nullptr;
    // This interface is null when Qt runs on another platform plugin, such as Wayland.
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr)
        return nullptr;
    xcb_keysym_t keysym = 0;
    if (!ToKeysym(key, &keysym))
        return nullptr;
    xcb_connection_t* connection = x11->connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr)
        return nullptr;
    const xcb_keycode_t keycode = FindKeycode(connection, keysym);
    if (keycode == 0)
        return nullptr;
    auto grab = std::make_unique<XcbKeyGrab>(connection, screen->root, keycode, std::move(onPress));
    // Returning here destroys grab, which releases the variants already granted.
    if (!grab->Grab())
        return nullptr;
    return grab;
}

}  // namespace ui
