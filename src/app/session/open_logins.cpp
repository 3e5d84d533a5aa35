#include "app/session/open_logins.h"

#include "data/database_setup.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace eqir {

namespace {

std::string OpenLoginsDir() {
    return IncludeTrailingPathDelimiter(GetDataDir()) + "open-logins";
}

// A JNID belongs to one database: two databases may give the same number, hence "-<n>".
std::atomic<unsigned> openLoginCounter{0};

// The last login row of each session and its note on disk, made before the row is written.
struct TSessionLogin {
    std::string Database;
    std::int32_t Row = -1;
    std::string Note;
    bool Owed = false;
};
std::mutex sessionsMutex;
std::unordered_map<const void*, TSessionLogin> sessionLogins;

// The file of a notes folder that names its database.
constexpr std::string_view DatabaseNameFile = "database";

std::string NotesFolderOf(const std::string& database) {
    const std::string digest = SHA1OfString(database);
    constexpr char hex[] = "0123456789abcdef";
    std::string key;
    for (std::size_t i = 0; i < 8; ++i) {
        key += hex[static_cast<unsigned char>(digest[i]) >> 4];
        key += hex[static_cast<unsigned char>(digest[i]) & 15];
    }
    return OpenLoginsDir() + "/" + key;
}

std::string FirstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The folders whose name file this run has found or written: a login makes no more than its
// note there.
std::mutex foldersMutex;
std::set<std::string> readyFolders;

// The notes folder of `database`, with the file that names it, made durably where missing;
// empty (and `error` said) when it cannot be.
std::string ReadyNotesFolder(const std::string& database, std::string& error) {
    const std::string folder = NotesFolderOf(database);
    std::lock_guard lock(foldersMutex);
    if (readyFolders.count(folder) > 0)
        return folder;
    const std::string nameFile = folder + "/" + std::string(DatabaseNameFile);
    if (FirstLine(nameFile) != database &&
        (!MakeFoldersDurably("login-notes", folder, error) ||
         !WriteFileDurably("login-notes", nameFile, database + "\n", error)))
        return {};
    readyFolders.insert(folder);
    return folder;
}

void ForgetReadyFolder(const std::string& folder) {
    std::lock_guard lock(foldersMutex);
    readyFolders.erase(folder);
}

// The empty note `name` of a login row in the folder of `database`, its entry synced; its path,
// or empty (and `error` said).
std::string MakeLoginNote(const std::string& database, const std::string& name, std::string& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string folder = ReadyNotesFolder(database, error);
        if (folder.empty())
            return {};
        const std::string note = folder + "/" + name;
        const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == ENOENT && attempt == 0) {
            ForgetReadyFolder(folder); // removed since this run made it
            continue;
        }
        if (fd < 0) {
            error = note + ": " + std::strerror(errno);
            return {};
        }
        ::close(fd);
        if (SyncDurably("login-note", folder, error))
            return note;
        // Its row is not committed yet: a note that comes back is dropped at the start.
        ::unlink(note.c_str());
        return {};
    }
    return {};
}

bool AllDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<JNID>-<pid>-<n>" or "<JNID>-<pid>-<n>-<logout JNID>": the numbers; nullopt for any other
// name.
std::optional<std::vector<std::int64_t>> NoteNumbers(std::string_view name) {
    std::vector<std::int64_t> numbers;
    for (std::size_t at = 0;;) {
        const std::size_t dash = name.find('-', at);
        const std::string_view part = name.substr(at, dash == std::string_view::npos ? dash : dash - at);
        if (!AllDigits(part) || part.size() > 10)
            return std::nullopt;
        numbers.push_back(std::stoll(std::string(part)));
        if (dash == std::string_view::npos)
            break;
        at = dash + 1;
    }
    constexpr std::int64_t MaxRow = std::numeric_limits<std::int32_t>::max();
    if ((numbers.size() != 3 && numbers.size() != 4) || numbers.front() > MaxRow ||
        numbers.back() > MaxRow)
        return std::nullopt;
    return numbers;
}

// The second line of an older server's note names the logout row about to be written, before
// its commit (notes older still have none).
constexpr const char* LogoutLinePrefix = "logout ";

// Notes older servers wrote lie in the notes' folder itself and hold their database.
bool IsOlderServersNote(const std::string& note) {
    return std::filesystem::path(note).parent_path() == std::filesystem::path(OpenLoginsDir());
}

// Names the logout row `logout` in `note` before that row is committed: a start that finds the
// row then knows the logout was written. The note's path from now on.
std::string NoteLogoutRowOf(const std::string& note, const std::string& database,
                            std::int32_t logout) {
    std::string error;
    if (IsOlderServersNote(note)) {
        if (WriteFileDurably("logout-note", note,
                             database + "\n" + LogoutLinePrefix + std::to_string(logout) + "\n",
                             error))
            return note;
    } else {
        const std::filesystem::path path(note);
        const std::string name = path.filename().string();
        // The open note's name: a start may name a logout row again.
        std::string open = name;
        if (const auto numbers = NoteNumbers(name); numbers && numbers->size() == 4)
            open = name.substr(0, name.rfind('-'));
        const std::string renamed = path.parent_path().string() + "/" + open + "-" + std::to_string(logout);
        if (RenameDurably("logout-note", note, renamed, error))
            return renamed;
        if (::access(renamed.c_str(), F_OK) == 0 && ::access(note.c_str(), F_OK) != 0) {
            DefaultLogger().Log(1, "The logout row " + std::to_string(logout) + " is noted but not "
                                   "synced (" + error + ")");
            return renamed;
        }
    }
    DefaultLogger().Log(1, "The logout row " + std::to_string(logout) + " is not noted (" + error +
                               "): a kill before the note goes may "
                               "have a second logout row written at the next start");
    return note;
}

