/*
 * Drives the application signing dialog through its fixture and checks what each click and event
 * sends to the client, which message boxes appear and whether a signature is added. Each test
 * opens the dialog on the applicant and picks a kind: smart card or soft certificate. The
 * fixture's dialog stub answers with CertList, CertError, PinError, ChooserRow and ChooserOk, and
 * records the settings it is sent in Seen and the events it raises in Raised. State() is the
 * executor's shared state; its Operation is 10 while an attempt runs, 0 once it ends and 2 after a
 * signature is added, and the tree's Busy flag follows the same attempt. Further tests cover
 * events out of order, SelectCertificateEntry's parsing, keeping PINs and passwords out of logs,
 * and clicks refused before any attempt starts.
 */
#include "filing/screens/sign_dialogs_fixture.h"

#include "filing/screens/sign_dialog_shared.h"

#include <gtest/gtest.h>

namespace eqir::test {
namespace {

// The three entries share a reader and differ in their first number, which the later table expects
// as the CertIndex sent (7, 3 and 9). Their subjects reappear as signature names.
const std::string Ann = ClientCertificateEntry(7, 192, "CN=Ann Filer", "CN=Test CA", "Reader A");
const std::string Bob = ClientCertificateEntry(3, 64, "CN=Bob Filer", "CN=Other CA", "Reader A");
const std::string Cid = ClientCertificateEntry(9, 128, "CN=Cid Filer", "CN=Third CA", "Reader A");

// Adds only a helper that puts the dialog into a ready-to-sign state for either kind.
class SignCertificateTest : public SignDialogsTest {
protected:
    /// The application dialog open on the applicant, with the kind's controls entered.
    void OpenOnApplicant(bool soft, const std::string& pin) {
        // Removes any earlier internal.xml so that a test which adds a signature reads the file
        // this attempt stored.
        std::remove(WorkFile("internal.xml").c_str());
        dialog->Send("FMFrmSignApp_OnShow");
        Select("Smith, Dr. John");
        AppControls();
        Kind(soft ? "rbnSoft" : "rbnSmart");
        dialog->Set("pnlSign22.Visible", "True");
        dialog->Set("edtSignPin.Text", pin);
        // Only the soft kind needs a key file; the full path is sent on as SoftwareKeyFileName in
        // the first test.
        if (soft) {
            dialog->Set("lblSignFull.Caption", "C:\\certs\\ann.p12");
            dialog->Set("lblSignFile.Caption", "ann.p12");
        }
    }
};

// Compares the exact ordered settings a first click sends. The smart card asks for no password
// entry and sends an empty key file. The soft certificate sets EnterSecurityPassword, password
// level 0 and the file path. Both kinds disable the dialog and name the same callback for a failed
// signature.
TEST_F(SignCertificateTest, AClickWithACertificateKindStartsTheAttemptWithItsSettings) {
    struct Case {
        bool soft;
        std::vector<std::string> settings;
    };
    const Case cases[] = {
        {false,
         {"lblSignNotes.Visible=1", "spbAtualizar.Visible=1", "FMFrmSignApp.Enabled=0",
          "FMFrmMain.Sign.SecurityPinLevel=1", "FMFrmMain.Sign.SecurityPin=kelb",
          "FMFrmMain.Sign.SecurityPassword=kelb", "FMFrmMain.Sign.SecurityPasswordLevel=1",
          "FMFrmMain.Sign.EnterSecurityPassword=0",
          "FMFrmMain.Sign.SoftwareKeyFileName=", "FMFrmMain.Sign.SoftwareSecurity=0",
          "FMFrmMain.Sign._TestPassword=", "FMFrmMain.Sign._GetCertificates=0",
          "Client._Callback=FMFrmSignApp_Signature_not_generated"}},
        {true,
         {"lblSignNotes.Visible=0", "spbAtualizar.Visible=0", "FMFrmSignApp.Enabled=0",
          "FMFrmMain.Sign.SecurityPinLevel=1", "FMFrmMain.Sign.SecurityPin=pass phrase",
          "FMFrmMain.Sign.SecurityPassword=pass phrase", "FMFrmMain.Sign.SecurityPasswordLevel=0",
          "FMFrmMain.Sign.EnterSecurityPassword=1",
          "FMFrmMain.Sign.SoftwareKeyFileName=C:\\certs\\ann.p12",
          "FMFrmMain.Sign.SoftwareSecurity=1", "FMFrmMain.Sign._GetCertificates=0",
          "Client._Callback=FMFrmSignApp_Signature_not_generated"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.soft);
        OpenOnApplicant(c.soft, c.soft ? "pass phrase" : "kelb");
        // Cleared first so the check after the click proves that the click itself set the flag.
        user->Options->SigningActive = false;
        // The full control values plus the Sender mimic a real click on the sign button.
        TValues values = dialog->Controls;
        values.emplace_back("Sender", "spbSign");
        const auto out = client->Send("FMFrmSignApp_spbSign_OnClick", values);
        EXPECT_EQ(Wire(out), c.settings);
        EXPECT_EQ(State().Operation, 10);
        EXPECT_EQ(State().PasswordEntry, c.soft);
        EXPECT_TRUE(Tree()->Busy);
        EXPECT_TRUE(user->Options->SigningActive);
        // A second click while the attempt runs changes nothing.
        const auto again = client->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
        EXPECT_EQ(Wire(again), std::vector<std::string>{});
        // The failure callback ends the attempt and clears Busy and Operation, so the next case
        // starts from an idle dialog.
        client->Send("FMFrmSignApp_Signature_not_generated");
        EXPECT_FALSE(Tree()->Busy);
        EXPECT_EQ(State().Operation, 0);
    }
}

// Each case sets how the stub answers: its list of certificates, the chooser row, a PIN error code
// or a certificate error. It then gives the signatures, boxes, sent index and chooser use the
// dialog must produce.
TEST_F(SignCertificateTest, TheAttemptAddsTheSignatureOnlyWhenThePinIsAccepted) {
    struct Case {
        const char* name;
        bool soft;
        std::string list;
        std::string row; // picked in the chooser
        int pinError;
        bool certError;
        std::vector<std::string> signatures;
        std::vector<std::string> boxes;
        std::string certIndex; // sent to the component; "<none>"
        bool chooser;
    };
    // Entries are joined by "<|>". Row "1" picks Bob, so his index 3 is sent; row "2" picks Cid
    // with index 9.
    const std::string three = Ann + "<|>" + Bob + "<|>" + Cid;
    const Case cases[] = {
        {"smart, one certificate, PIN accepted",
         false,
         Ann,
         "0",
         0,
         false,
         {"CN=Ann Filer (Smart Card)"},
         {},
         "7",
         false},
        {"smart, three certificates, the second picked",
         false,
         three,
         "1",
         0,
         false,
         {"CN=Bob Filer (Smart Card)"},
         {},
         "3",
         true},
        {"smart, wrong PIN",
         false,
         Ann,
         "0",
         160,
         false,
         {},
         {"Incorrect_PIN_entered"},
         "7",
         false},
        {"smart, card error 1001",
         false,
         Ann,
         "0",
         1001,
         false,
         {},
         {"SmartCard_error"},
         "7",
         false},
        {"soft, one certificate",
         true,
         Ann,
         "0",
         0,
         false,
         {"CN=Ann Filer (Soft Certificate)"},
         {},
         "7",
         false},
        {"soft, three certificates, the last picked",
         true,
         three,
         "2",
         0,
         false,
         {"CN=Cid Filer (Soft Certificate)"},
         {},
         "9",
         true},
        {"soft, the password refused",
         true,
         "",
         "0",
         0,
         true,
         {},
         {"Incorrect password entered"},
         "<none>",
         false},
        {"soft, not authorized",
         true,
         "CHANCELA",
         "0",
         0,
         true,
         {},
         {"Software Certificate not authorized"},
         "<none>",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenOnApplicant(c.soft, c.soft ? "pass phrase" : "kelb");
        dialog->CertList = c.list;
        dialog->CertError = c.certError;
        dialog->PinError = c.pinError;
        dialog->ChooserRow = c.row;
        // Cleared so the checks below see only what this click caused.
        dialog->Raised.clear();
        dialog->Seen.clear();
        // Message boxes pile up across cases, so the earlier count is used to drop the old ones
        // below.
        const std::size_t boxesBefore = client->MessageBoxes().size();
        dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});

        std::vector<std::string> boxes = BoxTexts();
        boxes.erase(boxes.begin(), boxes.begin() + static_cast<long>(boxesBefore));
        // Boxes of the executor's later steps are not the dialog's.
        std::erase(boxes, "This function is not available on this server.");
        EXPECT_EQ(boxes, c.boxes);
        // The chooser is shown, and later freed once, only when the list holds more than one
        // certificate.
        EXPECT_EQ(WasRaised("FMFrmCert_OnShow"), c.chooser);
        EXPECT_EQ(CountOf(dialog->Seen, "FMFrmCert._Free="), c.chooser ? 1 : 0);
        std::string index = "<none>";
        for (const std::string& item : dialog->Seen)
            if (item.rfind("FMFrmMain.Sign.CertIndex=", 0) == 0)
                index = item.substr(25);
        EXPECT_EQ(index, c.certIndex);
        // Smart cards check the PIN on the card; soft certificates go on at once.
        EXPECT_EQ(CountOf(dialog->Seen, "FMFrmMain.Sign._CheckPin="),
                  !c.soft && !c.certError ? 1 : 0);
        if (!c.signatures.empty()) {
            // Added: the dialog closed, handed its signatories on and the tree is gone.
            EXPECT_TRUE(WasRaised("FMFrmSignApp_OnClose"));
            EXPECT_EQ(Tree(), nullptr);
            EXPECT_EQ(State().Operation, 2);
            // For example "CN=Ann Filer (Smart Card)" must begin with the stored subject "CN=Ann
            // Filer" followed by " (".
            EXPECT_EQ(c.signatures[0].rfind(State().CertificateSubject + " (", 0), 0u);
            EXPECT_EQ(StoredFiles(), std::vector<std::string>{"internal.xml:1005"});
            const std::string stored = ReadFileBytes(WorkFile("internal.xml"));
            EXPECT_NE(stored.find("<name>" + State().CertificateSubject + "</name>"),
                      std::string::npos);
            // The attempt's end, the last step, sets the kind back on the client.
            ASSERT_GE(dialog->Seen.size(), 2u);
            EXPECT_EQ(
                std::vector<std::string>(dialog->Seen.end() - 2, dialog->Seen.end()),
                (std::vector<std::string>{std::string("rbnSmart.Checked=") + (c.soft ? "0" : "1"),
                                          std::string("rbnSoft.Checked=") + (c.soft ? "1" : "0")}));
            // The failure callback is still raised last, which ends the attempt's executor state
            // after the signature was added.
            EXPECT_EQ(dialog->Raised.back(), "FMFrmSignApp_Signature_not_generated");
        } else {
            // On failure the dialog stays open on its tree, adds nothing, is enabled again and has
            // its attempt state cleared.
            EXPECT_FALSE(WasRaised("FMFrmSignApp_OnClose"));
            ASSERT_NE(Tree(), nullptr);
            EXPECT_EQ(Signatures("Smith, Dr. John"), std::vector<std::string>{});
            EXPECT_FALSE(Tree()->Busy);
            EXPECT_EQ(State().Operation, 0);
            EXPECT_FALSE(State().PasswordEntry);
            EXPECT_EQ(State().CertificateList, "");
            EXPECT_GE(CountOf(dialog->Seen, "FMFrmSignApp.Enabled=1"), 1);
        }
    }
}

// With two certificates the chooser opens; cancelling it frees the chooser and skips the PIN
// check. The box's value array ends with the failure callback's name, so closing the box ends the
// attempt.
TEST_F(SignCertificateTest, ACancelledChoiceEndsTheAttemptWithItsMessage) {
    OpenOnApplicant(false, "kelb");
    dialog->CertList = Ann + "<|>" + Bob;
    dialog->ChooserOk = false;
    dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"The signature could not be generated"});
    EXPECT_EQ(SplitArray(client->MessageBoxes().back().Value).back(),
              "FMFrmSignApp_Signature_not_generated");
    EXPECT_EQ(CountOf(dialog->Seen, "FMFrmCert._Free="), 1);
    EXPECT_EQ(CountOf(dialog->Seen, "FMFrmMain.Sign._CheckPin="), 0);
    EXPECT_EQ(Signatures("Smith, Dr. John"), std::vector<std::string>{});
}

