#pragma once
/// The document signing dialog ("FMFrmSignNon"): one smart card or soft certificate and its
/// PIN or password, no signatories chosen by hand. When the certificate and the PIN are
/// accepted the dialog closes and the executor builds and signs the package at once. The
/// client shows it; no command of the server opens it.
///
/// One shared screen object; the state lives in the session's executor.

#include "server/session/server_form.h"

namespace eqir {

class TUser;

class TFormSignNon : public TServerForm {
public:
    TFormSignNon();

    static void OnShow(TUser& user);
    static void OnClose(TUser& user);
    static void OnClose2(TUser& user);
    /// Closes the dialog without a PIN (or without the soft certificate's file), else starts
    /// the certificate attempt.
    static void OnSign(TUser& user);
    static void SignButtonRule(TUser& user);
    static void OnChooseFile(TUser& user);
    static void OnFileChosen(TUser& user);
    static void OnKindClick(TUser& user);
    static void KindSwitch(TUser& user, int kind);
    static void OnCertificateChosen(TUser& user);
    /// The PIN check's result: the user may try again after an error; otherwise the dialog
    /// closes and the package is signed.
    static void OnPinChecked(TUser& user);
    static void OnSignatureNotGenerated(TUser& user);
};

} // namespace eqir
