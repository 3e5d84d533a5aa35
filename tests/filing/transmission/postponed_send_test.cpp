/*
 * Tests the receipt check and the server's postponed send of an application to a fake office,
 * along with the marks that let a start or a later send settle a transmission that was cut short.
 * CheckReceiptTest writes each receipt into a new numbered package folder and runs CheckReceipt
 * twice: once with certificates kept across the test and once without. Both runs must answer
 * alike. PostponedSendTest builds a database with form 7 ready to send and a second form of the
 * same application, plus a soft-certificate configuration and a package folder. It then calls
 * PostponedSendParams and reads the outcome back through fresh connections. The
 * TPostponedSendHooks members inject failures at chosen steps (store, transmit, commit) and record
 * what the send hands out, while RecoverInterruptedSends, InterruptedSendNotice and
 * SettleBeforeQueueSend run against marks the tests write directly.
 */
#include "zaze_fixture.h"

#include "crypto/crypto_errors.h"
#include "crypto/pkcs11_module.h"
#include "data/db_files.h"
#include "data/local_query.h"
#include "filing/sign/pin_guard.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/receipt_reserve.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/postponed_send.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/sha1.h"
#include "net/encryption.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "support/crypto/softhsm_tokens.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/filing/full_data_folder.h"
#include "support/net/squid_proxy.h"
#include "support/openssl_cli.h"
#include "support/receipt_builder.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

namespace eqir {
namespace {

namespace fs = std::filesystem;
using test::TFakeOffice;
using test::TFullDataFolder;

// The form every PostponedSendTest case sends unless it names another; the kept-receipt and
// send-mark paths are keyed by it together with the database path.
constexpr int FormID = 7;
// Sequence number of form 7's application: 7 + 1000 = 1007. The second form inserted in SetUp
// joins this application, and every PatAppl status update below is keyed on it, so both forms
// share one status.
constexpr int ApplSeqNo = FormID + 1000;

/// Receipts as the office signs them: the documents zipped, the zip signed into DER PKCS#7
/// with the openssl command by a signer of the office's CA (a CA of its own for "foreign").
class ReceiptTest : public test::ZazeTest {
protected:
    void SetUp() override {
        test::ZazeTest::SetUp();
        // The office CA goes into "receipt-ca", which is the folder CheckIn uses by default and
        // the one Configure writes as CADir. Receipts signed by `signer` therefore verify, while
        // receipts from another CA fail with the _CA error.
        officeCA.ExportCADer(dir.File("receipt-ca"));
        // Issued after the CA export; tests that need a differently dated signer replace it before
        // calling GoodReceipt.
        signer = officeCA.Issue("signer", "Office Signer", {});
    }

    // The default document carries doc-number " EP123 " with spaces, so the application number
    // read from an accepted receipt comes out as "EP123" only if it is trimmed; most success
    // checks compare ApplRecNo against that.
    std::string GoodReceipt(const std::string& document = "xmit-receipt.xml",
                            const std::string& text = "<doc-number> EP123 </doc-number>") {
        return receipts.Receipt(test::TReceiptBuilder::Documents(document, text), signer);
    }

