#include "app/main_window/main_commands.h"

#include "app/grid/form_list.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// Opens a modal client form from its template; the callback event runs when it closes.
void Dialog(TUser& session, const std::string& templateName, const std::string& form,
            const std::string& callback) {
    session.AddOutput("Client._CreateFormModal",
                      Variant::Array({Variant(templateName), Variant(form)}));
    session.AddOutput(form + "._ShowModal", Variant(callback));
    session.AddOutput(form + "._Free", Variant(std::string()));
}

/// The answer of a message box: only an explicit first button ("&Yes", 0) counts as yes.
bool AnsweredYes(TUser& session) {
    const std::optional<std::int32_t> result = TryStrToInt(session.GetInputStr("ModalResult"));
    return result && *result == 0;
}

namespace {

constexpr std::int32_t RightNewDraft = 20311;
constexpr std::int32_t RightEditDraft = 20312;
constexpr std::int32_t RightEditAttachmentsDraft = 20314;
constexpr std::int32_t RightViewSent = 20331;
constexpr std::int32_t RightNewTemplate = 20341;
constexpr std::int32_t RightEditTemplate = 20342;
constexpr std::int32_t RightCopyTemplate = 20344;
constexpr std::int32_t RightMoveForms = 20114;

constexpr std::int32_t CodeCopy = 20392;
constexpr std::int32_t CodeDescription = 20393;
constexpr std::int32_t CodeReference = 20394;
constexpr std::int32_t CodeMove = 20395;
constexpr std::int32_t CodeAttachments = 20396;
constexpr std::int32_t CodeConvert = 20398;
constexpr std::int32_t CodeDeleteForGood = 20391;
constexpr std::int32_t CodeSignAndSend = 20399;

constexpr const char* RowInput = "sgdFileList._Row";
constexpr const char* SelectionInput = "sgdFileList.RowSelectList";

/// A decimal row number without sign or blanks.
std::optional<std::int32_t> RowNumber(std::string_view piece) {
    const std::string text = Trim(piece);
    if (!text.empty() && text.front() == '-')
        return std::nullopt;
    return TryDecimalToInt(text);
}

/// The grid when it has a current row of the data; commands never act on a row outside it.
TDBFormList* CurrentList(TUser& session) {
    TDBFormList* list = session.FormList.get();
    if (!list || list->InFormsFolder() || !list->IsListedRow(list->CurrentRow) ||
        list->FormID == NoFormSelected || list->FormID == NoFormFound)
        return nullptr;
    return list;
}

/// Takes the client's current row and selection into the grid. A row or a listed row
/// outside the data refuses the whole command (false), so the executor never gets a form
/// the user did not choose.
TDBFormList* TakeClientSelection(TUser& session) {
    TDBFormList* list = session.FormList.get();
    if (!list || list->InFormsFolder())
        return nullptr;
    const std::optional<std::int32_t> row = RowNumber(session.GetInputStr(RowInput));
    if (!row || !list->IsListedRow(*row))
        return nullptr;
    const std::string rows = session.GetInputStr(SelectionInput);
    if (!Trim(rows).empty()) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = rows.find(',', start);
            const std::string_view piece = std::string_view(rows).substr(
                start, comma == std::string::npos ? comma : comma - start);
            const std::optional<std::int32_t> selected = RowNumber(piece);
            if (!selected || !list->IsListedRow(*selected))
                return nullptr;
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    list->SelectRow(*row);
    if (list->FormID == NoFormSelected || list->FormID == NoFormFound)
        return nullptr;
    list->SelectedRow = *row;
    list->SetSelection(rows);
    return list;
}

IExecMain* CommandsExecutor(TUser& session, const char* operation) {
    if (!session.Executor)
        ShowNotAvailable(session, "Executor", operation);
    return session.Executor.get();
}

void CommandsExec(TUser& session, std::int32_t code) {
    if (IExecMain* executor = CommandsExecutor(session, "ExecCommand"))
        executor->ExecCommand(session, code);
}

void Mass(TUser& session, std::int32_t code) {
    if (IExecMain* executor = CommandsExecutor(session, "StartMassCommand"))
        executor->StartMassCommand(session, code);
}

/// Mass(code) on the current row or the selection.
void MassOnCurrent(TUser& session, std::int32_t code) {
    if (CurrentList(session))
        Mass(session, code);
}

/// Every right the selection's statuses need for a delete, in the order of the statuses;
/// false at the first one not held (after the no-rights box).
bool MayDelete(TUser& session, TDBFormList& list) {
    for (const char status : list.SelectedStatuses()) {
        const std::int32_t right = DeleteRightOf(status);
        if (right != 0 && !session.CheckRight(right, true))
            return false;
    }
    return true;
}

/// Templates move only among themselves.
bool MixesTemplates(TDBFormList& list) {
    const std::string statuses = list.SelectedStatuses();
    return statuses.find('T') != std::string::npos && statuses != "T";
}

/// A chosen folder moves forms only when it is a folder other than the shown one and the
/// form's own; 0 is the picker closed without a choice.
bool IsOtherFolder(const TDBFormList& list) {
    return list.TargetFolder != 0 && list.TargetFolder != list.FolderID &&
           list.TargetFolder != list.FormFolderID;
}

/// The right a copy of the current row needs: a template's own, else a new draft's.
std::int32_t CopyRightOf(const TDBFormList& list) {
    return list.RowStatus == 'T' ? RightCopyTemplate : RightNewDraft;
}

void StartNew(TUser& session, std::int32_t right, std::int32_t mode) {
    if (!session.CheckRight(right, true))
        return;
    if (session.FormList)
        session.ExecState.FormTyp = session.FormList->FormTyp;
    session.DialogMode = mode;
    Dialog(session, "FMNew", "FMFrmNew", "");
}

/// Opens the copy dialog in a mode, starting from a text of the current row.
void OpenCopyDialog(TUser& session, std::int32_t right, std::int32_t mode,
                    std::string TDBFormList::*text, const char* callback) {
    TDBFormList* list = CurrentList(session);
    if (!list || !session.CheckRight(right, true))
        return;
    session.DialogMode = mode;
    session.ExecState.DialogText = list->*text;
    Dialog(session, "FMCopy", "FMFrmCopy", callback);
}

/// The copy dialog closed with OK: the right is checked again, as the client may send the
/// closing event alone.
void AfterCopyDialog(TUser& session, std::int32_t right, std::int32_t mode, std::int32_t code) {
    if (!session.GetInputBool("ModalResult") || session.DialogMode != mode)
        return;
    TDBFormList* list = CurrentList(session);
    if (!list || !session.CheckRight(right, true))
        return;
    CommandsExec(session, code);
}

} // namespace

