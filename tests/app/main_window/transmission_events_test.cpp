/*
 * Drives the main window's transmission events through a scripted client against a logged-in
 * session. After each event it checks what the handler sent back, what the recording executor was
 * asked to do, and what the database and files hold. TransmissionEventsTest builds the session,
 * the executor and the real filing ledger once per test. OpenDatabase adds the one application and
 * form most tests need, and Send, Value and StoredReceiptFiles read the results. ReceiptCheckTest
 * adds a CA folder and a receipt builder, writes a received .rpt with Receive, then calls
 * CheckReceipt or the receipt events and reads the step log from the package's .tmp file. Most
 * tests loop over a table of cases on one fixture, so each case first resets the state it depends
 * on.
 */
#include "app/main_window/transmission_events.h"

#include "app/app_session_fixture.h"
#include "app/grid/form_list.h"
#include "app/main_window/main_form.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "crypto/pki_fixture.h"
#include "data/db_files.h"
#include "data/local_query.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/receipt_reserve.h"
#include "foundation/base64.h"
#include "foundation/durable_step.h"
#include "foundation/files.h"
#include "foundation/sha1.h"
#include "platform/paths.h"
#include "server/session/file_transfer.h"
#include "support/fake_session_services.h"
#include "support/filing/full_data_folder.h"
#include "support/openssl_cli.h"
#include "support/receipt_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

/// The values of every OUTPUT item of that name, in order.
std::vector<std::string> Values(const std::vector<TOutputItem>& output, const std::string& name) {
    // Walks the output once and keeps duplicates, so two items of the same name both appear in the
    // order sent. A name that never occurs gives an empty vector, which the tables compare against
    // an empty expected list.
    std::vector<std::string> values;
    for (const TOutputItem& item : output)
        if (item.Name == name)
            values.push_back(item.Value);
    return values;
}

// Every item's name in sending order, duplicates kept, so a test checks both which outputs were
// sent and their order. Empty output gives an empty vector.
std::vector<std::string> Names(const std::vector<TOutputItem>& output) {
    std::vector<std::string> names;
    for (const TOutputItem& item : output)
        names.push_back(item.Name);
    return names;
}

