// The main window's roads judged by the send record of the application they act on: a send by
// the server and a save for offline filing settle an application whose record holds the office's
// receipt and say what was filed (the package sent then, not the changes signed since); a save
// for offline filing stops beside a transmission that runs or may have reached the office; a
// package from a CD-R sent online is of the application its header names, never of the one the
// session loaded.

#include "app/main_window/transmission_events.h"

#include "app/app_session_fixture.h"
#include "app/grid/form_list.h"
#include "app/main_window/main_form.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/db_files.h"
#include "data/local_query.h"
#include "foundation/sha1.h"
#include "platform/paths.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "support/fake_session_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

using TOutputs = std::vector<TOutputItem>;

constexpr const char* Started = "2026-12-14 14:00:00";

/// A logged-in file-manager session with the main window's handlers, the recording executor and
/// a database of applications ready to send, one form each (FormID = 10 + ApplSeqNo).
class SettleRoadsTest : public AppSessionTest {
protected:
    SettleRoadsTest() {
        host.AddScreen(std::make_unique<TFormMain>());
        user = std::make_unique<TUser>(&host, services);
        user->IsLoggedIn = true;
        user->PrepareParts();
        client = std::make_unique<TScriptedClient>(*user);
        db = user->Options->DatabaseFolder;
        fs::create_directories(db);
        user->Database = ConnectTestDatabase(NewDatabase());
        user->TVROUser::UserID = 10001;
        user->ExecState.ClientTempDir = "C:\\Temp\\eqir";
        user->Output.Clear();
    }

    void AddApplication(int applSeqNo, const std::string& refNo, const char* status = "R",
                        int formTyp = 1) {
        ASSERT_TRUE(user->Database->ExecSQL(
            "INSERT INTO PatAppl (ApplSeqNo, RefNo, FormAppl, AppStatus) VALUES (:A, :R, 3, :S)",
            {{"A", Variant(applSeqNo)},
             {"R", Variant(refNo)},
             {"S", Variant(std::string(status))}}));
        ASSERT_TRUE(user->Database->ExecSQL(
            "INSERT INTO Forms (FormID, ApplSeqNo, UID, FormTyp) VALUES (:F, :A, 10001, :T)",
            {{"F", Variant(10 + applSeqNo)}, {"A", Variant(applSeqNo)}, {"T", Variant(formTyp)}}));
        user->Database->Commit();
    }
    std::string Value(const std::string& sql, int formID) {
        auto q = user->Database->NewQuery();
        q->SetSQL(sql);
        q->ParamByName("F").SetAsInteger(formID);
        q->Open();
        const std::string value =
            q->Eof() ? "<none>" : (q->Fields(0).IsNull() ? "<null>" : q->Fields(0).AsString());
        q->Close();
        user->Database->Commit();
        return value;
    }
    std::string Status(int formID) {
        return Value("SELECT p.AppStatus FROM Forms f JOIN PatAppl p ON p.ApplSeqNo = f.ApplSeqNo "
                     "WHERE f.FormID = :F",
                     formID);
    }
    std::string Record(int formID) {
        return Value("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", formID);
    }
    std::string ReceiptFiles(int formID) {
        return Value("SELECT COUNT(*) FROM Directory WHERE FormID = :F AND FileType = 1006",
                     formID);
    }

    /// Another server's connection records its transmission of the form's package with
    /// `digest` (started at Started); it stays connected, and so alive, until the test drops it.
    std::unique_ptr<TLocalDataSet> Transmitting(int formID, const std::string& digest,
                                                const char* state = "transmitting") {
        auto sender = ConnectTestDatabase(user->Database->DatabasePath);
        EXPECT_TRUE(sender->ExecSQL(
            "INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, SENDERUSER, SENDERCONN, STARTED, "
            "STATE) VALUES (:F, :D, 'other-host:/srv/other/', 'B (7)', CURRENT_CONNECTION, CAST('" +
                std::string(Started) + "' AS TIMESTAMP), :S)",
            {{"F", Variant(formID)}, {"D", Variant(digest)}, {"S", Variant(std::string(state))}}));
        sender->Commit();
        return sender;
    }
    /// That server checked the office's receipt and committed it with its record, then died.
    void LeaveReceivedRecord(int formID, const std::string& digest) {
        auto sender = Transmitting(formID, digest);
        const std::string folder = "checked-" + std::to_string(formID) + "/";
        const TReceiptFiles files{
            root.Write(folder + "PKG.rpt", "the office's receipt"),
            root.Write(folder + "xmit-receipt.xml", "<doc-number> EP77 </doc-number>"),
            root.Write(folder + "receipt.pdf", "%PDF receipt"), std::nullopt};
        std::string error;
        ASSERT_TRUE(CommitReceivedReceipt(*sender, formID, files, error)) << error;
        sender->Disconnect();
    }
    /// The boxes of `out` as title and text.
    static std::vector<std::pair<std::string, std::string>> Boxes(const TOutputs& out) {
        std::vector<std::pair<std::string, std::string>> boxes;
        for (const TOutputItem& item : out)
            if (item.Name == "Client._ShowMessage") {
                const auto parts = SplitArray(item.Value);
                boxes.emplace_back(parts.at(0), parts.at(1));
            }
        return boxes;
    }
    static bool Has(const TOutputs& out, const std::string& name) {
        return std::any_of(out.begin(), out.end(),
                           [&](const TOutputItem& item) { return item.Name == name; });
    }

