/*
 * Builds the session's command executor, which resets the shared executor state and routes three
 * client callbacks of the signing and sending sequences to its own handlers. It also answers the
 * signing messages of form-editing applications: message 20 signs the form this session opened,
 * and message 21 continues or ends this session's silent run. The remaining routines stop a run on
 * a database error and report whether a signatories dialog or an open run holds the session.
 */
#include "filing/executor/exec_main.h"

#include "app/grid/form_list.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "filing/sign/smartcard_checker.h"
#include "platform/sysutils.h"

namespace eqir {

namespace {

/// A FormID of a message: whole decimal, no sign.
std::optional<std::int32_t> FormIdOf(const std::string& text) {
    const std::string trimmed = Trim(text);
    // A leading sign is refused before parsing, so "+5" or "-5" never count as a FormID, and blank
    // text is no form at all.
    if (trimmed.empty() || trimmed.front() == '-' || trimmed.front() == '+')
        return std::nullopt;
    return TryDecimalToInt(trimmed);
}

} // namespace

TUser& AsUser(TServerUser& session) {
    // The cast is static, with no runtime check of the session's type.
    return static_cast<TUser&>(session);
}

TExecMain::TExecMain(TServerUser& session, TExecMainState& state) : state_(state) {
    // -1 means no form is locked; MassStop leaves any mass run idle until one starts, and
    // FirstPass marks the first pass of the next run.
    state_.LockedFormID = -1;
    state_.ClientTempDir.clear();
    state_.Arguments.clear();
    state_.MassStop = true;
    state_.FirstPass = true;
    // The handlers capture this, so the executor must outlive the session's use of them; each name
    // is the client callback that continues a sequence.
    session.SetUserHandler("SignForm_6",
                           [this](TServerUser& s) { OnFilesForSigningSent(AsUser(s)); });
    session.SetUserHandler("SignForm_8",
                           [this](TServerUser& s) { OnSignedFilesReceived(AsUser(s)); });
    session.SetUserHandler("SendFormToCorvane_3",
                           [this](TServerUser& s) { SignedFilesHandedOver(AsUser(s)); });
}

void TExecMain::StopOnDatabaseError(TUser& user, const std::string& databaseText) {
    state_.MassStop = true;
    state_.MassList.clear();
    const std::string text = user.DictionaryWord("LibExec.DatabaseError", "Database error");
    // The database's own text is appended after a colon only when there is any, e.g. "Database
    // error: locked".
    user.ShowMessage("LibExec.DatabaseError", "Error", 1, "", "&OK", "0",
                     databaseText.empty() ? text : text + ": " + databaseText);
}

// ---------------------------------------------------------------- messages

void TExecMain::HandleSigningMessage(TServerUser& session, int code, const std::string& text) {
    TUser& user = AsUser(session);
    if (code == 20) {
        // Any session receives every broadcast: only the one that opened the form signs it.
        const std::optional<std::int32_t> formID = FormIdOf(text);
        // An EngineFormID below zero means this session opened no form, so no broadcast can match
        // it.
        if (!formID || *formID != state_.EngineFormID || state_.EngineFormID < 0) {
            user.Log(3, "Message 20 for form " + text + " ignored: not opened by this session",
                     "");
            return;
        }
        // Signing starts only with the sign right, checked silently, and the user's
        // "SignImmediately" option.
        if (!user.CheckRight(ExecCode::Sign, true) || !user.Options->GetUserFlag("SignImmediately"))
            return;
        // ExecCommand works on the current grid row, so the form must load into the grid first; if
        // it does not, nothing is signed.
        if (user.FormList && user.FormList->LoadForm(*formID))
            ExecCommand(user, ExecCode::Sign);
        return;
    }
    if (code == 21) {
        // Only a silent "-si" run that still holds a form lock waits for this message.
        if (state_.Switch != "-si" || state_.LockedFormID < 0) {
            user.Log(3, "Message 21 ignored: no silent run of this session", "");
            return;
        }
        // Operation 2 goes on to check the PDFs and sign; any other operation only releases the
        // lock.
        if (state_.Operation == 2)
            CheckPdfThenSign(user);
        else
            state_.LockedFormID = -1;
        return;
    }
    user.Log(3, "Signing message " + std::to_string(code) + " ignored", "");
}

// ---------------------------------------------------------------- later sequences

bool TExecMain::LaunchEngine(TUser& user) {
    return StartFormApplication(user);
}

void TExecMain::OpenInGUIEngine(TServerUser& session) {
    LaunchEngine(AsUser(session));
}

std::string TExecMain::SmartcardErrorText(std::int32_t code) {
    // The vendor's expiry code arrives here as a negative 32-bit number.
    return eqir::SmartcardErrorText(static_cast<std::uint32_t>(code));
}

bool TExecMain::SignatoriesBusy(TServerUser&) {
    return SignTree && SignTree->Busy;
}

bool TExecMain::RunOpen(TServerUser& session) {
    const TUser& user = AsUser(session);
    // A locked form opened only for viewing does not keep the run open.
    return (state_.LockedFormID >= 0 && !state_.ViewOnly) || state_.ApplicationDialog ||
           state_.DocumentDialog || SignTree != nullptr || chainTransaction_ ||
           (user.Options && user.Options->TransmissionActive);
}

} // namespace eqir
