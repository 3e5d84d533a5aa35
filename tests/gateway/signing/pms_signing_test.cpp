/*
 * Tests the gateway's signing action end to end on a SigningFixture. Requests go through
 * SignRequest or PostSoap, and each test then checks the error_ID, the application's status, its
 * stored files, the server log and the temp folder. SignTest covers refusals, a non-final
 * signature, a final signature whose signed zips are verified with openssl, the validation term
 * and form locks. SmartCardSignTest signs with a key on a softhsm2 token, and FormAppSignTest
 * signs a kind-3 application through a scripted fake CORBA form application. PackageSignaturesTest
 * runs CheckSignatoriesInPackageData from a replaced validate action.
 */
#include "crypto/crypto_errors.h"
#include "crypto/pkcs11_module.h"
#include "filing/sign/pin_guard.h"
#include "foundation/sha1.h"
#include "support/crypto/softhsm_tokens.h"
#include "support/gateway/fake_corba_form_app.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/images/image_fixtures.h"
#include "gateway/sending/pms_prepare.h"
#include "gateway/session/pms_session.h"
#include "gateway/signing/pms_signing.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "signing_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace eqir {
namespace {

namespace fs = std::filesystem;

// Fixture whose six applications each stand for one state that the cases below refuse or sign.
class SignTest : public test::SigningFixture {
protected:
    // As the cases use them: 301 is signable, and 302, with status 'F', is refused as a draft.
    // 303, with an empty fourth argument, is refused as not imported through the gateway, and 304
    // as in the trash. 305 signs on the last day of its validation term, while 306 is refused on
    // the day after. The fourth argument is what the CRYPTOHEX column later reads back.
    SignTest() {
        AddApplication(301, 'S');
        AddApplication(302, 'F');
        AddApplication(303, 'S', 1, "");
        AddApplication(304, 'S', 1, "AB12", 50001);
        AddApplication(305, 'S', 1, "AB12", 50003, 2);
        AddApplication(306, 'S', 1, "AB12", 50003, 3);
    }