    // Initialised before SetUp runs, so `dir` must already be usable at construction; SetUp only
    // exports and issues from it.
    test::TTestPKI officeCA{dir.File("office-pki"), "Office Root CA"};
    test::TCertificateFiles signer;
    test::TReceiptBuilder receipts{dir.File("made")};
};

// ---------------------------------------------------------------- the receipt check

class CheckReceiptTest : public ReceiptTest {
protected:
    /// Checks `receipt` as received into a fresh package folder; answers the code and message.
    /// The same check with the CA certificates kept over all checks of the test answers alike.
    std::pair<int, std::string> Check(const std::string& receipt) {
        // The kept-trust check runs first so keptTrust collects certificates over every Check of
        // the test, and the fresh check runs last so `package` names the fresh folder for the
        // caller's file checks.
        const auto kept = CheckIn(receipt, &keptTrust);
        const std::string keptPackage = package;
        auto fresh = CheckIn(receipt, nullptr);
        std::string keptText = kept.second;
        // The two runs use different folders (check1, check2, …), so the kept message is rewritten
        // to the fresh folder before comparing. Only the first occurrence is replaced, since the
        // expected messages name the folder once.
        if (const auto at = keptText.find(keptPackage); at != std::string::npos)
            keptText.replace(at, keptPackage.size(), package);
        EXPECT_EQ(kept.first, fresh.first) << fresh.second;
        EXPECT_EQ(keptText, fresh.second);
        return fresh;
    }
    std::pair<int, std::string> CheckIn(const std::string& receipt, TReceiptTrust* trust,
                                        const std::string& caFolder = "receipt-ca") {
        package = dir.File("check" + std::to_string(++checks));
        fs::create_directories(package);
        Te3_EFIProtocol zaze;
        zaze.ReceiptFile = package + "/PKG.rpt";
        // dir.Write takes a path relative to the test directory, hence the conversion from the
        // absolute ReceiptFile.
        dir.Write(fs::relative(zaze.ReceiptFile, dir.File("")).string(), receipt);
        // Preset to 99 so that a check which never assigns the code cannot pass as 0 or as
        // ReceiptRefusedError.
        int code = 99;
        std::string msg;
        // Step 0 is the step that checks; StepOneDoesNothing shows step 1 leaves code and message
        // alone.
        if (trust)
            CheckReceipt(zaze, 0, code, msg, dir.File(caFolder), *trust);
        else
            CheckReceipt(zaze, 0, code, msg, dir.File(caFolder));
        return {code, msg};
    }
    std::string package;
    int checks = 0;
    TReceiptTrust keptTrust;
};

// One DER receipt is checked as it is and again Base64-encoded; both must be accepted.
TEST_F(CheckReceiptTest, GoodReceiptsAreAcceptedInEitherEncoding) {
    const std::string der = GoodReceipt();
    EXPECT_EQ(Check(der), (std::pair<int, std::string>{0, ""}));
    EXPECT_TRUE(fs::exists(package + "/xmit-receipt.xml"));
    EXPECT_TRUE(fs::exists(package + "/receipt.pdf"));
    // Read in memory: nothing but the receipt's document and PDF is written for the check.
    for (const char* file : {"/PKG.p7m", "/PKG.rcp", "/PKG.zip"})
        EXPECT_FALSE(fs::exists(package + file)) << file;
    std::string number;
    ASSERT_TRUE(ReadReceiptApplicationNumber(package, number));
    EXPECT_EQ(number, "EP123");
    // Same bytes as Base64 text: the check must recognise either encoding by itself.
    EXPECT_EQ(Check(TEncryption::Base64Encode(der)).first, 0);
}

TEST_F(CheckReceiptTest, BadReceiptsAreRefusedWithTheirText) {
    test::TTestPKI foreignCA(dir.File("foreign-pki"), "Foreign CA");
    const auto foreign = foreignCA.Issue("foreign", "Someone Else", {});
    // A byte of the signed zip (an entry's name) changed.
    std::string tampered = GoodReceipt();
    ASSERT_NE(tampered.find("receipt.pdf"), std::string::npos);
    tampered[tampered.find("receipt.pdf")] ^= 0x01;
    struct Case {
        const char* Name;
        std::string Receipt;
        std::string Text; ///< the start of Msg, with "<pkg>" for the package folder
    };
    // Every case must be refused with ReceiptRefusedError, and its message must start with Text
    // once "<pkg>" is replaced by the folder of that check.
    const std::vector<Case> cases = {
        {"three bytes", "abc",
         "PKCS7_VerifyData error during checking receipt, file <pkg>/PKG.p7m"},
        {"tampered", tampered,
         "PKCS7_VerifyData error during checking receipt, file <pkg>/PKG.p7m"},
        {"foreign CA",
         receipts.Receipt({{"receipt.xml", "<APPNO>1</APPNO>"}, {"receipt.pdf", "%PDF"}}, foreign),
         "PKCS7_VerifyData_CA error during checking receipt, file <pkg>/PKG.p7m"},
        {"no receipt.pdf", receipts.Receipt({{"xmit-receipt.xml", "<APPNO>1</APPNO>"}}, signer),
         "Error:  Attachment file <pkg>/receipt.pdf not found or Size = 0 , Size 0"},
        {"no document", receipts.Receipt({{"receipt.pdf", "%PDF"}}, signer),
         "Error:  Attachment file <pkg>/xmit-receipt.xml not found or Size = 0 , Size 0"},
        {"empty document", receipts.Receipt({{"receipt.xml", ""}, {"receipt.pdf", "%PDF"}}, signer),
         "Error:  Attachment file <pkg>/receipt.xml not found or Size = 0 , Size 0"},
        {"unsafe name",
         receipts.Receipt({{"../receipt.xml", "x"}, {"receipt.pdf", "%PDF"}}, signer), "Error:  "},
    };
    // Check runs both variants, so each case also proves the kept and fresh trust answer alike.
    for (const Case& c : cases) {
        const auto [code, msg] = Check(c.Receipt);
        EXPECT_EQ(code, ReceiptRefusedError) << c.Name;
        std::string text = c.Text;
        // 5 is the length of "<pkg>"; only the first occurrence is replaced, as each expected text
        // holds one.
        if (const auto at = text.find("<pkg>"); at != std::string::npos)
            text.replace(at, 5, package);
        EXPECT_EQ(msg.substr(0, text.size()), text) << c.Name << ": " << msg;
    }
    // The "../receipt.xml" entry would resolve to the test directory itself (one level above
    // checkN); its absence shows entry names cannot climb out of the package folder.
    EXPECT_FALSE(fs::exists(dir.File("receipt.xml"))) << "nothing lands outside the folder";
    // An empty receipt file.
    const auto [code, msg] = Check("");
    EXPECT_EQ(code, ReceiptRefusedError);
    EXPECT_EQ(msg,
              "Error:  Attachment file " + package + "/PKG.rpt not found or Size = 0 , Size 0");
}

// A signer whose validity dates lie before the check: the receipt must still be accepted, so the
// dates of the signing certificate do not decide the result.
TEST_F(CheckReceiptTest, ASignerOutsideItsDatesStillSignedTheReceipt) {
    test::TCertificateRequest request;
    request.Name = "expired";
    request.CommonName = "Expired Signer";
    request.StartDate = test::OpenSslDate(-30, true);
    request.EndDate = test::OpenSslDate(-1, true);
    signer = officeCA.Issue(request);
    EXPECT_EQ(Check(GoodReceipt()).first, 0);
}

// Drives one TReceiptTrust across two CA folders, showing that the kept certificates follow the
// folder asked for rather than the first one read.
TEST_F(CheckReceiptTest, KeptCertificatesAreReadAgainForAnotherFolderAndAfterAReset) {
    fs::create_directories(dir.File("empty-ca"));
    const std::string receipt = GoodReceipt();
    TReceiptTrust trust;
    const auto check = [&](const std::string& caFolder) {
        return CheckIn(receipt, &trust, caFolder).first;
    };
    // Accepted, refused by the empty folder, then accepted again: switching folders back and forth
    // needs no Reset.
    EXPECT_EQ(check("receipt-ca"), 0);
    EXPECT_EQ(check("empty-ca"), ReceiptRefusedError);
    EXPECT_EQ(check("receipt-ca"), 0);
    // The office's CA leaves the folder: seen once the kept certificates are let go.
    for (const auto& entry : fs::directory_iterator(dir.File("receipt-ca")))
        fs::rename(entry.path(), fs::path(dir.File("empty-ca")) / entry.path().filename());
    // Drops the kept certificates so the next checks read the folders as they are now:
    // "receipt-ca" is empty and refuses, "empty-ca" accepts.
    trust.Reset();
    EXPECT_EQ(check("receipt-ca"), ReceiptRefusedError);
    EXPECT_EQ(check("empty-ca"), 0);
}

// With step 1 the call returns before touching the missing receipt path, leaving the preset code 5
// and message "kept" in place.
TEST_F(CheckReceiptTest, StepOneDoesNothing) {
    Te3_EFIProtocol zaze;
    zaze.ReceiptFile = dir.File("nowhere/PKG.rpt");
    int code = 5;
    std::string msg = "kept";
    CheckReceipt(zaze, 1, code, msg, dir.File("receipt-ca"));
    EXPECT_EQ(code, 5);
    EXPECT_EQ(msg, "kept");
}

// Each case gets its own folder, numbers1 to numbers5. In order: APPNO wins over doc-number in the
// same file (42 over 7); doc-number alone serves (EP7); receipt.xml is read before
// xmit-receipt.xml (B); receipt.inf before receipt.xml (A); the file name matches regardless of
// case (U).
TEST_F(CheckReceiptTest, TheApplicationNumberComesFromTheFirstDocument) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> Files;
        std::string Number;
    };
    const std::vector<Case> cases = {
        {{{"xmit-receipt.xml", "<APPNO> 42 </APPNO><doc-number>7</doc-number>"}}, "42"},
        {{{"xmit-receipt.xml", "<doc-number>EP7</doc-number>"}}, "EP7"},
        {{{"receipt.xml", "<APPNO>B</APPNO>"}, {"xmit-receipt.xml", "<APPNO>C</APPNO>"}}, "B"},
        {{{"receipt.inf", "<APPNO>A</APPNO>"}, {"receipt.xml", "<APPNO>B</APPNO>"}}, "A"},
        {{{"RECEIPT.XML", "<APPNO>U</APPNO>"}}, "U"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string folder = "numbers" + std::to_string(++n);
        for (const auto& [name, text] : c.Files)
            dir.Write(folder + "/" + name, text);
        std::string number;
        EXPECT_TRUE(ReadReceiptApplicationNumber(dir.File(folder), number)) << n;
        EXPECT_EQ(number, c.Number) << n;
    }
    // A folder with no receipt document: the call answers false and leaves the caller's string
    // untouched.
    fs::create_directories(dir.File("none"));
    std::string number = "unchanged";
    EXPECT_FALSE(ReadReceiptApplicationNumber(dir.File("none"), number));
    EXPECT_EQ(number, "unchanged");
}

// ---------------------------------------------------------------- the server's own send

class PostponedSendTest : public ReceiptTest {
protected:
    void SetUp() override {
        ReceiptTest::SetUp();
        // Locations derived from the program path: Configure writes root/config/eqir3-server.conf,
        // and reserve and kept-receipt folders appear under root/data in later tests.
        OverrideProgramPath(dir.File("root/bin/eqir3-server"));
        database = test::MakeTestDatabase(dir);
        db = test::ConnectTestDatabase(database);
        test::TTestForm form;
        form.FormID = FormID;
        form.RefNo = "REF7";
        form.Status = 'R';
        test::InsertTestForm(*db, form);
        // A second form of the same application counts its tries on its own.
        ASSERT_TRUE(db->ExecSQL("INSERT INTO Forms (FormID, ApplSeqNo, UID, RETRY) VALUES (8, :A, "
                                "10001, 4)",
                                {{"A", Variant(ApplSeqNo)}}));
        // The folder is passed with its trailing slash; the package's files are found in it as
        // package.*, and the send writes package.rpt and package.tmp there.
        packageFolder = dir.File("pkg") + "/";
        dir.Write("pkg/package.zip", "the package zip");
        // Mode 2 is the soft certificate (PKCS#12 file and password). Tests that need another mode
        // or a proxy call Configure again, and each call replaces the whole file.
        Configure("[PMS]\nPmsMode=2\nPmsSoftCertLoc=" + clientP12 + "\nPmsSoftPwd=" + P12Password +
                  "\n");
        // Every send in this fixture uses these hooks; tests add hook members on top and queue
        // sends copy them.
        hooks.Clock = &clock;
        hooks.ServerLog = &log;
    }
    void TearDown() override { OverrideProgramPath(""); }

    void Configure(const std::string& text) {
        // The [Location] CADir line always leads, so every configuration written keeps the receipt
        // CA, whatever else a test replaces.
        dir.Write("root/config/eqir3-server.conf",
                  "[Location]\nCADir=" + dir.File("receipt-ca") + "\n" + text);
    }
    /// This server's mark of a send of the form's package "d1" that started at `retry` tries,
    /// with the receipt `inHand` (when given) beside it.
    void LeaveMark(int retry, const std::string& inHand) {
        // The mark records database, form, the retry count at the start of the transmission and
        // the package digest "d1". The RecoverInterruptedSends cases compare Forms.Retry and a
        // kept digest against it.
        TSendMark mark;
        mark.DatabasePath = db->DatabasePath;
        mark.FormID = FormID;
        mark.Retry = retry;
        mark.PackageDigest = "d1";
        mark.Started = "2026-12-14 14:00:00";
        std::string error;
        // ASSERT here only leaves this helper, so callers check HasFatalFailure before going on.
        ASSERT_TRUE(WriteSendMark(mark, error)) << error;
        if (!inHand.empty()) {
            // The receipt in hand is kept with the same digest "d1" as the mark, tying it to the
            // marked package.
            ASSERT_TRUE(KeepMarkedReceipt(db->DatabasePath, FormID, inHand, error, "d1")) << error;
        }
    }
    std::string Send(const TFakeOffice& office, std::int32_t mode = 0, int formID = FormID) {
        // Preset so that a send which never writes the error cannot pass as "".
        std::string error = "not cleared";
        // The cadir argument is the folder trusting the office's server certificate, separate from
        // the receipt CA (TwoSendsOnTwoThreads gives the second office a certificate only its own
        // folder trusts).
        PostponedSendParams(*db, packageFolder, dir.File("cadir"), "en", office.URL(), formID, mode,
                            error, hooks);
        return error;
    }
    test::TOfficeOptions WithReceipt(const std::string& receipt) {
        // The office options come from Options(); only the receipt the office answers with is
        // replaced.
        auto options = Options();
        options.Receipt = receipt;
        return options;
    }
    std::string Status(int formID = FormID) {
        // A new connection sees only committed state, independent of any transaction left open on
        // `db`; "" when the form or its application is missing.
        auto fresh = test::ConnectTestDatabase(database);
        auto q = fresh->NewQuery();
        q->SetSQL("SELECT p.AppStatus FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo "
                  "WHERE f.FormID = :F");
        q->ParamByName("F").Value = Variant(formID);
        q->Open();
        // Trimmed because AppStatus compares as a single letter ("R", "C", "D").
        return q->Eof() ? "" : Trim(q->FieldByName("AppStatus").AsString());
    }
    /// "<kind> <name>" of the form's stored files, in file order.
    std::vector<std::string> Stored(int formID = FormID) {
        // Ordered by FileID, so the list shows the order in which the send stored the files.
        auto fresh = test::ConnectTestDatabase(database);
        auto q = fresh->NewQuery();
        q->SetSQL("SELECT FileType, FileName FROM Directory WHERE FormID = :F ORDER BY FileID");
        q->ParamByName("F").Value = Variant(formID);
        q->Open();
        std::vector<std::string> files;
        for (; !q->Eof(); q->Next())
            files.push_back(std::to_string(q->FieldByName("FileType").AsInteger()) + " " +
                            Trim(q->FieldByName("FileName").AsString()));
        return files;
    }
    /// Another application ready to send, of the same package.
    void AddReadyForm(int formID) {
        // Each call makes a form ready to send; loop cases use a new form per case instead of
        // resetting form 7.
        test::TTestForm form;
        form.FormID = formID;
        form.RefNo = "REF" + std::to_string(formID);
        form.Status = 'R';
        test::InsertTestForm(*db, form);
    }
    std::string FormValue(const std::string& column, int formID = FormID) {
        auto fresh = test::ConnectTestDatabase(database);
        auto q = fresh->NewQuery();
        // The column name is pasted into the SQL, so only literal column names from the tests
        // belong here.
        q->SetSQL("SELECT " + column + " FROM Forms WHERE FormID = :F");
        q->ParamByName("F").Value = Variant(formID);
        q->Open();
        return q->Eof() ? "" : Trim(q->FieldByName(column).AsString());
    }

