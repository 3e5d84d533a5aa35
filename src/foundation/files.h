#pragma once
/// File and folder helpers on server paths: copying, listing and deleting by mask, deleting
/// folder trees, unique work folders, schema files beside documents, zip recognition.
/// Masks use "*" and "?" and match without regard to ASCII case. No function raises for a
/// missing file or folder; results report failure.

#include "platform/clock.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

class TStringList;

/// True when `name` matches the mask ("*" any run, "?" one character), ignoring ASCII case;
/// "*.*" matches every name.
bool MatchesMask(std::string_view name, std::string_view mask);

/// The path without a trailing "/".
std::string ExcludeTrailingSlash(std::string_view path);
/// The path with a trailing "/"; the empty text stays empty.
std::string AddPathDelimiter(std::string_view path);
/// True when the path names an existing folder.
bool IsDirectory(const std::string& path);
/// The file's size; -1 when it does not exist or is a folder.
std::int64_t FileSize64(const std::string& file);
/// Copies the file, replacing an existing target; true on success.
bool CopyFileOver(const std::string& source, const std::string& target);
/// Moves the file to `target`, or into `target` under its own name when `target` ends in
/// "/" or names a folder. Never replaces an existing file: false (and a log line) then.
bool MoveFileTo(const std::string& source, const std::string& target);
/// True when the file exists, can be read and begins with "PK".
bool IsZipFile(const std::string& file);
/// folder + "/" + name when that file exists (name in any case), else the same search in
/// each sub-folder (not those beginning with "."), depth first; empty when none.
std::string FindFileInTree(const std::string& folder, std::string_view fileName);

/// Deletes every file (not folder) matching the mask in the last part of `maskPath`; stops at
/// the first that cannot be deleted. True when at least one matched and all were deleted.
bool DeleteFilesByMask(const std::string& maskPath);
/// Deletes every file of the folder matching the mask; failures are ignored.
void DeleteFilesInFolder(const std::string& folder, std::string_view mask);
/// Copies every file of `sourceFolder` matching the mask into `targetFolder`, replacing
/// files there, and adds each target path to `copied` (when given) first. Nothing happens
/// when either folder is empty or both are the same. True when every copy succeeded.
bool CopyFilesByMask(std::string_view mask, const std::string& sourceFolder,
                     const std::string& targetFolder, TStringList* copied);
/// Adds folder + "/" + name of every file matching the mask, unless the list holds it.
void ListFilesByMask(std::string_view mask, const std::string& folder, TStringList& list);
/// Deletes every listed file that exists; failures are ignored.
void DeleteListedFiles(const TStringList& list);
/// Copies the "*.dtd", "*.ent", "*.mod" and "*.xsl" files of `sourceFolder` into
/// `destinationFolder` and lists the copies. False when a copy failed (copying stops there).
bool CopySchemaFiles(const std::string& sourceFolder, const std::string& destinationFolder,
                     TStringList& copied);
/// CopySchemaFiles for each folder in order; the list of copies (for DeleteListedFiles).
TStringList CopySchemaFilesFrom(const TStringList& folders, const std::string& destinationFolder);
/// The same with the folders given as text, one a line.
TStringList CopySchemaFilesFrom(std::string_view folders, const std::string& destinationFolder);

/// Deletes every file of the tree (read-only ones included) and, with `removeFolders`, its
/// folders and the folder itself. Symbolic links are removed, never followed; the folder
/// given must not be one. A folder held by an office's receipt (FolderHoldName of
/// durable_step.h) is kept with all it holds, and so are the folders above it. True when
/// everything asked was deleted but such a folder's files.
bool DeleteFolderTree(const std::string& folder, bool removeFolders);
/// Creates base + "/000" + hex milliseconds since 2005-01-01 in the clock's local time (suffix
/// "001" to "998" when the name is taken) with mode 0700 and returns its path; the creation
/// itself decides, so two processes never get the same folder. Empty when no folder could be
/// created.
std::string CreateUniqueWorkFolder(const std::string& base, const IClock& clock = SystemClock());

} // namespace eqir
