/*
 * Tests the non-application signing dialog, and the file choosing that both dialogs share, by
 * sending client events through the fixture's scripted client and comparing the wire items of each
 * answer. Showing the dialog comes first in most tests, because it resets the document flag, the
 * operation, the certificate issuer and the tree that later events read. A signing attempt runs
 * from the sign click through the PIN check, the certificate choice and the two close events. The
 * executor's state (Operation, FirstPass, DocumentDialog) carries the progress from one event to
 * the next. The last two tests trace how a chosen client file gets a free, sanitised copy name
 * inside the work folder.
 */
#include "filing/screens/sign_dialogs_fixture.h"

#include "filing/screens/sign_dialog_shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace eqir::test {
namespace {

// Certificate entries in the client's list format. Joined with "<|>" they make the two-certificate
// list that the chooser tests rely on.
const std::string NonFormAnn =
    ClientCertificateEntry(7, 192, "CN=Ann Filer", "CN=Test CA", "Reader A");
const std::string NonFormBob =
    ClientCertificateEntry(3, 64, "CN=Bob Filer", "CN=Other CA", "Reader A");

// Starts from the smart-card kind with a PIN already typed, so the sign-button rule holds unless a
// case overrides those values.
class SignNonTest : public SignDialogsTest {
protected:
    SignNonTest() {
        // The main window routes the component's events to this dialog.
        State().DirectSigning = true;
        dialog->Controls = {{"rbnSmart.Checked", "True"},
                            {"rbnSoft.Checked", "False"},
                            {"edtSignPin.Text", "1234"},
                            {"lblSignFull.Caption", ""},
                            {"lblSignFile.Caption", ""}};
    }
};

TEST_F(SignNonTest, ShowingSetsTheDocumentFlagAndClearsTheFile) {
    // Stale values left as if from an earlier attempt, so the checks below show that showing the
    // dialog resets Operation to 0 and clears the issuer.
    State().Operation = 2;
    State().CertificateIssuer = "old";
    // Sign is disabled until the rule event runs, both kind buttons are enabled, the chosen file
    // is cleared to "No file selected" and smart is checked by default.
    EXPECT_EQ(
        Wire(dialog->Send("FMFrmSignNon_OnShow")),
        (std::vector<std::string>{"spbSign.Enabled=0", "rbnSmart.Enabled=1", "rbnSoft.Enabled=1",
                                  "lblSignFull.Caption=", "lblSignFile.Caption=No file selected",
                                  "spbSignFile.Caption=Choose File...", "rbnSmart.Checked=1"}));
    EXPECT_TRUE(State().DocumentDialog);
    EXPECT_EQ(State().Operation, 0);
    EXPECT_EQ(State().CertificateIssuer, "");
    // The executor still holds a tree for this dialog, but one with no control name and no nodes,
    // since this dialog lists no signatories.
    ASSERT_NE(Tree(), nullptr);
    EXPECT_EQ(Tree()->ControlName, "");
    EXPECT_EQ(Tree()->GetCount(), 0);
}

// Each kind's answer ends with a callback to the rule event and carries no certificate fetch item.
TEST_F(SignNonTest, KindSwitchSendsEachKindsLayoutAndNeverFetches) {
    struct Case {
        const char* button;
        std::vector<std::string> items;
    };
    // Smart and soft show pnlSign22, with soft placing it at Top 31. Text hides both detail
    // panels. Fax moves the file button to 39/129 and shows the file label. Only soft shows the
    // certificate label.
    const Case cases[] = {
        {"rbnSmart",
         {"lblDetails.Caption=Smart card details:", "pnlSign22.Visible=1", "pnlSign22.Top=0",
          "spbSignFile.Top=6", "spbSignFile.Left=2", "spbSignFile.Visible=0",
          "lblSignFile.Visible=0", "lblSignCert.Visible=0", "pnlSign2.Visible=1",
          "Client._Callback=FMFrmSignNon_edtSignName_OnChange"}},
        {"rbnSoft",
         {"lblDetails.Caption=Soft certificate details:", "pnlSign22.Visible=1", "pnlSign22.Top=31",
          "spbSignFile.Top=6", "spbSignFile.Left=2", "spbSignFile.Visible=1",
          "lblSignFile.Visible=0", "lblSignCert.Visible=1", "pnlSign2.Visible=1",
          "Client._Callback=FMFrmSignNon_edtSignName_OnChange"}},
        {"rbnAlpha",
         {"lblDetails.Caption=Text signature details:", "pnlSign22.Visible=0", "pnlSign22.Top=0",
          "spbSignFile.Top=6", "spbSignFile.Left=2", "spbSignFile.Visible=0",
          "lblSignFile.Visible=0", "lblSignCert.Visible=0", "pnlSign2.Visible=0",
          "Client._Callback=FMFrmSignNon_edtSignName_OnChange"}},
        {"rbnFax",
         {"lblDetails.Caption=Facsimile signature details:", "pnlSign22.Visible=0",
          "pnlSign22.Top=0", "spbSignFile.Top=39", "spbSignFile.Left=129", "spbSignFile.Visible=1",
          "lblSignFile.Visible=1", "lblSignCert.Visible=0", "pnlSign2.Visible=1",
          "Client._Callback=FMFrmSignNon_edtSignName_OnChange"}},
    };
    dialog->Send("FMFrmSignNon_OnShow");
    for (const Case& c : cases)
        EXPECT_EQ(Wire(client->Send(std::string("FMFrmSignNon_") + c.button + "_OnClick")), c.items)
            << c.button;
}

// Sign is enabled when the PIN has a non-blank character and either smart is checked or the file
// caption is non-empty, so a caption of a lone space counts as a file.
TEST_F(SignNonTest, SignButtonTruthTable) {
    struct Case {
        const char* pin;
        bool smart;
        const char* file;
        bool enabled;
    };
    // For example, {" 1 ", false, " "} is enabled because the PIN trims to "1" and the caption " "
    // is not empty, while {"  ", true, file} is disabled because its PIN trims to nothing.
    const Case cases[] = {
        {"1234", true, "", true},           {"1234", false, "", false},
        {"1234", false, "C:\\a.p12", true}, {"", true, "", false},
        {"  ", true, "C:\\a.p12", false},   {"", false, "C:\\a.p12", false},
        {" 1 ", false, " ", true},
    };
    for (const Case& c : cases) {
        const TValues values = {{"edtSignPin.Text", c.pin},
                                {"rbnSmart.Checked", c.smart ? "True" : "False"},
                                {"lblSignFull.Caption", c.file}};
        EXPECT_EQ(
            Wire(client->Send("FMFrmSignNon_edtSignName_OnChange", values)),
            std::vector<std::string>{std::string("spbSign.Enabled=") + (c.enabled ? "1" : "0")})
            << c.pin << "|" << c.smart << "|" << c.file;
        // Sign closes the dialog exactly when the rule does not hold.
        user->ExecState.Operation = 0;
        // Only an answer that is exactly a bare FMFrmSignNon._Close= counts as closing. A click
        // that passes the rule answers with the attempt's items instead.
        const auto signed_ = Wire(client->Send("FMFrmSignNon_spbSign_OnClick", values));
        EXPECT_EQ(signed_ == std::vector<std::string>{"FMFrmSignNon._Close="}, !c.enabled)
            << c.pin << "|" << c.smart << "|" << c.file;
    }
    // The PIN edit's change only calls back to the name-change event, which reruns the same rule
    // with the client's current values.
    EXPECT_EQ(Wire(client->Send("FMFrmSignNon_edtSignPin_OnChange")),
              std::vector<std::string>{"Client._Callback=FMFrmSignNon_edtSignName_OnChange"});
}

TEST_F(SignNonTest, SignStartsTheAttemptWithTheKindsSettings) {
    dialog->Send("FMFrmSignNon_OnShow");
    struct Case {
        bool soft;
        std::vector<std::string> items;
    };
    // Both kinds send the PIN as the PIN and the password, disable sign first and leave
    // _GetCertificates at 0. Soft additionally asks for password entry and passes the chosen
    // caption as the key file, with software security on.
    const Case cases[] = {
        {false,
         {"spbSign.Enabled=0", "FMFrmMain.Sign.SecurityPinLevel=1",
          "FMFrmMain.Sign.SecurityPin=1234", "FMFrmMain.Sign.SecurityPassword=1234",
          "FMFrmMain.Sign.SecurityPasswordLevel=1", "FMFrmMain.Sign.EnterSecurityPassword=0",
          "FMFrmMain.Sign.SoftwareKeyFileName=", "FMFrmMain.Sign.SoftwareSecurity=0",
          "FMFrmMain.Sign._GetCertificates=0"}},
        {true,
         {"spbSign.Enabled=0", "FMFrmMain.Sign.SecurityPinLevel=1",
          "FMFrmMain.Sign.SecurityPin=1234", "FMFrmMain.Sign.SecurityPassword=1234",
          "FMFrmMain.Sign.SecurityPasswordLevel=0", "FMFrmMain.Sign.EnterSecurityPassword=1",
          "FMFrmMain.Sign.SoftwareKeyFileName=C:\\certs\\ann.p12",
          "FMFrmMain.Sign.SoftwareSecurity=1", "FMFrmMain.Sign._GetCertificates=0"}},
    };
    for (const Case& c : cases) {
        // Cleared before each case, so the check that it is set proves that this case's click set
        // it.
        user->Options->SigningActive = false;
        const auto out =
            client->Send("FMFrmSignNon_spbSign_OnClick",
                         {{"edtSignPin.Text", "1234"},
                          {"rbnSmart.Checked", c.soft ? "False" : "True"},
                          {"rbnSoft.Checked", c.soft ? "True" : "False"},
                          {"lblSignFull.Caption", c.soft ? "C:\\certs\\ann.p12" : ""}});
        EXPECT_EQ(Wire(out), c.items) << c.soft;
        EXPECT_EQ(State().Operation, 10);
        EXPECT_EQ(State().PasswordEntry, c.soft);
        EXPECT_TRUE(user->Options->SigningActive);
    }
}

TEST_F(SignNonTest, ThePinCheckClosesAndSignsOrLetsTheUserTryAgain) {
    struct Case {
        const char* name;
        std::string list;
        int pinError;
        bool closedAndSigned;
    };
    // The case with pin error 160 is the one expected to raise the Incorrect_PIN_entered box and
    // keep the dialog open.
    const Case cases[] = {
        {"one certificate, PIN accepted", NonFormAnn, 0, true},
        {"two certificates, PIN accepted", NonFormAnn + "<|>" + NonFormBob, 0, true},
        {"wrong PIN", NonFormAnn, 160, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shown again in each case, because an accepted PIN closes the dialog and frees the tree.
        dialog->Send("FMFrmSignNon_OnShow");
        dialog->CertList = c.list;
        dialog->PinError = c.pinError;
        // Both logs are emptied so they hold only this case's events.
        dialog->Raised.clear();
        dialog->Seen.clear();
        // Set beforehand, so the test can see it cleared when signing goes ahead and kept after a
        // wrong PIN.
        State().FirstPass = true;
        // The boxes already shown are counted, so that only the boxes this click adds are compared
        // below.
        const std::size_t before = client->MessageBoxes().size();
        dialog->Send("FMFrmSignNon_spbSign_OnClick");
        std::vector<std::string> boxes = BoxTexts();
        boxes.erase(boxes.begin(), boxes.begin() + static_cast<long>(before));
        // Only the PIN check's box is the dialog's; the signing that follows has its own.
        EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "Incorrect_PIN_entered"),
                  c.pinError == 160 ? 1 : 0);
        EXPECT_TRUE(WasRaised("FMFrmSignNon_SelectCertificate2"));
        // One PIN check per click, whether one or two certificates are listed.
        EXPECT_EQ(CountOf(dialog->Seen, "FMFrmMain.Sign._CheckPin="), 1);
        EXPECT_EQ(CountOf(dialog->Seen, "FMFrmSignNon._Close="), c.closedAndSigned ? 1 : 0);
        EXPECT_EQ(State().FirstPass, !c.closedAndSigned);
        EXPECT_EQ(WasRaised("FMFrmSignNon_OnClose"), c.closedAndSigned);
        if (c.closedAndSigned) {
            EXPECT_FALSE(State().DocumentDialog);
            EXPECT_EQ(Tree(), nullptr);
        } else {
            // After a wrong PIN the sign button is re-enabled once, so the user can retry while
            // the dialog stays the document dialog.
            EXPECT_EQ(CountOf(dialog->Seen, "spbSign.Enabled=1"), 1);
            EXPECT_TRUE(State().DocumentDialog);
        }
    }
}