    std::string database;
    std::unique_ptr<TLocalDataSet> db;
    std::string packageFolder;
    TPostponedSendHooks hooks;
};

// The full success path: application closed, receipt number stored, the receipt's three files and
// the debug file stored, the office told 0, the client certificate presented, and the package's
// .zg1 bytes transmitted in a single session.
TEST_F(PostponedSendTest, ASentApplicationIsClosedWithItsReceiptStored) {
    TFakeOffice office(WithReceipt(GoodReceipt()));
    EXPECT_EQ(Send(office), "");
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(FormValue("ApplRecNo"), "EP123");
    EXPECT_NE(FormValue("SentDate"), "");
    EXPECT_EQ(Stored(), (std::vector<std::string>{"1006 package.rpt", "1006 xmit-receipt.xml",
                                                  "1006 receipt.pdf", "1007 package.tmp"}));
    EXPECT_EQ(EndCode(office), 0);
    EXPECT_EQ(office.LastClientSubject(), "/CN=Filer Client");
    const auto sessions = office.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.begin()->second.Blob, dir.Read("pkg/package.zg1"));
}

// The package folder refuses the receipt (a folder stands where its file would go, as a full
// disk would refuse it): the receipt kept in memory is checked and stored all the same, the
// office hears the filing completed, and nothing of the check is left in the package folder.
TEST_F(PostponedSendTest, AReceiptThePackageFolderRefusesIsStoredFromMemory) {
    TFakeOffice office(WithReceipt(GoodReceipt()));
    // A non-empty directory named package.rpt prevents the receipt from being written there, so
    // storing must come from the copy in memory.
    fs::create_directories(packageFolder + "package.rpt/in-the-way");
    EXPECT_EQ(Send(office), "");
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(FormValue("ApplRecNo"), "EP123");
    EXPECT_EQ(Stored(), (std::vector<std::string>{"1006 package.rpt", "1006 xmit-receipt.xml",
                                                  "1006 receipt.pdf", "1007 package.tmp"}));
    EXPECT_EQ(EndCode(office), 0);
    // The PDF is not extracted into the package folder, and the directory placed in the way is
    // left alone.
    EXPECT_FALSE(fs::exists(packageFolder + "receipt.pdf"));
    EXPECT_TRUE(fs::is_directory(packageFolder + "package.rpt"));
}

// The office's receipt comes while the data folder is full: whatever room is held for
// receipts (none, one too small for it, one just large enough, or the default room with a
// receipt over a quarter of its size), its check asks the data folder for nothing more, so the
// office hears the filing completed and the receipt is stored with the application.
TEST_F(PostponedSendTest, AReceiptThatFindsTheDataFolderFullIsCheckedAndStoredWhateverTheRoom) {
    // A receipt of some 2 KB, and one larger than a quarter of the default room.
    const auto receipt = [&](std::size_t pdfSize) {
        // Receipt with a PDF of the given size; 1200 bytes yields a receipt between 1 KB and 4 KB,
        // as asserted below.
        return receipts.Receipt(test::TReceiptBuilder::DocumentsWithPdfOf(pdfSize), signer);
    };
    const std::string small = receipt(1200);
    const std::string big = receipt(5 * 1024 * 1024);
    // These bounds make each case mean what its name says: 1 KB is below the small receipt, 4 KB
    // is above it, and the big one is over a quarter of DefaultReceiptReserveKB.
    ASSERT_LT(small.size(), 4u * 1024);
    ASSERT_GT(small.size(), 1u * 1024);
    ASSERT_GT(big.size(), static_cast<std::size_t>(DefaultReceiptReserveKB) * 1024 / 4);
    struct TCase {
        const char* Name;
        const char* Room; ///< the [General] line; empty for the default room
        const std::string& Receipt;
    };
    const TCase cases[] = {
        {"no room", "ReceiptReserveKB=0\n", small},
        {"a room too small for the receipt", "ReceiptReserveKB=1\n", small},
        {"a room the receipt takes", "ReceiptReserveKB=4\n", small},
        {"the default room, a receipt over a quarter of it", "", big},
    };
    // From the second case on, form 7 is put back to ready with no receipt stored and the receipt
    // files are removed from the package folder.
    int run = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (run++ > 0) {
            // The application ready to send again, no receipt stored.
            for (const char* table : {"FAT", "Directory"})
                ASSERT_TRUE(db->ExecSQL(std::string("DELETE FROM ") + table + " WHERE FormID = :F",
                                        {{"F", Variant(FormID)}}));
            ASSERT_TRUE(
                db->ExecSQL("UPDATE Forms SET Receipt = NULL, ApplRecNo = NULL WHERE FormID = :F",
                            {{"F", Variant(FormID)}}));
            ASSERT_TRUE(db->ExecSQL("UPDATE PatAppl SET AppStatus = 'R' WHERE ApplSeqNo = :A",
                                    {{"A", Variant(ApplSeqNo)}}));
            // ExecSQL may leave a transaction open on `db`; committing makes the reset visible to
            // the fresh connections that Status and Stored use.
            if (db->InTransaction())
                db->Commit();
            for (const char* file : {"package.p7m", "package.rcp", "package.rpt"})
                fs::remove(packageFolder + file);
        }
        // The [General] line with ReceiptReserveKB precedes [PMS]; for the default-room case it is
        // empty and only the section header remains.
        Configure(std::string("[General]\n") + c.Room + "[PMS]\nPmsMode=2\nPmsSoftCertLoc=" +
                  clientP12 + "\nPmsSoftPwd=" + P12Password + "\n");
        // The data folder must exist before the reserve can be made in it.
        fs::create_directories(dir.File("root/data"));
        std::string error;
        ASSERT_TRUE(MakeReceiptReserve(error)) << error;
        TFakeOffice office(WithReceipt(c.Receipt));
        {
            // The full data folder lasts only for this block, so the send runs under it while the
            // assertions that follow do not.
            const TFullDataFolder full(
                {packageFolder + "package.p7m", packageFolder + "package.rcp"});
            EXPECT_EQ(Send(office), "");
        }
        EXPECT_EQ(EndCode(office), 0) << "the office hears the filing completed";
        EXPECT_EQ(Status(), "C");
        EXPECT_EQ(FormValue("ApplRecNo"), "EP123");
        const std::vector<std::string> stored = Stored();
        // Membership is checked rather than the exact list, so extra files stored with the receipt
        // do not fail the case.
        for (const char* file : {"1006 package.rpt", "1006 xmit-receipt.xml", "1006 receipt.pdf"})
            EXPECT_NE(std::find(stored.begin(), stored.end(), file), stored.end()) << file;
        EXPECT_FALSE(fs::exists(packageFolder + "receipt.pdf"))
            << "nothing of the check lies there";
    }
    std::error_code ignored;
    // Each case may leave a scratch folder for receipts; it is cleared once at the end, ignoring
    // errors.
    fs::remove_all(ReceiptScratchRoot(), ignored);
}

TEST_F(PostponedSendTest, ApplicationsNotReadyToSendAreRefusedBeforeAnyConnection) {
    TFakeOffice office(WithReceipt(GoodReceipt()));
    // Form 99 does not exist, and the application status is checked before anything reaches the
    // network.
    EXPECT_EQ(Send(office, 0, 99), "The specified application was not found");
    // Both closed ("C") and "S" statuses are refused with the same message.
    for (const char* status : {"C", "S"}) {
        ASSERT_TRUE(db->ExecSQL("UPDATE PatAppl SET AppStatus = :S WHERE ApplSeqNo = :A",
                                {{"S", Variant(status)}, {"A", Variant(ApplSeqNo)}}));
        EXPECT_EQ(Send(office), "The application is not in \"Ready to send\" status") << status;
    }
    EXPECT_EQ(office.Connections(), 0);
    EXPECT_TRUE(Stored().empty());
}