TEST_F(SignCertificateTest, EventsOutOfOrderChangeNothing) {
    OpenOnApplicant(false, "kelb");
    // Fills the state as if a list, an index and a passed PIN check had arrived, while Operation
    // stays 0 because no attempt is running.
    State().CertificateList = Ann;
    State().CertificateIndex = 7;
    State().PinResult = 0;
    struct Case {
        const char* name;
        const char* event;
        TValues values;
    };
    const Case cases[] = {
        {"the chooser's exit without an attempt",
         "FMFrmSignApp_FrmL_Sign_EndFormCert",
         {{"ModalResult", "True"}}},
        {"the chooser's cancel without an attempt",
         "FMFrmSignApp_FrmL_Sign_EndFormCert",
         {{"ModalResult", "False"}}},
        {"the PIN check's click without an attempt",
         "FMFrmSignApp_spbSign_OnClick",
         {{"Sender", ""}}},
        {"the remove answer on a person",
         "FMFrmSignApp_spbSignRemove_OnClick",
         {{"ModalResult", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TValues values = dialog->Controls;
        values.insert(values.end(), c.values.begin(), c.values.end());
        // Each event, sent with the full control values, must send nothing, add no signature and
        // start no attempt.
        EXPECT_EQ(Wire(client->Send(c.event, values)), std::vector<std::string>{});
        EXPECT_EQ(Signatures("Smith, Dr. John"), std::vector<std::string>{});
        EXPECT_EQ(State().Operation, 0);
    }
    // An attempt whose list never came: the chooser's exit only frees the chooser.
    State().Operation = 10;
    State().CertificateList.clear();
    State().CertificateDialog = true;
    EXPECT_EQ(Wire(client->Send("FMFrmSignApp_FrmL_Sign_EndFormCert", {{"ModalResult", "True"}})),
              std::vector<std::string>{"FMFrmCert._Free="});
    // Puts back the idle state that was set up above.
    State().Operation = 0;
    State().CertificateDialog = false;
}

// Entries have the form "index||n||subject||issuer||next". Blanks around the index are allowed. An
// index that no entry carries, -1, or an empty list leaves the fields as they were. A matching
// entry with missing fields sets them to empty.
TEST_F(SignCertificateTest, SelectCertificateEntryTakesTheFieldsOfTheIndexedEntry) {
    struct Case {
        const char* name;
        std::string list;
        int index;
        std::string subject, issuer, next;
    };
    const Case cases[] = {
        {"the matching entry", "3||64||S3||I3||N3<|>7||192||S7||I7||N7", 7, "S7", "I7", "N7"},
        {"blanks around the number", " 7 ||192||S7||I7||N7", 7, "S7", "I7", "N7"},
        {"no entry carries it", "3||64||S3||I3||N3", 4, "old", "old", "old"},
        {"index -1", "3||64||S3||I3||N3", -1, "old", "old", "old"},
        {"an empty list", "", 3, "old", "old", "old"},
        {"missing fields", "5||0", 5, "", "", ""},
    };
    for (const Case& c : cases) {
        // A fresh state per case, with the three fields preset to "old" so an untouched field can
        // be told apart from a cleared one.
        TExecMainState state;
        state.CertificateList = c.list;
        state.CertificateIndex = c.index;
        state.CertificateSubject = state.CertificateIssuer = state.CertificateNextField = "old";
        SelectCertificateEntry(state);
        EXPECT_EQ(state.CertificateSubject, c.subject) << c.name;
        EXPECT_EQ(state.CertificateIssuer, c.issuer) << c.name;
        EXPECT_EQ(state.CertificateNextField, c.next) << c.name;
    }
}

TEST_F(SignCertificateTest, NoPinOrPasswordReachesALog) {
    // A raised debug level makes the server log as much as it can, so a leak would show.
    host.DebugLevel = 5;
    // The PIN is over 10 KiB long. The search below uses only its first 40 characters, so a
    // shortened copy in a log is still found.
    const std::string pin = "PIN-" + std::string(10 * 1024, '7');
    const std::string password = "pw-Secret-4711";
    for (const bool soft : {false, true}) {
        OpenOnApplicant(soft, soft ? password : pin);
        dialog->CertList = Ann;
        dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
    }
    // The values did go to the client.
    EXPECT_EQ(CountOf(dialog->Seen, "FMFrmMain.Sign.SecurityPin=" + pin), 1);
    EXPECT_EQ(CountOf(dialog->Seen, "FMFrmMain.Sign.SecurityPassword=" + password), 1);
    // Gathers the server log, the user's log file and the default log, whichever of the last two
    // exist.
    std::string logs;
    for (const std::string& line : host.ServerLog())
        logs += line + "\n";
    if (FileExists(user->GetLogFileName()))
        logs += ReadFileBytes(user->GetLogFileName());
    if (FileExists(root.File("log/default.log")))
        logs += root.Read("log/default.log");
    // Proves the click was logged at all, so the absence checks that follow mean something.
    EXPECT_NE(logs.find("Executed procedure FMFrmSignApp_spbSign_OnClick"), std::string::npos);
    EXPECT_EQ(logs.find(pin.substr(0, 40)), std::string::npos);
    EXPECT_EQ(logs.find(password), std::string::npos);
}

} // namespace
} // namespace eqir::test

namespace eqir::test {
namespace {

// Node IDs that are not in the tree must leave nothing selected, and a click then sends nothing
// and adds no signature for either person.
TEST_F(SignCertificateTest, NodesNotInTheTreeSelectNothingToSignFor) {
    OpenOnApplicant(false, "kelb");
    Kind("rbnAlpha");
    dialog->Set("edtSignature.Text", "/Ann/");
    for (const char* id : {"99999", "-1", "123456789"}) {
        SCOPED_TRACE(id);
        dialog->Send("FMFrmSignApp.trvSign_OnChangeNode", {{"ID", id}});
        EXPECT_EQ(Tree()->Selected, nullptr);
        EXPECT_EQ(Wire(dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}})),
                  std::vector<std::string>{});
    }
    EXPECT_EQ(Signatures("Smith, Dr. John"), std::vector<std::string>{});
    EXPECT_EQ(Signatures("Lex Lda"), std::vector<std::string>{});
}