TEST_F(SignNonTest, ACancelledChoiceClosesWithItsMessage) {
    dialog->Send("FMFrmSignNon_OnShow");
    dialog->CertList = NonFormAnn + "<|>" + NonFormBob;
    // The chooser answers not OK, so no certificate is picked. The result is one message box, one
    // close, the chooser freed and no SelectCertificate2.
    dialog->ChooserOk = false;
    dialog->Send("FMFrmSignNon_spbSign_OnClick");
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"The signature could not be generated"});
    EXPECT_EQ(SplitArray(client->MessageBoxes().back().Value).back(),
              "FMFrmSignApp_Signature_not_generated");
    EXPECT_EQ(CountOf(dialog->Seen, "FMFrmSignNon._Close="), 1);
    EXPECT_EQ(CountOf(dialog->Seen, "FMFrmCert._Free="), 1);
    EXPECT_FALSE(WasRaised("FMFrmSignNon_SelectCertificate2"));
}

TEST_F(SignNonTest, EventsOutOfOrderChangeNothing) {
    dialog->Send("FMFrmSignNon_OnShow");
    // The state looks like a finished PIN check, but with no sign click in progress both selection
    // events answer nothing and change no flag.
    State().CertificateList = NonFormAnn;
    State().CertificateIndex = 7;
    State().PinResult = 0;
    State().FirstPass = true;
    EXPECT_EQ(Wire(client->Send("FMFrmSignNon_SelectCertificate2")), std::vector<std::string>{});
    EXPECT_EQ(Wire(client->Send("FMFrmSignNon_SelectCertificate", {{"ModalResult", "True"}})),
              std::vector<std::string>{});
    EXPECT_TRUE(State().FirstPass);
    EXPECT_TRUE(State().DocumentDialog);
    // The component's error re-enables the sign button.
    EXPECT_EQ(Wire(client->Send("FMFrmSignNon_Signature_not_generated")),
              std::vector<std::string>{"spbSign.Enabled=1"});
}

