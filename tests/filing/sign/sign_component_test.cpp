/*
 * Runs the Te3Sign component end to end and checks its Error flag, ErrorMessage text, OnSign
 * report and the files it writes. Soft runs use a PKCS#12 key file from the shared PKI. Smart runs
 * use soft-HSM tokens set up by the TokenTest fixture. Soft runs read SoftwareKeyFileName with
 * SecurityPassword. Smart runs pick a listed token certificate through SecurityPKCS11Index and log
 * in with SecurityPin. Signed files are checked with the openssl command line against the shared
 * chain and by reading the signer subject from the PKCS#7. The PIN guard is shared process state,
 * so TearDown clears it before the token fixture's own teardown.
 */
#include "filing/sign/sign_component.h"

#include "crypto/token_fixture.h"
#include "filing/sign/pin_guard.h"
#include "filing/sign/smartcard_checker.h"
#include "foundation/base64.h"
#include "support/crypto/counting_pkcs11.h"

#include <openssl/pkcs7.h>

#include <filesystem>
#include <thread>

namespace eqir {
namespace {

using test::SharedPki;

class SignTest : public test::TokenTest {
protected:
    void TearDown() override {
        // Without this reset, a PIN refused in one test would stop the next test's runs from
        // logging in with that PIN.
        TPinGuard::Instance().Reset();
        test::TokenTest::TearDown();
    }

    /// A component set up for a soft signing of "in.txt" into "out.p7".
    void SoftComponent(Te3Sign& sign) {
        sign.InFileName = dir.Write("in.txt", "content to sign\n");
        sign.OutFileName = dir.File("out.p7");
        sign.Base64FileName = dir.File("out.b64");
        sign.SoftwareSecurity = true;
        sign.SoftwareKeyFileName = SharedPki().SignerP12;
        sign.SecurityPassword.Assign(test::TSharedPki::Password);
        sign.EnterSecurityPassword = true;
        // Level 0 together with EnterSecurityPassword makes the run use the password given here.
        // The soft-runs table shows that level 1 fails with the "not entered" text even with the
        // right password.
        sign.SecurityPasswordLevel = 0;
    }
    /// A component set up for a smart-card signing with the listed certificate.
    void SmartComponent(Te3Sign& sign, int index, const std::string& pin) {
        sign.InFileName = dir.Write("in.txt", "content to sign\n");
        sign.OutFileName = dir.File("out.p7");
        sign.Base64FileName = dir.File("out.b64");
        // SetCertIndex stores the index as text in SecurityPKCS11Index, which is what a run reads.
        // Tests that need a non-number write that string directly.
        sign.SetCertIndex(index);
        sign.SecurityPin.Assign(pin);
    }
    /// Runs Sign and answers what OnSign reported (-1 when it did not fire).
    int SignReported(Te3Sign& sign) {
        int reported = -1;
        // The handler maps an error to 1 and success to 0, so a -1 left in reported means OnSign
        // never fired.
        sign.OnSign = [&](TCustomSign& sender, bool error) {
            EXPECT_EQ(&sender, &sign);
            reported = error ? 1 : 0;
        };
        sign.Sign();
        return reported;
    }
    /// The command line's check of a signed file against the shared PKI, with its content.
    bool VerifiesWithCa(const std::string& signedFile, const std::string& content) {
        // The CA file holds both the root and the intermediate, so cms -verify can build the chain
        // up from the signer.
        dir.Write("chain.pem", test::ReadFileBytes(SharedPki().Pki.Pem("root")) +
                                   test::ReadFileBytes(SharedPki().Pki.Pem("intermediate")));
        std::string output;
        // -binary leaves the content bytes untouched, so content.out must match the input byte for
        // byte. -inform DER matches the form the component writes.
        const int rc = test::RunOpenSslOutput({"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                               signedFile, "-CAfile", dir.File("chain.pem"),
                                               "-out", dir.File("content.out")},
                                              output);
        EXPECT_EQ(rc, 0) << output;
        // The return code is tested first, so content.out is only compared after a successful
        // verify.
        return rc == 0 && dir.Read("content.out") == content;
    }
    /// The subject line of the first signer certificate carried by a signed file.
    std::string SignerSubject(const std::string& signedFile) {
        const std::string bytes = test::ReadFileBytes(signedFile);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        // If the bytes do not parse, the text "no PKCS#7" is returned in place of a subject, so a
        // failing comparison still shows a readable value.
        PKCS7* pkcs7 = d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size()));
        if (!pkcs7)
            return "no PKCS#7";
        // The returned stack is freed on its own and its certificates are left alone, since they
        // belong to pkcs7, which is freed after it.
        STACK_OF(X509)* signers = PKCS7_get0_signers(pkcs7, nullptr, 0);
        std::string subject = "no signer";
        if (signers && sk_X509_num(signers) > 0) {
            char line[512];
            // X509_NAME_oneline gives the slash form, such as "/CN=...", that the thread test
            // compares. Names longer than the 512-byte buffer are cut.
            X509_NAME_oneline(X509_get_subject_name(sk_X509_value(signers, 0)), line, sizeof line);
            subject = line;
        }
        sk_X509_free(signers);
        PKCS7_free(pkcs7);
        return subject;
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir.File(name)); }
};

