#pragma once
/// The file manager's session below its screens: its own database connection and data
/// dictionary, the logged-in user, the login journal, the locks on application forms and the
/// group links of new folders.

#include "app/settings/options_session.h"
#include "data/fq_database.h"
#include "data/local_data_set.h"
#include "server/session/server_user.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace eqir {

class TUserOptions;

/// UserID before any login.
inline constexpr std::int32_t NoLoggedInUser = -1000;

/// Formats a dictionary text with arguments; a text whose directives do not fit the arguments
/// (a translation with a wrong or an extra "%d") gives each directive the next argument's text
/// (or nothing) instead of failing.
std::string FormatDictionaryText(std::string_view format, const std::vector<Variant>& args);

/// The dictionary's format text of `key` with one argument; the English text when a translation
/// does not fit the argument.
std::string FormatKey(TServerUser& user, const std::string& key, const std::string& english,
                      const std::string& argument);

class TVROUser : public TServerUser, public TOptionsSession {
public:
    /// `UserID` is NoLoggedInUser; registers "ExportXmlToFileComplete".
    explicit TVROUser(TSessionHost* host);
    ~TVROUser() override;

    /// The session's connection (labelled with the session number) on `alias`, and the data
    /// dictionary of today on it; loading the dictionary connects. The login comes from the
    /// settings unless given.
    void OpenDatabase(const std::string& alias);
    void OpenDatabase(const std::string& alias, const TDatabaseLogin& login);
    /// Ends what the session left running on its connection (the filing ledger's runs), then
    /// frees the dictionary, then the connection.
    void CloseDatabase();
    /// Called with the connection before it closes; set by the session that owns the services.
    std::function<void(TLocalDataSet&)> BeforeDatabaseCloses;
    void LoggedOut() override;
    /// Takes the user of that uid when the database is open and has its row; otherwise the
    /// session stays as it is.
    virtual void LoadUser(std::int32_t uid);
    /// The base text, then " (QIR login: " + FullName + ")" once a user is known.
    std::string GetUserInfo() override;

    /// The two session-log lines of a login, then its journal row.
    void WriteLoginJournal(const std::string& version);
    /// One journal row (kind 0 login, 1 logout) in the Edit transaction; a transaction it
    /// starts it also ends. Errors are logged, not passed on.
    void WriteJournalRecord(int kind, std::int32_t localizeId);
    /// Set while the login screen logs the user in: only such a login owes a logout row, so
    /// only its row is noted as open (open_logins.h) and takes its number ahead.
    bool LoginOwesLogout = false;

    /// True when no other session holds the form's lock; otherwise the holder's text is in
    /// LockHolderText.
    bool IsFormFree(std::int32_t formId);
    /// Locks the form for this session; a negative FormID succeeds without a lock. False when
    /// refused or on error (rolled back).
    bool LockForm(std::int32_t formId, std::int32_t opType);
    bool UnlockForm(std::int32_t formId);
    /// The warning that the form is locked by the holder in LockHolderText.
    void ShowFormLockedMessage(bool readOnly);

    /// Adds one group link; keeps the caller's transaction. Errors are logged, not passed on;
    /// false after one, so that a caller's transaction can be rolled back.
    bool InsertUInherit(std::int32_t uid, std::int32_t uidp);
    /// Gives the target every parent link the source has (as InsertUInherit).
    bool CopyGroupLinks(std::int32_t sourceUid, std::int32_t targetUid);

    /// "ExportXmlToFileComplete": the end of an XML export on the client.
    void OnExportXmlToFileComplete();

    // ---- the settings' view of the session ----
    void AddOutput(const std::string& name, const Variant& value) override {
        TServerUser::AddOutput(name, value);
    }
    int LanguageId() const override { return Language; }
    void SetLanguageId(int id) override { SetLanguage(static_cast<std::uint8_t>(id)); }
    std::string DatabasePath() const override;
    TLocalDataSet* UserFilesConnection() override { return Database.get(); }
    int UserId() const override { return UserID; }

    std::unique_ptr<TLocalDataSet> Database;
    std::unique_ptr<TFQDataBase> DataDictionary;
    /// uid of the logged-in user's "eusers" row (the session number is TServerUser::UserID).
    std::int32_t UserID = NoLoggedInUser;
    std::string UserName;
    std::string FullName;
    std::string LockHolderText;

protected:
    /// The export-done handler beside the base's.
    const THandlerRegistry& SharedHandlers() const override;

private:
    /// Runs `work` in the Edit transaction, starting and ending it only when it was not open;
    /// errors are logged under `where` and rolled back. False on error.
    template <class Work> bool InOwnTransaction(const char* where, Work work);
};

/// Switches the connection between the production and the demonstration database: only
/// demo requested on the production alias, or production on the demo alias. The connection
/// is opened again when it was open, and the options take the new database's switches.
void SelectDatabase(TLocalDataSet& database, bool demo, TUserOptions& options);

} // namespace eqir
