#pragma once
/// The command executor of one file-manager session: the main window's commands on the
/// current grid row, the mass commands that run one of them over the selection one client
/// round trip per form, the status and stored-file routines its sequences share, and the
/// signing messages of form-editing applications. Its state is the session's
/// `TExecMainState`; the executor itself keeps only what the screens never read.

#include "app/services/exec_main.h"
#include "filing/package/sign_person.h"
#include "filing/signatories/sign_tree.h"
#include "server/grid/dg_data_list_server.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace eqir {

class TServerUser;
class TUser;
struct TXmlParseMessage;

/// A sub-folder of a DTD set and the names of its files.
struct TEntityFolder {
    std::string Name;
    std::unordered_set<std::string> Files;
};

/// Command codes (the privilege ids of the workflow, and menu codes that are no privileges).
namespace ExecCode {
inline constexpr std::int32_t NewDraft = 20311;
inline constexpr std::int32_t EditDraft = 20312;
inline constexpr std::int32_t ToReadyToSign = 20315;
inline constexpr std::int32_t ToDraft = 20321;
inline constexpr std::int32_t Sign = 20324;
inline constexpr std::int32_t RemoveSignatures = 20325;
inline constexpr std::int32_t ToReadyToSend = 20326;
inline constexpr std::int32_t BackToReadyToSign = 20327;
inline constexpr std::int32_t Send = 20330;
inline constexpr std::int32_t ViewSent = 20331;
inline constexpr std::int32_t EditTemplate = 20342;
inline constexpr std::int32_t DeleteForGood = 20391;
inline constexpr std::int32_t Copy = 20392;
inline constexpr std::int32_t Properties = 20393;
inline constexpr std::int32_t Rename = 20394;
inline constexpr std::int32_t Move = 20395;
inline constexpr std::int32_t ViewAttachments = 20396;
inline constexpr std::int32_t ConvertToTemplate = 20398;
inline constexpr std::int32_t SignAndSend = 20399;
} // namespace ExecCode

/// File kinds of the files stored with an application.
inline constexpr int PackageZipKind = 1001;
inline constexpr int PackageLogKind = 1004;
inline constexpr int SignedFileKind = 1005;

/// The client callback that runs the next step of a mass command.
inline constexpr const char* MassCommandEvent = "FMFrmMain_ExecMain_ExecMassCommand";

class TExecMain final : public IExecMain {
public:
    /// Registers the session handlers of the signing and sending sequences.
    TExecMain(TServerUser& session, TExecMainState& state);

    // ---- commands (exec_commands.cpp) ----
    /// Runs one command on the current grid row: the right again (silently), the form lock,
    /// LoadSelectedForm, the command, then the grid refresh (not after copy and rename; in a
    /// step of a mass run once at the run's end).
    void ExecCommand(TServerUser& session, std::int32_t code) override;
    /// Copies the grid's current row into the state; the transmission kind comes from the
    /// installed form type (for a send only on the run's first pass).
    void LoadSelectedForm(TUser& user, std::int32_t code);

    // ---- mass commands (mass_command.cpp) ----
    /// Starts a command over the selection (or the current row), one form per round trip.
    void StartMassCommand(TServerUser& session, std::int32_t code) override;
    void ExecMassCommandStep(TServerUser& session) override;
    /// Ends a run: a ready-to-sign run may continue by signing, sign-and-send by sending.
    void FinishMassCommand(TUser& user);
    /// The FormIDs of the grid rows of a comma list, in its order; tokens that are no
    /// decimal row number, and rows outside the grid, are skipped.
    std::string SelectedFormIds(TUser& user, std::string_view rowList);

    // ---- stored files and statuses (form_files.cpp) ----
    void RevertToStatus(TServerUser& session, const std::string& status) override;
    bool IsSigned(TServerUser& session, std::int32_t formID) override;
    /// Extracts the form's stored files into the emptied db folder; the first "*.zip" in name
    /// order (any case) becomes PackageBaseName. False, after a warning box, when there is
    /// none.
    bool FindFormZip(TUser& user);

