#pragma once
/// The small modal dialogs of the main window: the folder picker, the one-field copy, rename and
/// description dialog, the confirmation before sending and the save-as-template dialog. They
/// keep no state of their own: everything lives in the session's settings, file grid, executor
/// state, DialogMode and DialogFolderTree.

#include "server/session/server_form.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

class TUser;

/// DialogMode values of the copy dialog.
inline constexpr std::int32_t CopyDialogCopy = 11;
inline constexpr std::int32_t CopyDialogProperties = 12;
inline constexpr std::int32_t CopyDialogRename = 13;
/// The longest template description the copy dialog takes.
inline constexpr int TemplateDescriptionLength = 128;

/// TransmissionKind values of the before-send dialog.
inline constexpr std::int32_t SendToServer = 3;
inline constexpr std::int32_t SaveToCdr = 4;
/// SendRoute of a package taken from a CD-R.
inline constexpr std::int32_t RouteFromCdr = 4;

/// The notice shown when the server sends by itself and the sending means cannot be chosen.
inline constexpr const char* SendOptionUnavailableText = "Opção de envio indisponível";
/// The notice when Continue is pressed before a certificate file was chosen.
inline constexpr const char* CertificateFileMissingText =
    "É necessário selecionar algum arquivo de certificado";

/// The folder part of a client path ("C:\certs\a.p12" -> "C:\certs"); both "\" and "/"
/// separate. Empty when the path names no folder.
std::string ClientPathFolder(std::string_view path);
/// The bare file name of a client path ("C:\certs\a.p12" -> "a.p12").
std::string ClientPathName(std::string_view path);

/// The folder picker "FMFrmFolders": moving applications and converting one to a template.
class TFormFolders : public TServerForm {
public:
    TFormFolders();

    /// The tree "tvMove": template folders for a template row or a conversion, else the
    /// user's folders.
    static void OnCreate(TUser& session);
    static void OnDestroy(TUser& session);
    static void OnShow(TUser& session);
    /// The grid's TargetFolder := the selected folder; 0 (no move) without one.
    static void OnOK(TUser& session);
};

/// The one-field dialog "FMFrmCopy": a new name (mode 11), a template's description (12), a
/// new user reference (13). The text travels in the executor's DialogText.
class TFormCopy : public TServerForm {
public:
    TFormCopy();

    static void OnShow(TUser& session);
    static void OnKeyDown(TUser& session);
    static void OnReferenceChange(TUser& session);
    /// DialogText := the trimmed text, ModalResult 1. A blank name or reference (modes 11 and
    /// 13) is refused: the button is disabled again and the dialog stays open.
    static void OnOK(TUser& session);
};

/// The confirmation before an application is sent, "FMFrmWarn".
class TFormWarn : public TServerForm {
public:
    TFormWarn();

    static void OnShow(TUser& session);
    /// The warning text for the executor's TransmissionKind and the database in use.
    static std::string WarningText(TUser& session);
    /// Sends the warning text and the signing panel's visibility.
    static void ShowWarningText(TUser& session);
    static void OnContinue(TUser& session);
    static void OnStop(TUser& session);
    static void OnServerClick(TUser& session);
    static void OnCdrClick(TUser& session);
    /// Asks the client for a certificate file, or forgets it when the smart card is chosen.
    static void OnSoftClick(TUser& session);
    static void OnSignFileClick(TUser& session);
    /// The client's file dialog answered: a chosen file is kept as the client's path text.
    static void OnCertificateChosen(TUser& session);
};

/// The save-as-template dialog "FormSaveAs": template folder and description.
class TFormSaveAs : public TServerForm {
public:
    TFormSaveAs();

    static void OnShow(TUser& session);
    static void OnClose(TUser& session);
    static void OnRefNoExit(TUser& session);
    static void OnKeyDown(TUser& session);
    static void OnSave(TUser& session);
};

} // namespace eqir
