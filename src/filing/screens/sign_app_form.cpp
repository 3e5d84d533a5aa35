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

constexpr const char* Unit = "FM3SignApp";
constexpr const char* SignButtonRuleEvent = "FMFrmSignApp_edtSignName_OnChange";
constexpr const char* NotGeneratedEvent = "FMFrmSignApp_Signature_not_generated";
/// The FormAppl whose form-editing application shows no progress box of ours.
constexpr std::int32_t PctFormAppl = 3;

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

TSignTree* Tree(TUser& user) {
    TExecMain* executor = SessionExecutor(user);
    return executor ? executor->SignTree.get() : nullptr;
}

bool Trimmed(TUser& user, const char* name) {
    return !Trim(user.GetInputStr(name)).empty();
}

void StatusText(TUser& user, const std::string& text) {
    if (user.FormList)
        user.FormList->ShowItemsSelected(text);
}

/// The client temp folder's files of the package, when that folder is one of this session's
/// own: a folder of the client's machine is nothing the server may delete in.
void DeleteClientTempFiles(TUser& user, const std::string& clientTemp, const std::string& stem) {
    if (stem.empty() || clientTemp.empty() || user.TempDir.empty())
        return;
    if (stem.find_first_of("*?") != std::string::npos)
        return;
    if (!IsPathInside(ExcludeTrailingPathDelimiter(user.TempDir), clientTemp))
        return;
    DeleteFilesInFolder(clientTemp, stem + ".*");
}

/// The package's name stem: a path is reduced to its file name without extension.
std::string PackageStem(const std::string& baseName) {
    if (baseName.find_first_of("/\\") == std::string::npos)
        return SafeFileComponent(baseName);
    const std::string name = SafeFileComponent(ClientExtractFileName(baseName));
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

} // namespace

TFormSignApp::TFormSignApp() {
    Bind(*this, "FMFrmSignApp_OnShow", OnShow);
    Bind(*this, "FMFrmSignApp_OnClose", OnClose);
    Bind(*this, "FMFrmSignApp_OnClose2", OnClose2);
    Bind(*this, "FMFrmSignApp_OnClose3", OnClose3);
    Bind(*this, "FMFrmSignApp_OnCreate", Nothing);
    Bind(*this, "FMFrmSignApp_OnDestroy", Nothing);
    Bind(*this, "FMFrmSignApp_spbSign_OnClick", OnSign);
    Bind(*this, "FMFrmSignApp_spbSignRemove_OnClick", OnRemoveAnswer);
    for (const char* edit : {"edtAppName", "edtCompany", "edtSignature", "edtSignPin"})
        Bind(*this, std::string("FMFrmSignApp_") + edit + "_OnChange",
             [](TUser& user) { Callback(user, SignButtonRuleEvent); });
    Bind(*this, SignButtonRuleEvent, SignButtonRule);
    Bind(*this, "FMFrmSignApp_edtSignature_OnEnter", OnSignatureEnter);
    Bind(*this, "FMFrmSignApp_spbSignFile_OnClick", OnChooseFile);
    Bind(*this, "FMFrmSignApp_spbSignFile2_OnClick", OnFileChosen);
    Bind(*this, "FMFrmSignApp_rbnSmart_OnClick", OnKindClick);
    Bind(*this, "FMFrmSignApp_rbnSoft_OnClick", OnKindClick);
    Bind(*this, "FMFrmSignApp_FrmL_Sign_EndFormCert", OnCertificateChosen);
    Bind(*this, NotGeneratedEvent, OnSignatureNotGenerated);
    Bind(*this, "FMFrmSignApp_cbxCompany_OnClick", Nothing);
    Bind(*this, "FMFrmSignApp_spbAtualizar_OnClick", OnRefreshReader);
}

void TFormSignApp::OnShow(TUser& user) {
    TExecMain* executor = SessionExecutor(user);
    if (!executor || !user.Options)
        return;
    TExecMainState& state = user.ExecState;
    const std::string stem = PackageStem(state.PackageBaseName);
    DeleteClientTempFiles(user, state.ClientTempDir, stem);
    Out(user, SignRemoteName("tempName"),
        Variant(ClientJoinPath(state.ClientTempDir, stem + ".tmp")));

    state.PasswordEntry = false;
    state.CertificateList.clear();
    Out(user, SignRemoteName("SoftwareSecurity"), Variant(false));
    Out(user, SignRemoteName("_OpenScard"), Variant(std::string()));
    Out(user, SignRemoteName("AtivaScard"), Variant(true));

    state.Operation = 0;
    state.CertificateSubject.clear();
    state.CertificateIssuer.clear();
    state.CertificateNextField.clear();

    // A dialog the client never closed gives its tree up first.
    executor->SignTree.reset();
    executor->SignTree = Te3_TreeViewServer::Create<TSignTree>(user, SignTreeControl);

    Out(user, "spbSign.Enabled", Variant(false));
    Out(user, "rbnSmart.Visible", Variant(user.Options->SmartCardAllowed()));
    Out(user, "rbnAlpha.Visible", Variant(false));
    Out(user, "rbnFax.Visible", Variant(false));
    Out(user, "rbnSoft.Visible", Variant(user.Options->SoftCertificateAllowed()));
    Out(user, "spbSign.Enabled", Variant(true));
}

