/*
 * Path helpers for two kinds of path: local ones split on PathDelim, and client-supplied ones
 * split on either slash. The name-splitting functions work on strings only. The filesystem queries
 * pass an error_code, so failures answer false or nullopt instead of throwing. IsPathInside and
 * ResolveInside check that a name stays under a base folder, and SafeFileComponent reduces a
 * client name to one plain component.
 */
#include "platform/paths.h"

#include "platform/sysutils.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace eqir {

std::string IncludeTrailingPathDelimiter(std::string_view path) {
    std::string r(path);
    if (r.empty() || r.back() != PathDelim)
        r += PathDelim;
    return r;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
    std::string r(path);
    // The size test keeps a lone "/" as the root instead of making it empty.
    if (r.size() > 1 && r.back() == PathDelim)
        r.pop_back();
    return r;
}

// Keeps the delimiter: "a/b.txt" gives "a/".
std::string ExtractFilePath(std::string_view path) {
    auto p = path.rfind(PathDelim);
    return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p + 1));
}

std::string ExtractFileDir(std::string_view path) {
    auto p = path.rfind(PathDelim);
    if (p == std::string_view::npos)
        return {};
    // A delimiter at index 0 means the root, so "/x" gives "/" rather than "".
    return p == 0 ? std::string("/") : std::string(path.substr(0, p));
}

std::string ExtractFileName(std::string_view path) {
    auto p = path.rfind(PathDelim);
    return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string ExtractFileExt(std::string_view path) {
    const std::string name = ExtractFileName(path);
    // A leading dot counts, so ".bashrc" has the whole name as its extension.
    auto p = name.rfind('.');
    return p == std::string::npos ? std::string() : name.substr(p);
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
    const std::size_t nameStart = ExtractFilePath(path).size();
    auto dot = path.rfind('.');
    std::string r(path);
    // A dot counts only inside the name part. For "a.d/file", the dot at 1 is before nameStart 4,
    // so adding ".txt" gives "a.d/file.txt".
    if (dot != std::string_view::npos && dot >= nameStart)
        r.resize(dot);
    r += ext;
    return r;
}

std::string ExtractFileBaseName(std::string_view path) {
    return ChangeFileExt(ExtractFileName(path), "");
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    if (folder.empty())
        return std::string(name);
    std::string_view n = name;
    // Leading delimiters of `name` are dropped so it lands under `folder`: JoinPath("/a", "/b")
    // gives "/a/b".
    while (!n.empty() && n.front() == PathDelim)
        n.remove_prefix(1);
    return IncludeTrailingPathDelimiter(folder) + std::string(n);
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool DirectoryExists(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool ForceDirectories(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // Success is judged by whether the directory exists afterwards, so a folder that was already
    // there answers true.
    return DirectoryExists(path);
}

bool ForcePrivateDirectories(const std::string& path, unsigned mode) {
    if (!ForceDirectories(path))
        return false;
    std::error_code ec;
    const auto current = fs::status(path, ec).permissions();
    if (ec)
        return false;
    const auto allowed = static_cast<fs::perms>(mode) & fs::perms::mask;
    // Bits outside `mode` are cleared and none are added. With 0755 and mode 0700 the folder
    // becomes 0700; with 0500 it stays 0500.
    if ((current & ~allowed) != fs::perms::none)
        fs::permissions(path, current & allowed, fs::perm_options::replace, ec);
    return !ec;
}

std::optional<std::string> FirstFileWithExtension(const std::string& folder, std::string_view ext) {
    std::optional<std::string> first;
    std::error_code ec;
    // Taking the smallest path makes the answer independent of directory order. An iteration error
    // ends the scan with what was found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        if (it->is_regular_file(ec) && SameText(it->path().extension().string(), ext) &&
            (!first || path < *first))
            first = path;
    }
    return first;
}

// A name containing a delimiter is refused. An exact match wins; otherwise the case-insensitive
// matches are sorted and the smallest is used.
std::optional<std::string> FindFileAnyCase(const std::string& folder, std::string_view name) {
    if (name.empty() || name.find(PathDelim) != std::string_view::npos)
        return std::nullopt;
    const std::string exact = JoinPath(folder, name);
    std::error_code ec;
    if (fs::exists(exact, ec))
        return exact;
    std::vector<std::string> matches;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (SameText(entry, name))
            matches.push_back(entry);
    }
    if (matches.empty())
        return std::nullopt;
    std::sort(matches.begin(), matches.end());
    return JoinPath(folder, matches.front());
}

bool IsPathInside(const std::string& base, const std::string& path) {
    std::error_code ec;
    // weakly_canonical resolves links and ".." in the part that exists, so "base/../x" is compared
    // where it really lies.
    const fs::path b = fs::weakly_canonical(fs::absolute(base, ec), ec);
    if (ec)
        return false;
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec)
        return false;
    auto bi = b.begin(), pi = p.begin();
    // Each base component must equal the path's component at the same place; a path shorter than
    // the base fails.
    for (; bi != b.end(); ++bi, ++pi) {
        if (bi->empty())
            continue; // trailing "/" of the base
        if (pi == p.end() || *bi != *pi)
            return false;
    }
    return true;
}

std::optional<std::string> ResolveInside(const std::string& base, std::string_view relative) {
    // Empty, absolute and NUL-containing names are refused before any joining.
    if (relative.empty() || relative.front() == PathDelim ||
        relative.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string joined = JoinPath(base, relative);
    if (!IsPathInside(base, joined))
        return std::nullopt;
    return joined;
}

std::string SafeFileComponent(std::string_view name) {
    std::string base = ClientExtractFileName(name);
    std::string r;
    // Control characters and DEL are dropped before trimming.
    for (char c : base)
        if (static_cast<unsigned char>(c) >= ' ' && c != 0x7F)
            r += c;
    r = Trim(r);
    // "." and ".." come back empty, as does a name made only of blanks or control characters.
    if (r == "." || r == "..")
        return {};
    return r;
}

std::string ClientExtractFileName(std::string_view clientPath) {
    // Client paths split at either slash: "C:\dir\f.txt" gives "f.txt".
    auto p = clientPath.find_last_of("\\/");
    return std::string(p == std::string_view::npos ? clientPath : clientPath.substr(p + 1));
}

std::string ClientExtractFilePath(std::string_view clientPath) {
    auto p = clientPath.find_last_of("\\/");
    return p == std::string_view::npos ? std::string() : std::string(clientPath.substr(0, p + 1));
}

std::string ClientIncludeTrailingBackslash(std::string_view clientPath) {
    std::string r(clientPath);
    if (r.empty() || (r.back() != '\\' && r.back() != '/'))
        r += '\\';
    return r;
}

std::string ClientJoinPath(std::string_view clientFolder, std::string_view name) {
    if (clientFolder.empty())
        return std::string(name);
    return ClientIncludeTrailingBackslash(clientFolder) + std::string(name);
}

} // namespace eqir
