/*
 * Binds a server session to one database connection and runs that connection's user work: it opens
 * and closes the connection, loads the user's row, writes login and logout journal rows, takes and
 * releases form locks, and adds group links, each change in its own transaction unless one is
 * already open. A journal row owed for a later logout is noted with the open-logins record before
 * its commit and confirmed or withdrawn afterwards. CloseDatabase runs the BeforeDatabaseCloses
 * hook while the connection still exists. Text formatting falls back to a lenient substitution
 * when the strict formatter throws. SelectDatabase moves a connection between the production and
 * demo aliases.
 */
#include "app/session/vro_user.h"

#include "app/session/open_logins.h"

#include "app/settings/shared_settings.h"
#include "app/settings/user_options.h"
#include "data/database_setup.h"
#include "data/local_query.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "platform/boundary.h"
#include "platform/datetime.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

#include <cctype>
#include <exception>

namespace eqir {

namespace {

std::string VroErrorText(const std::string& where, const std::string& message) {
    return "An error occured in " + where + ". Message: " + message;
}

/// Length of the directive at `format[i]` ('%' included): "%[index:][-][width][.precision]type".
std::size_t DirectiveLength(std::string_view format, std::size_t i) {
    // Skips the index, flag, width and precision characters, then one type letter. For "%0:-10.2f"
    // the length is 9; a "%5" at the end of the text has length 2.
    std::size_t j = i + 1;
    while (j < format.size() &&
           (std::isdigit(static_cast<unsigned char>(format[j])) || format[j] == ':' ||
            format[j] == '-' || format[j] == '.' || format[j] == '*'))
        ++j;
    if (j < format.size() && std::isalpha(static_cast<unsigned char>(format[j])))
        ++j;
    return j - i;
}

} // namespace

// Tries the strict formatter first. If it throws, each directive takes the next argument in order
// as text, ignoring index, width and precision. "%%" gives "%", and a directive left without an
// argument gives nothing: "by %s, %d left" with one argument "ann" gives "by ann,  left".
std::string FormatDictionaryText(std::string_view format, const std::vector<Variant>& args) {
    try {
        return FormatText(format, args);
    } catch (const std::exception&) {
    }
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size();) {
        if (format[i] != '%') {
            out += format[i++];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        if (next < args.size())
            out += args[next].AsString();
        ++next;
        i += DirectiveLength(format, i);
    }
    return out;
}

// If looking up or formatting the translated text throws, the English text is formatted with the
// same argument; an exception from that second attempt propagates.
std::string FormatKey(TServerUser& user, const std::string& key, const std::string& english,
                      const std::string& argument) {
    try {
        return FormatText(user.DictionaryWord(key, english), {Variant(argument)});
    } catch (const std::exception&) {
        return FormatText(english, {Variant(argument)});
    }
}

TVROUser::TVROUser(TSessionHost* host) : TServerUser(host) {
    UserName.clear();
    FullName.clear();
}

const THandlerRegistry& TVROUser::SharedHandlers() const {
    // Built once per process from a copy of the base registry taken at the first call, with the
    // export-complete handler replaced. The handler static_casts, so the registry may only be used
    // with TVROUser sessions.
    static const THandlerRegistry handlers = [base = TServerUser::SharedHandlers()] {
        THandlerRegistry shared = base;
        shared.Replace("ExportXmlToFileComplete", [](TServerUser& user) {
            static_cast<TVROUser&>(user).OnExportXmlToFileComplete();
        });
        return shared;
    }();
    return handlers;
}

TVROUser::~TVROUser() {
    // Removes the session's open-login entry before the connection closes.
    ForgetLoginSession(this);
    RunBounded("TVROUser.CloseDatabase", [this] { CloseDatabase(); });
}

void TVROUser::OpenDatabase(const std::string& alias) {
    OpenDatabase(alias, ReadDatabaseSettings().Login);
}

void TVROUser::OpenDatabase(const std::string& alias, const TDatabaseLogin& login) {
    CloseDatabase();
    // Any previous connection is closed first, with its hook. The new one is labelled with the
    // session's UserID and given the alias as its path.
    Database = std::make_unique<TLocalDataSet>(login);
    Database->Label = TServerUser::UserID;
    Database->DatabasePath = alias;
    // The dictionary holds the raw connection pointer, which is why CloseDatabase drops it before
    // the connection.
    DataDictionary = std::make_unique<TFQDataBase>(Date(), Database.get());
}

void TVROUser::CloseDatabase() {
    // A transmission whose outcome this session would have written ends with its connection:
    // otherwise this server's lease would hold its record until the server restarts.
    if (Database && BeforeDatabaseCloses)
        BeforeDatabaseCloses(*Database);
    DataDictionary.reset();
    Database.reset();
}

void TVROUser::LoggedOut() {
    TServerUser::LoggedOut();
    CloseDatabase();
}

// Without a connection or a matching row, this returns and leaves UserID and the names unchanged.
void TVROUser::LoadUser(std::int32_t uid) {
    if (!Database)
        return;
    auto q = Database->NewQuery();
    q->SetSQL("SELECT * FROM eusers WHERE uid = :uid");
    q->ParamByName("uid").SetAsInteger(uid);
    q->Open();
    if (q->Eof())
        return;
    UserID = uid;
    UserName = q->FieldByName("uname").AsString();
    FullName =
        q->FieldByName("ufirstname").AsString() + " " + q->FieldByName("ulastname").AsString();
}

// With info "host1" and FullName "Ann Lee", this gives "host1 (QIR login: Ann Lee)". An empty
// FullName gives the info alone.
std::string TVROUser::GetUserInfo() {
    std::string info = TServerUser::GetUserInfo();
    if (FullName.empty())
        return info;
    if (info.empty())
        return FullName;
    return info + " (QIR login: " + FullName + ")";
}

std::string TVROUser::DatabasePath() const {
    return Database ? Database->DatabasePath : "";
}

// Starts and commits a transaction only when none is open. Inside a caller's transaction, a
// failure is logged but not rolled back here, and the caller has to roll back. Any std::exception,
// including a missing connection, gives false.
template <class Work> bool TVROUser::InOwnTransaction(const char* where, Work work) {
    bool started = false;
    try {
        if (!Database)
            throw Exception("no database");
        started = !Database->InTransaction();
        if (started)
            Database->StartTransaction();
        work();
        if (started)
            Database->Commit();
        return true;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, VroErrorText(where, e.what()));
        if (started && Database)
            Database->Rollback();
        return false;
    }
}

