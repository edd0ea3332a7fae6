/*
 * Checks a typed password against the stored one, replaces a plain stored one by its hash once it
 * was typed right, and stores new ones. The settings are read anew for each check, and
 * config.password changes only after a match with a hashed text or a successful write.
 */
#include "config/password_check.h"

#include <optional>
#include <string>

#include "config/password_hash.h"
#include "config/settings_store.h"

namespace config {
namespace {

// The stored text, wiped when it goes: it may be a plain password.
struct StoredText {
    std::string text;
    explicit StoredText(const SettingsStore& settings) : text(settings.Read(kPasswordValue)) {}
    StoredText(const StoredText&) = delete;
    StoredText& operator=(const StoredText&) = delete;
    ~StoredText() { WipeText(text); }
};

}  // namespace

const char* PasswordCheckText(PasswordCheck check) {
    switch (check) {
        case PasswordCheck::kEmpty:
            return "Old password is empty";
        case PasswordCheck::kWrong:
            return "Password Error";
        case PasswordCheck::kNoneStored:
        case PasswordCheck::kRight:
            break;
    }
    return "";
}

bool PasswordIsSet(const SettingsStore& settings) {
    const StoredText stored(settings);
    return !stored.text.empty();
}

PasswordCheck CheckStoredPassword(DownloadConfig& config, const SettingsStore& settings,
                                  std::string_view typed) {
    const StoredText stored(settings);
    // Tested before the typed text, so an empty entry with no password set gives kNoneStored, not
    // kEmpty.
    if (stored.text.empty())
        return PasswordCheck::kNoneStored;
    if (typed.empty())
        return PasswordCheck::kEmpty;
    switch (CheckPassword(stored.text, typed)) {
        case PasswordMatch::kNoMatch:
            return PasswordCheck::kWrong;
        // CheckPassword gives kMatch only for a stored text that is already hashed, so it can be
        // taken over as it is.
        case PasswordMatch::kMatch:
            config.password = stored.text;
            return PasswordCheck::kRight;
        case PasswordMatch::kPlainMatch:
            // Typed right: from now on only its hashed form is kept. Should hashing fail (out
            // of memory) the plain one stays and the check still passes.
            if (std::optional<std::string> hashed = StoredPasswordForm(typed)) {
                if (settings.Write(kSettingKey, kPasswordValue, *hashed))
                    config.password = *hashed;
            }
            return PasswordCheck::kRight;
    }
    // Reached only by a value outside the enumeration, which counts as a refusal.
    return PasswordCheck::kWrong;
}

bool StorePassword(DownloadConfig& config, const SettingsStore& settings,
                   std::string_view password) {
    std::optional<std::string> hashed = StoredPasswordForm(password);
    // The write comes before the assignment, so a failure leaves config.password as it was. An
    // empty password gives an empty text, not nullopt, and is written too; PasswordIsSet is false
    // from then on.
    if (!hashed || !settings.Write(kSettingKey, kPasswordValue, *hashed))
        return false;
    config.password = *hashed;
    return true;
}

}  // namespace config
