/*
 * Holds helpers the application and document signing dialogs share: event binding for user
 * sessions, output shortcuts, kind lookups and layouts, the executor's tree, the certificate
 * choice and the signature file. State lives in the session's ExecState and the executor's
 * SignTree; helpers read the current request's inputs and queue outputs. A chosen certificate goes
 * from AnswerCertificateChoice through SelectCertificateEntry to the PIN check. A signature file
 * goes from ClearOrChooseSignFile through OpenSignFileDialog to the client, and its answer through
 * TakeChosenSignFile and SignFileCopyPath to an upload into the work folder.
 */
#include "filing/screens/sign_dialog_shared.h"

#include "app/session/user.h"
#include "filing/executor/exec_main.h"
#include "filing/screens/certificate_chooser.h"
#include "filing/sign/sign_remote_face.h"
#include "filing/signatories/sign_tree.h"
#include "filing/signatories/signatory_edit.h"
#include "foundation/string_utils.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "server/session/server_form.h"

#include <array>
#include <cctype>
#include <memory>

namespace eqir {

namespace {

// Position plus one is the kind: "Smart" at 0 is SignKindSmart (1), "Fax" at 3 is SignKindFax (4).
constexpr std::array<const char*, 4> KindWords = {"Smart", "Soft", "Alpha", "Fax"};

// Indexed by kind minus one, in the same order as KindWords.
constexpr std::array<const char*, 4> DetailsTexts = {
    "Smart card details:", "Soft certificate details:", "Text signature details:",
    "Facsimile signature details:"};

/// Files of the package in the work folder that a chosen file must never take the name of.
constexpr std::array<const char*, 7> PackageFileNames = {
    "internal.xml", "package-data.xml",        "pkgheader.xml",
    "request.xml",  "uk-domestic-request.xml", "np-domestic-request.xml",
    "sign.xml"};

// Sends the property to the signing component under its remote name.
void SignProperty(TUser& user, const char* name, Variant value) {
    user.AddOutput(SignRemoteName(name), std::move(value));
}

bool IsPackageFileName(const std::string& name) {
    for (const char* reserved : PackageFileNames)
        if (SameText(name, reserved))
            return true;
    // PCT packages name their data and request files after the package.
    const std::string lower = LowerCase(name);
    // Lower-casing first lets "X-PKDA.XML" match the suffix too.
    return EndsText("-pkda.xml", lower) || EndsText("-requ.xml", lower) ||
           EndsText("-pkgh.xml", lower);
}

/// A client name that cannot be named on the server or in a client command.
bool IsUnusableClientName(std::string_view name) {
    // "<|>" is refused, together with blank names.
    if (Trim(name).empty() || name.find("<|>") != std::string_view::npos)
        return true;
    // Any byte below space, NUL included, makes the name unusable.
    for (char c : name)
        if (static_cast<unsigned char>(c) < ' ')
            return true;
    return false;
}

// Keeps at most `limit` letters and digits in order: "p-1!2" becomes "p12".
std::string Alphanumerics(std::string_view text, std::size_t limit) {
    std::string kept;
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) && kept.size() < limit)
            kept += c;
    return kept;
}

} // namespace

void BindSignEvent(TServerForm& form, std::string_view event, void (*handler)(TUser&)) {
    // Events from sessions that are not TUser reach no handler.
    form.RegisterHandler(event, [handler](TServerUser& session) {
        if (auto* user = dynamic_cast<TUser*>(&session))
            handler(*user);
    });
}

void IgnoreSignEvent(TUser&) {}

void SignOut(TUser& user, const std::string& name, Variant value) {
    user.AddOutput(name, std::move(value));
}

void SignCallback(TUser& user, const char* event) {
    SignOut(user, "Client._Callback", Variant(event));
}

int SignKindOfControl(std::string_view controlName) {
    // A name of three characters or fewer has no kind word.
    if (controlName.size() <= 3)
        return 0;
    // "rbnFax" leaves "Fax", giving 4.
    const std::string_view word = controlName.substr(3);
    for (std::size_t i = 0; i < KindWords.size(); ++i)
        if (SameText(word, KindWords[i]))
            return static_cast<int>(i) + 1;
    return 0;
}

std::string EventControl(std::string_view eventName) {
    // Taking the first and last underscore keeps a control name with underscores whole:
    // "FMFrmSignApp_FrmL_Sign_EndFormCert" gives "FrmL_Sign".
    const std::size_t first = eventName.find('_');
    const std::size_t last = eventName.rfind('_');
    // One underscore, or two adjacent ones, leave no control part.
    if (first == std::string_view::npos || last <= first + 1)
        return {};
    return std::string(eventName.substr(first + 1, last - first - 1));
}

