#pragma once
/// Files kept inside the database: one Directory row per file (its name, date, size, cluster
/// count and kind) and its bytes in FAT rows of one cluster each. No more than one cluster is
/// held in memory at a time. Writes run in the connection's Edit transaction, which the caller
/// starts and ends; statement errors pass on to the caller unless a result is documented.
///
/// Argument order: the connection first, then what the Directory row is known by (a disk path
/// or folder comes before FormID and FileID, as the callers name them).

#include "data/local_data_set.h"
#include "platform/datetime.h"
#include "platform/string_list.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

/// Bytes per cluster unless the settings give "DBChunkSize".
inline constexpr int DefaultDBChunkSize = 262144;

/// The process-wide cluster size.
int DBChunkSize();
/// Sets the cluster size; a value below 1 keeps the default and is logged.
void SetDBChunkSize(int size);

/// The stored name of a file as a single safe name: the part after the last "/" or "\";
/// empty (refused) for "", ".", ".." and names holding NUL or other control characters.
std::string StoredFileBaseName(std::string_view storedName);

/// Modification time, size and cluster count of a disk file; false when it cannot be opened.
bool GetFileInfo(const std::string& path, TDateTime& date, std::int64_t& size, int& clusterCount);
/// One more than the highest FileID of the form; 0 for a form without files.
int NextFileID(TLocalDataSet& db, int formId);
/// Inserts the file's FAT rows, numbered from 0, one per non-empty cluster; false when the file
/// cannot be read. `stored` receives the bytes stored.
bool StoreClusters(TLocalDataSet& db, int formId, int fileId, const std::string& path,
                   std::int64_t* stored = nullptr);

/// Stores a disk file under the next FileID with its base name; false when the file is
/// missing, larger than a Directory row can record, or changed while it was read.
bool DBStoreFile(TLocalDataSet& db, const std::string& path, int formId, int fileType);
/// Writes a stored file to `target`, or with `intoFolder` to the folder `target` under its
/// stored base name, replacing a file there. False, with no file written, when the file has no
/// Directory row, its name is refused, the target cannot be written or the bytes found differ
/// from its recorded size.
bool DBExtractFile(TLocalDataSet& db, const std::string& target, int formId, int fileId,
                   bool intoFolder);
/// Deletes the file's clusters, then its Directory row; false when either delete fails.
bool DBDeleteFile(TLocalDataSet& db, int formId, int fileId);
/// Extracts every file of the form into the folder; the number of files tried.
int DBExtractAllFiles(TLocalDataSet& db, const std::string& folder, int formId);
/// Deletes every file of the form; false when one of the deletes failed.
bool DBDeleteAllFiles(TLocalDataSet& db, int formId);
/// FileID of the first file whose name contains `text` in any case (taken literally: "%" and
/// "_" are no wildcards); -1 when none.
int DBFindFileLike(TLocalDataSet& db, int formId, std::string_view text);
/// FileID of the first file named `name` exactly or in lower case; -1 when none.
int DBFindFile(TLocalDataSet& db, int formId, std::string_view name);
/// Deletes the file and stores `path` in its place under a new FileID, keeping its kind (0
/// when it had no Directory row); false when the delete or the store fails.
bool DBReplaceFile(TLocalDataSet& db, const std::string& path, int formId, int fileId);
/// Extracts into the folder every file of the form whose name contains `text` in any case.
void DBExtractFilesContaining(TLocalDataSet& db, const std::string& folder, int formId,
                              std::string_view text);
/// Extracts the form's files of one kind into the folder, stopping at the first failure; each
/// path written is added to `list` when given. True when there was at least one file and all
/// were written.
bool DBExtractFilesOfType(TLocalDataSet& db, const std::string& folder, int formId, int fileType,
                          TStringList* list);
/// Deletes the form's files of one kind; true when there was at least one and all went.
bool DBDeleteFilesOfType(TLocalDataSet& db, int formId, int fileType);

} // namespace eqir
