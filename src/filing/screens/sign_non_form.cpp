/*
 * Runs the "FMFrmSignNon" dialog on the server: the constructor binds each client event name to a
 * static handler, and the handlers read the dialog's inputs through TUser, then answer with
 * SignOut property writes or with SignCallback, which raises another bound event. OnShow prepares
 * the controls, the kind buttons and the PIN field re-run the sign button rule, and OnSign sends
 * the certificate settings and asks the remote signing component for its certificates.
 * OnPinChecked acts only on an attempt that OnSign marked in the session's ExecState, and then has
 * the executor generate and sign. OnClose ends by raising OnClose2, which saves the signatories.
 */
#include "filing/screens/sign_non_form.h"

#include "app/grid/form_list.h"
#include "app/session/user.h"
#include "filing/executor/exec_main.h"
#include "filing/screens/sign_dialog_shared.h"
#include "filing/sign/sign_remote_face.h"
#include "filing/signatories/sign_tree.h"
#include "filing/signatories/signatory_edit.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <memory>

namespace eqir {

namespace {

constexpr const char* NonFormUnit = "FM3SignNon";
// Every handler that changes an input CanSign reads raises this event, so the sign button's
// enabled state is always recomputed from the current inputs.
constexpr const char* NonFormSignButtonRuleEvent = "FMFrmSignNon_edtSignName_OnChange";

void CloseDialog(TUser& user) {
    SignOut(user, "FMFrmSignNon._Close", Variant(std::string()));
}

/// The sign button's rule: a PIN or password, and the smart card or a chosen file.
bool CanSign(TUser& user) {
    // Trim makes a PIN of only spaces count as empty; with "rbnSmart" checked no file caption is
    // needed, so the PIN "1234" alone enables signing.
    return !Trim(user.GetInputStr("edtSignPin.Text")).empty() &&
           (user.GetInputBool("rbnSmart.Checked") ||
            !user.GetInputStr("lblSignFull.Caption").empty());
}

} // namespace

TFormSignNon::TFormSignNon() {
    // OnCreate and OnDestroy are bound to IgnoreSignEvent, so those events are answered without
    // doing anything.
    BindSignEvent(*this, "FMFrmSignNon_OnShow", OnShow);
    BindSignEvent(*this, "FMFrmSignNon_OnClose", OnClose);
    BindSignEvent(*this, "FMFrmSignNon_OnClose2", OnClose2);
    BindSignEvent(*this, "FMFrmSignNon_OnCreate", IgnoreSignEvent);
    BindSignEvent(*this, "FMFrmSignNon_OnDestroy", IgnoreSignEvent);
    BindSignEvent(*this, "FMFrmSignNon_spbSign_OnClick", OnSign);
    BindSignEvent(*this, NonFormSignButtonRuleEvent, SignButtonRule);
    BindSignEvent(*this, "FMFrmSignNon_edtSignPin_OnChange",
                  [](TUser& user) { SignCallback(user, NonFormSignButtonRuleEvent); });
    BindSignEvent(*this, "FMFrmSignNon_spbSignFile_OnClick", OnChooseFile);
    BindSignEvent(*this, "FMFrmSignNon_spbSignFile2_OnClick", OnFileChosen);
    // The four kind buttons share one handler, which works out the kind from the control that
    // raised the event.
    for (const char* kind : {"rbnAlpha", "rbnSmart", "rbnSoft", "rbnFax"})
        BindSignEvent(*this, std::string("FMFrmSignNon_") + kind + "_OnClick", OnKindClick);
    BindSignEvent(*this, "FMFrmSignNon_SelectCertificate", OnCertificateChosen);
    BindSignEvent(*this, "FMFrmSignNon_SelectCertificate2", OnPinChecked);
    BindSignEvent(*this, "FMFrmSignNon_Signature_not_generated", OnSignatureNotGenerated);
}

void TFormSignNon::OnShow(TUser& user) {
    TExecMain* executor = SessionExecutor(user);
    // Without an executor or options the dialog is left as the client drew it.
    if (!executor || !user.Options)
        return;
    TExecMainState& state = user.ExecState;
    StartSignTree(user, *executor, std::string());
    // The sign button starts disabled; only the rule event enables it.
    SignOut(user, "spbSign.Enabled", Variant(false));
    SignOut(user, "rbnSmart.Enabled", Variant(user.Options->SmartCardAllowed()));
    SignOut(user, "rbnSoft.Enabled", Variant(user.Options->SoftCertificateAllowed()));
    executor->SignTree->ShowSignFile(std::string());
    SignOut(user, "rbnSmart.Checked", Variant(true));
    // Cleared again by OnClose.
    state.DocumentDialog = true;
}

void TFormSignNon::KindSwitch(TUser& user, int kind) {
    // A control that maps to no kind in the SignKindSmart to SignKindFax range changes nothing.
    if (kind < SignKindSmart || kind > SignKindFax)
        return;
    const TSignKindLayout layout = SignKindLayout(kind);
    SignOut(user, "lblDetails.Caption", Variant(KindDetailsCaption(user, NonFormUnit, kind)));
    SignOut(user, "pnlSign22.Visible", Variant(layout.CertificatePanel));
    SignOut(user, "pnlSign22.Top", Variant(layout.CertificatePanelTop));
    ShowKindFileControls(user, layout);
    // pnlSign2 is shown only for layouts without the typed panel.
    SignOut(user, "pnlSign2.Visible", Variant(!layout.TypedPanel));
    // A new kind can change whether CanSign holds, since the smart card kind needs no file.
    SignCallback(user, NonFormSignButtonRuleEvent);
}

void TFormSignNon::OnKindClick(TUser& user) {
    KindSwitch(user, SignKindOfControl(EventControl(user.CurrentEvent)));
}

void TFormSignNon::SignButtonRule(TUser& user) {
    SignOut(user, "spbSign.Enabled", Variant(CanSign(user)));
}

void TFormSignNon::OnSign(TUser& user) {
    TExecMainState& state = user.ExecState;
    if (!user.Options)
        return;
    // The rule is checked again here, as the click may arrive while the button was enabled for
    // inputs that have since changed.
    if (!CanSign(user)) {
        CloseDialog(user);
        return;
    }
    const bool soft = user.GetInputBool("rbnSoft.Checked");
    state.PasswordEntry = soft;
    // OnPinChecked proceeds only while Operation still holds this 10.
    state.Operation = 10;
    user.Options->SigningActive = true;
    // The button stays disabled during the attempt; OnPinChecked enables it again after a refused
    // PIN, and OnSignatureNotGenerated after a failed signature.
    SignOut(user, "spbSign.Enabled", Variant(false));
    SendCertificateSettings(user, soft, user.GetInputStr("edtSignPin.Text"),
                            user.GetInputStr("lblSignFull.Caption"), false);
    // SignRemoteName checks "_GetCertificates" against the component's command list and raises on
    // a misspelt name.
    SignOut(user, SignRemoteName("_GetCertificates"), Variant(0));
}

void TFormSignNon::OnCertificateChosen(TUser& user) {
    // The lambda closes the dialog and shows a warning whose button raises the
    // "FMFrmSignApp_Signature_not_generated" event name.
    AnswerCertificateChoice(user, [](TUser& cancelledUser) {
        CloseDialog(cancelledUser);
        cancelledUser.ShowMessage("FM3SignNon.ShowMessage.1", "Warning", 3,
                                  "FMFrmSignApp_Signature_not_generated", "&OK", "0",
                                  "The signature could not be generated");
    });
}

void TFormSignNon::OnPinChecked(TUser& user) {
    TExecMainState& state = user.ExecState;
    TExecMain* executor = SessionExecutor(user);
    // Only the result of the attempt that Sign started counts.
    if (!executor || state.Operation != 10)
        return;
    if (state.PinResult != 0) {
        SignOut(user, "spbSign.Enabled", Variant(true));
        return;
    }
    // The dialog is closed before the executor signs, and FirstPass is cleared first so that
    // GenerateAndSign sees it false.
    CloseDialog(user);
    state.FirstPass = false;
    executor->GenerateAndSign(user);
}

void TFormSignNon::OnSignatureNotGenerated(TUser& user) {
    SignOut(user, "spbSign.Enabled", Variant(true));
}

void TFormSignNon::OnChooseFile(TUser& user) {
    TSignTree* tree = SessionSignTree(user);
    if (!tree)
        return;
    // The follow-up event name routes the chosen file to OnFileChosen.
    ClearOrChooseSignFile(user, *tree, "FMFrmSignNon_spbSignFile2_OnClick");
    SignCallback(user, NonFormSignButtonRuleEvent);
}

void TFormSignNon::OnFileChosen(TUser& user) {
    if (TSignTree* tree = SessionSignTree(user))
        TakeChosenSignFile(user, *tree);
}

void TFormSignNon::OnClose(TUser& user) {
    TExecMainState& state = user.ExecState;
    state.DocumentDialog = false;
    // Only when Operation is 2 does closing show the progress text, fill the capacities and set
    // ModalResult; DocumentDialog is cleared in every case.
    if (state.Operation == 2) {
        if (user.FormList)
            user.FormList->ShowItemsSelected(
                user.DictionaryWord("FM3SignNon.Message.1", "Generating PDFs..."));
        if (TSignTree* tree = SessionSignTree(user))
            FillCapacities(*tree, *tree);
        SignOut(user, "FMFrmSignNon.ModalResult", Variant("1"));
    }
    SignOut(user, "Client._ProcessMessages", Variant(std::string()));
    // Saving runs in the separate OnClose2 event, raised after the client has processed its
    // messages.
    SignCallback(user, "FMFrmSignNon_OnClose2");
}

void TFormSignNon::OnClose2(TUser& user) {
    SaveSessionSignatories(user);
}

} // namespace eqir
