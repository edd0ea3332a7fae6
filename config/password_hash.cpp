#include "config/password_hash.h"

#include <sodium.h>

#include <QString>

#include <cstdio>
#include <string>

namespace config {
namespace {

bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Letter case is folded the same way for hashing and for the plain comparison, so a plain
// password that matched keeps matching after it was rewritten hashed.
std::string FoldCase(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .toLower()
        .toStdString();
}

// Overwrites a copy of the password before its memory is given back.
struct WipedText {
    std::string text;
    ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

void WipeText(std::string& text) {
    sodium_memzero(text.data(), text.size());
    text.clear();
}

PasswordHashCost DefaultPasswordHashCost() {
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordHashCost MinimumPasswordHashCost() {
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

bool IsHashedPassword(std::string_view stored) {
    return stored.starts_with("$argon2");
}

std::optional<std::string> StoredPasswordForm(std::string_view password, PasswordHashCost cost) {
    if (password.empty())
        return std::string();
    if (!SodiumReady())
        return std::nullopt;
    WipedText folded{FoldCase(password)};
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, folded.text.data(), folded.text.size(), cost.opsLimit,
                              cost.memLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return std::nullopt;
    }
    return std::string(out);
}

bool HashCostAcceptable(std::string_view stored) {
    // "$argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash>"
    const std::size_t at = stored.find("$m=");
    if (at == std::string_view::npos)
        return false;
    unsigned long long memoryKiB = 0;
    unsigned long long passes = 0;
    unsigned long long lanes = 0;
    const std::string params(stored.substr(at + 1, 64));
    char end = 0;
    if (std::sscanf(params.c_str(), "m=%llu,t=%llu,p=%llu%c", &memoryKiB, &passes, &lanes, &end) !=
            4 ||
        end != '$')
        return false;
    const PasswordHashCost written = DefaultPasswordHashCost();
    return lanes == 1 && passes <= kMaxCostFactor * written.opsLimit &&
           memoryKiB <= kMaxCostFactor * (written.memLimit / 1024);
}

PasswordMatch CheckPassword(std::string_view stored, std::string_view typed) {
    if (stored.empty())
        return PasswordMatch::kNoMatch;
    WipedText folded{FoldCase(typed)};
    if (IsHashedPassword(stored)) {
        // A planted hash with a huge cost would make this check run for hours.
        if (!SodiumReady() || !HashCostAcceptable(stored))
            return PasswordMatch::kNoMatch;
        const std::string hash(stored);  // crypto_pwhash_str_verify wants a zero-terminated text
        return crypto_pwhash_str_verify(hash.c_str(), folded.text.data(), folded.text.size()) == 0
                   ? PasswordMatch::kMatch
                   : PasswordMatch::kNoMatch;
    }
    WipedText plain{FoldCase(stored)};
    if (plain.text.size() != folded.text.size())
        return PasswordMatch::kNoMatch;
    return sodium_memcmp(plain.text.data(), folded.text.data(), plain.text.size()) == 0
               ? PasswordMatch::kPlainMatch
               : PasswordMatch::kNoMatch;
}

}  // namespace config
