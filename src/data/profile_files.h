#pragma once
/// Each user's personal files, kept in the table uprofile (one row per user, kind and name),
/// and the user settings file "DBUser.ini" held in memory on top of them. None of these
/// raises: failures are told by the result.
///
/// Argument order: the connection first, then the user, then the file.

#include "data/full_query.h"
#include "data/local_data_set.h"
#include "platform/ini_file.h"
#include "platform/string_list.h"

#include <memory>
#include <string>
#include <string_view>

namespace eqir {

/// The kind of the user settings file.
inline constexpr int DBUserIniType = 102;
inline constexpr std::string_view DBUserIniName = "DBUser.ini";

/// An updatable query over uprofile with generated statements; nullptr without a connection
/// or when the statements cannot be made.
std::unique_ptr<TFullQuery> NewProfileQuery(TLocalDataSet* connection);

/// Stores `data` as the user's file of that kind and base name (found with its exact case),
/// replacing the content of an existing row. Runs in the connection's Edit transaction,
/// starting and committing one when none is active; with `privateConnection` on a connection
/// of its own to the same database, so the file stays even when the caller rolls back.
bool SaveProfileFile(TLocalDataSet* connection, int userId, std::string_view data,
                     std::string_view fileName, int fileType, bool privateConnection);
/// Copies the content of the user's file of that kind and name, matched in any case, into
/// `data` when given. Of rows differing only in case the newest (highest upid) wins.
bool LoadProfileFile(TLocalDataSet* connection, int userId, std::string* data,
                     std::string_view fileName, int fileType);
/// Writes the user's files of one kind (only those whose extension matches `extension` in
/// any case, when it is not empty) into the folder under their stored base names, replacing
/// files there, and adds each path to `list`. True when there was at least one file and all
/// were written; a stored name that is no single safe file name stops it with false.
bool RestoreProfileFiles(TLocalDataSet* connection, int userId, TStringList* list,
                         const std::string& folder, int fileType, std::string_view extension);

/// The user's "DBUser.ini", read from the database once when made; changes stay in memory
/// until Save writes the whole file back.
class TDBUserIni : public TMemIniFile {
public:
    TDBUserIni(TLocalDataSet* connection, int userId);

    int UserID;
    /// Not owned.
    TLocalDataSet* Connection;

    /// Writes the content back; false (the stored file as it was) when that fails.
    bool Save();
    void UpdateFile() override { Save(); }
};

} // namespace eqir