TEST_F(SignCertificateTest, AClickThatNamesNoKindAddsNothing) {
    // The person's own kind is the smart card and an old PIN check passed: a click without
    // the kind buttons must not add a card signature that no card made.
    OpenOnApplicant(false, "kelb");
    State().PinResult = 0;
    // Neither the button's Sender nor an empty one may start an attempt when the kind buttons are
    // missing from the values.
    for (const char* sender : {"spbSign", ""}) {
        SCOPED_TRACE(sender);
        EXPECT_EQ(Wire(client->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", sender}})),
                  std::vector<std::string>{});
    }
    EXPECT_EQ(Signatures("Smith, Dr. John"), std::vector<std::string>{});
    EXPECT_EQ(State().Operation, 0);
}

// With a soft kind but empty file captions, the click shows a box asking for the file, never asks
// for certificates and leaves the tree idle.
TEST_F(SignCertificateTest, ASoftCertificateWithoutItsFileIsRefusedWithoutAnAttempt) {
    OpenOnApplicant(true, "pass phrase");
    dialog->Set("lblSignFull.Caption", "");
    dialog->Set("lblSignFile.Caption", "");
    const auto out = Wire(dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}}));
    EXPECT_EQ(CountOf(out, "FMFrmMain.Sign._GetCertificates="), 0);
    EXPECT_EQ(BoxTexts(),
              std::vector<std::string>{"Certificate file not chosen - please choose file."});
    EXPECT_EQ(State().Operation, 0);
    EXPECT_FALSE(Tree()->Busy);
    EXPECT_EQ(Signatures("Smith, Dr. John"), std::vector<std::string>{});
}

} // namespace
} // namespace eqir::test
