#include "filing/executor/exec_main.h"

#include "app/grid/form_list.h"
#include "app/services/exec_rules.h"
#include "app/session/user.h"
#include "app/settings/shared_settings.h"
#include "app/settings/user_options.h"
#include "crypto/pkcs7_files.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "filing/executor/own_work.h"
#include "filing/package/package_files.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/postponed_send.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/mini_zip.h"
#include "foundation/sha1.h"
#include "foundation/string_utils.h"
#include "foundation/xml_manager.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "server/session/client_commands.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

namespace eqir {

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t OnlineKind = 3;
constexpr std::int32_t CdrKind = 4;
constexpr std::int32_t RouteOnline = 3;
constexpr std::int32_t RouteFromCdr = 4;
/// The save dialog's options: overwrite prompt, hide read-only, path must exist, no
/// network button.
constexpr std::int32_t CdrSaveDialogOptions = 524294;

const std::string SignFirstText = "Please sign the application first.";

void Warn(TUser& user, const std::string& key, const std::string& text,
          const std::string& button = "&OK") {
    user.ShowMessage(key, "Warning", TranslateTitle | eqir::TranslateText, "", button, "0", text);
}

/// Tells the user that the application was settled by the office's receipt of an earlier
/// transmission (SettledText) and not sent again.
void ShowSettled(TUser& user, const std::string& text) {
    user.ShowMessage("", "Information", TranslateTitle, "", "&OK", "0", text);
}

/// Shows the grid as the database has it now, after what the user is told was shown: a refresh
/// that fails (the session's connection gone) is logged, and neither that box nor what follows
/// is lost with it.
void RefreshAfterTelling(TUser& user) {
    if (!user.FormList)
        return;
    try {
        user.FormList->Refresh(false);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("The file list could not be refreshed: ") + e.what());
    }
}

/// The file of the db folder named base + ext (any case); empty when there is none.
std::string DbFile(TUser& user, const std::string& base, const char* ext) {
    const auto found = FindFileAnyCase(user.Options->DatabaseFolder, base + ext);
    return found ? *found : std::string();
}

/// The package's bare stem from what FindFormZip left (a path) or a stem already.
std::string BareStem(const std::string& packageBase) {
    return ChangeFileExt(ExtractFileName(packageBase), "");
}

/// The transmission's log in the session's folder; the receipt check finds its files beside it.
std::string ErrorLogName(const std::string& packageName) {
    return SafeFileComponent(packageName + ".log");
}

/// The transmission component takes only these two versions; anything else is spoken as 1.0.
std::string HttpVersion(const std::string& configured) {
    return configured == "1.0" || configured == "1.1" ? configured : "1.0";
}

/// The form's application as the database has it now.
struct TSendState {
    bool Found = false;
    std::string Status;
    bool ReceiptStored = false;
    std::int32_t ApplSeqNo = 0;
};

TSendState ReadSendState(TLocalDataSet& db, std::int32_t formID) {
    const bool open = db.InTransaction();
    TSendState state;
    auto q = db.NewQuery();
    q->SetSQL("SELECT p.AppStatus, p.ApplSeqNo, f.Receipt FROM Forms f JOIN PatAppl p ON "
              "p.ApplSeqNo = f.ApplSeqNo WHERE f.FormID = :FormID");
    q->ParamByName("FormID").SetAsInteger(formID);
    q->Open();
    if (!q->Eof()) {
        state.Found = true;
        state.Status = Trim(q->FieldByName("AppStatus").AsString());
        state.ApplSeqNo = q->FieldByName("ApplSeqNo").AsInteger();
        state.ReceiptStored = Trim(q->FieldByName("Receipt").AsString()) == "R";
    }
    q->Close();
    if (!open && db.InTransaction())
        db.Commit();
    return state;
}

