#pragma once
/// Path texts. Server paths are POSIX paths joined with "/". Client paths name files on the
/// GUI engine's Windows machine: they stay texts with "\" and are never opened here; their
/// base name splits on both "\" and "/".

#include <optional>
#include <string>
#include <string_view>

namespace eqir {

constexpr char PathDelim = '/';

// ---- server paths ----
std::string IncludeTrailingPathDelimiter(std::string_view path);
std::string ExcludeTrailingPathDelimiter(std::string_view path);
/// Folder part including its final "/", empty when there is none.
std::string ExtractFilePath(std::string_view path);
/// Folder part without the final "/".
std::string ExtractFileDir(std::string_view path);
std::string ExtractFileName(std::string_view path);
/// Extension with its ".", taken from the file name only; empty when there is none.
std::string ExtractFileExt(std::string_view path);
/// Replaces (or adds) the extension; `ext` includes its "." or is empty.
std::string ChangeFileExt(std::string_view path, std::string_view ext);
/// The file name without folder and extension.
std::string ExtractFileBaseName(std::string_view path);
/// folder + "/" + name without doubling the delimiter.
std::string JoinPath(std::string_view folder, std::string_view name);

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
/// Creates the folder and its missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& path);
/// Widest mode of the folders that hold logs, databases and work files: no access for others.
constexpr unsigned PrivateFolderMode = 0750;
/// ForceDirectories, then takes from the folder (not its parents) every permission bit that
/// `mode` lacks; a folder that is already tighter stays as it is.
bool ForcePrivateDirectories(const std::string& path, unsigned mode = PrivateFolderMode);

/// Finds `name` in `folder` without regard to case: the exact name first, then the first
/// entry whose name differs only in ASCII case (in sorted order, so the choice is stable).
std::optional<std::string> FindFileAnyCase(const std::string& folder, std::string_view name);
/// The first regular file of `folder` (by name) whose extension is `ext` (".zg1"), in any
/// case; none when there is none or the folder cannot be read.
std::optional<std::string> FirstFileWithExtension(const std::string& folder, std::string_view ext);

/// True when `path`, after resolving ".." and symbolic links of its existing part, lies
/// inside `base` (or is `base` itself).
bool IsPathInside(const std::string& base, const std::string& path);
/// base joined with a relative name, when the result lies inside base; nullopt for absolute
/// names, NUL bytes or anything that would leave the folder.
std::optional<std::string> ResolveInside(const std::string& base, std::string_view relative);
/// Reduces an outside name to one safe file-name component: the base name after the last
/// "\" or "/", without NUL and control characters; "", "." and ".." become empty.
std::string SafeFileComponent(std::string_view name);

// ---- client (Windows) paths ----
/// Base name after the last "\" or "/".
std::string ClientExtractFileName(std::string_view clientPath);
/// Folder part with its final "\" or "/", empty when there is none.
std::string ClientExtractFilePath(std::string_view clientPath);
std::string ClientIncludeTrailingBackslash(std::string_view clientPath);
/// folder + "\" + name without doubling the delimiter.
std::string ClientJoinPath(std::string_view clientFolder, std::string_view name);

} // namespace eqir
