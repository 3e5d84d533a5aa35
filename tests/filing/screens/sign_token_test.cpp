// The application dialog's smart-card signature with the client's card played by softhsm2
// tokens: the certificate list is the tokens' own and the PIN check a real login.

#include "filing/screens/sign_dialogs_fixture.h"

#include "crypto/crypto_errors.h"
#include "crypto/pkcs11_module.h"
#include "crypto/pki_fixture.h"
#include "crypto/token_certificates.h"
#include "filing/sign/smartcard_checker.h"
#include "support/crypto/softhsm_tokens.h"

#include <gtest/gtest.h>

namespace eqir::test {
namespace {

// Every token is initialised with this PIN, so an attempt with any other PIN fails the login.
constexpr const char* CardPin = "4711";

class SignTokenTest : public SignDialogsTest {
protected:
    // The module is shut down before its name is set, and again in the destructor along with both
    // error lists, so each test begins with no loaded module and no stored errors.
    SignTokenTest() {
        ShutdownPkcs11();
        EXPECT_TRUE(SetPkcs11ModuleName(SoftHsmModule()));
        dialog->ListCertificates = [] { return ReadSmartcardCertList(); };
        dialog->CheckPin = [](const std::string& pin, int index) { return LoginCode(pin, index); };
    }
    ~SignTokenTest() override {
        ShutdownPkcs11();
        Pkcs11Errors() = {};
        CryptoErrors() = {};
    }

    /// The card's answer to a login with the PIN on the listed certificate's token.
    static int LoginCode(const std::string& pin, int index) {
        // The list is read again and the index is taken as 1-based, so index 2 opens
        // certificates[1]'s slot. It returns -1 if listing fails, the index is out of range or the
        // session does not open, and otherwise the login's return code.
        if (!ListTokenCertificates(""))
            return -1;
        const std::vector<CERT_INFO> certificates = TokenCertificates();
        if (index < 1 || index > static_cast<int>(certificates.size()))
            return -1;
        TTokenSession session(Pkcs11Functions());
        if (session.Open(certificates[static_cast<std::size_t>(index - 1)].Slot) != CKR_OK)
            return -1;
        return static_cast<int>(session.Login(TSecretText(pin)));
    }
    // The certificate and its private key are imported under the same id on the token created with
    // CardPin.
    void Token(const std::string& label, const std::string& certificate) {
        hsm.InitToken(label, CardPin);
        hsm.ImportCertificate(label, CardPin, SharedPki().Pki.Der(certificate), "4b455931",
                              certificate + " label");
        hsm.ImportPrivateKey(label, CardPin, SharedPki().Pki.KeyOf(certificate), "4b455931",
                             certificate + " key");
    }
    // internal.xml is deleted first, so a later read shows only this attempt's output. The
    // controls are reset to a smart signature for the first person before sign is clicked.
    void Attempt(const std::string& pin, const std::string& row) {
        std::remove(WorkFile("internal.xml").c_str());
        dialog->Send("FMFrmSignApp_OnShow");
        Select("Smith, Dr. John");
        AppControls();
        Kind("rbnSmart");
        dialog->Set("pnlSign22.Visible", "True");
        dialog->Set("edtSignPin.Text", pin);
        dialog->ChooserRow = row;
        dialog->Raised.clear();
        dialog->Seen.clear();
        dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
    }

    TempDir tokens;
    TSoftHsm hsm{tokens.File("hsm")};
};

// With one card, no chooser opens: the wrong PIN gives the box and PinResult 160, while CardPin
// signs with the card's subject and stores internal.xml with type 0.
TEST_F(SignTokenTest, OneCardSignsOnlyWithItsPin) {
    Token("card", "signer");
    Attempt("0000", "0");
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Incorrect_PIN_entered"});
    EXPECT_EQ(State().PinResult, 160);
    ASSERT_NE(Tree(), nullptr);
    EXPECT_EQ(Signatures("Smith, Dr. John"), std::vector<std::string>{});
    EXPECT_FALSE(WasRaised("FMFrmCert_OnShow"));

    Attempt(CardPin, "0");
    EXPECT_EQ(State().PinResult, 0);
    EXPECT_EQ(State().CertificateSubject, "PT, Lisboa, Filer Lda, Test Signer");
    EXPECT_EQ(State().CertificateIssuer, "PT, Test Intermediate CA");
    EXPECT_EQ(State().CertificateNextField, "card");
    EXPECT_EQ(Tree(), nullptr) << "the dialog closed";
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{"internal.xml:1005"});
    const std::string stored = ReadFileBytes(WorkFile("internal.xml"));
    EXPECT_NE(stored.find("<name>PT, Lisboa, Filer Lda, Test Signer</name>"), std::string::npos);
    EXPECT_NE(stored.find("<type>0</type>"), std::string::npos);
    // The device of the card shows when the smart kind is clicked again.
    dialog->Send("FMFrmSignApp_OnShow");
    // The card list is put into the state with its line breaks turned into "||", so the smart
    // click can show the card's label "card" as the notes.
    State().CertificateList = ReplaceAllText(ReadSmartcardCertList(), "\r\n", "||");
    EXPECT_EQ(ValueOf(client->Send("FMFrmSignApp_rbnSmart_OnClick"), "lblSignNotes.Caption"),
              "card");
}

TEST_F(SignTokenTest, ThreeCardsOpenTheChooserAndThePickedOneSigns) {
    Token("card one", "signer");
    Token("card two", "cn-only");
    Token("card three", "usage-none");
    const std::string list = ReadSmartcardCertList();
    ASSERT_EQ(CertificateEntries(list).size(), 3u) << list;
    // The pick is the list's second entry, whichever token the module lists second.
    const std::string second = CertificateEntries(list)[1];
    // Row "1" picks the list's second entry, which is sent to the component as the 1-based
    // CertIndex=2.
    Attempt(CardPin, "1");
    EXPECT_TRUE(WasRaised("FMFrmCert_OnShow"));
    EXPECT_EQ(CountOf(dialog->Seen, "FMFrmMain.Sign.CertIndex=2"), 1);
    // The subject is the entry's field 2 and the next field is its field 4, the same fields the
    // single-card test reads.
    EXPECT_EQ(State().CertificateSubject, CertificateField(second, 2));
    EXPECT_EQ(State().CertificateNextField, CertificateField(second, 4));
    EXPECT_EQ(Tree(), nullptr);
    EXPECT_NE(ReadFileBytes(WorkFile("internal.xml"))
                  .find("<name>" + CertificateField(second, 2) + "</name>"),
              std::string::npos);
}

} // namespace
} // namespace eqir::test