namespace {

/// Bytes of "JOURNAL"."JNDESCRIPTION".
constexpr std::size_t JournalDescriptionBytes = 2048;

/// The user information holds texts the client sent: cut to the column, never inside a
/// UTF-8 character, so that the login row is written whatever the client sent.
std::string JournalText(std::string text) {
    // Cuts at byte 2048 and steps back over UTF-8 continuation bytes. If a three-byte character
    // starts at byte 2047, byte 2048 is a continuation byte, so the text is cut to 2047 bytes and
    // the partial character is dropped.
    if (text.size() <= JournalDescriptionBytes)
        return text;
    std::size_t end = JournalDescriptionBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

} // namespace

void TVROUser::WriteLoginJournal(const std::string& version) {
    Log(1, "User login - " + UserName + ", user name - " + FullName + ".", "");
    Log(1, "software-version: " + version + ".", "");
    WriteJournalRecord(0, 0);
}

void TVROUser::WriteJournalRecord(int kind, std::int32_t localizeId) {
    // Kind 0 is the login row, 1 the logout row, and any other kind a plain journal entry.
    const TDurableStage stage(kind == 0 ? "login-row" : kind == 1 ? "logout-row" : "journal-row");
    std::int32_t jnid = -1;
    const bool written = InOwnTransaction("TVROUser.WriteJournalRecord", [&] {
        // The rows' numbers are noted before their commit: a login through the login screen
        // owes a logout row, which the start after a kill of this server writes once
        // (open_logins.h). Other logins owe none and cost no note.
        jnid = (kind == 0 && LoginOwesLogout) || kind == 1 ? Database->GetNextID("JOURNAL") : -1;
        if (jnid >= 0 && kind == 0)
            NoteLoginRow(this, Database->DatabasePath, jnid);
        if (jnid >= 0 && kind == 1)
            NoteLogoutRow(this, jnid);
        auto q = NewJournalInsert(*Database, jnid);
        q->ParamByName("UID").SetAsInteger(UserID);
        q->ParamByName("ID_LOCALIZE").SetAsInteger(localizeId);
        q->ParamByName("JNTYPE").SetAsInteger(kind);
        const std::string info = JournalText(GetUserInfo());
        // Only login rows carry the user information as description.
        if (kind == 0)
            q->ParamByName("JNDESCRIPTION").SetAsString(info);
        DefaultLogger().Log(1, std::string(kind == 0 ? "Journal: login"
                                           : kind == 1
                                               ? "Journal: logout"
                                               : "Journal: entry of kind " + std::to_string(kind)) +
                                   " of user " + std::to_string(UserID) + ", form type " +
                                   std::to_string(localizeId) + ", user info: " + info);
        q->ExecSQL();
    });
    // A logout counts as written only after its commit succeeded.
    if (written && kind == 1)
        NoteLogoutWritten(this);
    // A noted login row that failed to commit is withdrawn, so no logout row is owed for it.
    if (!written && kind == 0 && jnid >= 0)
        NoteLoginRowFailed(this);
}

bool TVROUser::IsFormFree(std::int32_t formId) {
    if (!Database)
        return false;
    // Passes LockHolderText, which ShowFormLockedMessage later reads.
    return Database->CheckFormLock(formId, LockHolderText);
}

bool TVROUser::LockForm(std::int32_t formId, std::int32_t opType) {
    // A negative form id counts as locked without touching the database.
    if (formId < 0)
        return true;
    if (!Database)
        return false;
    // Records this session's own information as holder text before locking.
    LockHolderText = GetUserInfo();
    // Both a refusal and an exception roll back the transaction started here.
    Database->StartTransaction();
    try {
        const bool locked = Database->LockForm(formId, opType, "", LockHolderText);
        if (!locked) {
            Database->Rollback();
            return false;
        }
        Database->Commit();
        return true;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, VroErrorText("TVROUser.LockForm", e.what()));
        Database->Rollback();
        return false;
    }
}

