// The key object under test is a legacy RSA key; its parts are read with the RSA functions.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/token_keys.h"

#include "crypto/certificate_dates.h"
#include "crypto/pkcs7_files.h"
#include "support/crypto/counting_pkcs11.h"
#include "support/crypto/openssl_server.h"
#include "token_fixture.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace eqir {
namespace {

using test::SharedPki;

// Uses the counting module so each test can check how many PKCS#11 calls an operation makes.
class TokenKeysTest : public test::TokenTest {
protected:
    void SetUp() override { UseModule(test::CountingModule()); }

    /// Lists, selects the signer's certificate with the PIN and builds its keys.
    std::unique_ptr<TCertificateKeys> KeysOfFirst(const std::string& pin) {
        // The listing runs without a PIN, so a wrong PIN passed here is accepted at selection and
        // only fails at the first signature.
        EXPECT_TRUE(InitPkcs11());
        EXPECT_TRUE(ListTokenCertificates(""));
        const auto listed = TokenCertificates();
        // The index defaults to 1; otherwise it is the 1-based position of the signer's entry.
        int index = 1;
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (listed[i].Label == "signer label")
                index = static_cast<int>(i) + 1;
        EXPECT_TRUE(SelectTokenCertificate(index, pin));
        auto keys = MakeTokenBackedKeys();
        EXPECT_TRUE(keys->Certificate && keys->PublicKey && keys->PrivateKey);
        // Counts are reset after the keys are built, so Counts() covers only what a test does
        // afterwards.
        test::ResetCountingPkcs11(test::CountingModule());
        return keys;
    }
    // Reads the counting module's tallies since the last reset.
    test::TPkcs11CallCounts Counts() const {
        return test::CountingPkcs11Counts(test::CountingModule());
    }
    /// Checks a signed file with the command line against the shared PKI; its content.
    std::string CommandLineContent(const std::string& signedFile) {
        // The chain holds both root and intermediate, because the signer is issued by the
        // intermediate.
        dir.Write("chain.pem", test::ReadFileBytes(SharedPki().Pki.Pem("root")) +
                                   test::ReadFileBytes(SharedPki().Pki.Pem("intermediate")));
        std::string output;
        // The command's exit status must be 0; its output is printed when it is not.
        EXPECT_EQ(test::RunOpenSslOutput({"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                          signedFile, "-CAfile", dir.File("chain.pem"), "-out",
                                          dir.File("content.out")},
                                         output),
                  0)
            << output;
        return dir.Read("content.out");
    }
    // Returns the message of the exception a signature throws, or "no error" when none is thrown.
    std::string SignError(const TCertificateKeys& keys) {
        try {
            SignFileWithKeys(keys, dir.Write("in.bin", "data"), dir.File("out.p7"));
        } catch (const Exception& e) {
            return e.Message();
        }
        return "no error";
    }
};

TEST_F(TokenKeysTest, TheKeyCarriesTheCertificatesModulusAndExponentOnly) {
    TokenWith("card", "signer", true);
    auto keys = KeysOfFirst(Pin);
    const RSA* rsa = EVP_PKEY_get0_RSA(keys->PrivateKey.get());
    const RSA* publicRsa = EVP_PKEY_get0_RSA(keys->PublicKey.get());
    ASSERT_TRUE(rsa && publicRsa);
    // The private key object carries only the certificate's modulus and exponent. With no private
    // exponent, its private operations have to go to the token.
    EXPECT_EQ(BN_cmp(RSA_get0_n(rsa), RSA_get0_n(publicRsa)), 0);
    EXPECT_EQ(BN_cmp(RSA_get0_e(rsa), RSA_get0_e(publicRsa)), 0);
    EXPECT_EQ(RSA_get0_d(rsa), nullptr);
    // The key check compares public parts, so it passes for a key without d.
    EXPECT_EQ(X509_check_private_key(keys->Certificate.get(), keys->PrivateKey.get()), 1);
    EXPECT_EQ(GetCertificateName(true, keys->Certificate.get()),
              "/C=PT/L=Lisboa/O=Filer Lda/CN=Test Signer");
}

TEST_F(TokenKeysTest, ATokenSignatureOfAFilePassesTheCommandLineCheck) {
    TokenWith("card", "signer", true);
    auto keys = KeysOfFirst(Pin);
    const std::string content(100000, 'z');
    // Even for 100000 bytes of content, the token sees one session, one login and one sign call,
    // with CKM_RSA_PKCS as the mechanism.
    ASSERT_TRUE(SignFileWithKeys(*keys, dir.Write("in.bin", content), dir.File("out.p7")));
    EXPECT_EQ(CommandLineContent(dir.File("out.p7")), content);
    const auto counts = Counts();
    EXPECT_EQ(counts.OpenSession, 1);
    EXPECT_EQ(counts.CloseSession, 1);
    EXPECT_EQ(counts.Login, 1);
    EXPECT_EQ(counts.Logout, 1);
    EXPECT_EQ(counts.Sign, 1);
    EXPECT_EQ(counts.LastMechanism, static_cast<long>(CKM_RSA_PKCS));
}

TEST_F(TokenKeysTest, EachSignatureHasItsOwnSessionAndLogin) {
    TokenWith("card", "signer", true);
    auto keys = KeysOfFirst(Pin);
    // Two threads at once: the token sees one session at a time, each closed again.
    auto signThree = [&](const std::string& name) {
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(SignFileWithKeys(*keys, dir.Write(name + ".bin", name),
                                         dir.File(name + std::to_string(i) + ".p7")));
    };
    // Two threads doing three signatures each give six of every call, so no session or login is
    // shared between signatures. b2.p7 is the last file thread b writes.
    std::thread other(signThree, "b");
    signThree("a");
    other.join();
    const auto counts = Counts();
    EXPECT_EQ(counts.OpenSession, 6);
    EXPECT_EQ(counts.CloseSession, 6);
    EXPECT_EQ(counts.Login, 6);
    EXPECT_EQ(counts.Logout, 6);
    EXPECT_EQ(counts.Sign, 6);
    EXPECT_EQ(CommandLineContent(dir.File("b2.p7")), "b");
}

TEST_F(TokenKeysTest, AKeyKeepsItsOwnTokenWhenAnotherIsSelected) {
    TokenWith("first", "signer", true);
    TokenWith("second", "selfsigned", true, "4b455932");
    auto keys = KeysOfFirst(Pin);
    // The other entry's 1-based index. Selecting it with a wrong PIN succeeds, since selection
    // does not log in.
    const int other = TokenCertificates()[0].Label == "signer label" ? 2 : 1;
    ASSERT_TRUE(SelectTokenCertificate(other, "wrong"));
    ASSERT_NE(SelectedToken().KeyId, "KEY1");
    // The keys still sign with their own token and PIN, so a later selection does not change keys
    // that were already built.
    ASSERT_TRUE(SignFileWithKeys(*keys, dir.Write("in.bin", "mine"), dir.File("out.p7")));
    EXPECT_EQ(CommandLineContent(dir.File("out.p7")), "mine");
}

TEST_F(TokenKeysTest, NoPrivateKeyOnTheToken) {
    TokenWith("card", "signer", false);
    auto keys = KeysOfFirst(Pin);
    // The missing key is reported before any output file is written.
    EXPECT_EQ(SignError(*keys), "not found private key(s)");
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.p7")));

    // In recording mode, both the token failure and the crypto layer's failure are kept. in.bin
    // still exists from the first attempt.
    Pkcs11Errors().RaisePkcs11Errors = false;
    CryptoErrors().RaiseCryptoErrors = false;
    EXPECT_FALSE(SignFileWithKeys(*keys, dir.File("in.bin"), dir.File("out.p7")));
    EXPECT_TRUE(Pkcs11Errors().Pkcs11Failed);
    EXPECT_EQ(Pkcs11Errors().Pkcs11LastError, "not found private key(s)");
    EXPECT_EQ(CryptoErrors().CryptoLastError, "PKCS7 file not generate ");
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.p7")));
}

TEST_F(TokenKeysTest, AWrongPinIsTriedOnceThenForgotten) {
    TokenWith("card", "signer", true);
    auto keys = KeysOfFirst("9999");
    // The first attempt logs in and fails, and the PIN is then cleared from the selection. The
    // second attempt fails without calling login, which leaves one login and no sign call.
    EXPECT_EQ(SignError(*keys), "C_Login(hSession, CKU_USER, pin, len) failed (rv - A0h)");
    EXPECT_EQ(SignError(*keys), "C_Login(hSession, CKU_USER, pin, len) failed - not assigned pin");
    EXPECT_TRUE(SelectedToken().Pin.Empty());
    const auto counts = Counts();
    EXPECT_EQ(counts.Login, 1);
    // Every session that was opened is closed again, even when login fails.
    EXPECT_EQ(counts.OpenSession, counts.CloseSession);
    EXPECT_EQ(counts.Sign, 0);
}

TEST_F(TokenKeysTest, PublicOperationsUseTheCertificateOnTheToken) {
    TokenWith("card", "signer", true);
    auto keys = KeysOfFirst(Pin);
    // The signer's key file, loaded as an ordinary software key to check the token key against.
    BIOPtr keyFile(BIO_new_file(SharedPki().Pki.KeyOf("signer").c_str(), "r"));
    EVPKeyPtr soft(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(soft);

    // Encrypted with the token key's public operation, decrypted with the soft key.
    const std::string secret = "session key";
    // 256 bytes is the buffer for both operations; length and plain carry the real sizes in and
    // out.
    std::vector<unsigned char> encrypted(256), decrypted(256);
    std::size_t length = encrypted.size();
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(keys->PrivateKey.get(), nullptr), EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), encrypted.data(), &length,
                                   reinterpret_cast<const unsigned char*>(secret.data()),
                                   secret.size()),
                  1);
    }
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(soft.get(), nullptr), EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        std::size_t plain = decrypted.size();
        ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), decrypted.data(), &plain, encrypted.data(), length),
                  1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(decrypted.data()), plain), secret);
    }
    // Signed raw by the soft key, recovered with the token key's public decryption.
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(soft.get(), nullptr), EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        length = encrypted.size();
        ASSERT_EQ(EVP_PKEY_sign(ctx.get(), encrypted.data(), &length,
                                reinterpret_cast<const unsigned char*>(secret.data()),
                                secret.size()),
                  1);
    }
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(keys->PrivateKey.get(), nullptr), EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
        std::size_t recovered = decrypted.size();
        ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), decrypted.data(), &recovered, encrypted.data(),
                                          length),
                  1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(decrypted.data()), recovered), secret);
    }
    // Without the certificate on the token the public operation reports the key id.
    hsm.DeleteObject("card", Pin, "cert", KeyId);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(keys->PrivateKey.get(), nullptr), EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    length = encrypted.size();
    // With the certificate gone, the public operation fails. Its error is kept for
    // RethrowCallbackError to raise as an ECryptoError that names the key id text.
    EXPECT_LE(EVP_PKEY_encrypt(ctx.get(), encrypted.data(), &length,
                               reinterpret_cast<const unsigned char*>(secret.data()),
                               secret.size()),
              0);
    try {
        RethrowCallbackError();
        ADD_FAILURE() << "no error";
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.Message(), "Could not found certificate key_id - KEY1");
    }
}

