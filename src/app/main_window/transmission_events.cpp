#include "app/main_window/transmission_events.h"

#include "app/grid/form_list.h"
#include "app/services/exec_rules.h"
#include "app/services/filing_ledger_service.h"
#include "app/services/receipt_reader.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/session/vro_user.h"
#include "crypto/crypto_errors.h"
#include "crypto/pkcs7_files.h"
#include "crypto/trust_store.h"
#include "data/db_files.h"
#include "data/local_data_set.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "foundation/string_utils.h"
#include "platform/datetime.h"
#include "platform/encoding.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"
#include "server/session/file_transfer.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <utility>

namespace eqir {

namespace {

/// Stored-file kind of the receipt files.
constexpr int ReceiptFileType = 1006;
/// The transmission component's code of a send the user cancelled.
constexpr std::int32_t SendCancelledError = -30001;
constexpr const char* CRLF = "\r\n";
constexpr const char* NoLedgerText = "no filing ledger on this server";

const std::string CertificateUpdateText =
    "The certificates of the VRO could not be verified. Please update your certificates; they "
    "can be obtained from the VRO web site or from corvane\xC2\xAE Customer Services.";

/// The filing ledger the session's services hold; null when none is registered, and then the
/// road keeps nothing of the filing beyond the application itself.
IFilingLedger* Ledger(TUser& user) {
    return user.Services() ? user.Services()->FilingLedger.get() : nullptr;
}

IExecMain* TransmissionExecutor(TUser& user, std::string_view operation) {
    return ServiceOrNotAvailable(user, user.Executor.get(), "ExecMain", operation);
}

void TransmissionCallback(TUser& user, const std::string& event) {
    user.AddOutput("Client._Callback", Variant(event));
}

/// A box with the text as given (its title and button translated).
void ShowAsIs(TUser& user, const std::string& key, const std::string& title,
              const std::string& text, const std::string& callback = {}) {
    user.ShowMessage(key, title, TranslateTitle, callback, "&OK", "0", text);
}

/// A box whose text is translated by its key.
void TransmissionShowByKey(TUser& user, const std::string& key, const std::string& title,
                           const std::string& text, const std::string& callback = {},
                           const std::string& buttons = "&OK") {
    user.ShowMessage(key, title, TranslateTitle | eqir::TranslateText, callback, buttons, "0",
                     text);
}

/// Appends lines, each ended by CR LF, creating the file when missing; the file is closed again.
void AppendLines(const std::string& path, std::initializer_list<std::string> lines) {
    if (path.empty())
        return;
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (const std::string& line : lines)
        out << line << CRLF;
}

/// Deletes every file below the session's temporary folder; its sub-folders stay for reuse.
void ClearTempFolder(TUser& user) {
    if (!user.TempDir.empty())
        DeleteFolderTree(user.TempDir, false);
}

/// The ".zg1" the session sent, beside its transmission's log; empty when it is not found.
std::string SentPackage(TUser& user) {
    const std::string name = SafeFileComponent(user.ExecState.PackageName);
    const auto package =
        name.empty() ? std::nullopt
                     : FindFileAnyCase(ExtractFileDir(user.Options->ErrorLogPath), name + ".zg1");
    return package.value_or("");
}

/// Whether the receipt of the package the session sent is kept for its next send.
bool ReceiptKeptFor(TUser& user) {
    IFilingLedger* ledger = Ledger(user);
    const std::string package = SentPackage(user);
    return ledger && user.Database && !package.empty() &&
           ledger->ReceiptKeptFor(user.Database->DatabasePath, user.ExecState.SentFormID, package);
}

/// Whether the send record of the application the session sent holds the office's receipt.
bool ReceiptInRecord(TUser& user) {
    IFilingLedger* ledger = Ledger(user);
    if (!user.Database || !ledger)
        return false;
    try {
        return ledger->RecordHoldsReceipt(*user.Database, user.ExecState.SentFormID);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The send record of form " +
                                   std::to_string(user.ExecState.SentFormID) +
                                   " could not be read: " + e.what());
        return false;
    }
}

std::int64_t TransmissionFileSize(const std::string& path) {
    return std::max<std::int64_t>(FileSize64(path), 0);
}

/// Client paths are Windows paths: the extension after the last "\" or "/" is replaced.
std::string TransmissionClientChangeFileExt(const std::string& clientPath, std::string_view ext) {
    const std::size_t nameStart = ClientExtractFilePath(clientPath).size();
    const std::size_t dot = clientPath.rfind('.');
    const std::size_t end = dot != std::string::npos && dot >= nameStart ? dot : clientPath.size();
    return clientPath.substr(0, end) + std::string(ext);
}

std::string TransmissionReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- receipt check

class TReceiptCheck {
public:
    explicit TReceiptCheck(TUser& user)
        : user_(user), base_(ChangeFileExt(user.Options->ErrorLogPath, "")),
          folder_(ExtractFileDir(user.Options->ErrorLogPath)) {}