TEST_F(SignTest, DefaultsAreThoseOfTheComponent) {
    Te3_Sign sign;
    EXPECT_FALSE(sign.Error);
    EXPECT_FALSE(sign.Base64);
    EXPECT_TRUE(sign.AtivaScard);
    EXPECT_EQ(sign.CertType, 0);
    EXPECT_EQ(sign.Tipo, 1);
    EXPECT_EQ(sign.SecurityPinLevel, 1);
    EXPECT_EQ(sign.SecurityPasswordLevel, 1);
    // The index default is kept as the string "-1", and CertIndex reads it back as the number.
    EXPECT_EQ(sign.SecurityPKCS11Index, "-1");
    EXPECT_EQ(sign.CertIndex(), -1);
    EXPECT_FALSE(sign.SoftwareSecurity);
    EXPECT_FALSE(sign.EnterSecurityPassword);
    EXPECT_FALSE(sign.EnterSecurityPin);
    EXPECT_FALSE(sign.Hidden);
    EXPECT_TRUE(sign.SecurityPin.Empty());
    EXPECT_TRUE(sign.SecurityPassword.Empty());
    // SetCertIndex and CertIndex share the string field, so 3 is stored as "3".
    sign.SetCertIndex(3);
    EXPECT_EQ(sign.CertIndex(), 3);
    EXPECT_EQ(sign.SecurityPKCS11Index, "3");
}

TEST_F(SignTest, SoftSigningPassesTheCommandLineCheckWithTheInputAsContent) {
    Te3Sign sign;
    SoftComponent(sign);
    EXPECT_EQ(SignReported(sign), 0);
    EXPECT_FALSE(sign.Error);
    EXPECT_EQ(sign.ErrorMessage, "");
    EXPECT_TRUE(VerifiesWithCa(sign.OutFileName, "content to sign\n"));
    // Base64 is off by default, so a good soft run must not leave a copy.
    EXPECT_FALSE(Exists("out.b64"));
}

