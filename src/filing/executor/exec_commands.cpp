/*
 * Runs a command chosen on the form grid against the selected row. ExecCommand rechecks the right
 * the command needs for the row's status and checks the form's lock. LoadSelectedForm then copies
 * the row into state_, and RunCommand dispatches on the code, which may launch the engine, change
 * a status in the database or open a dialog. Afterwards the grid is refreshed, or only marked
 * stale while a mass step is running. ConvertToTemplateNow groups a move, a description and a
 * status change into one unit of work.
 */
#include "filing/executor/exec_main.h"

#include "app/dialogs/form_new.h"
#include "app/grid/form_list.h"
#include "app/main_window/main_commands.h"
#include "app/services/session_services.h"
#include "app/services/exec_rules.h"
#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "filing/executor/own_work.h"
#include "platform/exception.h"
#include "platform/variant.h"

namespace eqir {

namespace {

// These are the right numbers that CommandRight returns where a command's right is not its own
// code.
constexpr std::int32_t RightNewDraft = 20311;
constexpr std::int32_t RightMoveForms = 20114;
constexpr std::int32_t RightNewTemplate = 20341;
constexpr std::int32_t RightCopyTemplate = 20344;

/// The privilege a command needs on a row of that status; 0 needs none, -1 is no command.
std::int32_t CommandRight(std::int32_t code, char status, std::int32_t targetFolder) {
    switch (code) {
    case ExecCode::NewDraft:
    case ExecCode::EditDraft:
    case ExecCode::EditTemplate:
    case ExecCode::ViewSent:
    case ExecCode::ToReadyToSign:
    case ExecCode::ToDraft:
    case ExecCode::Sign:
    case ExecCode::RemoveSignatures:
    case ExecCode::ToReadyToSend:
    case ExecCode::BackToReadyToSign:
        // Each of these commands needs the right whose number is its own code, for example Sign
        // needs the Sign right.
        return code;
    case ExecCode::Send:
    case ExecCode::SignAndSend:
        // Signing and sending in one step needs only the Send right.
        return ExecCode::Send;
    case ExecCode::DeleteForGood:
        return DeleteRightOf(status);
    case ExecCode::Copy:
        // Copying a template row ('T') needs the template-copy right, and copying a row of any
        // other status needs the new-draft right.
        return status == 'T' ? RightCopyTemplate : RightNewDraft;
    case ExecCode::Properties:
        return ExecCode::EditTemplate;
    case ExecCode::Rename:
        return ExecCode::EditDraft;
    case ExecCode::Move:
        // A move into the delete folder is treated as a delete and needs the delete right for that
        // status.
        return targetFolder == DeleteTargetFolder ? DeleteRightOf(status) : RightMoveForms;
    case ExecCode::ViewAttachments:
        switch (status) {
        case 'C':
            return ExecCode::ViewSent;
        case 'F':
            return 20314;
        case 'R':
            return 20328;
        case 'S':
            return 20322;
        default:
            // For any other status, viewing attachments needs no right.
            return 0;
        }
    case ExecCode::ConvertToTemplate:
        return RightNewTemplate;
    default:
        // ExecCommand ignores a code that gets -1.
        return -1;
    }
}

// Only these three commands still go ahead when another user holds the form.
bool MayOpenReadOnly(std::int32_t code) {
    return code == ExecCode::EditDraft || code == ExecCode::EditTemplate ||
           code == ExecCode::ViewSent;
}

// Transmission kinds 0, 3 and 4 map to fixed route names, and any other kind keeps the sender
// already on the row.
std::string RouteOf(std::int32_t kind, const std::string& sender) {
    switch (kind) {
    case 0:
        return "Diskette";
    case 3:
        return "CORvane";
    case 4:
        return "CDR";
    default:
        return sender;
    }
}

void ShowPanelText(TUser& user, const std::string& key, const std::string& text) {
    user.FormList->ShowItemsSelected(user.DictionaryWord(key, text));
}

} // namespace

void TExecMain::ExecCommand(TServerUser& session, std::int32_t code) {
    TUser& user = AsUser(session);
    TDBFormList* list = user.FormList.get();
    // Without a list or a real selected form, the command does nothing.
    if (!list || list->FormID < 0 || list->FormID == NoFormFound)
        return;
    // The main window checked the right; the client may send any event, so again, silently.
    const std::int32_t right = CommandRight(code, list->RowStatus, list->TargetFolder);
    // Example: moving to an ordinary folder without the move right returns here, and no message is
    // shown.
    if (right < 0 || (right > 0 && !user.CheckRight(right, false)))
        return;
    const bool readOnly = MayOpenReadOnly(code);
    bool free = true;
    // Viewing attachments skips the lock check, so free stays true.
    if (code != ExecCode::ViewAttachments) {
        free = user.IsFormFree(list->FormID);
        // Send and ViewSent skip the lock message: a run skips locked forms, and viewing a sent
        // form is read-only anyway.
        if (!free && code != ExecCode::Send && code != ExecCode::ViewSent)
            user.ShowFormLockedMessage(readOnly);
    }
    if (!free && !readOnly)
        return; // a locked form in a send run is skipped silently
    LoadSelectedForm(user, code);
    RunCommand(user, code);
    // Copy and Rename return without a refresh, and so does a command that released the form list.
    if (code == ExecCode::Copy || code == ExecCode::Rename || !user.FormList)
        return;
    // A step of a run leaves the grid to the run's end: re-reading the folder's keys after
    // every form would cost the run the folder's size once per form.
    if (inMassStep_)
        gridStale_ = true;
    else
        user.FormList->Refresh(false);
}

void TExecMain::LoadSelectedForm(TUser& user, std::int32_t code) {
    TDBFormList& list = *user.FormList;
    if (const TOptionsItem* item = user.Options->FindFormItem(list.FormAppl, list.FormTyp))
        if (code != ExecCode::Send || state_.FirstPass)
            state_.TransmissionKind = item->DefaultSender;
    list.Sender = RouteOf(state_.TransmissionKind, list.Sender);
    state_.RouteName = list.Sender;
    // Clearing these per-form fields stops values from the previous form carrying over into this
    // one.
    state_.Customer.clear();
    state_.Switch.clear();
    state_.ZipFile.clear();
    state_.Description.clear();
    state_.TemplateRef.clear();
    state_.AccessRights.clear();
    state_.FolderID = list.FormFolderID;
    state_.Reference = list.RefNo;
    // The form-editing application, the signatories and the office all file in this language.
    state_.FormLanguage = list.FilLang.empty() ? "en" : list.FilLang;
    state_.Language = state_.FormLanguage;
    state_.FormAppl = list.FormAppl;
    state_.FormTyp = list.FormTyp;
    // Example: FormAppl 3 and FormTyp 12 give FormKey 312.
    state_.FormKey = list.FormAppl * 100 + list.FormTyp;
    state_.FormID = list.FormID;
    state_.ApplSeqNo = list.ApplSeqNo;
    state_.RetryCount = list.Retry;
}

void TExecMain::RunCommand(TUser& user, std::int32_t code) {
    TDBFormList& list = *user.FormList;
    std::string error;
    switch (code) {
    case ExecCode::NewDraft:
        InitAccessRights(user);
        // The client gets three outputs in order: create the dialog, show it modally, then free
        // it.
        user.DialogMode = NewDraftMode;
        user.AddOutput("Client._CreateFormModal",
                       Variant::Array({Variant("FMNew"), Variant("FMFrmNew")}));
        user.AddOutput("FMFrmNew._ShowModal", Variant(""));
        user.AddOutput("FMFrmNew._Free", Variant(""));
        break;
    case ExecCode::EditDraft:
    case ExecCode::EditTemplate:
        state_.Switch = "-sv";
        // If another user holds the form, the engine still opens it, but with read-only access
        // rights.
        if (user.IsFormFree(state_.FormID))
            InitAccessRights(user);
        else
            state_.AccessRights = "ro";
        LaunchEngine(user);
        break;
    case ExecCode::ToReadyToSign:
        // A form with red errors is left as it is.
        if (list.HasRedErrors())
            break;
        // For a recent form build, the program makes the form ready to sign itself and sets status
        // "S"; older builds launch the engine with "-su".
        if (user.Options->IsRecentFormBuild(state_.FormAppl, state_.FormTyp)) {
            if (MakeReadyToSign(user) &&
                !SetAppStatus(user, state_.ApplSeqNo, true, true, "S", &error))
                StopOnDatabaseError(user, error);
        } else {
            state_.Switch = "-su";
            InitAccessRights(user);
            LaunchEngine(user);
        }
        break;
    case ExecCode::ToDraft:
        RevertToStatus(user, "F");
        break;
    case ExecCode::Sign:
        SignApplication(user);
        break;
    case ExecCode::RemoveSignatures:
        if (!IsSigned(user, state_.FormID))
            break;
        if (state_.FormAppl == 3)
            state_.Operation = 0;
        RevertToStatus(user, "S");
        break;
    case ExecCode::ToReadyToSend:
        // The package of this form first: preparation works on the base name it finds.
        if (!IsSigned(user, state_.FormID) || !FindFormZip(user))
            break;
        if (PreparePackage(user, false)) {
            if (!SetAppStatus(user, state_.ApplSeqNo, true, true, "R", &error))
                StopOnDatabaseError(user, error);
        } else if (Revert(user, "S")) {
            // A revert the database refused (the user was told) leaves nothing to sign.
            SignApplication(user);
        }
        break;
    case ExecCode::BackToReadyToSign:
        RevertToStatus(user, "S");
        break;
    case ExecCode::Send:
        SendCommand(user);
        break;
    case ExecCode::ViewSent:
        state_.Switch = "-sb";
        state_.AccessRights = "ro";
        LaunchEngine(user);
        break;
    case ExecCode::DeleteForGood:
        if (!list.DeleteApplicationAt(-1))
            StopOnDatabaseError(user, "");
        break;
    case ExecCode::Copy:
        // Copy and Rename take the new reference from the text entered in the dialog.
        state_.Reference = state_.DialogText;
        state_.Switch = list.RowStatus == 'T' ? "-ct" : "-ca";
        // The panel text appears only when the engine was launched.
        if (LaunchEngine(user))
            ShowPanelText(user, list.RowStatus == 'T' ? "FM3Main.AppCopy.1" : "FM3Main.AppCopy.2",
                          list.RowStatus == 'T' ? "Copying template..." : "Copying application...");
        break;
    case ExecCode::Properties:
        if (!SetDescription(user, state_.FormID, state_.DialogText, &error))
            StopOnDatabaseError(user, error);
        break;
    case ExecCode::Rename:
        state_.Reference = state_.DialogText;
        state_.Switch = "-rn";
        if (LaunchEngine(user))
            ShowPanelText(user, "FM3Main.AppRename.1", "Changing user reference...");
        break;
    case ExecCode::Move:
        if (!list.MoveFormAt(list.TargetFolder, -1))
            StopOnDatabaseError(user, "");
        break;
    case ExecCode::ViewAttachments:
        state_.DirectSigning = false;
        if (FindFormZip(user))
            PreviewPackage(user, true);
        break;
    case ExecCode::ConvertToTemplate:
        ConvertToTemplateNow(user);
        break;
    case ExecCode::SignAndSend:
        // Forms that are not yet signed are left alone.
        if (IsSigned(user, state_.FormID))
            SignForSending(user);
        break;
    default:
        break;
    }
}

void TExecMain::ConvertToTemplateNow(TUser& user) {
    // Folder, description and status change together or not at all.
    TDBFormList& list = *user.FormList;
    try {
        // Done is reached only when the move, the description and the status all succeed. Any
        // failure throws to the catch, which passes the message to StopOnDatabaseError.
        TOwnWork work(*user.Database);
        std::string error;
        if (!list.MoveFormAt(list.TargetFolder, -1))
            throw Exception("The form was not moved");
        if (!SetDescription(user, state_.FormID, state_.DialogText, &error) ||
            !SetAppStatus(user, state_.ApplSeqNo, true, false, "T", &error))
            throw Exception(error);
        work.Done();
    } catch (const std::exception& e) {
        StopOnDatabaseError(user, e.what());
    }
}

} // namespace eqir