/// Whether this connection holds the form's lock; false when another does, none does, or the
/// database cannot tell.
bool HoldsFormLock(TLocalDataSet& db, std::int32_t formID) {
    const bool open = db.InTransaction();
    bool held = false;
    try {
        auto q = db.NewQuery();
        q->SetSQL("SELECT COUNT(*) FROM LockInfo WHERE ID_LockInfo = :FormID AND LI_Name = "
                  "'FORMS' AND LI_Attachment = CURRENT_CONNECTION");
        q->ParamByName("FormID").SetAsInteger(formID);
        q->Open();
        held = !q->Eof() && q->Fields(0).AsInteger() > 0;
        q->Close();
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The lock of form " + std::to_string(formID) +
                                   " could not be read: " + e.what());
    }
    if (!open && db.InTransaction())
        db.Commit();
    return held;
}

/// Only an application "Ready to send" without a stored receipt is transmitted. One whose
/// receipt is stored is closed instead; anything else is refused. Either way the form is
/// unlocked and false is returned.
bool SendableNow(TUser& user, TExecMainState& state, std::int32_t formID) {
    if (!user.Database)
        return true;
    const auto release = [&] {
        user.UnlockForm(formID);
        state.LockedFormID = -1;
        RefreshAfterTelling(user);
    };
    TSendState now;
    try {
        now = ReadSendState(*user.Database, formID);
    } catch (const std::exception& e) {
        release();
        state.MassStop = true;
        user.ShowMessage("", "Warning", TranslateTitle, "", "&OK", "0", e.what());
        return false;
    }
    if (!now.Found || now.Status != "R") {
        user.Log(1, "Form " + std::to_string(formID) + " not sent: its status is \"" + now.Status +
                        "\"", "");
        release();
        user.ShowMessage("", "Warning", TranslateTitle, "", "&OK", "0",
                         "The application is not in \"Ready to send\" status");
        return false;
    }
    if (!now.ReceiptStored)
        return true;
    // The office took it and its receipt is stored: closing it is all that is left.
    std::string error;
    try {
        TOwnWork work(*user.Database);
        if (!user.Database->ExecSQL("UPDATE PatAppl SET AppStatus = 'C' WHERE ApplSeqNo = :A",
                                    {{"A", Variant(now.ApplSeqNo)}}))
            throw Exception("The status of the application could not be set to sent");
        work.Done();
    } catch (const std::exception& e) {
        error = e.what();
    }
    release();
    if (error.empty()) {
        ShowSettled(user, FiledApplicationText(*user.Database, formID,
                                               PackageDigestIn(user.Options->DatabaseFolder)));
    } else {
        state.MassStop = true;
        user.ShowMessage("", "Warning", TranslateTitle, "", "&OK", "0", error);
    }
    return false;
}

/// The user a send record names.
std::string SenderUser(TUser& user) {
    return user.TVROUser::UserName.substr(0, 100) + " (" + std::to_string(user.TVROUser::UserID) +
           ")";
}

/// The server's own send, recorded in the database and marked on disk from before its first
/// byte to the office until its outcome is in the database, so that a send cut off by a crash,
/// or running on another server of the database, is never repeated silently. A checked receipt
/// is written beside the mark before its commit into the record, and goes with the mark only
/// once the record or the application holds it. An application settled by a receipt of an
/// earlier transmission instead of being sent leaves what the user is told in `settled`.
void MarkedSend(TLocalDataSet& db, const std::string& packageFolder, const std::string& caDir,
                const std::string& language, const std::string& serverURL, std::int32_t formID,
                std::int32_t mode, const std::string& sender, std::string& error,
                std::string& settled, const std::function<void()>& beforeStore) {
    TFilingRun run(db, formID, sender, true);
    if (!run.Taken()) {
        error = "This application is being sent now. It was not sent a second time.";
        return;
    }
    TPostponedSendHooks hooks;
    hooks.BeforeStore = beforeStore;
    run.Attach(hooks);
    eqir::PostponedSendParams(db, packageFolder, caDir, language, serverURL, formID, mode, error,
                              hooks);
    run.End(error);
    settled = run.Settled();
    // Stored beside another filing's receipt: the user hears that the office holds both.
    if (settled.empty() && error.empty())
        settled = run.FurtherFiling();
    // Filed by an earlier transmission, nothing sent: what stopped the send is no failure.
    if (!settled.empty()) {
        error.clear();
        return;
    }
    // A database's or a peer's message may end with its own full stop.
    if (!error.empty() && run.Accepted())
        error = WithoutFullStop(error) + run.WhereTheReceiptIs(packageFolder);
}

} // namespace