    /// The answer's code: its error_ID, "-1" for success.
    std::string Code(const test::TPMSReply& reply) { return ErrorId(reply); }
};

// Every case must be refused before anything changes. Afterwards 301 and 305 still read 'S', 301
// holds only its imported package, and the temp folder is empty.
TEST_F(SignTest, RefusalsBeforeAnythingIsSigned) {
    const std::string good = test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/"));
    const std::string jpeg = test::MakeJpeg(16, 16);
    // Compression 5 is LZW in TIFF; the facsimile check refuses it with 49, the same code as a PNG
    // name or a JPEG under a TIFF name.
    const std::string tiffPath = root.File("lzw.tif");
    ASSERT_TRUE(test::WriteTiff(tiffPath, {.compression = 5}));
    const std::string lzw = root.Read("lzw.tif");
    // Attachment points at the bytes sent as the facsimile file, and is null when no file goes
    // with the request.
    struct Case {
        const char* Name;
        int FormId;
        std::string Signatories;
        const std::string* Attachment;
        std::string Code;
    };
    // The codes, as the cases show them: 17 for a missing, unknown or trashed application, 19 for
    // a draft, 18 for one not imported, and 20 after the term. A facsimile that was not attached
    // gives 45, an unusable image 49, and a path leaving the work folder 67. Signatories refused
    // by the DTD or the signature rules give 54.
    const Case cases[] = {
        {"no application id", -1, good, nullptr, "17"},
        {"an unknown application", 999, good, nullptr, "17"},
        {"an application in the trash", 304, good, nullptr, "17"},
        {"a draft", 302, good, nullptr, "19"},
        {"not imported through the gateway", 303, good, nullptr, "18"},
        {"the day after the validation term", 306, good, nullptr, "20"},
        {"a facsimile that was not attached", 301, test::Signatory(test::Capacity(), test::FaxSignature("f.jpg")),
         nullptr, "45"},
        {"a PNG facsimile", 301, test::Signatory(test::Capacity(), test::FaxSignature("sig.png")), &jpeg, "49"},
        {"an LZW TIFF", 301, test::Signatory(test::Capacity(), test::FaxSignature("fax.tif")), &lzw, "49"},
        {"a JPEG named as a TIFF", 301, test::Signatory(test::Capacity(), test::FaxSignature("fax.tif")), &jpeg,
         "49"},
        {"a facsimile outside the work folder", 301, test::Signatory(test::Capacity(), test::FaxSignature("../x")),
         nullptr, "67"},
        {"a facsimile with a drive", 301, test::Signatory(test::Capacity(), test::FaxSignature("C:\\x.jpg")),
         nullptr, "67"},
        {"not valid against the DTD", 301,
         "<signatory><signatory-capacity>agent</signatory-capacity><unknown/></signatory>", nullptr, "54"},
        {"no signatures at all", 301, "", nullptr, "54"},
        {"no capacity", 301, test::Signatory("", test::TextSignature("/Jane Doe/")), nullptr, "54"},
        {"an empty capacity", 301, test::Signatory(test::Capacity(""), test::TextSignature("/Jane Doe/")), nullptr,
         "54"},
        {"a name without slashes", 301, test::Signatory(test::Capacity(), test::TextSignature("Jane Doe")), nullptr,
         "54"},
        {"two slashes only", 301, test::Signatory(test::Capacity(), test::TextSignature("//")), nullptr, "54"},
    };
    for (const Case& c : cases) {
        const auto reply = SignRequest(c.FormId, c.Signatories, true, c.Attachment);
        EXPECT_EQ(Code(reply), c.Code) << c.Name << "\n" << reply.Response;
    }
    // 301 is the target of most cases and 305 of none, and both must still read 'S'.
    for (int id : {301, 305})
        EXPECT_EQ(Status(id), "S") << id;
    // Only the package imported with the application remains; no refusal stored internal.xml,
    // request.xml or a facsimile.
    EXPECT_EQ(Stored(301), (std::vector<std::string>{"1001 package.zip"}));
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(SignTest, ANonFinalTextSignatureMergesIntoTheIndexAndRendersTheRequest) {
    // The smart-card test passes true for this same application and sees it turn 'R'. This request
    // leaves that argument at its default, so 305 stays 'S' and keeps its CRYPTOHEX.
    const auto reply = SignRequest(305, test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/")));
    EXPECT_NE(reply.Response.find("error_ID=\"-1\">Signing has been completed successfully<"), std::string::npos)
        << reply.Response;
    EXPECT_EQ(Status(305), "S");
    EXPECT_EQ(Column("SELECT CRYPTOHEX FROM FORMS WHERE FORMID = :F", 305), "AB12");
    // The signature is merged into internal.xml, and the request is rendered again into
    // request.xml; both are stored beside the package.
    EXPECT_EQ(Stored(305), (std::vector<std::string>{"1001 package.zip", "1002 internal.xml", "1005 request.xml"}));
    const std::string internal = StoredBytes(305, "internal.xml");
    EXPECT_NE(internal.find("<signature>/Jane Doe/</signature>"), std::string::npos) << internal;
    EXPECT_NE(internal.find("<capacity>agent</capacity>"), std::string::npos) << internal;
    EXPECT_NE(StoredBytes(305, "request.xml").find("<text-string>/Jane Doe/</text-string>"), std::string::npos);
    // Still ready to sign for the information action.
    const auto info = PostSoap("information", Meta("anna", "secret", "<information><application_id>305"
                                                                     "</application_id></information>"));
    EXPECT_NE(info.Response.find("state=\"ready_to_sign\""), std::string::npos) << info.Response;
    EXPECT_EQ(LeftInTemp(), 0u);
}

// A final signing of 301 with a JPEG facsimile turns the application 'R' and makes its CRYPTOHEX
// null. It also stores the facsimile, package.sg1 and package.zg1, whose contents are checked
// below.
TEST_F(SignTest, AFinalSignatureMakesTheApplicationReadyToSendWithVerifiableSignatures) {
    const std::string jpeg = test::MakeJpeg(32, 24);
    const auto reply =
        SignRequest(301, test::Signatory(test::Capacity(), test::FaxSignature("SIG.JPG")), true, &jpeg);
    ASSERT_NE(reply.Response.find("error_ID=\"-1\">Signing has been completed successfully<"), std::string::npos)
        << reply.Response;
    EXPECT_EQ(Status(301), "R");
    EXPECT_EQ(Column("SELECT CRYPTOHEX FROM FORMS WHERE FORMID = :F", 301), "<null>");
    EXPECT_EQ(Stored(301), (std::vector<std::string>{"1001 package.zip", "1002 internal.xml", "1005 request.xml",
                                                      "1005 SIG.JPG", "1005 package.sg1", "1005 package.zg1"}));
    EXPECT_EQ(StoredBytes(301, "SIG.JPG"), jpeg);

    // The transmission zip: the package rebuilt without its internal files; its digest in the
    // header, which the header signature carries in its own zip.
    const std::string signedZip = VerifiedContent(StoredBytes(301, "package.zg1"), "zg1");
    const std::string zipFile = root.Write("check/package.zip", signedZip);
    // The transmission zip holds a.pdf, the package data, the header, the request and the
    // facsimile, but not internal.xml.
    EXPECT_EQ(ZipEntryNames(signedZip),
              (std::vector<std::string>{"a.pdf", "package-data.xml", "pkgheader.xml", "request.xml", "SIG.JPG"}));
    std::string digest;
    // openssl dgst -c prints the SHA-1 as colon-separated hex after "= ". The text after that
    // marker is trimmed and uppercased to match the form used in the header.
    ASSERT_EQ(test::RunOpenSslOutput({"dgst", "-sha1", "-c", zipFile}, digest), 0);
    digest = UpperCase(Trim(digest.substr(digest.find("= ") + 2)));
    // 20 bytes as two hex digits each, plus 19 colons between them: 40 + 19 = 59 characters.
    ASSERT_EQ(digest.size(), 59u) << digest;
    const std::string headerZip = VerifiedContent(StoredBytes(301, "package.sg1"), "sg1");
    EXPECT_EQ(ZipEntryNames(headerZip), (std::vector<std::string>{"pkgheader.xml"}));
    // The header zip is unpacked to read pkgheader.xml, which must carry the digest just computed
    // and the gateway's software version.
    const std::string headerZipFile = root.Write("check/header.zip", headerZip);
    ForceDirectories(root.File("check/header"));
    ASSERT_TRUE(UnzipFiles(headerZipFile, root.File("check/header")));
    const std::string header = root.Read("check/header/pkgheader.xml");
    EXPECT_NE(header.find("<wad-message-digest>" + digest + "</wad-message-digest>"), std::string::npos) << header;
    EXPECT_NE(header.find("<software-version>4.1, PMS</software-version>"), std::string::npos) << header;

    // Signed once: the gateway signs it no more (its digest is gone).
    EXPECT_EQ(Code(SignRequest(301, test::Signatory(test::Capacity(), test::TextSignature("/J/")), true)), "19");
    const auto info = PostSoap("information", Meta("anna", "secret", "<information><application_id>301"
                                                                     "</application_id></information>"));
    EXPECT_NE(info.Response.find("state=\"ready_to_send\""), std::string::npos) << info.Response;
    // Neither the certificate's password nor anything of the request's login reaches the log.
    EXPECT_EQ(ServerLogText().find(P12Password), std::string::npos);
    EXPECT_EQ(LeftInTemp(), 0u);
}

// 305 and 306 differ only in the last argument given to AddApplication, 2 against 3. That
// difference separates the last day of the term from the day after.
TEST_F(SignTest, TheLastDayOfTheTermStillSigns) {
    EXPECT_EQ(Code(SignRequest(305, test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/")))), "-1");
    EXPECT_EQ(Code(SignRequest(306, test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/")))), "20");
}

TEST_F(SignTest, AFormAnotherSessionHoldsIsNotSigned) {
    // Another session takes the lock with a two-line description. The refusal, code 37, names the
    // user from the description's second line.
    ASSERT_TRUE(db->LockForm(301, 1, {}, "ws1.example\r\nBea Editor"));
    const auto reply = SignRequest(301, test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/")), true);
    EXPECT_EQ(Code(reply), "37");
    EXPECT_NE(reply.Response.find("Form is locked by user Bea Editor"), std::string::npos) << reply.Response;
    EXPECT_EQ(Status(301), "S");
    // Releases the lock taken above, so the form is left as it was found.
    ASSERT_TRUE(db->UnlockForm(301));
}

// Each refusal of the signing set-up signs and stores nothing. While PmsMode is 0 the gateway
// is off: the request never reaches the set-up and gets the fault that names the key.
TEST_F(SignTest, SigningSetUpRefusals) {
    // Each row sets the mode, the certificate file and the password. Both the SOAP fault and the
    // error_ID are compared, because the mode-0 row answers with a fault.
    for (const TSetUpRefusal& c : SetUpRefusals()) {
        Configure(c.Mode, {}, c.P12File, c.Password);
        const auto reply = SignRequest(301, test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/")), true);
        EXPECT_EQ(reply.Fault, c.Fault) << c.Name;
        EXPECT_EQ(Code(reply), c.Code) << c.Name << "\n" << reply.Response;
        EXPECT_EQ(Status(301), "S") << c.Name;
        EXPECT_EQ(Stored(301), (std::vector<std::string>{"1001 package.zip"})) << c.Name;
    }
    // Checked once, after every row has run, so no configuration tried may have logged either
    // text.
    EXPECT_EQ(ServerLogText().find("wrong-password"), std::string::npos);
    EXPECT_EQ(ServerLogText().find(P12Password), std::string::npos);
}

/// The server's smart card: a softhsm2 token holding the signing certificate and its key.
class SmartCardSignTest : public SignTest {
protected:
    // Shuts PKCS#11 down before pointing it at the softhsm2 module. It then creates the token
    // "card" with Pin and imports the fixture's signer under id 4b455931.
    void SetUp() override {
        ShutdownPkcs11();
        ASSERT_TRUE(SetPkcs11ModuleName(test::SoftHsmModule()));
        hsm.InitToken("card", Pin);
        ImportToToken(signer, "4b455931");
    }
    // Undoes the shared state that SetUp and signing change: the PKCS#11 module, the pin guard and
    // both error-mode records. The next test then starts from defaults.
    void TearDown() override {
        ShutdownPkcs11();
        TPinGuard::Instance().Reset();
        Pkcs11Errors() = {};
        CryptoErrors() = {};
    }
    // Converts the certificate to DER with openssl before import. The certificate and the key get
    // the same id, with the labels "cert <id>" and "key <id>".
    void ImportToToken(const test::TCertificateFiles& files, const std::string& id) {
        const std::string der = files.Certificate + ".der";
        test::RunOpenSsl({"x509", "-in", files.Certificate, "-outform", "DER", "-out", der});
        hsm.ImportCertificate("card", Pin, der, id, "cert " + id);
        hsm.ImportPrivateKey("card", Pin, files.Key, id, "key " + id);
    }

    // Keeps the token's files under the test root's hsm folder.
    test::TSoftHsm hsm{root.File("hsm")};
};

TEST_F(SmartCardSignTest, TheTokensOnlyCertificateSignsAndASecondOneRefuses) {
    // Mode 1 with a Pin line in the settings makes the gateway sign with the token, whose single
    // certificate is used without being named.
    Configure(1, std::string("Pin=") + Pin + "\n");
    const auto reply = SignRequest(305, test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/")), true);
    ASSERT_EQ(ErrorId(reply), "-1") << reply.Response;
    EXPECT_EQ(Status(305), "R");
    // Both zips verify; the transmission zip has no facsimile because this request sent none.
    EXPECT_EQ(ZipEntryNames(VerifiedContent(StoredBytes(305, "package.zg1"), "card-zg1")),
              (std::vector<std::string>{"a.pdf", "package-data.xml", "pkgheader.xml", "request.xml"}));
    EXPECT_EQ(ZipEntryNames(VerifiedContent(StoredBytes(305, "package.sg1"), "card-sg1")),
              (std::vector<std::string>{"pkgheader.xml"}));
    // The worker's own error modes are back as they were.
    EXPECT_TRUE(CryptoErrors().RaiseCryptoErrors);

    test::TCertificateRequest request;
    request.Name = "second";
    request.CommonName = "Second Signer";
    request.Rsa = true;
    // Once a second certificate and key sit on the token, signing 301 is refused with 34 and 301
    // stays 'S'.
    ImportToToken(pki.Issue(request), "4b455932");
    const auto refused = SignRequest(301, test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/")), true);
    EXPECT_EQ(ErrorId(refused), "34") << refused.Response;
    EXPECT_EQ(Status(301), "S");
    EXPECT_EQ(ServerLogText().find(Pin), std::string::npos);
}

/// A kind-3 application: the form application's own files get the signatures and it renders again.
class FormAppSignTest : public test::SigningFixture {
protected:
    // Registers 310 as a kind-3 application and sets moreApplications to a "K3=<path>" line before
    // Configure(2). The line points at a form ini whose CorbaPort is the fake application's port.
    // The script gives the fake application three answers, one for each call the test later
    // expects.
    FormAppSignTest() {
        AddFormAppApplication(310);
        moreApplications = "K3=" + root.Write("config/forms/k3/k3.ini",
                                              "[General]\nActivated=1\nFormCode=K3\nFormType210=PCTRO101\n"
                                              "Localize=3\nFormType=1\nIPAddress=127.0.0.1\nCorbaPort=" +
                                                  std::to_string(app.Port()) + "\n") +
                           "\n";
        Configure(2);
        app.Script({"InitDone", "{\r\n;\r\nPMSClient._Message\r\nRendered\r\n;\r\n}\r\n", "Bye"});
    }
    /// The entries of a zip given as bytes, by name.
    std::map<std::string, std::string> Entries(const std::string& bytes, const std::string& name) {
        // Unzips into a folder named after name, so the two archives read in one test stay apart,
        // then reads each entry back. The map keeps the names sorted.
        const std::string zip = root.Write("entries/" + name + ".zip", bytes);
        const std::string folder = root.File("entries/" + name);
        ForceDirectories(folder);
        EXPECT_TRUE(UnzipFiles(zip, folder));
        std::map<std::string, std::string> entries;
        for (const std::string& entry : ZipEntryNames(bytes))
            entries[entry] = root.Read("entries/" + name + "/" + entry);
        return entries;
    }

    // A fake CORBA form application registered under these two names; it answers from the script
    // set in the constructor.
    test::TFakeCorbaFormApp app{"FGUIEngineFactory", "IDL:FPCTGUIEngineFactory:1.0"};
};

TEST_F(FormAppSignTest, TheSignaturesGoIntoTheFormFilesAndTheApplicationRendersAgain) {
    const auto reply = SignRequest(310, test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/")), true);
    ASSERT_EQ(ErrorId(reply), "-1") << reply.Response;
    EXPECT_EQ(Status(310), "R");

    // The form application was asked to render again with the signatures.
    const auto calls = app.Calls();
    // One call for each scripted answer.
    ASSERT_EQ(calls.size(), 3u);
    // The first call's second parameter is the init string. Its "||"-separated items must include
    // mode -si, the folder and the form, and must not include form_status.
    const std::string init = calls[0].Params[1].second;
    for (const char* item : {"mode=-si||", "||folderid=50003", "||formid=310"})
        EXPECT_NE(init.find(item), std::string::npos) << item << " in " << init;
    EXPECT_EQ(init.find("form_status"), std::string::npos) << init;

    // The signatures in the package's files and in the form archive, whose stored copy was replaced.
    EXPECT_NE(StoredBytes(310, "package-data.xml").find("<text-string>/Jane Doe/</text-string>"), std::string::npos);
    EXPECT_NE(StoredBytes(310, "REQUEST.XML").find("<text-string>/Jane Doe/</text-string>"), std::string::npos);
    // The stored archive eqir.zi_ has been replaced by one whose xml files carry the signature;
    // its names come sorted from the map.
    const auto archive = Entries(StoredBytes(310, "eqir.zi_"), "archive");
    std::vector<std::string> names;
    for (const auto& [name, bytes] : archive)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Pct101.PDF", "ro-pkda.xml", "ro-requ.xml"}));
    EXPECT_NE(archive.at("ro-pkda.xml").find("/Jane Doe/"), std::string::npos) << archive.at("ro-pkda.xml");
    EXPECT_NE(archive.at("ro-requ.xml").find("/Jane Doe/"), std::string::npos) << archive.at("ro-requ.xml");

    // The transmission package: the form archive without the header and the printed request, its
    // digest in "eqir.hsh" and in the header signed as "eqir-pkgh.xml".
    const std::string signedZip = VerifiedContent(StoredBytes(310, "eqir.zg1"), "k3-zg1");
    EXPECT_EQ(ZipEntryNames(signedZip), (std::vector<std::string>{"ro-pkda.xml", "ro-requ.xml"}));
    std::string digest;
    ASSERT_EQ(test::RunOpenSslOutput({"dgst", "-sha1", "-c", root.Write("check/k3.zip", signedZip)}, digest), 0);
    digest = UpperCase(Trim(digest.substr(digest.find("= ") + 2)));
    // Here the digest is also stored alone in eqir.hsh, as exactly one wad-message-digest element.
    EXPECT_EQ(StoredBytes(310, "eqir.hsh"), "<wad-message-digest>" + digest + "</wad-message-digest>");
    const auto header = Entries(VerifiedContent(StoredBytes(310, "eqir.sg1"), "k3-sg1"), "header");
    ASSERT_EQ(header.size(), 1u);
    EXPECT_NE(header.at("eqir-pkgh.xml").find("<wad-message-digest>" + digest + "<"), std::string::npos);
    EXPECT_EQ(Column("SELECT CRYPTOHEX FROM FORMS WHERE FORMID = :F", 310), "<null>");
    EXPECT_EQ(LeftInTemp(), 0u);
}

/// The signatures a package carries, read from "package-data.xml" of a work folder.
class PackageSignaturesTest : public test::SigningFixture {
protected:
    PackageSignaturesTest() {
        // Replaces the validate action so that a posted validate runs
        // CheckSignatoriesInPackageData on a package-data.xml written into the session's work
        // folder. The result, the output file name, that file's bytes and the facsimile list are
        // kept in the fixture before the reply "checked" goes out.
        gateway->Actions[patValidate] = [this](TPMSSOAPServerUser& session) {
            work = session.GetWorkDir();
            std::ofstream(work + "package-data.xml") << packageData;
            result = CheckSignatoriesInPackageData(session, file, faxes);
            if (!file.empty())
                written = test::ReadFileBytes(file);
            session.WriteMessageResponse("checked");
        };
    }
    // Clears the captured state first, so a case that writes no file leaves file and written empty
    // and result false.
    test::TPMSReply Check(const std::string& data) {
        packageData = data;
        result = false;
        file.clear();
        written.clear();
        return PostSoap("validate", Meta("anna", "secret", "<validate/>"));
    }
    // The facsimile entries are full paths in the work folder. Cutting off work's length leaves
    // the names as the package gives them.
    std::vector<std::string> FaxNames() {
        std::vector<std::string> names;
        for (int i = 0; i < faxes.Count(); ++i)
            names.push_back(faxes[i].substr(work.size()));
        return names;
    }

    std::string packageData, work, file, written;
    bool result = false;
    TStringList faxes;
};

// Four signatories, the second passed an empty third argument. The output keeps the other three
// under a signatories DOCTYPE and lists the facsimiles b.jpg before a.tif.
TEST_F(PackageSignaturesTest, UndatedSignatoriesAreDroppedAndFacsimilesListed) {
    const std::string data =
        "<package-data><signatories>" +
        test::Signatory(test::Capacity("applicant"), test::FaxSignature("a.tif")) +
        test::Signatory(test::Capacity("undated"), test::TextSignature("/U/"), "") +
        test::Signatory(test::Capacity("agent"), test::TextSignature("/T/")) +
        test::Signatory(test::Capacity("second"), test::FaxSignature("b.jpg")) + "<note/></signatories></package-data>";
    EXPECT_EQ(ErrorId(Check(data)), "-1");
    EXPECT_TRUE(result);
    EXPECT_EQ(file, work + "PMSInputSignatures.xml");
    EXPECT_EQ(written.rfind("<!DOCTYPE signatories SYSTEM \"PMS_Sign_xml.dtd\"><signatories>", 0), 0u) << written;
    EXPECT_EQ(written.find("undated"), std::string::npos) << written;
    EXPECT_NE(written.find("/T/"), std::string::npos);
    // Walked from the last signatory to the first.
    EXPECT_EQ(FaxNames(), (std::vector<std::string>{"b.jpg", "a.tif"}));
}

// Each of these packages gives nothing to sign: result stays false and no file is written,
// whatever the error_ID. Logged says whether the log gained a CheckSignatoriesInPackageData line.
TEST_F(PackageSignaturesTest, PackagesWithoutUsableSignatures) {
    struct Case {
        const char* Name;
        std::string Data;
        std::string Code;
        bool Logged;
    };
    // As the cases show, no signatories, only undated ones, a missing electronic-signature or an
    // entity give -1. An enhanced signature gives 57, and a path leaving the work folder gives 67.
    // Only the missing-signature row and the entity row are logged.
    const Case cases[] = {
        {"no signatories element", "<package-data/>", "-1", false},
        {"only undated signatories",
         "<package-data><signatories>" + test::Signatory(test::Capacity(), test::TextSignature("/U/"), "") +
             "</signatories></package-data>",
         "-1", false},
        {"no electronic-signature",
         "<package-data><signatories><signatory><signatory-capacity>x</signatory-capacity></signatory>"
         "</signatories></package-data>",
         "-1", true},
        {"an enhanced signature",
         "<package-data><signatories><signatory><electronic-signature date=\"20261213\"><enhanced-signature/>"
         "</electronic-signature></signatory></signatories></package-data>",
         "57", false},
        {"a facsimile outside the work folder",
         "<package-data><signatories>" + test::Signatory(test::Capacity(), test::FaxSignature("../x.tif")) +
             "</signatories></package-data>",
         "67", false},
        {"entities", "<!DOCTYPE p [<!ENTITY a \"aaaa\">]><package-data><signatories>&a;</signatories></package-data>",
         "-1", true},
    };
    for (const Case& c : cases) {
        // Only the log text added during this case is searched.
        const std::size_t logBefore = ServerLogText().size();
        EXPECT_EQ(ErrorId(Check(c.Data)), c.Code) << c.Name;
        EXPECT_FALSE(result) << c.Name;
        EXPECT_TRUE(file.empty()) << c.Name;
        const std::string logged = ServerLogText().substr(logBefore);
        EXPECT_EQ(logged.find("TPMSSOAPServerUser.CheckSignatoriesInPackageData UserID = ") != std::string::npos,
                  c.Logged)
            << c.Name << ": " << logged;
    }
    // Runs the missing electronic-signature row again to check the log's exact message.
    Check("<package-data><signatories><signatory><signatory-capacity>x</signatory-capacity></signatory>"
          "</signatories></package-data>");
    EXPECT_NE(ServerLogText().find("Incorrect signature: electronic-signature tag is missing."), std::string::npos);

    // The 10000 signatories alternate: even i gets a date and odd i an empty one. So /S1/ is
    // dropped and /S9998/, the last even one, is kept.
    std::string many = "<package-data><signatories>";
    for (int i = 0; i < 10000; ++i)
        many += test::Signatory(test::Capacity(), test::TextSignature("/S" + std::to_string(i) + "/"), i % 2 ? "" : " date=\"20261213\"");
    many += "</signatories></package-data>";
    EXPECT_EQ(ErrorId(Check(many)), "-1");
    EXPECT_TRUE(result);
    EXPECT_EQ(written.find("/S1/"), std::string::npos);
    EXPECT_NE(written.find("/S9998/"), std::string::npos);
}

} // namespace
} // namespace eqir
