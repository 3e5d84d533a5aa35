#pragma once
/// The tables update packages exist for. A package's code-table statements are bound by the
/// rights of a database user of their own, which the schema grants these tables only: a
/// package never reaches users, rights, locks or applications. A reading of the text by
/// these lists refuses early, with a clear reason.

#include "data/statement_check.h"
#include "data/table_statements.h"
#include "data/update_guard_login.h"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace eqir {

class TLocalDataSet;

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

/// Checks a package's statements by the engine itself: each is prepared as UpdateUserName in
/// the schema of the session's database, where the engine refuses any table, view,
/// procedure or generator that user holds no right on, whatever the text's comments and
/// literals hide. Only selects, inserts, updates and deletes pass; a block or a procedure call
/// does not. Callers check a text first (PackageStatementRefusal): the engine is never the
/// first to read a package's text.
///
/// Embedded, the statements are prepared in a child process (statement_check.h) on a copy of
/// the schema: a crash or a runaway of the engine ends that child and refuses the statement.
/// Through a Firebird server nothing the program does can contain the server's engine; the
/// guard attaches there through this server's own login (update_guard_login.h), which the
/// session's login must be allowed to manage and map in the database; a prepare that takes the
/// server's engine longer than PrepareBound is cancelled and refuses the statement, as the
/// child's answer time does embedded.
class TUpdateStatementGuard {
public:
    /// `serverLogin`: the login through which the guard reaches a Firebird server.
    explicit TUpdateStatementGuard(TLocalDataSet& connection,
                                   std::string serverLogin = GuardLoginOfThisServer());
    TUpdateStatementGuard(const TUpdateStatementGuard&) = delete;
    TUpdateStatementGuard& operator=(const TUpdateStatementGuard&) = delete;
    ~TUpdateStatementGuard();

    /// Why `statement` may not run in a package; none when it may (it is then remembered).
    std::optional<std::string> RefusalOf(const std::string& statement);
    /// The database name of the connection the guard was made for.
    const std::string& DatabaseName() const { return databaseName_; }
    /// How long the engine of a Firebird server may take to prepare one statement.
    std::chrono::milliseconds PrepareBound = StatementCheckAnswerTime;

private:
    /// What the engine reads `statement` as, or its refusal.
    TCheckedStatement Prepare(const std::string& statement);
    /// Connects the guard's user through the server; the reason when it cannot.
    std::optional<std::string> OpenThroughServer();

    TLocalDataSet& connection_;
    std::string databaseName_;
    std::string serverLogin_;
    std::unique_ptr<TStatementCheckChild> child_;
    std::unique_ptr<TFbAttachment> attachment_;
    std::unique_ptr<TFbTransaction> transaction_;
    std::set<std::string> passed_;
};

} // namespace eqir