TEST_F(PostponedSendTest, CertificateModesAndMissingFilesFailBeforeAnyConnection) {
    TFakeOffice office(WithReceipt(GoodReceipt()));
    struct Case {
        std::string Config;
        std::int32_t Mode;
        std::string Error;
    };
    // Mode 0 leaves the choice to PmsMode: with PmsMode=0 sending is not enabled, with PmsMode=1
    // the empty PIN fails. A non-zero mode argument chooses by itself: mode 1 hits the PIN check
    // without any PmsMode line, and mode 2 reaches the soft-certificate file and then its missing
    // password.
    const std::vector<Case> cases = {
        {"[PMS]\nPmsMode=0\n", 0, "not enabled"},
        {"[PMS]\nPmsMode=1\nPin=\n", 0, "SmartCard PIN was not correctly specified"},
        {"[PMS]\nPin=\n", 1, "SmartCard PIN was not correctly specified"},
        {"[PMS]\nPmsSoftCertLoc=" + dir.File("missing.p12") + "\nPmsSoftPwd=x\n", 2,
         "Soft certificate file not found."},
        {"[PMS]\nPmsSoftCertLoc=" + clientP12 + "\n", 2, "Soft certificate password is incorrect."},
    };
    for (const Case& c : cases) {
        Configure(c.Config);
        EXPECT_EQ(Send(office, c.Mode), c.Error) << c.Config;
    }
    Configure("[PMS]\nPmsMode=2\nPmsSoftCertLoc=" + clientP12 + "\nPmsSoftPwd=" + P12Password +
              "\n");
    // With .zg1 removed its absence is reported; after .sg1 goes too, .sg1 is named, so the .sg1
    // file is checked first.
    fs::remove(dir.File("pkg/package.zg1"));
    EXPECT_EQ(Send(office), "zg1-file was not found");
    fs::remove(dir.File("pkg/package.sg1"));
    EXPECT_EQ(Send(office), "sg1-file was not found");
    EXPECT_EQ(office.Connections(), 0);
    EXPECT_EQ(Status(), "R");
}

TEST_F(PostponedSendTest, ARefusedReceiptLeavesTheApplicationReadyAndTellsTheOffice) {
    test::TTestPKI foreignCA(dir.File("foreign-pki"), "Foreign CA");
    const auto foreign = foreignCA.Issue("foreign", "Someone Else", {});
    // Signed by a CA outside the receipt-ca folder, so the receipt fails its check after the
    // office has answered.
    const std::string receipt =
        receipts.Receipt({{"receipt.xml", "<APPNO>1</APPNO>"}, {"receipt.pdf", "%PDF"}}, foreign);
    TFakeOffice office(WithReceipt(receipt));
    const std::string error = Send(office);
    // The check's message is passed on behind "Send operation failed: ", naming package.p7m in the
    // package folder.
    EXPECT_EQ(error, "Send operation failed: PKCS7_VerifyData_CA error during checking receipt, "
                     "file " +
                         dir.File("pkg/package.p7m"));
    EXPECT_EQ(Status(), "R");
    // The office hears a non-zero end code for the refused receipt instead of 0.
    EXPECT_EQ(EndCode(office), 0x8ABF);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"1007 package.tmp"}));
    // A refused receipt counts one try on each form of the application: form 8 goes from 4 to 5.
    EXPECT_EQ(FormValue("Retry"), "1");
    EXPECT_EQ(FormValue("Retry", 8), "5");
    // The error text is written into package.tmp, the debug file the send stores.
    EXPECT_NE(dir.Read("pkg/package.tmp").find(error), std::string::npos)
        << "the error ends the debug file";
}

TEST_F(PostponedSendTest, AnOfficeThatKeepsFailingCountsATryOnEachForm) {
    TFakeOffice office(WithReceipt(GoodReceipt()));
    // Begin fails with HTTP 500 far more times than the send retries, so every attempt fails.
    test::TOfficeFault busy;
    busy.Step = TZazeType::Begin;
    busy.Count = 1000;
    busy.Kind = test::TOfficeFaultKind::HttpStatus;
    busy.Status = 500;
    office.AddFault(busy);
    const std::string error = Send(office);
    EXPECT_EQ(error.rfind("Send operation failed: ", 0), 0u) << error;
    // Eleven begin requests reach the office before the send gives up.
    EXPECT_EQ(OfType(office, "pbeg").size(), 11u);
    EXPECT_EQ(EndCode(office), -1);
    EXPECT_EQ(Status(), "R");
    // Eleven attempts still add only one try per form: form 7 goes to 1, form 8 from 4 to 5.
    EXPECT_EQ(FormValue("Retry"), "1");
    EXPECT_EQ(FormValue("Retry", 8), "5");
    EXPECT_EQ(Stored(), (std::vector<std::string>{"1007 package.tmp"}));
}

TEST_F(PostponedSendTest, TheCallersOpenTransactionSurvivesTheSend) {
    TFakeOffice office(WithReceipt(GoodReceipt()));
    // An uncommitted edit on the caller's connection must remain in the caller's transaction
    // through the send and be committed only by the caller.
    db->StartTransaction();
    ASSERT_TRUE(db->ExecSQL("UPDATE Forms SET Description = 'edited' WHERE FormID = 8"));
    EXPECT_EQ(Send(office), "");
    ASSERT_TRUE(db->InTransaction());
    db->Commit();
    EXPECT_EQ(FormValue("Description", 8), "edited");
    EXPECT_EQ(Status(), "C");
}

TEST_F(PostponedSendTest, AReceiptTheDatabaseDidNotTakeIsStoredNextTimeWithoutFilingAgain) {
    TFakeOffice office(WithReceipt(GoodReceipt()));
    int failures = 1;
    // Throws once: the first store fails after the office accepted the filing, and the second send
    // succeeds.
    hooks.BeforeStore = [&] {
        if (failures-- > 0)
            throw Exception("disk full");
    };
    EXPECT_EQ(Send(office), "Sent, but the receipt could not be stored: disk full");
    EXPECT_EQ(Status(), "R");
    EXPECT_TRUE(Stored().empty());
    // The receipt is kept outside the package folder, under the form's kept-receipt folder for
    // this database.
    EXPECT_TRUE(fs::exists(KeptReceiptFolder(db->DatabasePath, FormID) + "/receipt.pdf"));
    // Whatever became of the package folder meanwhile, the kept copy is what is stored.
    for (const char* name : {"package.rpt", "xmit-receipt.xml", "receipt.pdf"})
        fs::remove(dir.File(std::string("pkg/") + name));
    EXPECT_EQ(Send(office), "");
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(FormValue("ApplRecNo"), "EP123");
    EXPECT_EQ(Stored(), (std::vector<std::string>{"1006 package.rpt", "1006 xmit-receipt.xml",
                                                  "1006 receipt.pdf", "1007 package.tmp"}));
    // The second send stores without filing; the kept folder is removed once its receipt is
    // stored.
    EXPECT_EQ(OfType(office, "pbeg").size(), 1u) << "the office counts one filing";
    EXPECT_FALSE(fs::exists(KeptReceiptFolder(db->DatabasePath, FormID)));
}