TSignKindLayout SignKindLayout(int kind) {
    TSignKindLayout layout;
    layout.CertificatePanel = kind == SignKindSmart || kind == SignKindSoft;
    // Only the soft certificate moves the PIN panel down, to 31; the facsimile moves the file
    // button to 39 and 129.
    layout.CertificatePanelTop = kind == SignKindSoft ? 31 : 0;
    layout.FileButtonTop = kind == SignKindFax ? 39 : 6;
    layout.FileButtonLeft = kind == SignKindFax ? 129 : 2;
    layout.FileButton = kind == SignKindSoft || kind == SignKindFax;
    layout.FileLabel = kind == SignKindFax;
    layout.CertificateLabel = kind == SignKindSoft;
    layout.TypedPanel = kind == SignKindAlpha;
    return layout;
}

std::string KindDetailsCaption(TUser& user, const std::string& unit, int kind) {
    if (kind < SignKindSmart || kind > SignKindFax)
        return {};
    // Kind 3 looks up "<unit>.lblDetails.Caption.3", falling back to "Text signature details:".
    return user.DictionaryWord(unit + ".lblDetails.Caption." + IntToStr(kind),
                               DetailsTexts[static_cast<std::size_t>(kind - 1)]);
}

std::string DeviceNote(std::string_view certificateList) {
    const std::vector<std::string> entries = CertificateEntries(certificateList);
    // A list with no entries, or an empty field 4, gives NoDeviceNote.
    const std::string note = entries.empty() ? std::string() : CertificateField(entries[0], 4);
    return note.empty() ? std::string(NoDeviceNote) : note;
}

TExecMain* SessionExecutor(TUser& user) {
    return dynamic_cast<TExecMain*>(user.Executor.get());
}

TSignTree* SessionSignTree(TUser& user) {
    TExecMain* executor = SessionExecutor(user);
    return executor ? executor->SignTree.get() : nullptr;
}

void StartSignTree(TUser& user, TExecMain& executor, const std::string& treeControl) {
    TExecMainState& state = user.ExecState;
    state.Operation = 0;
    state.CertificateSubject.clear();
    state.CertificateIssuer.clear();
    state.CertificateNextField.clear();
    // The old tree is destroyed before the new one is built on the same control.
    executor.SignTree.reset();
    executor.SignTree = Te3_TreeViewServer::Create<TSignTree>(user, treeControl);
}

void ShowKindFileControls(TUser& user, const TSignKindLayout& layout) {
    SignOut(user, "spbSignFile.Top", Variant(layout.FileButtonTop));
    SignOut(user, "spbSignFile.Left", Variant(layout.FileButtonLeft));
    SignOut(user, "spbSignFile.Visible", Variant(layout.FileButton));
    SignOut(user, "lblSignFile.Visible", Variant(layout.FileLabel));
    SignOut(user, "lblSignCert.Visible", Variant(layout.CertificateLabel));
}

void AnswerCertificateChoice(TUser& user, void (*cancelled)(TUser&)) {
    TExecMainState& state = user.ExecState;
    // Answers outside a certificate attempt (Operation 10) only free the dialog.
    if (state.Operation == 10) {
        if (user.GetInputBool("ModalResult")) {
            // Without a chosen index or a list nothing more is sent.
            if (state.CertificateIndex != -1 && !state.CertificateList.empty()) {
                SelectCertificateEntry(state);
                SignOut(user, SignRemoteName("CertIndex"), Variant(state.CertificateIndex));
                // A password (soft certificate) is checked by the server event
                // "FMFrmMain_Sign_OnCheckPin"; a smart card's PIN by the component's _CheckPin.
                if (state.PasswordEntry)
                    SignCallback(user, "FMFrmMain_Sign_OnCheckPin");
                else
                    SignOut(user, SignRemoteName("_CheckPin"), Variant(std::string()));
            }
        } else {
            cancelled(user);
        }
    }
    // Freed whenever the certificate dialog is flagged open, whatever the operation.
    if (state.CertificateDialog)
        SignOut(user, "FMFrmCert._Free", Variant(std::string()));
}

void SaveSessionSignatories(TUser& user) {
    TExecMain* executor = SessionExecutor(user);
    if (!executor || !executor->SignTree)
        return;
    // Held locally, the tree is destroyed when the function ends, however SaveSignatories ends.
    const std::unique_ptr<TSignTree> tree = std::move(executor->SignTree);
    SaveSignatories(*tree, [executor, &user](const std::string& internalFile) {
        executor->ApplySignatories(user, internalFile);
    });
}

void SelectCertificateEntry(TExecMainState& state) {
    if (state.CertificateIndex == -1 || state.CertificateList.empty())
        return;
    const std::string index = IntToStr(state.CertificateIndex);
    for (const std::string& entry : CertificateEntries(state.CertificateList)) {
        // Index 2 matches an entry whose first field is " 2".
        if (Trim(CertificateField(entry, 0)) != index)
            continue;
        state.CertificateSubject = CertificateField(entry, 2);
        state.CertificateIssuer = CertificateField(entry, 3);
        state.CertificateNextField = CertificateField(entry, 4);
        return;
    }
}