    std::int32_t Run() {
        if (user_.Options->ErrorLogPath.empty())
            return code_;
        std::ofstream(base_ + ".tmp", std::ios::binary | std::ios::trunc).close();
        if (!user_.GetInputBool("ModalResult")) {
            code_ = ReceiptNotReceived;
            return code_;
        }
        try {
            if (ReadReceipt() && VerifySignature() && Unpack()) {
                // Signature, chain and contents checked out: the office has the filing, whatever
                // fails after this.
                accepted_ = true;
                if (Store()) {
                    stored_ = true;
                    if (kind_ == TReceiptStoreKind::First) {
                        ReadApplicationNumber();
                    } else {
                        // The application's own number stays the one of the filing it holds.
                        Line("Store Receipt Ok ");
                        code_ = ReceiptValid;
                    }
                }
            }
        } catch (const std::exception& e) {
            DefaultLogger().Log(1, std::string("An error occured in "
                                               "TFormMain.FMFrmMain_ZAZEProtocol_OnReceipt1. "
                                               "Message: ") +
                                       e.what());
            if (stored_)
                code_ = ReceiptValid;
            else if (accepted_ && code_ != ReceiptValid)
                NotStored(e.what());
        }
        return code_;
    }

private:
    void Line(const std::string& text) { AppendLines(base_ + ".tmp", {text}); }
    bool Fail(std::int32_t code, const std::string& line) {
        Line(line);
        code_ = code;
        return false;
    }
    /// The "found" line (when asked for) of a non-empty file within the bound; else the
    /// failure line.
    bool Found(const std::string& path, std::int64_t limit, std::int32_t failure,
               bool foundLine = true) {
        return FoundSize(path, TransmissionFileSize(path), limit, failure, foundLine);
    }
    /// Found of what the check holds in memory in the form the file `path` would hold it.
    bool FoundSize(const std::string& path, std::int64_t size, std::int64_t limit,
                   std::int32_t failure, bool foundLine = true) {
        if (size == 0)
            return Fail(failure, "Error:  File " + path + " not found or Size = 0 , Size 0");
        if (size > limit)
            return Fail(failure, "Error:  File " + path + " larger than " + std::to_string(limit) +
                                     " bytes , Size " + std::to_string(size));
        if (foundLine)
            Line("File " + path + " found , Size " + std::to_string(size));
        return true;
    }
    static std::int64_t SizeOf(const std::string& bytes) {
        return static_cast<std::int64_t>(bytes.size());
    }

    /// The receipt the session holds for this check when its upload found no room to land;
    /// taken, so no later check sees it. Empty when none.
    std::string TakeHeldReceipt(const std::string& rpt) {
        if (user_.HeldReceipt.empty() ||
            CanonicalClientServerPath(user_.ReceiptUpload) != CanonicalClientServerPath(rpt))
            return {};
        return std::exchange(user_.HeldReceipt, std::string());
    }

    /// The receipt is read into memory and checked there: a full data folder refuses nothing
    /// of its check. Bytes the session holds are the latest upload's: no file of an earlier
    /// one is read in their place.
    bool ReadReceipt() {
        const std::string rpt = base_ + ".rpt";
        received_ = TakeHeldReceipt(rpt);
        if (received_.empty()) {
            if (!Found(rpt, MaxReceiptFileBytes, ReceiptFileMissing))
                return false;
            received_ = TransmissionReadFile(rpt);
        } else if (!FoundSize(rpt, SizeOf(received_), MaxReceiptFileBytes, ReceiptFileMissing)) {
            return false;
        }
        signature_ =
            CheckReceiptSignature(received_, P7m(), LoadTrustStore(user_.Options->CADir).get());
        return FoundSize(P7m(), SizeOf(signature_.Pkcs7), MaxReceiptFileBytes, ReceiptFileMissing);
    }

    bool VerifySignature() {
        if (!signature_.Verified)
            return Fail(ReceiptBadSignature, "Error:  PKCS7_VerifyData error , File " + P7m());
        Line("PKCS7_VerifyData OK , File " + P7m());
        if (signature_.Chain != ChainValid)
            return Fail(
                ReceiptBadChain,
                "Error: " + user_.DictionaryWord("FM3Main.ShowMessage.33", CertificateUpdateText) +
                    " File " + P7m());
        Line("PKCS7_VerifyData_CA Ok , File " + P7m());
        return true;
    }

    bool Unpack() {
        if (!FoundSize(base_ + ".rcp", SizeOf(signature_.Content), MaxReceiptFileBytes,
                       ReceiptContentMissing))
            return false;
        // Read in memory; an unsafe entry name refuses the whole archive.
        TReceiptContentBytes content = UnpackReceiptBytes(signature_.Content, base_ + ".zip");
        if (!content.Error.empty())
            return Fail(ReceiptDocumentMissing, "Error:  " + content.Error);
        const auto size = [](const std::optional<TReceiptFileBytes>& file) {
            return file ? SizeOf(file->Bytes) : std::int64_t{0};
        };
        const std::string document =
            content.Document ? content.Document->Name
                             : ReceiptDocumentNames[std::size(ReceiptDocumentNames) - 1];
        const std::string pdf = content.Pdf ? content.Pdf->Name : "receipt.pdf";
        if (!FoundSize(JoinPath(folder_, document), size(content.Document), MaxReceiptDocumentBytes,
                       ReceiptDocumentMissing, false) ||
            !FoundSize(JoinPath(folder_, pdf), size(content.Pdf), MaxReceiptFileBytes,
                       ReceiptPdfMissing, false))
            return false;
        checked_ = {{ExtractFileName(base_ + ".rpt"), std::move(received_)},
                    std::move(*content.Document),
                    std::move(*content.Pdf)};
        return true;
    }