TEST_F(PostponedSendTest, TheClientsSendStoresAKeptReceiptInsteadOfFilingAgain) {
    TFakeOffice office(WithReceipt(GoodReceipt()));
    // Every store fails, so the kept receipt stays for the explicit calls below.
    hooks.BeforeStore = [] { throw Exception("disk full"); };
    EXPECT_EQ(Send(office), "Sent, but the receipt could not be stored: disk full");
    const std::string zg1 = dir.File("pkg/package.zg1");
    std::string report;
    // The kept receipt matches form 7 and the package's .zg1; form 8 has none, and
    // StoreKeptReceipt refuses it with a message.
    ASSERT_EQ(FindKeptReceipt(db->DatabasePath, FormID, zg1, report), TKeptReceipt::Matching);
    EXPECT_EQ(FindKeptReceipt(db->DatabasePath, FormID + 1, zg1, report), TKeptReceipt::None);
    std::string error = "not cleared";
    EXPECT_FALSE(StoreKeptReceipt(*db, FormID + 1, zg1, error));
    EXPECT_EQ(error, "No kept receipt for the application");
    // The caller's open transaction is its own business.
    db->StartTransaction();
    EXPECT_TRUE(StoreKeptReceipt(*db, FormID, zg1, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(db->InTransaction());
    db->Rollback();
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(FormValue("ApplRecNo"), "EP123");
    EXPECT_EQ(Stored(), (std::vector<std::string>{"1006 package.rpt", "1006 xmit-receipt.xml",
                                                  "1006 receipt.pdf", "1007 package.tmp"}));
    // Once stored, the kept receipt is gone, and the office still counts one filing.
    EXPECT_EQ(FindKeptReceipt(db->DatabasePath, FormID, zg1, report), TKeptReceipt::None);
    EXPECT_EQ(OfType(office, "pbeg").size(), 1u) << "the office counts one filing";
}

TEST_F(PostponedSendTest, AKeptReceiptServesOnlyItsOwnDatabaseAndPackage) {
    const std::string previousLog = DefaultLogger().FileName();
    // Log output goes to a file in the test directory so the NotMatching report can be read back;
    // the earlier name is restored at the end.
    DefaultLogger().SetFileName(dir.File("default.log"));
    // Kept in the demonstration database, for its application 7.
    const std::string demo = test::MakeTestDatabase(dir, "demo.fdb");
    auto demoDb = test::ConnectTestDatabase(demo);
    test::TTestForm form;
    form.FormID = FormID;
    form.RefNo = "DEMO7";
    form.Status = 'R';
    test::InsertTestForm(*demoDb, form);
    TFakeOffice office(WithReceipt(GoodReceipt()));
    hooks.BeforeStore = [] { throw Exception("disk full"); };
    std::string error = "not cleared";
    PostponedSendParams(*demoDb, packageFolder, dir.File("cadir"), "en", office.URL(), FormID, 0,
                        error, hooks);
    ASSERT_EQ(error, "Sent, but the receipt could not be stored: disk full");
    // The kept folder is derived from the database path as well as the form, so the
    // demonstration's receipt is kept apart from production's.
    const std::string kept = KeptReceiptFolder(demoDb->DatabasePath, FormID);
    ASSERT_TRUE(fs::exists(kept + "/receipt.pdf"));
    hooks.BeforeStore = nullptr;

    // The production database's application 7 of the same package is filed, not closed by it.
    EXPECT_EQ(Send(office), "");
    EXPECT_EQ(OfType(office, "pbeg").size(), 2u);
    EXPECT_EQ(Status(), "C");
    EXPECT_TRUE(fs::exists(kept + "/receipt.pdf")) << "still the demonstration's";

    // Back in the demonstration database, a package signed anew is not what the receipt was
    // given for: reported and filed.
    dir.Write("pkg/package.zg1", test::Bytes(250000, 5));
    std::string report;
    EXPECT_EQ(FindKeptReceipt(demoDb->DatabasePath, FormID, dir.File("pkg/package.zg1"), report),
              TKeptReceipt::NotMatching);
    EXPECT_EQ(report, "The receipt kept in " + kept +
                          " was given for another package; it is not used for application 7");
    error = "not cleared";
    // The mismatched receipt is not stored: the demonstration's form 7 is filed again (third
    // begin), and the report is written to the default log.
    PostponedSendParams(*demoDb, packageFolder, dir.File("cadir"), "en", office.URL(), FormID, 0,
                        error, hooks);
    EXPECT_EQ(error, "");
    EXPECT_EQ(OfType(office, "pbeg").size(), 3u);
    EXPECT_NE(dir.Read("default.log").find(report), std::string::npos);
    DefaultLogger().SetFileName(previousLog);
}

TEST_F(PostponedSendTest, AReceiptKeptWithoutItsDatabaseIsNeverUsed) {
    // Where receipts were kept before they named their database.
    const std::string unnamed = dir.File("root/data/sent-receipts/7");
    dir.Write("root/data/sent-receipts/7/package.rpt", "receipt");
    dir.Write("root/data/sent-receipts/7/xmit-receipt.xml", "<doc-number>OTHER</doc-number>");
    dir.Write("root/data/sent-receipts/7/receipt.pdf", "%PDF");
    // Such a receipt is reported as NotMatching for naming no database, and its "OTHER" number
    // never reaches the form.
    std::string report;
    EXPECT_EQ(FindKeptReceipt(db->DatabasePath, FormID, dir.File("pkg/package.zg1"), report),
              TKeptReceipt::NotMatching);
    EXPECT_EQ(report, "The receipt kept in " + unnamed +
                          " names no database; it is not used for application 7");
    TFakeOffice office(WithReceipt(GoodReceipt()));
    EXPECT_EQ(Send(office), "");
    EXPECT_EQ(OfType(office, "pbeg").size(), 1u);
    EXPECT_EQ(FormValue("ApplRecNo"), "EP123");
}

TEST_F(PostponedSendTest, AStoredReceiptFlagClosesTheApplicationWithoutFilingIt) {
    // With Forms.Receipt already 'R', the send closes the application with no connection and
    // without counting a try.
    ASSERT_TRUE(
        db->ExecSQL("UPDATE Forms SET Receipt = 'R' WHERE FormID = :F", {{"F", Variant(FormID)}}));
    TFakeOffice office(WithReceipt(GoodReceipt()));
    EXPECT_EQ(Send(office), "");
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(office.Connections(), 0);
    EXPECT_EQ(FormValue("Retry"), "");
}

TEST_F(PostponedSendTest, AnAcceptedReceiptMakesTheSendASuccessWhateverTheGoodbyeBrings) {
    // Each fault hits the End step (Count 100) after the receipt was accepted; the variants change
    // only how the goodbye fails.
    test::TOfficeFault endCode;
    endCode.Step = TZazeType::End;
    endCode.Count = 100;
    endCode.Kind = test::TOfficeFaultKind::ErrorCode;
    endCode.Code = 0x8001;
    endCode.Message = "closing failed";
    test::TOfficeFault http500 = endCode;
    http500.Kind = test::TOfficeFaultKind::HttpStatus;
    test::TOfficeFault shortAnswer = endCode;
    shortAnswer.Kind = test::TOfficeFaultKind::ShortHeader;
    test::TOfficeFault cut = endCode;
    cut.Kind = test::TOfficeFaultKind::DropAfterStoring;
    const struct {
        const char* Name;
        test::TOfficeFault Fault;
    } cases[] = {{"HTTP 500", http500},
                 {"office error code", endCode},
                 {"short answer", shortAnswer},
                 {"cut answer", cut}};
    // Every case files its own new form (31 to 34), so no case inherits a closed application or a
    // kept receipt.
    int formID = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        AddReadyForm(++formID);
        TFakeOffice office(WithReceipt(GoodReceipt()));
        office.AddFault(c.Fault);
        EXPECT_EQ(Send(office, 0, formID), "");
        EXPECT_EQ(Status(formID), "C");
        EXPECT_EQ(OfType(office, "pbeg").size(), 1u);
        EXPECT_EQ(FormValue("ApplRecNo", formID), "EP123");
        EXPECT_EQ(FormValue("Retry", formID), "");
        const auto stored = Stored(formID);
        // Only the first three stored entries are compared; what follows them is left open.
        ASSERT_GE(stored.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(stored.begin(), stored.begin() + 3),
                  (std::vector<std::string>{"1006 package.rpt", "1006 xmit-receipt.xml",
                                            "1006 receipt.pdf"}));
        // A successful store leaves no kept folder behind.
        EXPECT_FALSE(fs::exists(KeptReceiptFolder(db->DatabasePath, formID)));
    }
    // The database refuses the receipt after such a goodbye: kept, never filed again.
    AddReadyForm(40);
    TFakeOffice office(WithReceipt(GoodReceipt()));
    office.AddFault(http500);
    int failures = 1;
    hooks.BeforeStore = [&] {
        if (failures-- > 0)
            throw Exception("disk full");
    };
    EXPECT_EQ(Send(office, 0, 40), "Sent, but the receipt could not be stored: disk full");
    EXPECT_EQ(Status(40), "R");
    EXPECT_EQ(FormValue("Retry", 40), "");
    EXPECT_EQ(Send(office, 0, 40), "");
    EXPECT_EQ(Status(40), "C");
    EXPECT_EQ(FormValue("ApplRecNo", 40), "EP123");
    EXPECT_EQ(OfType(office, "pbeg").size(), 1u) << "the office counts one filing";
}

TEST_F(PostponedSendTest, ADebugFileThatCannotBeWrittenNeitherStopsNorFailsTheFiling) {
    const std::string debugFile = dir.File("pkg/package.tmp");
    // Replaces the debug file with a link to /dev/full, where every write fails with no space
    // left.
    const auto fullDisk = [&] {
        fs::remove(debugFile);
        fs::create_symlink("/dev/full", debugFile);
    };
    const struct {
        const char* Name;
        bool FullFromTheStart; ///< else full once the receipt passed its check
    } cases[] = {{"full from the start", true}, {"full once the receipt is accepted", false}};
    int formID = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        AddReadyForm(++formID);
        // Removes the previous case's link and log, so "once" counts this case alone.
        fs::remove(debugFile);
        fs::remove(dir.File("server.log"));
        if (c.FullFromTheStart)
            fullDisk();
        // Captures the case by reference; in the second case the debug file fails only after the
        // receipt has passed its check.
        hooks.ReceiptAccepted = [&](const std::string&) {
            if (!c.FullFromTheStart)
                fullDisk();
        };
        TFakeOffice office(WithReceipt(GoodReceipt()));
        EXPECT_EQ(Send(office, 0, formID), "");
        EXPECT_EQ(Status(formID), "C");
        EXPECT_EQ(FormValue("ApplRecNo", formID), "EP123");
        EXPECT_EQ(FormValue("Retry", formID), "");
        // The unwritable debug file is not stored; only the receipt's three files are.
        EXPECT_EQ(Stored(formID),
                  (std::vector<std::string>{"1006 package.rpt", "1006 xmit-receipt.xml",
                                            "1006 receipt.pdf"}));
        EXPECT_EQ(EndCode(office), 0);
        // Logged, once for the run.
        const std::string logged = ServerLog();
        const std::string said = "could not write to " + debugFile;
        const auto at = logged.find(said);
        ASSERT_NE(at, std::string::npos) << logged;
        // A second search past the first hit must fail: the write failure is logged once per run,
        // not per write.
        EXPECT_EQ(logged.find(said, at + 1), std::string::npos) << logged;
        // Sending it again files nothing.
        EXPECT_EQ(Send(office, 0, formID), "The application is not in \"Ready to send\" status");
        EXPECT_EQ(OfType(office, "pbeg").size(), 1u) << "the office counts one filing";
    }
}