std::int32_t DeleteRightOf(char status) {
    switch (status) {
    case 'C':
        return 20332;
    case 'F':
        return 20313;
    case 'R':
        return 20329;
    case 'S':
        return 20323;
    case 'T':
        return 20343;
    default:
        return 0;
    }
}

void NewDraft(TUser& session) {
    StartNew(session, RightNewDraft, 1);
}

void NewTemplate(TUser& session) {
    StartNew(session, RightNewTemplate, 2);
}

void OpenForm(TUser& session) {
    if (session.FormList)
        session.FormList->OpenCurrent();
}

void EditForm(TUser& session) {
    if (TDBFormList* list = CurrentList(session)) {
        if (list->RowStatus == 'C')
            Mass(session, RightViewSent);
        else if (list->RowStatus == 'F')
            Mass(session, RightEditDraft);
    }
}

void EditTemplate(TUser& session) {
    MassOnCurrent(session, RightEditTemplate);
}

void Forward(TUser& session) {
    TDBFormList* list = CurrentList(session);
    if (!list)
        return;
    switch (list->RowStatus) {
    case 'F':
        Mass(session, 20315);
        break;
    case 'R':
        Mass(session, CodeSignAndSend);
        break;
    case 'S': {
        IExecMain* executor = CommandsExecutor(session, "IsSigned");
        if (executor)
            Mass(session, executor->IsSigned(session, list->FormID) ? 20326 : 20324);
        break;
    }
    default:
        break;
    }
}