void TFormSignApp::KindSwitch(TUser& user, int kind) {
    if (kind < SignKindSmart || kind > SignKindFax || !user.Options)
        return;
    const TSignKindLayout layout = SignKindLayout(kind);
    const bool soft = kind == SignKindSoft;
    const bool fax = kind == SignKindFax;
    Out(user, SignRemoteName("Tipo"), Variant(kind));
    Out(user, "lblDetails.Caption", Variant(KindDetailsCaption(user, Unit, kind)));
    Out(user, "pnlSign22.Top", Variant(layout.CertificatePanelTop));
    Out(user, "pnlSign22.Visible", Variant(layout.CertificatePanel));
    Out(user, "spbSignFile.Top", Variant(layout.FileButtonTop));
    Out(user, "spbSignFile.Left", Variant(layout.FileButtonLeft));
    Out(user, "spbSignFile.Visible", Variant(layout.FileButton));
    Out(user, "lblSignFile.Visible", Variant(layout.FileLabel));
    Out(user, "lblSignCert.Visible", Variant(layout.CertificateLabel));
    Out(user, "pnlSign11.Parent", Variant(fax ? "pnlSign2" : "pnlSign1"));
    Out(user, "pnlSign11.Top", Variant(fax ? 2 : 36));
    Out(user, "pnlSign1.Visible", Variant(layout.TypedPanel));
    Out(user, "pnlSign2.Visible", Variant(!layout.TypedPanel));
    Callback(user, SignButtonRuleEvent);
    Out(user, "lblSignName.Visible", Variant(!layout.TypedPanel));
    Out(user, "edtSignName.Visible", Variant(!layout.TypedPanel));
    Out(user, "edtSignPin.Visible", Variant(soft));
    Out(user, "lblSignPin.Visible", Variant(soft));
    Out(user, "lblSignNotes.Visible", Variant(!soft));
    Out(user, "spbAtualizar.Visible", Variant(!soft));
    if (soft) {
        Out(user, "edtSignPin.Text", Variant(std::string()));
        Out(user, "lblSignNotes.Caption", Variant(std::string()));
        return;
    }
    Out(user, "edtSignPin.Text", Variant(user.Options->PinPlaceholder));
    Out(user, SignRemoteName("_GetCertificates"), Variant(0));
    // The list the client answers with arrives later: the note shows the one held now.
    Out(user, "lblSignNotes.Caption", Variant(DeviceNote(user.ExecState.CertificateList)));
}

void TFormSignApp::OnKindClick(TUser& user) {
    KindSwitch(user, SignKindOfControl(EventControl(user.CurrentEvent)));
}

void TFormSignApp::SignButtonRule(TUser& user) {
    TSignTree* tree = Tree(user);
    if (!tree)
        return;
    bool enabled = true;
    if (!tree->Selected || tree->Selected->GetLevel() != 2) {
        const bool alpha = user.GetInputBool("rbnAlpha.Checked");
        bool entered = user.GetInputBool("pnlSign22.Visible")
                           ? Trimmed(user, "edtSignPin.Text")
                           : Trimmed(user, "edtSignName.Text") || alpha;
        if (alpha) {
            const std::string signature = Trim(user.GetInputStr("edtSignature.Text"));
            entered = entered && !signature.empty() && signature != EmptyTypedSignature;
        }
        const Te3_TreeNodeServer* group = TSignTree::GroupOf(tree->Selected);
        const bool representative = group && IsRepresentativeGroup(group->Text);
        if (!representative && user.GetInputBool("edtAppName.Enabled"))
            enabled = entered && Trimmed(user, "edtAppName.Text");
        else if (user.GetInputBool("edtCompany.Visible") && representative)
            enabled = entered && Trimmed(user, "edtCompany.Text");
        else
            enabled = entered;
    }
    Out(user, "spbSign.Enabled", Variant(enabled));
}

void TFormSignApp::OnSign(TUser& user) {
    TSignTree* tree = Tree(user);
    if (!tree || !tree->Selected || !user.Options)
        return;
    TExecMainState& state = user.ExecState;
    const bool click = !user.GetInputStr("Sender").empty();
    // While a certificate attempt runs only the PIN check's repeated click gets through.
    if (tree->Busy && click)
        return;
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
    for (int type = 0; type < 4; ++type)
        if (user.GetInputBool(std::string(Buttons[type]) + ".Checked"))
            kind = type;
    // Without a kind the record's own would sign, unchecked.
    if (kind < 0)
        return;
    const bool smart = kind == SignSmartCard;
    const bool soft = kind == SignSoftCertificate;
    const std::string keyFile = user.GetInputStr("lblSignFull.Caption");
    const bool certificate = smart || (soft && !keyFile.empty());
    if (click && certificate) {
        Out(user, "lblSignNotes.Visible", Variant(smart));
        Out(user, "spbAtualizar.Visible", Variant(smart));
        state.PasswordEntry = soft;
        SetSigningBusy(*tree, true);
        state.Operation = 10;
        user.Options->SigningActive = true;
        SendCertificateSettings(user, soft, user.GetInputStr("edtSignPin.Text"), keyFile, true);
        Out(user, SignRemoteName("_GetCertificates"), Variant(0));
        Callback(user, NotGeneratedEvent);
        return;
    }
    // A certificate signature is added only by the click the PIN check sends back.
    if (certificate && state.Operation != 10)
        return;
    AddSignatory(*tree);
}

