#pragma once
/// The login rows of the journal that this server's sessions have not closed yet, kept so that
/// the next start can close those of a server that was killed. Only this server's own rows:
/// the rows carry no server, and other servers on the same database may be running.
///
/// Only logins that owe a logout row are noted: those through the login screen.
///
/// State, one file per open login in data/open-logins, named "<JNID>-<pid>-<n>" and holding
/// the database the row is in:
///   open   - the login row is committed, and once the login screen let the user in the file
///            is written (and synced); a kill between the two leaves that row open;
///   closed - the logout row is committed, then the file is removed (a kill between the two
///            would write a second logout row at the next start).
/// A start that finds no login row of a file's number drops the file.
/// Only the session that wrote the file and the start (before any listener runs) touch it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace eqir {

struct TDatabaseLogin;

/// The text of a logout row that the start wrote for a session of a server that was killed.
inline constexpr const char* LogoutAtNextStartText =
    "Logout written at the next start of the server: the session ended with the server";

/// `session` wrote the login row `jnid` of `database`; nothing is noted on disk yet.
void NoteLoginRow(const void* session, const std::string& database, std::int32_t jnid);
/// The last login row of `session` owes a logout row (a login through the login screen): noted
/// on disk, so that the next start writes it when the server is killed first.
void NoteLogoutOwed(const void* session);
/// `session` wrote its logout row: its note goes.
void NoteLogoutWritten(const void* session);
/// `session` ends: what is kept of it in memory goes; a note of a logout it still owes stays.
void ForgetLoginSession(const void* session);

/// At the start: writes the logout row of every login still noted, each in its own database,
/// and removes the notes; `log` is told each row and each failure. The number of rows written.
std::size_t CloseOpenLoginsOfEndedRun(const TDatabaseLogin& login,
                                      const std::function<void(const std::string&)>& log);

} // namespace eqir
