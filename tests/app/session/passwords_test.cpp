/*
 * Checks which stored values of the UP column accept which passwords. The stored value can be
 * null, empty, a bare 20-byte SHA-1 digest, or the salted text form
 * "pbkdf2-sha256$<iterations>$<salt>$<hash>" with base64 fields. The fixture writes a value into
 * administrator row 10001 of a fresh test database, reads the row back through a query and passes
 * that row to CheckPassword. The value therefore goes through the database before it is tested.
 * The remaining tests call MakePasswordHash and PasswordMatches directly, one of them with a known
 * PBKDF2-HMAC-SHA256 input.
 */
#include "app/session/passwords.h"

#include "data/local_query.h"
#include "foundation/base64.h"
#include "foundation/sha1.h"
#include "support/database/test_database.h"

#include <gtest/gtest.h>

#include <optional>

namespace eqir {
namespace {

/// A digest whose bytes include a zero and bytes above 127, stored as the column holds it.
std::string DigestOf(const std::string& password) {
    return SHA1OfString(password);
}

class PasswordsTest : public ::testing::Test {
protected:
    /// Stores `up` (nullopt: null) for the administrator and tests `password` on the read row.
    bool Check(const std::optional<std::string>& up, const std::string& password) {
        // A nullopt binds SQL NULL rather than an empty string, so the null and empty cases reach
        // CheckPassword as different column values.
        EXPECT_TRUE(db->ExecSQL("UPDATE EUSERS SET UP = :UP WHERE UID = 10001",
                                {{"UP", up ? Variant(*up) : Variant::Null()}}));
        auto q = db->NewQuery();
        q->SetSQL("SELECT * FROM eusers WHERE uid = :uid");
        q->ParamByName("uid").SetAsInteger(10001);
        q->Open();
        EXPECT_FALSE(q->Eof());
        if (up) {
            // Only non-null values are checked for an unchanged round trip, which matters for
            // digests that hold a zero byte.
            EXPECT_EQ(q->FieldByName("UP").AsString(), *up); // stored byte for byte
        }
        return CheckPassword(*q, password);
    }

    // Declared before db because members are built in declaration order, so the directory exists
    // when the database is made in it and outlives the connection.
    test::TempDir dir;
    std::unique_ptr<TLocalDataSet> db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
};

TEST_F(PasswordsTest, StoredValueDecidesWhichPasswordsMatch) {
    const std::string digest = DigestOf("secret");
    ASSERT_EQ(digest.size(), 20u);
    // The explicit count of 1000 makes the prefix "pbkdf2-sha256$1000" exactly 18 characters, so
    // substr(18) is "$salt$hash" and substr(19) is "salt$hash", onto which the cases splice other
    // iteration fields.
    const std::string salted = MakePasswordHash("secret", 1000);
    struct Case {
        const char* what;
        std::optional<std::string> up;
        std::string password;
        bool matches;
    };
    // Only null or empty accepts the empty password; the digest form needs exactly 20 bytes; the
    // salted form fails on any change to its count, salt or hash, or an extra field.
    const Case cases[] = {
        {"null, empty password", std::nullopt, "", true},
        {"null, any password", std::nullopt, "secret", false},
        {"empty, empty password", std::string(), "", true},
        {"empty, any password", std::string(), "x", false},
        {"20 bytes, right password", digest, "secret", true},
        {"20 bytes, wrong password", digest, "Secret", false},
        {"20 bytes, empty password", digest, "", false},
        {"19 bytes (digest cut), right password", digest.substr(0, 19), "secret", false},
        {"21 bytes (digest + 1), right password", digest + "x", "secret", false},
        {"salted, right password", salted, "secret", true},
        {"salted, wrong password", salted, "secreT", false},
        {"salted, empty password", salted, "", false},
        {"salted, iteration count changed", "pbkdf2-sha256$1001" + salted.substr(18), "secret",
         false},
        {"salted, hash cut", salted.substr(0, salted.size() - 8), "secret", false},
        {"salted, no hash", "pbkdf2-sha256$1000$AAAAAAAAAAAAAAAAAAAAAA==", "secret", false},
        {"salted, bad base64", "pbkdf2-sha256$1000$!!!!$????", "secret", false},
        {"salted, zero iterations", "pbkdf2-sha256$0$" + salted.substr(19), "secret", false},
        {"salted, iterations not a number", "pbkdf2-sha256$1e3$" + salted.substr(19), "secret",
         false},
        {"salted, huge iterations", "pbkdf2-sha256$999999999$" + salted.substr(19), "secret",
         false},
        {"salted, extra field", salted + "$x", "secret", false},
        {"unknown text form", "plain text password", "plain text password", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Check(c.up, c.password), c.matches) << c.what;
}

TEST_F(PasswordsTest, PasswordBytesAreDigestedUnchanged) {
    // UTF-8 bytes of the password go in as they are: no encoding change, no terminator.
    const std::string password = "pässwörd";
    EXPECT_TRUE(Check(DigestOf(password), password));
    // The same word in single-byte Latin-1 gives other bytes and so another digest.
    EXPECT_FALSE(Check(DigestOf(password), "p\xe4ssw\xf6rd"));
}

TEST(PasswordHash, NewValuesAreSaltedVersionedAndFitTheColumn) {
    const std::string a = MakePasswordHash("secret");
    const std::string b = MakePasswordHash("secret");
    EXPECT_NE(a, b); // fresh salt each time
    // Without an explicit count, new values carry 100000 iterations.
    EXPECT_EQ(a.rfind("pbkdf2-sha256$100000$", 0), 0u) << a;
    EXPECT_LE(a.size(), 255u);
    // A 20-byte value would be read as a bare digest, as the IsLegacyPasswordValue checks below
    // show.
    EXPECT_NE(a.size(), 20u);
    EXPECT_FALSE(IsLegacyPasswordValue(a));
    EXPECT_TRUE(IsLegacyPasswordValue(DigestOf("secret")));
    EXPECT_TRUE(PasswordMatches(false, a, "secret"));
    EXPECT_TRUE(PasswordMatches(false, b, "secret"));
    EXPECT_FALSE(PasswordMatches(false, a, "secret "));
    // The count 3 makes the search include the NUL character, at which the literal alone would
    // stop.
    EXPECT_EQ(a.find_first_of("\r\n\0", 0, 3), std::string::npos);
    // A zero iteration count is refused with an exception instead of producing a value.
    EXPECT_THROW(MakePasswordHash("x", 0), std::exception);
}

TEST(PasswordHash, KnownVectorMatchesTheStandardDerivation) {
    // PBKDF2-HMAC-SHA256 of a known input: P="passwd", S="saltsalt", c=1, 32 bytes.
    const std::string key = DecodeStringBase64("lDmP6RuFMH8YWoefiEoq4eTqKXQV5Oep0voixqMnpBw=");
    // Built by hand from the vector's salt, a count of 1 and its expected key, so the match rests
    // only on the derivation agreeing with the standard one.
    const std::string stored =
        "pbkdf2-sha256$1$" + EncodeStringBase64("saltsalt") + "$" + EncodeStringBase64(key);
    EXPECT_TRUE(PasswordMatches(false, stored, "passwd"));
    EXPECT_FALSE(PasswordMatches(false, stored, "passwe"));
}

} // namespace
} // namespace eqir
