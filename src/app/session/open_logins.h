#pragma once
/// The login rows of the journal that this server's sessions have not closed yet, kept so that
/// the next start can close those of a server that was killed. Only this server's own rows:
/// the rows carry no server, and other servers on the same database may be running.
///
/// Only logins that owe a logout row, those through the login screen, are noted: a note that
/// the screen then does not let in goes when its session ends.
///
/// State, one empty file per open login in data/open-logins/<key>/, the folder of the database
/// the row is in (<key>: 16 hex digits of the SHA-1 of the database's name, which the folder's
/// file "database" holds, written once). The note's name says all, so that one sync of its
/// folder makes each step durable:
///   open   - "<JNID>-<pid>-<n>" is made, and the folder synced, before the login row is
///            committed; a login the login screen did not let in drops it when its session ends;
///   closed - renamed "<JNID>-<pid>-<n>-<logout JNID>", and the folder synced, before the
///            logout row is committed; then removed.
/// Notes of older servers, files "<JNID>-<pid>-<n>" in data/open-logins itself holding the
/// database and perhaps a second line "logout <JNID>", are read as such; "<note>.tmp" beside
/// one is a rewrite that a kill cut short, never a note, and goes.
/// A start that finds no login row of a note's number, or finds the logout row it names, drops
/// the note; otherwise it writes the logout row the same way.
/// Only the session that made the note and the start (before any listener runs) touch it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace eqir {

struct TDatabaseLogin;
class TLocalDataSet;
class TLocalQuery;

/// The text of a logout row that the start wrote for a session of a server that was killed.
inline constexpr const char* LogoutAtNextStartText =
    "Logout written at the next start of the server: the session ended with the server";

/// `session` is about to commit the login row `jnid` of `database`: noted on disk first.
void NoteLoginRow(const void* session, const std::string& database, std::int32_t jnid);
/// The login row of `session` was not written: its note goes.
void NoteLoginRowFailed(const void* session);
/// The last login row of `session` owes a logout row (a login through the login screen): its
/// note stays when the session ends, so that the next start writes that row.
void NoteLogoutOwed(const void* session);
/// `session` is about to commit its logout row `jnid`: named in its note first.
void NoteLogoutRow(const void* session, std::int32_t jnid);
/// `session` wrote its logout row: its note goes.
void NoteLogoutWritten(const void* session);
/// `session` ends: what is kept of it in memory goes; a note of a logout it still owes stays.
void ForgetLoginSession(const void* session);

/// The insert of one JOURNAL row numbered `jnid` (taken before, so that it could be noted), or
/// numbered by the table when `jnid` < 0; UID, ID_LOCALIZE, JNDESCRIPTION and JNTYPE are the
/// caller's to set.
std::unique_ptr<TLocalQuery> NewJournalInsert(TLocalDataSet& db, std::int32_t jnid);

/// At the start: writes the logout row of every login still noted, each in its own database,
/// and removes the notes; `log` is told each row and each failure. The number of rows written.
std::size_t CloseOpenLoginsOfEndedRun(const TDatabaseLogin& login,
                                      const std::function<void(const std::string&)>& log);

} // namespace eqir