    TOutputs Send(const std::string& event, const TValues& values = {}) {
        user->OpenStep(event);
        return client->Send(event, values);
    }

    // The real ledger: what the road leaves durable is what these tests look at.
    std::shared_ptr<TFakeSessionServices> fakes = [] {
        auto made = std::make_shared<TFakeSessionServices>();
        made->Services.FilingLedger = MakeFilingLedger();
        return made;
    }();
    std::shared_ptr<const TSessionServices> services{fakes, &fakes->Services};
    std::unique_ptr<TUser> user;
    std::unique_ptr<TScriptedClient> client;
    std::string db;
};

const std::string FiledText =
    std::string("The office has this filing: the receipt of its transmission started at ") +
    Started + " is stored with the application now. It was not sent again.";
const std::string ChangedText = std::string("The office has the package of this application sent "
                                            "at ") +
                                Started +
                                ": its receipt is stored with the application now, which is filed. "
                                "The changes signed since were not sent.";

// The server's send of an application whose record holds the office's receipt (its sender died
// past the receipt's commit): nothing is sent, the receipt is stored, and the user is told what
// the office has, the package sent then when it differs from the one signed now.
TEST_F(SettleRoadsTest, AServerSendSettledByTheRecordTellsTheUserWhatWasFiled) {
    const std::string signedNow = root.Write("data/db-package/PKG1.zg1", "signed now");
    fs::copy_file(signedNow, JoinPath(db, "PKG1.zg1"), fs::copy_options::overwrite_existing);
    struct Case {
        int ApplSeqNo;
        bool SamePackage;
        const std::string& Text;
    };
    const Case cases[] = {{1, true, FiledText}, {2, false, ChangedText}};
    for (const Case& c : cases) {
        const int form = 10 + c.ApplSeqNo;
        SCOPED_TRACE(form);
        AddApplication(c.ApplSeqNo, "R-" + std::to_string(c.ApplSeqNo));
        ASSERT_NO_FATAL_FAILURE(LeaveReceivedRecord(
            form, c.SamePackage ? SHA256FileHex(signedNow)
                                : SHA256FileHex(root.Write("earlier.zg1", "earlier"))));
        user->ExecState.FormID = form;
        user->ExecState.LockedFormID = form;
        user->ExecState.PackageBaseName = "PKG1";
        const TOutputs out = Send("FMFrmMain_ExecMain_PostponedSendParams");
        EXPECT_TRUE(fakes->ExecCalls.empty()) << "nothing sent";
        EXPECT_TRUE(Has(out, "Client._HideInfoMessage"));
        EXPECT_EQ(Boxes(out),
                  (std::vector<std::pair<std::string, std::string>>{{"Information", c.Text}}));
        EXPECT_EQ(Status(form), "C");
        EXPECT_EQ(Record(form), "filed");
        EXPECT_EQ(ReceiptFiles(form), "3");
        EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", form), "EP77");
        EXPECT_EQ(user->ExecState.LockedFormID, -1);
    }
    // Without a receipt in the record the executor sends.
    AddApplication(3, "R-3");
    user->ExecState.FormID = 13;
    user->ExecState.LockedFormID = 13;
    const TOutputs out = Send("FMFrmMain_ExecMain_PostponedSendParams");
    EXPECT_EQ(fakes->ExecCalls.size(), 1u);
    EXPECT_TRUE(Boxes(out).empty());
}

