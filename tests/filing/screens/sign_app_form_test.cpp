/*
 * Exercises the application and non-application signing dialogs through SignDialogsTest. It checks
 * which events each dialog registers, what OnShow prepares and deletes, the layout each signature
 * kind sends and the rule that enables the sign button. It also covers removing a signature and
 * the three closing steps OnClose, OnClose2 and OnClose3. Events go either through dialog, whose
 * field values are given with Set, or through client with the inputs passed in the call; results
 * are compared as name=value strings. Closing frees the sign tree and stores the signatories file
 * only when the tree changed. When FormAppl is 1 it keeps a mass run waiting until OnClose3 hides
 * the progress box.
 */
#include "filing/screens/sign_dialogs_fixture.h"

#include "app/settings/user_options.h"
#include "filing/screens/sign_dialog_shared.h"
#include "foundation/xml_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace eqir::test {
namespace {

// Each dialog must have exactly these handlers: every name is looked up and the count must match,
// so an extra handler also fails.
TEST_F(SignDialogsTest, TheProgramRegistersBothDialogsWithEveryEvent) {
    struct Screen {
        const char* name;
        std::vector<std::string> events;
    };
    const Screen screens[] = {
        {"FMFrmSignApp",
         {"FMFrmSignApp_OnShow",
          "FMFrmSignApp_OnClose",
          "FMFrmSignApp_OnClose2",
          "FMFrmSignApp_OnClose3",
          "FMFrmSignApp_OnCreate",
          "FMFrmSignApp_OnDestroy",
          "FMFrmSignApp_spbSign_OnClick",
          "FMFrmSignApp_spbSignRemove_OnClick",
          "FMFrmSignApp_edtAppName_OnChange",
          "FMFrmSignApp_edtCompany_OnChange",
          "FMFrmSignApp_edtSignature_OnChange",
          "FMFrmSignApp_edtSignPin_OnChange",
          "FMFrmSignApp_edtSignName_OnChange",
          "FMFrmSignApp_edtSignature_OnEnter",
          "FMFrmSignApp_spbSignFile_OnClick",
          "FMFrmSignApp_spbSignFile2_OnClick",
          "FMFrmSignApp_rbnSmart_OnClick",
          "FMFrmSignApp_rbnSoft_OnClick",
          "FMFrmSignApp_FrmL_Sign_EndFormCert",
          "FMFrmSignApp_Signature_not_generated",
          "FMFrmSignApp_cbxCompany_OnClick",
          "FMFrmSignApp_spbAtualizar_OnClick"}},
        {"FMFrmSignNon",
         {"FMFrmSignNon_OnShow", "FMFrmSignNon_OnClose", "FMFrmSignNon_OnClose2",
          "FMFrmSignNon_OnCreate", "FMFrmSignNon_OnDestroy", "FMFrmSignNon_spbSign_OnClick",
          "FMFrmSignNon_edtSignName_OnChange", "FMFrmSignNon_edtSignPin_OnChange",
          "FMFrmSignNon_spbSignFile_OnClick", "FMFrmSignNon_spbSignFile2_OnClick",
          "FMFrmSignNon_rbnAlpha_OnClick", "FMFrmSignNon_rbnSmart_OnClick",
          "FMFrmSignNon_rbnSoft_OnClick", "FMFrmSignNon_rbnFax_OnClick",
          "FMFrmSignNon_SelectCertificate", "FMFrmSignNon_SelectCertificate2",
          "FMFrmSignNon_Signature_not_generated"}},
    };
    for (const Screen& screen : screens) {
        const TScreenFactory* factory = fakes.Services.FindScreen(screen.name);
        ASSERT_NE(factory, nullptr) << screen.name;
        std::unique_ptr<TServerForm> form = (*factory)();
        for (const std::string& event : screen.events)
            EXPECT_TRUE(form->Handlers.Contains(event)) << event;
        EXPECT_EQ(form->Handlers.Count(), static_cast<int>(screen.events.size())) << screen.name;
    }
    // A second factory call builds a new form only to check its type; the temporary is freed at
    // the end of the statement.
    EXPECT_NE(dynamic_cast<TFormSignApp*>((*fakes.Services.FindScreen("FMFrmSignApp"))().get()),
              nullptr);
    EXPECT_NE(dynamic_cast<TFormSignNon*>((*fakes.Services.FindScreen("FMFrmSignNon"))().get()),
              nullptr);
}

TEST_F(SignDialogsTest, ShowingPreparesTheComponentAndFillsTheTree) {
    // State left from an earlier signing; OnShow must clear the PIN flag, the certificate list,
    // the operation and the subject.
    State().PackageBaseName = "EP0001";
    State().ClientTempDir = "C:\\Users\\ann\\Temp";
    State().PasswordEntry = true;
    State().CertificateList = "1||192||old";
    State().Operation = 2;
    State().CertificateSubject = "CN=old";
    const std::vector<std::string> out = Wire(dialog->Send("FMFrmSignApp_OnShow"));
    // At least the four set-up items and the six kind items at the end.
    ASSERT_GE(out.size(), 10u);
    // The temporary name joins the client folder, the package base name and .tmp with a backslash,
    // as in a Windows path.
    EXPECT_EQ(
        std::vector<std::string>(out.begin(), out.begin() + 4),
        (std::vector<std::string>{"FMFrmMain.Sign.tempName=C:\\Users\\ann\\Temp\\EP0001.tmp",
                                  "FMFrmMain.Sign.SoftwareSecurity=0",
                                  "FMFrmMain.Sign._OpenScard=", "FMFrmMain.Sign.AtivaScard=1"}));
    // The sign button is disabled while the kinds are shown and enabled again after; Alpha and Fax
    // stay hidden in the application dialog.
    EXPECT_EQ(
        std::vector<std::string>(out.end() - 6, out.end()),
        (std::vector<std::string>{"spbSign.Enabled=0", "rbnSmart.Visible=1", "rbnAlpha.Visible=0",
                                  "rbnFax.Visible=0", "rbnSoft.Visible=1", "spbSign.Enabled=1"}));
    EXPECT_FALSE(State().PasswordEntry);
    EXPECT_EQ(State().CertificateList, "");
    EXPECT_EQ(State().Operation, 0);
    EXPECT_EQ(State().CertificateSubject, "");
    ASSERT_NE(Tree(), nullptr);
    EXPECT_EQ(Tree()->ControlName, SignTreeControl);
    // The tree starts with no signature under the applicant node.
    EXPECT_EQ(Signatures("Smith, Dr. John"), std::vector<std::string>{});

    // The production database without soft certificates hides that kind.
    Demo(false);
    user->Options->ProdSoft = false;
    const std::vector<std::string> prod = Wire(dialog->Send("FMFrmSignApp_OnShow"));
    // Exactly one item hides the soft kind.
    EXPECT_EQ(CountOf(prod, "rbnSoft.Visible=0"), 1);
}

TEST_F(SignDialogsTest, ShowingDeletesThePackagesClientFilesOnlyInsideTheSessionFolder) {
    State().PackageBaseName = "EP0001";
    struct Case {
        const char* name;
        std::string folder; // the client temp folder as the client names it
        bool deleted;
    };
    // inside is a subfolder of the session's temporary folder; files are written again for each
    // case because an earlier case may have deleted them.
    const std::string inside = JoinPath(user->TempDir, "client");
    const std::string outside = root.File("elsewhere");
    // The last case leaves the session folder with .. and enters it again by name, and it still
    // counts as inside.
    const Case cases[] = {
        {"the session's folder", inside, true},
        {"a server folder outside it", outside, false},
        {"a Windows folder", "C:\\Temp", false},
        {"the session's folder by a way out and back",
         JoinPath(user->TempDir,
                  "../" + ExtractFileName(ExcludeTrailingPathDelimiter(user->TempDir)) + "/client"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& folder : {inside, outside}) {
            ForceDirectories(folder);
            // Only files whose base name equals the package name are deleted, whatever the case of
            // name or extension: ep0001.SG1 goes, while EP00011.zip and other.txt stay.
            for (const char* file :
                 {"EP0001.zip", "EP0001.tmp", "ep0001.SG1", "other.txt", "EP00011.zip"})
                std::ofstream(JoinPath(folder, file)) << "x";
        }
        State().ClientTempDir = c.folder;
        dialog->Send("FMFrmSignApp_OnShow");
        EXPECT_EQ(FileExists(JoinPath(inside, "EP0001.zip")), !c.deleted);
        EXPECT_EQ(FileExists(JoinPath(inside, "ep0001.SG1")), !c.deleted);
        EXPECT_TRUE(FileExists(JoinPath(inside, "other.txt")));
        EXPECT_TRUE(FileExists(JoinPath(inside, "EP00011.zip")));
        // The file of the same name outside is kept, whichever folder the client named.
        EXPECT_TRUE(FileExists(JoinPath(outside, "EP0001.zip")));
    }
    // Without a package name nothing is deleted ("*.": every file with an extension).
    State().PackageBaseName.clear();
    State().ClientTempDir = inside;
    // The show runs on the session folder but has no package name to match.
    dialog->Send("FMFrmSignApp_OnShow");
    EXPECT_TRUE(FileExists(JoinPath(inside, "other.txt")));
}

/// One kind's layout as the application dialog sends it.
struct AppKindRow {
    const char* button;
    int tipo;
    const char* caption;
    const char* panelTop;
    const char* panelVisible;
    const char* fileTop;
    const char* fileLeft;
    const char* fileVisible;
    const char* fileLabel;
    const char* certLabel;
    const char* parent;
    const char* parentTop;
    const char* typedPanel;
    const char* otherPanel;
    const char* nameVisible;
    const char* pinVisible;
    const char* notesVisible;
};

// Values are the strings the wire carries, "1" and "0" for booleans. Only Soft shows the PIN and
// the certificate label. Only Alpha shows the typed panel pnlSign1 and hides the name. Fax moves
// pnlSign11 into pnlSign2 and the file button to 39,129. Smart and Soft keep pnlSign22 visible,
// Soft at top 31.
constexpr AppKindRow AppKinds[] = {
    {"rbnSmart", 1, "Smart card details:", "0", "1", "6", "2", "0", "0", "0", "pnlSign1", "36", "0",
     "1", "1", "0", "1"},
    {"rbnSoft", 2, "Soft certificate details:", "31", "1", "6", "2", "1", "0", "1", "pnlSign1",
     "36", "0", "1", "1", "1", "0"},
    {"rbnAlpha", 3, "Text signature details:", "0", "0", "6", "2", "0", "0", "0", "pnlSign1", "36",
     "1", "0", "0", "0", "1"},
    {"rbnFax", 4, "Facsimile signature details:", "0", "0", "39", "129", "1", "1", "0", "pnlSign2",
     "2", "0", "1", "1", "0", "1"},
};

// Builds the expected output of one kind; the device note and PIN placeholder are passed in
// because the caller knows which apply.
std::vector<std::string> AppKindItems(const AppKindRow& row, const std::string& note,
                                      const std::string& placeholder) {
    const std::string v = "=";
    std::vector<std::string> items = {
        "FMFrmMain.Sign.Tipo=" + std::to_string(row.tipo),
        "lblDetails.Caption" + v + row.caption,
        "pnlSign22.Top" + v + row.panelTop,
        "pnlSign22.Visible" + v + row.panelVisible,
        "spbSignFile.Top" + v + row.fileTop,
        "spbSignFile.Left" + v + row.fileLeft,
        "spbSignFile.Visible" + v + row.fileVisible,
        "lblSignFile.Visible" + v + row.fileLabel,
        "lblSignCert.Visible" + v + row.certLabel,
        "pnlSign11.Parent" + v + row.parent,
        "pnlSign11.Top" + v + row.parentTop,
        "pnlSign1.Visible" + v + row.typedPanel,
        "pnlSign2.Visible" + v + row.otherPanel,
        "Client._Callback=FMFrmSignApp_edtSignName_OnChange",
        "lblSignName.Visible" + v + row.nameVisible,
        "edtSignName.Visible" + v + row.nameVisible,
        "edtSignPin.Visible" + v + row.pinVisible,
        "lblSignPin.Visible" + v + row.pinVisible,
        "lblSignNotes.Visible" + v + row.notesVisible,
        "spbAtualizar.Visible" + v + row.notesVisible,
    };
    // Soft clears the PIN and the note and asks for no device list; each other kind sends the
    // placeholder, _GetCertificates=0 and the note.
    if (row.tipo == 2) {
        items.push_back("edtSignPin.Text=");
        items.push_back("lblSignNotes.Caption=");
    } else {
        items.push_back("edtSignPin.Text=" + placeholder);
        items.push_back("FMFrmMain.Sign._GetCertificates=0");
        items.push_back("lblSignNotes.Caption=" + note);
    }
    return items;
}

TEST_F(SignDialogsTest, AppKindSwitchSendsEachKindsLayout) {
    dialog->Send("FMFrmSignApp_OnShow");
    for (const AppKindRow& row : AppKinds) {
        SCOPED_TRACE(row.button);
        // Smart and Soft come as the client's clicks; the dialog shows no other kind.
        std::vector<std::string> out;
        // Tipo 1 and 2 go through the client's click; 3 and 4 call the static KindSwitch on the
        // session directly.
        if (row.tipo <= 2) {
            out = Wire(client->Send(std::string("FMFrmSignApp_") + row.button + "_OnClick"));
        } else {
            user->Output.Clear();
            TFormSignApp::KindSwitch(*user, row.tipo);
            // Booleans are rendered as 1 or 0 so this path gives the same strings as the client
            // path.
            for (const auto& entry : user->Output) {
                const Variant& value = entry.Object.Value;
                out.push_back(entry.Name + "=" +
                              (value.Kind() == VarKind::Boolean ? (value.AsBoolean() ? "1" : "0")
                                                                : value.AsString()));
            }
            // Cleared so this output is not sent along with the next event.
            user->Output.Clear();
        }
        // No list is held after the show, so each kind gets NoDeviceNote and the default
        // placeholder.
        EXPECT_EQ(out, AppKindItems(row, NoDeviceNote, "kelb"));
    }
}

// The note shows the fifth field of the first entry in the list held when Smart is clicked; an
// empty list or an entry of four fields gives NoDeviceNote.
TEST_F(SignDialogsTest, TheSmartKindShowsTheDeviceOfTheListHeldAtTheClick) {
    dialog->Send("FMFrmSignApp_OnShow");
    struct Case {
        const char* name;
        std::string held;
        std::string note;
    };
    const Case cases[] = {
        {"none held", "", NoDeviceNote},
        {"one entry", "1||192||CN=Ann||CN=CA||Card reader 1", "Card reader 1"},
        {"three entries: the first one's", "4||192||a||b||First<|>5||0||c||d||Second", "First"},
        {"an entry without a device", "1||192||CN=Ann||CN=CA", NoDeviceNote},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before each click, since the note is read from the list held at that moment.
        State().CertificateList = c.held;
        const auto out = client->Send("FMFrmSignApp_rbnSmart_OnClick");
        EXPECT_EQ(ValueOf(out, "lblSignNotes.Caption"), c.note);
    }
    // The refresh button clicks the smart kind again on the client.
    EXPECT_EQ(Wire(client->Send("FMFrmSignApp_spbAtualizar_OnClick")),
              (std::vector<std::string>{"rbnSmart.Checked=0", "rbnSmart.Checked=1"}));
    // The placeholder is a setting.
    user->Options->PinPlaceholder = "0000";
    EXPECT_EQ(ValueOf(client->Send("FMFrmSignApp_rbnSmart_OnClick"), "edtSignPin.Text"), "0000");
}

TEST_F(SignDialogsTest, ThePinPlaceholderIsReadFromTheSigningSection) {
    EXPECT_EQ(user->Options->PinPlaceholder, "kelb");
    // Keys are read from the [Signing] section of the server config under root.
    root.Write("config/eqir3-server.conf", "[Signing]\r\nPinPlaceholder=9999\r\n");
    user->Options->Load();
    EXPECT_EQ(user->Options->PinPlaceholder, "9999");
    // Loading a file without the key brings back the default instead of keeping 9999.
    root.Write("config/eqir3-server.conf", "[Signing]\r\nDemoSoft=1\r\n");
    user->Options->Load();
    EXPECT_EQ(user->Options->PinPlaceholder, "kelb");
}

TEST_F(SignDialogsTest, AppSignButtonTruthTable) {
    dialog->Send("FMFrmSignApp_OnShow");
    // One real signature is made first, so the first case has a node at level two to select.
    Select("Smith, Dr. John");
    Kind("rbnAlpha");
    dialog->Set("edtSignature.Text", "/J/");
    dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
    ASSERT_EQ(Signatures("Smith, Dr. John").size(), 1u);

    struct Case {
        const char* name;
        const char* node;
        bool certPanel;
        const char* pin;
        const char* signer;
        bool alpha;
        const char* signature;
        bool appEnabled;
        const char* appName;
        bool companyVisible;
        const char* company;
        bool enabled;
    };
    const std::string signature = Signatures("Smith, Dr. John")[0];
    // Rules as the cases show them. A signature node always enables. A visible PIN panel needs a
    // PIN that is not blank, whatever the name. With Alpha checked the typed text decides, blanks
    // around it ignored: "/" passes, while "//" and " // " fail. Otherwise the signer name must
    // not be blank. An applicant node with the name field enabled needs a name, and a
    // representative node with the company visible needs a company.
    const Case cases[] = {
        {"a signature node always", signature.c_str(), false, "", "", false, "", false, "", false,
         "", true},
        {"PIN panel with a PIN", "Smith, Dr. John", true, "1234", "", false, "", false, "", false,
         "", true},
        {"PIN panel with blanks", "Smith, Dr. John", true, "   ", "Ann", false, "", false, "",
         false, "", false},
        {"name given", "Smith, Dr. John", false, "", "Ann", false, "", false, "", false, "", true},
        {"nothing given", "Smith, Dr. John", false, "", " ", false, "", false, "", false, "",
         false},
        {"Alpha without text", "Smith, Dr. John", false, "", "", true, "", false, "", false, "",
         false},
        {"Alpha with //", "Smith, Dr. John", false, "", "", true, "//", false, "", false, "",
         false},
        {"Alpha with blanked //", "Smith, Dr. John", false, "", "", true, " // ", false, "", false,
         "", false},
        {"Alpha with /", "Smith, Dr. John", false, "", "", true, "/", false, "", false, "", true},
        {"Alpha with /J/", "Smith, Dr. John", false, "", "", true, "/J/", false, "", false, "",
         true},
        {"applicant name enabled and empty", "Smith, Dr. John", false, "", "Ann", false, "", true,
         " ", false, "", false},
        {"applicant name enabled and given", "Smith, Dr. John", false, "", "Ann", false, "", true,
         "Acme", false, "", true},
        {"applicant: the company is not asked", "Smith, Dr. John", false, "", "Ann", false, "",
         false, "", true, "", true},
        {"representative without company", "Lex Lda", false, "", "Ann", false, "", false, "", true,
         "", false},
        {"representative with company", "Lex Lda", false, "", "Ann", false, "", false, "", true,
         "Lex", true},
        {"representative, company hidden", "Lex Lda", false, "", "Ann", false, "", false, "", false,
         "", true},
        {"representative: the applicant name is not asked", "Lex Lda", false, "", "Ann", false, "",
         true, "", false, "", true},
        {"representative with company but nothing entered", "Lex Lda", false, "", "", false, "",
         false, "", true, "Lex", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The node is selected on the server tree directly; the inputs carry booleans as True and
        // False.
        Tree()->Selected = &TreeNode(c.node);
        const auto out = client->Send("FMFrmSignApp_edtSignName_OnChange",
                                      {{"pnlSign22.Visible", c.certPanel ? "True" : "False"},
                                       {"edtSignPin.Text", c.pin},
                                       {"edtSignName.Text", c.signer},
                                       {"rbnAlpha.Checked", c.alpha ? "True" : "False"},
                                       {"edtSignature.Text", c.signature},
                                       {"edtAppName.Enabled", c.appEnabled ? "True" : "False"},
                                       {"edtAppName.Text", c.appName},
                                       {"edtCompany.Visible", c.companyVisible ? "True" : "False"},
                                       {"edtCompany.Text", c.company}});
        // Only the button state comes back.
        EXPECT_EQ(Wire(out), std::vector<std::string>{std::string("spbSign.Enabled=") +
                                                      (c.enabled ? "1" : "0")});
    }
    // Every edit's change asks for the rule.
    for (const char* edit : {"edtAppName", "edtCompany", "edtSignature", "edtSignPin"})
        EXPECT_EQ(Wire(client->Send(std::string("FMFrmSignApp_") + edit + "_OnChange")),
                  std::vector<std::string>{"Client._Callback=FMFrmSignApp_edtSignName_OnChange"})
            << edit;
}

// Only the exact text "//" puts the cursor at 1; a leading blank, more slashes or anything between
// them sends nothing.
TEST_F(SignDialogsTest, EnteringAnEmptyTypedSignaturePutsTheCursorBetweenTheSlashes) {
    struct Case {
        std::string text;
        bool selStart;
    };
    const Case cases[] = {{"//", true},   {"/", false}, {"/ /", false},
                          {"/J/", false}, {"", false},  {std::string(4096, '/'), false},
                          {" //", false}};
    for (const Case& c : cases) {
        const auto out =
            client->Send("FMFrmSignApp_edtSignature_OnEnter", {{"edtSignature.Text", c.text}});
        // substr keeps the failure message short for the 4096-slash case.
        EXPECT_EQ(Wire(out), c.selStart ? std::vector<std::string>{"edtSignature.SelStart=1"}
                                        : std::vector<std::string>{})
            << c.text.substr(0, 8);
    }
}

TEST_F(SignDialogsTest, SignOnASignatureAsksBeforeRemovingIt) {
    dialog->Send("FMFrmSignApp_OnShow");
    Select("Smith, Dr. John");
    dialog->Set("edtSignature.Text", "/J. Smith/");
    dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
    // The typed signature is stored with its kind in parentheses, and it becomes the selected node
    // at level two.
    ASSERT_EQ(Signatures("Smith, Dr. John"), std::vector<std::string>{"/J. Smith/ (Alphabetical)"});
    EXPECT_EQ(Tree()->Selected->GetLevel(), 2);

    // "No" keeps it, a missing or odd answer too.
    for (const char* answer : {"1", "", "x"}) {
        // With the signature selected, Sign asks first, and the answer given here is the reply.
        client->AnswerMessageBox({{"ModalResult", answer}});
        dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
        EXPECT_EQ(Signatures("Smith, Dr. John").size(), 1u) << answer;
    }
    const TOutputItem& box = client->MessageBoxes().back();
    // The box carries a caption, the question, a numeric field, the button names and the callback
    // that receives the answer; answer "0", the first button, removes the signature.
    EXPECT_EQ(SplitArray(box.Value),
              (std::vector<std::string>{"Warning", "Are you sure to remove this signature?", "0",
                                        "Yes,No", "FMFrmSignApp_spbSignRemove_OnClick"}));
    client->AnswerMessageBox({{"ModalResult", "0"}});
    dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
    EXPECT_EQ(Signatures("Smith, Dr. John"), std::vector<std::string>{});
    // Removal marks the tree modified, which closing needs before it stores anything.
    EXPECT_TRUE(Tree()->Modified);

    // An answer on a person node removes nothing.
    Select("Smith, Dr. John");
    // With the text still set, Sign on the person node adds a new signature; the remove answer
    // sent while the person node is selected leaves it in place.
    dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
    Select("Smith, Dr. John");
    client->Send("FMFrmSignApp_spbSignRemove_OnClick", {{"ModalResult", "0"}});
    EXPECT_EQ(Signatures("Smith, Dr. John").size(), 1u);
}

// Each case closes with the remember box set, then opens a second session on the same database to
// read the stored kind: Soft 3, Fax 2, Alpha 1, Smart 0. An unchecked box keeps the earlier value,
// so Smart unchecked after Fax still reads 2.
TEST_F(SignDialogsTest, ClosingRemembersTheKindForTheNextSession) {
    dialog->Send("FMFrmSignApp_OnShow");
    struct Case {
        const char* checked;
        bool remember;
        int stored;
    };
    const Case cases[] = {
        {"rbnSoft", true, 3},  {"rbnFax", true, 2},   {"rbnSmart", false, 2},
        {"rbnAlpha", true, 1}, {"rbnSmart", true, 0}, {"rbnSoft", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checked);
        dialog->Send("FMFrmSignApp_OnShow");
        Kind(c.checked);
        // The remember box is read from the dialog's values on close.
        dialog->Set("cbxBottom.Checked", c.remember ? "True" : "False");
        dialog->Send("FMFrmSignApp_OnClose");
        TUser next(&host, std::make_shared<TSessionServices>(fakes.Services));
        next.OpenDatabase(databasePath, TestLogin());
        // The user id is set before LoadUserSettings so this user's stored kind is read.
        next.TVROUser::UserID = AdministratorUserId;
        next.Options->LoadUserSettings();
        EXPECT_EQ(next.Options->SmartAlphaFax, c.stored);
    }
    // The next session's signatories default to the soft certificate.
    TUser next(&host, std::make_shared<TSessionServices>(fakes.Services));
    next.OpenDatabase(databasePath, TestLogin());
    next.TVROUser::UserID = AdministratorUserId;
    next.Options->LoadUserSettings();
    next.Options->WorkFolder = root.File("next-work");
    next.ExecState.FormID = SignFormID;
    next.ExecState.FormKey = 101;
    auto tree = Te3_TreeViewServer::Create<TSignTree>(next, SignTreeControl);
    ASSERT_GT(tree->GetCount(), 0);
    ASSERT_GT(tree->GetItem(0)->GetCount(), 0);
    // The last case remembered Soft (3), so the first signatory of the first group gets
    // SignSoftCertificate.
    EXPECT_EQ(tree->Record(*tree->GetItem(0)->GetItem(0))->SignType, SignSoftCertificate);
}

// FormAppl 1 shows progress and marks the application dialog, while 3 does neither. While the
// dialog is marked the mass command leaves the list alone, so the run waits; unmarked, the run
// goes on and empties the list.
TEST_F(SignDialogsTest, ClosingShowsProgressAndPausesAMassRunUntilTheLastStep) {
    struct Case {
        int formAppl;
        bool progress;
    };
    for (const Case c : {Case{1, true}, Case{3, false}}) {
        SCOPED_TRACE(c.formAppl);
        State().FormAppl = c.formAppl;
        dialog->Send("FMFrmSignApp_OnShow");
        // A mass run waiting for its next form.
        State().MassStop = false;
        State().MassCode = ExecCode::Sign;
        State().MassList = "999999";
        // OnClose always ends by chaining to OnClose2.
        const auto closed = Wire(client->Send("FMFrmSignApp_OnClose"));
        EXPECT_EQ(CountOf(closed, "Client._ShowProgressInfo="), c.progress ? 1 : 0);
        if (c.progress) {
            EXPECT_EQ(CountOf(closed,
                              "Client._ShowProgressInfo=Warning<|>Please wait while signing "
                              "takes place,\r\nthis may take a while<|>Generating XMLs..."),
                      1);
        }
        EXPECT_EQ(closed.back(), "Client._Callback=FMFrmSignApp_OnClose2");
        EXPECT_EQ(State().ApplicationDialog, c.progress);

        client->Send("FMFrmMain_ExecMain_ExecMassCommand");
        EXPECT_EQ(State().MassList, c.progress ? "999999" : "");

        // OnClose2 frees the tree and chains OnClose3, which hides progress only if it was shown
        // and clears the flag in both cases.
        EXPECT_EQ(Wire(client->Send("FMFrmSignApp_OnClose2")),
                  std::vector<std::string>{"Client._Callback=FMFrmSignApp_OnClose3"});
        EXPECT_EQ(Tree(), nullptr);
        EXPECT_EQ(State().ApplicationDialog, c.progress);
        EXPECT_EQ(Wire(client->Send("FMFrmSignApp_OnClose3")),
                  c.progress ? std::vector<std::string>{"Client._HideProgressInfo="}
                             : std::vector<std::string>{});
        EXPECT_FALSE(State().ApplicationDialog);
        // With the flag cleared the waiting run goes on and uses up the list.
        client->Send("FMFrmMain_ExecMain_ExecMassCommand");
        EXPECT_EQ(State().MassList, "");
    }
}

TEST_F(SignDialogsTest, ClosingHandsTheSignatoriesOnOnlyWhenTheyChanged) {
    // Unchanged: nothing written or stored.
    dialog->Send("FMFrmSignApp_OnShow");
    // Closing without a change writes no internal.xml and stores nothing.
    dialog->Send("FMFrmSignApp_OnClose");
    EXPECT_FALSE(FileExists(WorkFile("internal.xml")));
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{});
    EXPECT_EQ(Tree(), nullptr);

    // A typed signature: the status text, the file stored as kind 1005 and handed on.
    dialog->Send("FMFrmSignApp_OnShow");
    Select("Lex Lda");
    dialog->Set("edtSignature.Text", "/Lex/");
    dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
    const auto closed = Wire(client->Send("FMFrmSignApp_OnClose"));
    // The close shows the status caption, stores the file as kind 1005 and saves the typed text in
    // a signature element.
    EXPECT_EQ(CountOf(closed, "FMFrmMain.pnlStatus2.Caption=  Generating XMLs..."), 1);
    client->Send("FMFrmSignApp_OnClose2");
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{"internal.xml:1005"});
    EXPECT_NE(ReadFileBytes(WorkFile("internal.xml")).find("<signature>/Lex/</signature>"),
              std::string::npos);
    // The tree is gone after OnClose2.
    EXPECT_EQ(Tree(), nullptr);
    // Steps of a closed dialog find no tree and do nothing but go on.
    EXPECT_EQ(Wire(client->Send("FMFrmSignApp_OnClose")), std::vector<std::string>{});
    // Even without a tree OnClose2 still chains OnClose3, so the client's steps finish.
    EXPECT_EQ(Wire(client->Send("FMFrmSignApp_OnClose2")),
              std::vector<std::string>{"Client._Callback=FMFrmSignApp_OnClose3"});
}

} // namespace
} // namespace eqir::test