bool TVROUser::UnlockForm(std::int32_t formId) {
    // A negative form id counts as unlocked without touching the database.
    if (formId < 0)
        return true;
    if (!Database)
        return false;
    Database->StartTransaction();
    try {
        const bool unlocked = Database->UnlockForm(formId);
        if (!unlocked) {
            Database->Rollback();
            return false;
        }
        Database->Commit();
        return true;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, VroErrorText("TVROUser.UnlockForm", e.what()));
        Database->Rollback();
        return false;
    }
}

void TVROUser::ShowFormLockedMessage(bool readOnly) {
    const std::string first = DictionaryWord(
        "DL3DB.ShowMessage.Locked.1", "The requested document/form is locked by another user %s.");
    const std::string second =
        readOnly ? DictionaryWord("DL3DB.ShowMessage.Locked.2", "The form is opened read-only.")
                 : DictionaryWord("DL3DB.ShowMessage.Locked.3", "Please, try opening it later.");
    const std::string holder =
        LockHolderText.find("SQL Error") != std::string::npos ? "" : Trim(LockHolderText);
    // The lenient formatter keeps the message readable even when a translated text has too few or
    // too many directives.
    const std::string text = FormatDictionaryText(first + " " + second, {Variant(holder)});
    ShowMessage("", "Warning", TranslateTitle, "", "&OK", "0", text);
}

bool TVROUser::InsertUInherit(std::int32_t uid, std::int32_t uidp) {
    return InOwnTransaction("TVROUser.InsertUInherit", [&] {
        auto q = Database->NewQuery();
        q->SetSQL("INSERT INTO UInherit (UID, UIDP) VALUES (:UID, :UIDP)");
        q->ParamByName("UID").SetAsInteger(uid);
        q->ParamByName("UIDP").SetAsInteger(uidp);
        q->ExecSQL();
    });
}

bool TVROUser::CopyGroupLinks(std::int32_t sourceUid, std::int32_t targetUid) {
    return InOwnTransaction("TVROUser.CopyGroupLinks", [&] {
        auto q = Database->NewQuery();
        // Copies each group link of the source to the target in one statement. A source without
        // links inserts nothing and still returns true.
        q->SetSQL("INSERT INTO UInherit (UID, UIDP) SELECT CAST(:TARGET AS INTEGER), UIDP FROM "
                  "UInherit WHERE UID = :SOURCE");
        q->ParamByName("TARGET").SetAsInteger(targetUid);
        q->ParamByName("SOURCE").SetAsInteger(sourceUid);
        q->ExecSQL();
    });
}

void TVROUser::OnExportXmlToFileComplete() {
    // A true ModalResult from the client means the export succeeded.
    if (GetInputBool("ModalResult"))
        ShowMessage("VROUser.ExportXmlToFileComplete.Complete", "Information",
                    TranslateTitle | eqir::TranslateText, "", "&OK", "0", "Export complete");
    else
        ShowMessage("VROUser.ExportXmlToFileComplete.Error", "Information",
                    TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                    "Export failed. Disk full or write-protected.");
}

void SelectDatabase(TLocalDataSet& database, bool demo, TUserOptions& options) {
    const TDatabaseAliases aliases = DatabaseAliases();
    // demo true moves from production to demo, and false moves back.
    const std::string& from = demo ? aliases.Production : aliases.Demo;
    const std::string& to = demo ? aliases.Demo : aliases.Production;
    const char* fromFile = demo ? ProductionDatabaseFile : DemoDatabaseFile;
    const char* toFile = demo ? DemoDatabaseFile : ProductionDatabaseFile;
    // The connection holds the alias as written, or as the data layer resolves it; the new
    // path takes the same form.
    std::string target;
    // Switches only when the path equals the source alias as written or as resolved to its file. A
    // connection already on the target, or on any other path, stays as it is.
    if (database.DatabasePath == from)
        target = to;
    else if (database.DatabasePath == ResolveDataPath(from, fromFile))
        target = ResolveDataPath(to, toFile);
    else
        return;
    const bool wasOpen = database.Connected();
    database.Disconnect();
    database.ConnectedOnce = false;
    database.DatabasePath = target;
    // Reconnects only a connection that was open, and refreshes the options only when that
    // reconnect succeeds.
    if (wasOpen && database.Connect()) {
        options.UserManagement = database.IsUserManagerEnabled();
        options.FolderManager = database.IsFolderManagerEnabled();
    }
}

} // namespace eqir