    bool Store() {
        const TExecMainState& exec = user_.ExecState;
        // A package from a CD-R of no application of this database is only checked; one of an
        // application here is filed with it, as an online send is.
        if (exec.SendRoute == 4 && exec.SentFormID < 0)
            return OnlyChecked();
        IFilingLedger* ledger = Ledger(user_);
        // Without the ledger nothing can store a receipt beside the one the application holds.
        if (!ledger && IsReceiptStored(user_, exec.SentFormID))
            return OnlyChecked();
        if (!user_.Database)
            throw Exception("No database to store the receipt in");
        TLocalDataSet& db = *user_.Database;
        const auto storeAsItsReceipt = [&](const TReceiptFiles& files) {
            // No folder took the checked files: the store fails, the record holds the receipt.
            const std::optional<std::string> paths[] = {files.Rpt, files.Document, files.Pdf};
            for (std::size_t i = 0; i < std::size(paths); ++i)
                if (!paths[i] || !DBStoreFile(db, *paths[i], exec.SentFormID, ReceiptFileType))
                    throw Exception("The file " + paths[i].value_or(checked_[i].Name) +
                                    " could not be stored");
            if (!StoreReceiptFlag(user_, "R", exec.SentFormID))
                throw Exception("The receipt flag could not be set");
        };
        // The ledger writes the receipt ahead, into the record, then with the application, in
        // the order every start and send relies on; the checked files come from memory.
        const TReceiptLanding landing =
            ledger ? ledger->LandCheckedReceipt(db, exec.SentFormID, base_ + ".rpt", checked_,
                                                SentPackage(user_), storeAsItsReceipt)
                   : StoreWithoutLedger(db, storeAsItsReceipt);
        FilesFound(landing.FilesFolder.empty() ? folder_ : landing.FilesFolder);
        if (!landing.Stored) {
            if (landing.InRecord)
                InRecord(landing.Error);
            else
                Keep(landing.Error, landing.Keeping);
            return false;
        }
        kind_ = landing.Store.Kind;
        if (kind_ == TReceiptStoreKind::Further) {
            Line(landing.Store.Text);
            user_.ExecState.FurtherFiling = landing.Store.Text;
        }
        return true;
    }

    /// A receipt only checked, stored nowhere: its document and PDF are written beside it all
    /// the same, where the user views the PDF.
    bool OnlyChecked() {
        std::string error;
        if (!WriteBesideReceipt(base_ + ".rpt", checked_, error))
            DefaultLogger().Log(1, "The checked receipt " + base_ + ".rpt: " + error);
        FilesFound(folder_);
        return true;
    }

    void FilesFound(const std::string& folder) {
        Line("File " + folder + ":  " + checked_[1].Name + " and receipt.pdf  found.");
    }

    /// Without the ledger the receipt is only stored with the application, its files written
    /// beside it: nothing is written ahead, recorded or kept.
    TReceiptLanding StoreWithoutLedger(TLocalDataSet& db,
                                       const std::function<void(const TReceiptFiles&)>& store) {
        DefaultLogger().Log(1, "The receipt of form " + std::to_string(user_.ExecState.SentFormID) +
                                   " could not be kept before its commit: " + NoLedgerText);
        TReceiptLanding landing;
        landing.Keeping.Error = NoLedgerText;
        if (!db.InTransaction())
            db.StartTransaction();
        try {
            std::string error;
            if (!WriteBesideReceipt(base_ + ".rpt", checked_, error))
                throw Exception(error);
            store({base_ + ".rpt", JoinPath(folder_, checked_[1].Name),
                   JoinPath(folder_, checked_[2].Name), std::nullopt});
            db.CommitOrRaise();
            landing.Stored = true;
        } catch (const std::exception& e) {
            if (db.InTransaction())
                db.Rollback();
            landing.Error = e.what();
        }
        return landing;
    }

    /// The office has the application although the database refused its receipt: the receipt
    /// is kept for the next send of this package, which stores it instead of filing again, and
    /// stays beside its mark for this server's next start (`keeping`, as the ledger kept it).
    /// When not even that worked, it stays where it lies and the user is told where.
    void Keep(const std::string& reason, const TReceiptKeeping& keeping) {
        TExecMainState& exec = user_.ExecState;
        if (keeping.Folder.empty()) {
            NotStored(WithoutFullStop(reason) + "; it could not be kept either: " + keeping.Error);
            return;
        }
        const bool forPackage = keeping.ForPackage;
        const std::string& kept = keeping.Folder;
        Line("Receipt kept, not stored: " + reason);
        DefaultLogger().Log(1, "The receipt of form " + std::to_string(exec.SentFormID) +
                                   " is kept in " + kept + ": " + reason);
        exec.ReceiptNotStored = WithoutFullStop(reason) +
                                ". The office has this filing; its receipt is kept in " + kept +
                                (forPackage ? " and stored by the next send"
                                            : " and stored at this server's next start or send");
        code_ = ReceiptValid;
    }

    /// The send record holds the receipt the database did not store with the application: the
    /// next send of it, from any server, stores it instead of filing again.
    void InRecord(const std::string& reason) {
        TExecMainState& exec = user_.ExecState;
        Line("Receipt in the send record, not stored: " + reason);
        DefaultLogger().Log(1, "The receipt of form " + std::to_string(exec.SentFormID) +
                                   " is in its send record, not stored: " + reason);
        exec.ReceiptNotStored = WithoutFullStop(reason) +
                                ". The office has this filing; its receipt is in the database and "
                                "is stored with the application at the next send";
        code_ = ReceiptValid;
    }