/// The CR LF separated lines of a file.
std::vector<std::string> FileLines(const std::string& path) {
    // Opened in binary so CR LF pairs reach the splitter as bytes. A file that does not exist
    // reads as empty content and so gives no lines, which NotReceivedBrokenBase64AndFailedStore
    // relies on.
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each CR LF ends a line: "a\r\nb\r\n" gives {"a","b"}, while "a\r\nb" gives {"a","b<no CR
    // LF>"}. A last line without its terminator therefore never equals a properly ended expected
    // line.
    for (std::size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(content.substr(start, end - start));
    if (start < content.size())
        lines.push_back(content.substr(start) + "<no CR LF>");
    return lines;
}

// The expected value of a Client._ShowMessage item: five fields joined by "<|>", the third always
// "0". For example ("Error","x","&OK","") gives "Error<|>x<|>0<|>&OK<|>". Tests that split such a
// value with SplitArray read the title at index 0, the text at 1 and the callback at 4.
std::string TransmissionBox(const std::string& title, const std::string& text,
                            const std::string& buttons, const std::string& callback) {
    return title + "<|>" + text + "<|>0<|>" + buttons + "<|>" + callback;
}

// The form and application the constructor puts into the exec state. OpenDatabase inserts rows
// with the same numbers (form 11 of application 1), so handlers that look up the current or sent
// form find them.
constexpr int FormID = 11;
constexpr int ApplSeqNo = 1;

/// A logged-in file-manager session with every handler of the rows registered, the recording
/// executor and a database holding one sent application.
class TransmissionEventsTest : public AppSessionTest {
protected:
    // Default member initializers have already run, so services exists when the body makes the
    // user. The main form screen is added first, and exec is read only after PrepareParts, because
    // the recording executor is made there and fakes->LastExecMain points at it only afterwards.
    TransmissionEventsTest() {
        host.AddScreen(std::make_unique<TFormMain>());
        user = std::make_unique<TUser>(&host, services);
        user->IsLoggedIn = true;
        user->PrepareParts(); // as after the client's first event: the executor is made
        exec = fakes->LastExecMain;
        client = std::make_unique<TScriptedClient>(*user);
        // Logs and received files live in the database folder. Both logs are named after the
        // package, so log paths and receipt paths share one folder.
        db = user->Options->DatabaseFolder;
        user->Options->ErrorLogPath = JoinPath(db, "PKG1.log");
        user->Options->DebugLogPath = JoinPath(db, "PKG1.dbg");
        // Current and sent form and application are both set, so a handler reading either pair
        // points at form 11 of application 1.
        user->ExecState.FormID = FormID;
        user->ExecState.SentFormID = FormID;
        user->ExecState.ApplSeqNo = ApplSeqNo;
        user->ExecState.SentApplSeqNo = ApplSeqNo;
        user->ExecState.PackageName = "PKG1";
        user->ExecState.ClientTempDir = "C:\\Temp\\eqir";
        user->Output.Clear(); // what the settings sent while the session was made
    }

    // Not run by the constructor: a test that needs rows calls it first. It connects a new
    // database, sets the user id that owns form 11, and inserts the application in status 'R'.
    // EndOfTransmissionTable and the CD-R tests watch that status become 'C' on success.
    void OpenDatabase() {
        user->Database = ConnectTestDatabase(NewDatabase());
        user->TVROUser::UserID = 10001;
        Exec("INSERT INTO PatAppl (ApplSeqNo, RefNo, FormAppl, AppStatus) VALUES (1, 'R-1', 3, "
             "'R')");
        Exec("INSERT INTO Forms (FormID, ApplSeqNo, UID) VALUES (11, 1, 10001)");
    }
    // The ASSERT returns only from this helper, not from the test. The failing SQL text is printed
    // beside the failure.
    void Exec(const std::string& sql) { ASSERT_TRUE(user->Database->ExecSQL(sql)) << sql; }
    std::string Value(const std::string& sql) {
        auto q = user->Database->NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Eof() ? "<none>" : (q->Fields(0).IsNull() ? "<null>" : q->Fields(0).AsString());
    }
    /// Names of the form's stored files of the receipt kind, in FileID order.
    std::vector<std::string> StoredReceiptFiles() {
        auto q = user->Database->NewQuery();
        // Fixed to form 11. FileID order makes the order in which the store added the files part
        // of every expectation.
        q->SetSQL("SELECT FileName FROM Directory WHERE FormID = 11 AND FileType = 1006 ORDER BY "
                  "FileID");
        q->Open();
        std::vector<std::string> names;
        for (; !q->Eof(); q->Next())
            names.push_back(q->Fields(0).AsString());
        return names;
    }

    std::vector<TOutputItem> Send(const std::string& event, const TValues& values = {}) {
        // The scripted client fires the event with those inputs and returns the output items the
        // handler produced for it.
        return client->Send(event, values);
    }

    // The real ledger: what the road leaves durable is what these tests look at.
    std::shared_ptr<TFakeSessionServices> fakes = [] {
        // Made by an immediately invoked lambda so the real ledger is in place before services,
        // declared next, is initialised from fakes.
        auto made = std::make_shared<TFakeSessionServices>();
        made->Services.FilingLedger = MakeFilingLedger();
        return made;
    }();
    // The aliasing shared_ptr constructor: it shares ownership of fakes while pointing at its
    // Services member, so the services stay alive as long as either pointer does.
    std::shared_ptr<const TSessionServices> services{fakes, &fakes->Services};
    std::unique_ptr<TUser> user;
    // Not owning. Set in the constructor from fakes after PrepareParts has made the executor.
    TRecordingExecMain* exec = nullptr;
    std::unique_ptr<TScriptedClient> client;
    // The options' database folder. Receipts, logs, the package base name and the receipt PDF are
    // all built under it.
    std::string db;
};

// ---------------------------------------------------------------- event table

// ---------------------------------------------------------------- certificate list and PIN

TEST_F(TransmissionEventsTest, CertificateListTable) {
    // Each case sets Operation and DirectSigning and sends a certificate list with Error 0. It
    // then checks the stored list, the chosen index, the handler dispatched and the executor
    // calls.
    struct Case {
        const char* Name;
        int Operation;
        bool NonCard;
        std::string List;
        std::vector<std::string> OutputNames;
        std::string StoredList;
        int Index;
        std::string Dispatched;
        TCallLog Calls;
    };
    // "Default List" keeps the stored "old". One entry with a leading number is stored unchanged
    // and its number becomes the index. One entry without a number has CR LF turned into "||" and
    // index 1. Several entries open the certificate form. Operation 1 instead of 10 leaves the
    // choice to the executor.
    const Case cases[] = {
        {"default list leaves everything", 10, false, "Default List", {}, "old", 0, "", {}},
        {"one entry with its number, card dialog",
         10,
         false,
         "3||Maria Silva||x<|>",
         {},
         "3||Maria Silva||x<|>",
         3,
         "FMFrmSignApp_FrmL_Sign_EndFormCert",
         {}},
        {"one entry without a number, direct dialog",
         10,
         true,
         "abc\r\nMaria",
         {},
         "abc||Maria",
         1,
         "FMFrmSignNon_SelectCertificate",
         {}},
        {"several entries open the certificate dialog",
         10,
         true,
         "1||A<|>2||B",
         {"Client._CreateFormModal", "FMFrmCert._ShowModal"},
         "1||A<|>2||B",
         0,
         "",
         {}},
        {"another operation lets the executor choose",
         1,
         false,
         "1||A",
         {},
         "1||A",
         0,
         "",
         {"ChooseCertificate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fakes->ExecCalls.clear();
        std::string dispatched;
        // Both possible targets are replaced by recorders, so the test sees which one ran. A '!'
        // would mark a false ModalResult, so the expected names, which lack it, also show the
        // dispatch passed ModalResult true.
        for (const char* event :
             {"FMFrmSignApp_FrmL_Sign_EndFormCert", "FMFrmSignNon_SelectCertificate"})
            user->SetUserHandler(event, [&dispatched, event](TServerUser& session) {
                dispatched = std::string(event) + (session.GetInputBool("ModalResult") ? "" : "!");
            });
        // A fresh ExecState per case, so no index, list or dialog flag from the previous case
        // leaks in.
        user->ExecState = {};
        user->ExecState.CertificateList = "old";
        user->ExecState.Operation = c.Operation;
        user->ExecState.DirectSigning = c.NonCard;
        const auto out =
            Send("FMFrmMain_Sign_OnCertificateList", {{"Error", "0"}, {"CertList", c.List}});
        EXPECT_EQ(Names(out), c.OutputNames);
        EXPECT_EQ(user->ExecState.CertificateList, c.StoredList);
        EXPECT_EQ(user->ExecState.CertificateIndex, c.Index);
        EXPECT_EQ(dispatched, c.Dispatched);
        EXPECT_EQ(fakes->ExecCalls, c.Calls);
        // Only the several-entries case sends two items: the modal form creation and its show,
        // whose callback is the direct selection handler. That case also sets CertificateDialog.
        if (c.OutputNames.size() == 2) {
            EXPECT_EQ(out[0].Value, "FMCert<|>FMFrmCert");
            EXPECT_EQ(out[1].Value, "FMFrmSignNon_SelectCertificate");
            EXPECT_TRUE(user->ExecState.CertificateDialog);
        }
    }
}

// Error 1 is reported while BusyResult decides whether a signing is running. When none runs, the
// stored list is cleared and nothing is shown. Otherwise the list is kept and one Error box is
// shown with a callback to the failure handler of the card or direct form.
TEST_F(TransmissionEventsTest, CertificateErrorTable) {
    struct Case {
        const char* Name;
        bool Busy;
        bool Password;
        bool NonCard;
        std::string CertList;
        std::vector<std::string> Boxes;
        std::vector<std::string> Callbacks;
    };
    const std::string card =
        "Please_check_that_your_SmartCard_is_correctly_inserted_into_the_reader";
    // The box text depends on the flags and the list. Without PasswordEntry the card-insertion
    // text is shown. With it, direct signing gets the wrong-password text, and card signing with
    // the "CHANCELA" list gets the refused software certificate text.
    const Case cases[] = {
        {"no signing running: list cleared", false, false, false, "", {}, {}},
        {"card not inserted",
         true,
         false,
         false,
         "",
         {TransmissionBox("Error", card, "&OK", "")},
         {"FMFrmSignApp_Signature_not_generated"}},
        {"wrong password",
         true,
         true,
         true,
         "",
         {TransmissionBox("Error", "Incorrect password entered", "&OK", "")},
         {"FMFrmSignNon_Signature_not_generated"}},
        {"software certificate refused",
         true,
         true,
         false,
         "CHANCELA",
         {TransmissionBox("Error", "Software Certificate not authorized", "&OK", "")},
         {"FMFrmSignApp_Signature_not_generated"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        exec->BusyResult = c.Busy;
        user->ExecState.CertificateList = "old";
        user->ExecState.PasswordEntry = c.Password;
        user->ExecState.DirectSigning = c.NonCard;
        const auto out =
            Send("FMFrmMain_Sign_OnCertificateList", {{"Error", "1"}, {"CertList", c.CertList}});
        EXPECT_EQ(Values(out, "Client._ShowMessage"), c.Boxes);
        EXPECT_EQ(Values(out, "Client._Callback"), c.Callbacks);
        // The stored list is cleared only when no signing is running.
        EXPECT_EQ(user->ExecState.CertificateList, c.Busy ? "old" : "");
    }
}

// Each PIN check error code is stored in PinResult as a number and leads to a warning and a
// callback chosen by the code and DirectSigning.
TEST_F(TransmissionEventsTest, PinCheckTable) {
    struct Case {
        std::string Error;
        bool NonCard;
        std::vector<std::string> Boxes;
        std::vector<std::string> Callbacks;
    };
    // Code 0 returns straight to signing in the current mode, and 160 warns of a wrong PIN and
    // returns there too. 1001 ends either mode through the card form's failure callback. 1002 in
    // direct mode warns and returns to certificate selection.
    const Case cases[] = {
        {"0", false, {}, {"FMFrmSignApp_spbSign_OnClick"}},
        {"0", true, {}, {"FMFrmSignNon_SelectCertificate2"}},
        {"160",
         false,
         {TransmissionBox("Warning", "Incorrect_PIN_entered", "&OK", "")},
         {"FMFrmSignApp_spbSign_OnClick"}},
        {"160",
         true,
         {TransmissionBox("Warning", "Incorrect_PIN_entered", "&OK", "")},
         {"FMFrmSignNon_SelectCertificate2"}},
        {"1001",
         false,
         {TransmissionBox("Warning", "SmartCard_error", "&OK", "")},
         {"FMFrmSignApp_Signature_not_generated"}},
        {"1001",
         true,
         {TransmissionBox("Warning", "SmartCard_error", "&OK", "")},
         {"FMFrmSignApp_Signature_not_generated"}},
        {"1002",
         true,
         {TransmissionBox("Warning", "SmartCard_error", "&OK", "")},
         {"FMFrmSignNon_SelectCertificate2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Error);
        user->ExecState.DirectSigning = c.NonCard;
        const auto out = Send("FMFrmMain_Sign_OnCheckPin", {{"Error", c.Error}});
        EXPECT_EQ(user->ExecState.PinResult, std::stoi(c.Error));
        EXPECT_EQ(Values(out, "Client._ShowMessage"), c.Boxes);
        EXPECT_EQ(Values(out, "Client._Callback"), c.Callbacks);
    }
}

TEST_F(TransmissionEventsTest, SignatureMadeOrFailed) {
    // Error 1 must unlock the form (LockedFormID -1), warn that all signatures are removed, and
    // make the executor revert the status to S.
    user->ExecState.LockedFormID = 11;
    auto out = Send("FMFrmMain_Sign_OnSign", {{"Error", "1"}});
    EXPECT_EQ(user->ExecState.LockedFormID, -1);
    EXPECT_EQ(Values(out, "Client._ShowMessage"),
              std::vector<std::string>{TransmissionBox(
                  "Warning", "The signature could not be generated. All signatures are removed.",
                  "&OK", "")});
    // Error 0 then hands on by Operation: 2 asks for the next file to sign, 1 continues after
    // signing. The call log lists all three sends in order.
    user->ExecState.Operation = 2;
    Send("FMFrmMain_Sign_OnSign", {{"Error", "0"}});
    user->ExecState.Operation = 1;
    Send("FMFrmMain_Sign_OnSign", {{"Error", "0"}});
    EXPECT_EQ(fakes->ExecCalls,
              (TCallLog{"RevertToStatus S", "SignNextFile", "ContinueAfterSign"}));
}

// ---------------------------------------------------------------- logs and wait texts

TEST_F(TransmissionEventsTest, ErrorAndDebugLogLines) {
    // Each protocol error appends one CR LF-ended line quoting Msg to the error log and overwrites
    // LastZAZEError, so after the second error it holds 7, not -20005.
    Send("FMFrmMain_ZAZEProtocol_OnError", {{"Error", "-20005"}, {"Msg", "no answer"}});
    Send("FMFrmMain_ZAZEProtocol_OnError", {{"Error", "7"}, {"Msg", "second"}});
    EXPECT_EQ(FileLines(user->Options->ErrorLogPath),
              (std::vector<std::string>{"ZAZE Protocol Error -20005: \"no answer\"",
                                        "ZAZE Protocol Error 7: \"second\""}));
    EXPECT_EQ(user->LastZAZEError, 7);
    // A debug message writes three lines (an empty line, a bracketed timestamp, the message) and
    // sets LastZAZEMessage, while LastZAZEError keeps the 7 from before.
    Send("FMFrmMain_ZAZEProtocol_OnDebug", {{"Msg", "step one"}});
    const auto lines = FileLines(user->Options->DebugLogPath);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");
    // Timestamp shape: two-digit day and month, four-digit year, then time with three-digit
    // milliseconds, all inside square brackets.
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3}\])")))
        << lines[1];
    EXPECT_EQ(lines[2], "step one");
    EXPECT_EQ(user->LastZAZEMessage, "step one");
    EXPECT_EQ(user->LastZAZEError, 7);
}

TEST_F(TransmissionEventsTest, WaitDialogTexts) {
    // Paragraph separator in both texts: CR LF, a space, CR LF.
    const std::string gap = "\r\n \r\n";
    struct Case {
        const char* Event;
        std::string Label;
        std::string ShowModal;
    } cases[] = {
        {"FMFrmMain_ZAZEProtocol_OnWaitRequest",
         "corvane® File Manager suspects that the browser timed out or failed to connect to the "
         "webserver." +
             gap +
             "If this is the case, press (Cancel) to return to the corvane® File Manager. "
             "Contact your local administrator or corvane® Customer Services to correct the "
             "error." +
             gap + "Otherwise press ( Wait )",
         "FormTUVOFMMain_ZAZEProtocol_EndWaitRequest"},
        {"FMFrmMain_ZAZEProtocol_OnWaitCommand",
         "The Client(corvane® File Manager) suspects that an error has occurred during "
         "transmission." +
             gap +
             "If this is the case, press (Cancel) to return to the Client. Contact your local "
             "administrator or corvane® Customer Services to correct the error." +
             gap + "Otherwise press ( Wait )",
         "FormTUVOFMMain_ZAZEProtocol_EndWaitCommand"},
    };
    // Each wait event sends exactly three items: the label text, the "Warning" caption, and a
    // modal show whose callback is the matching End event.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Event);
        const auto out = Send(c.Event);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], (TOutputItem{"FormWait.lblMain.Caption", c.Label}));
        EXPECT_EQ(out[1], (TOutputItem{"FormWait.Caption", "Warning"}));
        EXPECT_EQ(out[2], (TOutputItem{"FormWait._ShowModal", c.ShowModal}));
    }
    // The End events close the exchange and send nothing.
    EXPECT_TRUE(Send("FMFrmMain_ZAZEProtocol_EndWaitRequest").empty());
    EXPECT_TRUE(Send("FMFrmMain_ZAZEProtocol_EndWaitCommand").empty());
}

// ---------------------------------------------------------------- end of a transmission

TEST_F(TransmissionEventsTest, EntitiesBecomeUtf8Text) {
    // Entity names are case sensitive, so &EACUTE; stays. &amp; is not replaced, an entity without
    // its semicolon stays text, and an empty string stays empty.
    struct Case {
        std::string In, Out;
    } cases[] = {
        {"Erro na valida&ccedil;&atilde;o", "Erro na validação"},
        {"&eacute;&Eacute;&eacute;", "éÉé"},
        {"&OElig;uvre &yuml;&Yuml; &szlig;", "Œuvre ÿŸ ß"},
        {"&EACUTE; &amp; &eacute", "&EACUTE; &amp; &eacute"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplaceLatin1Entities(c.In), c.Out) << c.In;
}

// One row of EndOfTransmissionTable. Stored puts a receipt row in Directory, and SendRoute,
// SendList, LastError and LastMessage set the state before the exit event. The fields after
// "Expected" are what the test checks after it.
struct ExitCase {
    const char* Name;
    TValues Input;
    bool Stored;
    int SendRoute;
    std::string SendList;
    int LastError;
    std::string LastMessage;
    // Expected:
    bool Failed;
    // AppStatus expected for application 1 after the event.
    std::string Status;
    std::vector<std::string> Boxes;
    // Whether the debug log file still exists after the event.
    bool DebugLogKept;
};

// The success question with Yes and Cancel. Its callback is the PDF view event that
// ViewReceiptAndClearTheTemporaryFolder exercises.
const std::string ViewReceiptBox = TransmissionBox(
    "Warning", "Your Application filing has been completed. Do you want to view your Receipt now?",
    "&Yes,&Cancel", "FMFrmMain_ExecMain_ViewPDF");
const std::string CancelledBox = TransmissionBox("Warning", "Sending cancelled", "&OK", "");

// Msg stands between CR LF-ended text, so "x" shows as its own line in the box.
std::string TechnicalBox(const std::string& msg) {
    return TransmissionBox(
        "Warning",
        "A technical error occurred while processing your submission at the VRO:\r\n" + msg +
            "\r\nPlease contact VRO Customer Services or the support desk of your national "
            "office.",
        "&OK", "");
}

TValues ExitInput(const char* error, const char* stateExit, const char* goodBye,
                  const char* msg = "") {
    // The four inputs the OnExit handler reads; Msg defaults to empty.
    return {{"Error", error}, {"StateExit", stateExit}, {"GoodBye", goodBye}, {"Msg", msg}};
}

TEST_F(TransmissionEventsTest, EndOfTransmissionTable) {
    const std::string certificates = TransmissionBox(
        "Warning",
        "The certificates of the VRO could not be verified. Please update your certificates; "
        "they can be obtained from the VRO web site or from corvane® Customer Services.",
        "&OK", "");
    // Success needs Error, StateExit and GoodBye all 0 and a stored receipt. A SendList of one
    // form, or route 4, asks to view the receipt; "11,12" does not. GoodBye -1 shows the last
    // protocol message, trimmed and with entities replaced, instead of Msg. -30001 or StateExit 4
    // shows the cancelled box, and -40004 the certificate text. The debug log survives only
    // failures that show a box.
    const ExitCase cases[] = {
        {"single send succeeds",
         ExitInput("0", "0", "0"),
         true,
         3,
         "11",
         0,
         "",
         false,
         "C",
         {ViewReceiptBox},
         false},
        {"mass send succeeds without the question",
         ExitInput("0", "0", "0"),
         true,
         3,
         "11,12",
         0,
         "",
         false,
         "C",
         {},
         false},
        {"package from CD-R of this application closes it",
         ExitInput("0", "0", "0"),
         true,
         4,
         "",
         0,
         "",
         false,
         "C",
         {ViewReceiptBox},
         false},
        {"no stored receipt fails",
         ExitInput("0", "0", "0"),
         false,
         3,
         "",
         0,
         "",
         true,
         "R",
         {},
         false},
        {"codes -1 and 1 cancel out but fail",
         ExitInput("-1", "1", "0", "x"),
         true,
         3,
         "",
         0,
         "",
         true,
         "R",
         {TechnicalBox("x")},
         true},
        {"state exit alone fails",
         ExitInput("0", "1", "0"),
         true,
         3,
         "",
         0,
         "",
         true,
         "R",
         {},
         false},
        {"good-bye alone fails",
         ExitInput("0", "0", "1"),
         true,
         3,
         "",
         0,
         "",
         true,
         "R",
         {},
         false},
        {"good-bye takes the last error",
         ExitInput("0", "0", "-1", "bye"),
         true,
         3,
         "",
         -500,
         "  Erro &eacute; grave ",
         true,
         "R",
         {TechnicalBox("Erro é grave")},
         true},
        {"cancelled by the user",
         ExitInput("-30001", "0", "0"),
         true,
         3,
         "",
         0,
         "",
         true,
         "R",
         {CancelledBox},
         true},
        {"state exit 4 cancels",
         ExitInput("0", "4", "0"),
         true,
         3,
         "",
         0,
         "",
         true,
         "R",
         {CancelledBox},
         true},
        {"certificate failure text",
         ExitInput("-40004", "0", "0", "chain"),
         true,
         3,
         "",
         0,
         "",
         true,
         "R",
         {certificates},
         true},
    };
    OpenDatabase();
    // Outside the temporary folder, which a failed send empties, so that only the rule of the
    // debug log decides.
    user->Options->DebugLogPath = root.File("PKG1.dbg");
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts at status R with no stored files, so a stored receipt exists only when
        // Stored asks for it.
        Exec("UPDATE PatAppl SET AppStatus = 'R'");
        Exec("DELETE FROM FAT");
        Exec("DELETE FROM Directory");
        if (c.Stored)
            Exec("INSERT INTO Directory (FormID, FileID, FileName, FileType) VALUES (11, 0, "
                 "'pkg1.rpt', 1006)");
        // A file in the work folder that must survive a successful end and be gone after a failed
        // one.
        const std::string leftover = JoinPath(user->Options->WorkFolder, "left.txt");
        std::ofstream(leftover) << "x";
        // Rewritten every case, so whether it survives depends only on this case.
        std::ofstream(user->Options->DebugLogPath) << "debug\r\n";
        user->ExecState.SendRoute = c.SendRoute;
        user->ExecState.SendList = c.SendList;
        user->ExecState.MassStop = false;
        user->LastZAZEError = c.LastError;
        user->LastZAZEMessage = c.LastMessage;
        // Set true so the test sees the exit event clear it in every case.
        user->Options->TransmissionActive = true;

        const auto out = Send("FMFrmMain_ZAZEProtocol_OnExit", c.Input);

        EXPECT_EQ(user->ExecState.MassStop, c.Failed);
        EXPECT_EQ(fs::exists(leftover), !c.Failed);
        EXPECT_EQ(Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1"), c.Status);
        EXPECT_EQ(Values(out, "Client._ShowMessage"), c.Boxes);
        EXPECT_EQ(fs::exists(user->Options->DebugLogPath), c.DebugLogKept);
        EXPECT_FALSE(user->Options->TransmissionActive);
        ASSERT_FALSE(out.empty());
        // Success or failure, the last item always asks the file grid to refresh.
        EXPECT_EQ(out.back(), (TOutputItem{"Client._Callback", "FMFrmMain_GridUpdateFileList"}));
        fs::remove(leftover);
    }
}

TEST_F(TransmissionEventsTest, ErrorTextReplacementsFromTheConfigurationFolder) {
    // An OnExit with error -7 shows Msg after replacements from the [ERRO] section of
    // config/eVAMerro.conf. Only the first key in file order that occurs in Msg is replaced: E999
    // is absent, E042 becomes its value, and the later "timeout" key is not applied.
    struct Case {
        const char* Name;
        const char* Conf; // nullptr: no file
        const char* Msg;
        std::string Shown;
    } cases[] = {
        {"no file", nullptr, "E042 timeout", "E042 timeout"},
        {"no section", "[Other]\r\nE042=Tempo esgotado\r\n", "E042 timeout", "E042 timeout"},
        {"first key in file order that occurs",
         "[ERRO]\r\nE999=never\r\nE042=Tempo esgotado\r\ntimeout=later\r\n", "E042 timeout",
         "Tempo esgotado timeout"},
        {"no key occurs", "[ERRO]\r\nE999=never\r\n", "E042 timeout", "E042 timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string conf = root.File("config/eVAMerro.conf");
        // Removed first so a file written for the previous case never applies to this one.
        fs::remove(conf);
        if (c.Conf)
            root.Write("config/eVAMerro.conf", c.Conf);
        const auto out = Send("FMFrmMain_ZAZEProtocol_OnExit", ExitInput("-7", "0", "0", c.Msg));
        EXPECT_EQ(Values(out, "Client._ShowMessage"),
                  std::vector<std::string>{TechnicalBox(c.Shown)});
    }
}

// ---------------------------------------------------------------- receipt check

/// Receipts from the shared builder, signed by the test PKI's "signer" (or "selfsigned").
class ReceiptCheckTest : public TransmissionEventsTest {
protected:
    // Every receipt test opens the database and copies the shared PKI's root and intermediate
    // certificates, in DER, into the CA folder the options name. Route 3 is set, and base is the
    // package path without extension, from which .rpt, .p7m, .rcp, .zip and the .tmp step log are
    // named.
    ReceiptCheckTest() {
        OpenDatabase();
        caDir = root.File("ca");
        fs::create_directories(caDir);
        fs::copy_file(SharedPki().Pki.Der("root"), caDir + "/root.der");
        fs::copy_file(SharedPki().Pki.Der("intermediate"), caDir + "/intermediate.der");
        user->Options->CADir = caDir;
        user->ExecState.SendRoute = 3;
        base = JoinPath(db, "PKG1");
    }

    static TReceiptSigner Signer(const std::string& name) {
        // The named PKI identity's certificate in PEM and its key, as the receipt builder signs
        // with them.
        return {SharedPki().Pki.Pem(name), SharedPki().Pki.KeyOf(name)};
    }
    static std::string Bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Written in binary where the check looks for the received receipt, so DER bytes are kept
    // exactly.
    void Receive(const std::string& content) {
        std::ofstream(base + ".rpt", std::ios::binary) << content;
    }
    static std::string Size(const std::string& path) { return std::to_string(fs::file_size(path)); }

    /// The lines of a valid receipt: the sizes its PKCS#7 and signed zip have as openssl reads
    /// them from the received file (nothing of the check is written beside it).
    std::vector<std::string> ValidLines(const std::string& document) {
        // openssl repeats the check's unpacking to learn the sizes. A receipt starting with "MII"
        // is taken as Base64 and decoded first; anything else is already DER.
        const std::string rpt = base + ".rpt";
        const std::string pkcs7 = root.File("out/received.p7");
        const std::string content = root.File("out/received.zip");
        if (Bytes(rpt).starts_with("MII"))
            RunOpenSsl({"base64", "-d", "-in", rpt, "-out", pkcs7});
        else
            fs::copy_file(rpt, pkcs7, fs::copy_options::overwrite_existing);
        // -noverify skips the chain: only the signed content is needed here, to size the expected
        // .rcp line.
        RunOpenSsl({"cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", pkcs7,
                    "-out", content});
        // The exact log text: two spaces after "File <db>:", a space before each comma, and a
        // trailing space after "Store Receipt Ok".
        return {"File " + rpt + " found , Size " + Size(rpt),
                "File " + base + ".p7m found , Size " + Size(pkcs7),
                "PKCS7_VerifyData OK , File " + base + ".p7m",
                "PKCS7_VerifyData_CA Ok , File " + base + ".p7m",
                "File " + base + ".rcp found , Size " + Size(content),
                "File " + db + ":  " + document + " and receipt.pdf  found.",
                "Store Receipt Ok "};
    }

    // A complete package: a receipt.inf whose APPNO, padded with spaces, is stored trimmed as
    // ApplRecNo "PT123456", and the receipt PDF.
    const std::vector<std::pair<std::string, std::string>> fullPackage = {
        {"receipt.inf", "<receipt><APPNO> PT123456 </APPNO></receipt>"},
        {"receipt.pdf", "%PDF-1.4 receipt"}};
    std::string caDir;
    std::string base;
    // Builds receipt zips under out and signs them, by default as "signer", whose chain ends in
    // the CA folder's certificates.
    TReceiptBuilder receipts{root.File("out"), Signer("signer")};
};

TEST_F(ReceiptCheckTest, ReceiptTable) {
    const std::string der = receipts.Receipt(fullPackage);
    const std::string b64File = root.File("out/b64.txt");
    {
        const std::string derFile = root.Write("out/der.p7", der);
        RunOpenSsl({"base64", "-in", derFile, "-out", b64File});
    }
    std::string tampered = der;
    // One byte of the signed content, at the first "receipt.pdf" in it, is changed: the structure
    // still parses but the signature fails.
    tampered[tampered.find("receipt.pdf")] = 'R';
    // Signed by the self-signed identity, which chains to none of the CA folder's certificates.
    const std::string foreign = receipts.Receipt(fullPackage, Signer("selfsigned"));
    const std::string noPdf = receipts.Receipt({fullPackage[0]});
    const std::string xmitOnly =
        receipts.Receipt({{"xmit-receipt.xml", "<r><doc-number>WO2024/1</doc-number></r>"},
                          {"receipt.pdf", "%PDF"}});
    const std::string noDocument = receipts.Receipt({fullPackage[1]});

    const std::string p7m = base + ".p7m";
    const std::string missing = " not found or Size = 0 , Size 0";
    struct Case {
        const char* Name;
        std::optional<std::string> Rpt;
        int Code;
        std::vector<std::string> Lines; // empty: the valid lines with Document
        std::string Document;
        std::vector<std::string> Stored;
        std::string ApplRecNo;
    };
    // Valid receipts store the .rpt, the document and the PDF, and take ApplRecNo from APPNO or,
    // for xmit-receipt.xml, from doc-number. A missing or empty .rpt fails at the first line, and
    // a tampered one after the .p7m line. A foreign signer passes the signature but not the CA
    // check.
    const Case cases[] = {
        {"valid DER",
         der,
         0,
         {},
         "receipt.inf",
         {"PKG1.rpt", "receipt.inf", "receipt.pdf"},
         "PT123456"},
        {"valid Base64",
         Bytes(b64File),
         0,
         {},
         "receipt.inf",
         {"PKG1.rpt", "receipt.inf", "receipt.pdf"},
         "PT123456"},
        {"only xmit-receipt.xml",
         xmitOnly,
         0,
         {},
         "xmit-receipt.xml",
         {"PKG1.rpt", "xmit-receipt.xml", "receipt.pdf"},
         "WO2024/1"},
        {"no rpt",
         std::nullopt,
         ReceiptFileMissing,
         {"Error:  File " + base + ".rpt" + missing},
         "",
         {},
         "<null>"},
        {"empty rpt",
         std::string(),
         ReceiptFileMissing,
         {"Error:  File " + base + ".rpt" + missing},
         "",
         {},
         "<null>"},
        {"bad signature",
         tampered,
         ReceiptBadSignature,
         {"File " + base + ".rpt found , Size " + std::to_string(tampered.size()),
          "File " + p7m + " found , Size " + std::to_string(tampered.size()),
          "Error:  PKCS7_VerifyData error , File " + p7m},
         "",
         {},
         "<null>"},
        {"another CA",
         foreign,
         ReceiptBadChain,
         {"File " + base + ".rpt found , Size " + std::to_string(foreign.size()),
          "File " + p7m + " found , Size " + std::to_string(foreign.size()),
          "PKCS7_VerifyData OK , File " + p7m,
          "Error: The certificates of the VRO could not be verified. Please update your "
          "certificates; they can be obtained from the VRO web site or from corvane® Customer "
          "Services. File " +
              p7m},
         "",
         {},
         "<null>"},
        {"no receipt.pdf", noPdf, ReceiptPdfMissing, {}, "", {}, "<null>"},
        {"no receipt document", noDocument, ReceiptDocumentMissing, {}, "", {}, "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec("DELETE FROM FAT");
        Exec("DELETE FROM Directory");
        Exec("UPDATE Forms SET Receipt = NULL, SentDate = NULL, ApplRecNo = NULL");
        // Earlier files in the database folder are cleared so a file from the previous case cannot
        // satisfy this one.
        DeleteFolderTree(db, false);
        if (c.Rpt)
            Receive(*c.Rpt);
        // ModalResult true is the client's report that the file arrived; false gives
        // ReceiptNotReceived before anything is logged.
        user->SetInput("ModalResult", Variant(true));
        user->Output.Clear();
        EXPECT_EQ(CheckReceipt(*user), c.Code);
        const auto lines = FileLines(base + ".tmp");
        // Success writes no output and sets Receipt to 'R' and a SentDate. Failure writes exactly
        // two items, the first named Code with the numeric code, the second the invalid-receipt
        // text.
        if (c.Code == 0) {
            EXPECT_EQ(lines, ValidLines(c.Document));
            EXPECT_EQ(user->Output.Count(), 0);
            EXPECT_EQ(Value("SELECT Receipt FROM Forms WHERE FormID = 11"), "R");
            EXPECT_NE(Value("SELECT SentDate FROM Forms WHERE FormID = 11"), "<null>");
        } else {
            if (!c.Lines.empty())
                EXPECT_EQ(lines, c.Lines);
            else
                EXPECT_TRUE(lines.back().starts_with("Error:  File " + db + "/")) << lines.back();
            ASSERT_EQ(user->Output.Count(), 2);
            EXPECT_EQ(user->Output.Names(0), "Code");
            EXPECT_EQ(user->Output.Objects(0).Value.AsString(), std::to_string(c.Code));
            EXPECT_EQ(user->Output.Objects(1).Value.AsString(),
                      "The Receipt is invalid, please resubmit the applicaton. If the error "
                      "persists, notify corvane® Customer Services");
            EXPECT_EQ(Value("SELECT Receipt FROM Forms WHERE FormID = 11"), "<null>");
        }
        EXPECT_EQ(StoredReceiptFiles(), c.Stored);
        EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = 11"), c.ApplRecNo);
    }
}

TEST_F(ReceiptCheckTest, MissingDocumentAndPdfLinesNameTheirFiles) {
    // With only receipt.inf, the last line names the PDF. With only the PDF, it names
    // xmit-receipt.xml, not receipt.inf.
    Receive(receipts.Receipt({fullPackage[0]}));
    user->SetInput("ModalResult", Variant(true));
    EXPECT_EQ(CheckReceipt(*user), ReceiptPdfMissing);
    EXPECT_EQ(FileLines(base + ".tmp").back(),
              "Error:  File " + db + "/receipt.pdf not found or Size = 0 , Size 0");
    // ModalResult stays true from the first check, so the second needs only a new receipt.
    DeleteFolderTree(db, false);
    Receive(receipts.Receipt({fullPackage[1]}));
    EXPECT_EQ(CheckReceipt(*user), ReceiptDocumentMissing);
    EXPECT_EQ(FileLines(base + ".tmp").back(),
              "Error:  File " + db + "/xmit-receipt.xml not found or Size = 0 , Size 0");
}

TEST_F(ReceiptCheckTest, ChainFailureLineTakesTheCertificateUpdateText) {
    // Distinct texts for key .33 and key .3 make a wrong key show; every other key keeps its
    // default text.
    dicts.OnTranslateKey = [](const std::string& key, const std::string& def, int, int) {
        return key == "SRC.FM3Main.ShowMessage.33"  ? std::string("Update the certificates.")
               : key == "SRC.FM3Main.ShowMessage.3" ? std::string("Wrong text.")
                                                    : def;
    };
    // A language of its own: translated texts are cached per language for the process.
    dicts.Codes[77] = "x-chain-test";
    user->SetLanguage(77);
    Receive(receipts.Receipt(fullPackage, Signer("selfsigned")));
    user->SetInput("ModalResult", Variant(true));
    EXPECT_EQ(CheckReceipt(*user), ReceiptBadChain);
    EXPECT_EQ(FileLines(base + ".tmp").back(),
              "Error: Update the certificates. File " + base + ".p7m");
}

TEST_F(ReceiptCheckTest, AStoredReceiptIsNotStoredTwice) {
    // The first Step 1 stores three files. The second Step 1 for the same form reports no Code,
    // stores nothing more, and still logs success as its last line.
    Receive(receipts.Receipt(fullPackage));
    Send("FMFrmMain_ZAZEProtocol_OnReceipt", {{"Step", "1"}});
    ASSERT_EQ(StoredReceiptFiles().size(), 3u);
    const auto out = Send("FMFrmMain_ZAZEProtocol_OnReceipt", {{"Step", "1"}});
    EXPECT_TRUE(Values(out, "Code").empty());
    EXPECT_EQ(StoredReceiptFiles().size(), 3u);
    EXPECT_EQ(FileLines(base + ".tmp").back(), "Store Receipt Ok ");
}

// A package from a CD-R whose application is not in this database is only checked; one of an
// application here files it as an online send does, so that its next Send files nothing again.
TEST_F(ReceiptCheckTest, ACdrPackagesReceiptIsStoredOnlyWithItsOwnApplication) {
    struct Case {
        const char* Name;
        std::int32_t SentFormID;
        std::size_t Stored;
        const char* Receipt;
    };
    // SentFormID -1 means the package's application is not here: nothing is stored and Receipt
    // stays NULL. 11 stores the three files and sets Receipt. Neither case sets ApplRecNo, and
    // both leave receipt.pdf in the database folder.
    const Case cases[] = {{"no application here", -1, 0, "<null>"},
                          {"its application here", 11, 3, "R"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec("DELETE FROM FAT");
        Exec("DELETE FROM Directory");
        Exec("UPDATE Forms SET Receipt = NULL");
        user->ExecState.SendRoute = 4;
        user->ExecState.SentFormID = c.SentFormID;
        Receive(receipts.Receipt(fullPackage));
        user->SetInput("ModalResult", Variant(true));
        EXPECT_EQ(CheckReceipt(*user), 0);
        EXPECT_EQ(StoredReceiptFiles().size(), c.Stored);
        EXPECT_EQ(Value("SELECT Receipt FROM Forms WHERE FormID = 11"), c.Receipt);
        EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = 11"), "<null>");
        // Where the user views the receipt's PDF.
        EXPECT_EQ(Bytes(JoinPath(db, "receipt.pdf")), fullPackage[1].second);
        fs::remove(JoinPath(db, "receipt.pdf"));
    }
}

// A CD-R's package is sent online while another application is loaded in the window: the
// receipt belongs to the package's application. When that one holds the receipt of an earlier
// filing, the new receipt is stored beside it and the user is told of two filings; the loaded
// application is left as it was.
TEST_F(ReceiptCheckTest, ACdrPackagesSecondReceiptIsStoredBesideItsOwnApplicationsFirst) {
    // The first filing goes through route 3 and stores three files for form 11.
    Receive(receipts.Receipt(fullPackage));
    user->SetInput("ModalResult", Variant(true));
    ASSERT_EQ(CheckReceipt(*user), 0);
    const std::vector<std::string> first = StoredReceiptFiles();
    ASSERT_EQ(first.size(), 3u);
    // Form 12 of a second application becomes the loaded one while SentFormID still names form 11,
    // the package's own.
    Exec("INSERT INTO PatAppl (ApplSeqNo, RefNo, FormAppl, AppStatus) VALUES (2, 'R-2', 3, 'R')");
    Exec("INSERT INTO Forms (FormID, ApplSeqNo, UID) VALUES (12, 2, 10001)");
    user->ExecState.SendRoute = 4;
    user->ExecState.FormID = 12;
    user->ExecState.ApplSeqNo = 2;
    user->ExecState.SentFormID = FormID;
    // Cleared so the "two filings" text found below comes from this check.
    user->ExecState.FurtherFiling.clear();
    Receive(receipts.Receipt({{"receipt.inf", "<receipt><APPNO> PT654321 </APPNO></receipt>"},
                              {"receipt.pdf", "%PDF-1.4 the second receipt"}}));
    EXPECT_EQ(CheckReceipt(*user), 0);
    const std::vector<std::string> stored = StoredReceiptFiles();
    ASSERT_EQ(stored.size(), 6u);
    // The first filing's three files must still be the first entries in FileID order.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), stored.begin()))
        << "the first filing's receipt files were renamed or replaced";
    EXPECT_NE(user->ExecState.FurtherFiling.find("holds two filings"), std::string::npos)
        << user->ExecState.FurtherFiling;
    // Nothing reaches the loaded form 12: no files, no receipt flag, no send record.
    EXPECT_EQ(Value("SELECT COUNT(*) FROM Directory WHERE FormID = 12"), "0");
    EXPECT_EQ(Value("SELECT Receipt FROM Forms WHERE FormID = 12"), "<null>");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM SendRecord WHERE FormID = 12"), "0");
}

TEST_F(ReceiptCheckTest, NotReceivedBrokenBase64AndFailedStore) {
    // ModalResult false: the file never arrived, so the check stops before writing any .tmp line.
    user->SetInput("ModalResult", Variant(false));
    EXPECT_EQ(CheckReceipt(*user), ReceiptNotReceived);
    EXPECT_TRUE(FileLines(base + ".tmp").empty());

    // Starts like Base64 but does not decode. The check's exception becomes ReceiptOtherFailure
    // and an entry in the default log naming the receipt event.
    Receive("MIIbroken!!");
    user->SetInput("ModalResult", Variant(true));
    EXPECT_EQ(CheckReceipt(*user), ReceiptOtherFailure);
    bool logged = false;
    for (const std::string& entry : DefaultLog())
        logged |= entry.find("An error occured in TFormMain.FMFrmMain_ZAZEProtocol_OnReceipt1. "
                             "Message: ") != std::string::npos;
    EXPECT_TRUE(logged);

    // A form that refuses the receipt flag: the files stored before are rolled back. The receipt
    // checked out, so it is accepted all the same.
    Receive(receipts.Receipt(fullPackage));
    Exec("ALTER TABLE Forms ADD CONSTRAINT CHK_NO_RECEIPT CHECK (Receipt IS NULL)");
    EXPECT_EQ(CheckReceipt(*user), ReceiptValid);
    EXPECT_TRUE(user->ExecState.ReceiptAccepted);
    EXPECT_TRUE(StoredReceiptFiles().empty());
    // The refused store must leave no transaction open behind it.
    EXPECT_FALSE(user->Database->InTransaction());
}

// A receipt whose signature, chain and contents checked out is accepted when the database
// refuses it, kept or not: the component hears no failure, and the end of the transmission
// says it was sent, its receipt not stored, and where that receipt is; never "invalid".
TEST_F(ReceiptCheckTest, ACheckedReceiptTheDatabaseRefusesIsAcceptedAndSaysWhereItIs) {
    // Every update that sets Receipt now fails, so the store is refused in both cases.
    Exec("ALTER TABLE Forms ADD CONSTRAINT CHK_NO_RECEIPT CHECK (Receipt IS NULL)");
    const std::string kept = KeptReceiptFolder(user->Database->DatabasePath, FormID);
    // A package file beside the receipt, as a finished send leaves it.
    std::ofstream(JoinPath(db, "PKG1.zg1"), std::ios::binary) << "the signed package";
    struct Case {
        const char* Name;
        bool KeepRefused;
        std::string Where;
    } cases[] = {
        {"kept for the next send", false,
         "its receipt is kept in " + kept + " and stored by the next send"},
        {"kept nowhere", true, "its receipt is in " + base + ".rpt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts without the kept folder.
        fs::remove_all(fs::path(kept).parent_path());
        if (c.KeepRefused) {
            // A plain file at the kept folder's path makes keeping the receipt fail.
            fs::create_directories(fs::path(kept).parent_path().parent_path());
            std::ofstream(fs::path(kept).parent_path()) << "in the way";
        }
        Receive(receipts.Receipt(fullPackage));
        // The check reports neither Code nor Msg although nothing was stored.
        const auto checked = Send("FMFrmMain_ZAZEProtocol_OnReceipt", {{"Step", "1"}});
        EXPECT_TRUE(Values(checked, "Code").empty());
        EXPECT_TRUE(Values(checked, "Msg").empty());
        EXPECT_TRUE(StoredReceiptFiles().empty());
        // The receipt is kept only when the folder could be made.
        EXPECT_EQ(fs::exists(kept + "/PKG1.rpt"), !c.KeepRefused);

        const auto out = Send("FMFrmMain_ZAZEProtocol_OnExit", ExitInput("0", "0", "0"));
        const std::vector<std::string> boxes = Values(out, "Client._ShowMessage");
        ASSERT_EQ(boxes.size(), 1u);
        // Split into the box's fields: title first, text second.
        const auto box = SplitArray(boxes[0]);
        ASSERT_GE(box.size(), 2u);
        EXPECT_EQ(box[0], "Warning");
        // rfind with position 0 is a prefix test: the text must begin with this phrase.
        EXPECT_EQ(box[1].rfind("Sent, but the receipt could not be stored: ", 0), 0u) << box[1];
        EXPECT_NE(box[1].find("The office has this filing; " + c.Where), std::string::npos)
            << box[1];
        EXPECT_EQ(box[1].find("resubmit"), std::string::npos) << box[1];
        if (c.KeepRefused) {
            EXPECT_TRUE(fs::exists(base + ".rpt")) << "the only copy stays";
        }
        // A refused store does not mark the application sent.
        EXPECT_EQ(Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1"), "R");
    }
}

// The office's receipt comes while the data folder is full: whatever room is held for receipts
// (none, one too small for it, one just large enough, or the default room with a receipt over a
// quarter of its size), the session's upload takes it (landed where its check awaits it, or
// with no room held, kept in memory for the check), and the check asks the data folder for
// nothing more. The component hears the receipt valid, the application holds
// it and its record is filed, and the copy its store read from the system's temp is gone.
TEST_F(ReceiptCheckTest, AReceiptThatFindsTheDataFolderFullIsCheckedAndStoredWhateverTheRoom) {
    // A receipt of some 2 KB, and one larger than a quarter of the default room.
    const auto receipt = [&](std::size_t pdfSize) {
        // The builder's document set with a PDF of about the given size.
        return receipts.Receipt(test::TReceiptBuilder::DocumentsWithPdfOf(pdfSize));
    };
    const std::string small = receipt(1200);
    const std::string big = receipt(5 * 1024 * 1024);
    // The sizes make each case test what its name says. small lies between 1 and 4 KB, so a 1 KB
    // room is too small and a 4 KB room holds it; big exceeds a quarter of the default room.
    ASSERT_LT(small.size(), 4u * 1024);
    ASSERT_GT(small.size(), 1u * 1024);
    ASSERT_GT(big.size(), static_cast<std::size_t>(DefaultReceiptReserveKB) * 1024 / 4);
    struct Case {
        const char* Name;
        const char* Room; ///< the [General] line; empty for the default room
        const std::string& Receipt;
        const char* Earlier; ///< a file an earlier send left at the receipt's name, or none
    };
    const Case cases[] = {
        {"no room held", "ReceiptReserveKB=0\n", small, nullptr},
        {"no room held, an earlier file at its name", "ReceiptReserveKB=0\n", small,
         "an earlier receipt"},
        {"a room too small for the receipt", "ReceiptReserveKB=1\n", small, nullptr},
        {"a room the receipt takes", "ReceiptReserveKB=4\n", small, nullptr},
        {"the default room, a receipt over a quarter of it", "", big, nullptr},
    };
    const std::string package = JoinPath(db, "PKG1.zg1");
    std::ofstream(package, std::ios::binary) << "the signed package";
    // The package's SHA-256 names the send, which the claim below records.
    const std::string digest = SHA256FileHex(package);
    const std::string scratch = ReceiptScratchRoot();
    // Installs the writer for refused receipts; it is reset to nullptr after the loop so no later
    // test inherits it.
    SetRefusedReceiptWriter(&WriteRefusedReceipt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Files, send records and receipt fields are cleared so each case's claim and store start
        // fresh.
        for (const char* sql :
             {"DELETE FROM FAT", "DELETE FROM Directory", "DELETE FROM SendRecord",
              "UPDATE Forms SET Receipt = NULL, SentDate = NULL, ApplRecNo = NULL"})
            Exec(sql);
        // With Earlier set, a stale file sits at the receipt's name before the upload, so the
        // check must read the new receipt, not it.
        fs::remove(base + ".rpt");
        if (c.Earlier)
            std::ofstream(base + ".rpt", std::ios::binary) << c.Earlier;
        // The [General] section the reserve reads. Without a ReceiptReserveKB line the default
        // room applies.
        root.Write("config/eqir3-server.conf", std::string("[General]\n") + c.Room);
        std::string error;
        ASSERT_TRUE(MakeReceiptReserve(error)) << error;
        // The send claimed as the executor claims it before the component starts.
        ASSERT_EQ(ClaimForComponent(*user->Database, FormID, digest, "filer", base + ".rpt").Claim,
                  TSendRecordClaim::Claimed);
        user->SetInput("ModalResult", Variant(true));
        {
            // The data folder is made full for these paths only inside this block; the database
            // checks below run after it ends.
            const TFullDataFolder full({base + ".p7m", base + ".rcp", base + ".zip",
                                        JoinPath(db, "xmit-receipt.xml"),
                                        JoinPath(db, "receipt.pdf")});
            // Uploaded whole, as the client sends it to where the session awaits it.
            user->ReceiptUpload = base + ".rpt";
            // The Base64 receipt goes through the session's file upload to the name in
            // ReceiptUpload. "Ok" shows the upload was taken despite the full folder.
            EXPECT_EQ(user->ISetFile(EncodeStringBase64(c.Receipt), "FILE", base + ".rpt"), "Ok");
            EXPECT_EQ(CheckReceipt(*user), ReceiptValid);
        }
        EXPECT_TRUE(user->HeldReceipt.empty()) << "the check leaves the receipt held";
        EXPECT_EQ(Value("SELECT Receipt FROM Forms WHERE FormID = 11"), "R");
        EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = 11"), "EP123");
        EXPECT_EQ(StoredReceiptFiles(),
                  (std::vector<std::string>{"PKG1.rpt", "xmit-receipt.xml", "receipt.pdf"}));
        EXPECT_TRUE(user->ExecState.ReceiptNotStored.empty()) << user->ExecState.ReceiptNotStored;
        // The receipt stored is the one uploaded now, not a file left at its name.
        const std::string stored = root.File("out/stored.rpt");
        EXPECT_TRUE(DBExtractFile(*user->Database, stored, FormID,
                                  DBFindFile(*user->Database, FormID, "PKG1.rpt"), false));
        // Compared byte for byte; on failure only the stored size is printed.
        EXPECT_TRUE(Bytes(stored) == c.Receipt) << Bytes(stored).size() << " bytes stored";
        std::error_code ec;
        // The scratch folder may be empty or already gone; ec absorbs the error from a folder that
        // no longer exists.
        EXPECT_TRUE(fs::is_empty(scratch, ec) || !fs::exists(scratch, ec))
            << "a copy of the stored receipt is left in " << scratch;
        // The record the claim made is filed with the receipt: no server sends it again.
        EXPECT_EQ(Value("SELECT State FROM SendRecord WHERE FormID = 11"), "filed");
    }
    // Restored even though the loop's ASSERTs could end the test before reaching here.
    SetRefusedReceiptWriter(nullptr);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

TEST_F(ReceiptCheckTest, UnsafeEntriesNeverLeaveTheFolder) {
    // A zip with a parent-relative entry and an absolute entry beside a valid document and PDF.
    Receive(receipts.Receipt({{"../escaped.txt", "x"},
                              {"/tmp/absolute-receipt.txt", "x"},
                              {"receipt.inf", "<APPNO>1</APPNO>"},
                              {"receipt.pdf", "%PDF"}}));
    user->SetInput("ModalResult", Variant(true));
    // The whole receipt is refused with a negative code, neither entry appears outside the
    // database folder, and nothing is stored.
    EXPECT_LT(CheckReceipt(*user), 0);
    EXPECT_FALSE(fs::exists(fs::path(db).parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/absolute-receipt.txt"));
    EXPECT_TRUE(StoredReceiptFiles().empty());
}

TEST_F(ReceiptCheckTest, AZipThatUnpacksBeyondTheBoundIsRefused) {
    // Both headers of the entries claim nearly 4 GiB each once unpacked.
    std::string bytes = Bytes(receipts.Zip(fullPackage));
    // Uses the zip header layouts: offset 22 of each local file header and offset 24 of each
    // central directory entry hold the uncompressed size. Both are overwritten with 0xF0F0F0F0,
    // and each search resumes 4 bytes past a found signature.
    for (const auto& [signature, offset] :
         {std::pair<std::string, std::size_t>{"PK\x03\x04", 22}, {"PK\x01\x02", 24}})
        for (auto at = bytes.find(signature); at != std::string::npos;
             at = bytes.find(signature, at + 4))
            for (int i = 0; i < 4; ++i)
                bytes[at + offset + i] = '\xF0';
    // Signed again, so the signature and chain checks pass and only the unpacked size is refused.
    Receive(receipts.Sign(root.Write("out/forged.zip", bytes)));
    user->SetInput("ModalResult", Variant(true));
    EXPECT_EQ(CheckReceipt(*user), ReceiptDocumentMissing);
    // Two entries of 0xF0F0F0F0 bytes give the reported 8084644320. That is far above the
    // 268435456-byte (256 MiB) bound, so nothing is unpacked and the PDF never appears.
    EXPECT_EQ(FileLines(base + ".tmp").back(),
              "Error:  File " + base + ".zip does not unpack within 268435456 bytes , Size " +
                  std::to_string(2 * 0xF0F0F0F0LL));
    EXPECT_FALSE(fs::exists(JoinPath(db, "receipt.pdf")));
    EXPECT_TRUE(StoredReceiptFiles().empty());
}

TEST_F(ReceiptCheckTest, ReceiptStepsZeroAndOne) {
    // Step 0 asks the client to send its temp copy of <package>.rpt into the database folder.
    auto out = Send("FMFrmMain_ZAZEProtocol_OnReceipt", {{"Step", "0"}});
    EXPECT_EQ(Values(out, "Client._SendFile"),
              std::vector<std::string>{"C:\\Temp\\eqir\\PKG1.rpt<|>" + db + "/PKG1.rpt<|>"});
    // The client side keeps the name as given, but the server side takes only its last component,
    // so "..\\..\\x" lands as db/x.rpt.
    user->ExecState.PackageName = "..\\..\\x";
    out = Send("FMFrmMain_ZAZEProtocol_OnReceipt", {{"Step", "0"}});
    EXPECT_EQ(Values(out, "Client._SendFile"),
              std::vector<std::string>{"C:\\Temp\\eqir\\..\\..\\x.rpt<|>" + db + "/x.rpt<|>"});
    user->ExecState.PackageName = "..";
    // A package name of ".." sends nothing, and Step 2 does nothing.
    EXPECT_TRUE(Send("FMFrmMain_ZAZEProtocol_OnReceipt", {{"Step", "0"}}).empty());
    EXPECT_TRUE(Send("FMFrmMain_ZAZEProtocol_OnReceipt", {{"Step", "2"}}).empty());

    Receive(receipts.Receipt(fullPackage));
    // Even with ModalResult "0" in the input, this Step 1 reports no Code and stores the three
    // files.
    out = Send("FMFrmMain_ZAZEProtocol_OnReceipt", {{"Step", "1"}, {"ModalResult", "0"}});
    EXPECT_TRUE(Values(out, "Code").empty());
    EXPECT_EQ(StoredReceiptFiles().size(), 3u);
}

// ---------------------------------------------------------------- executor callbacks

TEST_F(TransmissionEventsTest, PdfPreviewCaptions) {
    // Normally only the Cancel caption is set. In view-only mode the bevel and the OK button are
    // also set, and Cancel is captioned a second time, last as "Close".
    auto out = Send("ClientFormPDFView_OnShow");
    EXPECT_EQ(out, (std::vector<TOutputItem>{{"ClientFormPDFView.spbCancel.Caption", "Cancel"}}));
    user->ExecState.ViewOnly = true;
    out = Send("ClientFormPDFView_OnShow");
    EXPECT_EQ(Names(out), (std::vector<std::string>{"ClientFormPDFView.spbCancel.Caption",
                                                    "ClientFormPDFView.Bevel2.Visible",
                                                    "ClientFormPDFView.spbOk.Visible",
                                                    "ClientFormPDFView.spbCancel.Caption"}));
    EXPECT_EQ(out.back().Value, "Close");
}

TEST_F(TransmissionEventsTest, DialogCallbacksTable) {
    struct Case {
        const char* Event;
        TValues Input;
        TCallLog Calls;
        bool MassStop;
        int LockedFormID;
        // Each case starts with MassStop false and form 11 locked. ModalResult 0 in the preview
        // list or the before-send warning stops the mass run and unlocks, as does closing direct
        // signing with 0. Closing card signing, either form of direct signing and a failed
        // signature unlock without stopping. The mass command, a confirmed preview or warning, and
        // the dummy event keep the lock.
        std::vector<std::string> OutputNames;
    } cases[] = {
        {"FMFrmMain_ExecMain_ExitViewPDFList",
         {{"ModalResult", "1"}},
         {"AfterPdfPreview"},
         false,
         11,
         {}},
        {"FMFrmMain_ExecMain_ExitViewPDFList", {{"ModalResult", "0"}}, {}, true, -1, {}},
        {"FMFrmMain_ExecMain_ExitFormSignApp", {{"ModalResult", "0"}}, {}, false, -1, {}},
        {"FMFrmMain_ExecMain_ExitFormSignNon", {{"ModalResult", "1"}}, {}, false, -1, {}},
        {"FMFrmMain_ExecMain_ExitFormSignNon", {{"ModalResult", "0"}}, {}, true, -1, {}},
        {"FMFrmMain_Signature_not_generated", {}, {}, false, -1, {}},
        {"FMFrmMain_ExecMain_ExecMassCommand", {}, {"ExecMassCommandStep"}, false, 11, {}},
        {"FMFrmMain_ExecMain_ExitFormWarning_BeforeSend",
         {{"ModalResult", "1"}},
         {"SendApplication"},
         false,
         11,
         {}},
        {"FMFrmMain_ExecMain_ExitFormWarning_BeforeSend", {{"ModalResult", "0"}}, {}, true, -1, {}},
        {"FMFrmMain_Dummy",
         {},
         {"HandleSigningMessage 21 "},
         false,
         11,
         {"FMFrmMain.Cursor", "Client._HideInfoMessage"}},
    };
    for (const Case& c : cases) {
        // The first input's value goes into the trace to tell apart cases with the same event.
        SCOPED_TRACE(std::string(c.Event) + (c.Input.empty() ? "" : " " + c.Input[0].second));
        fakes->ExecCalls.clear();
        user->ExecState.MassStop = false;
        user->ExecState.LockedFormID = 11;
        const auto out = Send(c.Event, c.Input);
        EXPECT_EQ(fakes->ExecCalls, c.Calls);
        EXPECT_EQ(user->ExecState.MassStop, c.MassStop);
        EXPECT_EQ(user->ExecState.LockedFormID, c.LockedFormID);
        EXPECT_EQ(Names(out), c.OutputNames);
    }
}

// Events that end a signing roll back the transaction the test opened, so the changed RefNo
// vanishes. Closing the card signing dialog leaves it open, and the test rolls it back itself so
// every case ends with "R-1".
TEST_F(TransmissionEventsTest, AnEndedSigningRollsTheOpenTransactionBack) {
    OpenDatabase();
    struct Case {
        const char* Event;
        TValues Input;
        bool RolledBack;
    } cases[] = {
        {"FMFrmMain_Signature_not_generated", {}, true},
        {"FMFrmMain_ExecMain_ExitViewPDFList", {{"ModalResult", "0"}}, true},
        {"FMFrmMain_ExecMain_ExitFormWarning_BeforeSend", {{"ModalResult", "0"}}, true},
        // Closing the signing dialog alone ends nothing.
        {"FMFrmMain_ExecMain_ExitFormSignApp", {{"ModalResult", "0"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Event);
        user->Database->StartTransaction();
        Exec("UPDATE PatAppl SET RefNo = 'changed' WHERE ApplSeqNo = 1");
        Send(c.Event, c.Input);
        EXPECT_EQ(user->Database->InTransaction(), !c.RolledBack);
        if (user->Database->InTransaction())
            user->Database->Rollback();
        EXPECT_EQ(Value("SELECT RefNo FROM PatAppl WHERE ApplSeqNo = 1"), "R-1");
    }
}

TEST_F(TransmissionEventsTest, SigningDialogCloseCopiesOnlyABareImageName) {
    // ModalResult 0 warns that the image is missing and leaves DialogResult at 0.
    auto out = Send("FMFrmMain_ExecMain_CloseQuery_FMFrmSign", {{"ModalResult", "0"}});
    EXPECT_EQ(Values(out, "Client._ShowMessage"),
              std::vector<std::string>{TransmissionBox(
                  "Warning", "Signature image file not found - please attach file.", "&OK", "")});
    EXPECT_EQ(user->ExecState.DialogResult, 0);

    const std::string work = user->Options->WorkFolder;
    std::ofstream(JoinPath(work, "sign.png")) << "png";
    // With ModalResult 1 and Operation 1, only the final name of SignatureImage is used to copy
    // from the work folder to db/sign.png: bare, Windows path and parent steps all copy, and ".."
    // copies nothing. Every case sets DialogResult 2 and closes the form.
    struct Case {
        std::string Image;
        bool Copied;
    } cases[] = {{"sign.png", true},
                 {"C:\\Users\\me\\sign.png", true},
                 {"../../sign.png", true},
                 {"..", false}};
    user->ExecState.Operation = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Image);
        fs::remove(JoinPath(db, "sign.png"));
        user->ExecState.SignatureImage = c.Image;
        user->ExecState.DialogResult = 0;
        out = Send("FMFrmMain_ExecMain_CloseQuery_FMFrmSign", {{"ModalResult", "1"}});
        EXPECT_EQ(fs::exists(JoinPath(db, "sign.png")), c.Copied);
        EXPECT_EQ(user->ExecState.DialogResult, 2);
        EXPECT_EQ(out, (std::vector<TOutputItem>{{"FMFrmSign._Close", ""}}));
    }
    // Nothing was written two levels above the database folder.
    EXPECT_FALSE(fs::exists(fs::path(db).parent_path().parent_path() / "sign.png"));
}

TEST_F(TransmissionEventsTest, ViewReceiptAndClearTheTemporaryFolder) {
    // ModalResult 0 shows db/receipt.pdf and then chains to ViewPDF_1; ModalResult 1 only chains.
    auto out = Send("FMFrmMain_ExecMain_ViewPDF", {{"ModalResult", "0"}});
    EXPECT_EQ(out,
              (std::vector<TOutputItem>{{"Client._ViewPDF", db + "/receipt.pdf"},
                                        {"Client._Callback", "FMFrmMain_ExecMain_ViewPDF_1"}}));
    out = Send("FMFrmMain_ExecMain_ViewPDF", {{"ModalResult", "1"}});
    EXPECT_EQ(out,
              (std::vector<TOutputItem>{{"Client._Callback", "FMFrmMain_ExecMain_ViewPDF_1"}}));
    const std::string left = JoinPath(db, "receipt.pdf");
    std::ofstream(left) << "pdf";
    // The clean-up step removes the receipt's PDF but leaves the database folder in place.
    Send("FMFrmMain_ExecMain_ViewPDF_1");
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::is_directory(db));
}

TEST_F(TransmissionEventsTest, ServerSideSendAlwaysHidesTheInfoMessage) {
    OpenDatabase();
    user->Options->CADir = "/ca";
    user->Options->CdrURL = "https://cdr.example/";
    user->ExecState.SendRoute = 4;
    user->ExecState.Language = "pt";
    user->ExecState.LockedFormID = 11;
    // The executor opens a transaction during the send, so the handler must be the one that ends
    // it.
    exec->OnPostponedSend = [this] { user->Database->StartTransaction(); };
    user->OpenStep("FMFrmMain_ExecMain_PostponedSendParams"); // as its answer named it
    auto out = Send("FMFrmMain_ExecMain_PostponedSendParams");
    // The executor gets the database folder with a trailing slash, the CA folder, the route number
    // as shown, the locked form, the CD-R URL and the language. Then the form is unlocked, the
    // transaction ended, and only the info message hidden.
    EXPECT_EQ(fakes->ExecCalls,
              TCallLog{"PostponedSendParams " + db + "/ /ca 2 11 https://cdr.example/ pt"});
    EXPECT_EQ(user->ExecState.LockedFormID, -1);
    EXPECT_FALSE(user->Database->InTransaction());
    EXPECT_EQ(out, (std::vector<TOutputItem>{{"Client._HideInfoMessage", ""}}));

    // A send that throws still hides the info message.
    exec->OnPostponedSend = [] { throw Exception("send broke"); };
    user->OpenStep("FMFrmMain_ExecMain_PostponedSendParams"); // as its answer named it
    out = Send("FMFrmMain_ExecMain_PostponedSendParams");
    EXPECT_EQ(Values(out, "Client._HideInfoMessage"), std::vector<std::string>{""});

    // A send that failed says why once the info message is gone.
    exec->OnPostponedSend = nullptr;
    exec->PostponedSendResult = "Send operation failed: office down";
    user->OpenStep("FMFrmMain_ExecMain_PostponedSendParams"); // as its answer named it
    out = Send("FMFrmMain_ExecMain_PostponedSendParams");
    // A failure text from the executor comes after the hide, as a Warning carrying that text.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].Name, "Client._HideInfoMessage");
    EXPECT_EQ(out[1].Name, "Client._ShowMessage");
    EXPECT_EQ(SplitArray(out[1].Value)[0], "Warning");
    EXPECT_EQ(SplitArray(out[1].Value)[1], "Send operation failed: office down");
}

// ---------------------------------------------------------------- saving to CD-R

TEST_F(TransmissionEventsTest, CDRSaveChainWithAFailureAtEachCopy) {
    OpenDatabase();
    TExecMainState& state = user->ExecState;
    state.ClientHeader = "C:\\Temp\\eqir\\pkg.sg1";
    state.ClientData = "C:\\Temp\\eqir\\pkg.zg1";
    state.HeaderFile = JoinPath(db, "pkg.sg1");
    // An open file grid; only the end of a successful save refreshes it.
    user->FormList = std::make_unique<TDBFormList>(*user, 'A');
    const std::string files = "E:\\cd.r\\app";
    // Every failed step ends with this box, whose callback unlocks the form.
    const std::string notSaved = TransmissionBox("Warning", "Your Application has not been saved",
                                                 "&OK", "FMFrmMain_UnlockForm");
    struct Case {
        const char* Event;
        bool Ok;
        bool Digest;
        std::vector<TOutputItem> Output;
    } cases[] = {
        {"FMFrmMain_ExecMain_SendFormToCDR_0", false, false, {{"Client._ShowMessage", notSaved}}},
        {"FMFrmMain_ExecMain_SendFormToCDR_0",
         true,
         false,
         {{"Client._CopyFile",
           "C:\\Temp\\eqir\\pkg.sg1<|>E:\\cd.r\\app.zg1<|>FMFrmMain_ExecMain_SendFormToCDR_1"}}},
        {"FMFrmMain_ExecMain_SendFormToCDR_1", false, false, {{"Client._ShowMessage", notSaved}}},
        {"FMFrmMain_ExecMain_SendFormToCDR_1",
         true,
         false,
         {{"Client._CopyFile",
           "C:\\Temp\\eqir\\pkg.zg1<|>E:\\cd.r\\app.zg1<|>FMFrmMain_ExecMain_SendFormToCDR_3"}}},
        {"FMFrmMain_ExecMain_SendFormToCDR_1",
         true,
         true,
         {{"Client._CopyFile",
           "C:\\Temp\\eqir\\pkg.zg1<|>E:\\cd.r\\app.zg1<|>FMFrmMain_ExecMain_SendFormToCDR_2"}}},
        {"FMFrmMain_ExecMain_SendFormToCDR_2", false, true, {{"Client._ShowMessage", notSaved}}},
        {"FMFrmMain_ExecMain_SendFormToCDR_2",
         true,
         true,
         {{"Client._CopyFile",
           "C:\\Temp\\eqir\\pkg.hsh<|>E:\\cd.r\\app.hsh<|>FMFrmMain_ExecMain_SendFormToCDR_3"}}},
        {"FMFrmMain_ExecMain_SendFormToCDR_3", false, true, {{"Client._ShowMessage", notSaved}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Event) + (c.Ok ? " ok" : " failed"));
        // The digest file decides where step 1 goes next, so it is made or removed per case.
        fs::remove(JoinPath(db, "pkg.hsh"));
        if (c.Digest)
            std::ofstream(JoinPath(db, "pkg.hsh")) << "digest";
        const auto out = Send(c.Event, {{"Files", files}, {"ModalResult", c.Ok ? "1" : "0"}});
        auto expected = c.Output;
        // The first step names the targets; its header copy goes to the chosen file itself.
        if (std::string(c.Event).ends_with("_0") && c.Ok)
            expected[0].Value =
                "C:\\Temp\\eqir\\pkg.sg1<|>E:\\cd.r\\app<|>FMFrmMain_ExecMain_SendFormToCDR_1";
        EXPECT_EQ(out, expected);
        // No intermediate or failed step changes the application's status.
        EXPECT_EQ(Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1"), "R");
    }
    // Step 0 stored both targets for the steps after it.
    EXPECT_EQ(state.HeaderTarget, files);
    EXPECT_EQ(state.DataTarget, "E:\\cd.r\\app.zg1");

    // Saved: the application is sent, the open file grid shows it so, then the message.
    const auto out = Send("FMFrmMain_ExecMain_SendFormToCDR_3", {{"ModalResult", "1"}});
    EXPECT_EQ(Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1"), "C");
    ASSERT_GE(out.size(), 2u);
    // The open grid gets exactly one mniOpen.Enabled item from the refresh.
    EXPECT_EQ(Values(out, "mniOpen.Enabled").size(), 1u);
    EXPECT_EQ(
        out.back(),
        (TOutputItem{"Client._ShowMessage",
                     TransmissionBox("Information", "Your Application filing has been completed.",
                                     "&OK", "FMFrmMain_UnlockForm")}));
    user->FormList.reset();
}

TEST_F(TransmissionEventsTest, CDRSaveWhoseSentStatusIsRefusedIsNotReportedFiled) {
    OpenDatabase();
    // Another session holds the application's row when the save ends.
    auto holder = ConnectTestDatabase(user->Database->DatabasePath);
    holder->StartTransaction();
    ASSERT_TRUE(holder->ExecSQL("UPDATE PatAppl SET AppStatus = 'R' WHERE ApplSeqNo = 1"));
    // Marking the application sent fails while the row is held. The save still ends, but the
    // status stays 'R' and the completed message is withheld.
    auto out = Send("FMFrmMain_ExecMain_SendFormToCDR_3", {{"ModalResult", "1"}});
    holder->Rollback();
    EXPECT_EQ(Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1"), "R");
    const std::vector<std::string> boxes = Values(out, "Client._ShowMessage");
    ASSERT_EQ(boxes.size(), 1u);
    const auto box = SplitArray(boxes[0]);
    // The five TransmissionBox fields; the last is the callback that unlocks the form.
    ASSERT_EQ(box.size(), 5u) << boxes[0];
    EXPECT_EQ(box[0], "Warning");
    EXPECT_EQ(
        box[1].rfind("Your Application has been saved, but it could not be marked as sent: ", 0),
        0u)
        << box[1];
    EXPECT_EQ(box[1].find("has been completed"), std::string::npos) << box[1];
    EXPECT_EQ(box[4], "FMFrmMain_UnlockForm");

    // Saved again with the row free: marked sent and reported filed.
    out = Send("FMFrmMain_ExecMain_SendFormToCDR_3", {{"ModalResult", "1"}});
    EXPECT_EQ(Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1"), "C");
    EXPECT_EQ(Values(out, "Client._ShowMessage"),
              std::vector<std::string>{
                  TransmissionBox("Information", "Your Application filing has been completed.",
                                  "&OK", "FMFrmMain_UnlockForm")});
}

TEST_F(TransmissionEventsTest, CDRFolderIsRememberedOnlyWhenAsked) {
    OpenDatabase();
    struct Case {
        const char* Flag;
        std::string Files;
        std::string Remembered;
    } cases[] = {{"1", "E:\\first\\app.sg1", "E:\\first\\"},
                 {"0", "F:\\second\\app.sg1", "E:\\first\\"},
                 {"1", "G:\\third\\app.sg1", "G:\\third\\"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Files);
        user->Options->WriteUserValue("RememberLastUsed", c.Flag);
        Send("FMFrmMain_ExecMain_SendFormToCDR_0", {{"Files", c.Files}, {"ModalResult", "0"}});
        EXPECT_EQ(user->Options->ReadUserValue("WorkDirCDR"), c.Remembered);
    }
}

} // namespace
} // namespace eqir::test
