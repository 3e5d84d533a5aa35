#pragma once
/// A thin layer over the Firebird client library: attachments, transactions and prepared
/// statements with named parameters. Values travel as Variant; text is passed as bytes.

#include "data/sql_text.h"
#include "platform/exception.h"
#include "platform/variant.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// An error reported by the database or by this layer; carries the Firebird error code.
class EDatabaseError : public Exception {
public:
    explicit EDatabaseError(const std::string& message, std::int64_t code = 0)
        : Exception(message), Code(code) {}
    /// The first Firebird status code (isc_...), 0 when the error is our own.
    std::int64_t Code;
};

/// Field kinds of a result column, named as the data-access layer of the system names them.
enum class TFieldType {
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftLargeint,
    ftFloat,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftMemo,
    ftBlob,
    ftBoolean
};

/// Login and location of one database.
struct TFbConnectParams {
    std::string DatabaseName;
    std::string UserName;
    std::string Password;
    int Dialect = 1;
    /// -1 keeps the database's setting; 0 or 1 switches synchronous writes off or on.
    int ForcedWrites = -1;
    /// The SQL role to attach with; none when empty (a role the login does not hold is left
    /// out by the engine).
    std::string Role;
    /// How long reaching a Firebird server may take, in seconds; 0 leaves it to the client.
    int ConnectTimeoutSeconds = 0;
};

/// Whether `databaseName` ("host:path", "host/port:path") is reached through a Firebird server
/// rather than opened by the embedded engine (a plain path).
inline bool ThroughFirebirdServer(std::string_view databaseName) {
    return databaseName.find(':') != std::string_view::npos;
}

/// The role a login attaches with: RDB$ADMIN for a login other than SYSDBA through a Firebird
/// server, where managing the update user's logins needs it; none for SYSDBA and embedded.
std::string AttachRoleFor(std::string_view databaseName, std::string_view userName);

class TFbTransaction;

/// One open attachment to a database.
class TFbAttachment {
public:
    TFbAttachment(const TFbAttachment&) = delete;
    TFbAttachment& operator=(const TFbAttachment&) = delete;
    ~TFbAttachment();

    /// Opens an existing database; raises EDatabaseError.
    static std::unique_ptr<TFbAttachment> Attach(const TFbConnectParams& params);
    /// Creates a new dialect-1 database with character set NONE; raises EDatabaseError.
    static std::unique_ptr<TFbAttachment> Create(const TFbConnectParams& params);

    /// Closes the attachment; open transactions are rolled back first.
    void Detach();
    /// Deletes the database (through its server for a server name) and closes the attachment.
    void Drop();
    /// Runs one statement without parameters in its own committed transaction.
    void ExecuteImmediate(std::string_view sql);
    int Dialect() const { return dialect_; }
    /// The engine's id of this attachment (CURRENT_CONNECTION).
    std::int64_t AttachmentId();
    /// Reached through a Firebird server, not the embedded engine.
    bool ThroughServer() const { return serverId_ != 0; }
    /// Through a Firebird server, stops the statement this attachment is running, from a second
    /// attachment of the same login: a cancel sent on this attachment waits there behind any
    /// request the client sent after the running one (a select's first fetch follows its open
    /// at once), so a select that sorts when it opens would ignore it. The statement raises
    /// EDatabaseError (FbCancelledCode); a cursor merely left open stays. False when the second
    /// attachment failed, and always embedded. `gone`, when given, tells whether the server no
    /// longer knows this attachment (it was ended there): a call on it is never answered.
    bool StopRunningStatement(bool* gone = nullptr);

    void* Handle() const { return handle_; }

private:
    static std::unique_ptr<TFbAttachment> Open(const TFbConnectParams& params, bool create);
    TFbAttachment(void* handle, int dialect) : handle_(handle), dialect_(dialect) {}
    void* handle_;
    int dialect_;
    /// Through a Firebird server: what a second attachment needs to stop this one's statement,
    /// and this one's id in the server's engine (0 embedded).
    TFbConnectParams serverParams_;
    std::int64_t serverId_ = 0;
};

/// Tests only: called inside the engine calls that end a connection ("detach") and a
/// transaction ("rollback") before the call itself; what it throws leaves the call as the
/// engine's own exceptions do. nullptr for none (the default).
using TEngineCallHook = void (*)(std::string_view call);
void SetEngineCallHookForTests(TEngineCallHook hook);