TEST_F(PostponedSendTest, ASmartCardSendsWithThePinOfTheConfiguration) {
    test::TSoftHsm hsm{dir.File("hsm")};
    // Shut down any earlier PKCS#11 module before selecting the SoftHSM one.
    ShutdownPkcs11();
    ASSERT_TRUE(SetPkcs11ModuleName(test::SoftHsmModule()));
    hsm.InitToken("card", "1234");
    const std::string der = clientFiles.Certificate + ".der";
    test::RunOpenSsl({"x509", "-in", clientFiles.Certificate, "-outform", "DER", "-out", der});
    // Certificate and key are imported under the same ID, so the key pairs with the client
    // certificate on the card.
    hsm.ImportCertificate("card", "1234", der, "4b455931", "client cert");
    hsm.ImportPrivateKey("card", "1234", clientFiles.Key, "4b455931", "client key");
    // Mode 1 with the PIN read from the configuration; the office must see the same client subject
    // as with the soft certificate.
    Configure("[PMS]\nPmsMode=1\nPin=1234\n");
    TFakeOffice office(WithReceipt(GoodReceipt()));
    EXPECT_EQ(Send(office), "");
    EXPECT_EQ(office.LastClientSubject(), "/CN=Filer Client");
    EXPECT_EQ(Status(), "C");
    // Resets the module, the PIN guard and both error lists, so later tests start without this
    // card's state.
    ShutdownPkcs11();
    TPinGuard::Instance().Reset();
    Pkcs11Errors() = {};
    CryptoErrors() = {};
}

TEST_F(PostponedSendTest, TheConfigurationsProxyCarriesTheSendAndItsPasswordIsNotLogged) {
    if (!test::TSquidProxy::Available())
        GTEST_SKIP() << "squid is not installed";
    test::TSquidProxy::TOptions proxyOptions;
    test::TSquidProxy squid(dir.File("squid"), proxyOptions);
    // Proxy address, port and credentials come from the [General] section; the send must go
    // through them.
    Configure("[General]\nProxyServer=127.0.0.1\nProxyPort=" + std::to_string(squid.Port()) +
              "\nProxyUser=" + proxyOptions.User + "\nProxyPassword=" + proxyOptions.Password +
              "\n[PMS]\nPmsMode=2\nPmsSoftCertLoc=" + clientP12 + "\nPmsSoftPwd=" + P12Password +
              "\n");
    TFakeOffice office(WithReceipt(GoodReceipt()));
    std::string error = "not cleared";
    // The host name server.test in the office URL; the proxy's access log must show a CONNECT to
    // it.
    PostponedSendParams(*db, packageFolder, dir.File("cadir"), "en", office.URL("server.test"),
                        FormID, 0, error, hooks);
    EXPECT_EQ(error, "");
    EXPECT_EQ(Status(), "C");
    EXPECT_NE(squid.AccessLog().find("CONNECT server.test"), std::string::npos);
    const std::string debug = dir.Read("pkg/package.tmp");
    // The debug file carries the proxy password only masked as *****; neither it nor the server
    // log contains the real password.
    EXPECT_EQ(debug.find(proxyOptions.Password), std::string::npos);
    EXPECT_NE(debug.find("<ProxyPassword>*****</ProxyPassword>"), std::string::npos);
    EXPECT_EQ(ServerLog().find(proxyOptions.Password), std::string::npos);
}

TEST_F(PostponedSendTest, TwoSendsOnTwoThreadsKeepTheirOwnCaFolders) {
    // A second application with its own package, and an office whose certificate only the
    // second CA folder trusts.
    test::TTestPKI otherPKI(dir.File("other-pki"), "Other Root CA");
    // Only other-cadir trusts the second office's certificate, so a send using the wrong CA folder
    // would fail its TLS handshake.
    otherPKI.ExportCADer(dir.File("other-cadir"));
    const auto otherServer = otherPKI.Issue("office2", "localhost", {"localhost"});
    test::TTestForm form;
    form.FormID = 20;
    form.RefNo = "REF20";
    form.Status = 'R';
    test::InsertTestForm(*db, form);
    // The second package reuses the first's .sg1 but has its own .zg1 bytes, so the second
    // session's blob proves which package was sent.
    dir.Write("pkg2/package.sg1", dir.Read("pkg/package.sg1"));
    dir.Write("pkg2/package.zg1", test::Bytes(120000, 9));
    dir.Write("pkg2/package.zip", "zip");

    TFakeOffice first(WithReceipt(GoodReceipt()));
    // The second office's receipt names A20 in receipt.xml, so each form's ApplRecNo shows which
    // office answered it.
    auto options = WithReceipt(GoodReceipt("receipt.xml", "<APPNO>A20</APPNO>"));
    options.CertificatePem = otherServer.Certificate;
    options.KeyPem = otherServer.Key;
    TFakeOffice second(options);
    std::string error1 = "x", error2 = "x";
    // Each thread has its own connection: the database connection is not shared.
    auto db2 = test::ConnectTestDatabase(database);
    std::thread a([&] {
        PostponedSendParams(*db, packageFolder, dir.File("cadir"), "en", first.URL(), FormID, 0,
                            error1, hooks);
    });
    std::thread b([&] {
        PostponedSendParams(*db2, dir.File("pkg2") + "/", dir.File("other-cadir"), "en",
                            second.URL(), 20, 0, error2, hooks);
    });
    a.join();
    b.join();
    EXPECT_EQ(error1, "");
    EXPECT_EQ(error2, "");
    EXPECT_EQ(FormValue("ApplRecNo"), "EP123");
    EXPECT_EQ(FormValue("ApplRecNo", 20), "A20");
    ASSERT_EQ(second.Sessions().size(), 1u);
    EXPECT_EQ(second.Sessions().begin()->second.Blob, test::Bytes(120000, 9));
}

// ---------------------------------------------------------------- the mark of a send

TEST_F(PostponedSendTest, TheTransmissionIsMarkedBeforeItsFirstByteAndItsAcceptedReceiptHanded) {
    // Retry 3 before the send; the mark hook must receive it as the count at the start.
    ASSERT_TRUE(
        db->ExecSQL("UPDATE Forms SET Retry = 3 WHERE FormID = :F", {{"F", Variant(FormID)}}));
    TFakeOffice office(WithReceipt(GoodReceipt()));
    std::vector<std::string> marks, receiptsHanded;
    // Records the retry, the package file handed and how many requests the office had seen: "after
    // 0 requests" shows the mark comes before any byte is sent.
    hooks.BeforeTransmit = [&](int retry, const std::string& packageFile) {
        marks.push_back(std::to_string(retry) + " " + packageFile + " after " +
                        std::to_string(office.Requests().size()) + " requests");
    };
    hooks.ReceiptAccepted = [&](const std::string& rpt) { receiptsHanded.push_back(rpt); };
    EXPECT_EQ(Send(office), "");
    EXPECT_EQ(marks, std::vector<std::string>{"3 " + blob + " after 0 requests"});
    EXPECT_EQ(receiptsHanded, std::vector<std::string>{dir.File("pkg/package.rpt")});

    // A refused receipt is not handed over.
    ASSERT_TRUE(db->ExecSQL("UPDATE PatAppl SET AppStatus = 'R' WHERE ApplSeqNo = :A",
                            {{"A", Variant(ApplSeqNo)}}));
    ASSERT_TRUE(
        db->ExecSQL("UPDATE Forms SET Receipt = NULL WHERE FormID = :F", {{"F", Variant(FormID)}}));
    test::TTestPKI foreignCA(dir.File("foreign-pki"), "Foreign CA");
    TFakeOffice refusing(
        WithReceipt(receipts.Receipt({{"receipt.xml", "<APPNO>1</APPNO>"}, {"receipt.pdf", "%PDF"}},
                                     foreignCA.Issue("foreign", "Someone Else", {}))));
    receiptsHanded.clear();
    EXPECT_NE(Send(refusing), "");
    EXPECT_EQ(receiptsHanded, std::vector<std::string>{});

    // A mark that cannot be written stops the send before the office hears of it.
    TFakeOffice untouched(WithReceipt(GoodReceipt()));
    // A mark hook that throws ends the send with its text; the office gets no request and the
    // application stays ready.
    hooks.BeforeTransmit = [](int, const std::string&) { throw Exception("no space left"); };
    EXPECT_EQ(Send(untouched), "no space left");
    EXPECT_EQ(untouched.Requests().size(), 0u);
    EXPECT_EQ(Status(), "R");
}

