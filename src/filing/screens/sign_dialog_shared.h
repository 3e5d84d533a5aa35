#pragma once
/// What the application and the document signing dialogs share: the signature kind of a
/// radio button, what each kind shows, the certificate the user chose from the executor's
/// list, the signing component's settings for one certificate attempt, and the file dialog
/// with the server copy of the file chosen in it.

#include <cstddef>
#include <string>
#include <string_view>

namespace eqir {

class TExecMain;
class TServerForm;
class TSignTree;
class TUser;
class Variant;
struct TExecMainState;

/// Registers a handler of the dialog's event that runs for a user session only.
void BindSignEvent(TServerForm& form, std::string_view event, void (*handler)(TUser&));
/// The handler of an event the dialog takes and does nothing with.
void IgnoreSignEvent(TUser& user);
void SignOut(TUser& user, const std::string& name, Variant value);
/// Asks the client to send `event` back.
void SignCallback(TUser& user, const char* event);

/// Signature kinds by the position of their word in " Smart Soft Alpha Fax"; the signing
/// component receives them as "Tipo". 0 is no kind.
inline constexpr int SignKindSmart = 1;
inline constexpr int SignKindSoft = 2;
inline constexpr int SignKindAlpha = 3;
inline constexpr int SignKindFax = 4;

/// The text of the device note when the certificate list names no device.
inline constexpr const char* NoDeviceNote = "Nenhum Dispositivo Digital Detectado.";

/// The kind of a radio button: its name without the first three characters as a kind word,
/// in any case ("rbnSoft" is 2); 0 for any other name.
int SignKindOfControl(std::string_view controlName);
/// The control of an event "<form>_<control>_<event>"; empty when the name has no such part.
std::string EventControl(std::string_view eventName);

/// What the kind switch shows for one kind.
struct TSignKindLayout {
    /// "pnlSign22": PIN or password, for the smart card and the soft certificate.
    bool CertificatePanel = false;
    int CertificatePanelTop = 0;
    int FileButtonTop = 6;
    int FileButtonLeft = 2;
    /// "spbSignFile": the soft certificate's file or the facsimile image.
    bool FileButton = false;
    /// "lblSignFile": the facsimile's file name.
    bool FileLabel = false;
    /// "lblSignCert": the certificate file's caption.
    bool CertificateLabel = false;
    /// "pnlSign1": the typed signature.
    bool TypedPanel = false;
};
TSignKindLayout SignKindLayout(int kind);
/// "Smart card details:", "Soft certificate details:", "Text signature details:" or
/// "Facsimile signature details:", translated by `unit` + ".lblDetails.Caption." + kind.
std::string KindDetailsCaption(TUser& user, const std::string& unit, int kind);
/// The device note of a certificate list: field 4 of its first entry, else NoDeviceNote.
std::string DeviceNote(std::string_view certificateList);

/// The session's command executor; null when the session has none.
TExecMain* SessionExecutor(TUser& user);
/// The executor's signatory tree; null without executor or tree.
TSignTree* SessionSignTree(TUser& user);

/// A fresh signatory tree on control `treeControl` for a dialog being shown: no operation
/// and no chosen certificate yet, and a tree a dialog the client never closed held is given
/// up first.
void StartSignTree(TUser& user, TExecMain& executor, const std::string& treeControl);
/// The five file controls of a kind's layout: the file button's place and visibility and the
/// file and certificate captions.
void ShowKindFileControls(TUser& user, const TSignKindLayout& layout);

/// The certificate dialog's answer: for this dialog's attempt (operation 10) a chosen entry is
/// taken and its PIN checked, a cancel runs `cancelled`; the certificate dialog is freed when
/// it is open.
void AnswerCertificateChoice(TUser& user, void (*cancelled)(TUser&));

/// The executor's tree is handed over to the executor and saved; the tree goes with this
/// step even when the executor's step fails.
void SaveSessionSignatories(TUser& user);

/// The chosen certificate: fields 2, 3 and 4 of the list's entry whose first field (trimmed)
/// is the certificate index become subject, issuer and further field. Nothing when the index
/// is -1, the list is empty or no entry carries the index.
void SelectCertificateEntry(TExecMainState& state);

/// The signing component's settings for one certificate attempt with the typed PIN or
/// password: a soft certificate reads the key file, a smart card its token (and with
/// `testPassword` tests the PIN first).
void SendCertificateSettings(TUser& user, bool soft, const std::string& pin,
                             const std::string& keyFile, bool testPassword);

/// Opens the client's file dialog for a soft certificate or a facsimile image; its answer
/// comes as `exitEvent`.
void OpenSignFileDialog(TUser& user, bool soft, const std::string& currentFile,
                        const std::string& exitEvent);
/// The file button: a chosen file is taken off again, else the file dialog opens for the
/// checked kind.
void ClearOrChooseSignFile(TUser& user, TSignTree& tree, const std::string& exitEvent);

/// Longest identifier stem of a server copy: with the counter and the extension the name
/// stays far below the 255 bytes a file name may hold.
inline constexpr std::size_t MaxCopyStemLength = 120;
inline constexpr std::size_t MaxCopyExtensionLength = 16;
/// Counters tried before a copy name is given up.
inline constexpr int MaxCopyCounter = 9999;

/// The server copy of a client file in `folder`: the base name (split as a client path, less
/// its extension) in identifier characters, then nothing, "_1", "_2" ... until no file of that
/// name exists in any case and it is none of the package's own files, then the extension's
/// letters and digits. Empty when the client name is unusable (empty, NUL, control
/// characters, a list separator) or no counter is free.
std::string SignFileCopyPath(const std::string& folder, std::string_view clientPath);

/// The client's answer of the file dialog (INPUT "ModalResult", "Files"): the folder is
/// remembered when the user wants it, the copy's name goes into the tree's file captions and
/// the client uploads the file into the work folder. False when nothing was taken.
bool TakeChosenSignFile(TUser& user, TSignTree& tree);

} // namespace eqir
