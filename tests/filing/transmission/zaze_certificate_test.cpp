/*
 * Tests how the transmission component gets its client certificate, either from the PKCS#12 file
 * the fixture prepares or from a slot on a soft PKCS#11 token. A missing, unloadable, expired or
 * PIN-refused certificate must end the run before the office gets any request. ZazeTest supplies
 * the fake office, temp folder, PKI and log, and this class adds a soft token and clears the
 * module, PIN and error state between tests. One case runs through a squid proxy with a user and
 * password and checks that the password never reaches the debug file or the debug events.
 */
#include "zaze_fixture.h"

#include "crypto/crypto_errors.h"
#include "crypto/pkcs11_module.h"
#include "filing/sign/pin_guard.h"
#include "support/crypto/softhsm_tokens.h"
#include "support/net/squid_proxy.h"
#include "support/openssl_cli.h"

namespace eqir {
namespace {

using test::TFakeOffice;

class ZazeCertificateTest : public test::ZazeTest {
protected:
    static constexpr const char* Pin = "1234";

    // Any module loaded by an earlier test is shut down first, so that SetPkcs11ModuleName takes
    // effect for the soft token module.
    void SetUp() override {
        test::ZazeTest::SetUp();
        ShutdownPkcs11();
        ASSERT_TRUE(SetPkcs11ModuleName(test::SoftHsmModule()));
    }
    // The PIN guard is a single instance and the error lists are assignable globals, so all of
    // them are cleared here. Otherwise a refused PIN or a logged error from one test would carry
    // into the next.
    void TearDown() override {
        ShutdownPkcs11();
        TPinGuard::Instance().Reset();
        Pkcs11Errors() = {};
        CryptoErrors() = {};
    }
    /// A token holding a certificate of the test CA and its key.
    void TokenWith(const test::TCertificateFiles& files) {
        hsm.InitToken("card", Pin);
        const std::string der = files.Certificate + ".der";
        test::RunOpenSsl({"x509", "-in", files.Certificate, "-outform", "DER", "-out", der});
        hsm.ImportCertificate("card", Pin, der, "4b455931", "client cert");
        hsm.ImportPrivateKey("card", Pin, files.Key, "4b455931", "client key");
    }
    // Days are relative to today. (-1, 30) is valid from yesterday for thirty days, while (-30,
    // -1) expired yesterday. The name carries untilDays so differently dated certificates get
    // separate files.
    test::TCertificateFiles TokenCertificate(int fromDays, int untilDays) {
        test::TCertificateRequest request;
        request.Name = "token" + std::to_string(untilDays);
        request.CommonName = "Token Client";
        request.Rsa = true;
        request.StartDate = test::CertificateDate(fromDays);
        request.EndDate = test::CertificateDate(untilDays);
        return pki.Issue(request);
    }
    // Turns off the soft certificate so the token is used. An index of -1 selects no certificate,
    // and pinEntered says whether the PIN counts as typed in.
    void SmartCard(TCustomZAZEProtocol& zaze, bool pinEntered, int index,
                   const std::string& pin = Pin) {
        zaze.SoftwareSecurity = false;
        zaze.EnterSecurityPin = pinEntered;
        zaze.SecurityPin.Assign(pin);
        zaze.SetCertIndex(index);
    }