TEST_F(PostponedSendTest, AStartSettlesEachMarkACrashLeft) {
    test::TTestPKI foreignCA(dir.File("foreign-pki"), "Foreign CA");
    // Receipts written to files beside the test, placed next to marks as the receipt in hand.
    const std::string good = dir.Write("in-hand/good.rpt", GoodReceipt());
    const std::string foreign =
        dir.Write("in-hand/foreign.rpt",
                  receipts.Receipt({{"receipt.xml", "<APPNO>1</APPNO>"}, {"receipt.pdf", "%PDF"}},
                                   foreignCA.Issue("foreign", "Someone Else", {})));
    struct Case {
        const char* Name;
        const char* Status;
        int Retry;          ///< forms.retry at the start; the mark holds 2
        std::string InHand; ///< the receipt beside the mark
        const char* Kept;   ///< the package digest of a receipt kept for the next send, or ""
        const char* After;  ///< the mark's state after the start, "none" when gone
        const char* StatusAfter;
        const char* RetryAfter;
        const char* Logged;
    };
    // Every mark holds retry 2 and digest "d1". Forms.Retry still at 2 means the failure was never
    // counted: with nothing in hand the mark turns interrupted and Retry becomes 3. Retry 3 means
    // it was counted, so the mark ends. A kept digest "d1" matches the mark and ends it; "d2" does
    // not, so it is handled like no receipt.
    const std::vector<Case> cases = {
        {"cut off without a receipt", "R", 2, "", "", "interrupted", "R", "3",
         ": interrupted, the transmission started 2026-12-14 14:00:00 ended without a receipt in "
         "hand and may have reached the office"},
        {"the office's receipt in hand", "R", 2, good, "", "none", "C", "2",
         ": ends, the office's receipt arrived before the stop; the receipt is stored"},
        {"a refused receipt in hand", "R", 2, foreign, "", "transmitting", "R", "2",
         ": the office's receipt arrived before the stop, but it is not stored: "
         "PKCS7_VerifyData_CA error"},
        {"sent meanwhile", "C", 2, "", "", "none", "C", "2",
         ": ends, the application is no longer ready to send (status \"C\")"},
        {"its failure counted", "R", 3, "", "", "none", "R", "3",
         ": ends, its failure was counted before the stop"},
        {"its receipt kept", "R", 2, "", "d1", "none", "R", "2", ": ends, its receipt is kept"},
        // Kept for another package: the marked one may have reached the office unanswered.
        {"a receipt kept for another package", "R", 2, "", "d2", "interrupted", "R", "3",
         ": interrupted, the transmission started"},
        // Moved back to draft after the office took it: its receipt in hand is stored beside
        // the application, which stays as it is.
        {"back to draft with the receipt in hand", "D", 2, good, "", "none", "D", "2",
         ": ends, the office's receipt arrived before the stop; the receipt is stored"},
    };
    // The log names the application by form and database path; every expected line follows this
    // prefix.
    const std::string name = "application 7 in " + db->DatabasePath;
    // A start decides the marks of its own databases only.
    Configure("DataBaseProduction=" + db->DatabasePath + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(db->ExecSQL("UPDATE PatAppl SET AppStatus = :S WHERE ApplSeqNo = :A",
                                {{"S", Variant(c.Status)}, {"A", Variant(ApplSeqNo)}}));
        // Retry and the receipt flag are reset for every form of the application, and the stored
        // files of form 7 are cleared before the mark is written.
        ASSERT_TRUE(db->ExecSQL("UPDATE Forms SET Retry = :R, Receipt = NULL WHERE ApplSeqNo = :A",
                                {{"R", Variant(c.Retry)}, {"A", Variant(ApplSeqNo)}}));
        ASSERT_TRUE(
            db->ExecSQL("DELETE FROM Directory WHERE FormID = :F", {{"F", Variant(FormID)}}));
        ASSERT_TRUE(db->ExecSQL("DELETE FROM FAT WHERE FormID = :F", {{"F", Variant(FormID)}}));
        db->Commit();
        LeaveMark(2, c.InHand);
        // LeaveMark's ASSERT only left the helper; stop the test here if it failed.
        if (HasFatalFailure())
            return;
        if (*c.Kept) {
            // Only the digest file is written to the kept folder; its content is what the start
            // compares with the mark's digest.
            fs::create_directories(KeptReceiptFolder(db->DatabasePath, FormID));
            std::ofstream(KeptReceiptFolder(db->DatabasePath, FormID) + "/package.sha256")
                << c.Kept;
        }
        fs::remove(dir.File("server.log"));

        RecoverInterruptedSends(&log);

        const auto after = ReadSendMark(db->DatabasePath, FormID);
        // Maps the mark left behind to the case's After text: "none" when the start removed it.
        const std::string state = !after                                        ? "none"
                                  : after->State == TSendMarkState::Interrupted ? "interrupted"
                                  : after->State == TSendMarkState::Told        ? "told"
                                                                                : "transmitting";
        EXPECT_EQ(state, c.After);
        EXPECT_EQ(Status(), c.StatusAfter);
        EXPECT_EQ(FormValue("Retry"), c.RetryAfter);
        EXPECT_NE(dir.Read("server.log").find("Interrupted send: " + name + c.Logged),
                  std::string::npos)
            << dir.Read("server.log");
        // Clears the mark and any kept folder so the next case starts with only its own mark.
        DropSendMark(db->DatabasePath, FormID);
        fs::remove_all(KeptReceiptFolder(db->DatabasePath, FormID));
    }
    // At least one case stored the good receipt, which sets ApplRecNo.
    EXPECT_EQ(FormValue("ApplRecNo"), "EP123") << "the receipt in hand was stored";
}

// A receipt that lay only in this installation's folder of the system's temp, held there with
// what its mark says: once a start has it in hand beside its mark the copy goes with its folder,
// also when a kill came after the receipt was in hand and before the copy went. The receipt is
// stored once, and nothing of it is left in the system's temp.
TEST_F(PostponedSendTest, AStartRemovesTheSystemTempCopyOfAReceiptItHasInHand) {
    const std::string receipt = GoodReceipt();
    const std::string inHand = dir.Write("in-hand/good.rpt", receipt);
    struct Case {
        const char* Name;
        bool InHandBeforeTheKill; ///< the receipt beside its mark already, the copy held still
    };
    const Case cases[] = {{"held there only", false},
                          {"in hand beside its mark before a kill", true}};
    Configure("DataBaseProduction=" + db->DatabasePath + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const char* table : {"FAT", "Directory"})
            ASSERT_TRUE(db->ExecSQL(std::string("DELETE FROM ") + table + " WHERE FormID = :F",
                                    {{"F", Variant(FormID)}}));
        // Each case starts with form 7 ready, Retry 2 and no receipt, so the start has something
        // to store.
        ASSERT_TRUE(db->ExecSQL("UPDATE Forms SET Receipt = NULL, ApplRecNo = NULL, Retry = 2 "
                                "WHERE FormID = :F",
                                {{"F", Variant(FormID)}}));
        ASSERT_TRUE(db->ExecSQL("UPDATE PatAppl SET AppStatus = 'R' WHERE ApplSeqNo = :A",
                                {{"A", Variant(ApplSeqNo)}}));
        db->Commit();
        std::string error;
        ASSERT_TRUE(MakeReceiptScratchRoot(error)) << error;
        // The receipt copy lies in the scratch root of the system's temp, in its own folder.
        const std::string copyFolder = JoinPath(ReceiptScratchRoot(), "receipt-left");
        fs::create_directories(copyFolder);
        const std::string copy = JoinPath(copyFolder, "package.rpt");
        std::ofstream(copy, std::ios::binary) << receipt;
        // The hold carries the mark's text: same form, retry and digest as LeaveMark's, plus where
        // the receipt arrived and its SHA-256.
        TSendMark held;
        held.DatabasePath = db->DatabasePath;
        held.FormID = FormID;
        held.Retry = 2;
        held.PackageDigest = "d1";
        held.Started = "2026-12-14 14:00:00";
        held.Arrived = copy;
        held.ReceiptDigest = SHA256FileHex(copy);
        ASSERT_TRUE(HoldFolderDurably("test.hold", copyFolder, error, held.Text())) << error;
        // The second case also places the receipt beside the mark, as it stood when a kill came
        // before the copy was removed.
        if (c.InHandBeforeTheKill)
            LeaveMark(2, inHand);
        if (HasFatalFailure())
            return;

        RecoverInterruptedSends(&log);

        // After the start the scratch copy and the mark are gone and the receipt has been stored
        // once, under the name receipt.rpt.
        EXPECT_FALSE(fs::exists(copyFolder)) << "the copy in the system's temp is left";
        EXPECT_FALSE(ReadSendMark(db->DatabasePath, FormID)) << "the mark is left";
        EXPECT_EQ(Status(), "C");
        EXPECT_EQ(FormValue("ApplRecNo"), "EP123");
        EXPECT_EQ(Stored(), (std::vector<std::string>{"1006 receipt.rpt", "1006 xmit-receipt.xml",
                                                      "1006 receipt.pdf"}));
        DropSendMark(db->DatabasePath, FormID);
    }
    std::error_code ignored;
    fs::remove_all(ReceiptScratchRoot(), ignored);
}