void Backward(TUser& session) {
    TDBFormList* list = CurrentList(session);
    if (!list)
        return;
    if (list->RowStatus == 'R')
        Mass(session, 20327);
    else if (list->RowStatus == 'S')
        Mass(session, 20321);
}

void SignForms(TUser& session) {
    MassOnCurrent(session, 20324);
}

void SendForms(TUser& session) {
    MassOnCurrent(session, CodeSignAndSend);
}

void RemoveSignatures(TUser& session) {
    MassOnCurrent(session, 20325);
}

void ToDraft(TUser& session) {
    MassOnCurrent(session, 20321);
}

void ToReadyToSign(TUser& session) {
    TDBFormList* list = CurrentList(session);
    if (!list)
        return;
    if (list->RowStatus == 'F')
        Mass(session, 20315);
    else if (list->RowStatus == 'R')
        Mass(session, 20327);
}

void ToReadyToSend(TUser& session) {
    MassOnCurrent(session, 20326);
}

void AskCopy(TUser& session) {
    TDBFormList* list = CurrentList(session);
    if (!list)
        return;
    OpenCopyDialog(session, CopyRightOf(*list), 11, &TDBFormList::RefNo,
                   "FMFrmMain_pmiAppCopy2_OnClick");
}

void CopyForm(TUser& session) {
    TDBFormList* list = CurrentList(session);
    if (!list)
        return;
    AfterCopyDialog(session, CopyRightOf(*list), 11, CodeCopy);
}

void AskProperties(TUser& session) {
    OpenCopyDialog(session, RightEditTemplate, 12, &TDBFormList::Description,
                   "FMFrmMain_pmiAppProperties2_OnClick");
}

void ChangeProperties(TUser& session) {
    AfterCopyDialog(session, RightEditTemplate, 12, CodeDescription);
}

void AskRename(TUser& session) {
    OpenCopyDialog(session, RightEditDraft, 13, &TDBFormList::RefNo,
                   "FMFrmMain_pmiAppRename2_OnClick");
}

void RenameForm(TUser& session) {
    AfterCopyDialog(session, RightEditDraft, 13, CodeReference);
}

void AskConvert(TUser& session) {
    if (!session.CheckRight(RightNewTemplate, true))
        return;
    TDBFormList* list = TakeClientSelection(session);
    if (!list)
        return;
    list->TargetFolder = list->FolderID;
    session.ExecState.DialogText = list->Description;
    list->ConvertMode = true;
    Dialog(session, "FrmSaveAs", "FormSaveAs", "FMFrmMain_pmiAppConvert2_OnClick");
}

void ConvertForms(TUser& session) {
    TDBFormList* list = session.FormList.get();
    if (!list || !list->ConvertMode || !IsOtherFolder(*list) || !CurrentList(session))
        return;
    if (session.CheckRight(RightNewTemplate, true))
        Mass(session, CodeConvert);
}

void StartMove(TUser& session) {
    TDBFormList* list = CurrentList(session);
    if (!list || !session.CheckRight(RightMoveForms, true))
        return;
    list->TargetFolder = list->FormFolderID;
    session.AddOutput("Client._Callback", Variant("FMFrmMain_mniMoveToFolder0_OnClick"));
}

void ChooseMoveFolder(TUser& session) {
    TDBFormList* list = TakeClientSelection(session);
    if (!list || MixesTemplates(*list))
        return;
    list->ConvertMode = false;
    Dialog(session, "FMFolders", "FMFrmFolders", "FMFrmMain_mniMoveToFolder2_OnClick");
}

/// The right and the templates rule are checked again on what is moved: the client may send
/// this event without the earlier ones.
void MoveForms(TUser& session) {
    TDBFormList* list = session.FormList.get();
    if (!list || list->ConvertMode || !IsOtherFolder(*list) || !CurrentList(session) ||
        MixesTemplates(*list))
        return;
    if (session.CheckRight(RightMoveForms, true))
        Mass(session, CodeMove);
}

