#pragma once
/// The one connection class of the program: the connection rule, the Default and Edit
/// transactions, query factories, one-statement execution, key generators, the server-wide
/// switches and the advisory record locks.

#include "data/fb_database.h"
#include "platform/variant.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace eqir {

class TCustomLocalQuery;
class TLocalQuery;
class TFullQuery;

/// Login of every connection; comes from the settings.
struct TDatabaseLogin {
    std::string UserName;
    std::string Password;
};

/// Named values bound to a statement's ":params".
using TSQLParams = std::vector<std::pair<std::string, Variant>>;

/// How an attempt to take a record lock ended.
enum class TLockOutcome { Taken, HeldByAnother, Failed };

/// Runs `body` in a read-write transaction of its own on the attachment, committed when it
/// returns and rolled back when it raises; raises EDatabaseError without an attachment.
template <class F> void InOwnTransaction(TFbAttachment* attachment, F&& body) {
    if (!attachment)
        throw EDatabaseError("Database not connected");
    TFbTransaction tra(attachment, TFbTransactionKind::ReadWrite);
    tra.Start();
    try {
        body(tra);
        tra.Commit();
    } catch (...) {
        tra.Rollback();
        throw;
    }
}

/// Guards the state changes of every Connect and Disconnect of every connection in the
/// process; no database call runs under it.
std::mutex& ConnectLock();

/// The database connection of a session, a gateway request or a job.
class TLocalDataSet {
public:
    explicit TLocalDataSet(TDatabaseLogin login);
    TLocalDataSet(const TLocalDataSet&) = delete;
    TLocalDataSet& operator=(const TLocalDataSet&) = delete;
    ~TLocalDataSet();

    /// Set after the first successful Connect; while set, Connect does nothing.
    bool ConnectedOnce = false;
    /// Owner-given label; plays no part in connecting.
    std::string Label;
    /// Database file path or server name ("host:path"); set before Connect.
    std::string DatabasePath;
    /// The login this connection opens with (for a second connection to the same database).
    const TDatabaseLogin& Login() const { return login_; }

    /// Tries "localhost:" + path when the file exists here, then the path as it stands.
    /// Returns false (and logs why) when neither opens; never raises.
    bool Connect();
    /// Closes the connection; open queries are closed. ConnectedOnce stays.
    void Disconnect();
    /// Disconnects, clears ConnectedOnce, takes `path` when not empty, connects.
    bool Reconnect(const std::string& path = {});
    bool Connected() const { return attachment_ != nullptr; }
    /// The name the last successful open used ("localhost:/x.fdb" or "/x.fdb").
    const std::string& DatabaseName() const { return databaseName_; }
    /// Text of the last connection error, empty after a success.
    const std::string& LastConnectError() const { return lastConnectError_; }

    TFbTransaction& DefaultTransaction() { return defaultTransaction_; }
    TFbTransaction& EditTransaction() { return editTransaction_; }
    /// Start, commit and roll back the Edit transaction; none of them raises for a
    /// transaction in the wrong state. Ending it closes the queries that run in it.
    void StartTransaction();
    void Commit();
    void Rollback();
    bool InTransaction() const { return editTransaction_.Active(); }
    /// Commits the Edit transaction like Commit, but a failed commit raises its error and
    /// leaves the transaction active, for callers that decide themselves what follows.
    void CommitOrRaise();

    /// A query bound to this connection (Edit transaction when active, else Default).
    std::unique_ptr<TLocalQuery> NewQuery();
    std::unique_ptr<TFullQuery> NewFullQuery();
    /// Binds a query made elsewhere to this connection; false when that fails.
    bool AttachQuery(TCustomLocalQuery& query);

    /// Runs one statement in the Edit transaction, starting and committing it when it was not
    /// active, rolling back only a transaction it started itself. False on any error.
    bool ExecSQL(std::string_view statement, const TSQLParams& params = {});

    /// Next value of the generator "GEN_" + table; -1 when it does not exist or fails.
    int GetNextID(std::string_view table, std::string_view keyColumn = {});

    /// Write the switch of settings row 0; false when the statement failed (logged).
    bool SetUserManagerEnabled(bool on);
    bool SetFolderManagerEnabled(bool on);
    /// Raise on database errors.
    bool IsUserManagerEnabled();
    bool IsFolderManagerEnabled();

    /// Takes or renews a lock in a transaction of its own. A database error (not a refusal
    /// because another connection holds the lock) is logged and kept in `LastLockError`.
    TLockOutcome TakeLock(int id, const std::string& name, const std::string& attr);
    /// The message of the last lock attempt that failed with a database error; empty when the
    /// last attempt took the lock or found it held by another connection.
    const std::string& LastLockError() const { return lastLockError_; }
    /// `TakeLock`: false when refused or on error.
    bool SetLockInfo(int id, const std::string& name, const std::string& extra,
                     const std::string& attr);
    /// SetLockInfo with "OpType=<opType>" CR LF before the attribute text.
    bool LockObject(int id, const std::string& name, int opType, const std::string& extra,
                    const std::string& attr);
    bool UnlockObject(int id, const std::string& name);
    /// The lock's attribute text (raw) or its holder lines; the error text on failure.
    void GetLockInfo(int id, const std::string& name, bool raw, std::string& text);
    /// True when free; else false with the holder lines in `holder`.
    bool CheckObjectLock(int id, const std::string& name, std::string& holder);