TEST_F(SignTest, SoftRunsGiveTheirErrorTextAndFiles) {
    struct Case {
        const char* name;
        bool entered;
        int level;
        std::string password;
        bool input;
        bool base64;
        bool legacy;
        bool error;
        std::string message; // start of ErrorMessage
    };
    // Each row changes one input of a good soft run. message is only the start of ErrorMessage,
    // because some texts carry more after it.
    const Case cases[] = {
        {"good run", true, 0, test::TSharedPki::Password, true, false, false, false, ""},
        {"good run with Base64", true, 0, test::TSharedPki::Password, true, true, false, false, ""},
        {"legacy PKCS#12", true, 0, test::TSharedPki::Password, true, true, true, false, ""},
        {"password not entered", false, 0, test::TSharedPki::Password, true, true, false, true,
         "The certificate password was not entered"},
        {"level 1", true, 1, test::TSharedPki::Password, true, true, false, true,
         "The certificate password was not entered"},
        {"wrong password", true, 0, "wrong", true, true, false, true,
         "Could not read certificate from " + SharedPki().SignerP12},
        {"missing input", true, 0, test::TSharedPki::Password, false, true, false, true,
         "File not found: "},
    };
    for (const Case& c : cases) {
        // Outputs from the previous row are removed so Exists reflects only this run.
        std::filesystem::remove(dir.File("out.p7"));
        std::filesystem::remove(dir.File("out.b64"));
        Te3Sign sign;
        SoftComponent(sign);
        sign.EnterSecurityPassword = c.entered;
        sign.SecurityPasswordLevel = c.level;
        sign.SecurityPassword.Assign(c.password);
        sign.Base64 = c.base64;
        if (c.legacy)
            sign.SoftwareKeyFileName = SharedPki().SignerLegacyP12;
        if (!c.input)
            sign.InFileName = dir.File("missing.txt");
        EXPECT_EQ(SignReported(sign), c.error ? 1 : 0) << c.name;
        EXPECT_EQ(sign.Error, c.error) << c.name;
        // For good rows the expected prefix is empty and always matches, so the next check ties an
        // empty message to success.
        EXPECT_EQ(sign.ErrorMessage.substr(0, c.message.size()), c.message) << c.name;
        EXPECT_EQ(sign.ErrorMessage.empty(), !c.error) << c.name;
        EXPECT_EQ(Exists("out.p7"), !c.error) << c.name;
        EXPECT_EQ(Exists("out.b64"), !c.error && c.base64) << c.name;
        if (!c.error && c.base64) {
            // The copy must be exactly the Base64 of the signed file.
            EXPECT_EQ(dir.Read("out.b64"), EncodeStringBase64(dir.Read("out.p7"))) << c.name;
        }
    }
}

TEST_F(SignTest, AFailedRunLeavesNoEarlierOutputBehind) {
    Te3Sign sign;
    SoftComponent(sign);
    sign.Base64 = true;
    // Stale outputs are written first: a failed run must delete them, not just skip writing.
    dir.Write("out.p7", "stale signature");
    dir.Write("out.b64", "stale copy");
    sign.SecurityPassword.Assign("wrong");
    sign.Sign();
    EXPECT_TRUE(sign.Error);
    EXPECT_FALSE(Exists("out.p7"));
    EXPECT_FALSE(Exists("out.b64"));
}

TEST_F(SignTest, ABase64CopyThatCannotBeWrittenFailsTheRun) {
    Te3Sign sign;
    SoftComponent(sign);
    sign.Base64 = true;
    // The copy's folder does not exist. The check on out.p7 below shows that this failure also
    // removes the signature already written.
    sign.Base64FileName = dir.File("no-folder/out.b64");
    sign.Sign();
    EXPECT_TRUE(sign.Error);
    EXPECT_EQ(sign.ErrorMessage.rfind("Could not write to " + sign.Base64FileName, 0), 0u)
        << sign.ErrorMessage;
    EXPECT_FALSE(Exists("out.p7"));
}

TEST_F(SignTest, AMissingOutputFolderGivesTheWriteText) {
    Te3Sign sign;
    SoftComponent(sign);
    sign.OutFileName = dir.File("no-folder/out.p7");
    sign.Sign();
    EXPECT_TRUE(sign.Error);
    EXPECT_EQ(sign.ErrorMessage.rfind("Could not write to " + sign.OutFileName, 0), 0u)
        << sign.ErrorMessage;
}

TEST_F(SignTest, ADamagedKeyFileGivesTheReadText) {
    Te3Sign sign;
    SoftComponent(sign);
    const std::string p12 = test::ReadFileBytes(SharedPki().SignerP12);
    // Half of the PKCS#12 bytes cannot be read. The message then ends at the file name, unlike the
    // wrong-password case.
    sign.SoftwareKeyFileName = dir.Write("damaged.p12", p12.substr(0, p12.size() / 2));
    sign.Sign();
    EXPECT_TRUE(sign.Error);
    EXPECT_EQ(sign.ErrorMessage, "Could not read certificate from " + sign.SoftwareKeyFileName);
    EXPECT_FALSE(Exists("out.p7"));
}

