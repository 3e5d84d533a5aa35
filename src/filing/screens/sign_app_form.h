#pragma once
/// The application signing dialog ("FMFrmSignApp"): the application's signatories as a tree,
/// the signature kind and the signatory's fields. Typed text and facsimile signatures are
/// added at once; a smart-card or soft-certificate signature goes through the client's
/// signing component (certificate list, choice, PIN check) first. Closing hands the changed
/// signatories to the executor, which writes them into the package and signs it.
///
/// One shared screen object; the state lives in the session's executor (its signatories tree
/// from OnShow to OnClose2, and the executor state).

#include "server/session/server_form.h"

namespace eqir {

class TUser;

class TFormSignApp : public TServerForm {
public:
    TFormSignApp();

    static void OnShow(TUser& user);
    static void OnClose(TUser& user);
    static void OnClose2(TUser& user);
    static void OnClose3(TUser& user);
    /// The sign button: removes a selected signature after a question, starts a certificate
    /// attempt on a click with the smart card or a soft certificate file, else adds the
    /// signature under the selected signatory.
    static void OnSign(TUser& user);
    /// The answer of the remove question.
    static void OnRemoveAnswer(TUser& user);
    /// Enables the sign button when the selected signatory's fields are complete.
    static void SignButtonRule(TUser& user);
    static void OnSignatureEnter(TUser& user);
    /// Clears the chosen file, or opens the file dialog.
    static void OnChooseFile(TUser& user);
    static void OnFileChosen(TUser& user);
    /// The radio button of the event chooses the kind.
    static void OnKindClick(TUser& user);
    /// Shows what a kind needs (1 smart card, 2 soft certificate, 3 typed text, 4 facsimile).
    static void KindSwitch(TUser& user, int kind);
    static void OnCertificateChosen(TUser& user);
    static void OnSignatureNotGenerated(TUser& user);
    static void OnRefreshReader(TUser& user);
};

} // namespace eqir