/// Firebird's code of a call that was cancelled (isc_cancelled).
inline constexpr std::int64_t FbCancelledCode = 335544794;

/// While it lives, bounds the calls on one attachment in time: once `bound` has passed, the
/// call running on it is cancelled and raises EDatabaseError (FbCancelledCode); a call begun
/// later under the guard is cancelled too. The caller rolls its transaction back as after any
/// failure. The attachment must outlive the guard. One watcher thread serves every guard.
/// A bound of zero or less guards nothing (and costs nothing).
///
/// Through a Firebird server a guard still alive ServerStopAfterCancel after the cancel has its
/// running statement stopped from a second attachment (TFbAttachment::StopRunningStatement);
/// once the process stops, its attachment is ended instead (the call then raises the
/// connection's error): the process ends whatever the server does.
class TStatementDeadline {
public:
    TStatementDeadline(TFbAttachment* attachment, std::chrono::milliseconds bound);
    TStatementDeadline(const TStatementDeadline&) = delete;
    TStatementDeadline& operator=(const TStatementDeadline&) = delete;
    ~TStatementDeadline();
    /// Whether the bound has passed while the guard lived.
    bool Passed() const;

    struct TWatch;

private:
    std::unique_ptr<TWatch> watch_;
};

/// The process stops: every guarded call still running once `grace` has passed is cancelled,
/// and no guard made from now on lets its calls run longer than `grace`. A stop then waits
/// for no statement the guards bound.
void ShortenStatementDeadlines(std::chrono::milliseconds grace);

/// The most the embedded engine's temporary files (a sort's runs) may take on disk, in MB,
/// unless "[Database] EngineTemporaryMB" says otherwise (0: no bound). The statements of code
/// tables sort a few thousand rows; a product of their tables sorted gigabytes and filled the
/// disk.
inline constexpr std::uint64_t DefaultEngineTemporaryMB = 1024;
/// The bound in bytes: once the engine's temporary files in this process take more while guarded
/// calls run in the embedded engine, those calls are cancelled as at their deadline (one
/// watcher looks a few times a second). A call the engine itself ends for want of temporary
/// space (its folder full, embedded or on a Firebird server) raises as a cancelled one too.
std::uint64_t EngineTemporarySpaceBound();
/// Test seam: sets the bound in bytes (0: none).
void SetEngineTemporarySpaceBoundForTests(std::uint64_t bytes);

/// How long guarded calls may still run after a stop signal: the short statements of a
/// session's last steps end well within it.
inline constexpr std::chrono::milliseconds StopStatementGrace{1000};
/// Through a Firebird server, how long a cancel has to end the call before the statement is
/// stopped from a second attachment (or, once the process stops, the attachment is ended): a
/// cancel that reaches the call ends it within milliseconds.
inline constexpr std::chrono::milliseconds ServerStopAfterCancel{250};

/// How a transaction isolates and locks.
enum class TFbTransactionKind {
    /// read_committed, rec_version, nowait, read
    ReadOnly,
    /// read_committed, rec_version, nowait
    ReadWrite,
    /// concurrency (one view of the database from its start), nowait: rows others commit
    /// later are neither seen nor changed
    Snapshot
};

/// A transaction on one attachment; not started until Start.
class TFbTransaction {
public:
    TFbTransaction(TFbAttachment* attachment, TFbTransactionKind kind)
        : attachment_(attachment), kind_(kind) {}
    TFbTransaction(const TFbTransaction&) = delete;
    TFbTransaction& operator=(const TFbTransaction&) = delete;
    ~TFbTransaction();

    void Start();
    /// A failed commit raises and leaves the transaction active, as the engine does: the
    /// caller rolls it back (or commits again).
    void Commit();
    /// Gives the handle up even when the rollback fails (the connection is gone).
    void Rollback();
    bool Active() const { return handle_ != nullptr; }
    /// Counts the starts; a cursor opened in an earlier run knows it has ended.
    std::uint64_t Generation() const { return generation_; }
    TFbAttachment* Attachment() const { return attachment_; }
    /// Binds a transaction that is not active to another attachment (or none).
    void SetAttachment(TFbAttachment* attachment) { attachment_ = attachment; }
    void* Handle() const { return handle_; }
    /// A statement other than a select ran in it: its commit is a durable step.
    void NoteWrite() { wrote_ = true; }

private:
    TFbAttachment* attachment_;
    TFbTransactionKind kind_;
    void* handle_ = nullptr;
    std::uint64_t generation_ = 0;
    bool wrote_ = false;
};