// ---------------------------------------------------------------- commands

bool TExecMain::SendCommand(TUser& user) {
    const bool zip = FindFormZip(user);
    if (!CheckSignedPackage(user, true) || !zip)
        return false;
    state_.SendRoute = RouteOnline;
    if (state_.TransmissionKind == OnlineKind || state_.TransmissionKind == CdrKind)
        ConfirmSend(user);
    return true;
}

bool TExecMain::SignForSending(TUser& user) {
    const bool zip = FindFormZip(user);
    if (CheckSignedPackage(user, false) || !zip)
        return false; // signed for sending already: the run's send step follows
    state_.SendRoute = RouteOnline;
    if (state_.TransmissionKind != OnlineKind && state_.TransmissionKind != CdrKind)
        return false;
    state_.DirectSigning = true;
    state_.LockedFormID = state_.FormID;
    if (!PreparePackage(user, false))
        return false;
    AfterPdfPreview(user);
    return true;
}

// ---------------------------------------------------------------- checks

bool TExecMain::CheckSignedPackage(TUser& user, bool verify) {
    if (user.FormList && user.FormList->FormID >= 0 && user.FormList->FormID != NoFormFound)
        state_.FormID = user.FormList->FormID;
    const std::string base = BareStem(state_.PackageBaseName);
    const std::string zg1 = base.empty() ? std::string() : DbFile(user, base, ".zg1");
    if (zg1.empty())
        return false;
    if (!verify)
        return true;

    const std::string work = user.Options->WorkFolder;
    if (!ForcePrivateDirectories(work))
        return false;
    DeleteFolderTree(work, false);
    const std::string content = ChangeFileExt(zg1, ".__z");
    bool verified = false;
    try {
        verified = VerifyPkcs7File(zg1, content, true);
    } catch (const std::exception& e) {
        user.Log(1, "The signed package of form " + std::to_string(state_.FormID) +
                        " did not verify", e.what());
    }
    // A package whose signature does not hold is not signed at all.
    const bool signatory =
        verified && UnzipFiles(content, AddPathDelimiter(work)) &&
        !Trim(ReadXmlTagText(FindPackageFile(work, PackageDataName, PackageDataMask),
                             "signatories||signatory||name"))
             .empty();
    if (!signatory) {
        Warn(user, "LibExec.ShowMessage.9.1", SignFirstText);
        return false;
    }
    if (!CheckEmptyFiles(user))
        return false;
    if (!CheckPackageComplete(work)) {
        Warn(user, "LibExec.ShowMessage.9.4",
             "The names of the import files are not correct. Please check for proper file "
             "names.");
        return false;
    }
    return true;
}

bool TExecMain::CheckEmptyFiles(TUser& user) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(user.Options->WorkFolder, ec)) {
        std::error_code ignored;
        if (entry.is_regular_file(ignored) && entry.file_size(ignored) == 0)
            names.push_back(entry.path().filename().string());
    }
    if (names.empty())
        return true;
    user.ShowMessageFmt("LibExec.ShowMessage.9.2", "Warning", eqir::TranslateText, "",
                        {Variant(*std::min_element(names.begin(), names.end())),
                         Variant(state_.Reference)},
                        "&Ok", "0",
                        "File \"%s\" in application \"%s\" is empty or corrupt. Please return "
                        "this application back to status Draft and make sure all the files are "
                        "generated and/or attached correctly.");
    return false;
}

// ---------------------------------------------------------------- sending

