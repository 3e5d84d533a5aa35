#pragma once
/// The gateway session: one SOAP or MTOM call of a patent management system, from the
/// request document through login, rights and folder checks to the action and the answer.
/// What all of the process's gateway sessions share lives in TPMSGateway.

#include "app/session/user_rights.h"
#include "data/local_data_set.h"
#include "gateway/documents/pms_input.h"
#include "gateway/session/pms_connection_pool.h"
#include "gateway/session/pms_login_guard.h"
#include "server/soap/soap_session.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace eqir {

class TApplicationLogger;
class TCustomLocalQuery;
class TPMSSOAPServerUser;
class TUserOptions;
struct TDatabaseSettings;

/// Runs one action of a session; raises EPMSException for the answer's error code.
using TPMSActionHandler = std::function<void(TPMSSOAPServerUser&)>;

/// Folder ids of the system folders the gateway refuses or hides.
inline constexpr int PMSTemplatesFolderId = 50000;
inline constexpr int PMSTrashFolderId = 50001;

/// Process-wide state of the gateway: the packages in work, the login memory, the actions.
class TPMSGateway {
public:
    /// `throttle` counts failed logins for the whole process (the application's).
    TPMSGateway(IClock& clock, TLoginThrottle& throttle, TApplicationLogger* serverLog);

    /// False when the digest is already in work; otherwise takes it.
    bool LockPackage(const std::string& digest);
    /// Releases the digest when it is in work.
    void UnlockPackage(const std::string& digest);

    IClock& Clock;
    TApplicationLogger* ServerLog;
    TPMSLoginGuard Logins;
    /// "[PMS] MaxEnvelopeKB": the largest envelope part a gateway request may have; its XML
    /// is never parsed when larger (the attachment belongs in its own part).
    std::size_t MaxEnvelopeBytes = std::size_t{4096} * 1024;
    /// By action type; an empty slot answers 41 ("Command %s is not supported") with the name.
    std::array<TPMSActionHandler, 7> Actions;
    /// "[PMS] ConnectionPool": the requests' idle database connections.
    TPMSConnectionPool Connections;

private:
    std::mutex mutex_;
    std::set<std::string> packages_;
};

/// The program's options of one request, loaded at their first use: most requests (an
/// information by id) never look at them, and loading them read several files each time.
class TPMSRequestOptions {
public:
    TPMSRequestOptions();
    ~TPMSRequestOptions();
    TUserOptions& operator*() { return Get(); }
    TUserOptions* operator->() { return &Get(); }
    /// Always there (loaded on demand), as a made-at-start object was.
    explicit operator bool() const { return true; }
    /// Makes and loads them on the first call.
    TUserOptions& Get();
    bool Loaded() const { return options_ != nullptr; }

private:
    std::unique_ptr<TUserOptions> options_;
};

/// A gateway call over SOAP (with or without attachment).
class TPMSSOAPServerUser : public TBaseSOAPServerUser {
public:
    /// Gives the message the gateway's namespace and reads the settings; the options are
    /// loaded when first used.
    TPMSSOAPServerUser(TPMSGateway& gateway, Te3SOAPParser& message);
    /// Deletes the work folder with everything in it.
    ~TPMSSOAPServerUser() override;

    /// Runs the request in `message` and leaves the answer in it; nothing escapes.
    bool Execute(Te3SOAPParser& message, const std::string& peerAddress) override;
    bool FinishedSession() override { return true; }
    bool ServesOneRequest() const override { return true; }

    /// Fills the message with the answer; `errorAnswer` ignores failures of its own.
    virtual void WriteResponse(bool errorAnswer);
    void WriteErrorResponse(int code, const std::string& message);
    /// A success document with one return value of code -1.
    void WriteMessageResponse(const std::string& message);

    /// The work folder with a trailing "/", made on first call.
    const std::string& GetWorkDir();
    /// The answer document and the answer zip: in the work folder when the request made one
    /// before asking, else files of the request's own in the temp folder (a request that needs
    /// no folder makes none: folders cost the file system far more than files). Fixed at the
    /// first call; removed with the session.
    std::string GetResponseFileName();
    std::string GetResponseZipName();
    /// A file of the request's own in the temp folder, "<session id>-<name>"; the caller
    /// removes it.
    std::string GetLooseFileName(const std::string& name);
    /// The attachment's file name with ".zip"; empty when there is none or its content id
    /// names anything but one plain file.
    std::string GetAttachmentName() const;