void SendCertificateSettings(TUser& user, bool soft, const std::string& pin,
                             const std::string& keyFile, bool testPassword) {
    SignProperty(user, "SecurityPinLevel", Variant(1));
    SignProperty(user, "SecurityPin", Variant(pin));
    SignProperty(user, "SecurityPassword", Variant(pin));
    // A soft certificate gets password level 0, password entry and its key file; a smart card gets
    // level 1 and no key file.
    SignProperty(user, "SecurityPasswordLevel", Variant(soft ? 0 : 1));
    SignProperty(user, "EnterSecurityPassword", Variant(soft));
    SignProperty(user, "SoftwareKeyFileName", Variant(soft ? keyFile : std::string()));
    SignProperty(user, "SoftwareSecurity", Variant(soft));
    if (!soft && testPassword)
        SignProperty(user, "_TestPassword", Variant(std::string()));
}

void OpenSignFileDialog(TUser& user, bool soft, const std::string& currentFile,
                        const std::string& exitEvent) {
    // The dialog component is created first; the property outputs that follow are set on it.
    user.AddOutput("Client._Create", Variant::Array({Variant("Te3_OpenDialog"), Variant("nil"),
                                                     Variant("OpenDialog")}));
    if (soft) {
        user.AddOutput("OpenDialog.DefaultExt", Variant("p12"));
        user.AddOutput("OpenDialog.Filter",
                       Variant("Pkcs12 files (*.p12)|*.p12|Pfx files (*.pfx)|*.pfx"));
    } else {
        user.AddOutput("OpenDialog.DefaultExt", Variant("TIF"));
        user.AddOutput("OpenDialog.Filter",
                       Variant("TIFF files (*.tif)|*.tif|Jpeg files (*.jpg)|*.jpg"));
    }
    // Reads the folder TakeChosenSignFile stores; empty without options.
    user.AddOutput("OpenDialog.InitialDir",
                   Variant(user.Options ? user.Options->ReadUserValue("WorkDirAttach") : ""));
    user.AddOutput("OpenDialog.FileName", Variant(currentFile));
    // Executes the dialog with the exit event its answer comes back as.
    user.AddOutput("OpenDialog._ExecuteVerify", Variant(exitEvent));
}

void ClearOrChooseSignFile(TUser& user, TSignTree& tree, const std::string& exitEvent) {
    const std::string current = user.GetInputStr("lblSignFull.Caption");
    // A file already shown is cleared instead of choosing another, so the button toggles.
    if (!Trim(current).empty())
        tree.ShowSignFile(std::string());
    else
        OpenSignFileDialog(user, user.GetInputBool("rbnSoft.Checked"), current, exitEvent);
}

std::string SignFileCopyPath(const std::string& folder, std::string_view clientPath) {
    if (folder.empty() || IsUnusableClientName(clientPath))
        return {};
    const std::string name = ClientExtractFileName(clientPath);
    const std::size_t dot = name.rfind('.');
    // Without a dot the whole name is the stem and the extension is empty.
    const std::string stem = name.substr(0, dot);
    const std::string extension =
        dot == std::string::npos
            ? std::string()
            : Alphanumerics(std::string_view(name).substr(dot + 1), MaxCopyExtensionLength);
    // Nothing usable is left, for example ". ".
    if (Trim(stem).empty() && extension.empty())
        return {};
    const std::string base = ToIdentifierChars(stem.substr(0, MaxCopyStemLength));
    const std::string suffix = extension.empty() ? std::string() : "." + extension;
    // Tries 10000 names: "my_sign.tif", then "my_sign_1.tif" up to "_9999".
    for (int counter = 0; counter <= MaxCopyCounter; ++counter) {
        const std::string candidate =
            base + (counter == 0 ? std::string() : "_" + IntToStr(counter)) + suffix;
        if (!IsPackageFileName(candidate) && !FindFileAnyCase(folder, candidate))
            return JoinPath(folder, candidate);
    }
    return {};
}

bool TakeChosenSignFile(TUser& user, TSignTree& tree) {
    // A cancelled dialog, or a session without options, takes nothing.
    if (!user.GetInputBool("ModalResult") || !user.Options)
        return false;
    const std::string chosen = user.GetInputStr("Files");
    const std::string copy = SignFileCopyPath(user.Options->WorkFolder, chosen);
    if (copy.empty()) {
        // A refused file is logged by its client file name only.
        user.Log(1, "Chosen signature file refused", ClientExtractFileName(chosen));
        return false;
    }
    if (user.Options->GetUserFlag("RememberLastUsed"))
        user.Options->WriteUserValue("WorkDirAttach", ClientExtractFilePath(chosen));
    tree.ShowSignFile(chosen, copy);
    // The client uploads the chosen file to the copy's server path.
    user.AddOutput("Client._SendFile",
                   Variant::Array({Variant(chosen), Variant(copy), Variant(std::string())}));
    return true;
}

} // namespace eqir