void TExecMain::ConfirmSend(TUser& user) {
    if (user.Options->TransmissionActive) {
        Warn(user, "LibExec.ShowMessage.10",
             "A transmission is active, please wait before sending another submission");
        return;
    }
    const std::string route = UpperCase(state_.RouteName);
    if (route.empty() || std::string("CORVANE CDR").find(route) == std::string::npos) {
        Warn(user, "LibExec.ShowMessage.3", "Please save as ready to sign in the form");
        return;
    }
    if (IsProductionDatabasePath(user.DatabasePath()) && !user.Options->ShowWarningBeforeSend) {
        SendApplication(user);
        return;
    }
    if (!state_.FirstPass) {
        SendApplication(user);
        return;
    }
    user.AddOutput("Client._CreateFormModal",
                   Variant::Array({Variant("FMWarn"), Variant("FMFrmWarn")}));
    user.AddOutput("FMFrmWarn._ShowModal", Variant("FMFrmMain_ExecMain_ExitFormWarning_BeforeSend"));
    user.AddOutput("FMFrmWarn._Free", Variant(""));
}

void TExecMain::SendApplication(TServerUser& session) {
    TUser& user = AsUser(session);
    const std::int32_t formID = state_.FormID;
    if (!user.LockForm(formID, ExecCode::Send)) {
        user.Log(1, "Form " + std::to_string(formID) + " not sent: its lock was refused", "");
        // Another window or server took it at the same instant: this user hears who holds it.
        std::string holder;
        if (user.Database && !user.Database->CheckFormLock(formID, holder))
            user.LockHolderText = holder;
        user.ShowFormLockedMessage(false);
        return;
    }
    state_.LockedFormID = formID;

    // The office holds more than one filing of it: the user hears so first, and sends it with
    // the next press.
    if (user.Database) {
        if (const std::string further = TellFurtherFiling(*user.Database, formID);
            !further.empty()) {
            user.UnlockForm(formID);
            state_.LockedFormID = -1;
            ShowSettled(user, further + " It was not sent now.");
            return;
        }
    }

    // A transmission cut off by a stop may have reached the office: the user hears of it
    // before the application is sent again.
    if (user.Database) {
        const TSendMarkNotice notice = NoticeBeforeSending(
            *user.Database, formID, PackageDigestIn(user.Options->DatabaseFolder));
        if (notice.Verdict != TSendMarkVerdict::GoAhead) {
            user.UnlockForm(formID);
            state_.LockedFormID = -1;
            if (notice.Verdict == TSendMarkVerdict::Filed) {
                ShowSettled(user, notice.Text);
                RefreshAfterTelling(user);
            } else {
                user.ShowMessage("", "Warning", TranslateTitle, "", "&OK", "0", notice.Text);
            }
            return;
        }
    }

    // The server sends only what goes online: a form of the CD-R route is saved to the
    // user's folder, never filed with the office behind the user's back.
    if (user.Options->ServerSend && state_.TransmissionKind == OnlineKind) {
        user.AddOutput("Client._ShowInfoMessage",
                       Variant::Array({Variant(user.TranslateText("Warning", user.KeyLanguage,
                                                                  user.Language)),
                                       Variant(user.DictionaryWord(
                                           "LibExec.SendingInProgress",
                                           "Sending is now in progress, this may take a few "
                                           "minutes. Please wait."))}));
        user.AddOutput("Client._CallBack", Variant("FMFrmMain_ExecMain_PostponedSendParams"));
        return;
    }

    // The component sends what the client holds: the state it is sent in is the database's of
    // now, not the one the form was selected in (another session may have sent it meanwhile).
    if (!SendableNow(user, state_, formID))
        return;

    const bool zip = FindFormZip(user);
    const std::string base = zip ? BareStem(state_.PackageBaseName) : std::string();
    state_.PackageBaseName = base;
    const std::string zg1 = base.empty() ? std::string() : DbFile(user, base, ".zg1");

    // The office has this package already: its kept receipt is stored, nothing is filed.
    const TKeptSettle kept =
        user.Database ? SettleByKeptReceipt(*user.Database, formID, zg1) : TKeptSettle{};
    if (kept.Outcome == TKeptSettleOutcome::NotMatching)
        user.Log(1, kept.Text, "");
    if (kept.Outcome == TKeptSettleOutcome::Settled || kept.Outcome == TKeptSettleOutcome::Failed) {
        user.UnlockForm(formID);
        state_.LockedFormID = -1;
        if (kept.Outcome == TKeptSettleOutcome::Settled) {
            ShowSettled(user, kept.Text);
        } else {
            state_.MassStop = true;
            user.ShowMessage("", "Warning", TranslateTitle, "", "&OK", "0", kept.Text);
        }
        RefreshAfterTelling(user);
        return;
    }

    const bool first = state_.FirstPass;
    user.AddOutput("ZAZEProtocol.SecurityPinLevel", Variant(first ? 1 : 0));
    user.AddOutput("ZAZEProtocol.SecurityPasswordLevel", Variant(first ? 1 : 0));
    user.AddOutput("ZAZEProtocol.EnterSecurityPin", Variant(!first));
    user.AddOutput("ZAZEProtocol.SoftwareSecurity", Variant(!state_.CertificateFile.empty()));
    user.AddOutput("ZAZEProtocol.SoftwareKeyFileName", Variant(state_.CertificateFile));
    state_.FirstPass = false;

    if (user.Database) {
        try {
            TOwnWork work(*user.Database);
            if (!user.Database->ExecSQL(
                    "UPDATE Forms SET Retry = :Retry, CryptoHex = NULL WHERE FormID = :FormID",
                    {{"Retry", Variant(state_.RetryCount + 1)}, {"FormID", Variant(formID)}}))
                throw Exception("The retry count was not written");
            work.Done();
        } catch (const std::exception& e) {
            user.UnlockForm(formID);
            state_.LockedFormID = -1;
            StopOnDatabaseError(user, e.what());
            return;
        }
    }

    if (!zg1.empty()) {
        TStringList files;
        if (const std::string hsh = DbFile(user, base, ".hsh"); !hsh.empty())
            files.Add(hsh);
        files.Add(zg1);
        if (const std::string sg1 = DbFile(user, base, ".sg1"); !sg1.empty())
            files.Add(sg1);
        user.SendFilesToClient(state_.ClientTempDir, files, false, "SendFormToCorvane_3");
        state_.Operation = 0;
        return;
    }
    // A package signed again from its second zip would need a signing nobody continues: the
    // user signs it through the signing sequence instead.
    if (!base.empty() && !DbFile(user, base, ".zi_").empty()) {
        state_.Operation = 0;
        user.Options->SigningActive = false;
        Warn(user, "LibExec.ShowMessage.9.1", SignFirstText);
    }
    user.UnlockForm(formID);
    state_.LockedFormID = -1;
    if (user.Database && user.Database->InTransaction())
        user.Database->Commit();
}