TEST_F(SignNonTest, ClosingAfterSigningShowsTheStatusAndFreesTheTree) {
    dialog->Send("FMFrmSignNon_OnShow");
    // With Operation 2, as after signing, the close puts "Generating PDFs..." in the main window's
    // status. With 0 it only processes messages and calls back to the second close.
    State().Operation = 2;
    const auto closed = Wire(client->Send("FMFrmSignNon_OnClose"));
    EXPECT_EQ(CountOf(closed, "FMFrmMain.pnlStatus2.Caption=  Generating PDFs..."), 1);
    // The answer ends with the modal result, then message processing, then the callback to
    // OnClose2, in that order.
    EXPECT_EQ(std::vector<std::string>(closed.end() - 3, closed.end()),
              (std::vector<std::string>{"FMFrmSignNon.ModalResult=1", "Client._ProcessMessages=",
                                        "Client._Callback=FMFrmSignNon_OnClose2"}));
    EXPECT_FALSE(State().DocumentDialog);
    State().Operation = 0;
    dialog->Send("FMFrmSignNon_OnShow");
    EXPECT_EQ(Wire(client->Send("FMFrmSignNon_OnClose")),
              (std::vector<std::string>{"Client._ProcessMessages=",
                                        "Client._Callback=FMFrmSignNon_OnClose2"}));
    // The second close frees the tree. No file is stored, since no signing ran.
    client->Send("FMFrmSignNon_OnClose2");
    EXPECT_EQ(Tree(), nullptr);
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{});
}