TEST_F(SignTest, TheSmartCardListNamesIndexUsageSubjectIssuerAndToken) {
    TokenWith("card", "signer", true);
    // Each entry reads index||usage||subject||issuer||token label. The signer certificate lists
    // usage 192.
    EXPECT_EQ(ReadSmartcardCertList(),
              "1||192||PT, Lisboa, Filer Lda, Test Signer||PT, Test Intermediate CA||card");
    // A list with exactly one entry gives that entry's index.
    EXPECT_EQ(CheckerSingleCertIndex(), 1);
}

TEST_F(SignTest, ACertificateWithoutKeyUsageListsZero) {
    TokenWith("card", "usage-none", false);
    EXPECT_EQ(ReadSmartcardCertList(), "1||0||, No Usage||PT, Test Office, Test Root CA||card");
}

TEST_F(SignTest, TwoTokensListOneEntryEachAndNoSingleIndex) {
    TokenWith("card one", "signer", true);
    TokenWith("card two", "cn-only", true);
    const std::string list = ReadSmartcardCertList();
    const std::string signer = "PT, Lisboa, Filer Lda, Test Signer||PT, Test Intermediate CA||card one";
    const std::string cnOnly = ", Maria Silva||PT, Test Office, Test Root CA||card two";
    // Either order of the two entries is accepted. Indexes follow the listing order, and with two
    // entries there is no single index.
    EXPECT_TRUE(list == "1||192||" + signer + "<|>2||192||" + cnOnly ||
                list == "1||192||" + cnOnly + "<|>2||192||" + signer)
        << list;
    EXPECT_EQ(CheckerSingleCertIndex(), -1);
}

TEST_F(SignTest, NoTokenOrNoModuleListsNothing) {
    EXPECT_EQ(ReadSmartcardCertList(), "");
    EXPECT_EQ(CheckerSingleCertIndex(), -1);
    // A file that is not a loadable library lists nothing, just as having no token does.
    UseModule(dir.Write("not-a-module.so", "not a library"));
    EXPECT_EQ(ReadSmartcardCertList(), "");
    EXPECT_EQ(CheckerSingleCertIndex(), -1);
}

TEST_F(SignTest, SmartSigningVerifiesWithTheCaAndClearsThePin) {
    TokenWith("card", "signer", true);
    Te3Sign sign;
    SmartComponent(sign, 1, Pin);
    sign.Base64 = true;
    EXPECT_EQ(SignReported(sign), 0);
    EXPECT_EQ(sign.ErrorMessage, "");
    EXPECT_TRUE(VerifiesWithCa(sign.OutFileName, "content to sign\n"));
    EXPECT_EQ(dir.Read("out.b64"), EncodeStringBase64(dir.Read("out.p7")));
    // A successful smart run leaves SecurityPin empty.
    EXPECT_TRUE(sign.SecurityPin.Empty());
}

TEST_F(SignTest, SmartRunsThatCannotSignGiveErrorAndNoOutput) {
    TokenWith("card", "signer", true);
    TokenWith("nokey", "cn-only", false);
    // The certificates are listed the way a run will see them, to learn which index holds the
    // key-less token, since the order can vary.
    const std::vector<CERT_INFO> listed = [] {
        EXPECT_TRUE(InitPkcs11());
        EXPECT_TRUE(ListTokenCertificates(""));
        return TokenCertificates();
    }();
    ASSERT_EQ(listed.size(), 2u);
    const std::string withoutKey = listed[0].TokenLabel == "nokey" ? "1" : "2";
    const struct {
        const char* name;
        std::string index;
        std::string message;
    } cases[] = {
        {"no certificate selected", "-1", "No smart card certificate selected"},
        {"letter", "x", "No smart card certificate 0"},
        {"zero", "0", "No smart card certificate 0"},
        {"past the list", "9", "No smart card certificate 9"},
        {"certificate without its key", withoutKey, "not found private key(s)"},
    };
    // Each case overrides the index string after SmartComponent. "x" and "0" both report
    // certificate 0, so a non-number reads as 0, while "-1" has its own text.
    for (const auto& c : cases) {
        Te3Sign sign;
        SmartComponent(sign, 1, Pin);
        sign.SecurityPKCS11Index = c.index;
        sign.Base64 = true;
        EXPECT_EQ(SignReported(sign), 1) << c.name;
        EXPECT_EQ(sign.ErrorMessage, c.message) << c.name;
        EXPECT_FALSE(Exists("out.p7")) << c.name;
        EXPECT_FALSE(Exists("out.b64")) << c.name;
    }
}