TEST_F(TokenKeysTest, NoCertificateGivesEmptyKeys) {
    TokenWith("card", "signer", true);
    ASSERT_TRUE(InitPkcs11());
    ASSERT_TRUE(ListTokenCertificates(""));
    ASSERT_TRUE(SelectTokenCertificate(1, Pin));
    TTokenSelection selection = SelectedToken();
    // A key id with no certificate on the token: all three parts come back null, and nothing is
    // raised.
    selection.KeyId = "NONE";
    auto keys = MakeTokenBackedKeys(selection);
    EXPECT_FALSE(keys->Certificate || keys->PublicKey || keys->PrivateKey);
}

// A TLS client with the keys as its certificate: the answer of "openssl s_server -www",
// or empty when the connection failed.
std::string TlsExchange(int port, const TCertificateKeys& keys, int version) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    // Setting min and max to the same value fixes the handshake to one TLS version.
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    // Returns empty when the context rejects the certificate or the key.
    if (SSL_CTX_use_certificate(ctx.get(), keys.Certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), keys.PrivateKey.get()) != 1)
        return {};
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    std::string answer;
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    // Reads until SSL_read stops returning data, which happens once the server has sent its one
    // -www answer and closed.
    if (SSL_connect(ssl.get()) == 1 &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
        char buffer[4096];
        for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The server demands a client certificate, verifies it against root and intermediate, and serves a
// single connection. Its -www page names the client certificate, so the two texts show that the
// token key authenticated.
TEST_F(TokenKeysTest, TlsClientAuthenticationWithTheTokenKey) {
    auto& pki = SharedPki().Pki;
    dir.Write("chain.pem",
              test::ReadFileBytes(pki.Pem("root")) + test::ReadFileBytes(pki.Pem("intermediate")));
    TokenWith("card", "signer", true);
    auto keys = KeysOfFirst(Pin);
    const struct {
        const char* Name;
        const char* Option;
        int Version;
    } cases[] = {{"TLS 1.2", "-tls1_2", TLS1_2_VERSION}, {"TLS 1.3", "-tls1_3", TLS1_3_VERSION}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Counts are reset for each version so every handshake is counted alone.
        test::ResetCountingPkcs11(test::CountingModule());
        test::TOpenSslServer server({"-cert", pki.Pem("tls-server"), "-key",
                                     pki.KeyOf("tls-server"), "-CAfile", dir.File("chain.pem"),
                                     "-Verify", "1", "-verify_return_error", "-www", "-naccept",
                                     "1", c.Option},
                                    dir.File(std::string("server") + c.Option + ".log"));
        const std::string answer = TlsExchange(server.Port(), *keys, c.Version);
        EXPECT_NE(answer.find("Client certificate"), std::string::npos) << server.Output();
        EXPECT_NE(answer.find("Test Signer"), std::string::npos);
        const auto counts = Counts();
        // Each handshake makes one token signature, with CKM_RSA_X_509 as the mechanism in both
        // versions.
        EXPECT_EQ(counts.Sign, 1);
        EXPECT_EQ(counts.LastMechanism, static_cast<long>(CKM_RSA_X_509));
    }
}

} // namespace
} // namespace eqir