// ---------------------------------------------------------------- chosen files

TEST_F(SignDialogsTest, AChosenFileIsCopiedUnderAFreeIdentifierNameInBothDialogs) {
    // Both dialogs share the chosen-file path. Only the non-application dialog adds a callback to
    // its sign-button rule after opening the file dialog.
    struct Dialog {
        const char* form;
        const char* rule; // the callback after choosing, or none
    };
    const Dialog dialogs[] = {{"FMFrmSignApp", ""},
                              {"FMFrmSignNon", "FMFrmSignNon_edtSignName_OnChange"}};
    for (const Dialog& d : dialogs) {
        SCOPED_TRACE(d.form);
        // The work folder is emptied for each dialog, so the copy numbering restarts at _1 for
        // each one.
        std::filesystem::remove_all(user->Options->WorkFolder);
        ForceDirectories(user->Options->WorkFolder);
        root.Write("work-seed", "");
        // Files that the copies must not overwrite. Their contents are checked after the loop.
        std::ofstream(WorkFile("sig_file.tif")) << "old";
        std::ofstream(WorkFile("package-data.xml")) << "<package-data/>";
        root.Write("client/sig file.tif", "TIFF bytes");
        dialog->Send(std::string(d.form) + "_OnShow");

        // Choosing opens the dialog with the kind's filters and the remembered folder.
        const auto opened =
            Wire(client->Send(std::string(d.form) + "_spbSignFile_OnClick",
                              {{"lblSignFull.Caption", ""}, {"rbnSoft.Checked", "False"}}));
        // Non-soft kinds get the TIFF/JPEG filter, the folder remembered under WorkDirAttach, and
        // a verify callback to spbSignFile2.
        std::vector<std::string> expected = {
            "Client._Create=Te3_OpenDialog<|>nil<|>OpenDialog",
            "OpenDialog.DefaultExt=TIF",
            "OpenDialog.Filter=TIFF files (*.tif)|*.tif|Jpeg files (*.jpg)|*.jpg",
            "OpenDialog.InitialDir=" + user->Options->ReadUserValue("WorkDirAttach"),
            "OpenDialog.FileName=",
            std::string("OpenDialog._ExecuteVerify=") + d.form + "_spbSignFile2_OnClick"};
        if (*d.rule)
            expected.push_back(std::string("Client._Callback=") + d.rule);
        EXPECT_EQ(opened, expected);
        const auto soft =
            Wire(client->Send(std::string(d.form) + "_spbSignFile_OnClick",
                              {{"lblSignFull.Caption", ""}, {"rbnSoft.Checked", "True"}}));
        // The soft kind switches the filter to PKCS#12 and PFX files.
        EXPECT_EQ(CountOf(soft, "OpenDialog.Filter=Pkcs12 files (*.p12)|*.p12|Pfx files "
                                "(*.pfx)|*.pfx"),
                  1);

        struct Case {
            std::string chosen;
            std::string copy; // "" refused
        };
        // Spaces, hyphens and inner dots become underscores and only the last extension is kept,
        // so cert.p12.exe becomes cert_p12.exe. Folder parts are dropped with either separator, so
        // a second evil.p12 becomes evil_1.p12. A taken name, or the reserved internal.xml, gets
        // the next free _N suffix. Names containing "<|>", or empty names, are refused.
        const Case cases[] = {
            {"C:\\scan\\sig file.tif", "sig_file_1.tif"},
            {"C:\\scan\\sig file.tif", "sig_file_2.tif"},
            {"C:\\a.b\\sig file.tif", "sig_file_3.tif"},
            {"..\\..\\evil.p12", "evil.p12"},
            {"../../../etc/cron.d/evil.p12", "evil_1.p12"},
            {"C:\\x\\package-data.xml", "package_data.xml"},
            {"C:\\x\\internal.xml", "internal_1.xml"},
            {"C:\\x\\cert.p12.exe", "cert_p12.exe"},
            {"C:\\x\\noextension", "noextension"},
            {"C:\\x\\odd.t-i f", "odd.tif"},
            {"C:\\x\\a<|>b.tif", ""},
            {"C:\\x\\", ""},
            {"", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.chosen);
            // The file is placed on the scripted client's disk under its client name, so the send
            // step has a source.
            std::ofstream(JoinPath(client->ClientDisk, ClientExtractFileName(c.chosen))) << "bytes";
            const auto out = Wire(client->Send(std::string(d.form) + "_spbSignFile2_OnClick",
                                               {{"ModalResult", "True"}, {"Files", c.chosen}}));
            // A refused name answers with no items at all, not even the captions.
            if (c.copy.empty()) {
                EXPECT_EQ(out, std::vector<std::string>{});
                continue;
            }
            const std::string copy = WorkFile(c.copy);
            // The answer shows the client path and the copy's name, turns the button into Remove,
            // and asks the client to send the file to the copy path.
            EXPECT_EQ(out, (std::vector<std::string>{
                               "lblSignFull.Caption=" + c.chosen, "lblSignFile.Caption=" + c.copy,
                               "spbSignFile.Caption=Remove",
                               "Client._SendFile=" + c.chosen + "<|>" + copy + "<|>"}));
            EXPECT_TRUE(FileExists(copy));
            EXPECT_EQ(ExtractFileDir(copy), user->Options->WorkFolder);
        }
        // The existing files keep their contents and internal.xml is never created, although
        // internal_1.xml was.
        EXPECT_EQ(ReadFileBytes(WorkFile("sig_file.tif")), "old");
        EXPECT_EQ(ReadFileBytes(WorkFile("package-data.xml")), "<package-data/>");
        EXPECT_FALSE(FileExists(WorkFile("internal.xml")));
        // The remembered folder is the last chosen file's, a client path.
        EXPECT_EQ(user->Options->ReadUserValue("WorkDirAttach"), "C:\\x\\");
        // A cancelled dialog or an odd answer takes nothing.
        for (const char* result : {"False", "", "x"})
            EXPECT_EQ(Wire(client->Send(std::string(d.form) + "_spbSignFile2_OnClick",
                                        {{"ModalResult", result}, {"Files", "C:\\y\\z.tif"}})),
                      std::vector<std::string>{});
        // A chosen file is cleared by the same button.
        const auto cleared =
            Wire(client->Send(std::string(d.form) + "_spbSignFile_OnClick",
                              {{"lblSignFull.Caption", "C:\\scan\\sig file.tif"}}));
        // With a file already chosen, the same button clears both captions.
        EXPECT_EQ(cleared[0], "lblSignFull.Caption=");
        EXPECT_EQ(cleared[1], "lblSignFile.Caption=No file selected");
    }
}