    /// An accepted receipt that could be neither stored nor kept: still accepted, its files left
    /// where they lie for the user to take.
    void NotStored(const std::string& reason) {
        TExecMainState& exec = user_.ExecState;
        Line("Receipt accepted, not stored: " + reason);
        DefaultLogger().Log(1, "The receipt of form " + std::to_string(exec.SentFormID) +
                                   " was accepted but is neither stored nor kept; it lies in " +
                                   base_ + ".rpt: " + reason);
        exec.ReceiptNotStored = WithoutFullStop(reason) +
                                ". The office has this filing; its receipt is in " + base_ + ".rpt";
        exec.ReceiptLostIn = base_ + ".rpt";
        code_ = ReceiptValid;
    }

    void ReadApplicationNumber() {
        Line("Store Receipt Ok ");
        const std::string number = ReceiptApplicationNumber(checked_[1].Bytes);
        const TExecMainState& exec = user_.ExecState;
        if (exec.SendRoute == 3 && !number.empty())
            SetApplRecNo(user_, exec.SentFormID, true, number);
        code_ = ReceiptValid;
    }

    std::string P7m() const { return base_ + ".p7m"; }

    TUser& user_;
    std::string base_;
    std::string folder_;
    std::string received_;
    TReceiptSignature signature_;
    /// The checked receipt, its document and its PDF, as they are stored.
    std::vector<TReceiptFileBytes> checked_;
    bool accepted_ = false;
    bool stored_ = false;
    TReceiptStoreKind kind_ = TReceiptStoreKind::First;
    std::int32_t code_ = ReceiptOtherFailure;
};

// ---------------------------------------------------------------- CD-R save chain

void CDRNotSaved(TUser& user, const std::string& key) {
    TransmissionShowByKey(user, key, "Warning", "Your Application has not been saved",
                          "FMFrmMain_UnlockForm");
}

/// The send record decides before anything is saved for offline filing, as it does before an
/// online send: a receipt of the office in it is stored instead, a transmission that runs or may
/// have reached the office stops the save.
bool OfflineSaveAllowed(TUser& user) {
    if (!user.Database)
        return true;
    IFilingLedger* ledger = Ledger(user);
    if (!ledger)
        return true;
    const TExecMainState& exec = user.ExecState;
    const std::string digest = FileExists(exec.DataFile) ? SHA256FileHex(exec.DataFile) : "";
    const TOfflineSaveCheck check =
        ledger->SettleForOfflineSave(*user.Database, exec.SentFormID, digest);
    switch (check.Verdict) {
    case TOfflineSaveVerdict::GoAhead:
        return true;
    case TOfflineSaveVerdict::Settled:
        if (user.FormList)
            user.FormList->Refresh(false);
        ShowAsIs(user, "", "Information", check.Text, "FMFrmMain_UnlockForm");
        return false;
    case TOfflineSaveVerdict::Refused:
        break;
    }
    ShowAsIs(user, "", "Warning", check.Text, "FMFrmMain_UnlockForm");
    return false;
}

void CopyOnClient(TUser& user, const std::string& source, const std::string& target,
                  const std::string& next) {
    user.AddOutput("Client._CopyFile",
                   Variant::Array({Variant(source), Variant(target), Variant(next)}));
}

void WaitTexts(TUser& user, int firstKey, int captionKey, const char* showModal,
               const std::array<const char*, 4>& english) {
    std::array<std::string, 4> t;
    for (int i = 0; i < 4; ++i)
        t[i] = user.DictionaryWord(
            "FM3Main.inc.FormWait.lblMain.Caption." + std::to_string(firstKey + i), english[i]);
    user.AddOutput("FormWait.lblMain.Caption",
                   Variant(t[0] + CRLF + " " + CRLF + t[1] + t[2] + CRLF + " " + CRLF + t[3]));
    user.AddOutput("FormWait.Caption",
                   Variant(user.DictionaryWord(
                       "FM3Main.inc.FormWait.Caption." + std::to_string(captionKey), "Warning")));
    user.AddOutput("FormWait._ShowModal", Variant(showModal));
}

struct TEntity {
    const char* Name;
    std::uint32_t CodePoint;
};

// HTML Latin-1 names in the order they are replaced; the three outside Latin-1 are the
// Windows-1252 characters.
constexpr TEntity Latin1Entities[] = {
    {"Agrave", 0xC0}, {"agrave", 0xE0}, {"Aacute", 0xC1}, {"aacute", 0xE1}, {"Acirc", 0xC2},
    {"acirc", 0xE2},  {"Atilde", 0xC3}, {"atilde", 0xE3}, {"Auml", 0xC4},   {"auml", 0xE4},
    {"Aring", 0xC5},  {"aring", 0xE5},  {"AElig", 0xC6},  {"aelig", 0xE6},  {"Ccedil", 0xC7},
    {"ccedil", 0xE7}, {"ETH", 0xD0},    {"eth", 0xF0},    {"Egrave", 0xC8}, {"egrave", 0xE8},
    {"Eacute", 0xC9}, {"eacute", 0xE9}, {"Ecirc", 0xCA},  {"ecirc", 0xEA},  {"Euml", 0xCB},
    {"euml", 0xEB},   {"Igrave", 0xCC}, {"igrave", 0xEC}, {"Iacute", 0xCD}, {"iacute", 0xED},
    {"Icirc", 0xCE},  {"icirc", 0xEE},  {"Iuml", 0xCF},   {"iuml", 0xEF},   {"Ntilde", 0xD1},
    {"ntilde", 0xF1}, {"Ograve", 0xD2}, {"ograve", 0xF2}, {"Oacute", 0xD3}, {"oacute", 0xF3},
    {"Ocirc", 0xD4},  {"ocirc", 0xF4},  {"Otilde", 0xD5}, {"otilde", 0xF5}, {"Ouml", 0xD6},
    {"ouml", 0xF6},   {"Oslash", 0xD8}, {"oslash", 0xF8}, {"OElig", 0x152}, {"oelig", 0x153},
    {"szlig", 0xDF},  {"THORN", 0xDE},  {"thorn", 0xFE},  {"Ugrave", 0xD9}, {"ugrave", 0xF9},
    {"Uacute", 0xDA}, {"uacute", 0xFA}, {"Ucirc", 0xDB},  {"ucirc", 0xFB},  {"Uuml", 0xDC},
    {"uuml", 0xFC},   {"Yacute", 0xDD}, {"yacute", 0xFD}, {"Yuml", 0x178},  {"yuml", 0xFF},
};
static_assert(std::size(Latin1Entities) == 65);

} // namespace

