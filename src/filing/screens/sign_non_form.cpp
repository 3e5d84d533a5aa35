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

constexpr const char* Unit = "FM3SignNon";
constexpr const char* SignButtonRuleEvent = "FMFrmSignNon_edtSignName_OnChange";

void Bind(TServerForm& form, std::string_view event, void (*handler)(TUser&)) {
    form.RegisterHandler(event, [handler](TServerUser& session) {
        if (auto* user = dynamic_cast<TUser*>(&session))
            handler(*user);
    });
}

void Nothing(TUser&) {}

void Out(TUser& user, const std::string& name, Variant value) {
    user.AddOutput(name, std::move(value));
}

void Callback(TUser& user, const char* event) {
    Out(user, "Client._Callback", Variant(event));
}

void CloseDialog(TUser& user) {
    Out(user, "FMFrmSignNon._Close", Variant(std::string()));
}

TSignTree* Tree(TUser& user) {
    TExecMain* executor = SessionExecutor(user);
    return executor ? executor->SignTree.get() : nullptr;
}

/// The sign button's rule: a PIN or password, and the smart card or a chosen file.
bool CanSign(TUser& user) {
    return !Trim(user.GetInputStr("edtSignPin.Text")).empty() &&
           (user.GetInputBool("rbnSmart.Checked") ||
            !user.GetInputStr("lblSignFull.Caption").empty());
}

} // namespace

TFormSignNon::TFormSignNon() {
    Bind(*this, "FMFrmSignNon_OnShow", OnShow);
    Bind(*this, "FMFrmSignNon_OnClose", OnClose);
    Bind(*this, "FMFrmSignNon_OnClose2", OnClose2);
    Bind(*this, "FMFrmSignNon_OnCreate", Nothing);
    Bind(*this, "FMFrmSignNon_OnDestroy", Nothing);
    Bind(*this, "FMFrmSignNon_spbSign_OnClick", OnSign);
    Bind(*this, SignButtonRuleEvent, SignButtonRule);
    Bind(*this, "FMFrmSignNon_edtSignPin_OnChange",
         [](TUser& user) { Callback(user, SignButtonRuleEvent); });
    Bind(*this, "FMFrmSignNon_spbSignFile_OnClick", OnChooseFile);
    Bind(*this, "FMFrmSignNon_spbSignFile2_OnClick", OnFileChosen);
    for (const char* kind : {"rbnAlpha", "rbnSmart", "rbnSoft", "rbnFax"})
        Bind(*this, std::string("FMFrmSignNon_") + kind + "_OnClick", OnKindClick);
    Bind(*this, "FMFrmSignNon_SelectCertificate", OnCertificateChosen);
    Bind(*this, "FMFrmSignNon_SelectCertificate2", OnPinChecked);
    Bind(*this, "FMFrmSignNon_Signature_not_generated", OnSignatureNotGenerated);
}

void TFormSignNon::OnShow(TUser& user) {
    TExecMain* executor = SessionExecutor(user);
    if (!executor || !user.Options)
        return;
    TExecMainState& state = user.ExecState;
    state.Operation = 0;
    state.CertificateSubject.clear();
    state.CertificateIssuer.clear();
    state.CertificateNextField.clear();
    executor->SignTree.reset();
    executor->SignTree = Te3_TreeViewServer::Create<TSignTree>(user, std::string());
    Out(user, "spbSign.Enabled", Variant(false));
    Out(user, "rbnSmart.Enabled", Variant(user.Options->SmartCardAllowed()));
    Out(user, "rbnSoft.Enabled", Variant(user.Options->SoftCertificateAllowed()));
    executor->SignTree->ShowSignFile(std::string());
    Out(user, "rbnSmart.Checked", Variant(true));
    state.DocumentDialog = true;
}

void TFormSignNon::KindSwitch(TUser& user, int kind) {
    if (kind < SignKindSmart || kind > SignKindFax)
        return;
    const TSignKindLayout layout = SignKindLayout(kind);
    Out(user, "lblDetails.Caption", Variant(KindDetailsCaption(user, Unit, kind)));
    Out(user, "pnlSign22.Visible", Variant(layout.CertificatePanel));
    Out(user, "pnlSign22.Top", Variant(layout.CertificatePanelTop));
    Out(user, "spbSignFile.Top", Variant(layout.FileButtonTop));
    Out(user, "spbSignFile.Left", Variant(layout.FileButtonLeft));
    Out(user, "spbSignFile.Visible", Variant(layout.FileButton));
    Out(user, "lblSignFile.Visible", Variant(layout.FileLabel));
    Out(user, "lblSignCert.Visible", Variant(layout.CertificateLabel));
    Out(user, "pnlSign2.Visible", Variant(!layout.TypedPanel));
    Callback(user, SignButtonRuleEvent);
}