void TExecMain::SignedFilesHandedOver(TUser& user) {
    if (user.GetInputBool("ModalResult")) {
        TransmitPackage(user);
        return;
    }
    // The files did not reach the client: nothing is sent and the form is free again.
    user.Log(1, "Form " + std::to_string(state_.FormID) + " not sent: its files did not reach "
                "the client", "");
    user.UnlockForm(state_.FormID);
    state_.LockedFormID = -1;
}

void TExecMain::TransmitPackage(TServerUser& session) {
    TUser& user = AsUser(session);
    // A package imported from a CD-R is named by its import.
    if (state_.SendRoute != RouteFromCdr || state_.PackageName.empty())
        state_.PackageName = BareStem(state_.PackageBaseName);
    state_.SentReference = state_.Reference;
    state_.SentFormAppl = state_.FormAppl;
    state_.SentFormKey = state_.FormKey;
    // A package from a CD-R is of the application its header names, not of the loaded one.
    state_.SentFormID = state_.SendRoute == RouteFromCdr ? state_.PackageFormID : state_.FormID;
    state_.SentApplSeqNo = state_.ApplSeqNo;
    // Its receipt closes that application, never the loaded one.
    if (state_.SendRoute == RouteFromCdr && state_.SentFormID >= 0) {
        state_.SentApplSeqNo = -1;
        try {
            const TSendState sent = user.Database ? ReadSendState(*user.Database, state_.SentFormID)
                                                  : TSendState{};
            if (sent.Found)
                state_.SentApplSeqNo = sent.ApplSeqNo;
        } catch (const std::exception& e) {
            user.Log(1, "Form " + std::to_string(state_.SentFormID) +
                            ": its application could not be read: " + e.what(), "");
        }
    }
    StartClientTransmission(user);
}