void TFormSignApp::OnRemoveAnswer(TUser& user) {
    TSignTree* tree = Tree(user);
    if (!tree || tree->Busy || Trim(user.GetInputStr("ModalResult")) != "0")
        return;
    RemoveSelectedSignatory(*tree);
}

void TFormSignApp::OnSignatureEnter(TUser& user) {
    if (user.GetInputStr("edtSignature.Text") == EmptyTypedSignature)
        Out(user, "edtSignature.SelStart", Variant(1));
}

void TFormSignApp::OnChooseFile(TUser& user) {
    TSignTree* tree = Tree(user);
    if (!tree)
        return;
    const std::string current = user.GetInputStr("lblSignFull.Caption");
    if (!Trim(current).empty()) {
        tree->ShowSignFile(std::string());
        return;
    }
    OpenSignFileDialog(user, user.GetInputBool("rbnSoft.Checked"), current,
                       "FMFrmSignApp_spbSignFile2_OnClick");
}

void TFormSignApp::OnFileChosen(TUser& user) {
    if (TSignTree* tree = Tree(user))
        TakeChosenSignFile(user, *tree);
}

void TFormSignApp::OnCertificateChosen(TUser& user) {
    TExecMainState& state = user.ExecState;
    // Only the attempt this dialog started (operation 10) takes a choice.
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
            user.ShowMessage("FM3SignApp.ShowMessage.2", "Warning", 3, NotGeneratedEvent, "&OK",
                             "0", "The signature could not be generated");
        }
    }
    if (state.CertificateDialog)
        Out(user, "FMFrmCert._Free", Variant(std::string()));
}

void TFormSignApp::OnSignatureNotGenerated(TUser& user) {
    TExecMainState& state = user.ExecState;
    if (state.Operation == 2) {
        Out(user, "rbnSmart.Checked", Variant(!state.PasswordEntry));
        Out(user, "rbnSoft.Checked", Variant(state.PasswordEntry));
        return;
    }
    if (TSignTree* tree = Tree(user))
        SetSigningBusy(*tree, false);
    state.Operation = 0;
    state.PasswordEntry = false;
    state.CertificateList.clear();
    Out(user, SignRemoteName("SoftwareSecurity"), Variant(false));
}

void TFormSignApp::OnRefreshReader(TUser& user) {
    Out(user, "rbnSmart.Checked", Variant(false));
    Out(user, "rbnSmart.Checked", Variant(true));
}

void TFormSignApp::OnClose(TUser& user) {
    TSignTree* tree = Tree(user);
    if (!tree || !user.Options)
        return;
    TExecMainState& state = user.ExecState;
    if (user.GetInputBool("cbxBottom.Checked")) {
        static constexpr const char* Buttons[] = {"rbnSmart", "rbnAlpha", "rbnFax", "rbnSoft"};
        for (int type = 0; type < 4; ++type)
            if (user.GetInputBool(std::string(Buttons[type]) + ".Checked"))
                user.Options->SmartAlphaFax = type;
        user.Options->SaveUserSettings();
    }
    const std::string generating =
        user.DictionaryWord("FM3SignApp.Message.1", "Generating XMLs...");
    if (tree->Modified) {
        StatusText(user, generating);
        FillCapacities(*tree, *tree);
    }
    if (state.FormAppl != PctFormAppl) {
        std::string title = "Warning", buttons, check, text;
        user.TranslateMessageTexts({}, title, TranslateTitle, buttons, check, text);
        Out(user, "Client._ShowProgressInfo",
            Variant::Array({Variant(title),
                            Variant(user.DictionaryWord(
                                "FM3SignApp.SigningProgress",
                                "Please wait while signing takes place,||this may take a while")),
                            Variant(generating)}));
        state.ApplicationDialog = true;
    }
    Callback(user, "FMFrmSignApp_OnClose2");
}

void TFormSignApp::OnClose2(TUser& user) {
    TExecMain* executor = SessionExecutor(user);
    if (executor && executor->SignTree) {
        // The tree goes with this step even when the executor's step fails.
        const std::unique_ptr<TSignTree> tree = std::move(executor->SignTree);
        SaveSignatories(*tree, [executor, &user](const std::string& internalFile) {
            executor->ApplySignatories(user, internalFile);
        });
    }
    Callback(user, "FMFrmSignApp_OnClose3");
}

void TFormSignApp::OnClose3(TUser& user) {
    TExecMainState& state = user.ExecState;
    if (state.FormAppl == PctFormAppl)
        return;
    Out(user, "Client._HideProgressInfo", Variant(std::string()));
    state.ApplicationDialog = false;
    // The editor window the desktop program would restore has no desktop on this server.
}

} // namespace eqir
