// Any settings file (hand-edited, planted, left by an older version): every value reads as a
// text, and the stored password is judged without an endless check.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <QDir>
#include <QSettings>

#include "config/password_hash.h"
#include "config/settings_store.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(fuzz::ScratchFolder()));
        QDir().mkpath(QString::fromStdString(fuzz::ScratchFolder() + "/VELTRA"));
        return true;
    }();
    (void)ready;
    std::ofstream(fuzz::ScratchFolder() + "/VELTRA/VARNEK01.conf",
                  std::ios::binary | std::ios::trunc)
        << std::string(reinterpret_cast<const char*>(data), size);
    const config::SettingsStore settings("VARNEK01");
    for (const char* name : {config::kUserValue, config::kXmlFileValue, config::kImageRootValue})
        settings.Read(name);
    std::string stored = settings.Read(config::kPasswordValue);
    // A hash within the accepted cost still takes up to seconds to check, and that check is
    // libsodium's; every other stored text must be judged at once.
    if (!config::IsHashedPassword(stored) || !config::HashCostAcceptable(stored))
        config::CheckPassword(stored, "Secret1");
    config::WipeText(stored);
    return 0;
}