namespace eqir::test {
namespace {

// Loads a signatories file with Portuguese group names and the localize flag set; the second group
// is taken as the representatives, and its entry "&lt;outros&gt;" appears in the tree as
// "<other>".
TEST_F(SignDialogsTest, AFileWithPortugueseGroupsMarksItsRepresentatives) {
    std::ofstream(WorkFile("internal.xml")) << R"(<?xml version="1.0"?>
<internal><localize>1</localize><signatories>
 <group name="Requerentes">
  <person name="Maria Silva" employee_name=""/>
  <person name="Acme Lda" employee_name="Acme" legal="1"/>
 </group>
 <group name="Procuradores">
  <person name="Rui Costa" employee_name=""/>
  <person name="&lt;outros&gt;" employee_name=""/>
 </group>
</signatories></internal>)";
    dialog->Send("FMFrmSignApp_OnShow");
    struct Case {
        const char* node;
        bool appEnabled;
        const char* appName;
        bool companyVisible;
        const char* company;
        bool enabled;
    };
    // Representatives need a company. The others entry needs only the company, though its
    // applicant name field is enabled. The legal person among the applicants needs neither, and
    // the other applicant needs the applicant name.
    const Case cases[] = {
        {"Rui Costa", false, "", true, "", false},
        {"Rui Costa", false, "", true, "Costa & Filhos", true},
        {"<other>", true, "", true, "Associação", true},
        {"<other>", true, "", true, "", false},
        {"Acme Lda", false, "", true, "", true},
        {"Maria Silva", true, "", false, "", false},
        {"Maria Silva", true, "Maria", false, "", true},
    };
    for (const Case& c : cases) {
        Tree()->Selected = &TreeNode(c.node);
        const auto out = client->Send("FMFrmSignApp_edtSignName_OnChange",
                                      {{"pnlSign22.Visible", "False"},
                                       {"edtSignName.Text", "Ann"},
                                       {"rbnAlpha.Checked", "False"},
                                       {"edtAppName.Enabled", c.appEnabled ? "True" : "False"},
                                       {"edtAppName.Text", c.appName},
                                       {"edtCompany.Visible", c.companyVisible ? "True" : "False"},
                                       {"edtCompany.Text", c.company}});
        EXPECT_EQ(Wire(out), std::vector<std::string>{std::string("spbSign.Enabled=") +
                                                      (c.enabled ? "1" : "0")})
            << c.node << "|" << c.company;
    }

    // A typed signature for the others entry of the representatives is kept there.
    Select("<other>");
    // The signature on the others entry must be saved inside the representatives group, after that
    // group's opening tag.
    dialog->Set("edtCompany.Text", "Associação");
    dialog->Set("edtSignature.Text", "/R. Costa/");
    dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
    ASSERT_EQ(Signatures("<other>"), std::vector<std::string>{"/R. Costa/ (Alphabetical)"});
    // Closing stores the changed file as kind 1005, and the saved text also carries
    // <blegal>1</blegal>.
    dialog->Send("FMFrmSignApp_OnClose");
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{"internal.xml:1005"});
    const std::string saved = ReadFileBytes(WorkFile("internal.xml"));
    const std::size_t group = saved.find("<group name=\"Procuradores\">");
    const std::size_t signature = saved.find("<signature>/R. Costa/</signature>");
    ASSERT_NE(group, std::string::npos);
    ASSERT_NE(signature, std::string::npos);
    EXPECT_LT(group, signature);
    EXPECT_NE(saved.find("<blegal>1</blegal>"), std::string::npos);
}

} // namespace
} // namespace eqir::test
