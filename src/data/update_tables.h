#pragma once
/// The tables update packages exist for. A package's code-table statements are bound by the
/// rights of a database user of their own, which the schema grants these tables only: a
/// package never reaches users, rights, locks or applications. A reading of the text by
/// these lists refuses early, with a clear reason.

#include "data/table_statements.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace eqir {

class TLocalDataSet;
class TFbAttachment;
class TFbTransaction;
struct TFbConnectParams;

/// The database user whose rights bound a package's statements (granted by the schema).
inline constexpr std::string_view UpdateUserName = "EQIR_UPDATE";

/// Whether a package's statements may write `table` (code items, relations, fees, words).
bool IsUpdateWritableTable(std::string_view table);
/// Whether a package's statements may read `table`: the writable ones, the data dictionary
/// and the engine's one-row table.
bool IsUpdateReadableTable(std::string_view table);

/// The first table, generator or construct of `statement` (one statement, no ";") that lies
/// outside what a package may touch: a name outside the lists, a write to a table only read,
/// a procedure, an EXECUTE, a quoted name or text the reader cannot follow. None when the
/// statement stays inside the lists.
std::optional<std::string> ForeignTableOf(std::string_view statement);

/// The same for a code table's four statement texts, the scripts cut at unquoted ";".
std::optional<std::string> ForeignTableOf(const TTableStatements& statements);

/// The first word of a code table's four statement texts whose value depends on who runs it
/// (ContextDependentWordOf of sql_scanner.h); none when they have no such word.
std::optional<std::string> ContextDependentWordOf(const TTableStatements& statements);

/// The first word of `statement` as the engine reads it (blanks and comments skipped, a "--"
/// comment ended by a CR as well as a LF), upper-cased; empty when anything else comes first.
std::string LeadingWord(std::string_view statement);

/// Checks a package's statements by the engine itself: each is prepared through a connection
/// of UpdateUserName to the database of the session's connection, where the engine refuses any
/// table, view, procedure or generator that user holds no right on, whatever the text's
/// comments and literals hide. Only selects, inserts, updates and deletes pass; a block or a
/// procedure call does not. Through a server the guard connects through a login of its own,
/// made for this one connection with a random name and password and mapped to the update user
/// in this database, and drops it once connected (the session's login must be allowed to
/// manage users and be the database's owner or an administrator of it); the embedded engine
/// takes the user's name as given.
class TUpdateStatementGuard {
public:
    explicit TUpdateStatementGuard(TLocalDataSet& connection);
    TUpdateStatementGuard(const TUpdateStatementGuard&) = delete;
    TUpdateStatementGuard& operator=(const TUpdateStatementGuard&) = delete;
    ~TUpdateStatementGuard();

    /// Why `statement` may not run in a package; none when it may (it is then remembered).
    std::optional<std::string> RefusalOf(const std::string& statement);
    /// The database name of the connection the guard was made for.
    const std::string& DatabaseName() const { return databaseName_; }

private:
    /// Connects the guard's user; the reason when it cannot.
    std::optional<std::string> Open();
    /// Open through a Firebird server, by a login that lives until the guard has attached.
    std::optional<std::string> OpenThroughServer(TFbConnectParams params);
    /// Attaches by `params` and starts the read-only transaction of the checks.
    void Attach(const TFbConnectParams& params);

    TLocalDataSet& connection_;
    std::string databaseName_;
    std::unique_ptr<TFbAttachment> attachment_;
    std::unique_ptr<TFbTransaction> transaction_;
    std::set<std::string> passed_;
};

} // namespace eqir