    bool CheckFormLock(int formId, std::string& holder) {
        return CheckObjectLock(formId, "FORMS", holder);
    }
    bool LockForm(int formId, int opType, const std::string& extra, const std::string& holderText) {
        return LockObject(formId, "FORMS", opType, extra, holderText);
    }
    bool UnlockForm(int formId) { return UnlockObject(formId, "FORMS"); }
    bool LockMaintenance(const std::string& attr) {
        return LockObject(-5, "LOCALIZE", 0, {}, attr);
    }
    bool CheckMaintenanceLock(std::string& holder) {
        return CheckObjectLock(-5, "LOCALIZE", holder);
    }
    bool UnlockMaintenance() { return UnlockObject(-5, "LOCALIZE"); }
    bool LockFeeTable(const std::string& attr) { return LockObject(0, "LOCALIZE", 0, {}, attr); }

    /// Whether a table, a column of a table, or a generator of that name exists (any case).
    bool IsKnownTable(std::string_view table);
    bool IsKnownColumn(std::string_view table, std::string_view column);
    bool IsKnownGenerator(std::string_view generator);

    TFbAttachment* Attachment() const { return attachment_.get(); }

    // Queries register themselves so that closing the connection closes them.
    void RegisterQuery(TCustomLocalQuery* query);
    void UnregisterQuery(TCustomLocalQuery* query);

    /// The store of prepared statements every query of the connection draws from: a query
    /// takes the statement of its text when one is kept (else prepares one) and owns it alone
    /// until it changes its text or goes away; then the statement goes back, the latest first,
    /// and the oldest beyond `count` is dropped. The engine's prepare costs more than a short
    /// select; a kept statement costs the engine about 20-90 KB. The store empties when the connection closes and when a statement that changes
    /// the schema is prepared on it (closed queries then give up theirs too), and again when
    /// the Edit transaction ends; a statement an open query holds then is not taken back.
    /// 0 keeps none.
    static constexpr std::size_t DefaultKeptStatements = 32;
    void KeepStatements(std::size_t count);
    std::size_t KeptStatements() const { return keptStatements_.size(); }
    /// A kept statement of exactly this text, taken out of the store; nullptr when none.
    /// `epoch` receives the store's epoch, to be handed back with the statement.
    std::unique_ptr<TFbStatement> TakeStatement(const std::string& sql, std::uint64_t& epoch);
    /// A statement after its use: kept when it is of the current epoch, changes no schema and
    /// the connection is open; else dropped.
    void GiveStatement(const std::string& sql, std::unique_ptr<TFbStatement> statement,
                       std::uint64_t epoch);
    /// Counts the times the store was emptied because of a schema change or a closing
    /// connection; a statement taken in an earlier epoch is not kept again.
    std::uint64_t StatementEpoch() const { return statementEpoch_; }
    /// Called when a statement that changes the schema is prepared on the connection: the
    /// kept statements and those of closed queries go (they may name what the statement
    /// changes, and the engine refuses to drop what a prepared statement names); the kept ones
    /// go again when the Edit transaction ends.
    void SchemaChanging();

private:
    bool OpenAs(const std::string& name);
    void CloseEditQueries();
    void LoadKnownNames();
    void DropKeptStatements();
    /// After the Edit transaction ended: drops what was kept during a schema change in it.
    void EditTransactionEnded();
    /// Runs `use` with a statement of `sql` taken from the store (or prepared in `tra`) and
    /// gives it back after.
    template <class F> void WithKeptStatement(TFbTransaction& tra, const std::string& sql, F&& use);

    TDatabaseLogin login_;
    std::unique_ptr<TFbAttachment> attachment_;
    TFbTransaction defaultTransaction_{nullptr, TFbTransactionKind::ReadOnly};
    TFbTransaction editTransaction_{nullptr, TFbTransactionKind::ReadWrite};
    std::string databaseName_;
    std::string lastConnectError_;
    std::string lastLockError_;
    std::set<TCustomLocalQuery*> queries_;
    bool namesLoaded_ = false;
    std::map<std::string, std::set<std::string>> columns_;
    std::size_t keepStatements_ = DefaultKeptStatements;
    std::list<std::pair<std::string, std::unique_ptr<TFbStatement>>> keptStatements_;
    std::uint64_t statementEpoch_ = 0;
    bool schemaChangePending_ = false;
};

} // namespace eqir
