/*
 * Runs the server side of four modal dialogs: the folder picker, the copy, rename or properties
 * box, the before-send warning and the save-as-template dialog. Each dialog binds its events
 * through Bind, which ignores sessions that are not file-manager sessions. The dialogs talk to the
 * calling screen through session state: the grid's TargetFolder, ExecState's DialogText,
 * TransmissionKind and CertificateFile, and the ModalResult sent to the client. The folder and
 * save-as dialogs build a folder tree in the session's DialogFolderTree and free it again on
 * create, destroy or close.
 */
#include "app/dialogs/dialogs.h"

#include "app/services/exec_rules.h"
#include "app/grid/folder_tree.h"
#include "app/grid/form_list.h"
#include "app/settings/shared_settings.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <exception>
#include <functional>

namespace eqir {

namespace {

constexpr int KeyEnter = 13;
constexpr int KeyEscape = 27;

/// Registers a handler that runs only for a file-manager session.
void Bind(TServerForm& form, std::string_view event, void (*handler)(TUser&)) {
    // Other kinds of session get no output and no log; the event just does nothing for them.
    form.RegisterHandler(event, [handler](TServerUser& user) {
        if (auto* session = dynamic_cast<TUser*>(&user))
            handler(*session);
    });
}

void Nothing(TUser&) {}

void Out(TUser& session, const std::string& name, Variant value) {
    session.AddOutput(name, std::move(value));
}

std::string Word(TUser& session, const char* key, const char* def) {
    return session.DictionaryWord(key, def);
}

bool IsBlank(std::string_view text) {
    return Trim(text).empty();
}

/// The installed form type of the grid's current row; none without a grid or a listed row.
TOptionsItem* CurrentRowFormType(TUser& session) {
    if (!session.FormList || !session.Options)
        return nullptr;
    // Both the application and the form type of the grid's current row must match an installed
    // form type. Otherwise the result is null and callers skip the length limits.
    return session.Options->FindFormItem(session.FormList->FormAppl, session.FormList->FormTyp);
}

void FreeDialogTree(TUser& session) {
    session.DialogFolderTree.reset();
}

std::size_t LastSeparator(std::string_view path) {
    // Both separators are accepted, because the path comes from the client as typed.
    return path.find_last_of("\\/");
}

} // namespace

std::string ClientPathFolder(std::string_view path) {
    const std::size_t at = LastSeparator(path);
    // "C:\certs\me.p12" gives "C:\certs"; a path without a separator gives an empty folder.
    return at == std::string_view::npos ? std::string() : std::string(path.substr(0, at));
}

std::string ClientPathName(std::string_view path) {
    const std::size_t at = LastSeparator(path);
    // "C:\certs\me.p12" gives "me.p12"; a path without a separator is returned whole.
    return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// ---- TFormFolders ----

TFormFolders::TFormFolders() {
    Bind(*this, "FMFrmFolders_OnCreate", OnCreate);
    Bind(*this, "FMFrmFolders_OnDestroy", OnDestroy);
    Bind(*this, "FMFrmFolders_OnShow", OnShow);
    Bind(*this, "FMFrmFolders_btnOK_OnClick", OnOK);
    Bind(*this, "FMFrmFolders_btnCancel_OnClick", Nothing);
    Bind(*this, "FMFrmFolders_OnClose", Nothing);
    Bind(*this, "FMFrmFolders_OnCloseQuery", Nothing);
}

void TFormFolders::OnCreate(TUser& session) {
    // The earlier tree goes first: the new one binds the same control events.
    FreeDialogTree(session);
    const TDBFormList* grid = session.FormList.get();
    // A template row, or a convert run, gets the template folder tree. Any other case, including
    // no grid at all, gets the database folder tree.
    const bool templates = grid && (grid->RowStatus == 'T' || grid->ConvertMode);
    if (templates)
        session.DialogFolderTree = Te3_TreeViewServer::Create<TTemplFolderTree>(session, "tvMove");
    else
        session.DialogFolderTree = Te3_TreeViewServer::Create<TDBFolderTree>(session, "tvMove");
}

void TFormFolders::OnDestroy(TUser& session) {
    FreeDialogTree(session);
}

void TFormFolders::OnShow(TUser& session) {
    TDBFolderTree* tree = session.DialogFolderTree.get();
    if (tree) {
        Out(session, tree->ControlName + ".HideSelection", Variant(false));
        Out(session, tree->ControlName + ".ReadOnly", Variant(true));
        Out(session, tree->ControlName + "._SetFocus", Variant(""));
    }
    const TDBFormList* grid = session.FormList.get();
    if (!grid)
        return;
    if (grid->ConvertMode)
        Out(session, "FMFrmFolders.Caption",
            Variant(Word(session, "FM3Folders.Caption", "Convert to template")));
    // A preset target is selected only when the tree has a node with that id. Zero means no
    // target, and the tree's own selection stays.
    if (tree && grid->TargetFolder != 0 && tree->FindNode(grid->TargetFolder))
        tree->SelectNode(grid->TargetFolder);
}

void TFormFolders::OnOK(TUser& session) {
    if (!session.FormList)
        return;
    const TDBFolderTree* tree = session.DialogFolderTree.get();
    // Without a tree, OK sets the target to 0. Cancel leaves TargetFolder as it was.
    session.FormList->TargetFolder = tree ? tree->GetSelectedId() : 0;
}

// ---- TFormCopy ----

TFormCopy::TFormCopy() {
    Bind(*this, "FMFrmCopy_OnCreate", Nothing);
    Bind(*this, "FMFrmCopy_OnDestroy", Nothing);
    Bind(*this, "FMFrmCopy_OnShow", OnShow);
    Bind(*this, "FMFrmCopy_OnKeyDown", OnKeyDown);
    Bind(*this, "FMFrmCopy_edtReference_OnChange", OnReferenceChange);
    Bind(*this, "FMFrmCopy_btnOK_OnClick", OnOK);
}

void TFormCopy::OnShow(TUser& session) {
    const TOptionsItem* formType = CurrentRowFormType(session);
    // Any other DialogMode still fills the edit and the key filter below, but keeps the dialog's
    // own captions.
    switch (session.DialogMode) {
    case CopyDialogCopy:
        if (formType)
            Out(session, "edtReference.MaxLength", Variant(formType->ReferenceLength));
        if (session.FormList && session.FormList->RowStatus == 'T') {
            Out(session, "FMFrmCopy.Caption",
                Variant(Word(session, "FM3Copy.FMFrmCopy.Caption.1", "Copy template")));
            Out(session, "lblReference.Caption",
                Variant(
                    Word(session, "FM3Copy.lblReference.Caption.1", "Enter new template name:")));
        }
        break;
    case CopyDialogProperties:
        Out(session, "FMFrmCopy.Caption",
            Variant(Word(session, "FM3Copy.FMFrmCopy.Caption.2", "Template properties")));
        Out(session, "lblReference.Caption",
            Variant(Word(session, "FM3Copy.lblReference.Caption.2", "Template description:")));
        Out(session, "btnOK.Caption", Variant(Word(session, "FM3Copy.btnOK.Caption", "Save")));
        // A description has its own length, independent of the form type.
        Out(session, "edtReference.MaxLength", Variant(TemplateDescriptionLength));
        // OK starts enabled, because an empty description is allowed.
        Out(session, "btnOK.Enabled", Variant(true));
        break;
    case CopyDialogRename:
        Out(session, "FMFrmCopy.Caption",
            Variant(Word(session, "FM3Copy.FMFrmCopy.Caption.3", "Rename user reference")));
        Out(session, "btnOK.Caption", Variant(Word(session, "FM3Copy.btnOK.Caption.3", "Rename")));
        if (formType)
            Out(session, "edtReference.MaxLength", Variant(formType->ReferenceLength));
        break;
    default:
        break;
    }
    // The key filter makes the client send OnKeyDown only for Enter and Escape.
    Out(session, "FMFrmCopy._KeyFilter", Variant("Enter\r\nEscape"));
    // The edit starts with the caller's text, trimmed.
    Out(session, "edtReference.Text", Variant(Trim(session.ExecState.DialogText)));
    Out(session, "edtReference._SetFocus", Variant(""));
}

void TFormCopy::OnKeyDown(TUser& session) {
    switch (session.GetInputInt("Key")) {
    case KeyEnter:
        Out(session, "btnOK._Click", Variant(""));
        break;
    case KeyEscape:
        Out(session, "btnCancel._Click", Variant(""));
        break;
    default:
        break;
    }
}

void TFormCopy::OnReferenceChange(TUser& session) {
    // In properties mode OK stays enabled whatever the text.
    if (session.DialogMode == CopyDialogProperties)
        return;
    Out(session, "btnOK.Enabled", Variant(!IsBlank(session.GetInputStr("edtReference.Text"))));
}

void TFormCopy::OnOK(TUser& session) {
    const std::string text = Trim(session.GetInputStr("edtReference.Text"));
    // A description may be empty; a name or reference may not, whatever the client let through.
    if (text.empty() && session.DialogMode != CopyDialogProperties) {
        Out(session, "btnOK.Enabled", Variant(false));
        return;
    }
    session.ExecState.DialogText = text;
    // Result 1 tells the caller to use DialogText. A refused OK leaves both DialogText and the
    // result untouched.
    Out(session, "FMFrmCopy.ModalResult", Variant(1));
}

// ---- TFormWarn ----

TFormWarn::TFormWarn() {
    Bind(*this, "FMFrmWarn_OnShow", OnShow);
    Bind(*this, "FMFrmWarn_btnContinue_OnClick", OnContinue);
    Bind(*this, "FMFrmWarn_btnStop_OnClick", OnStop);
    Bind(*this, "FMFrmWarn_rbnVro_OnClick", OnServerClick);
    Bind(*this, "FMFrmWarn_rbnCdr_OnClick", OnCdrClick);
    Bind(*this, "FMFrmWarn_rbnSmart_OnClick", Nothing);
    Bind(*this, "FMFrmWarn_rbnSoft_OnClick", OnSoftClick);
    Bind(*this, "FMFrmWarn_spbSignFile_OnClick", OnSignFileClick);
    Bind(*this, "FMFrmWarn_rbnSoft2_OnClick", OnCertificateChosen);
}

void TFormWarn::OnShow(TUser& session) {
    TExecMainState& exec = session.ExecState;
    // When the settings send through the server, the choices are fixed to server and soft
    // certificate and shown as disabled. Only the box is shown, and no certificate state is reset.
    if (session.Options && session.Options->ServerSend) {
        Out(session, "rbnSoft.OnClick", Variant(""));
        for (const char* radio : {"rbnVro", "rbnCdr", "rbnSoft", "rbnSmart"})
            Out(session, std::string(radio) + ".Enabled", Variant(false));
        Out(session, "rbnSoft.Checked", Variant(true));
        Out(session, "rbnVro.Checked", Variant(true));
        // A plain box without a callback: the event ends at once and nothing on the server
        // waits for the user to close it.
        session.ShowMessage("", "Warning", 0, "", "&OK", "0", SendOptionUnavailableText);
        return;
    }
    // A certificate from an earlier run of the dialog is dropped, so each send chooses its file
    // again.
    exec.CertificateFile.clear();
    Out(session, "rbnSmart.Checked", Variant(true));
    Out(session, "rbnVro.Checked", Variant(exec.TransmissionKind == SendToServer));
    Out(session, "rbnCdr.Checked", Variant(exec.TransmissionKind == SaveToCdr));
    // A send that starts from a CDR file cannot switch its destination.
    if (exec.SendRoute == RouteFromCdr) {
        Out(session, "rbnVro.Enabled", Variant(false));
        Out(session, "rbnCdr.Enabled", Variant(false));
    }
    if (session.Options) {
        if (const TOptionsItem* formType =
                session.Options->FindFormItem(exec.FormAppl, exec.FormTyp)) {
            // The destination choice is shown only for form types with CDR enabled. For an unknown
            // form type, the visibility is left as designed.
            for (const char* control : {"rbnVro", "rbnCdr", "lblSendTo"})
                Out(session, std::string(control) + ".Visible", Variant(formType->CDREnabled));
        }
    }
    ShowWarningText(session);
}

std::string TFormWarn::WarningText(TUser& session) {
    std::string text;
    // Saving to a CDR folder names the folder stored in the user's settings. Otherwise, the demo
    // or production wording follows the database path.
    if (session.ExecState.TransmissionKind == SaveToCdr) {
        text = Word(session, "FM3Warn.lblMain.Caption.0",
                    "Your online application is about to be sent to folder") +
               " " + (session.Options ? session.Options->ReadUserValue("WorkDirCDR") : "");
    } else if (IsDemoDatabasePath(session.DatabasePath())) {
        text = Word(session, "FM3Warn.lblMain.Caption.1",
                    "Your online application is about to be sent to demo server") +
               " " + GetServerURL(session) + "\r\n" +
               Word(session, "FM3Warn.lblMain.Caption.2", "for demo/test/practice purposes.") +
               " " +
               Word(session, "FM3Warn.lblMain.Caption.3",
                    "There should be no sensitive data in this application.");
    } else {
        text =
            Word(session, "FM3Warn.lblMain.Caption.5",
                 "Your online application is about to be sent to production server") +
            " " + GetServerURL(session) + "\r\n" +
            Word(session, "FM3Warn.lblMain.Caption.6", "This is a real filing.") + " " +
            Word(session, "FM3Warn.lblMain.Caption.7", "The application must contain real data.");
    }
    return text + "\r\n" +
           Word(session, "FM3Warn.lblMain.Caption.8", "If you are not sure, stop sending now.");
}

void TFormWarn::ShowWarningText(TUser& session) {
    Out(session, "lblMain.Caption", Variant(WarningText(session)));
    // The certificate panel applies only to sending to the server.
    Out(session, "pnlSmartSoft.Visible",
        Variant(session.ExecState.TransmissionKind == SendToServer));
}

void TFormWarn::OnContinue(TUser& session) {
    // Continue is refused while no certificate file has been chosen. Smart is checked again and
    // the result set to 0 keeps the dialog open.
    if (session.ExecState.CertificateFile.empty()) {
        session.ShowMessage("", "Warning", 15, "", "&OK", "0", CertificateFileMissingText);
        Out(session, "rbnSmart.Checked", Variant(true));
        Out(session, "FMFrmWarn.Modalresult", Variant(0));
        return;
    }
    if (session.Options && IsProductionDatabasePath(session.DatabasePath()) &&
        !session.GetInputBool("chkFuture.Checked")) {
        session.Options->ShowWarningBeforeSend = false;
        try {
            session.Options->SaveWarnBeforeSend();
        } catch (const std::exception& e) {
            // The sending goes on; the warning simply shows again next time.
            session.Log(2, "The before-send warning setting was not saved", e.what());
        }
    }
    // A refused Continue and each file choice set the dialog's result to 0; a client may keep
    // that over the button's own, so the dialog is closed here with the button's result.
    Out(session, "FMFrmWarn.Modalresult", Variant(1));
}

void TFormWarn::OnStop(TUser& session) {
    // Result 2 stops the send.
    Out(session, "FMFrmWarn.Modalresult", Variant(2));
}

void TFormWarn::OnServerClick(TUser& session) {
    // Changing the destination rebuilds the warning text, because the text names the destination.
    session.ExecState.TransmissionKind = SendToServer;
    ShowWarningText(session);
}

void TFormWarn::OnCdrClick(TUser& session) {
    session.ExecState.TransmissionKind = SaveToCdr;
    ShowWarningText(session);
}

void TFormWarn::OnSoftClick(TUser& session) {
    // Choosing smart drops any chosen file; otherwise a file dialog is created for a PKCS#12 file.
    if (session.GetInputBool("rbnSmart.Checked")) {
        session.ExecState.CertificateFile.clear();
        return;
    }
    Out(session, "Client._Create",
        Variant::Array({Variant("Te3_OpenDialog"), Variant("nil"), Variant("OpenDialog")}));
    Out(session, "OpenDialog.FileName", Variant(""));
    Out(session, "OpenDialog.DefaultExt", Variant("p12"));
    Out(session, "OpenDialog.Filter",
        Variant("Pkcs12 files (*.p12)|*.p12|Pfx files (*.pfx)|*.pfx"));
    // The dialog opens in the last attachment folder, which OnCertificateChosen may update.
    Out(session, "OpenDialog.InitialDir",
        Variant(session.Options ? session.Options->ReadUserValue("WorkDirAttach") : ""));
    Out(session, "OpenDialog._ExecuteVerify", Variant("FMFrmWarn_rbnSoft2_OnClick"));
}

void TFormWarn::OnSignFileClick(TUser& session) {
    // With a true ModalResult nothing happens. Otherwise the current file is dropped and the file
    // dialog is offered again.
    if (session.GetInputBool("ModalResult"))
        return;
    session.ExecState.CertificateFile.clear();
    OnSoftClick(session);
}

void TFormWarn::OnCertificateChosen(TUser& session) {
    // The result is set to 0 before anything else, so the warning stays open whatever the file
    // dialog answered.
    Out(session, "FMFrmWarn.Modalresult", Variant(0));
    if (!session.GetInputBool("ModalResult"))
        return;
    // The file lives on the client's machine: its path is kept as the client's text and never
    // opened or resolved here. An empty answer keeps the earlier choice.
    const std::string file = session.GetInputStr("Files");
    if (IsBlank(file))
        return;
    // The folder is remembered only when the user's RememberLastUsed flag is set.
    if (session.Options && session.Options->GetUserFlag("RememberLastUsed"))
        session.Options->WriteUserValue("WorkDirAttach", ClientPathFolder(file));
    session.ExecState.CertificateFile = file;
    // Only the file name is shown; the full client path stays in CertificateFile.
    Out(session, "lblSignCert.Caption", Variant(ClientPathName(file)));
}

// ---- TFormSaveAs ----

TFormSaveAs::TFormSaveAs() {
    Bind(*this, "FormSaveAs_OnShow", OnShow);
    Bind(*this, "FormSaveAs_OnClose", OnClose);
    Bind(*this, "FormSaveAs_edtRefNo_OnExit", OnRefNoExit);
    Bind(*this, "FormSaveAs_memDescription_OnExit", Nothing);
    Bind(*this, "FormSaveAs_OnKeyDown", OnKeyDown);
    Bind(*this, "FormSaveAs_btnSaveAsSave_OnClick", OnSave);
}

void TFormSaveAs::OnShow(TUser& session) {
    const TOptionsItem* formType = CurrentRowFormType(session);
    // Any tree left from an earlier dialog is freed before this one binds the "tvFolders" events.
    FreeDialogTree(session);
    session.DialogFolderTree = Te3_TreeViewServer::Create<TTemplFolderTree>(session, "tvFolders");
    // The client selects the first node it is given; the server's choice follows it.
    if (Te3_TreeNodeServer* templates = session.DialogFolderTree->FindNode(TemplatesFolderId))
        session.DialogFolderTree->Selected = templates;

    Out(session, "tvFolders.Visible", Variant(true));
    Out(session, "pnlCaptions.Visible", Variant(false));
    Out(session, "pnlSaveAsDescription.Visible", Variant(true));
    Out(session, "FormSaveAs.Caption",
        Variant(Word(session, "FrmSaveAs.FormSaveAs.Caption.5", "Convert to template")));
    Out(session, "lblFolders.Caption",
        Variant(Word(session, "FrmSaveAs.FormSaveAs.lblFolders.Caption", "Folder:")));
    for (const char* control : {"lblFolders", "lblDescription", "memDescription"})
        Out(session, std::string(control) + ".Visible", Variant(true));
    // The description starts from the caller's DialogText.
    Out(session, "memDescription.LinesString", Variant(session.ExecState.DialogText));
    Out(session, "edtRefNo.Text", Variant(session.FormList ? session.FormList->RefNo : ""));
    // The reference is shown but read-only: the dialog only picks the folder and the description.
    Out(session, "edtRefNo.ReadOnly", Variant(true));
    Out(session, "FormSaveAs.Height", Variant(410));
    Out(session, "pnlSaveAsDescription.Top", Variant(80));
    Out(session, "btnSaveAsSave.Enabled", Variant(true));
    Out(session, "memDescription._SetFocus", Variant(""));
    // Without a matching form type, the procedure name and the length limit keep the dialog's
    // designed values.
    if (formType) {
        Out(session, "lblProcedureName.Caption", Variant(formType->TemplateType));
        Out(session, "edtRefNo.MaxLength", Variant(formType->ReferenceLength));
    }
}

void TFormSaveAs::OnClose(TUser& session) {
    FreeDialogTree(session);
}

void TFormSaveAs::OnRefNoExit(TUser& session) {
    Out(session, "btnSaveAsSave.Enabled", Variant(!IsBlank(session.GetInputStr("edtRefNo.Text"))));
}

void TFormSaveAs::OnKeyDown(TUser& session) {
    switch (session.GetInputInt("Key")) {
    case KeyEnter:
        // Enter with a blank reference does nothing, matching the disabled Save button.
        if (!IsBlank(session.GetInputStr("edtRefNo.Text")))
            Out(session, "btnSaveAsSave._Click", Variant(""));
        break;
    case KeyEscape:
        // Escape gives result 2 without touching DialogText or the target folder.
        Out(session, "FormSaveAs.ModalResult", Variant(2));
        break;
    default:
        break;
    }
}

void TFormSaveAs::OnSave(TUser& session) {
    // The description is taken as the client sends it, untrimmed, and may be empty.
    session.ExecState.DialogText = session.GetInputStr("memDescription.LinesString");
    if (session.FormList) {
        const TDBFolderTree* tree = session.DialogFolderTree.get();
        // The target is the tree's current selection, which starts at the templates folder from
        // OnShow. It is 0 without a tree.
        session.FormList->TargetFolder = tree ? tree->GetSelectedId() : 0;
    }
    Out(session, "FormSaveAs.ModalResult", Variant(1));
}

} // namespace eqir
