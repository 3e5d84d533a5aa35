/*
 * Runs TLS client authentication end to end with an RSA key held on a softhsm2 token behind a
 * counting PKCS#11 module. The fixture issues server and client certificates from a test PKI and
 * imports the client certificate and key into a fresh token. It then loads the counting module and
 * selects that certificate. The handshake test connects to an openssl server at TLS 1.3 and at TLS
 * 1.2, checking the negotiated version, the client name the server saw, and how often the token
 * signed. A second test checks that a key id matching nothing leaves the context without a
 * certificate.
 */
#include "crypto/pkcs11_module.h"
#include "crypto/token_certificates.h"
#include "net/ssl_socket.h"
#include "net/token_certificate.h"
#include "support/crypto/counting_pkcs11.h"
#include "support/crypto/openssl_server.h"
#include "support/crypto/softhsm_tokens.h"
#include "support/net/test_pki.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

/// A softhsm2 token holding an RSA client certificate of the test PKI and its key.
class TokenTLSTest : public ::testing::Test {
protected:
    static constexpr const char* Pin = "1234";
    static constexpr const char* KeyId = "4b455931";

    void SetUp() override {
        test::MapTestHostsToLoopback();
        pki.ExportCADer(dir.File("cadir"));
        serverFiles = pki.Issue("srv", "server.test", {"server.test"});
        clientFiles = pki.Issue("card", "Card Holder", {}, true);
        // The token import reads a DER file, so the certificate written by the PKI is converted
        // into one first.
        ASSERT_EQ(test::RunProgram({"openssl", "x509", "-in", clientFiles.Certificate, "-outform",
                                    "DER", "-out", dir.File("card.der")}),
                  0);
        hsm.InitToken("card", Pin);
        // The certificate and the key below get the same KeyId; NoKeyLeavesTheContextUnchanged
        // shows that a selection whose key id matches nothing fails.
        hsm.ImportCertificate("card", Pin, dir.File("card.der"), KeyId, "card cert");
        hsm.ImportPrivateKey("card", Pin, clientFiles.Key, KeyId, "card key");
        // Anything loaded earlier is shut down before the module name changes, so InitPkcs11 loads
        // the counting module.
        ShutdownPkcs11();
        ASSERT_TRUE(SetPkcs11ModuleName(test::CountingModule()));
        ASSERT_TRUE(InitPkcs11());
        ASSERT_TRUE(ListTokenCertificates(""));
        // Index 1 picks the first certificate listed; the token here holds just the one imported
        // above.
        ASSERT_TRUE(SelectTokenCertificate(1, Pin));
    }
    // Shutting down here lets the next test's SetUp initialise the module again from scratch.
    void TearDown() override { ShutdownPkcs11(); }

    test::TempDir dir;
    test::TTestPKI pki{dir.File("pki")};
    test::TSoftHsm hsm{dir.File("hsm")};
    test::TCertificateFiles serverFiles, clientFiles;
};

TEST_F(TokenTLSTest, ClientAuthenticationWithTheTokenKey) {
    EXPECT_TRUE(TokenSignsRaw(SelectedToken().Slot));
    struct Case {
        const char* Name;
        const char* Option;
        std::string Version;
        long Mechanism;
    };
    // TLS 1.3 signs RSA-PSS: the token gets the padded block raw. TLS 1.2 takes PKCS#1.
    const Case cases[] = {{"TLS 1.3", "-tls1_3", "TLSv1.3", static_cast<long>(CKM_RSA_X_509)},
                          {"TLS 1.2", "-tls1_2", "TLSv1.2", -2}};
    // Gives each case its own server log file, s_server0.log and s_server1.log.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Counters start at zero for each case, so the Sign count below covers only this
        // handshake.
        test::ResetCountingPkcs11(test::CountingModule());
        // "-Verify 1" makes the server ask for a client certificate, and c.Option restricts it to
        // the one protocol version under test.
        test::TOpenSslServer server({"-cert", serverFiles.Certificate, "-key", serverFiles.Key,
                                     "-Verify", "1", "-CAfile", pki.CA().Certificate, c.Option},
                                    dir.File("s_server" + std::to_string(index++) + ".log"));
        TSSLConnectionSettings settings;
        settings.Context = std::make_shared<TSSLContext>(SSLv23);
        ASSERT_TRUE(UseTokenCertificate(*settings.Context, SelectedToken()));
        settings.Client = settings.Context->ClientCredentials();
        EXPECT_FALSE(settings.Client.Pkcs1Only);
        settings.ServerURL = "https://server.test/";
        settings.CADir = dir.File("cadir");
        TSSLSocket socket;
        socket.Addr = "server.test";
        socket.Port = std::to_string(server.Port());
        socket.AutoSSL = true;
        socket.Timeout = std::chrono::seconds(20);
        socket.SetConnectionSettings(settings);
        ASSERT_EQ(socket.Connect(), 0) << socket.OpenSSLErrors() << server.Output();
        EXPECT_EQ(socket.NegotiatedVersion(), c.Version);
        // "from the card\n" is 13 characters plus the newline, 14 bytes.
        ASSERT_EQ(socket.Send("from the card\n"), 14);
        EXPECT_TRUE(test::WaitUntil(
            [&] { return server.Output().find("from the card") != std::string::npos; }));
        // The server logs the client certificate's subject, so this proves the token's certificate
        // was presented.
        EXPECT_NE(server.Output().find("CN = Card Holder"), std::string::npos) << server.Output();
        const auto counts = test::CountingPkcs11Counts(test::CountingModule());
        EXPECT_EQ(counts.Sign, 1);
        // -2 in the TLS 1.2 case marks that the mechanism is not checked; only the sign count is.
        if (c.Mechanism != -2) {
            EXPECT_EQ(counts.LastMechanism, c.Mechanism);
        }
        socket.Close();
    }
}

TEST_F(TokenTLSTest, NoKeyLeavesTheContextUnchanged) {
    TSSLContext context(SSLv23);
    TTokenSelection selection = SelectedToken();
    // "NONE" matches no key on the token, while slot and certificate stay valid.
    selection.KeyId = "NONE";
    EXPECT_FALSE(UseTokenCertificate(context, selection));
    EXPECT_FALSE(context.ClientCredentials().Certificate);
    // Slot 999 is not the slot the fixture set up.
    EXPECT_FALSE(TokenSignsRaw(999));
}

} // namespace
} // namespace eqir