    // ---- signing sequence (signing_sequence.cpp) ----
    /// True when the form's PDFs are there: always for recent builds and the procedures that
    /// render on the server; otherwise the stored PDFs, which are then extracted into the
    /// work folder.
    bool CheckPdfCreated(TUser& user);
    /// Sign only, without the signing dialog: builds the data zip and signs.
    void GenerateAndSign(TUser& user);
    /// Builds the data zip and the header, then hands them to the client for signing; the
    /// box and the failure callback when the data zip could not be built.
    void BuildAndSign(TUser& user);
    /// Builds the data zip of the package in the db folder, writes its digest into the
    /// header copy (and the digest file for online and CD-R filing) and moves them into the
    /// emptied work folder. False when any of it failed.
    bool BuildWadPackage(TUser& user);
    /// Zips the header alone into the package's ".z" and hands the files to the client.
    void PackHeader(TUser& user);
    /// Hands the digest file (when there is one), the header zip and the data zip of the work
    /// folder to the client's temp folder; "SignForm_6" follows.
    void SendFilesForSigning(TUser& user);
    /// The header pass: the signing component's properties for the header zip, then "_Sign".
    void SignHeaderFile(TUser& user);
    /// The data pass: the signing component's properties for the data zip, then "_Sign".
    void SignWaspFile(TUser& user);
    /// The hand-over's INPUT "ModalResult"; false shows the box with the failure callback.
    bool CheckModalResult(TUser& user);
    /// Writes the signatures of the saved signatories file into the package and reopens it.
    void ApplySignatories(TUser& user, const std::string& internalFile);
    /// Writes the signatures into the package documents and stores them in the chain's own
    /// transaction, renders the package and regenerates the request silently. False when the
    /// package has no data document or a step failed (the chain's work is then rolled back).
    bool WriteSignaturesAndReopen(TUser& user, TSignPersonList& persons);
    /// PCT: writes the signatures into the stored copy of the package (".zi_") and stores it
    /// back; false when it could not be unpacked or packed again.
    bool UpdatePctPackage(TUser& user, TSignPersonList& persons);
    /// "SignForm_6": the header pass once the files are on the client.
    void OnFilesForSigningSent(TUser& user);
    /// "SignForm_8": the signed files are back; checked against what was handed out, stored
    /// with status "R" and committed with the chain's work.
    void OnSignedFilesReceived(TUser& user);

    // ---- messages of form-editing applications ----
    /// 20: the form this session opened was saved ready to sign; 21: the silent run this
    /// session waits for has finished. Anything else is logged and ignored.
    void HandleSigningMessage(TServerUser& session, int code, const std::string& text) override;

    // ---- form-editing applications and start-up (src/filing/formapp) ----
    /// Starts the current form's form-editing application on the client, or, for a silent
    /// signing run of a recent build, continues the signing at once.
    void OpenInGUIEngine(TServerUser& session) override;
    /// OpenInGUIEngine; false when the procedure is not installed or a value cannot be passed.
    bool StartFormApplication(TUser& user);
    /// The client's "-xml" and "-export" arguments after the main window first shows.
    void RunStartupCommands(TServerUser& session) override;
    void ImportFromCommandLine(TUser& user);
    void ExportFromCommandLine(TUser& user);
    /// The forms of the reference (of the procedure when not 0, of the FormID when the text is
    /// a whole decimal) as entries text reference, object FormID.
    void SelectFormsByReference(TUser& user, const std::string& reference, TStringList& list,
                                std::int32_t formAppl, const std::string& formIdText);
    /// Starts the live-update client program (with the right) and stamps "Last Update".
    void RunLiveUpdate(TServerUser& session) override;
    /// Takes procedure, language and reference from a package header; false when the file is
    /// missing or names no installed form type.
    bool ReadPackageHeader(TServerUser& session, const std::string& headerPath) override;
    /// Opens a package (a folder ending in a delimiter, or a zip unpacked into the work folder)
    /// of the session's own folders for import: silently in the form-editing application, or
    /// through the new-application dialog.
    void ImportXmlPackage(TServerUser& session, const std::string& path) override;

    /// Converts an imported package of an older form version with the target's converter
    /// (style sheets run in the db folder, outputs into the work folder); false when there is
    /// no converter or it fails. The schema and DTD copies go again on every path.
    bool ConvertImportedForm(TServerUser& session) override;

    // ---- sending (sending_sequence.cpp) ----
    /// Command 20330: a signed, complete package goes to the send confirmation.
    bool SendCommand(TUser& user);
    /// The signing step of sign-and-send for a form not signed for sending yet.
    bool SignForSending(TUser& user);
    /// True when the current row's ".zg1" is in the db folder; with `verify` also its
    /// signature, a signatory, no empty file and every package file (a box says which failed).
    bool CheckSignedPackage(TUser& user, bool verify);
    /// False, after the box naming it, when a file of the work folder is empty.
    bool CheckEmptyFiles(TUser& user);
    /// Refuses a send while a transmission runs or off the online and CD-R routes; shows the
    /// pre-send warning on the run's first pass (or on the demo database), else sends.
    void ConfirmSend(TUser& user);
    /// Locks the form and sends it: from the server itself ("ServerSend", online) or by
    /// handing the signed files to the client's transmission component.
    void SendApplication(TServerUser& session) override;
    /// Keeps the identity of the form being sent for the result events and starts the send.
    void TransmitPackage(TServerUser& session) override;
    /// The client's transmission component set up and started (online), or the CD-R save.
    void StartClientTransmission(TUser& user);
    /// Asks the client where to save the signed files for the CD-R.
    void SaveToCDR(TUser& user);
    /// "SendFormToCorvane_3": the signed files are on the client.
    void SignedFilesHandedOver(TUser& user);
    /// The certificate list of a signing started by the send.
    void ChooseCertificate(TServerUser& session) override;