std::string ReplaceLatin1Entities(std::string_view text) {
    std::string result(text);
    if (result.find('&') == std::string::npos)
        return result;
    for (const TEntity& entity : Latin1Entities) {
        std::string character;
        AppendUtf8(character, entity.CodePoint);
        result = ReplaceAllText(result, "&" + std::string(entity.Name) + ";", character);
    }
    return result;
}

std::string ApplyErrorReplacements(const std::string& text, const std::string& iniFile) {
    if (!FileExists(iniFile))
        return text;
    TIniFile ini(iniFile);
    TStringList keys;
    ini.ReadSection("ERRO", keys);
    for (int i = 0; i < keys.Count(); ++i) {
        const std::string key = keys[i];
        if (!key.empty() && text.find(key) != std::string::npos)
            return ReplaceAllText(text, key, ini.ReadString("ERRO", key, ""));
    }
    return text;
}

std::int32_t CheckReceipt(TUser& user) {
    const std::int32_t code = TReceiptCheck(user).Run();
    if (code == ReceiptValid)
        user.ExecState.ReceiptAccepted = true;
    if (code < 0) {
        user.AddOutput("Code", Variant(code));
        user.AddOutput(
            "Msg",
            Variant(
                user.DictionaryWord("FM3Main.inc.Msg.1",
                                    "The Receipt is invalid, please resubmit the applicaton. ") +
                user.DictionaryWord("FM3Main.inc.Msg.2",
                                    "If the error persists, notify corvane\xC2\xAE Customer "
                                    "Services")));
    }
    return code;
}

// ---------------------------------------------------------------- signing

void OnCertificateList(TUser& user) {
    TExecMainState& exec = user.ExecState;
    if (user.GetInputBool("Error")) {
        IExecMain* executor = user.Executor.get();
        if (!executor || !executor->SignatoriesBusy(user)) {
            exec.CertificateList.clear();
            return;
        }
        std::string text =
            exec.PasswordEntry
                ? user.DictionaryWord("FM3Main.ShowMessage.08", "Incorrect password entered")
                : user.TranslateUnitext(executor->SmartcardErrorText(224));
        if (user.GetInputStr("CertList") == "CHANCELA")
            text = user.DictionaryWord("FM3Main.ShowMessage.09",
                                       "Software Certificate not authorized");
        ShowAsIs(user, "FM3Main.ShowMessage.07", "Error", text);
        TransmissionCallback(user, exec.DirectSigning ? "FMFrmSignNon_Signature_not_generated"
                                                      : "FMFrmSignApp_Signature_not_generated");
        return;
    }
    std::string list = user.GetInputStr("CertList");
    if (SameText(list, "default list"))
        return;
    list = ReplaceAllText(list, "\r\n", "||");
    exec.CertificateList = list;
    if (exec.Operation != 10) {
        if (IExecMain* executor = TransmissionExecutor(user, "ChooseCertificate"))
            executor->ChooseCertificate(user);
        return;
    }
    const int entries = CountEntries(list);
    const std::string event = exec.DirectSigning ? "FMFrmSignNon_SelectCertificate"
                                                 : "FMFrmSignApp_FrmL_Sign_EndFormCert";
    if (entries == 1) {
        exec.CertificateIndex = StrToIntDef(Trim(list.substr(0, list.find("||"))), 1);
        exec.CertificateDialog = false;
        user.SetInput("ModalResult", Variant(true));
        user.DispatchEvent(event);
    } else {
        exec.CertificateDialog = true;
        user.AddOutput("Client._CreateFormModal", Variant("FMCert<|>FMFrmCert"));
        user.AddOutput("FMFrmCert._ShowModal", Variant(event));
    }
}

void OnCheckPin(TUser& user) {
    TExecMainState& exec = user.ExecState;
    exec.PinResult = user.GetInputInt("Error");
    IExecMain* executor = TransmissionExecutor(user, "SmartcardErrorText");
    if (!executor)
        return;
    const std::string text = user.TranslateUnitext(executor->SmartcardErrorText(exec.PinResult));
    if (exec.PinResult != 0) {
        ShowAsIs(user, "FM3Main.ShowMessage.05", "Warning", text);
        if (exec.PinResult == 1001) {
            TransmissionCallback(user, "FMFrmSignApp_Signature_not_generated");
            return;
        }
    }
    // The document dialog takes the result in its own step, which signs or lets the user
    // try again; going back to the certificate choice would check the PIN once more.
    TransmissionCallback(user, exec.DirectSigning ? "FMFrmSignNon_SelectCertificate2"
                                                  : "FMFrmSignApp_spbSign_OnClick");
}