TEST_F(SignTest, AModuleThatIsNoPkcs11LibraryFailsTheSmartRun) {
    UseModule(dir.Write("not-a-module.so", "not a library"));
    Te3Sign sign;
    SmartComponent(sign, 1, Pin);
    sign.Sign();
    EXPECT_TRUE(sign.Error);
    // A module that fails to load gives the generic smart-card text.
    EXPECT_EQ(sign.ErrorMessage, "SmartCard error");
    EXPECT_FALSE(Exists("out.p7"));
}

TEST_F(SignTest, ATokenCertificateDeletedAfterListingIsNotSigned) {
    TokenWith("card", "signer", true);
    ASSERT_EQ(CheckerSingleCertIndex(), 1);
    // The certificate is deleted after it was listed. The run lists again and no longer finds
    // entry 1.
    hsm.DeleteObject("card", Pin, "cert", KeyId);
    Te3Sign sign;
    SmartComponent(sign, 1, Pin);
    sign.Sign();
    EXPECT_TRUE(sign.Error);
    EXPECT_EQ(sign.ErrorMessage, "No smart card certificate 1");
    EXPECT_FALSE(Exists("out.p7"));
}

TEST_F(SignTest, AKeyThatIsNotTheCertificatesIsRefusedAfterSigning) {
    hsm.InitToken("card", Pin);
    hsm.ImportCertificate("card", Pin, SharedPki().Pki.Der("signer"), KeyId, "signer label");
    // The root key sits under the signer certificate's id. The token can sign, but the component's
    // own check of the PKCS#7 fails, giving a message that starts with the text below.
    hsm.ImportPrivateKey("card", Pin, SharedPki().Pki.Key("root"), KeyId, "foreign key");
    Te3Sign sign;
    SmartComponent(sign, 1, Pin);
    sign.Sign();
    EXPECT_TRUE(sign.Error);
    EXPECT_EQ(sign.ErrorMessage.rfind("Error signature in the PKCS7 file", 0), 0u)
        << sign.ErrorMessage;
    EXPECT_FALSE(Exists("out.p7"));
}

TEST_F(SignTest, AnExpiredTokenCertificateGivesTheExpiryText) {
    TokenWith("card", "expired", true);
    Te3Sign sign;
    SmartComponent(sign, 1, Pin);
    sign.Sign();
    EXPECT_TRUE(sign.Error);
    EXPECT_EQ(sign.ErrorMessage,
              "User certificate appears to have expired. Please contact VRO customer services.");
    EXPECT_FALSE(Exists("out.p7"));
}

