#include "filing/transmission/postponed_send.h"

#include "app/services/receipt_reader.h"
#include "crypto/pkcs7_files.h"
#include "crypto/trust_store.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "filing/package/store_package_file.h"
#include "filing/sign/smartcard_checker.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/receipt_reserve.h"
#include "filing/transmission/ledger/receipt_store.h"
#include "filing/transmission/ledger/settle_notice.h"
#include "filing/transmission/zaze_protocol.h"
#include "foundation/config.h"
#include "foundation/disk_sync.h"
#include "foundation/durable_step.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "foundation/string_utils.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdlib.h>

namespace eqir {

namespace {

constexpr int DebugFileKind = 1007;
constexpr const char* Place = "LibeQIR3.PostponedSendParams";
constexpr const char* NotStoredText = "Sent, but the receipt could not be stored: ";

/// A failure whose text is the caller's error message.
class ESendFailed : public Exception {
public:
    using Exception::Exception;
};

std::int64_t SizeOf(const std::string& path) {
    return std::max<std::int64_t>(FileSize64(path), 0);
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void LogError(const std::string& text) {
    DefaultLogger().Log(1, std::string("An error occured in ") + Place + ". Message: " + text);
}

/// The transmission's debug file: the package zip's name with ".tmp", when both exist.
std::optional<std::string> DebugFileOf(const std::string& folder) {
    const auto zip = FirstFileWithExtension(folder, ".zip");
    if (!zip)
        return std::nullopt;
    const std::string tmp = ChangeFileExt(*zip, ".tmp");
    return FileExists(tmp) ? std::optional<std::string>(tmp) : std::nullopt;
}

void Store(TLocalDataSet& db, const std::string& path, std::int32_t formID, int kind) {
    if (!StorePackageFile(db, path, formID, kind))
        throw Exception("The file " + path + " could not be stored");
}

/// One statement in the running transaction; a failure (logged by the connection) raises.
void Exec(TLocalDataSet& db, const std::string& sql, const TSQLParams& params) {
    if (!db.ExecSQL(sql, params))
        throw Exception("The statement failed: " + sql);
}

/// Runs `work` in a transaction of its own connection; a failure is logged, rolled back and
/// passed on.
template <class Work> void InTransaction(TLocalDataSet& db, Work work) {
    if (db.InTransaction())
        db.Rollback();
    db.StartTransaction();
    try {
        work();
        db.CommitOrRaise();
    } catch (const std::exception& e) {
        LogError(e.what());
        db.Rollback();
        throw;
    }
}

TReceiptFiles ReceiptFilesIn(const std::string& folder, std::optional<std::string> debug) {
    TReceiptFiles files;
    files.Rpt = FirstFileWithExtension(folder, ".rpt");
    files.Document = FindReceiptDocument(folder);
    files.Pdf = FindFileAnyCase(folder, "receipt.pdf");
    files.Debug = std::move(debug);
    return files;
}

/// The receipt files stored with the form, its receipt flag set ("R") as a settle sets it, the
/// application closed with its number; through the ledger's check, which stores a receipt the
/// application does not take as its own beside the one it holds (`further` then says so).
void StoreReceipt(TLocalDataSet& own, const TReceiptFiles& files, std::int32_t formID,
                  const Variant& applSeqNo, const TPostponedSendHooks& hooks) {
    TReceiptStore stored;
    const TDurableStage stage("receipt-store");
    InTransaction(own, [&] {
        if (hooks.BeforeStore)
            hooks.BeforeStore();
        stored = StoreReceiptWithApplication(own, formID, files, [&] {
            for (const auto& file : {files.Rpt, files.Document, files.Pdf})
                if (file)
                    Store(own, *file, formID, ReceiptFileKind);
            if (files.Debug)
                Store(own, *files.Debug, formID, DebugFileKind);
            Exec(own, "UPDATE patappl SET appstatus = 'C' WHERE applseqno = :applseqno",
                 {{"applseqno", applSeqNo}});
            if (!files.Document || SizeOf(*files.Document) > MaxReceiptDocumentBytes)
                throw EAbort();
            const std::string number = ReceiptApplicationNumber(ReadWholeFile(*files.Document));
            const Variant now = Variant::FromDateTime(Now());
            Exec(own,
                 "UPDATE forms SET receipt = 'R', sentdate = :sentdate, lastsaved = :lastsaved, "
                 "applrecno = :applrecno  WHERE formid = :formid",
                 {{"sentdate", now},
                  {"lastsaved", now},
                  {"applrecno", Variant(number)},
                  {"formid", Variant(formID)}});
        });
    });
    if (stored.Kind == TReceiptStoreKind::Further && hooks.FurtherFiling)
        hooks.FurtherFiling(stored.Text);
}

/// Opens a connection of its own with the login of `db`.
std::unique_ptr<TLocalDataSet> OwnConnection(TLocalDataSet& db) {
    auto own = std::make_unique<TLocalDataSet>(db.Login());
    own->DatabasePath = db.DatabasePath;
    if (!own->Connect())
        throw ESendFailed("The database could not be opened: " + own->LastConnectError());
    return own;
}

/// The application of the form; the read leaves no transaction open.
Variant ApplSeqNoOfForm(TLocalDataSet& own, std::int32_t formID) {
    auto q = own.NewQuery();
    q->SetSQL("SELECT applseqno FROM forms WHERE formid = :formid");
    q->ParamByName("formid").Value = Variant(formID);
    q->Open();
    if (q->Eof())
        throw ESendFailed("The specified application was not found");
    Variant applSeqNo = q->FieldByName("applseqno").Value();
    q->Close();
    if (own.InTransaction())
        own.Rollback();
    return applSeqNo;
}

/// The receipt the office answered with in `folder` for the package `blob`, stored with the
/// form.
void StoreOrKeepReceipt(TLocalDataSet& own, const std::string& folder, const std::string& blob,
                        std::int32_t formID, const Variant& applSeqNo,
                        const TPostponedSendHooks& hooks, bool inRecord = false,
                        const std::string& receiptFolder = {}) {
    const TReceiptFiles received =
        ReceiptFilesIn(receiptFolder.empty() ? folder : receiptFolder, DebugFileOf(folder));
    try {
        StoreReceipt(own, received, formID, applSeqNo, hooks);
    } catch (const std::exception& e) {
        // The send record holds it already: any server's next attempt stores it from there.
        if (inRecord)
            throw ESendFailed(std::string(NotStoredText) + e.what());
        // The office has the application: keep what proves it for the next attempt.
        std::string keepError;
        if (!KeepReceipt(received, own.DatabasePath, formID, blob, keepError))
            throw ESendFailed(std::string(NotStoredText) + e.what() + "; nor kept: " + keepError);
        throw ESendFailed(std::string(NotStoredText) + e.what());
    }
}

/// A kept receipt's files stored with the form; a failure raises the caller's error message.
void StoreKept(TLocalDataSet& own, const TReceiptFiles& kept, std::int32_t formID,
               const Variant& applSeqNo, const TPostponedSendHooks& hooks) {
    try {
        StoreReceipt(own, kept, formID, applSeqNo, hooks);
    } catch (const std::exception& e) {
        throw ESendFailed(std::string(NotStoredText) + e.what());
    }
}

/// True when the form's receipt was stored before (its flag set by the client's send).
bool ReceiptFlagSet(const std::string& flag) {
    return Trim(flag) == "R";
}

/// Hooks that put a further filing's text into `furtherFiling` (cleared first), when given.
TPostponedSendHooks HooksTellingFurtherFiling(std::string* furtherFiling) {
    TPostponedSendHooks hooks;
    if (furtherFiling) {
        furtherFiling->clear();
        hooks.FurtherFiling = [furtherFiling](const std::string& text) { *furtherFiling = text; };
    }
    return hooks;
}

} // namespace

bool StoreKeptReceipt(TLocalDataSet& db, std::int32_t formID, const std::string& packageFile,
                      std::string& error, std::string* furtherFiling) {
    error.clear();
    const TPostponedSendHooks hooks = HooksTellingFurtherFiling(furtherFiling);
    try {
        const TKeptSettle kept =
            TakeKeptReceipt(db.DatabasePath, formID, packageFile, [&](const TReceiptFiles& files) {
                // Attached only once a receipt is kept for the package.
                const auto own = OwnConnection(db);
                const Variant applSeqNo = ApplSeqNoOfForm(*own, formID);
                StoreKept(*own, files, formID, applSeqNo, hooks);
            });
        if (kept.Outcome == TKeptSettleOutcome::None)
            throw ESendFailed("No kept receipt for the application");
        if (kept.Outcome == TKeptSettleOutcome::NotMatching)
            throw ESendFailed(kept.Text);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        LogError(error);
        return false;
    }
}

struct TReceiptTrust::TStore {
    std::string CADir;
    X509StorePtr Certificates;
};

TReceiptTrust::TReceiptTrust() = default;
TReceiptTrust::~TReceiptTrust() = default;

void TReceiptTrust::Reset() {
    store_.reset();
}

TReceiptTrust::TStore& TReceiptTrust::For(const std::string& caDir) {
    if (!store_ || store_->CADir != caDir)
        store_.reset(new TStore{caDir, LoadTrustStore(caDir)});
    return *store_;
}

std::string PackageReceiptFile(const std::string& packageFile) {
    return JoinPath(ExtractFileDir(packageFile),
                    ChangeFileExt(ExtractFileName(packageFile), ".rpt"));
}

void CheckReceipt(TCustomZAZEProtocol& sender, int step, int& code, std::string& msg,
                  const std::string& caDir) {
    TReceiptTrust trust;
    CheckReceipt(sender, step, code, msg, caDir, trust);
}

namespace {

/// "Error:  Attachment file %s not found or Size = 0 , Size 0" when the file checked in memory
/// (named by `path`) is missing or empty.
void RequireAttachmentBytes(const std::optional<TReceiptFileBytes>& file, const std::string& path) {
    if (!file || file->Bytes.empty())
        throw ESendFailed("Error:  Attachment file " + path + " not found or Size = 0 , Size 0");
}

/// The check of the receipt `bytes` that arrived as `rpt`, read in memory and written nowhere,
/// so that a full disk cannot refuse the office's receipt that the office served whole: its
/// signatures and chain, then its signed zip's receipt document and PDF. The texts name the
/// files a check on the disk would write beside it. The receipt's files as they are stored
/// (receipt, document, PDF); raises the check's text.
std::vector<TReceiptFileBytes> CheckReceiptInMemory(const std::string& rpt,
                                                    const std::string& bytes,
                                                    const std::string& caDir,
                                                    TReceiptTrust& trust) {
    const std::string base = ChangeFileExt(rpt, "");
    const std::string folder = ExtractFileDir(rpt);
    const std::string p7m = base + ".p7m";
    if (bytes.empty())
        throw ESendFailed("Error:  Attachment file " + rpt + " not found or Size = 0 , Size 0");
    // One reading: its signatures (the content kept), then its chain.
    TReceiptSignature signature;
    try {
        signature = CheckReceiptSignature(bytes, p7m, trust.For(caDir).Certificates.get());
    } catch (const std::exception&) {
    }
    const int chain = signature.Chain;
    const std::string& content = signature.Content;
    if (!signature.Verified)
        throw ESendFailed("PKCS7_VerifyData error during checking receipt, file " + p7m);
    // A signer outside its dates still signed the receipt.
    if (chain != ChainValid && chain != ChainDateProblem)
        throw ESendFailed("PKCS7_VerifyData_CA error during checking receipt, file " + p7m);
    if (content.empty())
        throw ESendFailed("Error:  Attachment file " + base +
                          ".rcp not found or Size = 0 , Size 0");
    TReceiptContentBytes unpacked = UnpackReceiptBytes(content, base + ".zip");
    if (!unpacked.Error.empty())
        throw ESendFailed("Error:  " + unpacked.Error);
    RequireAttachmentBytes(
        unpacked.Document,
        JoinPath(folder, unpacked.Document
                             ? unpacked.Document->Name
                             : ReceiptDocumentNames[std::size(ReceiptDocumentNames) - 1]));
    RequireAttachmentBytes(unpacked.Pdf,
                           JoinPath(folder, unpacked.Pdf ? unpacked.Pdf->Name : "receipt.pdf"));
    return {{ExtractFileName(rpt), bytes}, std::move(*unpacked.Document), std::move(*unpacked.Pdf)};
}

/// The receipt as it came: the file it was written to, or the copy in memory when the disk
/// refused it.
std::string ReceivedReceiptBytes(const TCustomZAZEProtocol& sender) {
    if (!sender.ReceiptOnDisk() || SizeOf(sender.ReceiptFile) == 0)
        return sender.ReceiptBytes();
    return ReadWholeFile(sender.ReceiptFile);
}

} // namespace

void CheckReceipt(TCustomZAZEProtocol& sender, int step, int& code, std::string& msg,
                  const std::string& caDir, TReceiptTrust& trust) {
    if (step != 0)
        return;
    try {
        const std::vector<TReceiptFileBytes> checked =
            CheckReceiptInMemory(sender.ReceiptFile, ReceivedReceiptBytes(sender), caDir, trust);
        std::string error;
        if (!WriteBesideReceipt(sender.ReceiptFile, checked, error))
            throw ESendFailed(error);
        code = 0;
    } catch (const std::exception& e) {
        // Raising here would let the office's receipt count as good: the run ends with it.
        code = ReceiptRefusedError;
        msg = e.what();
    }
}

bool ReadReceiptApplicationNumber(const std::string& packageFolder, std::string& number) {
    const auto document = FindReceiptDocument(packageFolder);
    if (!document || SizeOf(*document) > MaxReceiptDocumentBytes)
        return false;
    number = ReceiptApplicationNumber(ReadWholeFile(*document));
    return true;
}

void StoreReceivedReceipt(TLocalDataSet& db, const std::string& packageFolder, std::int32_t formID,
                          std::string& error, std::string* furtherFiling) {
    error.clear();
    const TPostponedSendHooks hooks = HooksTellingFurtherFiling(furtherFiling);
    try {
        TLocalDataSet own(db.Login());
        own.DatabasePath = db.DatabasePath;
        if (!own.Connect())
            throw ESendFailed("The database could not be opened: " + own.LastConnectError());
        const Variant applSeqNo = ApplSeqNoOfForm(own, formID);
        const std::string folder = ExcludeTrailingPathDelimiter(packageFolder);
        const auto blob = FirstFileWithExtension(folder, ".zg1");
        StoreOrKeepReceipt(own, folder, blob.value_or(""), formID, applSeqNo, hooks);
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty())
            error = "The receipt could not be stored";
        LogError(error);
    }
}

void PostponedSendParams(TLocalDataSet& db, const std::string& packageFolder,
                         const std::string& caDir, const std::string& acceptLanguage,
                         const std::string& serverURL, std::int32_t formID, std::int32_t mode,
                         std::string& error, const TPostponedSendHooks& hooks) {
    error.clear();
    std::string debugFile;
    try {
        // The caller's open transaction is none of the send's business: its own connection,
        // or the one the caller gave it for that.
        std::unique_ptr<TLocalDataSet> ownConnection;
        if (!hooks.Connection)
            ownConnection = OwnConnection(db);
        TLocalDataSet& own = hooks.Connection ? *hooks.Connection : *ownConnection;
        if (own.InTransaction())
            own.Rollback();
        Variant applSeqNo;
        bool receiptStored = false;
        int retry = 0;
        {
            auto q = own.NewQuery();
            q->SetSQL("SELECT * FROM forms f  JOIN patappl p ON p.applseqno = f.applseqno WHERE "
                      "f.formid = :formid");
            q->ParamByName("formid").Value = Variant(formID);
            q->Open();
            if (q->Eof())
                throw ESendFailed("The specified application was not found");
            if (Trim(q->FieldByName("appstatus").AsString()) != "R")
                throw ESendFailed("The application is not in \"Ready to send\" status");
            applSeqNo = q->FieldByName("applseqno").Value();
            receiptStored = ReceiptFlagSet(q->FieldByName("receipt").AsString());
            retry = q->FieldByName("retry").IsNull() ? 0 : q->FieldByName("retry").AsInteger();
            q->Close();
            if (own.InTransaction())
                own.Rollback();
        }
        const std::string folder = ExcludeTrailingPathDelimiter(packageFolder);
        const auto keptBlob = FirstFileWithExtension(folder, ".zg1");
        const std::string signedDigest = keptBlob ? SHA256FileHex(*keptBlob) : std::string();
        // The office has it already, its receipt stored: it is closed, never filed again.
        if (receiptStored) {
            InTransaction(own, [&] {
                if (hooks.BeforeStore)
                    hooks.BeforeStore();
                Exec(own, "UPDATE patappl SET appstatus = 'C' WHERE applseqno = :applseqno",
                     {{"applseqno", applSeqNo}});
                CloseSendRecordIn(own, formID);
            });
            if (hooks.Settled)
                hooks.Settled(FiledApplicationText(own, formID, signedDigest));
            return;
        }
        // The office has it already, its receipt in the send record: stored now, never filed
        // again, whichever server received it.
        const TRecordSettle byRecord = SettleByRecord(db, formID, signedDigest);
        if (byRecord.Outcome == TSettleOutcome::Failed)
            throw ESendFailed(byRecord.Text);
        if (byRecord.Outcome == TSettleOutcome::Settled) {
            if (hooks.Settled)
                hooks.Settled(byRecord.Text);
            return;
        }
        // Sent before, but its receipt was not stored then: store it now instead of filing the
        // application a second time. One kept for another package or database is not this
        // application's.
        std::string further;
        TPostponedSendHooks keptHooks = hooks;
        keptHooks.FurtherFiling = [&](const std::string& text) {
            further = text;
            if (hooks.FurtherFiling)
                hooks.FurtherFiling(text);
        };
        const TKeptSettle kept = TakeKeptReceipt(
            own.DatabasePath, formID, keptBlob.value_or(""), [&](const TReceiptFiles& files) {
                StoreKept(own, files, formID, applSeqNo, keptHooks);
            });
        if (kept.Outcome == TKeptSettleOutcome::Settled) {
            // Stored beside another filing's receipt: the user hears of both filings.
            if (hooks.Settled)
                hooks.Settled(further.empty() ? kept.Text : FurtherSettledText(further, {}, {}));
            return;
        }
        if (kept.Outcome == TKeptSettleOutcome::NotMatching)
            LogError(kept.Text);

        TIniFile ini(GetConfFileName());
        const std::string receiptCA = ini.ReadString("Location", "CADir", "");
        Te3_EFIProtocol zaze;
        if (hooks.Clock)
            zaze.Clock = hooks.Clock;
        zaze.ServerLog = hooks.ServerLog;
        TReceiptTrust ownTrust;
        TReceiptTrust& trust = hooks.ReceiptTrust ? *hooks.ReceiptTrust : ownTrust;
        if (hooks.ReceiptCommitted)
            *hooks.ReceiptCommitted = false;
        bool inRecord = false;
        TReceiptScratch scratch;
        zaze.OnZAZEReceipt = [&receiptCA, &trust, &hooks, &db, &inRecord, &scratch,
                              formID](TCustomZAZEProtocol& sender, int step, int& code,
                                      std::string& msg) {
            if (step != 0)
                return;
            const std::string bytes = ReceivedReceiptBytes(sender);
            // The data folder refused the receipt: the room held there for receipts takes it
            // at its name, where the start finds it.
            bool onDisk = sender.ReceiptOnDisk();
            std::string refused;
            if (!onDisk) {
                onDisk = WriteRefusedReceipt(sender.ReceiptFile, bytes, refused);
                if (!onDisk)
                    DefaultLogger().Log(1, "The receipt could not be written to " +
                                               sender.ReceiptFile +
                                               " in the room held for it: " + refused);
            }
            // Checked in memory: no room of the data folder is asked for, whatever its state.
            std::vector<TReceiptFileBytes> checked;
            try {
                checked = CheckReceiptInMemory(sender.ReceiptFile, bytes, receiptCA, trust);
            } catch (const std::exception& e) {
                code = ReceiptRefusedError;
                msg = e.what();
                return;
            }
            code = 0;
            // Its files for the store: beside it when the data folder took it, else (or when
            // that folder is full now) in a private folder of the system's temp.
            const std::string placed =
                PlaceCheckedReceipt(sender.ReceiptFile, sender.ReceiptOnDisk(), checked, scratch);
            if (!onDisk && !placed.empty())
                sender.ReceiptFile = JoinPath(placed, checked.front().Name);
            if (hooks.ReceiptChecked)
                hooks.ReceiptChecked(sender.ReceiptFile);
            // The office has the filing: the database hears of it before the goodbye, so that
            // no server files it again whatever becomes of this one.
            if (hooks.RecordReceipt) {
                std::string why;
                inRecord = CommitCheckedReceipt(db, formID, checked, why);
                if (hooks.ReceiptCommitted)
                    *hooks.ReceiptCommitted = inRecord;
            }
            if (hooks.ReceiptAccepted)
                hooks.ReceiptAccepted(sender.ReceiptFile);
        };
        zaze.SecurityPasswordLevel = 1;
        zaze.SecurityPinLevel = 0;
        zaze.SetKeepAlive(true);
        zaze.HTTPVersion = "1.1";
        zaze.SSL = true;
        zaze.TunnelProxyServer = ini.ReadString("General", "ProxyServer", "");
        zaze.TunnelProxyPort = ini.ReadString("General", "ProxyPort", "");
        zaze.TunnelProxyUsercode = ini.ReadString("General", "ProxyUser", "");
        zaze.TunnelProxyPassword = ini.ReadString("General", "ProxyPassword", "");
        zaze.ProxyResolveHost = ini.ReadBool("General", "ProxyResolveHost", true);
        zaze.CertType = ini.ReadInteger("General", "CertType", 0);
        zaze.BlockSize = ini.ReadInteger("General", "BlockSize", 100000);
        zaze.AcceptLanguage = acceptLanguage;
        zaze.TunnelConnectLine = ini.ReadString("Proxy", "Connect", "");
        zaze.TunnelHostLine = ini.ReadString("Proxy", "Host", "");
        zaze.SetServerURL(serverURL);

        if (mode == 0)
            mode = ini.ReadInteger("PMS", "PmsMode", 0);
        if (mode == 0)
            throw ESendFailed("not enabled");
        if (mode == 1) {
            const std::string pin = ini.ReadString("PMS", "Pin", "");
            if (pin.empty())
                throw ESendFailed("SmartCard PIN was not correctly specified");
            zaze.SecurityPin.Assign(pin);
            zaze.EnterSecurityPin = true;
            zaze.SoftwareSecurity = false;
            zaze.SetCertIndex(CheckerSingleCertIndex());
        } else if (mode == 2) {
            const std::string file = ini.ReadString("PMS", "PmsSoftCertLoc", "");
            if (file.empty() || !FileExists(file))
                throw ESendFailed("Soft certificate file not found.");
            const std::string password = ini.ReadString("PMS", "PmsSoftPwd", "");
            if (password.empty())
                throw ESendFailed("Soft certificate password is incorrect.");
            zaze.SecurityPassword.Assign(password);
            zaze.SoftwareKeyFileName = file;
            zaze.EnterSecurityPassword = true;
            zaze.SecurityPasswordLevel = 0;
            zaze.SoftwareSecurity = true;
            zaze.SetCertIndex(1);
        }

        const auto header = FirstFileWithExtension(folder, ".sg1");
        if (!header)
            throw ESendFailed("sg1-file was not found");
        const auto blob = FirstFileWithExtension(folder, ".zg1");
        if (!blob)
            throw ESendFailed("zg1-file was not found");
        zaze.HeaderFile = *header;
        zaze.SetBlobFile(*blob);
        debugFile = zaze.DebugFileName();
        zaze.ReceiptFile = PackageReceiptFile(*blob);
        std::error_code ignored;
        std::filesystem::remove(zaze.ReceiptFile, ignored);
        zaze.Hidden = true;
        zaze.ShowProgress = false;
        // The run's own TLS settings: another send's CA folder stays its own.
        zaze.SSLCADir = caDir;

        if (hooks.BeforeTransmit)
            hooks.BeforeTransmit(retry, *blob);
        // Once its receipt passed the check the office has the application, whatever became
        // of the run after it (the goodbye, a debug write): the receipt is stored.
        std::string afterReceipt;
        try {
            zaze.Execute();
            if (zaze.Error != 0)
                afterReceipt = zaze.LastMsg;
        } catch (const std::exception& e) {
            if (!zaze.ReceiptAccepted())
                throw;
            afterReceipt = e.what();
        }
        if (zaze.ReceiptAccepted() && !afterReceipt.empty())
            LogError("The receipt of application " + std::to_string(formID) +
                     " was accepted; the end of the transaction failed after it: " + afterReceipt);
        if (zaze.Error != 0 && !zaze.ReceiptAccepted()) {
            const std::string lastMsg = zaze.LastMsg;
            try {
                const TDurableStage stage("failed-try");
                InTransaction(own, [&] {
                    if (const auto tmp = DebugFileOf(folder))
                        Store(own, *tmp, formID, DebugFileKind);
                    // Each form of the application counts its own tries.
                    Exec(own,
                         "UPDATE forms SET retry = COALESCE(retry, 0) + 1 WHERE applseqno = "
                         ":applseqno",
                         {{"applseqno", applSeqNo}});
                });
            } catch (const std::exception&) {
            }
            throw ESendFailed("Send operation failed: " + lastMsg);
        }

        try {
            StoreOrKeepReceipt(own, folder, *blob, formID, applSeqNo, hooks, inRecord,
                               scratch.Folder());
        } catch (const std::exception&) {
            // Neither stored nor in the record, and the data folder refused it: this copy is
            // the only one on this machine.
            if (!inRecord && !scratch.Folder().empty()) {
                scratch.Keep();
                LogError("The receipt of application " + std::to_string(formID) + " lies in " +
                         scratch.Folder() + " only");
            }
            throw;
        }
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty())
            error = "Send operation failed";
        LogError(error);
        if (!debugFile.empty())
            std::ofstream(debugFile, std::ios::binary | std::ios::app) << error << "\r\n";
    }
}

} // namespace eqir