    // ---- steps of the signing and sending sequences the main window's events continue ----
    void AfterPdfPreview(TServerUser& session) override;
    void SignNextFile(TServerUser& session) override;
    void ContinueAfterSign(TServerUser& session) override;
    std::string SmartcardErrorText(std::int32_t code) override;
    bool SignatoriesBusy(TServerUser& session) override;
    /// A package prepared for signing (not a preview only), a signatories dialog, the
    /// chain's own transaction, or a transmission of the session's client.
    bool RunOpen(TServerUser& session) override;
    std::string PostponedSendParams(TServerUser& session, const std::string& packageFolder,
                                    const std::string& caDir, std::int32_t mode,
                                    std::int32_t formID, const std::string& serverURL,
                                    const std::string& language) override;

    // ---- package preparation (src/filing/preparation) ----
    /// Unpacks the stored package (FindFormZip first) into the emptied work folder with the
    /// attachments of the db folder, validates its XML unless skipped, restores the signed
    /// header or the digest for "C" and "R", and cleans the folder. False when the zip, the
    /// signed header or a document is not sound, or (validating) the header is missing.
    bool PreparePackage(TUser& user, bool skipValidation);
    /// Prepares the package and shows its PDFs (a draft rendered for the preview first);
    /// always asks the client to unlock the form afterwards.
    void PreviewPackage(TUser& user, bool previewOnly);
    /// Renders the package with the form type's tools; outside a preview the outputs are
    /// stored with the form. False when a document failed (then, outside a preview, nothing
    /// is stored).
    bool RenderPackage(TUser& user, bool preview);
    /// Re-renders the current form's package and stores it back as its package zip; false
    /// (after the box) when a document failed, leaving the stored files as they were.
    bool MakeReadyToSign(TUser& user);

    // ---- validation (src/filing/preparation/package_validation.cpp) ----
    /// Validates every package XML of the folder against the form type's DTDs; the first
    /// invalid file shows the box naming it and answers false.
    bool ValidatePackageXml(TUser& user, const std::string& folder);
    /// One file, parsed with validation, entities through OnExternalEntity.
    bool IsXmlValid(const std::string& file);
    /// The file of an entity for the PCT DTD sub-folder: the sub-folder itself, else the
    /// nearest sorted sibling below it, else above it; the package folder's when none has it.
    std::string FindEntityFile(const std::string& name);
    /// Marks the file being validated invalid unless the message is a tolerated one.
    void OnXmlParseError(const TXmlParseMessage& message);
    /// The local file an entity reads, inside the schema or the package folder; empty refuses.
    std::string OnExternalEntity(const std::string& url);

    /// Stops the command and the run after a failed database write: the run goes idle with
    /// nothing pending and the box "Database error" shows the database's text.
    void StopOnDatabaseError(TUser& user, const std::string& databaseText);
    /// RevertToStatus; false when the database refused it (the user was told).
    bool Revert(TUser& user, const std::string& status);

    /// The signatories tree of the open signing dialog; the dialogs make and free it.
    std::unique_ptr<TSignTree> SignTree;
    /// The certificate chooser's grid while the chooser is open; the chooser makes and frees it.
    std::unique_ptr<TDGDataListServer> CertificatesGrid;
    /// Runs in the server's own send where TPostponedSendHooks::BeforeStore does (a store that
    /// fails, in tests); empty in the program.
    std::function<void()> BeforeReceiptStore;

private:
    /// The sequences each branch hands over to; false (after the box) while not built.
    bool LaunchEngine(TUser& user);
    bool SignApplication(TUser& user);
    bool CheckPdfThenSign(TUser& user);
    bool WriteSignaturesAndReopen(TUser& user);

    void RunCommand(TUser& user, std::int32_t code);
    /// Moves the form to the target folder, sets its description and status "T" in one piece.
    void ConvertToTemplateNow(TUser& user);
    /// Starts a run over the FormIDs given (comma list), after the refusal and right checks.
    void StartMass(TUser& user, std::int32_t code, const std::string& formIds);
    /// The recent-build forms of the comma list, as a comma list.
    std::string RecentBuildForms(TUser& user, const std::string& formIds);
    /// The PCT DTD sub-folder of the request in the folder, from the two code tables.
    std::string PctDtdSubFolder(TUser& user, const std::string& folder);

    TExecMainState& state_;
    /// The transaction WriteSignaturesAndReopen opened for the signing chain: committed once
    /// the signed files are stored, rolled back at every failure end.
    bool chainTransaction_ = false;
    /// Rolls the chain's transaction back when it is still open.
    void RollbackChain(TUser& user);
    /// A step of a mass run is executing; its grid refresh waits for the run's end.
    bool inMassStep_ = false;
    /// Steps changed forms since the grid was last refreshed.
    bool gridStale_ = false;
    /// The folder being validated, and the DTD set's sub-folders as FindEntityFile read them.
    std::string packageFolder_;
    std::string listedSchema_;
    std::vector<TEntityFolder> entityFolders_;
};

/// The session the executor belongs to: every executor is made by a file-manager session.
TUser& AsUser(TServerUser& session);

} // namespace eqir
