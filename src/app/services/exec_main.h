#pragma once
/// The command executor of a session as this library sees it: the state it keeps for the
/// screens of the file manager (a plain struct the session owns) and the operations that the
/// signing and filing library implements. The program registers the implementation in
/// `TSessionServices`; until then the commands show the "not available" box.

#include "platform/string_list.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TServerUser;

/// Everything the executor keeps per session that the file manager's screens set or read.
struct TExecMainState {
    // Command line and login.
    /// The client's command-line arguments, dequoted; "name=value" entries are read by name.
    std::vector<std::string> Arguments;
    bool LoginDone = false;
    bool LogOffRequested = false;
    bool CloseConfirmed = false;
    /// "si" when the session may sign, else empty.
    std::string AccessRights;

    // New-application request.
    std::string Switch; ///< "-nw", "-nt" or "-iff"
    std::string Language;
    std::string Reference;
    std::string Description;
    std::string Customer;
    std::string RequestText1;
    std::string RequestText2;
    std::string WorkFolder;
    std::string TemplateRef;
    std::int32_t FormAppl = 0;
    std::int32_t FormTyp = 0;
    std::int32_t FormKey = 0; ///< FormAppl * 100 + FormTyp
    std::int32_t RequestNumber1 = 0;
    std::int32_t TemplateID = -1;
    std::int32_t RequestViewCode = 0;
    std::int32_t RequestNumber2 = 0;
    std::int32_t FolderID = 0;
    std::int32_t SourceFormTyp = 0;
    TStringList ConvertTargets;
    TStringList Procedures;
    TStringList TemplateIDs;
    TStringList DtdList;

    // The loaded form.
    std::int32_t FormID = 0;
    std::int32_t ApplSeqNo = 0;
    std::string FormLanguage;
    std::int32_t LockedFormID = -1;
    /// "Diskette", "CORvane", "CDR" by transmission kind, else the form's Sender.
    std::string RouteName;
    std::int32_t RetryCount = 0;
    /// The form last handed to a form-editing application; its messages act only on it.
    std::int32_t EngineFormID = -1;

    // Dialogs.
    std::string DialogText;
    std::int32_t DialogResult = 0;

    // Packages and transmission.
    std::string PackageFolder;
    std::string PackageName;
    /// Package zip handed to the form-editing application.
    std::string ZipFile;
    /// First the stored package zip's path, then the bare stem of the package files.
    std::string PackageBaseName;
    /// Name stem of the "*-pkda.xml" file of a PCT package.
    std::string PctPackagePrefix;
    /// Folder prefix the form type's schema files were copied to for validation.
    std::string SchemaFolder;
    /// DTD sub-folder chosen for a PCT request; empty otherwise.
    std::string PctDtdFolder;
    /// Set by the parser's error callback during one validation.
    bool XmlError = false;
    std::string SentReference;
    std::int32_t SentFormAppl = 0;
    std::int32_t SentFormKey = 0;
    std::string ClientTempDir;
    std::string HeaderFile;
    std::string DataFile;
    std::string ClientHeader;
    std::string ClientData;
    bool ImportFromCDR = false;
    std::int32_t TransmissionKind = 0; ///< 3 office's server, 4 CD-R folder
    std::int32_t SendRoute = 0;        ///< 3 online, 4 package from a CD-R
    std::int32_t SentFormID = 0;
    std::int32_t SentApplSeqNo = 0;
    /// The application of this database that a package from a CD-R is of, as its header says;
    /// -1 when it has none here. Its online send claims that application's record, or none.
    std::int32_t PackageFormID = -1;
    /// The client's transmission of now brought a receipt that passed the check: the office
    /// has the application, whatever the component reports at its end.
    bool ReceiptAccepted = false;
    /// Why that receipt was kept in the data folder instead of stored; empty when stored.
    std::string ReceiptNotStored;
    /// That the receipt was stored beside another filing's receipt of the application, and
    /// where each is; empty otherwise.
    std::string FurtherFiling;
    /// Where a checked receipt lies that could be neither stored nor kept; empty otherwise.
    std::string ReceiptLostIn;
    std::string CertificateFile;
    /// Client paths a package saved to CD-R is copied to (the chosen ".sg1" and its ".zg1").
    std::string HeaderTarget;
    std::string DataTarget;

