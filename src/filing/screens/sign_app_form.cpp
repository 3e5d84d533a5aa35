/*
 * Handles the application signing dialog's client events on the server. The constructor binds each
 * event name to a static handler. Every handler reads the current request's inputs through TUser
 * and answers by queuing property outputs and callbacks. OnShow clears leftover package temp
 * files, resets certificate state and builds a new signatory tree in the session executor. Kind
 * buttons and edits rerun KindSwitch and SignButtonRule, and OnSign asks about a removal, starts a
 * certificate attempt with Operation 10 and a busy tree, or adds a signatory. Closing runs as the
 * callback chain OnClose, OnClose2, OnClose3, so the progress box appears before the signatories
 * are saved and is hidden after.
 */
#include "filing/screens/sign_app_form.h"

#include "app/grid/form_list.h"
#include "app/session/user.h"
#include "filing/executor/exec_main.h"
#include "filing/screens/sign_dialog_shared.h"
#include "filing/sign/sign_remote_face.h"
#include "filing/signatories/sign_tree.h"
#include "filing/signatories/signatory_edit.h"
#include "foundation/files.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "server/session/client_commands.h"

#include <memory>

namespace eqir {

namespace {

// Dictionary prefix handed to KindDetailsCaption, giving keys such as
// "FM3SignApp.lblDetails.Caption.2".
constexpr const char* Unit = "FM3SignApp";
// Edits do not run the rule directly: they ask the client to send this event back, so the rule
// reads the inputs of that next request.
constexpr const char* SignButtonRuleEvent = "FMFrmSignApp_edtSignName_OnChange";
// Sent as a callback when a certificate attempt starts, and used as the exit event of the failure
// message, so both end in OnSignatureNotGenerated.
constexpr const char* NotGeneratedEvent = "FMFrmSignApp_Signature_not_generated";
/// The FormAppl whose form-editing application shows no progress box of ours.
constexpr std::int32_t PctFormAppl = 3;

// True when the input field holds anything besides whitespace.
bool Trimmed(TUser& user, const char* name) {
    return !Trim(user.GetInputStr(name)).empty();
}

// Without a form list the status text is dropped.
void StatusText(TUser& user, const std::string& text) {
    if (user.FormList)
        user.FormList->ShowItemsSelected(text);
}

/// The client temp folder's files of the package, when that folder is one of this session's
/// own: a folder of the client's machine is nothing the server may delete in.
void DeleteClientTempFiles(TUser& user, const std::string& clientTemp, const std::string& stem) {
    // An empty stem would make the pattern just ".*", so every file of the folder would match;
    // empty folders give nothing to compare.
    if (stem.empty() || clientTemp.empty() || user.TempDir.empty())
        return;
    // A wildcard in the stem would widen the pattern past the package's own files.
    if (stem.find_first_of("*?") != std::string::npos)
        return;
    // Only a folder inside the session's own TempDir is touched.
    if (!IsPathInside(ExcludeTrailingPathDelimiter(user.TempDir), clientTemp))
        return;
    // Stem "pkg" deletes "pkg.tmp", "pkg.xml" and any other "pkg.*" file.
    DeleteFilesInFolder(clientTemp, stem + ".*");
}

/// The package's name stem: a path is reduced to its file name without extension.
std::string PackageStem(const std::string& baseName) {
    // A bare name without separators is only made file-safe, with its extension kept.
    if (baseName.find_first_of("/\\") == std::string::npos)
        return SafeFileComponent(baseName);
    const std::string name = SafeFileComponent(ClientExtractFileName(baseName));
    const std::size_t dot = name.rfind('.');
    // "pkg.zip" becomes "pkg"; a name whose only dot is at position 0, such as ".cfg", stays whole
    // so the stem is never empty.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

} // namespace

TFormSignApp::TFormSignApp() {
    BindSignEvent(*this, "FMFrmSignApp_OnShow", OnShow);
    BindSignEvent(*this, "FMFrmSignApp_OnClose", OnClose);
    BindSignEvent(*this, "FMFrmSignApp_OnClose2", OnClose2);
    BindSignEvent(*this, "FMFrmSignApp_OnClose3", OnClose3);
    BindSignEvent(*this, "FMFrmSignApp_OnCreate", IgnoreSignEvent);
    BindSignEvent(*this, "FMFrmSignApp_OnDestroy", IgnoreSignEvent);
    BindSignEvent(*this, "FMFrmSignApp_spbSign_OnClick", OnSign);
    BindSignEvent(*this, "FMFrmSignApp_spbSignRemove_OnClick", OnRemoveAnswer);
    // The four edits share one handler, which only requests the button rule's callback.
    for (const char* edit : {"edtAppName", "edtCompany", "edtSignature", "edtSignPin"})
        BindSignEvent(*this, std::string("FMFrmSignApp_") + edit + "_OnChange",
                      [](TUser& user) { SignCallback(user, SignButtonRuleEvent); });
    BindSignEvent(*this, SignButtonRuleEvent, SignButtonRule);
    BindSignEvent(*this, "FMFrmSignApp_edtSignature_OnEnter", OnSignatureEnter);
    BindSignEvent(*this, "FMFrmSignApp_spbSignFile_OnClick", OnChooseFile);
    // The exit event of the file dialog that OnChooseFile opens, so the dialog's answer lands in
    // OnFileChosen.
    BindSignEvent(*this, "FMFrmSignApp_spbSignFile2_OnClick", OnFileChosen);
    BindSignEvent(*this, "FMFrmSignApp_rbnSmart_OnClick", OnKindClick);
    BindSignEvent(*this, "FMFrmSignApp_rbnSoft_OnClick", OnKindClick);
    BindSignEvent(*this, "FMFrmSignApp_FrmL_Sign_EndFormCert", OnCertificateChosen);
    BindSignEvent(*this, NotGeneratedEvent, OnSignatureNotGenerated);
    BindSignEvent(*this, "FMFrmSignApp_cbxCompany_OnClick", IgnoreSignEvent);
    BindSignEvent(*this, "FMFrmSignApp_spbAtualizar_OnClick", OnRefreshReader);
}

void TFormSignApp::OnShow(TUser& user) {
    TExecMain* executor = SessionExecutor(user);
    if (!executor || !user.Options)
        return;
    TExecMainState& state = user.ExecState;
    // Removes the previous run's package files before naming "<stem>.tmp" in the same folder as
    // the component's temp file.
    const std::string stem = PackageStem(state.PackageBaseName);
    DeleteClientTempFiles(user, state.ClientTempDir, stem);
    SignOut(user, SignRemoteName("tempName"),
            Variant(ClientJoinPath(state.ClientTempDir, stem + ".tmp")));

    // Clears the previous attempt: no password entry, no certificate list, software security off
    // and the card reader reactivated.
    state.PasswordEntry = false;
    state.CertificateList.clear();
    SignOut(user, SignRemoteName("SoftwareSecurity"), Variant(false));
    SignOut(user, SignRemoteName("_OpenScard"), Variant(std::string()));
    SignOut(user, SignRemoteName("AtivaScard"), Variant(true));

    // Any tree left by an earlier showing is dropped and a new one built.
    StartSignTree(user, *executor, SignTreeControl);

    SignOut(user, "spbSign.Enabled", Variant(false));
    // Smart card and soft certificate buttons follow the options; the typed and facsimile buttons
    // are always hidden here.
    SignOut(user, "rbnSmart.Visible", Variant(user.Options->SmartCardAllowed()));
    SignOut(user, "rbnAlpha.Visible", Variant(false));
    SignOut(user, "rbnFax.Visible", Variant(false));
    SignOut(user, "rbnSoft.Visible", Variant(user.Options->SoftCertificateAllowed()));
    SignOut(user, "spbSign.Enabled", Variant(true));
}

void TFormSignApp::KindSwitch(TUser& user, int kind) {
    // Kinds outside 1 to 4 and sessions without options change nothing.
    if (kind < SignKindSmart || kind > SignKindFax || !user.Options)
        return;
    const TSignKindLayout layout = SignKindLayout(kind);
    const bool soft = kind == SignKindSoft;
    const bool fax = kind == SignKindFax;
    SignOut(user, SignRemoteName("Tipo"), Variant(kind));
    SignOut(user, "lblDetails.Caption", Variant(KindDetailsCaption(user, Unit, kind)));
    SignOut(user, "pnlSign22.Top", Variant(layout.CertificatePanelTop));
    SignOut(user, "pnlSign22.Visible", Variant(layout.CertificatePanel));
    ShowKindFileControls(user, layout);
    // The facsimile moves the signatory panel into pnlSign2 at top 2; every other kind keeps it in
    // pnlSign1 at top 36.
    SignOut(user, "pnlSign11.Parent", Variant(fax ? "pnlSign2" : "pnlSign1"));
    SignOut(user, "pnlSign11.Top", Variant(fax ? 2 : 36));
    SignOut(user, "pnlSign1.Visible", Variant(layout.TypedPanel));
    SignOut(user, "pnlSign2.Visible", Variant(!layout.TypedPanel));
    // The panel visibilities just sent change what the rule reads, so it runs on the client's next
    // request.
    SignCallback(user, SignButtonRuleEvent);
    SignOut(user, "lblSignName.Visible", Variant(!layout.TypedPanel));
    SignOut(user, "edtSignName.Visible", Variant(!layout.TypedPanel));
    SignOut(user, "edtSignPin.Visible", Variant(soft));
    SignOut(user, "lblSignPin.Visible", Variant(soft));
    SignOut(user, "lblSignNotes.Visible", Variant(!soft));
    SignOut(user, "spbAtualizar.Visible", Variant(!soft));
    // Soft certificate (kind 2): the PIN edit is shown and emptied, the notes are hidden and no
    // certificate list is requested.
    if (soft) {
        SignOut(user, "edtSignPin.Text", Variant(std::string()));
        SignOut(user, "lblSignNotes.Caption", Variant(std::string()));
        return;
    }
    // Every other kind gets the placeholder PIN and asks the component for its certificates.
    SignOut(user, "edtSignPin.Text", Variant(user.Options->PinPlaceholder));
    SignOut(user, SignRemoteName("_GetCertificates"), Variant(0));
    // The list the client answers with arrives later: the note shows the one held now.
    SignOut(user, "lblSignNotes.Caption", Variant(DeviceNote(user.ExecState.CertificateList)));
}

void TFormSignApp::OnKindClick(TUser& user) {
    // "FMFrmSignApp_rbnSoft_OnClick" gives control "rbnSoft" and so kind 2.
    KindSwitch(user, SignKindOfControl(EventControl(user.CurrentEvent)));
}

void TFormSignApp::SignButtonRule(TUser& user) {
    TSignTree* tree = SessionSignTree(user);
    if (!tree)
        return;
    bool enabled = true;
    // A selected level-2 node is a signature, so the button stays enabled for removing it.
    if (!tree->Selected || tree->Selected->GetLevel() != 2) {
        const bool alpha = user.GetInputBool("rbnAlpha.Checked");
        // With the PIN panel shown the PIN must be filled; otherwise a name, or the typed kind,
        // counts as entered.
        bool entered = user.GetInputBool("pnlSign22.Visible")
                           ? Trimmed(user, "edtSignPin.Text")
                           : Trimmed(user, "edtSignName.Text") || alpha;
        if (alpha) {
            const std::string signature = Trim(user.GetInputStr("edtSignature.Text"));
            // The typed kind also needs a signature text that is neither blank nor
            // EmptyTypedSignature.
            entered = entered && !signature.empty() && signature != EmptyTypedSignature;
        }
        const Te3_TreeNodeServer* group = TSignTree::GroupOf(tree->Selected);
        const bool representative = group && IsRepresentativeGroup(group->Text);
        // A representative group needs its company filled when that edit shows; other groups need
        // the application name while its edit is enabled.
        if (!representative && user.GetInputBool("edtAppName.Enabled"))
            enabled = entered && Trimmed(user, "edtAppName.Text");
        else if (user.GetInputBool("edtCompany.Visible") && representative)
            enabled = entered && Trimmed(user, "edtCompany.Text");
        else
            enabled = entered;
    }
    SignOut(user, "spbSign.Enabled", Variant(enabled));
}

void TFormSignApp::OnSign(TUser& user) {
    TSignTree* tree = SessionSignTree(user);
    if (!tree || !tree->Selected || !user.Options)
        return;
    TExecMainState& state = user.ExecState;
    // A request without "Sender" is not a user click, such as the click the PIN check sends back.
    const bool click = !user.GetInputStr("Sender").empty();
    // While a certificate attempt runs only the PIN check's repeated click gets through.
    if (tree->Busy && click)
        return;
    // With a signature selected the button removes it, after the question, whose answer arrives in
    // OnRemoveAnswer.
    if (tree->Selected->GetLevel() == 2) {
        if (!tree->Busy)
            user.ShowMessage("FM3SignApp.ShowMessage.1", "Warning", 3,
                             "FMFrmSignApp_spbSignRemove_OnClick", "Yes,No", "0",
                             "Are you sure to remove this signature?");
        return;
    }
    // The kind the signature gets: the last checked button, as the tree reads the controls.
    int kind = -1;
    static constexpr const char* Buttons[] = {"rbnSmart", "rbnAlpha", "rbnFax", "rbnSoft"};
    // The last checked button wins, going by list order.
    for (int type = 0; type < 4; ++type)
        if (user.GetInputBool(std::string(Buttons[type]) + ".Checked"))
            kind = type;
    // Without a kind the record's own would sign, unchecked.
    if (kind < 0)
        return;
    const bool smart = kind == SignSmartCard;
    const bool soft = kind == SignSoftCertificate;
    const std::string keyFile = user.GetInputStr("lblSignFull.Caption");
    // A soft certificate without a chosen key file is added like a typed signature, without the
    // certificate steps.
    const bool certificate = smart || (soft && !keyFile.empty());
    // A click with a certificate starts the attempt: the tree turns busy, Operation becomes 10,
    // the component receives its settings with the PIN test, and the certificate list is
    // requested.
    if (click && certificate) {
        SignOut(user, "lblSignNotes.Visible", Variant(smart));
        SignOut(user, "spbAtualizar.Visible", Variant(smart));
        state.PasswordEntry = soft;
        SetSigningBusy(*tree, true);
        state.Operation = 10;
        user.Options->SigningActive = true;
        SendCertificateSettings(user, soft, user.GetInputStr("edtSignPin.Text"), keyFile, true);
        SignOut(user, SignRemoteName("_GetCertificates"), Variant(0));
        SignCallback(user, NotGeneratedEvent);
        return;
    }
    // A certificate signature is added only by the click the PIN check sends back.
    if (certificate && state.Operation != 10)
        return;
    AddSignatory(*tree);
}

void TFormSignApp::OnRemoveAnswer(TUser& user) {
    TSignTree* tree = SessionSignTree(user);
    // A busy tree blocks removal; only the answer "0" removes the selected signatory.
    if (!tree || tree->Busy || Trim(user.GetInputStr("ModalResult")) != "0")
        return;
    RemoveSelectedSignatory(*tree);
}

void TFormSignApp::OnSignatureEnter(TUser& user) {
    // When the field holds EmptyTypedSignature, the cursor is put at position 1.
    if (user.GetInputStr("edtSignature.Text") == EmptyTypedSignature)
        SignOut(user, "edtSignature.SelStart", Variant(1));
}

void TFormSignApp::OnChooseFile(TUser& user) {
    TSignTree* tree = SessionSignTree(user);
    if (!tree)
        return;
    ClearOrChooseSignFile(user, *tree, "FMFrmSignApp_spbSignFile2_OnClick");
}

void TFormSignApp::OnFileChosen(TUser& user) {
    if (TSignTree* tree = SessionSignTree(user))
        TakeChosenSignFile(user, *tree);
}

void TFormSignApp::OnCertificateChosen(TUser& user) {
    // A cancelled certificate choice shows a message whose OK returns NotGeneratedEvent, ending
    // the attempt.
    AnswerCertificateChoice(user, [](TUser& cancelledUser) {
        cancelledUser.ShowMessage("FM3SignApp.ShowMessage.2", "Warning", 3, NotGeneratedEvent,
                                  "&OK", "0", "The signature could not be generated");
    });
}

void TFormSignApp::OnSignatureNotGenerated(TUser& user) {
    TExecMainState& state = user.ExecState;
    // In Operation 2 only the kind buttons are restored: soft when a password was being entered,
    // else the smart card.
    if (state.Operation == 2) {
        SignOut(user, "rbnSmart.Checked", Variant(!state.PasswordEntry));
        SignOut(user, "rbnSoft.Checked", Variant(state.PasswordEntry));
        return;
    }
    // Any other operation ends the attempt: tree no longer busy, Operation 0, no password entry
    // and no list.
    if (TSignTree* tree = SessionSignTree(user))
        SetSigningBusy(*tree, false);
    state.Operation = 0;
    state.PasswordEntry = false;
    state.CertificateList.clear();
    SignOut(user, SignRemoteName("SoftwareSecurity"), Variant(false));
}

void TFormSignApp::OnRefreshReader(TUser& user) {
    SignOut(user, "rbnSmart.Checked", Variant(false));
    SignOut(user, "rbnSmart.Checked", Variant(true));
}

void TFormSignApp::OnClose(TUser& user) {
    TSignTree* tree = SessionSignTree(user);
    if (!tree || !user.Options)
        return;
    TExecMainState& state = user.ExecState;
    // With cbxBottom checked, the index (0 to 3) of the last checked kind button is stored and the
    // user settings saved.
    if (user.GetInputBool("cbxBottom.Checked")) {
        static constexpr const char* Buttons[] = {"rbnSmart", "rbnAlpha", "rbnFax", "rbnSoft"};
        for (int type = 0; type < 4; ++type)
            if (user.GetInputBool(std::string(Buttons[type]) + ".Checked"))
                user.Options->SmartAlphaFax = type;
        user.Options->SaveUserSettings();
    }
    const std::string generating =
        user.DictionaryWord("FM3SignApp.Message.1", "Generating XMLs...");
    // Capacities are filled only for a changed tree, with the generating text shown meanwhile.
    if (tree->Modified) {
        StatusText(user, generating);
        FillCapacities(*tree, *tree);
    }
    // Form application 3 gets no progress box; ApplicationDialog marks a box shown so OnClose3 can
    // hide it.
    if (state.FormAppl != PctFormAppl) {
        std::string title = "Warning", buttons, check, text;
        user.TranslateMessageTexts({}, title, TranslateTitle, buttons, check, text);
        SignOut(
            user, "Client._ShowProgressInfo",
            Variant::Array({Variant(title),
                            Variant(user.DictionaryWord(
                                "FM3SignApp.SigningProgress",
                                "Please wait while signing takes place,||this may take a while")),
                            Variant(generating)}));
        state.ApplicationDialog = true;
    }
    // Saving runs in OnClose2, on the next request, after the client has shown the progress box.
    SignCallback(user, "FMFrmSignApp_OnClose2");
}

void TFormSignApp::OnClose2(TUser& user) {
    // The tree leaves the executor here, so later handlers find no tree.
    SaveSessionSignatories(user);
    SignCallback(user, "FMFrmSignApp_OnClose3");
}

void TFormSignApp::OnClose3(TUser& user) {
    TExecMainState& state = user.ExecState;
    // Matches OnClose: form application 3 had no box to hide.
    if (state.FormAppl == PctFormAppl)
        return;
    SignOut(user, "Client._HideProgressInfo", Variant(std::string()));
    state.ApplicationDialog = false;
    // The editor window the desktop program would restore has no desktop on this server.
}

} // namespace eqir