void TExecMain::StartClientTransmission(TUser& user) {
    const std::string& base = state_.PackageName;
    if (state_.TransmissionKind == CdrKind) {
        SaveToCDR(user);
        return;
    }
    if (state_.TransmissionKind != OnlineKind)
        return;
    // The component sends from the client: its transmission is recorded in the database before
    // the client is told to start, as the server's own is, and the transmission's end sets its
    // outcome. A session that ends first ends the run with its connection, as a crash would.
    if (user.Database && state_.SentFormID >= 0) {
        const std::string zg1 = DbFile(user, base, ".zg1");
        const std::string digest = zg1.empty() ? std::string() : SHA256FileHex(zg1);
        // A package from a CD-R is refused as the main window's Send is. The claim stores the
        // office's receipt of an earlier transmission that the record holds instead of sending:
        // the user hears what the office has.
        // Where the client puts the receipt on this server, beside the transmission's log.
        const std::string arrival =
            ChangeFileExt(JoinPath(user.Options->DatabaseFolder, ErrorLogName(base)), ".rpt");
        const TSendRecordVerdict record = ClaimForComponent(*user.Database, state_.SentFormID,
                                                            digest, SenderUser(user), arrival);
        if (record.Claim != TSendRecordClaim::Claimed) {
            user.UnlockForm(state_.FormID);
            state_.LockedFormID = -1;
            // The office's receipt was in the record and is stored now: the user hears that it
            // was filed and what, and the run goes on.
            if (record.Claim == TSendRecordClaim::Filed) {
                user.ShowMessage("", "Information", TranslateTitle, "", "&OK", "0", record.Text);
                RefreshAfterTelling(user);
                return;
            }
            state_.MassStop = true;
            user.ShowMessage("", "Warning", TranslateTitle, "", "&OK", "0", record.Text);
            return;
        }
    }
    TUserOptions& options = *user.Options;
    const bool serverProxy = options.DefaultProxy;
    const TProxySettings& proxy = serverProxy ? options.ServerProxy : options.UserProxy;
    const auto out = [&user](const char* name, Variant value) {
        user.AddOutput(std::string("ZAZEProtocol.") + name, std::move(value));
    };
    out("ServerURL", Variant(GetServerURL(user)));
    out("HTTPVersion", Variant(HttpVersion(options.HTTPVersion)));
    out("SSLVersion", Variant(serverProxy ? options.SSLVersion : options.UserSSLVersion));
    out("KeepAlive", Variant(options.KeepAlive));
    out("ProxyResolveHost", Variant(options.ProxyResolveHost));
    out("HeaderFile", Variant(ClientJoinPath(state_.ClientTempDir, base + ".sg1")));
    out("BlobFile", Variant(ClientJoinPath(state_.ClientTempDir, base + ".zg1")));
    out("ReceiptFile", Variant(ClientJoinPath(state_.ClientTempDir, base + ".rpt")));
    out("TunnelProxyServer", Variant(proxy.Server));
    out("TunnelProxyPort", Variant(proxy.Port));
    out("TunnelProxyUsercode", Variant(proxy.User));
    out("TunnelProxyPassword", Variant(proxy.Password));
    out("ZAZEProtocolState", Variant(0));
    state_.ReceiptAccepted = false;
    state_.ReceiptNotStored.clear();
    options.SigningActive = false;
    out("_Execute", Variant(0));
    options.TransmissionActive = true;
    // The receipt check and the result events find their files beside this log.
    const std::string name = ErrorLogName(base);
    options.ErrorLogPath = JoinPath(options.DatabaseFolder, name);
    options.DebugLogPath = JoinPath(GetLogDir(), name);
}