    test::TSoftHsm hsm{dir.File("hsm")};
};

// All cases end with GoodBye 1 and no request reaching the office, and every run writes the
// missing-certificate line to the debug file. Only the soft cases with a blank file name or a
// wrong password log the missing certificate to the server log. The last case has no token
// initialised at all, so loading the module fails instead.
TEST_F(ZazeCertificateTest, RunsWithoutAClientCertificateEndBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::function<void(TCustomZAZEProtocol&)> setUp;
        int error;
        std::string message;
        bool loggedMissing;
    };
    const Case cases[] = {
        {"soft, no file name",
         [](TCustomZAZEProtocol& z) { z.SoftwareKeyFileName = " "; }, ZazeErrorNoCertificate,
         "client certificate is missing", true},
        {"soft, password not entered",
         [](TCustomZAZEProtocol& z) { z.EnterSecurityPassword = false; }, ZazeErrorNoCertificate,
         "client certificate is missing", false},
        {"soft, wrong password",
         [](TCustomZAZEProtocol& z) { z.SecurityPassword.Assign("wrong"); },
         ZazeErrorNoCertificate, "client certificate is missing", true},
        {"card, PIN entered, no index",
         [this](TCustomZAZEProtocol& z) { SmartCard(z, true, -1); }, ZazeErrorNoCertificate,
         "client certificate is missing", false},
        {"card, no PIN, no token",
         [this](TCustomZAZEProtocol& z) { SmartCard(z, false, -1); }, ZazeErrorPkcs11,
         "PKCS11 library initialisation failed.", false},
    };
    // The server log is removed per case so loggedMissing only sees this run's lines.
    for (const Case& c : cases) {
        std::filesystem::remove(dir.File("server.log"));
        TFakeOffice office(Options());
        Te3_EFIProtocol zaze;
        Prepare(zaze, office);
        c.setUp(zaze);
        int errorEvents = 0;
        zaze.OnZAZEError = [&](TCustomZAZEProtocol&, int, int, const std::string&) { ++errorEvents; };
        zaze.Execute();
        EXPECT_EQ(zaze.Error, c.error) << c.name;
        EXPECT_EQ(zaze.LastMsg, c.message) << c.name;
        EXPECT_EQ(zaze.GoodBye, 1) << c.name;
        EXPECT_TRUE(office.Requests().empty()) << c.name;
        // Only the card case with an entered PIN has EnterSecurityPin true, so it is the only one
        // expected to raise the error event.
        EXPECT_EQ(errorEvents, zaze.EnterSecurityPin ? 1 : 0)
            << c.name << ": only a run with an entered PIN tells";
        EXPECT_EQ(ServerLog().find("g3ZAZE TCustomZAZEProtocol.SetCertificate:  client certificate "
                                   "is missing") != std::string::npos,
                  c.loggedMissing)
            << c.name;
        EXPECT_NE(dir.Read("pkg/package.tmp").find("Error: Client certificate is missing "),
                  std::string::npos)
            << c.name;
    }
}

// The token does hold a certificate at index 1, but with no entered PIN it is never read, and the
// run ends as if none existed.
TEST_F(ZazeCertificateTest, ACardListWithoutAnEnteredPinLoadsNothing) {
    TokenWith(TokenCertificate(-1, 30));
    TFakeOffice office(Options());
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    SmartCard(zaze, false, 1);
    zaze.Execute();
    EXPECT_EQ(zaze.Error, ZazeErrorNoCertificate);
    EXPECT_TRUE(office.Requests().empty());
}

TEST_F(ZazeCertificateTest, TheTokensCertificateAuthenticatesTheClient) {
    TokenWith(TokenCertificate(-1, 30));
    TFakeOffice office(Options());
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    SmartCard(zaze, true, 1);
    zaze.Execute();
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    // The office sees the token certificate's subject, not the soft one the fixture prepared.
    EXPECT_EQ(office.LastClientSubject(), "/CN=Token Client");
    EXPECT_EQ(office.Sessions().begin()->second.Blob, dir.Read("pkg/package.zg1"));
}

TEST_F(ZazeCertificateTest, AnExpiredTokenCertificateIsRefusedWithTheExpiryText) {
    // The certificate was valid from thirty days ago until yesterday.
    TokenWith(TokenCertificate(-30, -1));
    TFakeOffice office(Options());
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    SmartCard(zaze, true, 1);
    zaze.Execute();
    EXPECT_EQ(zaze.Error, ZazeErrorNoCertificate);
    EXPECT_TRUE(office.Requests().empty());
    EXPECT_NE(ServerLog().find("g3ZAZE TCustomZAZEProtocol.SetCertificate:  User certificate "
                               "appears to have expired. Please contact VRO customer services."),
              std::string::npos)
        << ServerLog();
}

// The wrong PIN costs one connection. A second Execute with the same PIN opens no new connection
// at all, and the log names the PIN as the likely cause. Assigning the right PIN lets the third
// run succeed.
TEST_F(ZazeCertificateTest, ARefusedTokenPinEndsTheRunAndIsNotTriedAgain) {
    TokenWith(TokenCertificate(-1, 30));
    TFakeOffice office(Options());
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    SmartCard(zaze, true, 1, "9999");
    zaze.Execute();
    EXPECT_EQ(zaze.Error, ZazeErrorNoCertificate);
    EXPECT_EQ(zaze.LastMsg, "Incorrect PIN entered");
    EXPECT_TRUE(office.Sessions().empty());
    const int connections = office.Connections();
    EXPECT_EQ(connections, 1) << "a refused PIN is not retried";
    zaze.Execute();
    EXPECT_EQ(zaze.Error, ZazeErrorNoCertificate);
    EXPECT_EQ(office.Connections(), connections);
    EXPECT_NE(ServerLog().find("or PIN wrong"), std::string::npos);
    zaze.SecurityPin.Assign(Pin);
    zaze.Execute();
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
}

// The URL host is "server.test", which the fixture maps to loopback. The proxy's access log shows
// a CONNECT for it, so the TLS session is tunnelled through the proxy.
TEST_F(ZazeCertificateTest, ThroughASquidProxyWithBasicAuthentication) {
    if (!test::TSquidProxy::Available())
        GTEST_SKIP() << "squid is not installed";
    test::TSquidProxy::TOptions proxyOptions;
    test::TSquidProxy squid(dir.File("squid"), proxyOptions);
    TFakeOffice office(Options());
    Te3_EFIProtocol zaze;
    Prepare(zaze, office, "server.test");
    zaze.TunnelProxyServer = "127.0.0.1";
    zaze.TunnelProxyPort = std::to_string(squid.Port());
    zaze.TunnelProxyUsercode = proxyOptions.User;
    zaze.TunnelProxyPassword = proxyOptions.Password;
    std::string shown;
    zaze.OnZAZEDebug = [&](TCustomZAZEProtocol&, std::string& text) { shown += text; };
    zaze.Execute();
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    EXPECT_EQ(office.Sessions().begin()->second.Blob, dir.Read("pkg/package.zg1"));
    EXPECT_NE(squid.AccessLog().find("CONNECT server.test"), std::string::npos);
    const std::string file = dir.Read("pkg/package.tmp");
    // Both the debug file and the text passed to the debug event must show the password only as
    // the masked element.
    for (const std::string& text : {file, shown}) {
        EXPECT_EQ(text.find(proxyOptions.Password), std::string::npos);
        EXPECT_EQ(text.find("YWxpY2U6d29uZGVybGFuZA"), std::string::npos);
        EXPECT_NE(text.find("<ProxyPassword>*****</ProxyPassword>"), std::string::npos);
    }
}

} // namespace
} // namespace eqir
