/*
 * Serves one gateway SOAP or MTOM request per session object. The constructor takes a pooled
 * connection and reads the settings. Execute runs RunRequest (checks of method, mode, attachment,
 * login, rights and folder, then the registered action handler) and writes the answer, turning any
 * exception into an error answer. The destructor gives the connection back and removes the
 * session's folders and answer files. TPMSGateway holds what the sessions share: the pool, the
 * login guard, the action handlers and the digests of packages being validated or imported.
 * RegisterGatewayMakers binds both paths to makers that read "[PMS] PmsMode" on each request.
 */
#include "gateway/session/pms_session.h"

#include "app/grid/folder_tree.h"
#include "app/session/passwords.h"
#include "app/session/user_rights.h"
#include "app/settings/user_options.h"
#include "data/database_setup.h"
#include "data/local_query.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/documents/pms_response.h"
#include "gateway/session/pms_start_login.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace eqir {

namespace {

constexpr const char* SectionPMS = "PMS";
// Inside the work folder this is the answer file's own name; without a work folder it becomes the
// suffix of a loose file in the temp folder.
constexpr const char* ResponseFileName = "PMSResponse.xml";

// Privileges an action needs before it selects anything, and those that view or delete an
// application of each state (drafts, ready to sign, ready to send, sent).
constexpr int ViewRights[4] = {20314, 20322, 20328, 20331};
// Indexed like ViewRights, like the flags of CheckRights and like the letters "FSRC" of
// CheckRightsForRows.
constexpr int DeleteRights[4] = {20313, 20323, 20329, 20332};

std::string ReadTextFile(const std::string& path) {
    // A missing or unreadable file gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's lines joined by CR LF, as the answer's parameter carries them.
std::string LinesOf(const std::string& path) {
    TStringList lines(ReadTextFile(path));
    std::string text;
    // Example: lines "a" and "b" give "a\r\nb", with no CR LF after the last line.
    for (int i = 0; i < lines.Count(); ++i)
        text += (i ? "\r\n" : "") + lines[i];
    return text;
}

bool ActionNeedsResponseZip(int type) {
    // Only these actions answer with a zip; WriteResponse attaches it when the file exists.
    return type == patValidate || type == patExport || type == patInformation;
}

// The operation part of a method name (after its last "/").
std::string OperationOf(const std::string& methodName) {
    const auto slash = methodName.rfind('/');
    // Example: "a/b/Validate" gives "Validate"; a name without "/" is kept whole.
    return slash == std::string::npos ? methodName : methodName.substr(slash + 1);
}

} // namespace

// ---- process-wide state ----

TPMSGateway::TPMSGateway(IClock& clock, TLoginThrottle& throttle, TApplicationLogger* serverLog)
    : Clock(clock), ServerLog(serverLog), Logins(clock, throttle) {}

bool TPMSGateway::LockPackage(const std::string& digest) {
    std::lock_guard lock(mutex_);
    // True only for the first holder of a digest; another session with the same digest gets false
    // until UnlockPackage. The empty digest of a missing package is locked like any other.
    return packages_.insert(digest).second;
}

void TPMSGateway::UnlockPackage(const std::string& digest) {
    std::lock_guard lock(mutex_);
    packages_.erase(digest);
}

// ---- the session ----

TPMSRequestOptions::TPMSRequestOptions() = default;
TPMSRequestOptions::~TPMSRequestOptions() = default;

TUserOptions& TPMSRequestOptions::Get() {
    // Loaded on the first Get only; later calls return the same object.
    if (!options_) {
        auto options = std::make_unique<TUserOptions>(nullptr);
        options->Load();
        options_ = std::move(options);
    }
    return *options_;
}

// The database settings are read again for each session.
TPMSSOAPServerUser::TPMSSOAPServerUser(TPMSGateway& gateway, Te3SOAPParser& message)
    : TPMSSOAPServerUser(gateway, message, ReadDatabaseSettings()) {}

// The pooled connection may not be connected yet; OpenDatabase connects it.
TPMSSOAPServerUser::TPMSSOAPServerUser(TPMSGateway& gateway, Te3SOAPParser& message,
                                       const TDatabaseSettings& settings)
    : Gateway(gateway), connection_(gateway.Connections.Take(settings.Login)), Database(*connection_) {
    Namespace = GatewayServiceNamespace;
    message.Namespace = Namespace;
    ReadSettings(settings);
}

TPMSSOAPServerUser::~TPMSSOAPServerUser() {
    // The connection goes back first; Give itself closes one it cannot keep. Then the folders and
    // files this session made are removed.
    Gateway.Connections.Give(std::move(connection_));
    // The options' session folder is removed only when the options were loaded.
    if (Options.Loaded() && !Options->SessionFolder.empty())
        DeleteFolderTree(Options->SessionFolder, true);
    if (!workDir_.empty())
        DeleteFolderTree(workDir_, true);
    for (const std::string& file : {responseFile_, responseZip_})
        if (!file.empty())
            std::remove(file.c_str());
}

void TPMSSOAPServerUser::ReadSettings(const TDatabaseSettings& settings) {
    DemoDatabase = settings.DemoPath;
    ProductionDatabase = settings.ProductionPath;
    const TIniFile conf(GetConfFileName());
    ValidTerm = conf.ReadInteger(SectionPMS, "ValidTerm", 2);
    // ValidTerm defaults to 2 and MaxRequestKB to 1024 (a 1,048,576-byte bound); zero or less
    // leaves Request's own bound as it is.
    const int requestKB = conf.ReadInteger(SectionPMS, "MaxRequestKB", 1024);
    if (requestKB > 0)
        Request.MaxRequestBytes = static_cast<std::size_t>(requestKB) * 1024;
}

const std::string& TPMSSOAPServerUser::TempDir() {
    // Computed and created once per session.
    if (tempDir_.empty()) {
        const std::string base = IncludeTrailingPathDelimiter(GetWorkTempDir());
        ForceDirectories(base);
        tempDir_ = base;
    }
    return tempDir_;
}

const std::string& TPMSSOAPServerUser::GetWorkDir() {
    if (workDir_.empty()) {
        const std::string base = GetWorkTempDir();
        ForceDirectories(base);
        const std::string folder = CreateUniqueWorkFolder(base);
        // An empty result means no folder could be made, which fails the request.
        if (folder.empty())
            throw EInOutError("Cannot create a work folder in \"" + base + "\"");
        workDir_ = IncludeTrailingPathDelimiter(folder);
    }
    return workDir_;
}

std::string TPMSSOAPServerUser::GetResponseFileName() {
    if (responseFile_.empty())
        responseFile_ = workDir_.empty() ? GetLooseFileName(ResponseFileName) : workDir_ + ResponseFileName;
    return responseFile_;
}

std::string TPMSSOAPServerUser::GetResponseZipName() {
    // The base name is the content id of the answer's attachment either way.
    if (responseZip_.empty()) {
        // Example: session id S gives "S.zip" in the work folder or, without one, in the temp
        // folder.
        responseZip_ = (workDir_.empty() ? TempDir() : workDir_) + SessionID + ".zip";
    }
    return responseZip_;
}

std::string TPMSSOAPServerUser::GetLooseFileName(const std::string& name) {
    // Example: session S and "PMSResponse.xml" give "<temp>/S-PMSResponse.xml".
    return TempDir() + SessionID + "-" + name;
}

std::string TPMSSOAPServerUser::GetAttachmentName() const {
    if (!Message)
        return {};
    std::string href = Message->GetParamAttribute("attachment", "href");
    const auto colon = href.find(':');
    // Everything up to the first ':' of the reference is dropped.
    if (colon != std::string::npos)
        href = href.substr(colon + 1);
    const std::string name = Te3SOAPParser::ExtractAttachmentName(href);
    // The name becomes a file of the work folder: one plain component or nothing.
    if (name.empty() || SafeFileComponent(name) != name)
        return {};
    // The extension becomes ".zip", so the actions always see a zip name.
    return ChangeFileExt(name, ".zip");
}

// -1 when UserID is not a number, as before CheckUser sets it.
int TPMSSOAPServerUser::UserIdNumber() const { return StrToIntDef(UserID, -1); }

void TPMSSOAPServerUser::LogActionError(const std::string& prefix, const std::string& message) {
    if (Gateway.ServerLog)
        Gateway.ServerLog->Log(1, prefix + SessionID + " error message: " + message);
}

bool TPMSSOAPServerUser::Execute(Te3SOAPParser& message, const std::string& peerAddress) {
    Message = &message;
    PostponedOperation = nullptr;
    // An EPMSException keeps its code and any other exception answers with code 0; true is
    // returned after either.
    try {
        RunRequest(peerAddress);
        WriteResponse(false);
    } catch (const EPMSException& e) {
        WriteErrorResponse(e.ErrorCode, e.what());
    } catch (const std::exception& e) {
        WriteErrorResponse(0, e.what());
    }
    Message = nullptr;
    return true;
}

void TPMSSOAPServerUser::RunRequest(const std::string&) {
    Request.DTDPath = JoinPath(JoinPath(GetConfigDir(), "dtd"), "PMS_2_QIR_input_2.dtd");
    Request.Load(Message->GetParam("meta"));
    TPMSAction& action = Request.GetAction();
    // The called method must be the one of the action named in the meta; code 42 carries the
    // method name.
    if (!Message->IsMethod(GetPMSActionName(action)))
        throw EPMSException::Code(42, {Message->MethodName});
    CheckModeAllowed();
    ReceiveAttachment();
    OpenDatabase();
    // With all flags false only the action's own right is checked; remove and information get
    // their state rights later from CheckRightsForRows.
    CheckRights(false, false, false, false);
    CheckFolder();
    Dispatch();
}

void TPMSSOAPServerUser::CheckModeAllowed() {
    if (Request.Mode == PMSModeProduction &&
        !TIniFile(GetConfFileName()).ReadBool(SectionPMS, "PMSAllowProd", false))
        throw EPMSException::Code(64);
}

void TPMSSOAPServerUser::ReceiveAttachment() {
    const std::string name = GetAttachmentName();
    // Without a name or a message folder the request goes on without an attachment.
    if (name.empty() || Message->WorkDir.empty())
        return;
    // The part is stored under the name without its extension and is renamed to the ".zip" name,
    // or to the facsimile name for a signing.
    const std::string kept = ChangeFileExt(name, "");
    const std::string stored = Message->WorkDir + kept;
    if (!FileExists(stored))
        return;
    TPMSAction& action = Request.GetAction();
    std::string target = name;
    // For a signing the attachment is the facsimile: an empty one is ignored; otherwise the action
    // must name it, as one plain file component, and it gets that name.
    if (action.GetActionType() == patSign) {
        if (FileSize64(stored) <= 0)
            return;
        if (action.FacsimileFile.empty())
            throw EPMSException::Code(2);
        if (SafeFileComponent(action.FacsimileFile) != action.FacsimileFile)
            throw EPMSException::Code(67, {action.FacsimileFile});
        target = action.FacsimileFile;
    }
    AdoptMessageFolder(kept);
    // Moved only when the stored path is not already the target.
    if (GetWorkDir() + target != stored)
        MoveFileTo(stored, GetWorkDir() + target);
}

void TPMSSOAPServerUser::AdoptMessageFolder(const std::string& kept) {
    if (!workDir_.empty())
        return;
    // The message's other parts go first: the actions see the attachment alone.
    std::error_code ec;
    // A subfolder, a failed removal or an error of the listing stops the adoption and leaves
    // workDir_ empty, so GetWorkDir makes a fresh folder and the attachment is moved into it.
    for (const auto& entry : std::filesystem::directory_iterator(Message->WorkDir, ec)) {
        if (entry.path().filename() == kept)
            continue;
        if (entry.is_directory(ec) || !std::filesystem::remove(entry.path(), ec))
            return;
    }
    if (ec)
        return;
    workDir_ = Message->WorkDir;
    // The folder now belongs to workDir_, which the destructor removes.
    Message->WorkDir.clear();
}

void TPMSSOAPServerUser::OpenDatabase() {
    // Production mode opens the production database and any other mode the demo one; code 23 when
    // no connection opens.
    if (!TPMSConnectionPool::Open(Database, Request.Mode == PMSModeProduction ? ProductionDatabase : DemoDatabase))
        throw EPMSException::Code(23);
    if (!Database.IsUserManagerEnabled())
        throw EPMSException::Code(43, {std::string(PMSModeNames[Request.Mode == PMSModeProduction])});
    if (!CheckUser(Request.UserName, Request.Password))
        throw EPMSException::Code(12);
    // Kept for MayUseFolder.
    folderManagement_ = Database.IsFolderManagerEnabled();
}

bool TPMSSOAPServerUser::CheckUser(const std::string& userName, const std::string& password) {
    TPMSLoginGuard& logins = Gateway.Logins;
    // A paused name fails without a query and without adding a failure.
    if (logins.IsPaused(userName))
        return false;
    // Only persons log in, and only when the name is theirs alone among the enabled ones.
    auto q = Database.NewQuery();
    q->SetSQL("SELECT uid, up FROM eusers WHERE uname = :uname AND utype IN (4, 1) AND "
              "(udisabled IS NULL OR udisabled <> '1')");
    q->ParamByName("uname").SetAsString(userName);
    q->Open();
    int rows = 0;
    // Rows are counted up to two: no matching person and more than one both count as a failed
    // login.
    for (; !q->Eof() && rows < 2; q->Next())
        ++rows;
    if (rows != 1) {
        logins.Failed(userName);
        return false;
    }
    q->First();
    const int uid = q->FieldByName("uid").AsInteger();
    const bool isNull = q->FieldByName("up").IsNull();
    const std::string stored = isNull ? std::string() : q->FieldByName("up").AsString();
    q->Close();
    // A cached proof skips PasswordMatches; it holds only while uid and stored value stay the
    // same.
    if (!logins.IsProven(userName, uid, stored, password)) {
        if (!PasswordMatches(isNull, stored, password)) {
            logins.Failed(userName);
            return false;
        }
        std::string error;
        // A legacy stored value is replaced and no proof is remembered for it; a failed
        // replacement is only logged, and the login still succeeds.
        if (IsLegacyPasswordValue(stored)) {
            if (!ReplaceLegacyPassword(Database, uid, password, error))
                LogActionError("TPMSSOAPServerUser.CheckUser UserID = ", error);
        } else {
            logins.RememberProof(userName, uid, stored, password);
        }
    }
    // Failures are cleared for cached logins too.
    logins.Succeeded(userName);
    UserID = IntToStr(uid);
    return true;
}

void TPMSSOAPServerUser::CheckRights(bool drafts, bool readyToSign, bool readyToSend, bool sent) {
    std::string codes;
    // Codes are joined by commas, e.g. "20313,20329" for drafts and ready-to-send.
    auto add = [&codes](int code) { codes += (codes.empty() ? "" : ",") + IntToStr(code); };
    const bool flags[4] = {drafts, readyToSign, readyToSend, sent};
    // Validate and import share one right; remove and information need the right of each flagged
    // state.
    switch (Request.GetAction().GetActionType()) {
    case patValidate:
    case patImport:
        add(20122);
        break;
    case patSign:
        add(20324);
        break;
    case patSend:
        add(20330);
        break;
    case patExport:
        add(20121);
        break;
    case patRemove:
        for (int i = 0; i < 4; ++i)
            if (flags[i])
                add(DeleteRights[i]);
        break;
    case patInformation:
        for (int i = 0; i < 4; ++i)
            if (flags[i])
                add(ViewRights[i]);
        break;
    default:
        break;
    }
    // No code to check, as for remove or information with no state flagged.
    if (codes.empty())
        return;
    if (!HasAllRights(Database, UserIdNumber(), codes, rightsCacheUid_, rights_))
        throw EPMSException::Code(9);
}

void TPMSSOAPServerUser::CheckRightsForRows(TCustomLocalQuery& rows) {
    bool seen[4] = {false, false, false, false};
    const std::string letters = "FSRC";
    // The first letter of appstatus picks the state; other letters are ignored, and the scan stops
    // once all four states are seen.
    for (; !rows.Eof() && !(seen[0] && seen[1] && seen[2] && seen[3]); rows.Next()) {
        const std::string status = rows.FieldByName("appstatus").AsString();
        const auto at = status.empty() ? std::string::npos : letters.find(status[0]);
        if (at != std::string::npos)
            seen[at] = true;
    }
    // Rewound so the caller reads the rows from the start.
    rows.First();
    CheckRights(seen[0], seen[1], seen[2], seen[3]);
}

bool TPMSSOAPServerUser::MayUseFolder(int folderId) {
    // Folder management off, the administrator, folder 0 and system folders are always allowed;
    // otherwise the folder's visibility to the user decides.
    if (!folderManagement_ || UserIdNumber() == AdministratorUserId || folderId == 0 ||
        (folderId >= FirstSystemFolderId && folderId <= LastSystemFolderId))
        return true;
    return FolderVisibleTo(Database, UserIdNumber(), folderId);
}

std::string TPMSSOAPServerUser::FindFolderId(const std::string& path) {
    if (path.empty())
        return {};
    TStringList levels;
    levels.Delimiter = '\\';
    levels.StrictDelimiter = true;
    // Split strictly on '\', so empty levels are kept; "A\B" gives levels "A" and "B".
    levels.SetDelimitedText(path);
    auto candidates = Database.NewQuery();
    // Candidates are folders (utype 6) named like the last level, compared in upper case.
    candidates->SetSQL("SELECT uid, uidparent FROM eusers WHERE UPPER(uname) = :uname AND utype = 6");
    candidates->ParamByName("uname").SetAsString(UpperCase(levels[levels.Count() - 1]));
    candidates->Open();
    auto parent = Database.NewQuery();
    parent->SetSQL("SELECT uid, uidparent FROM eusers WHERE uid = :uidparent AND UPPER(uname) = :uname");
    // Every folder of the last level's name is tried: namesakes elsewhere do not hide the one
    // the path leads to.
    for (; !candidates->Eof(); candidates->Next()) {
        const int uid = candidates->FieldByName("uid").AsInteger();
        int up = candidates->FieldByName("uidparent").AsInteger();
        bool matched = true;
        // Walks from the next-to-last level up to the first, each parent needing that level's
        // name: for "A\B", a candidate "B" matches only under a parent named "A".
        for (int level = levels.Count() - 2; level >= 0 && matched; --level) {
            parent->Close();
            parent->ParamByName("uidparent").SetAsInteger(up);
            parent->ParamByName("uname").SetAsString(UpperCase(levels[level]));
            parent->Open();
            matched = !parent->Eof();
            if (matched)
                up = parent->FieldByName("uidparent").AsInteger();
        }
        if (matched)
            return IntToStr(uid);
    }
    // No candidate's chain matched: code 11 with the path.
    throw EPMSException::Code(11, {path});
}

void TPMSSOAPServerUser::CheckFolder() {
    TPMSAction& action = Request.GetAction();
    const int type = action.GetActionType();
    // Import and every action type from patExport on carry a folder.
    const bool carriesFolder = type == patImport || type >= patExport;
    if (!carriesFolder || action.Folder.empty())
        return;
    const int uid = StrToIntDef(FindFolderId(action.Folder), -1);
    if (uid == PMSTemplatesFolderId)
        throw EPMSException::Code(52, {GetPMSActionName(action)});
    // Code 53 for the trash folder, ids 50002 and 50004, and a path of exactly "Forms".
    if (uid == PMSTrashFolderId || uid == 50002 || uid == 50004 || action.Folder == "Forms")
        throw EPMSException::Code(53, {action.Folder});
    // A folder the file grid hides from this user does not exist for the gateway either.
    if (!MayUseFolder(uid))
        throw EPMSException::Code(11, {action.Folder});
}

void TPMSSOAPServerUser::Dispatch() {
    TPMSAction& action = Request.GetAction();
    const int type = action.GetActionType();
    // at throws for a type outside the table; an empty handler answers code 41.
    const TPMSActionHandler& handler = Gateway.Actions.at(static_cast<std::size_t>(type));
    // Only validate and import take the package lock below.
    if (type != patValidate && type != patImport) {
        if (!handler)
            throw EPMSException::Code(41, {GetPMSActionName(action)});
        handler(*this);
        return;
    }
    const std::string package = GetWorkDir() + GetAttachmentName();
    // The SHA-1 of the package bytes is the lock key: two sessions with the same package cannot
    // run at once, and the second gets code 71.
    const std::string digest = FileExists(package) ? SHA1FileHex(package) : std::string();
    if (!Gateway.LockPackage(digest))
        throw EPMSException::Code(71);
    // Releases the digest on every exit, the throw of code 41 and any exception of the handler
    // included.
    struct TUnlock {
        TPMSGateway& Gateway;
        std::string Digest;
        ~TUnlock() { Gateway.UnlockPackage(Digest); }
    } unlock{Gateway, digest};
    if (!handler)
        throw EPMSException::Code(41, {GetPMSActionName(action)});
    handler(*this);
}

// ---- answers ----

void TPMSSOAPServerUser::WriteResponse(bool errorAnswer) {
    // Kept before Clear empties the message.
    const std::string kept = Message->MethodName;
    Message->Clear(false);
    try {
        TPMSAction& action = Request.GetAction();
        Message->MethodName = GetPMSActionName(action) + "Response";
        if (ActionNeedsResponseZip(action.GetActionType()) && FileExists(GetResponseZipName()))
            Message->SetAttachment(GetResponseZipName(), true);
    } catch (const std::exception&) {
        // When the action cannot be had, the answer's name is built from the operation of the
        // incoming method.
        Message->MethodName = OperationOf(kept) + "Response";
    }
    try {
        const std::string file = GetResponseFileName();
        // A normal answer needs its file, else code 1, which Execute turns into an error answer;
        // an error answer is sent even without its file, and any failure here is swallowed then.
        if (FileExists(file) || errorAnswer)
            Message->SetParam("PMSResponse", LinesOf(file));
        else
            throw EPMSException::Code(1);
    } catch (const std::exception&) {
        if (!errorAnswer)
            throw;
    }
}

void TPMSSOAPServerUser::WriteErrorResponse(int code, const std::string& message) {
    try {
        // A failure to write the error file is only logged; the answer is still sent.
        WritePMSErrorResponse(code, message, Request.Mode, GetResponseFileName(), Request.Language);
    } catch (const std::exception& e) {
        LogActionError("TPMSSOAPServerUser.WriteErrorResponse UserID = ", e.what());
    }
    WriteResponse(true);
}

void TPMSSOAPServerUser::WriteMessageResponse(const std::string& message) {
    WritePMSMessageResponse(message, Request.Mode, GetResponseFileName(), Request.Language);
}

void TPMSMTOMServerUser::WriteResponse(bool errorAnswer) {
    if (Request.HasAction()) {
        const int type = Request.GetAction().GetActionType();
        // For validate and information an empty zip is made when the action left none, so the
        // answer always has a file to attach.
        if ((type == patValidate || type == patInformation) && !FileExists(GetResponseZipName()))
            std::ofstream(GetResponseZipName(), std::ios::binary);
    }
    TPMSSOAPServerUser::WriteResponse(errorAnswer);
}

namespace {

/// The fault of every gateway request while "[PMS] PmsMode" is 0.
constexpr const char* GatewayOffFault =
    "The patent management system gateway is off on this server: its administrator switches it "
    "on with \"[PMS] PmsMode\" (1: smart card, 2: software key) and user management on, in the "
    "server options";

/// Answers every request of the gateway's paths while "[PMS] PmsMode" is 0 with a fault that
/// says how to switch it on, so that an integrator is not left with a bare 404.
class TGatewayOffUser : public TBaseSOAPServerUser {
public:
    explicit TGatewayOffUser(Te3SOAPParser& message) {
        Namespace = GatewayServiceNamespace;
        message.Namespace = Namespace;
    }
    bool Execute(Te3SOAPParser& message, const std::string&) override {
        // Only the fault is set; the request's body is not read.
        message.FaultString = GatewayOffFault;
        return true;
    }
    // The session ends after this one request.
    bool FinishedSession() override { return true; }
    bool ServesOneRequest() const override { return true; }
};

bool GatewayOff() {
    // The file is read on each call; a missing key or a value of "0" after trimming counts as off.
    return Trim(IniReadString(GetConfFileName(), SectionPMS, "PmsMode", "0")) == "0";
}

} // namespace

// While "[PMS] PmsMode" is 0 every request is answered GatewayOffFault at its head, its body
// unread; a request that came just before the switch is answered so by its maker. PmsMode is read
// per request: the server options switch the gateway on and off.
void RegisterGatewayMakers(TSOAPUserList& sessions, std::shared_ptr<TPMSGateway> gateway) {
    const auto closed = [](Te3SOAPParser& fault) {
        // While off, the fault is written to the parser and true ends the request at its head;
        // while on, false lets it go on.
        if (!GatewayOff())
            return false;
        TGatewayOffUser user(fault);
        user.Execute(fault, "");
        return true;
    };
    // While it is on, a body past the listener's bound is read on only for the login at its
    // start; the whole request's login decides the request.
    const auto largeBody = [gateway](bool mtom) {
        return [gateway, mtom](const THttpRequest& start) {
            // Each maker keeps its own copy of the gateway pointer and of the mtom flag.
            return !GatewayOff() && GatewayLoginAllowsLargeBody(*gateway, start, mtom);
        };
    };
    sessions.RegisterMaker("/soap/IIPMSGateway",
                           {[gateway](Te3SOAPParser& m) -> std::shared_ptr<TBaseSOAPServerUser> {
                                // Checked again here, as the mode can change between the head
                                // check and the maker.
                                if (GatewayOff())
                                    return std::make_shared<TGatewayOffUser>(m);
                                return std::make_shared<TPMSSOAPServerUser>(*gateway, m);
                            },
                            false, gateway->MaxEnvelopeBytes, closed, largeBody(false)});
    sessions.RegisterMaker("/mtom/IIPMSGateway",
                           {[gateway](Te3SOAPParser& m) -> std::shared_ptr<TBaseSOAPServerUser> {
                                if (GatewayOff())
                                    return std::make_shared<TGatewayOffUser>(m);
                                return std::make_shared<TPMSMTOMServerUser>(*gateway, m);
                            },
                            true, gateway->MaxEnvelopeBytes, closed, largeBody(true)});
}

bool GatewayLoginAllowsLargeBody(TPMSGateway& gateway, const THttpRequest& start, bool mtom) {
    const std::optional<TPMSStartLogin> login = PMSLoginAtStart(start, mtom);
    // Without a login readable at the body's start, the large body is refused.
    if (!login)
        return false;
    // The whole request's own steps up to its login and rights, on a session that runs nothing.
    Te3SOAPParser message;
    // A real session: it takes a pooled connection and gives it back when it goes out of scope
    // here.
    TPMSSOAPServerUser user(gateway, message);
    user.Request.UserName = login->UserName;
    user.Request.Password = login->Password;
    user.Request.Mode = login->Mode;
    user.Request.CreateAction(login->ActionType);
    // Only an EPMSException refuses; any other exception passes on to the caller.
    try {
        user.CheckModeAllowed();
        user.OpenDatabase();
        user.CheckRights(false, false, false, false);
    } catch (const EPMSException&) {
        return false;
    }
    return true;
}

void RaiseAs(TPMSSOAPServerUser& session, const char* prefix, int code) {
    try {
        // Must run inside a catch handler, as the bare throw raises the exception being handled
        // (outside one it calls std::terminate). A gateway error passes unchanged; any other
        // std::exception is logged with the prefix and replaced by the given code.
        throw;
    } catch (const EPMSException&) {
        throw;
    } catch (const std::exception& e) {
        session.LogActionError(prefix, e.what());
        throw EPMSException::Code(code);
    }
}

} // namespace eqir