TEST_F(SignDialogsTest, CopyNamesOfUnusableClientNamesAreRefused) {
    const std::string folder = user->Options->WorkFolder;
    struct Case {
        std::string chosen;
        std::string name;
    };
    // A NUL or a tab refuses the name. Stems and extensions are cut to the maximum lengths. The
    // two UTF-8 bytes of "ü" give two underscores, ".." gives "_", and a blank name is refused.
    const Case cases[] = {
        {std::string("C:\\x\\a\0b.tif", 12), ""},
        {"C:\\x\\tab\there.tif", ""},
        {"C:\\x\\" + std::string(400, 'n') + ".tif", std::string(MaxCopyStemLength, 'n') + ".tif"},
        {"C:\\x\\a." + std::string(40, 'e'), "a." + std::string(MaxCopyExtensionLength, 'e')},
        {"C:\\x\\\xC3\xBC.jpg", "__.jpg"},
        {"C:\\x\\..", "_"},
        {"   ", ""},
    };
    for (const Case& c : cases) {
        // Called directly with no files present, so no _N suffix appears, and any result lies
        // directly in the given folder.
        const std::string copy = SignFileCopyPath(folder, c.chosen);
        EXPECT_EQ(copy.empty() ? "" : ExtractFileName(copy), c.name);
        if (!copy.empty()) {
            EXPECT_EQ(ExtractFileDir(copy), folder);
        }
    }
}

} // namespace
} // namespace eqir::test