// The gateway queue's send, which keeps no mark on the disk, meets a package folder that
// refuses its receipt (a folder stands where its file would go, as a full disk would refuse it)
// and no room held for receipts; the record's commit of the receipt, the store and the keeping
// for the package are all refused, as a kill before them would leave them. The receipt's only
// copy on this disk lies in the system's temp, held there with the mark it would have had: the
// queue's next send is refused naming that folder, and a start stores the receipt and removes
// the copy. Filed once.
TEST_F(PostponedSendTest, TheQueuesReceiptInTheSystemTempIsHeldWhereTheStartAndTheNextSendFindIt) {
    // Reserve 0 and DataBaseProduction set, so the data folder offers no room held for receipts
    // and the start will later settle this database.
    Configure("DataBaseProduction=" + db->DatabasePath +
              "\n[General]\nReceiptReserveKB=0\n[PMS]\nPmsMode=2\nPmsSoftCertLoc=" + clientP12 +
              "\nPmsSoftPwd=" + P12Password + "\n");
    TFakeOffice office(WithReceipt(GoodReceipt()));
    // The queue's filing run for form 7 (the final argument false); Attach must run before
    // ReceiptChecked is read, because the wrapper below calls the handler that was set then.
    TFilingRun run(*db, FormID, "PMS send queue", false);
    // A copy of the fixture's hooks, so clock and log carry over while the changes below stay with
    // the queue.
    TPostponedSendHooks queue = hooks;
    queue.Connection = db.get();
    run.Attach(queue);
    // Copied by value before the member is replaced, so the wrapper calls the earlier handler and
    // not itself.
    const auto checked = queue.ReceiptChecked;
    queue.ReceiptChecked = [&checked](const std::string& file) {
        checked(file);
        // After the receipt passes its check, the next commit (the record's commit of the receipt)
        // is refused.
        RefuseNextCommit();
    };
    queue.BeforeStore = [] { throw Exception("the database refuses the store"); };
    // The package folder cannot take package.rpt: a directory stands where the file would go.
    fs::create_directories(packageFolder + "package.rpt/in-the-way");
    const std::string kept = KeptReceiptFolder(db->DatabasePath, FormID);
    fs::create_directories(fs::path(kept).parent_path().parent_path());
    // A regular file at the kept folder's parent stops the receipt from being kept for the
    // package.
    std::ofstream(fs::path(kept).parent_path()) << "in the way";
    std::string error;
    PostponedSendParams(*db, packageFolder, dir.File("cadir"), "en", office.URL(), FormID, 0, error,
                        queue);
    run.End(error);
    ASSERT_FALSE(error.empty());
    // The run saw the receipt accepted but never committed; the office still heard 0.
    EXPECT_TRUE(run.Accepted());
    EXPECT_FALSE(run.Committed());
    EXPECT_EQ(EndCode(office), 0);

    // The queue's next send is refused as ReceiptNotStored, and its text names the scratch root
    // where the only copy lies.
    const TSendMarkNotice next = SettleBeforeQueueSend(*db, FormID, packageFolder);
    EXPECT_EQ(next.Verdict, TSendMarkVerdict::ReceiptNotStored) << next.Text;
    EXPECT_NE(next.Text.find(ReceiptScratchRoot()), std::string::npos) << next.Text;

    // Room again where the start keeps what it decides.
    fs::remove(fs::path(kept).parent_path());
    RecoverInterruptedSends(&log);
    EXPECT_EQ(Status(), "C") << dir.Read("server.log");
    EXPECT_EQ(FormValue("ApplRecNo"), "EP123");
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(ReceiptScratchRoot(), ec)) << "the copy in the system's temp is left";
    // Still one session: the start stored the receipt without filing again, and the scratch root
    // is left empty.
    EXPECT_EQ(office.Sessions().size(), 1u) << "filed again";
    fs::remove_all(ReceiptScratchRoot(), ec);
}

/// The notice of a send as "go ahead", "filed" or "interrupted: <text>".
std::string Notice(const std::string& database, int formID) {
    // Reading the notice can change the mark: AnInterruptedSendIsToldOnce shows an interrupted
    // mark turning Told after one call.
    const TSendMarkNotice notice = InterruptedSendNotice(database, formID);
    // The notice text follows after ": " only when there is text, e.g. "go ahead" alone when no
    // mark exists.
    const std::string text = notice.Text.empty() ? "" : ": " + notice.Text;
    switch (notice.Verdict) {
    case TSendMarkVerdict::GoAhead:
        return "go ahead" + text;
    case TSendMarkVerdict::Interrupted:
        return "interrupted" + text;
    case TSendMarkVerdict::Filed:
        return "filed" + text;
    case TSendMarkVerdict::ReceiptNotStored:
        return "not stored" + text;
    case TSendMarkVerdict::Running:
        return "running" + text;
    }
    // Reached only for a verdict outside the five cases above.
    return "?";
}

// The office's receipt in hand beside the mark, while the application holds an earlier filing's
// receipt already: the start and a person's next send store it beside that one, and the log or
// the person hears of both filings, not that the application was simply sent.
TEST_F(PostponedSendTest, AReceiptInHandStoredBesideAnotherFilingsTellsOfBothFilings) {
    const std::string good = dir.Write("in-hand/good.rpt", GoodReceipt());
    const std::string earlier = dir.Write("earlier/EARLIER.rpt", "another filing's receipt");
    // Expected wording when an earlier filing's receipt is already stored: the new files get the
    // filing2- prefix.
    const std::string twoFilings =
        "The office holds two filings of this application: the receipt of the earlier filing is "
        "stored with it as EARLIER.rpt; the receipt of this one is stored beside it as "
        "filing2-receipt.rpt, filing2-xmit-receipt.xml, filing2-receipt.pdf.";
    Configure("DataBaseProduction=" + db->DatabasePath + "\n");
    for (const bool start : {true, false}) {
        SCOPED_TRACE(start ? "start" : "a person's send");
        ASSERT_TRUE(
            db->ExecSQL("DELETE FROM Directory WHERE FormID = :F", {{"F", Variant(FormID)}}));
        ASSERT_TRUE(db->ExecSQL("DELETE FROM FAT WHERE FormID = :F", {{"F", Variant(FormID)}}));
        // The application already holds receipt flag 'R' and number EP99 from an earlier filing.
        ASSERT_TRUE(db->ExecSQL("UPDATE Forms SET Receipt = 'R', ApplRecNo = 'EP99' WHERE FormID "
                                "= :F",
                                {{"F", Variant(FormID)}}));
        db->Commit();
        db->StartTransaction();
        // The earlier receipt is stored in its own committed transaction before the mark and the
        // receipt in hand are placed.
        ASSERT_TRUE(DBStoreFile(*db, earlier, FormID, ReceiptFileKind));
        db->Commit();
        // Retry 0 and the good receipt in hand with digest "d1".
        LeaveMark(0, good);
        if (HasFatalFailure())
            return;
        fs::remove(dir.File("server.log"));

        if (start) {
            RecoverInterruptedSends(&log);
            EXPECT_NE(dir.Read("server.log").find(twoFilings), std::string::npos)
                << dir.Read("server.log");
            EXPECT_FALSE(ReadSendMark(db->DatabasePath, FormID)) << "the mark went";
        } else {
            EXPECT_EQ(Notice(db->DatabasePath, FormID),
                      "filed: " + twoFilings + " It was not sent again.");
            DropSendMark(db->DatabasePath, FormID);
        }
        // The earlier receipt comes first, followed by the new filing's three files with their
        // filing2- prefix.
        auto q = db->NewQuery();
        q->SetSQL("SELECT FileName FROM Directory WHERE FormID = :F AND FileType = 1006 ORDER BY "
                  "FileID");
        q->ParamByName("F").Value = Variant(FormID);
        std::string names;
        for (q->Open(); !q->Eof(); q->Next())
            names += q->Fields(0).AsString() + "|";
        q->Close();
        // Ends the read on `db` before the next case writes through it.
        db->Commit();
        EXPECT_EQ(names,
                  "EARLIER.rpt|filing2-receipt.rpt|filing2-xmit-receipt.xml|filing2-receipt.pdf|");
        // The earlier filing's number is kept; the new receipt's EP123 does not replace it.
        EXPECT_EQ(FormValue("ApplRecNo"), "EP99") << "the earlier filing's number stays";
    }
}

TEST_F(PostponedSendTest, AnInterruptedSendIsToldOnceBeforeItGoesAhead) {
    const std::string database = db->DatabasePath;
    EXPECT_EQ(Notice(database, FormID), "go ahead") << "no mark";
    TSendMark mark;
    mark.DatabasePath = database;
    mark.FormID = FormID;
    mark.Started = "2026-12-14 14:00:00";
    // Both a Transmitting and an Interrupted mark produce the interrupted notice, and after it the
    // mark is Told, so the next notice is "go ahead".
    for (const auto state : {TSendMarkState::Transmitting, TSendMarkState::Interrupted}) {
        mark.State = state;
        std::string error;
        ASSERT_TRUE(WriteSendMark(mark, error)) << error;
        EXPECT_EQ(Notice(database, FormID),
                  "interrupted: The last transmission of this application (started 2026-12-14 "
                  "14:00:00) was interrupted and may have reached the office; its receipt is "
                  "neither in the database nor on this server's disk. Please check with the "
                  "office whether it has this filing before you send it again. It was not sent "
                  "now.");
        ASSERT_TRUE(ReadSendMark(database, FormID));
        EXPECT_EQ(ReadSendMark(database, FormID)->State, TSendMarkState::Told);
        EXPECT_EQ(Notice(database, FormID), "go ahead") << "told once";
    }
    // A mark the start could not decide is decided at the send: its receipt in hand is stored,
    // the application closed, and the user is told it was filed, once.
    mark.State = TSendMarkState::Transmitting;
    std::string error;
    ASSERT_TRUE(WriteSendMark(mark, error)) << error;
    ASSERT_TRUE(KeepMarkedReceipt(database, FormID, dir.Write("in-hand.rpt", GoodReceipt()), error))
        << error;
    EXPECT_EQ(Notice(database, FormID),
              "filed: The office has this filing: the receipt of its transmission started at "
              "2026-12-14 14:00:00 is stored with the application now. It was not sent again.");
    ASSERT_TRUE(ReadSendMark(database, FormID));
    EXPECT_EQ(ReadSendMark(database, FormID)->State, TSendMarkState::Told);
    EXPECT_FALSE(fs::exists(SendMarkReceiptFolder(database, FormID)));
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(FormValue("ApplRecNo"), "EP123");
    EXPECT_EQ(Notice(database, FormID), "go ahead") << "told once";
    // Another database's application of that number has a mark of its own.
    EXPECT_EQ(Notice(database + ".demo", FormID), "go ahead");
    // A mark that does not read is still a transmission that may have reached the office.
    dir.Write(fs::relative(SendMarkFile(database, FormID), dir.File("")).string(), "state=trans");
    EXPECT_NE(Notice(database, FormID).find("interrupted: The last transmission"),
              std::string::npos);
}

} // namespace
} // namespace eqir