    // Signing.
    std::int32_t Operation = 0;
    /// Sign without the signing dialog (sign-and-send, document signing); the certificate
    /// and PIN answers then go to the document dialog's events.
    bool DirectSigning = false;
    bool PasswordEntry = false;
    bool ViewOnly = false;
    std::int32_t PinResult = 0;
    std::string SignatureImage;
    std::string CertificateList;
    std::int32_t CertificateIndex = 0;
    bool CertificateDialog = false;
    /// Fields 2 to 4 of the chosen certificate entry.
    std::string CertificateSubject;
    std::string CertificateIssuer;
    std::string CertificateNextField;
    /// 1 while the header zip is signed, 2 while the data zip is.
    std::int32_t SigningPass = 0;

    // Mass commands.
    std::string MassList;
    std::string SendList;
    std::int32_t MassCode = 0;
    bool MassStop = true;
    /// Set when a command run starts; cleared once the send warning was passed.
    bool FirstPass = true;
    /// The silent reopen runs for removing signatures or going back to ready to sign.
    bool SignaturesRemoved = false;
    bool EngineWait = false;
    bool ApplicationDialog = false;
    bool DocumentDialog = false;

    /// Refills Arguments from the text: blanks outside double quotes separate, each argument
    /// is dequoted, empty ones are dropped.
    void SetCommandLine(std::string_view text);
    /// The value of the first "name=value" argument (name in any case); empty when none.
    std::string ArgumentValue(std::string_view name) const;
    /// True when an argument equals the entry in any case.
    bool HasArgument(std::string_view entry) const;
};

/// The executor's operations that the signing and filing library implements.
class IExecMain {
public:
    virtual ~IExecMain() = default;
    virtual void RunStartupCommands(TServerUser& session) = 0;
    virtual void OpenInGUIEngine(TServerUser& session) = 0;
    virtual bool ConvertImportedForm(TServerUser& session) = 0;
    virtual void RunLiveUpdate(TServerUser& session) = 0;
    virtual void ExecCommand(TServerUser& session, std::int32_t code) = 0;
    virtual void StartMassCommand(TServerUser& session, std::int32_t code) = 0;
    virtual void ExecMassCommandStep(TServerUser& session) = 0;
    virtual bool IsSigned(TServerUser& session, std::int32_t formID) = 0;
    virtual bool ReadPackageHeader(TServerUser& session, const std::string& headerPath) = 0;
    virtual void ImportXmlPackage(TServerUser& session, const std::string& path) = 0;
    virtual void RevertToStatus(TServerUser& session, const std::string& status) = 0;
    virtual void AfterPdfPreview(TServerUser& session) = 0;
    virtual void ChooseCertificate(TServerUser& session) = 0;
    virtual void SignNextFile(TServerUser& session) = 0;
    virtual void ContinueAfterSign(TServerUser& session) = 0;
    virtual void SendApplication(TServerUser& session) = 0;
    virtual void TransmitPackage(TServerUser& session) = 0;
    /// Codes 20 and 21 of a broadcast: signing at once and the pending signature.
    virtual void HandleSigningMessage(TServerUser& session, int code, const std::string& text) = 0;
    /// The English user text of a smart-card error code.
    virtual std::string SmartcardErrorText(std::int32_t code) = 0;
    /// True while a signing dialog's signatories tree is making a signature.
    virtual bool SignatoriesBusy(TServerUser& session) = 0;
    /// True while a signing or sending run of the session is under way: its package is held
    /// in the session's folders or its work is in the session's open transaction, both of
    /// which the run's own end settles.
    virtual bool RunOpen(TServerUser& session) = 0;
    /// Sends one application in status "R" from the server itself and records the outcome;
    /// answers the error text, empty on success. Never raises.
    virtual std::string PostponedSendParams(TServerUser& session, const std::string& packageFolder,
                                            const std::string& caDir, std::int32_t mode,
                                            std::int32_t formID, const std::string& serverURL,
                                            const std::string& language) = 0;
};

} // namespace eqir