bool JournalRowThere(TLocalDataSet& db, std::int32_t jnid, int type) {
    auto find = db.NewQuery();
    find->SetSQL("SELECT 1 FROM JOURNAL WHERE JNID = :JNID AND JNTYPE = :JNTYPE");
    find->ParamByName("JNID").SetAsInteger(jnid);
    find->ParamByName("JNTYPE").SetAsInteger(type);
    find->Open();
    return !find->Eof();
}

// Writes the logout row of the login `jnid` when that login row is there and its logout row
// `logout` (-1: none noted) is not; false when no row was written.
bool CloseOneOpenLogin(TLocalDataSet& db, std::string& note, const std::string& database,
                       std::int32_t jnid, std::int32_t logout) {
    db.StartTransaction();
    try {
        if (logout >= 0 && JournalRowThere(db, logout, 1)) {
            db.Rollback();
            return false;
        }
        auto find = db.NewQuery();
        find->SetSQL("SELECT UID FROM JOURNAL WHERE JNID = :JNID AND JNTYPE = 0");
        find->ParamByName("JNID").SetAsInteger(jnid);
        find->Open();
        if (find->Eof()) {
            db.Rollback();
            return false;
        }
        const int uid = find->Fields(0).AsInteger();
        find.reset();
        // Noted before the commit, as a session does: a kill of this start after it writes none
        // again.
        const std::int32_t row = db.GetNextID("JOURNAL");
        if (row >= 0)
            note = NoteLogoutRowOf(note, database, row);
        auto insert = NewJournalInsert(db, row);
        insert->ParamByName("UID").SetAsInteger(uid);
        insert->ParamByName("ID_LOCALIZE").SetAsInteger(0);
        insert->ParamByName("JNTYPE").SetAsInteger(1);
        insert->ParamByName("JNDESCRIPTION").SetAsString(LogoutAtNextStartText);
        insert->ExecSQL();
        const TDurableStage stage("start-logout-row");
        db.CommitOrRaise();
        return true;
    } catch (...) {
        db.Rollback();
        throw;
    }
}

} // namespace

void NoteLoginRow(const void* session, const std::string& database, std::int32_t jnid) {
    std::string ended;
    {
        std::lock_guard lock(sessionsMutex);
        TSessionLogin& login = sessionLogins[session];
        ended = login.Note; // a new login of the session: the old one ended
        login = TSessionLogin{database, jnid, {}, false};
    }
    if (!ended.empty())
        ::unlink(ended.c_str()); // a note that comes back finds its logout row and is dropped
    // Made before the row is committed: a start drops a note whose row is not there. Only the
    // session's own thread moves its note, so the file is made outside the lock.
    const std::string name = std::to_string(jnid) + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(++openLoginCounter);
    std::string error;
    const std::string note = MakeLoginNote(database, name, error);
    if (note.empty()) {
        DefaultLogger().Log(1, "The login row " + std::to_string(jnid) + " is not noted as open (" +
                                   error + "): a kill of the server leaves it open");
        return;
    }
    std::lock_guard lock(sessionsMutex);
    const auto it = sessionLogins.find(session);
    if (it != sessionLogins.end() && it->second.Row == jnid)
        it->second.Note = note;
    else
        ::unlink(note.c_str()); // its row is not this session's now: dropped at the start if back
}

void NoteLoginRowFailed(const void* session) {
    NoteLogoutWritten(session);
}

void NoteLogoutOwed(const void* session) {
    std::lock_guard lock(sessionsMutex);
    const auto it = sessionLogins.find(session);
    if (it != sessionLogins.end())
        it->second.Owed = true;
}

void NoteLogoutRow(const void* session, std::int32_t jnid) {
    TSessionLogin login;
    {
        std::lock_guard lock(sessionsMutex);
        const auto it = sessionLogins.find(session);
        if (it == sessionLogins.end() || it->second.Note.empty())
            return;
        login = it->second;
    }
    const std::string note = NoteLogoutRowOf(login.Note, login.Database, jnid);
    std::lock_guard lock(sessionsMutex);
    const auto it = sessionLogins.find(session);
    if (it != sessionLogins.end() && it->second.Note == login.Note)
        it->second.Note = note;
}

void NoteLogoutWritten(const void* session) {
    std::lock_guard lock(sessionsMutex);
    const auto it = sessionLogins.find(session);
    if (it == sessionLogins.end())
        return;
    if (!it->second.Note.empty())
        ::unlink(it->second.Note.c_str());
    sessionLogins.erase(it);
}

