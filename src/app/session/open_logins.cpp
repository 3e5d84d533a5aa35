#include "app/session/open_logins.h"

#include "data/database_setup.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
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

// The last login row of each session and its note on disk, written before the row is.
struct TSessionLogin {
    std::string Database;
    std::int32_t Row = -1;
    std::string Note;
    bool Owed = false;
};
std::mutex sessionsMutex;
std::unordered_map<const void*, TSessionLogin> sessionLogins;

bool WriteOpenLoginNote(const std::string& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    std::string error;
    ok = ok && SyncDurably("login-note", OpenLoginsDir(), error);
    if (!ok)
        ::unlink(file.c_str());
    return ok;
}

// The second line of a note names the logout row about to be written, before its commit: a
// start that finds that row knows the logout was written (notes of older servers have none).
constexpr const char* LogoutLinePrefix = "logout ";

bool NoteLogoutRowOf(const std::string& file, const std::string& database, std::int32_t logout) {
    std::string error;
    if (WriteFileDurably("logout-note", file,
                         database + "\n" + LogoutLinePrefix + std::to_string(logout) + "\n", error))
        return true;
    DefaultLogger().Log(1, "The logout row " + std::to_string(logout) + " is not noted (" + error +
                               "): a kill before the note goes may "
                               "have a second logout row written at the next start");
    return false;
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
bool CloseOneOpenLogin(TLocalDataSet& db, const std::string& note, const std::string& database,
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
            NoteLogoutRowOf(note, database, row);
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
    std::lock_guard lock(sessionsMutex);
    TSessionLogin& login = sessionLogins[session];
    if (!login.Note.empty())
        ::unlink(login.Note.c_str()); // a new login of the session: the old one ended
    login = TSessionLogin{database, jnid, {}, false};
    // Written before the row is committed: a start drops a note whose row is not there.
    const std::string folder = OpenLoginsDir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string file = folder + "/" + std::to_string(jnid) + "-" +
                             std::to_string(::getpid()) + "-" + std::to_string(++openLoginCounter);
    if (WriteOpenLoginNote(file, database + "\n"))
        login.Note = file;
    else
        DefaultLogger().Log(1, "The login row " + std::to_string(jnid) + " is not noted as open (" +
                                   file + "): a kill of the server leaves it open");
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
    std::lock_guard lock(sessionsMutex);
    const auto it = sessionLogins.find(session);
    if (it != sessionLogins.end() && !it->second.Note.empty())
        NoteLogoutRowOf(it->second.Note, it->second.Database, jnid);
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

std::size_t CloseOpenLoginsOfEndedRun(const TDatabaseLogin& login,
                                      const std::function<void(const std::string&)>& log) {
    namespace fs = std::filesystem;
    std::size_t closed = 0;
    std::error_code ec;
    std::vector<fs::directory_entry> notes;
    for (fs::directory_iterator it(OpenLoginsDir(), ec), end; !ec && it != end; it.increment(ec))
        notes.push_back(*it);
    for (const fs::directory_entry& note : notes) {
        const std::string name = note.path().filename().string();
        std::error_code typeError;
        if (name.ends_with(".tmp")) {
            // A rewrite of a note that a kill cut short: the note beside it stands.
            fs::remove(note.path(), typeError);
            continue;
        }
        const int jnid = StrToIntDef(name.substr(0, name.find('-')), -1);
        std::string database;
        std::int32_t logout = -1;
        if (note.is_regular_file(typeError) && !note.is_symlink(typeError)) {
            std::ifstream in(note.path());
            std::getline(in, database);
            std::string line;
            if (std::getline(in, line) && line.starts_with(LogoutLinePrefix))
                logout = StrToIntDef(line.substr(std::strlen(LogoutLinePrefix)), -1);
        }
        if (jnid < 0 || database.empty()) {
            log("Not a note of an open login, left as it is: " + note.path().string());
            continue;
        }
        try {
            TLocalDataSet db(login);
            db.DatabasePath = database;
            if (!db.Connect()) {
                // Kept for the next start: the database may be back then.
                log("The open login " + std::to_string(jnid) + " of " + database +
                    " was not closed: " + db.LastConnectError());
                continue;
            }
            if (CloseOneOpenLogin(db, note.path().string(), database, jnid, logout)) {
                ++closed;
                log("The login " + std::to_string(jnid) + " of " + database +
                    ", left open when the server ended, closed by a logout row");
            }
        } catch (const std::exception& e) {
            log("The open login " + std::to_string(jnid) + " of " + database +
                " was not closed: " + e.what());
            continue;
        }
        fs::remove(note.path(), typeError);
    }
    return closed;
}

} // namespace eqir
