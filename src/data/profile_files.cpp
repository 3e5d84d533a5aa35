/*
 * Keeps each user's files in uprofile along two paths: an updatable query that searches by
 * example, for saving and restoring, and a plain select that matches names in any case, for
 * loading. SaveProfileFile finds the row by its base name, either inserting it under a new key or
 * editing it, and commits only a transaction it started itself. TDBUserIni reads its text once
 * through LoadProfileFile and writes it back whole through SaveProfileFile. Every failure is
 * logged and returned as false or nullptr instead of being raised.
 */
#include "data/profile_files.h"

#include "data/db_files.h"
#include "foundation/logger.h"
#include "foundation/replacing_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

namespace eqir {

namespace {

// Every catch in this file logs through here at level 1, naming the routine and giving the
// exception's message.
void LogFailure(const char* routine, const std::exception& e) {
    DefaultLogger().Log(1,
                        std::string("An error occured in ") + routine + ". Message: " + e.what());
}

/// Applies a search by example on uid, uptype and the given text columns.
void SearchProfile(TFullQuery& q, bool exact, int userId, int fileType,
                   const std::vector<std::pair<std::string, std::string>>& texts) {
    q.BeginSearch(exact);
    q.FieldByName("uid").SetAsInteger(userId);
    q.FieldByName("uptype").SetAsInteger(fileType);
    // Each pair narrows the search by one more column; an empty list searches on uid and uptype
    // only.
    for (const auto& [column, value] : texts)
        q.FieldByName(column).SetAsString(value);
    q.ApplySearch();
}

} // namespace

std::unique_ptr<TFullQuery> NewProfileQuery(TLocalDataSet* connection) {
    if (!connection)
        return nullptr;
    auto q = connection->NewFullQuery();
    try {
        // A failure to build the statements is logged and becomes nullptr, so callers test only
        // the pointer.
        q->BuildTableSQL("uprofile", "upid", false, true);
    } catch (const std::exception& e) {
        LogFailure("NewProfileQuery", e);
        return nullptr;
    }
    return q;
}

bool SaveProfileFile(TLocalDataSet* connection, int userId, std::string_view data,
                     std::string_view fileName, int fileType, bool privateConnection) {
    if (!connection)
        return false;
    std::unique_ptr<TLocalDataSet> own;
    // The copy gets the caller's login, path and label, so it reaches the same database. `own`
    // lives until return, which keeps `connection` valid for the whole save.
    if (privateConnection) {
        own = std::make_unique<TLocalDataSet>(connection->Login());
        own->DatabasePath = connection->DatabasePath;
        own->Label = connection->Label;
        if (!own->Connect())
            return false;
        connection = own.get();
    }
    if (!connection->Connected())
        return false;
    auto q = NewProfileQuery(connection);
    if (!q)
        return false;
    // Only a transaction started here is committed or rolled back here; inside a caller's
    // transaction the row waits for the caller's commit.
    const bool ownTransaction = !connection->InTransaction();
    try {
        if (ownTransaction)
            connection->StartTransaction();
        // Both the search and a new row use this base name, so saving again under the same name
        // replaces the same row.
        const std::string name = ClientExtractFileName(fileName);
        SearchProfile(*q, true, userId, fileType, {{"upname", name}});
        if (q->IsEmpty()) {
            // A negative key throws, which takes the rollback path below.
            const int upid = connection->GetNextID("uprofile", "upid");
            if (upid < 0)
                throw EDatabaseError("No key for a new uprofile row");
            q->Insert();
            q->FieldByName("upid").SetAsInteger(upid);
            q->FieldByName("uid").SetAsInteger(userId);
            q->FieldByName("uptype").SetAsInteger(fileType);
            q->FieldByName("upname").SetAsString(name);
        } else {
            q->Edit();
        }
        // Set for new and edited rows alike, so the stored extension always follows the name.
        q->FieldByName("upext").SetAsString(ExtractFileExt(name));
        q->FieldByName("updata").SetAsString(std::string(data));
        q->Post();
        if (ownTransaction)
            connection->EditTransaction().Commit(); // raises when the commit fails
        return true;
    } catch (const std::exception& e) {
        LogFailure("SaveProfileFile", e);
        // Errors from Cancel are swallowed so the rollback still runs.
        try {
            if (q->State() == TDataSetState::dsEdit || q->State() == TDataSetState::dsInsert)
                q->Cancel();
        } catch (const std::exception&) {
        }
        if (ownTransaction)
            connection->Rollback();
        return false;
    }
}

bool LoadProfileFile(TLocalDataSet* connection, int userId, std::string* data,
                     std::string_view fileName, int fileType) {
    if (!connection)
        return false;
    // Read on every use of a user setting: one statement kept prepared on the connection.
    const auto query = connection->NewQuery();
    // Comparing UPPER(UPNAME) with the upper-cased argument makes the name match ignore case.
    query->SetSQL("SELECT UPID, UPDATA FROM UPROFILE WHERE UID = :UID AND UPTYPE = :UPTYPE"
                  " AND UPPER(UPNAME) = :UPNAME");
    TLocalQuery& q = *query;
    try {
        q.ParamByName("UID").SetAsInteger(userId);
        q.ParamByName("UPTYPE").SetAsInteger(fileType);
        q.ParamByName("UPNAME").SetAsString(UpperCase(fileName));
        q.Open();
        // Names saved in other letter cases are separate rows; the newest one counts.
        int newest = -1;
        std::string content;
        for (; !q.Eof(); q.Next()) {
            const int upid = q.Fields(0).AsInteger();
            // Given rows with upid 7 and 12 whose names differ only in case, row 12's content is
            // kept whichever comes first.
            if (newest < 0 || upid > newest) {
                newest = upid;
                content = q.Fields(1).AsString();
            }
        }
        q.Close();
        // When no row matched, the result is false and `data` is left untouched.
        if (newest < 0)
            return false;
        if (data)
            *data = std::move(content);
        return true;
    } catch (const std::exception& e) {
        // Closes the statement so that a failed read does not leave it open.
        q.Close();
        LogFailure("LoadProfileFile", e);
        return false;
    }
}

bool RestoreProfileFiles(TLocalDataSet* connection, int userId, TStringList* list,
                         const std::string& folder, int fileType, std::string_view extension) {
    auto q = NewProfileQuery(connection);
    if (!q)
        return false;
    try {
        std::vector<std::pair<std::string, std::string>> texts;
        // An empty extension adds no column, so every file of that kind is written.
        if (!extension.empty())
            texts.emplace_back("upext", UpperCase(extension));
        SearchProfile(*q, false, userId, fileType, texts);
        bool any = false;
        for (q->First(); !q->Eof(); q->Next()) {
            any = true;
            const std::string stored = q->FieldByName("upname").AsString();
            const std::string name = StoredFileBaseName(stored);
            // An unusable name stops the loop; files written before it stay on disk and in `list`.
            if (name.empty()) {
                DefaultLogger().Log(1, "User file \"" + stored +
                                           "\" has a name that cannot be written");
                return false;
            }
            const std::string path = IncludeTrailingPathDelimiter(folder) + name;
            TReplacingFile file(path);
            // The first step that fails logs the file's error text and ends the restore with
            // false.
            if (!file.Open() || !file.Write(q->FieldByName("updata").AsString()) ||
                !file.Commit()) {
                DefaultLogger().Log(1, file.ErrorText());
                return false;
            }
            if (list)
                list->Add(path);
        }
        // False when no row matched.
        return any;
    } catch (const std::exception& e) {
        LogFailure("RestoreProfileFiles", e);
        return false;
    }
}

TDBUserIni::TDBUserIni(TLocalDataSet* connection, int userId)
    : TMemIniFile(std::string(DBUserIniName)), UserID(userId), Connection(connection) {
    std::string text;
    // A failed or missing load leaves the ini empty and raises nothing.
    if (LoadProfileFile(Connection, UserID, &text, DBUserIniName, DBUserIniType))
        SetText(std::move(text));
}

bool TDBUserIni::Save() {
    // Always saves on the object's connection and inside any transaction open on it, never on a
    // connection of its own.
    return SaveProfileFile(Connection, UserID, Text(), DBUserIniName, DBUserIniType, false);
}

} // namespace eqir