void OnSign(TUser& user) {
    TExecMainState& exec = user.ExecState;
    IExecMain* executor = TransmissionExecutor(user, "OnSign");
    if (user.GetInputBool("Error")) {
        exec.LockedFormID = -1;
        TransmissionShowByKey(user, "FM3Main.inc.ShowMessage.2", "Warning",
                              "The signature could not be generated. All signatures are removed.");
        if (executor)
            executor->RevertToStatus(user, "S");
        return;
    }
    if (!executor)
        return;
    if (exec.Operation == 2)
        executor->SignNextFile(user);
    else
        executor->ContinueAfterSign(user);
}

// ---------------------------------------------------------------- transmission

void OnTransmissionError(TUser& user) {
    user.LastZAZEError = user.GetInputInt("Error");
    user.LastZAZEMessage = user.GetInputStr("Msg");
    AppendLines(user.Options->ErrorLogPath,
                {"ZAZE Protocol Error " + std::to_string(user.LastZAZEError) + ": \"" +
                 user.LastZAZEMessage + "\""});
}

void OnTransmissionDebug(TUser& user) {
    user.LastZAZEMessage = user.GetInputStr("Msg");
    AppendLines(user.Options->DebugLogPath,
                {"", FormatDateTime("[dd.mm.yyyy hh:nn:ss:zzz]", Now()), user.LastZAZEMessage});
}

void OnTransmissionExit(TUser& user) {
    TExecMainState& exec = user.ExecState;
    user.UnlockForm(exec.FormID);
    if (user.Database)
        user.Database->Commit();

    std::int32_t error = user.GetInputInt("Error");
    const std::int32_t stateExit = user.GetInputInt("StateExit");
    const std::int32_t goodBye = user.GetInputInt("GoodBye");
    std::string message = user.GetInputStr("Msg");
    const bool stored =
        user.Database && DBFindFileLike(*user.Database, exec.SentFormID, ".RPT") >= 0;
    // The office has the application once its receipt passed the check: a failed goodbye after
    // it does not make the filing fail.
    const bool accepted = exec.ReceiptAccepted;
    const bool kept = accepted && !exec.ReceiptNotStored.empty();
    if (accepted && (error != 0 || stateExit != 0 || goodBye != 0))
        user.Log(1,
                 "Form " + std::to_string(exec.SentFormID) +
                     " was filed; the transmission ended with " + std::to_string(error) +
                     " after its receipt was accepted",
                 message);

    // Any one code that is not 0 fails the send; codes that cancel out do not make it a success.
    const bool filed =
        stored && !kept && (accepted || (error == 0 && stateExit == 0 && goodBye == 0));
    // The record the component's start claimed says how the transmission ended; it names a
    // kept receipt only when one is kept, and one holding the receipt keeps it.
    const bool keptOnDisk = kept && ReceiptKeptFor(user);
    if (IFilingLedger* ledger = Ledger(user); ledger && user.Database && exec.SentFormID >= 0)
        ledger->Outcome(*user.Database, exec.SentFormID,
                        {filed, accepted, keptOnDisk, filed ? std::string() : exec.ReceiptLostIn,
                         user.Options->ErrorLogPath.empty()
                             ? std::string()
                             : ChangeFileExt(user.Options->ErrorLogPath, ".rpt")});
    std::string notClosed;
    if (!filed) {
        exec.MassStop = true;
        // An accepted receipt kept nowhere else stays where the user was told it is.
        if (!kept || keptOnDisk || ReceiptInRecord(user))
            ClearTempFolder(user);
    } else {
        if ((exec.SendRoute != 4 || exec.SentFormID >= 0) &&
            !SetAppStatus(user, exec.SentApplSeqNo, false, true, "C", &notClosed) &&
            notClosed.empty())
            notClosed = "The status could not be written";
        if (!notClosed.empty())
            exec.MassStop = true;
        else if (exec.SendList.find(',') == std::string::npos)
            TransmissionShowByKey(
                user, "FM3Main.inc.ShowMessage.3", "Warning",
                "Your Application filing has been completed. Do you want to view your "
                "Receipt now?",
                "FMFrmMain_ExecMain_ViewPDF", "&Yes,&Cancel");
    }
    if (goodBye != 0 && user.LastZAZEError != 0) {
        message = user.LastZAZEMessage;
        error = user.LastZAZEError;
    }

    if (kept) {
        ShowAsIs(user, "", "Warning",
                 "Sent, but the receipt could not be stored: " + exec.ReceiptNotStored);
    } else if (!exec.FurtherFiling.empty()) {
        ShowAsIs(user, "", "Information", exec.FurtherFiling);
    } else if (filed && !notClosed.empty()) {
        ShowAsIs(user, "", "Warning",
                 "The application was filed and its receipt stored, but it could not be marked as "
                 "sent: " +
                     notClosed);
    } else if (filed && accepted && (error != 0 || stateExit != 0)) {
        // The filing stands; how its end failed is in the log.
    } else if (error == SendCancelledError || stateExit == 4) {
        TransmissionShowByKey(user, "FM3Main.inc.ShowMessage.7", "Warning", "Sending cancelled");
    } else if (error != 0) {
        message = ReplaceLatin1Entities(message);
        message = ApplyErrorReplacements(message, JoinPath(GetConfigDir(), "eVAMerro.conf"));
        const std::string text =
            error == ReceiptBadChain
                ? user.DictionaryWord("FM3Main.ShowMessage.33", CertificateUpdateText)
                : FormatKey(user, "FM3Main.ShowMessage.32",
                            "A technical error occurred while processing your submission at "
                            "the VRO:\r\n%s\r\nPlease contact VRO Customer Services or the "
                            "support desk of your national office.",
                            Trim(message));
        ShowAsIs(user, "FM3Main.inc.ShowMessage.6", "Warning", text);
    } else if (!user.Options->DebugLogPath.empty()) {
        std::remove(user.Options->DebugLogPath.c_str());
    }

    exec.ReceiptAccepted = false;
    exec.ReceiptNotStored.clear();
    exec.FurtherFiling.clear();
    exec.ReceiptLostIn.clear();
    user.Options->TransmissionActive = false;
    TransmissionCallback(user, "FMFrmMain_GridUpdateFileList");
}