    /// Raises 64 for a production request while "[PMS] PMSAllowProd" is off.
    void CheckModeAllowed();
    /// Connects to the request's database and logs its user in (23, 43, 12).
    void OpenDatabase();
    /// The login test: one enabled person of that name whose password matches.
    bool CheckUser(const std::string& userName, const std::string& password);
    /// Raises 9 unless the user holds the action's privileges for the flagged states.
    void CheckRights(bool drafts, bool readyToSign, bool readyToSend, bool sent);
    /// CheckRights for the states among the query's rows from where it stands; rewinds it.
    void CheckRightsForRows(TCustomLocalQuery& rows);
    /// The uid (as text) of a folder path ("A\B"); empty for an empty path; raises 11.
    std::string FindFolderId(const std::string& path);
    /// False when folder management hides the folder from the session's user.
    bool MayUseFolder(int folderId);
    /// Logs an action's unexpected failure at level 1 as the server log does.
    void LogActionError(const std::string& prefix, const std::string& message);
    int UserIdNumber() const;

    TPMSGateway& Gateway;
    /// The request's message while Execute runs.
    Te3SOAPParser* Message = nullptr;

private:
    TPMSSOAPServerUser(TPMSGateway& gateway, Te3SOAPParser& message, const TDatabaseSettings& settings);
    // The temp folder with a trailing "/", made on first call.
    const std::string& TempDir();

    // Taken from the gateway's pool before Database refers to it; given back at the end.
    std::unique_ptr<TLocalDataSet> connection_;
    std::string tempDir_;

public:
    TLocalDataSet& Database;
    std::string DemoDatabase;
    std::string ProductionDatabase;
    /// "[PMS] ValidTerm": days a validated draft stays.
    int ValidTerm = 2;
    TPMSInput Request;
    TPMSRequestOptions Options;
    std::string UserID;

protected:
    void ReadSettings(const TDatabaseSettings& settings);
    void RunRequest(const std::string& peerAddress);
    void ReceiveAttachment();
    // The message's work folder, holding the attachment `kept` alone, becomes the session's
    // (saves making one folder and removing another while the client waits); nothing happens
    // when the session has its folder already or the message's other files cannot go.
    void AdoptMessageFolder(const std::string& kept);
    void CheckFolder();
    void Dispatch();

    std::string workDir_;
    std::string responseFile_, responseZip_;
    bool folderManagement_ = false;
    int rightsCacheUid_ = -1;
    TUserRights rights_;
};

/// A gateway call over MTOM: validate and information always answer with an attachment.
class TPMSMTOMServerUser : public TPMSSOAPServerUser {
public:
    using TPMSSOAPServerUser::TPMSSOAPServerUser;
    void WriteResponse(bool errorAnswer) override;
};

/// Registers the makers of "/soap/IIPMSGateway" and "/mtom/IIPMSGateway" on the list.
void RegisterGatewayMakers(TSOAPUserList& sessions, std::shared_ptr<TPMSGateway> gateway);

/// Whether a request of a gateway path (`mtom`: the MTOM one) whose body has reached the
/// listener's bound may send the rest: the login at the body's start (PMSLoginAtStart) passes
/// the whole request's steps up to its action: the mode allowed, user management on, CheckUser
/// (a paused name refused, a wrong password counted, a proven one not hashed again) and the
/// action's rights. Runs on the listener's thread that reads the connection, holding none of
/// its locks: a pooled connection and an indexed look-up or two, the password hash only when
/// the password is not proven.
bool GatewayLoginAllowsLargeBody(TPMSGateway& gateway, const THttpRequest& start, bool mtom);

/// Called in a catch block: an action's failure as its answer. Gateway errors pass, other
/// exceptions are logged under `prefix` and become error `code`.
[[noreturn]] void RaiseAs(TPMSSOAPServerUser& session, const char* prefix, int code);

} // namespace eqir
