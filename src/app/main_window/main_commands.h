#pragma once
/// The main window's commands on applications, drafts and templates: each checks its right,
/// prepares the form list and the session for the command executor, opens a client dialog
/// where the command needs one and hands the work to the executor by its command code, for
/// the current row or for every selected row.

#include <cstdint>
#include <string>

namespace eqir {

class TUser;

/// The trash folder the delete moves to.
inline constexpr std::int32_t DeleteTargetFolder = 50001;

/// The privilege deleting a row of that status needs; 0 for a letter that needs none.
std::int32_t DeleteRightOf(char status);

/// Opens a modal client form from its template; the callback event runs when it closes.
void Dialog(TUser& session, const std::string& templateName, const std::string& form,
            const std::string& callback);
/// The answer of a message box: only an explicit first button ("&Yes", 0) counts as yes, so a
/// missing or garbled answer never confirms.
bool AnsweredYes(TUser& session);

// ---- handlers (rows of the main window's event table) ----
void NewDraft(TUser& session);
void NewTemplate(TUser& session);
void OpenForm(TUser& session);
void EditForm(TUser& session);
void EditTemplate(TUser& session);
void Forward(TUser& session);
void Backward(TUser& session);
void SignForms(TUser& session);
void SendForms(TUser& session);
void RemoveSignatures(TUser& session);
void ToDraft(TUser& session);
void ToReadyToSign(TUser& session);
void ToReadyToSend(TUser& session);
void AskCopy(TUser& session);
void CopyForm(TUser& session);
void AskProperties(TUser& session);
void ChangeProperties(TUser& session);
void AskRename(TUser& session);
void RenameForm(TUser& session);
void AskConvert(TUser& session);
void ConvertForms(TUser& session);
void StartMove(TUser& session);
void ChooseMoveFolder(TUser& session);
void MoveForms(TUser& session);
void StartDelete(TUser& session);
void AskDelete(TUser& session);
void DeleteForms(TUser& session);
void RequestForm(TUser& session);
void OpenAttachments(TUser& session);
void UnlockCommandForm(TUser& session);

} // namespace eqir