void ForgetLoginSession(const void* session) {
    std::lock_guard lock(sessionsMutex);
    const auto it = sessionLogins.find(session);
    if (it == sessionLogins.end())
        return;
    // A login the login screen never let in owes no logout row.
    if (!it->second.Owed && !it->second.Note.empty())
        ::unlink(it->second.Note.c_str());
    sessionLogins.erase(it);
}

std::unique_ptr<TLocalQuery> NewJournalInsert(TLocalDataSet& db, std::int32_t jnid) {
    auto insert = db.NewQuery();
    insert->SetSQL(jnid >= 0
                       ? " INSERT INTO Journal(JNID, UID, ID_LOCALIZE, JNDESCRIPTION, JNTYPE) "
                         " VALUES(:JNID, :UID, :ID_LOCALIZE, :JNDESCRIPTION, :JNTYPE) "
                       : " INSERT INTO Journal(UID, ID_LOCALIZE, JNDESCRIPTION, JNTYPE) "
                         " VALUES(:UID, :ID_LOCALIZE, :JNDESCRIPTION, :JNTYPE) ");
    if (jnid >= 0)
        insert->ParamByName("JNID").SetAsInteger(jnid);
    return insert;
}

namespace {

// A note found at a start: the login row it keeps open and the logout row it names (-1: none).
struct TFoundNote {
    std::string Path, Database;
    std::int32_t Login = -1, Logout = -1;
};

using TStartLog = std::function<void(const std::string&)>;

void NotANote(const std::filesystem::path& path, const TStartLog& log) {
    log("Not a note of an open login, left as it is: " + path.string());
}

// The notes in the folder of one database.
void FindNotesIn(const std::filesystem::path& folder, std::vector<TFoundNote>& found,
                 const TStartLog& log) {
    namespace fs = std::filesystem;
    const std::string database = FirstLine((folder / std::string(DatabaseNameFile)).string());
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        if (name == DatabaseNameFile)
            continue;
        if (name.ends_with(".tmp")) {
            fs::remove(it->path(), typeError); // a write of the name file that a kill cut short
            continue;
        }
        const auto numbers = NoteNumbers(name);
        if (!numbers || database.empty() || !it->is_regular_file(typeError) ||
            it->is_symlink(typeError)) {
            NotANote(it->path(), log);
            continue;
        }
        found.push_back({it->path().string(), database, static_cast<std::int32_t>(numbers->front()),
                         numbers->size() == 4 ? static_cast<std::int32_t>(numbers->back()) : -1});
    }
}

// A note an older server wrote: its database on the first line, perhaps the logout row on the
// second.
void FindOlderServersNote(const std::filesystem::directory_entry& note,
                          std::vector<TFoundNote>& found, const TStartLog& log) {
    const std::string name = note.path().filename().string();
    TFoundNote older{note.path().string(), {}, StrToIntDef(name.substr(0, name.find('-')), -1), -1};
    std::error_code typeError;
    if (note.is_regular_file(typeError) && !note.is_symlink(typeError)) {
        std::ifstream in(note.path());
        std::getline(in, older.Database);
        std::string line;
        if (std::getline(in, line) && line.starts_with(LogoutLinePrefix))
            older.Logout = StrToIntDef(line.substr(std::strlen(LogoutLinePrefix)), -1);
    }
    if (older.Login < 0 || older.Database.empty())
        NotANote(note.path(), log);
    else
        found.push_back(std::move(older));
}

} // namespace

std::size_t CloseOpenLoginsOfEndedRun(const TDatabaseLogin& login, const TStartLog& log) {
    namespace fs = std::filesystem;
    std::vector<TFoundNote> notes;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(OpenLoginsDir(), ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    for (const fs::directory_entry& entry : entries) {
        std::error_code typeError;
        if (entry.path().filename().string().ends_with(".tmp")) {
            // A rewrite of an older server's note that a kill cut short: the note beside it
            // stands, and this is never read as one.
            fs::remove(entry.path(), typeError);
        } else if (entry.is_directory(typeError) && !entry.is_symlink(typeError)) {
            FindNotesIn(entry.path(), notes, log);
        } else {
            FindOlderServersNote(entry, notes, log);
        }
    }
    std::size_t closed = 0;
    for (TFoundNote& note : notes) {
        const std::string which = std::to_string(note.Login) + " of " + note.Database;
        try {
            TLocalDataSet db(login);
            db.DatabasePath = note.Database;
            if (!db.Connect()) {
                // Kept for the next start: the database may be back then.
                log("The open login " + which + " was not closed: " + db.LastConnectError());
                continue;
            }
            if (CloseOneOpenLogin(db, note.Path, note.Database, note.Login, note.Logout)) {
                ++closed;
                log("The login " + which + ", left open when the server ended, closed by a logout row");
            }
        } catch (const std::exception& e) {
            log("The open login " + which + " was not closed: " + e.what());
            continue;
        }
        // Not synced: a note that comes back finds its logout row and writes none again.
        std::error_code removeError;
        fs::remove(note.Path, removeError);
    }
    return closed;
}

} // namespace eqir
