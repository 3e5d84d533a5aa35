/*
 * Stores and checks user passwords as PBKDF2-HMAC-SHA256 strings of the form PasswordHashMarker
 * followed by "<n>$<salt>$<hash>", with salt and hash in base64, while still accepting 20-byte
 * SHA-1 values. PasswordMatches picks the scheme from the stored value's length and form, and
 * CheckPassword feeds it the UP column of a query row. ReplaceLegacyPassword rewrites one user's
 * UP with a fresh salted hash.
 */
#include "app/session/passwords.h"

#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/base64.h"
#include "foundation/sha1.h"
#include "platform/exception.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <string>

namespace eqir {

namespace {

// A SHA-1 digest is 20 raw bytes: a stored value of exactly this length is read as one and never
// parsed as salted.
constexpr std::size_t LegacyDigestBytes = 20;

bool DeriveKey(std::string_view password, std::string_view salt, int iterations, std::string& key,
               std::size_t keyBytes) {
    // Sized before the call because OpenSSL writes keyBytes bytes straight into the string's
    // buffer.
    key.assign(keyBytes, '\0');
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(),
                             static_cast<int>(keyBytes),
                             reinterpret_cast<unsigned char*>(key.data())) == 1;
}

bool SameBytes(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ; the size check comes first so
    // that it never reads past the shorter view.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

/// Splits "pbkdf2-sha256$<n>$<salt>$<hash>"; false for anything else.
bool ParseSalted(std::string_view stored, int& iterations, std::string& salt, std::string& hash) {
    if (stored.substr(0, PasswordHashMarker.size()) != PasswordHashMarker)
        return false;
    std::string_view rest = stored.substr(PasswordHashMarker.size());
    const auto d1 = rest.find('$');
    if (d1 == std::string_view::npos)
        return false;
    const auto d2 = rest.find('$', d1 + 1);
    // Exactly two '$' after the marker: a third one, as in "1$a$b$c", rejects the value.
    if (d2 == std::string_view::npos || rest.find('$', d2 + 1) != std::string_view::npos)
        return false;
    const std::string_view count = rest.substr(0, d1);
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
    // from_chars must consume the whole count, so "12x" or "" fail, as do counts outside
    // 1..PasswordMaxIterations; a stored value therefore cannot ask for an arbitrarily long
    // derivation.
    if (ec != std::errc() || end != count.data() + count.size() || count.empty() ||
        iterations < 1 || iterations > PasswordMaxIterations)
        return false;
    try {
        // A decode that raises is caught, and the value is rejected instead of passing the error
        // to the caller.
        salt = DecodeStringBase64(rest.substr(d1 + 1, d2 - d1 - 1));
        hash = DecodeStringBase64(rest.substr(d2 + 1));
    } catch (const std::exception&) {
        return false;
    }
    // A shortened hash would still match its own prefix: only the full length counts.
    return salt.size() >= 8 && hash.size() == static_cast<std::size_t>(PasswordKeyBytes);
}

} // namespace

std::string MakePasswordHash(std::string_view password, int iterations) {
    if (iterations < 1 || iterations > PasswordMaxIterations)
        throw Exception("MakePasswordHash: iteration count out of range");
    std::string salt(PasswordSaltBytes, '\0');
    // RAND_bytes returns 1 on success; any other result means no salt, so no hash is made.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), PasswordSaltBytes) != 1)
        throw Exception("MakePasswordHash: no random bytes");
    std::string key;
    if (!DeriveKey(password, salt, iterations, key, PasswordKeyBytes))
        throw Exception("MakePasswordHash: key derivation failed");
    return std::string(PasswordHashMarker) + std::to_string(iterations) + "$" +
           EncodeStringBase64(salt) + "$" + EncodeStringBase64(key);
}

bool IsLegacyPasswordValue(std::string_view stored) {
    return stored.size() == LegacyDigestBytes;
}

bool PasswordMatches(bool isNull, std::string_view stored, std::string_view password) {
    // A null or empty stored password matches only the empty password.
    if (isNull || stored.empty())
        return password.empty();
    if (stored.size() == LegacyDigestBytes)
        return SameBytes(SHA1OfString(password), stored);
    int iterations = 0;
    std::string salt, hash, key;
    if (!ParseSalted(stored, iterations, salt, hash))
        return false;
    // The key is derived to the stored hash's length, which ParseSalted has already fixed at
    // PasswordKeyBytes.
    if (!DeriveKey(password, salt, iterations, key, hash.size()))
        return false;
    return SameBytes(key, hash);
}

bool CheckPassword(TCustomLocalQuery& query, std::string_view password) {
    TField& up = query.FieldByName("UP");
    if (up.IsNull())
        return PasswordMatches(true, {}, password);
    return PasswordMatches(false, up.AsString(), password);
}

bool ReplaceLegacyPassword(TLocalDataSet& database, int uid, std::string_view password,
                           std::string& error) {
    std::string value;
    try {
        // No count is passed, so MakePasswordHash's default iteration count applies.
        value = MakePasswordHash(password);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // Only ExecSQL's result decides success; a false result gives the generic error below.
    if (database.ExecSQL("UPDATE EUSERS SET UP = :UP WHERE UID = :UID",
                         {{"UP", Variant(value)}, {"UID", Variant(uid)}}))
        return true;
    error = "the stored password of " + std::to_string(uid) + " was not replaced";
    return false;
}

} // namespace eqir