void OnWaitRequest(TUser& user) {
    WaitTexts(user, 1, 1, "FormTUVOFMMain_ZAZEProtocol_EndWaitRequest",
              {"corvane\xC2\xAE File Manager suspects that the browser timed out or failed to "
               "connect to the webserver.",
               "If this is the case, press (Cancel) to return to the corvane\xC2\xAE File "
               "Manager. ",
               "Contact your local administrator or corvane\xC2\xAE Customer Services to correct "
               "the error.",
               "Otherwise press ( Wait )"});
}

void OnWaitCommand(TUser& user) {
    WaitTexts(user, 5, 2, "FormTUVOFMMain_ZAZEProtocol_EndWaitCommand",
              {"The Client(corvane\xC2\xAE File Manager) suspects that an error has occurred "
               "during transmission.",
               "If this is the case, press (Cancel) to return to the Client. ",
               "Contact your local administrator or corvane\xC2\xAE Customer Services to correct "
               "the error.",
               "Otherwise press ( Wait )"});
}

void OnEndWait(TUser&) {}

void OnReceipt(TUser& user) {
    const TExecMainState& exec = user.ExecState;
    switch (user.GetInputInt("Step")) {
    case 0: {
        // The client names its own file; on the server only the bare package name is used.
        const std::string name = SafeFileComponent(exec.PackageName);
        if (name.empty()) {
            user.Log(1, "Receipt of an unusable package name refused", exec.PackageName);
            return;
        }
        const std::string arrival = JoinPath(user.Options->DatabaseFolder, name + ".rpt");
        user.ReceiptUpload = arrival;
        user.HeldReceipt.clear(); // one receipt per session: the one now awaited
        user.AddOutput(
            "Client._SendFile",
            Variant::Array({Variant(ClientJoinPath(exec.ClientTempDir, exec.PackageName + ".rpt")),
                            Variant(arrival), Variant("")}));
        break;
    }
    case 1:
        user.SetInput("ModalResult", Variant(true));
        CheckReceipt(user);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- executor callbacks

void OnPdfViewShow(TUser& user) {
    user.AddOutput("ClientFormPDFView.spbCancel.Caption",
                   Variant(user.DictionaryWord("FM3Main.PDFView.spbCancel.Caption.1", "Cancel")));
    if (!user.ExecState.ViewOnly)
        return;
    user.AddOutput("ClientFormPDFView.Bevel2.Visible", Variant(false));
    user.AddOutput("ClientFormPDFView.spbOk.Visible", Variant(false));
    user.AddOutput("ClientFormPDFView.spbCancel.Caption",
                   Variant(user.DictionaryWord("FM3Main.PDFView.spbCancel.Caption.2", "Close")));
}

void OnExitViewPdfList(TUser& user) {
    if (user.GetInputBool("ModalResult")) {
        if (IExecMain* executor = TransmissionExecutor(user, "AfterPdfPreview"))
            executor->AfterPdfPreview(user);
        return;
    }
    user.ExecState.MassStop = true;
    OnSignatureNotGenerated(user);
}

void OnExitFormSignApp(TUser& user) {
    user.ExecState.LockedFormID = -1;
}

void OnExitFormSignNon(TUser& user) {
    user.ExecState.LockedFormID = -1;
    if (!user.GetInputBool("ModalResult"))
        user.ExecState.MassStop = true;
}

void OnCloseQuerySign(TUser& user) {
    TExecMainState& exec = user.ExecState;
    if (!user.GetInputBool("ModalResult")) {
        TransmissionShowByKey(user, "FM3Main.ShowMessage.10", "Warning",
                              "Signature image file not found - please attach file.");
        return;
    }
    if (exec.Operation == 1) {
        // The image name comes from the client: only its bare name names the server files.
        const std::string name = SafeFileComponent(exec.SignatureImage);
        if (!name.empty())
            CopyFileOver(JoinPath(user.Options->WorkFolder, name),
                         JoinPath(user.Options->DatabaseFolder, name));
    }
    exec.DialogResult = 2;
    user.AddOutput("FMFrmSign._Close", Variant(""));
}

void OnSignatureNotGenerated(TUser& user) {
    user.ExecState.LockedFormID = -1;
    if (user.Database && user.Database->InTransaction())
        user.Database->Rollback();
}

void OnDummy(TUser& user) {
    user.HandleEngineMessage("121", "");
}

void OnExecMassCommand(TUser& user) {
    if (IExecMain* executor = TransmissionExecutor(user, "ExecMassCommandStep"))
        executor->ExecMassCommandStep(user);
}

void OnViewPdf(TUser& user) {
    if (user.GetInputInt("ModalResult") == 0)
        user.AddOutput(
            "Client._ViewPDF",
            Variant(JoinPath(ExtractFileDir(user.Options->ErrorLogPath), "receipt.pdf")));
    TransmissionCallback(user, "FMFrmMain_ExecMain_ViewPDF_1");
}

void OnViewPdfDone(TUser& user) {
    ClearTempFolder(user);
}

void OnExitWarningBeforeSend(TUser& user) {
    if (user.GetInputInt("ModalResult") == 1) {
        if (IExecMain* executor = TransmissionExecutor(user, "SendApplication"))
            executor->SendApplication(user);
        return;
    }
    user.ExecState.MassStop = true;
    ClearTempFolder(user);
    OnSignatureNotGenerated(user);
}

namespace {

/// The office's receipt of an earlier transmission in the send record settles the application
/// that this session's Send locked, before any mark or claim is looked at: the user is told that
/// it was filed and not sent again (or why its receipt could not be stored), and the form goes
/// free. False when the record holds no receipt: the send goes on.
bool SettledByRecord(TUser& user) {
    TExecMainState& exec = user.ExecState;
    const std::int32_t formID = exec.FormID;
    IFilingLedger* ledger = Ledger(user);
    if (!ledger || !user.Database || exec.LockedFormID != formID)
        return false;
    const TRecordSettle settle =
        ledger->Settle(*user.Database, formID, user.Options->DatabaseFolder);
    if (settle.Outcome == TSettleOutcome::NotReceived)
        return false;
    user.UnlockForm(formID);
    exec.LockedFormID = -1;
    if (user.Database->InTransaction())
        user.Database->Rollback();
    user.AddOutput("Client._HideInfoMessage", Variant(""));
    if (settle.Outcome == TSettleOutcome::Settled) {
        if (user.FormList)
            user.FormList->Refresh(false);
        ShowAsIs(user, "", "Information", settle.Text);
    } else {
        exec.MassStop = true;
        ShowAsIs(user, "", "Warning", settle.Text);
    }
    return true;
}

} // namespace

void OnPostponedSendParams(TUser& user) {
    TExecMainState& exec = user.ExecState;
    if (SettledByRecord(user))
        return;
    std::string error;
    try {
        if (IExecMain* executor = TransmissionExecutor(user, "PostponedSendParams"))
            error = executor->PostponedSendParams(
                user, AddPathDelimiter(user.Options->DatabaseFolder), user.Options->CADir, 2,
                exec.FormID, GetServerURL(user), exec.Language);
        exec.LockedFormID = -1;
        if (user.Database && user.Database->InTransaction())
            user.Database->Rollback();
    } catch (...) {
        user.AddOutput("Client._HideInfoMessage", Variant(""));
        throw;
    }
    user.AddOutput("Client._HideInfoMessage", Variant(""));
    // A send that failed on the server must not look like one that went through.
    if (!error.empty())
        ShowAsIs(user, "", "Warning", error);
}

void OnSendFormToCDR0(TUser& user) {
    TExecMainState& exec = user.ExecState;
    const std::string files = user.GetInputStr("Files");
    // No file name holds a line break or another control character; one that does would add
    // lines to the user's settings file.
    const bool usable = std::none_of(files.begin(), files.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (usable && user.Options->GetUserFlag("RememberLastUsed"))
        user.Options->WriteUserValue("WorkDirCDR", ClientExtractFilePath(files));
    if (!usable || !user.GetInputBool("ModalResult")) {
        CDRNotSaved(user, "FM3Main.ShowMessage.16");
        return;
    }
    if (!OfflineSaveAllowed(user))
        return;
    exec.HeaderTarget = files;
    exec.DataTarget = TransmissionClientChangeFileExt(files, ".zg1");
    CopyOnClient(user, exec.ClientHeader, exec.HeaderTarget, "FMFrmMain_ExecMain_SendFormToCDR_1");
}

void OnSendFormToCDR1(TUser& user) {
    const TExecMainState& exec = user.ExecState;
    if (!user.GetInputBool("ModalResult")) {
        CDRNotSaved(user, "FM3Main.ShowMessage.17");
        return;
    }
    // The client's header copy came from the server's; its digest file is looked up there.
    const bool digest =
        !exec.HeaderFile.empty() && FileExists(ChangeFileExt(exec.HeaderFile, ".hsh"));
    CopyOnClient(user, exec.ClientData, exec.DataTarget,
                 digest ? "FMFrmMain_ExecMain_SendFormToCDR_2"
                        : "FMFrmMain_ExecMain_SendFormToCDR_3");
}

void OnSendFormToCDR2(TUser& user) {
    const TExecMainState& exec = user.ExecState;
    if (!user.GetInputBool("ModalResult")) {
        CDRNotSaved(user, "FM3Main.ShowMessage.18");
        return;
    }
    CopyOnClient(user, TransmissionClientChangeFileExt(exec.ClientData, ".hsh"),
                 TransmissionClientChangeFileExt(exec.HeaderTarget, ".hsh"),
                 "FMFrmMain_ExecMain_SendFormToCDR_3");
}

void OnSendFormToCDR3(TUser& user) {
    if (!user.GetInputBool("ModalResult")) {
        CDRNotSaved(user, "FM3Main.ShowMessage.19");
        return;
    }
    std::string error;
    if (!SetAppStatus(user, user.ExecState.ApplSeqNo, false, true, "C", &error)) {
        // Saved, but still "ready to send": it must not look filed.
        ShowAsIs(user, "", "Warning",
                 "Your Application has been saved, but it could not be marked as sent: " +
                     (error.empty() ? std::string("The status could not be written") : error),
                 "FMFrmMain_UnlockForm");
        return;
    }
    if (user.FormList)
        user.FormList->Refresh(false);
    TransmissionShowByKey(user, "FM3Main.ShowMessage.20", "Information",
                          "Your Application filing has been completed.", "FMFrmMain_UnlockForm");
}

} // namespace eqir