// A save for offline filing is judged by the record as an online send is: the office's receipt
// in it is stored instead; a transmission that runs or a receipt kept on another server's disk
// stops it, and one cut off whose sender is gone stops it once (the record is then "told"). Only
// an application without such a record goes on to the copies on the client.
TEST_F(SettleRoadsTest, ASaveForOfflineFilingSettlesOrStopsByTheRecord) {
    const std::string package = JoinPath(db, "pkg.zg1");
    std::ofstream(package) << "signed for the CD-R";
    const std::string notSaved = " It was not saved for offline filing.";
    struct Case {
        int ApplSeqNo;
        const char* Record; // "" none, "received", "live", "gone", "receipt kept"
        const char* Title;
        std::string Text;
        const char* Status;
        const char* RecordAfter;
    };
    const Case cases[] = {
        {1, "", "", "", "R", "<none>"},
        {2, "received", "Information", FiledText, "C", "filed"},
        {3, "live", "Warning",
         "This application is being sent now from another window or server." + notSaved, "R",
         "transmitting"},
        {4, "gone", "Warning",
         std::string("The last transmission of this application (started ") + Started +
             ") was interrupted and may have reached the office. If the office's receipt reached "
             "the server at other-host:/srv/other/, it is on that server's disk (in its system "
             "temp folder when its data folder was full, which a restart of that machine may "
             "clear) and is stored at that server's next start that finds room in its data "
             "folder. Please check with the office whether it "
             "has this filing before you send it again. It was not sent now." +
             notSaved,
         "R", "told"},
        {5, "receipt kept", "Warning",
         "The office has this filing: the receipt of its last transmission is kept by the server "
         "at other-host:/srv/other/, which stores it at its next attempt." +
             notSaved,
         "R", "receipt kept"},
    };
    std::vector<std::unique_ptr<TLocalDataSet>> live;
    for (const Case& c : cases) {
        const int form = 10 + c.ApplSeqNo;
        SCOPED_TRACE(form);
        AddApplication(c.ApplSeqNo, "R-" + std::to_string(c.ApplSeqNo));
        const std::string kind = c.Record;
        if (kind == "received")
            ASSERT_NO_FATAL_FAILURE(LeaveReceivedRecord(form, SHA256FileHex(package)));
        else if (kind == "live")
            live.push_back(Transmitting(form, "d1"));
        else if (kind == "gone")
            Transmitting(form, "d1")->Disconnect();
        else if (kind == "receipt kept")
            Transmitting(form, "d1", "receipt kept")->Disconnect();
        TExecMainState& exec = user->ExecState;
        exec.FormID = exec.SentFormID = form;
        exec.ApplSeqNo = c.ApplSeqNo;
        exec.DataFile = package;
        exec.ClientHeader = "C:\\Temp\\eqir\\pkg.sg1";
        exec.ClientData = "C:\\Temp\\eqir\\pkg.zg1";
        const TOutputs out = Send("FMFrmMain_ExecMain_SendFormToCDR_0",
                                  {{"Files", "E:\\cd.r\\app.sg1"}, {"ModalResult", "1"}});
        if (c.Title[0] == '\0') {
            EXPECT_TRUE(Has(out, "Client._CopyFile"));
            EXPECT_TRUE(Boxes(out).empty());
        } else {
            EXPECT_FALSE(Has(out, "Client._CopyFile")) << "nothing saved";
            EXPECT_EQ(Boxes(out),
                      (std::vector<std::pair<std::string, std::string>>{{c.Title, c.Text}}));
        }
        EXPECT_EQ(Status(form), c.Status);
        EXPECT_EQ(Record(form), c.RecordAfter);
        EXPECT_EQ(ReceiptFiles(form), kind == "received" ? "3" : "0");
    }
}

