#pragma once
// The stored form of the manufacture-mode password: an Argon2id hash (libsodium's
// crypto_pwhash_str: algorithm, parameters, salt and hash in one text) of the password with its
// letters folded to lower case, so that a password typed in another letter case still matches.
// A stored text that does not start with "$argon2" is a plain password left by an earlier
// installation; it still matches (ignoring case) and the caller rewrites it hashed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// Work factors of the hash. The default is libsodium's interactive level; tests may pass the
// minimum to stay fast. Verification always uses the factors recorded in the stored text.
struct PasswordHashCost {
    unsigned long long opsLimit;
    std::size_t memLimit;
};
PasswordHashCost DefaultPasswordHashCost();
PasswordHashCost MinimumPasswordHashCost();

// True when the stored text is in the hashed form.
bool IsHashedPassword(std::string_view stored);

// The stored form of a new password: empty for an empty password (meaning none set), else the
// hash with a fresh salt. Nothing when hashing failed (out of memory).
std::optional<std::string> StoredPasswordForm(std::string_view password,
                                              PasswordHashCost cost = DefaultPasswordHashCost());

// A stored hash may cost at most this many times the work factors the program writes; a
// dearer one is refused as invalid.
inline constexpr unsigned long long kMaxCostFactor = 4;
// Whether the stored hash names one lane and work factors within kMaxCostFactor.
bool HashCostAcceptable(std::string_view stored);

// Overwrites the text's bytes, then empties it (for a plain password once it is done with).
void WipeText(std::string& text);

enum class PasswordMatch {
    kNoMatch,
    kMatch,       // the stored text is a hash and the password gives it
    kPlainMatch,  // the stored text is a plain password equal ignoring case: rewrite it hashed
};

// Compares a typed password with a stored one. An empty stored text matches nothing, nor does a
// hash whose cost is not acceptable.
PasswordMatch CheckPassword(std::string_view stored, std::string_view typed);

}  // namespace config
