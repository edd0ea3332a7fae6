/*
 * Grabs nothing: Create returns null for every key.
 */
#include "ui/controls/global_key_grab.h"

namespace ui {

std::unique_ptr<GlobalKeyGrab> GlobalKeyGrab::Create(Qt::Key, std::function<void()>) {
    return nullptr;
}

}  // namespace ui