void TFormSignNon::OnKindClick(TUser& user) {
    KindSwitch(user, SignKindOfControl(EventControl(user.CurrentEvent)));
}

void TFormSignNon::SignButtonRule(TUser& user) {
    Out(user, "spbSign.Enabled", Variant(CanSign(user)));
}

void TFormSignNon::OnSign(TUser& user) {
    TExecMainState& state = user.ExecState;
    if (!user.Options)
        return;
    if (!CanSign(user)) {
        CloseDialog(user);
        return;
    }
    const bool soft = user.GetInputBool("rbnSoft.Checked");
    state.PasswordEntry = soft;
    state.Operation = 10;
    user.Options->SigningActive = true;
    Out(user, "spbSign.Enabled", Variant(false));
    SendCertificateSettings(user, soft, user.GetInputStr("edtSignPin.Text"),
                            user.GetInputStr("lblSignFull.Caption"), false);
    Out(user, SignRemoteName("_GetCertificates"), Variant(0));
}

void TFormSignNon::OnCertificateChosen(TUser& user) {
    TExecMainState& state = user.ExecState;
    if (state.Operation == 10) {
        if (user.GetInputBool("ModalResult")) {
            if (state.CertificateIndex != -1 && !state.CertificateList.empty()) {
                SelectCertificateEntry(state);
                Out(user, SignRemoteName("CertIndex"), Variant(state.CertificateIndex));
                if (state.PasswordEntry)
                    Callback(user, "FMFrmMain_Sign_OnCheckPin");
                else
                    Out(user, SignRemoteName("_CheckPin"), Variant(std::string()));
            }
        } else {
            CloseDialog(user);
            user.ShowMessage("FM3SignNon.ShowMessage.1", "Warning", 3,
                             "FMFrmSignApp_Signature_not_generated", "&OK", "0",
                             "The signature could not be generated");
        }
    }
    if (state.CertificateDialog)
        Out(user, "FMFrmCert._Free", Variant(std::string()));
}

void TFormSignNon::OnPinChecked(TUser& user) {
    TExecMainState& state = user.ExecState;
    TExecMain* executor = SessionExecutor(user);
    // Only the result of the attempt that Sign started counts.
    if (!executor || state.Operation != 10)
        return;
    if (state.PinResult != 0) {
        Out(user, "spbSign.Enabled", Variant(true));
        return;
    }
    CloseDialog(user);
    state.FirstPass = false;
    executor->GenerateAndSign(user);
}

void TFormSignNon::OnSignatureNotGenerated(TUser& user) {
    Out(user, "spbSign.Enabled", Variant(true));
}

void TFormSignNon::OnChooseFile(TUser& user) {
    TSignTree* tree = Tree(user);
    if (!tree)
        return;
    const std::string current = user.GetInputStr("lblSignFull.Caption");
    if (!Trim(current).empty())
        tree->ShowSignFile(std::string());
    else
        OpenSignFileDialog(user, user.GetInputBool("rbnSoft.Checked"), current,
                           "FMFrmSignNon_spbSignFile2_OnClick");
    Callback(user, SignButtonRuleEvent);
}

void TFormSignNon::OnFileChosen(TUser& user) {
    if (TSignTree* tree = Tree(user))
        TakeChosenSignFile(user, *tree);
}

void TFormSignNon::OnClose(TUser& user) {
    TExecMainState& state = user.ExecState;
    state.DocumentDialog = false;
    if (state.Operation == 2) {
        if (user.FormList)
            user.FormList->ShowItemsSelected(
                user.DictionaryWord("FM3SignNon.Message.1", "Generating PDFs..."));
        if (TSignTree* tree = Tree(user))
            FillCapacities(*tree, *tree);
        Out(user, "FMFrmSignNon.ModalResult", Variant("1"));
    }
    Out(user, "Client._ProcessMessages", Variant(std::string()));
    Callback(user, "FMFrmSignNon_OnClose2");
}

void TFormSignNon::OnClose2(TUser& user) {
    TExecMain* executor = SessionExecutor(user);
    if (!executor || !executor->SignTree)
        return;
    // The tree goes with this step even when the executor's step fails.
    const std::unique_ptr<TSignTree> tree = std::move(executor->SignTree);
    SaveSignatories(*tree, [executor, &user](const std::string& internalFile) {
        executor->ApplySignatories(user, internalFile);
    });
}

} // namespace eqir