void TExecMain::SaveToCDR(TUser& user) {
    const std::string& base = state_.PackageName;
    state_.ClientHeader = ClientJoinPath(state_.ClientTempDir, base + ".sg1");
    state_.ClientData = ClientJoinPath(state_.ClientTempDir, base + ".zg1");
    // The server's copies: the chain looks for the header's digest file beside them.
    state_.HeaderFile = JoinPath(user.Options->DatabaseFolder, SafeFileComponent(base + ".sg1"));
    state_.DataFile = JoinPath(user.Options->DatabaseFolder, SafeFileComponent(base + ".zg1"));
    user.AddOutput("Client._Create", Variant::Array({Variant("Te3_SaveDialog"), Variant("nil"),
                                                     Variant("SaveDialogCDR")}));
    user.AddOutput("SaveDialogCDR.DefaultExt", Variant("sg1"));
    user.AddOutput("SaveDialogCDR.Filter", Variant("sg1 files (*.sg1)|*.sg1"));
    user.AddOutput("SaveDialogCDR.InitialDir", Variant(user.Options->ReadUserValue("WorkDirCDR")));
    user.AddOutput("SaveDialogCDR.FileName", Variant(base + ".sg1"));
    user.AddOutput("SaveDialogCDR.Options", Variant(CdrSaveDialogOptions));
    user.AddOutput("SaveDialogCDR._Execute", Variant("FMFrmMain_ExecMain_SendFormToCDR_0"));
}

void TExecMain::ChooseCertificate(TServerUser& session) {
    TUser& user = AsUser(session);
    const std::string& list = state_.CertificateList;
    if (CountEntries(list) == 1) {
        state_.CertificateIndex = StrToIntDef(Trim(list.substr(0, list.find("||"))), 1);
        user.SetInput("ModalResult", Variant(true));
        user.DispatchEvent("FormTUVOFMMain_Corvane_EndFormCert");
        return;
    }
    user.AddOutput("Client._CreateFormModal", Variant("FormCertificates"));
    user.AddOutput("FormCertificates._ShowModal", Variant("FormTUVOFMMain_Corvane_EndFormCert"));
}

// ---------------------------------------------------------------- the server's own send

std::string TExecMain::PostponedSendParams(TServerUser& session, const std::string& packageFolder,
                                           const std::string& caDir, std::int32_t mode,
                                           std::int32_t formID, const std::string& serverURL,
                                           const std::string& language) {
    TUser& user = AsUser(session);
    if (!user.Database)
        return "The specified application was not found";
    // Only the send that this session's own Send locked goes ahead: another session's
    // follow-up, or one that outlived the lock, files nothing and frees no one's lock.
    if (state_.LockedFormID != formID || !HoldsFormLock(*user.Database, formID)) {
        user.Log(1, "Form " + std::to_string(formID) +
                        " not sent: this session does not hold its lock for sending", "");
        return "The application was not sent: it is not being sent from this window.";
    }
    const TSendMarkNotice notice =
        NoticeBeforeSending(*user.Database, formID, PackageDigestIn(packageFolder));
    std::string error;
    std::string settled;
    if (notice.Verdict == TSendMarkVerdict::Filed)
        settled = notice.Text;
    else if (notice.Verdict == TSendMarkVerdict::GoAhead)
        MarkedSend(*user.Database, packageFolder, caDir, language, serverURL, formID, mode,
                   SenderUser(user), error, settled, BeforeReceiptStore);
    else
        error = notice.Text;
    // Filed by an earlier transmission, or beside another filing: the user hears so, never a
    // silent success, whatever becomes of the refresh after it.
    if (!settled.empty()) {
        ShowSettled(user, settled);
        RefreshAfterTelling(user);
    }
    // The lock SendApplication took ends with the send, whatever its outcome.
    user.UnlockForm(formID);
    if (state_.LockedFormID == formID)
        state_.LockedFormID = -1;
    return error;
}

} // namespace eqir