void StartDelete(TUser& session) {
    TDBFormList* list = CurrentList(session);
    if (!list || !MayDelete(session, *list))
        return;
    session.AddOutput("Client._Callback", Variant("FMFrmMain_mniDelete1_OnClick"));
}

void AskDelete(TUser& session) {
    TDBFormList* list = CurrentList(session);
    if (!list)
        return;
    const bool many = !Trim(session.GetInputStr(SelectionInput)).empty();
    const bool templates = list->RowStatus == 'T';
    const char* key = templates ? (many ? "FM3Main.ShowMessage.52" : "FM3Main.ShowMessage.51")
                                : (many ? "FM3Main.ShowMessage.54" : "FM3Main.ShowMessage.53");
    const char* text = templates ? (many ? "Are you sure you want to delete these templates?"
                                         : "Are you sure you want to delete this template?")
                                 : (many ? "Are you sure you want to delete these applications?"
                                         : "Are you sure you want to delete this application?");
    session.ShowMessage(key, "Warning", 15, "FMFrmMain_mniDelete2_OnClick", "&Yes,&No", "0", text);
}

/// The rights are checked again on the rows actually deleted: the answer names them.
void DeleteForms(TUser& session) {
    if (!AnsweredYes(session))
        return;
    TDBFormList* list = TakeClientSelection(session);
    if (!list || !MayDelete(session, *list))
        return;
    list->TargetFolder = DeleteTargetFolder;
    Mass(session, list->InTrash() ? CodeDeleteForGood : CodeMove);
}

void RequestForm(TUser& session) {
    TDBFormList* list = CurrentList(session);
    if (!list)
        return;
    const TSessionServices* services = session.Services();
    IExchange* exchange = ServiceOrNotAvailable(
        session, services ? services->Exchange.get() : nullptr, "IExchange", "ExportFormToFile");
    if (!exchange)
        return;
    IExecMain* executor = CommandsExecutor(session, "ImportXmlPackage");
    if (!executor)
        return;
    // Without a fresh package there is nothing to import.
    if (!exchange->ExportFormToFile(session, "", list->FormID, ""))
        return;
    executor->ImportXmlPackage(session, session.Options->PendingRequestFileName());
    session.ExecState.SourceFormTyp = session.ExecState.FormTyp;
}

void OpenAttachments(TUser& session) {
    TDBFormList* list = CurrentList(session);
    if (!list)
        return;
    std::int32_t right = 0;
    switch (list->RowStatus) {
    case 'C':
        right = RightViewSent;
        break;
    case 'F':
        right = RightEditAttachmentsDraft;
        break;
    case 'R':
        right = 20328;
        break;
    case 'S':
        right = 20322;
        break;
    default:
        break;
    }
    if (right == 0 || session.CheckRight(right, true))
        CommandsExec(session, CodeAttachments);
}

void UnlockCommandForm(TUser& session) {
    // A signing or sending run of this session (the callback comes at the end of every
    // preview, also the one that leads into the signing dialog) keeps its folders and its
    // transaction: its own end settles them.
    IExecMain* executor = session.Executor.get();
    if (executor && executor->RunOpen(session)) {
        // Releasing the lock commits; the run's open work is not committed by a callback.
        if (session.ExecState.FormID > 0 &&
            !(session.Database && session.Database->InTransaction()))
            session.UnlockForm(session.ExecState.FormID);
        if (session.FormList)
            session.FormList->Refresh(false);
        return;
    }
    if (session.ExecState.FormID > 0)
        session.UnlockForm(session.ExecState.FormID);
    if (session.Database)
        session.Database->Commit();
    if (!session.TempDir.empty() && !DeleteFolderTree(session.TempDir, false))
        DefaultLogger().Log(1, "The session's temporary files could not all be deleted.");
    if (session.FormList)
        session.FormList->Refresh(false);
}

} // namespace eqir