TEST_F(SignTest, ARefusedPinIsNotTriedAgainUntilAnotherIsGiven) {
    UseModule(test::CountingModule());
    TokenWith("card", "signer", true);
    ASSERT_TRUE(InitPkcs11());
    const auto run = [&](const std::string& pin) {
        // Call counts are zeroed before every run, so each pair reports the logins of that run
        // alone.
        test::ResetCountingPkcs11(test::CountingModule());
        Te3Sign sign;
        SmartComponent(sign, 1, pin);
        sign.Sign();
        return std::make_pair(sign.Error ? sign.ErrorMessage : std::string("signed"),
                              test::CountingPkcs11Counts(test::CountingModule()).Login);
    };
    // The first wrong PIN reaches the token once. The repeat is refused by the guard without any
    // login. The right PIN logs in and clears the record.
    EXPECT_EQ(run("9999"), std::make_pair(std::string("Incorrect PIN entered"), 1L));
    EXPECT_FALSE(Exists("out.p7"));
    EXPECT_EQ(run("9999"), std::make_pair(std::string("Incorrect PIN entered"), 0L));
    EXPECT_EQ(run(Pin), std::make_pair(std::string("signed"), 1L));
    // The good PIN cleared the record: the old wrong one reaches the token again.
    EXPECT_EQ(run("9999"), std::make_pair(std::string("Incorrect PIN entered"), 1L));
}

TEST_F(SignTest, ErrorIsClearedByTheNextGoodRunOfEitherKind) {
    TokenWith("card", "signer", true);
    Te3Sign sign;
    SoftComponent(sign);
    sign.SecurityPassword.Assign("wrong");
    sign.Sign();
    ASSERT_TRUE(sign.Error);
    // The same object switches from a failed soft run to smart mode. A good run must clear both
    // Error and ErrorMessage.
    sign.SoftwareSecurity = false;
    sign.SetCertIndex(1);
    sign.SecurityPin.Assign(Pin);
    sign.Sign();
    EXPECT_FALSE(sign.Error) << "smart after soft: " << sign.ErrorMessage;
    EXPECT_EQ(sign.ErrorMessage, "");
    // Index -1 fails the smart run. The soft run that follows must clear that error as well.
    sign.SetCertIndex(-1);
    sign.Sign();
    ASSERT_TRUE(sign.Error);
    sign.SoftwareSecurity = true;
    sign.SecurityPassword.Assign(test::TSharedPki::Password);
    sign.Sign();
    EXPECT_FALSE(sign.Error) << "soft after smart: " << sign.ErrorMessage;
    EXPECT_EQ(sign.ErrorMessage, "");
}

TEST_F(SignTest, TwoThreadsSignWithTheirOwnTokensCertificates) {
    TokenWith("card one", "signer", true);
    TokenWith("card two", "cn-only", true);
    ASSERT_TRUE(InitPkcs11());
    ASSERT_TRUE(ListTokenCertificates(""));
    const auto listed = TokenCertificates();
    ASSERT_EQ(listed.size(), 2u);
    // Listing order is not fixed, so each thread finds its token's index from the two listed
    // entries.
    const auto indexOf = [&](const std::string& token) {
        return listed[0].TokenLabel == token ? 1 : 2;
    };
    constexpr int Rounds = 4;
    const auto signMany = [&](const std::string& token, const std::string& prefix, bool& ok) {
        ok = true;
        for (int i = 0; i < Rounds; ++i) {
            Te3Sign sign;
            sign.InFileName = dir.Write(prefix + std::to_string(i) + ".txt", prefix);
            sign.OutFileName = dir.File(prefix + std::to_string(i) + ".p7");
            sign.SetCertIndex(indexOf(token));
            sign.SecurityPin.Assign(Pin);
            sign.Sign();
            ok = ok && !sign.Error;
        }
    };
    bool firstOk = false, secondOk = false;
    // Each thread signs Rounds files with its own token and its own file names. The subjects
    // checked afterwards show that no run used the other token's certificate.
    std::thread first(signMany, "card one", "one", std::ref(firstOk));
    std::thread second(signMany, "card two", "two", std::ref(secondOk));
    first.join();
    second.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
    for (int i = 0; i < Rounds; ++i) {
        EXPECT_EQ(SignerSubject(dir.File("one" + std::to_string(i) + ".p7")),
                  "/C=PT/L=Lisboa/O=Filer Lda/CN=Test Signer");
        // The cn-only certificate's subject carries only a CN.
        EXPECT_EQ(SignerSubject(dir.File("two" + std::to_string(i) + ".p7")), "/CN=Maria Silva");
    }
}

} // namespace
} // namespace eqir