/// One result column as the statement describes it.
struct TFbColumn {
    std::string Name;
    std::string Relation;
    std::string Field;
    int SqlType = 0;
    int SubType = 0;
    int Scale = 0;
    unsigned Length = 0;
    unsigned Offset = 0;
    unsigned NullOffset = 0;
    bool Nullable = true;
    TFieldType DataType = TFieldType::ftUnknown;
    /// Characters of a text column, else the byte size Delphi gives the field.
    int Size = 0;
};

/// The SQL type that declares a PSQL variable holding `column`'s values unchanged; empty for
/// a type that has no such plain declaration (blobs, arrays, an untyped NULL).
std::string DeclaredType(const TFbColumn& column);

/// What the engine read a prepared statement as.
enum class TFbStatementKind { Select, Insert, Update, Delete, Other };

/// A prepared statement with named ":params" bound by name.
class TFbStatement {
public:
    /// Prepares `sql` on the attachment of `transaction`; raises EDatabaseError.
    TFbStatement(TFbTransaction& transaction, std::string_view sql);
    /// Prepares a text whose "?" markers are already named, one name per marker.
    TFbStatement(TFbTransaction& transaction, const TPositionalSQL& positional);
    TFbStatement(const TFbStatement&) = delete;
    TFbStatement& operator=(const TFbStatement&) = delete;
    ~TFbStatement();

    /// Distinct parameter names in order of first use, upper case.
    const std::vector<std::string>& ParamNames() const { return paramNames_; }
    const std::vector<TFbColumn>& Columns() const { return columns_; }
    /// The type the engine gives each "?" marker, in order.
    const std::vector<TFbColumn>& Inputs() const;
    bool HasCursor() const { return hasCursor_; }
    /// A statement that changes the database's metadata (DDL).
    bool ChangesSchema() const { return changesSchema_; }
    /// A select also when it is a block that returns rows.
    TFbStatementKind Kind() const { return kind_; }

    /// Executes with the given values (one per ParamNames entry; missing ones are NULL).
    /// The output row (of a select: its first row) is returned in `row`, empty when none.
    void Execute(TFbTransaction& transaction, const std::vector<Variant>& values,
                 std::vector<Variant>* row = nullptr);
    /// Opens the cursor of a select.
    void Open(TFbTransaction& transaction, const std::vector<Variant>& values);
    /// Fetches the next row into `row`; false at the end or when the transaction has ended.
    bool Fetch(std::vector<Variant>& row);
    /// Closes the cursor when one is open.
    void CloseCursor();
    /// Rows changed by the last Execute.
    int RowsAffected() const { return rowsAffected_; }

private:
    void Prepare(TFbTransaction& transaction, const std::string& text);
    void ReleaseAll();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::string> paramNames_;
    std::vector<TFbColumn> columns_;
    bool hasCursor_ = false;
    bool changesSchema_ = false;
    TFbStatementKind kind_ = TFbStatementKind::Other;
    int rowsAffected_ = 0;
};

/// Prepares and runs `sql` once in `transaction`: the output row (of a select: its first row),
/// empty when none; the rows it changed in `rows` when asked. Raises EDatabaseError.
std::vector<Variant> ExecuteOnce(TFbTransaction& transaction, std::string_view sql,
                                 const std::vector<Variant>& values, int* rows = nullptr);

/// The rows of a select without parameters, run in a read-only transaction of its own, each
/// column as text (trailing blanks cut, NULL as empty).
std::vector<std::vector<std::string>> SelectTexts(TFbAttachment& attachment,
                                                  const std::string& sql);

/// Shuts the client library and the embedded engine down; called once at process exit.
void ShutdownDatabaseEngine();

/// TDateTime (days from 1899-12-30) to the engine's day number and back.
constexpr int FbDateOffset = 15018;

} // namespace eqir
