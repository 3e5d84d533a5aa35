/*
 * Keeps one Firebird connection and everything bound to it. Connect and Disconnect change the
 * attachment and both transactions under the process-wide ConnectLock, while the database calls
 * themselves run outside that lock. Registered queries are detached or closed when the connection
 * or the Edit transaction ends. Prepared statements pass through a per-connection store by
 * TakeStatement and GiveStatement; an epoch rises each time the store empties, so a statement
 * taken before that is dropped on return. One-statement writes run in the Edit transaction, while
 * locks run in transactions of their own. Table columns are cached per connection and generator
 * names per database for the whole process.
 */
#include "data/local_data_set.h"

#include "data/full_query.h"
#include "data/local_query.h"
#include "data/sql_text.h"
#include "foundation/logger.h"
#include "platform/boundary.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <chrono>
#include <optional>
#include <sys/stat.h>

namespace eqir {

namespace {

/// How long a disconnect's commit and rollback may wait on the database: both end within
/// milliseconds while the server answers.
constexpr std::chrono::seconds DisconnectCallBound{10};

// False both for a missing path and for one that is not a regular file, such as a directory or a
// "host:path" name with no local file.
bool RegularFileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// A function-local static, so there is one mutex for the process and it is built on first use.
std::mutex& ConnectLock() {
    static std::mutex lock;
    return lock;
}

TLocalDataSet::TLocalDataSet(TDatabaseLogin login) : login_(std::move(login)) {}

// Detaches over a copy of the registry, so the loop stays valid if a detach changes queries_; the
// set is then emptied before Disconnect runs.
TLocalDataSet::~TLocalDataSet() {
    RunBounded("TLocalDataSet.Disconnect", [this] {
        for (TCustomLocalQuery* q : std::set<TCustomLocalQuery*>(queries_))
            q->DetachFromDatabase(true);
        queries_.clear();
        Disconnect();
    });
}

// On failure only lastConnectError_ changes: databaseName_ and the transactions keep their earlier
// state. On success both transactions are bound to the new attachment.
bool TLocalDataSet::OpenAs(const std::string& name) {
    TFbConnectParams params;
    params.DatabaseName = name;
    params.UserName = login_.UserName;
    params.Password = login_.Password;
    params.Dialect = 1;
    params.Role = AttachRoleFor(name, login_.UserName);
    try {
        attachment_ = TFbAttachment::Attach(params);
    } catch (const EDatabaseError& e) {
        lastConnectError_ = e.Message();
        return false;
    }
    databaseName_ = name;
    lastConnectError_.clear();
    defaultTransaction_.SetAttachment(attachment_.get());
    editTransaction_.SetAttachment(attachment_.get());
    return true;
}

bool TLocalDataSet::Connect() {
    // ConnectLock covers the connection's state, never a call to the database: an attach
    // that waits on a server that does not answer holds its own thread, not every connect
    // and disconnect of the process.
    {
        std::lock_guard<std::mutex> guard(ConnectLock());
        // A second Connect returns at once, without looking at whether the attachment is still
        // open.
        if (ConnectedOnce)
            return true;
        // An attachment that is already open only sets the flag; no second attach is made.
        if (attachment_)
            return ConnectedOnce = true;
    }
    // An existing local file "/data/x.fdb" is tried as "localhost:/data/x.fdb" first and then as
    // "/data/x.fdb".
    const std::string first =
        RegularFileExists(DatabasePath) ? "localhost:" + DatabasePath : DatabasePath;
    if (!OpenAs(first) && !OpenAs(DatabasePath)) {
        // The connection parameters hold the password: only the path and the error are told.
        DefaultLogger().Log(1, "An error occured in TLocalDataSet.Connect(" + DatabasePath +
                                   "). Message: " + lastConnectError_);
        return false;
    }
    std::lock_guard<std::mutex> guard(ConnectLock());
    ConnectedOnce = true;
    return true;
}

void TLocalDataSet::Disconnect() {
    // As in Connect, the commit and the detach run outside ConnectLock.
    for (TCustomLocalQuery* q : queries_)
        q->DetachFromDatabase(false);
    DropKeptStatements();
    schemaChangePending_ = false;
    namesLoaded_ = false;
    columns_.clear();
    // Bounded: a server that ended the connection may leave these calls unanswered.
    std::optional<TStatementDeadline> bounded;
    // Kept in an optional so that reset below ends the bound before the detach: the bound covers
    // only the commit and the rollbacks.
    bounded.emplace(attachment_.get(), DisconnectCallBound);
    try {
        defaultTransaction_.Commit();
    } catch (const EDatabaseError&) {
        // A failed commit leaves the transaction active: it is rolled back, which gives its
        // handle up even when the connection is gone, so none is left to the next connection.
        try {
            defaultTransaction_.Rollback();
        } catch (const EDatabaseError&) {
        }
    }
    try {
        // Uncommitted edits are thrown away, and errors are ignored, so the detach still runs.
        editTransaction_.Rollback();
    } catch (const EDatabaseError&) {
    }
    bounded.reset();
    // The attachment is moved out under the lock, so Connected() reads false and the transactions
    // are unbound before the detach runs outside the lock.
    decltype(attachment_) attachment;
    {
        std::lock_guard<std::mutex> guard(ConnectLock());
        defaultTransaction_.SetAttachment(nullptr);
        editTransaction_.SetAttachment(nullptr);
        attachment = std::move(attachment_);
        attachment_ = nullptr;
    }
    if (attachment) {
        try {
            attachment->Detach();
        } catch (const EDatabaseError& e) {
            DefaultLogger().Log(1, "An error occured in TLocalDataSet.Disconnect. Message: " +
                                       e.Message());
        }
        // The attachment object is freed even when the detach raised.
        attachment.reset();
    }
}

bool TLocalDataSet::Reconnect(const std::string& path) {
    if (Connected())
        Disconnect();
    // Cleared so that Connect really attaches instead of returning at its first check; an empty
    // path keeps the current DatabasePath.
    ConnectedOnce = false;
    if (!path.empty())
        DatabasePath = path;
    return Connect();
}

void TLocalDataSet::StartTransaction() {
    // Does nothing while already active or not connected. A failed start is only logged, so
    // InTransaction() stays false for the caller.
    if (editTransaction_.Active() || !attachment_)
        return;
    try {
        editTransaction_.Start();
    } catch (const EDatabaseError& e) {
        DefaultLogger().Log(1, "An error occured in TLocalDataSet.StartTransaction. Message: " +
                                   e.Message());
    }
}

void TLocalDataSet::CloseEditQueries() {
    // Iterates over a copy of the set, so a query that leaves the registry while closing does not
    // break the loop.
    for (TCustomLocalQuery* q : std::set<TCustomLocalQuery*>(queries_))
        if (q->Transaction() == &editTransaction_ && q->Active())
            q->Close();
}

void TLocalDataSet::Commit() {
    if (!editTransaction_.Active())
        return;
    // The queries of the Edit transaction are closed before it ends, since their cursors belong to
    // it.
    CloseEditQueries();
    try {
        editTransaction_.Commit();
    } catch (const EDatabaseError& e) {
        DefaultLogger().Log(1, "An error occured in TLocalDataSet.Commit. Message: " + e.Message());
        // A failed commit is logged and rolled back, so the transaction is never left active;
        // CommitOrRaise is for callers that need the error.
        try {
            editTransaction_.Rollback();
        } catch (const EDatabaseError&) {
        }
    }
    EditTransactionEnded();
}

void TLocalDataSet::CommitOrRaise() {
    if (!editTransaction_.Active())
        return;
    CloseEditQueries();
    // If this raises, EditTransactionEnded is skipped and the transaction stays active.
    editTransaction_.Commit();
    EditTransactionEnded();
}

void TLocalDataSet::Rollback() {
    if (!editTransaction_.Active())
        return;
    CloseEditQueries();
    try {
        editTransaction_.Rollback();
    } catch (const EDatabaseError& e) {
        DefaultLogger().Log(1,
                            "An error occured in TLocalDataSet.Rollback. Message: " + e.Message());
    }
    EditTransactionEnded();
}

std::unique_ptr<TLocalQuery> TLocalDataSet::NewQuery() {
    return std::make_unique<TLocalQuery>(this);
}

std::unique_ptr<TFullQuery> TLocalDataSet::NewFullQuery() {
    auto query = std::make_unique<TFullQuery>();
    // nullptr when the query did not take this connection as its database.
    if (!AttachQuery(*query))
        return nullptr;
    return query;
}

bool TLocalDataSet::AttachQuery(TCustomLocalQuery& query) {
    query.SetDatabase(this);
    // The transaction is chosen at attach time: a query attached before StartTransaction stays on
    // the Default transaction.
    query.SetTransaction(InTransaction() ? &editTransaction_ : &defaultTransaction_);
    return query.Database() == this;
}

void TLocalDataSet::RegisterQuery(TCustomLocalQuery* query) {
    queries_.insert(query);
}
// Shrinking drops from the back, which holds the oldest: with 32 kept and count 10, the 22 oldest
// go. A count of 0 empties the store and keeps nothing later.
void TLocalDataSet::KeepStatements(std::size_t count) {
    keepStatements_ = count;
    while (keptStatements_.size() > keepStatements_)
        keptStatements_.pop_back();
}

std::unique_ptr<TFbStatement> TLocalDataSet::TakeStatement(const std::string& sql,
                                                           std::uint64_t& epoch) {
    epoch = statementEpoch_;
    // Linear search from the front, so the latest statement of the text is taken. Removing it from
    // the store gives it to a single user until GiveStatement.
    for (auto it = keptStatements_.begin(); it != keptStatements_.end(); ++it)
        if (it->first == sql) {
            std::unique_ptr<TFbStatement> statement = std::move(it->second);
            keptStatements_.erase(it);
            return statement;
        }
    return nullptr;
}

void TLocalDataSet::GiveStatement(const std::string& sql, std::unique_ptr<TFbStatement> statement,
                                  std::uint64_t epoch) {
    // Any of these drops the statement: none given, keeping off, no connection, an epoch changed
    // since TakeStatement, or a statement that changes the schema.
    if (!statement || keepStatements_ == 0 || !attachment_ || epoch != statementEpoch_ ||
        statement->ChangesSchema())
        return;
    // The cursor is closed before the statement is kept, so the next taker starts it fresh.
    statement->CloseCursor();
    keptStatements_.emplace_front(sql, std::move(statement));
    // With 32 allowed, the 33rd statement pushes the oldest one out.
    if (keptStatements_.size() > keepStatements_)
        keptStatements_.pop_back();
}

void TLocalDataSet::DropKeptStatements() {
    keptStatements_.clear();
    // Raising the epoch makes every statement taken before this point unreturnable.
    ++statementEpoch_;
}

void TLocalDataSet::SchemaChanging() {
    // A closed query holds its statement for its next run: that one goes too.
    for (TCustomLocalQuery* q : std::set<TCustomLocalQuery*>(queries_))
        if (!q->Active())
            q->DetachFromDatabase(false);
    DropKeptStatements();
    schemaChangePending_ = true;
}

void TLocalDataSet::EditTransactionEnded() {
    // Statements prepared while the change was not yet committed may describe the old shape.
    if (schemaChangePending_ && !editTransaction_.Active()) {
        DropKeptStatements();
        schemaChangePending_ = false;
    }
}

template <class F>
void TLocalDataSet::WithKeptStatement(TFbTransaction& tra, const std::string& sql, F&& use) {
    std::uint64_t epoch = 0;
    // If `use` raises, GiveStatement is not reached and the statement is freed as the exception
    // leaves.
    std::unique_ptr<TFbStatement> statement = TakeStatement(sql, epoch);
    if (!statement)
        statement = std::make_unique<TFbStatement>(tra, sql);
    use(*statement);
    GiveStatement(sql, std::move(statement), epoch);
}

void TLocalDataSet::UnregisterQuery(TCustomLocalQuery* query) {
    queries_.erase(query);
}

bool TLocalDataSet::ExecSQL(std::string_view statement, const TSQLParams& params) {
    // Inside a caller's transaction, it neither commits nor rolls back: the statement becomes
    // durable only when the caller commits.
    const bool started = !editTransaction_.Active();
    try {
        if (started) {
            if (!attachment_)
                throw EDatabaseError("Database not connected");
            editTransaction_.Start();
        }
        TLocalQuery query(this);
        query.SetSQL(statement);
        for (const auto& [name, value] : params)
            query.ParamByName(name).Value = value;
        query.ExecSQL();
        if (started) {
            editTransaction_.Commit();
            EditTransactionEnded();
        }
        return true;
    } catch (const Exception& e) {
        DefaultLogger().Log(1,
                            "An error occured in TLocalDataSet.ExecSQL. Message: " + e.Message());
        if (started) {
            try {
                editTransaction_.Rollback();
            } catch (const EDatabaseError&) {
            }
            EditTransactionEnded();
        }
        return false;
    }
}

int TLocalDataSet::GetNextID(std::string_view table, std::string_view /*keyColumn*/) {
    try {
        // The table name can come from imported dictionary rows: only an existing generator
        // of a plain name is ever put into the statement.
        const std::string generator = "GEN_" + UpperCase(table);
        if (!IsSQLIdentifier(generator) || !IsKnownGenerator(generator))
            return -1;
        // The transaction is started if needed and left open; the value comes from the first
        // column of the single row.
        TFbTransaction& tra = InTransaction() ? editTransaction_ : defaultTransaction_;
        if (!tra.Active())
            tra.Start();
        std::vector<Variant> row;
        WithKeptStatement(tra, "SELECT GEN_ID(" + generator + ",1) FROM rdb$database",
                          [&](TFbStatement& stmt) { stmt.Execute(tra, {}, &row); });
        if (row.empty() || row[0].IsEmptyOrNull())
            return -1;
        return static_cast<int>(row[0].AsInt64());
    } catch (const Exception& e) {
        DefaultLogger().Log(1,
                            "An error occured in TLocalDataSet.GetNextID. Message: " + e.Message());
        return -1;
    }
}

bool TLocalDataSet::SetUserManagerEnabled(bool on) {
    // The switch is inverted: enabling writes '0'. The Is* readers below likewise report true only
    // for '0', and false when row 0 is missing.
    return ExecSQL(on ? "UPDATE EUSERS SET UDISABLED = '0' WHERE UID = 0 "
               : "UPDATE EUSERS SET UDISABLED = '1' WHERE UID = 0 ");
}

bool TLocalDataSet::SetFolderManagerEnabled(bool on) {
    return ExecSQL(on ? "UPDATE EUSERS SET UADMIN = '0' WHERE UID = 0 "
               : "UPDATE EUSERS SET UADMIN = '1' WHERE UID = 0 ");
}

bool TLocalDataSet::IsUserManagerEnabled() {
    TLocalQuery q(this);
    q.SetSQL("SELECT UDISABLED FROM EUSERS WHERE UID = 0 ");
    q.Open();
    return !q.Eof() && q.Fields(0).AsString() == "0";
}

bool TLocalDataSet::IsFolderManagerEnabled() {
    TLocalQuery q(this);
    q.SetSQL("SELECT UADMIN FROM EUSERS WHERE UID = 0 ");
    q.Open();
    return !q.Eof() && q.Fields(0).AsString() == "0";
}

namespace {

// Firebird status codes that mean another connection holds the lock row: the procedure's own
// exception, or a nowait conflict with a holder that is taking or renewing it right now.
constexpr std::int64_t kIscLockConflict = 335544345;
constexpr std::int64_t kIscDeadlock = 335544336;
constexpr std::int64_t kIscUpdateConflict = 335544451;
constexpr std::int64_t kIscUniqueKeyViolation = 335544665;
constexpr std::int64_t kIscNoDup = 335544349;
constexpr std::int64_t kIscUserException = 335544517;

// Only codes for a lock held elsewhere count here; a user exception counts only when its message
// names E_RECORD_LOCKED, and any other is a failure.
bool IsHeldByAnother(const EDatabaseError& e) {
    switch (e.Code) {
    case kIscLockConflict:
    case kIscDeadlock:
    case kIscUpdateConflict:
    case kIscUniqueKeyViolation:
    case kIscNoDup:
        return true;
    case kIscUserException:
        return e.Message().find("E_RECORD_LOCKED") != std::string::npos;
    default:
        return false;
    }
}

} // namespace

TLockOutcome TLocalDataSet::TakeLock(int id, const std::string& name, const std::string& attr) {
    // Cleared first, so a lock that is taken or refused leaves no error text behind.
    lastLockError_.clear();
    try {
        // A transaction of its own commits the lock row at once, apart from the Edit transaction;
        // a refusal returns without a log entry.
        InOwnTransaction(attachment_.get(), [&](TFbTransaction& tra) {
            WithKeptStatement(tra, "EXECUTE PROCEDURE PROC_SETLOCKINFO( :ID, :NAME, :ATTR)",
                              [&](TFbStatement& stmt) {
                                  stmt.Execute(tra, {Variant(id), Variant(name), Variant(attr)});
                              });
        });
        return TLockOutcome::Taken;
    } catch (const EDatabaseError& e) {
        if (IsHeldByAnother(e))
            return TLockOutcome::HeldByAnother;
        lastLockError_ = e.Message();
    } catch (const Exception& e) {
        lastLockError_ = e.Message();
    }
    DefaultLogger().Log(1, "An error occured in TLocalDataSet.SetLockInfo(" + IntToStr(id) + ", " +
                               name + "). Message: " + lastLockError_);
    return TLockOutcome::Failed;
}

bool TLocalDataSet::SetLockInfo(int id, const std::string& name, const std::string& /*extra*/,
                                const std::string& attr) {
    // `extra` is not passed on.
    return TakeLock(id, name, attr) == TLockOutcome::Taken;
}

bool TLocalDataSet::LockObject(int id, const std::string& name, int opType,
                               const std::string& extra, const std::string& attr) {
    try {
        // For example, opType 3 and attr "user A" store "OpType=3\r\nuser A", and GetLockInfo
        // drops that first line.
        return SetLockInfo(id, name, extra, "OpType=" + IntToStr(opType) + "\r\n" + attr);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "An error occured in TLocalDataSet.LockObject(" + IntToStr(id) +
                                   ", " + name + ", " + IntToStr(opType) + ", " + extra + ", " +
                                   attr + "). Message: " + e.what());
        return false;
    }
}

bool TLocalDataSet::UnlockObject(int id, const std::string& name) {
    // Runs through ExecSQL, so while the caller's Edit transaction is active, the delete takes
    // effect only when that transaction commits.
    return ExecSQL("DELETE FROM lockinfo WHERE id_lockinfo = :ID AND li_name = :NAME",
                   {{"ID", Variant(id)}, {"NAME", Variant(name)}});
}

void TLocalDataSet::GetLockInfo(int id, const std::string& name, bool raw, std::string& text) {
    text.clear();
    try {
        std::vector<Variant> row;
        bool found = false;
        // A transaction of its own: the list of live connections is read fresh, so a lock
        // whose holder's connection has ended reads as free.
        InOwnTransaction(attachment_.get(), [&](TFbTransaction& tra) {
            WithKeptStatement(tra,
                              "SELECT li_attr FROM lockinfo  WHERE id_lockinfo = :LockID AND "
                              "li_name = :LockName AND (li_attachment IS NULL OR li_attachment "
                              "IN (SELECT MON$ATTACHMENT_ID FROM MON$ATTACHMENTS))",
                              [&](TFbStatement& stmt) {
                                  stmt.Open(tra, {Variant(id), Variant(name)});
                                  found = stmt.Fetch(row);
                                  stmt.CloseCursor();
                              });
        });
        if (!found)
            return;
        const std::string attr = row[0].AsString();
        if (raw) {
            text = attr;
            return;
        }
        TStringList lines;
        lines.SetText(attr);
        // FORMS drops two leading lines, other names one. With "OpType=3\r\nuser A\r\nhost B"
        // under LOCALIZE, the text is "user A\r\nhost B\r\n".
        const int drop = name == "FORMS" ? 2 : 1;
        // A lock row with no lines past those dropped yields empty text, which CheckObjectLock
        // reads as free.
        if (lines.Count() < drop)
            return;
        for (int i = drop; i < lines.Count(); ++i)
            text += lines[i] + "\r\n";
    } catch (const std::exception& e) {
        // The error text lands in `text`, so CheckObjectLock reports the lock as held, with the
        // error as the holder.
        text = e.what();
    }
}

bool TLocalDataSet::CheckObjectLock(int id, const std::string& name, std::string& holder) {
    std::string text;
    GetLockInfo(id, name, false, text);
    // On the free path, `holder` is left untouched.
    if (text.empty())
        return true;
    holder = text;
    return false;
}

void TLocalDataSet::LoadKnownNames() {
    if (namesLoaded_)
        return;
    if (!attachment_)
        throw EDatabaseError("Database not connected");
    // One read of every table's columns, trimmed, in a read-only transaction of its own; later
    // calls use columns_ until Disconnect clears it.
    TFbTransaction tra(attachment_.get(), TFbTransactionKind::ReadOnly);
    tra.Start();
    std::vector<Variant> row;
    {
        TFbStatement stmt(tra, "SELECT TRIM(RDB$RELATION_NAME), TRIM(RDB$FIELD_NAME) FROM "
                               "RDB$RELATION_FIELDS");
        stmt.Open(tra, {});
        while (stmt.Fetch(row))
            columns_[row[0].AsString()].insert(row[1].AsString());
    }
    tra.Commit();
    namesLoaded_ = true;
}

bool TLocalDataSet::IsKnownTable(std::string_view table) {
    LoadKnownNames();
    if (columns_.count(UpperCase(table)) > 0)
        return true;
    // A miss forces one full reload, so a table made since the load is found, at the cost of a
    // catalogue read for each unknown name.
    namesLoaded_ = false; // made since the names were read?
    columns_.clear();
    LoadKnownNames();
    return columns_.count(UpperCase(table)) > 0;
}

bool TLocalDataSet::IsKnownColumn(std::string_view table, std::string_view column) {
    // Unlike IsKnownTable, a miss here triggers no reload.
    LoadKnownNames();
    auto it = columns_.find(UpperCase(table));
    return it != columns_.end() && it->second.count(UpperCase(column)) > 0;
}

namespace {

// The generators found in each database (by the name it is reached by), for every connection of
// the process: a session's first number, taken on its new connection, reads no catalogue. No
// generator is dropped while the server runs; one made later is looked up when first named.
std::mutex knownGeneratorsMutex;
// Keyed by the database name; std::less<> allows lookups without a key copy. Only names found are
// stored, so a miss queries the catalogue again.
std::map<std::string, std::set<std::string>, std::less<>> knownGenerators;

} // namespace

bool TLocalDataSet::IsKnownGenerator(std::string_view generator) {
    const std::string name = UpperCase(generator);
    {
        std::lock_guard lock(knownGeneratorsMutex);
        const auto it = knownGenerators.find(databaseName_);
        if (it != knownGenerators.end() && it->second.count(name) > 0)
            return true;
    }
    // The lookup and the insert take the mutex, but the catalogue query between them runs without
    // it.
    if (!attachment_)
        throw EDatabaseError("Database not connected");
    // The one name, bound: the whole catalogue is read only where tables and columns are checked.
    TFbTransaction tra(attachment_.get(), TFbTransactionKind::ReadOnly);
    tra.Start();
    std::vector<Variant> row;
    bool found = false;
    {
        TFbStatement stmt(tra, "SELECT 1 FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = :NAME");
        stmt.Open(tra, {Variant(name)});
        found = stmt.Fetch(row);
    }
    tra.Commit();
    if (found) {
        std::lock_guard lock(knownGeneratorsMutex);
        knownGenerators[databaseName_].insert(name);
    }
    return found;
}

} // namespace eqir