// The application holds the receipt of another filing already when the record's receipt
// settles it, by a Send or a save for offline filing: that receipt is stored beside the earlier
// one, never over it, and the user is told that the office holds two filings and where each
// receipt is, not that it was simply filed.
TEST_F(SettleRoadsTest, ASettleBesideAnotherFilingTellsTheUserOfBothFilings) {
    const std::string package = JoinPath(db, "PKG1.zg1");
    std::ofstream(package) << "signed now";
    const std::string earlier = root.Write("earlier/EARLIER.rpt", "the receipt of another filing");
    const std::string twoFilings =
        "The office holds two filings of this application: the receipt of the earlier filing is "
        "stored with it as EARLIER.rpt; the receipt of this one is stored beside it as "
        "filing2-PKG.rpt, filing2-xmit-receipt.xml, filing2-receipt.pdf. It was not sent again.";
    struct Case {
        int ApplSeqNo;
        const char* Event;
        TValues Values;
    };
    const Case cases[] = {
        {1, "FMFrmMain_ExecMain_PostponedSendParams", {}},
        {2, "FMFrmMain_ExecMain_SendFormToCDR_0",
         {{"Files", "E:\\cd.r\\app.sg1"}, {"ModalResult", "1"}}},
    };
    for (const Case& c : cases) {
        const int form = 10 + c.ApplSeqNo;
        SCOPED_TRACE(c.Event);
        AddApplication(c.ApplSeqNo, "R-" + std::to_string(c.ApplSeqNo));
        user->Database->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*user->Database, earlier, form, ReceiptFileKind));
        user->Database->Commit();
        ASSERT_TRUE(user->Database->ExecSQL(
            "UPDATE Forms SET Receipt = 'R', ApplRecNo = 'EP99' WHERE FormID = :F",
            {{"F", Variant(form)}}));
        user->Database->Commit();
        ASSERT_NO_FATAL_FAILURE(LeaveReceivedRecord(form, SHA256FileHex(package)));
        TExecMainState& exec = user->ExecState;
        exec.FormID = exec.SentFormID = exec.LockedFormID = form;
        exec.ApplSeqNo = c.ApplSeqNo;
        exec.PackageBaseName = "PKG1";
        exec.DataFile = package;
        exec.ClientHeader = "C:\\Temp\\eqir\\PKG1.sg1";
        exec.ClientData = "C:\\Temp\\eqir\\PKG1.zg1";
        const TOutputs out = Send(c.Event, c.Values);
        EXPECT_TRUE(fakes->ExecCalls.empty()) << "nothing sent";
        EXPECT_FALSE(Has(out, "Client._CopyFile")) << "nothing saved";
        EXPECT_EQ(Boxes(out),
                  (std::vector<std::pair<std::string, std::string>>{{"Information", twoFilings}}));
        EXPECT_EQ(Record(form), "filed");
        EXPECT_EQ(ReceiptFiles(form), "4");
        EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", form), "EP99");
        const std::string readBack = root.File("read-back/" + std::to_string(form) + ".rpt");
        fs::create_directories(root.File("read-back"));
        ASSERT_TRUE(DBExtractFile(*user->Database, readBack, form,
                                  DBFindFile(*user->Database, form, "EARLIER.rpt"), false));
        user->Database->Commit();
        EXPECT_EQ(root.Read("read-back/" + std::to_string(form) + ".rpt"),
                  "the receipt of another filing")
            << "the earlier filing's receipt is untouched";
    }
}

// A package read from a CD-R and sent online is of the one application ready to send with the
// reference and form type its header names, never of the application the session loaded.
TEST_F(SettleRoadsTest, APackageFromACdrIsOfTheApplicationItsHeaderNames) {
    AddApplication(1, "LOADED");
    AddApplication(2, "PKG-A");
    AddApplication(3, "TWICE");
    AddApplication(4, "TWICE");
    AddApplication(5, "SAVED", "C");
    AddApplication(6, "OTHER-TYPE", "R", 2);
    struct Case {
        const char* Reference;
        int FormID;
    };
    const Case cases[] = {{"PKG-A", 12},      {" PKG-A ", 12},  {"TWICE", -1}, {"SAVED", -1},
                          {"OTHER-TYPE", -1}, {"NOT-HERE", -1}, {"", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reference);
        TExecMainState& exec = user->ExecState;
        exec.FormID = 11; // loaded
        exec.Reference = c.Reference;
        exec.FormAppl = 3;
        exec.FormTyp = 1;
        exec.PackageFormID = 11;
        fakes->ExecCalls.clear();
        Send("FMFrmMain_mniCDRImport5_2_OnClick", {{"ModalResult", "1"}});
        EXPECT_EQ(fakes->ExecCalls, (std::vector<std::string>{"TransmitPackage"}));
        EXPECT_EQ(exec.PackageFormID, c.FormID);
    }
}

} // namespace
} // namespace eqir::test
