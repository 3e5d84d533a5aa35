#pragma once
/// The password test of a login and the stored form of new passwords.
///
/// "UP" of an "eusers" row holds one of:
/// - nothing (null or empty): only the empty password matches;
/// - the legacy form: exactly the 20 raw bytes of the SHA-1 digest of the password's bytes;
/// - the salted form "pbkdf2-sha256$<iterations>$<salt>$<hash>", salt and hash in Base64:
///   PBKDF2-HMAC-SHA256 of the password's bytes. It is always far longer than 20 bytes, so the
///   two forms never meet.

#include <string>
#include <string_view>

namespace eqir {

class TCustomLocalQuery;
class TLocalDataSet;

/// Marker that opens the salted form.
inline constexpr std::string_view PasswordHashMarker = "pbkdf2-sha256$";
/// Iterations of new password values.
inline constexpr int PasswordHashIterations = 100000;
/// Bytes of salt and of derived key in new values.
inline constexpr int PasswordSaltBytes = 16;
inline constexpr int PasswordKeyBytes = 32;
/// Stored values asking for more iterations than this are treated as corrupt.
inline constexpr int PasswordMaxIterations = 10000000;

/// The salted form of `password` with a fresh random salt; raises Exception when no random
/// bytes can be had.
std::string MakePasswordHash(std::string_view password, int iterations = PasswordHashIterations);

/// Whether `password` matches a stored "UP" value (`isNull` for a null column). Digests are
/// compared in constant time; a value of neither form matches nothing.
bool PasswordMatches(bool isNull, std::string_view stored, std::string_view password);

/// True when the stored value is the legacy SHA-1 form (to be replaced at the next login).
bool IsLegacyPasswordValue(std::string_view stored);

/// The password test on the current row of a query over "eusers" (column "UP").
bool CheckPassword(TCustomLocalQuery& query, std::string_view password);

/// Stores the salted form of a password just proven against a legacy value in "UP" of that
/// user's row. False, with the reason in `error`, when no hash could be made or the row was not
/// updated.
bool ReplaceLegacyPassword(TLocalDataSet& database, int uid, std::string_view password,
                           std::string& error);

} // namespace eqir
