/*
 * File and folder helpers built on POSIX calls and std::filesystem: wildcard matching of names,
 * listing, copying, moving, deleting by mask, copying schema files, deleting trees and making
 * unique work folders. Listings go through ListNames, which sorts the names so that results do not
 * depend on the file system's order, and then MatchingFiles, which keeps only the names that match
 * the mask and are not folders. DeleteFolderTree opens the folder and hands its descriptor to
 * ClearFolder, which walks below it by descriptors with the *at calls and leaves whole any folder
 * holding FolderHoldName. Failures come back as false, -1 or an empty result, and MoveFileTo and
 * CopySchemaFiles also log theirs.
 */
#include "foundation/files.h"

#include "foundation/disk_sync.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace eqir {

namespace fs = std::filesystem;

namespace {

// Folds only A to Z, so matching ignores case for ASCII letters alone; any other byte must match
// exactly.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// On a mismatch after a '*', it goes back to just past the latest star and lets that star take one
// more character. For "abbc" against "a*c": 'a' matches, the star is noted, 'b' and 'b' fail
// against 'c' and are taken by the star, then 'c' matches and the mask ends, so true.
bool MatchFrom(std::string_view name, std::string_view mask) {
    // Iterative wildcard match with one backtrack point: linear enough for file names.
    std::size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || FoldAscii(mask[m]) == FoldAscii(name[n]))) {
            ++n;
            ++m;
        } else if (m < mask.size() && mask[m] == '*') {
            starM = m++;
            starN = n;
        } else if (starM != std::string_view::npos) {
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing, so "abc" matches "abc*".
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

bool IsDotName(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Names in the folder (sorted, so results do not depend on the file system's order).
std::vector<std::string> ListNames(const std::string& folder) {
    std::vector<std::string> names;
    // An empty folder name means the current one; a folder that cannot be opened lists as empty.
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return names;
    while (dirent* e = ::readdir(dir))
        if (!IsDotName(e->d_name))
            names.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// lstat does not follow links: a link to a folder is not a folder entry here, so MatchingFiles
// keeps it as a file and FindFileInTree does not enter it.
bool IsFolderEntry(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// stat follows links, so a link to a regular file counts as one.
bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Files (anything but folders) of the folder whose names match the mask.
std::vector<std::string> MatchingFiles(const std::string& folder, std::string_view mask) {
    std::vector<std::string> names;
    for (auto& name : ListNames(folder))
        if (MatchesMask(name, mask) && !IsFolderEntry(JoinPath(folder, name)))
            names.push_back(std::move(name));
    return names;
}

std::string HexMillisecondsSince2005(const IClock& clock) {
    // The local time holds whole milliseconds: rounding undoes the error of the day fraction,
    // which truncating would turn into a name one millisecond early.
    const double ms =
        std::round((LocalDateTime(clock.SystemNow()) - EncodeDate(2005, 1, 1)) * MSecsPerDay);
    // Milliseconds before the start of 2005 are clamped to 0; IntToHex with at least one digit
    // makes 0 into "0" rather than an empty text.
    return IntToHex(static_cast<std::uint64_t>(std::max(0.0, ms)), 1);
}

// Removes the entries below an open folder; the folder descriptor is closed by the caller.
bool ClearFolder(int dirFd, bool removeFolders) {
    // fdopendir takes over the descriptor it is given, and closedir closes it; the duplicate keeps
    // the caller's dirFd open for the *at calls below.
    int listFd = ::dup(dirFd);
    if (listFd < 0)
        return false;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    // A folder without write permission cannot lose its entries; make it ours to change.
    struct stat self;
    if (::fstat(dirFd, &self) == 0 && (self.st_mode & S_IWUSR) == 0)
        ::fchmod(dirFd, (self.st_mode & 07777) | S_IRWXU);
    // Every name is read before anything is removed, so removals cannot disturb the listing.
    bool ok = true;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
        if (!IsDotName(e->d_name))
            names.emplace_back(e->d_name);
    ::closedir(dir);
    // An office's receipt that nothing else holds yet lies here: kept whole.
    if (std::find(names.begin(), names.end(), FolderHoldName) != names.end())
        return true;
    for (const auto& name : names) {
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a link to a folder look like a link, so it is unlinked and
        // never entered; an entry that cannot be examined marks a failure, and the loop goes on
        // with the rest.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // Files and symbolic links alike: the link goes, its target stays.
            ok = ::unlinkat(dirFd, name.c_str(), 0) == 0 && ok;
            continue;
        }
        // O_NOFOLLOW makes the open fail if the entry was swapped for a link after fstatat
        // examined it.
        int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            // No read permission: grant it to ourselves and try once more.
            ::fchmodat(dirFd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
            sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (sub < 0) {
            ok = false;
            continue;
        }
        // A folder kept (held, or not cleared) keeps only itself and those above it.
        const bool cleared = ClearFolder(sub, removeFolders);
        ::close(sub);
        // `ok` comes last in the expression so that each entry is still tried after a failure; a
        // held child reports true but keeps its entries, so its removal fails and ok becomes
        // false. Without removeFolders only the files go, and the emptied folders stay.
        ok = cleared && (!removeFolders || ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) &&
             ok;
    }
    return ok;
}

} // namespace

bool MatchesMask(std::string_view name, std::string_view mask) {
    // "*.*" and "*" match every name, including names without a dot, which MatchFrom would refuse
    // for "*.*".
    if (mask == "*.*" || mask == "*")
        return true;
    return MatchFrom(name, mask);
}

std::string ExcludeTrailingSlash(std::string_view path) {
    return ExcludeTrailingPathDelimiter(path);
}

std::string AddPathDelimiter(std::string_view path) {
    // An empty path stays empty instead of becoming "/".
    if (path.empty())
        return {};
    return IncludeTrailingPathDelimiter(path);
}

bool IsDirectory(const std::string& path) { return !path.empty() && DirectoryExists(path); }

std::int64_t FileSize64(const std::string& file) {
    struct stat st;
    // -1 for an empty name, a missing file or a folder; stat follows links, so a link gives its
    // target's size.
    if (file.empty() || ::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return -1;
    return st.st_size;
}

bool CopyFileOver(const std::string& source, const std::string& target) {
    std::error_code ec;
    if (!IsRegularFile(source))
        return false;
    return fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec) && !ec;
}

bool SyncToDisk(const std::string& path, std::string& error) {
    // Opened read-only so that the same call serves a folder, which cannot be opened for writing;
    // the error text is built before close, which could change errno.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (!ok)
        error = path + ": " + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return ok;
}

bool MoveFileTo(const std::string& source, const std::string& target) {
    std::string destination = target;
    // A target that is empty, ends in "/" or is an existing folder gets the source's file name
    // added: "/in/a.xml" moved to "/out/" goes to "/out/a.xml".
    if (target.empty() || target.back() == '/' || IsDirectory(target))
        destination = JoinPath(target, ExtractFileName(source));
    // RENAME_NOREPLACE makes the rename fail instead of replacing a file already at the
    // destination.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(),
                    RENAME_NOREPLACE) == 0)
        return true;
    int err = errno;
    // EXDEV means the two paths lie on different file systems, where rename cannot work;
    // copy_options::none makes the copy fail if the destination appears meanwhile.
    if (err == EXDEV && !fs::exists(destination)) {
        // Another file system: copy without replacing, then remove the source.
        std::error_code ec;
        if (fs::copy_file(source, destination, fs::copy_options::none, ec) && !ec) {
            if (::unlink(source.c_str()) == 0)
                return true;
            ::unlink(destination.c_str());
        }
        // The copy's error code when it failed, else the errno of the failed unlink.
        err = ec ? ec.value() : errno;
    }
    DefaultLogger().Log(1, "Cannot move file " + source + " to " + destination + ": " +
                               std::strerror(err));
    return false;
}

bool IsZipFile(const std::string& file) {
    if (Trim(file).empty())
        return false;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[2] = {};
    // A file shorter than two bytes, or one that cannot be opened, is not taken as a zip.
    bool zip = ::read(fd, head, 2) == 2 && head[0] == 'P' && head[1] == 'K';
    ::close(fd);
    return zip;
}

std::string FindFileInTree(const std::string& folder, std::string_view fileName) {
    // A match in the folder itself wins over any below it; subfolders are then searched depth
    // first in sorted name order, and the first hit is returned.
    if (auto found = FindFileAnyCase(folder, fileName); found && IsRegularFile(*found))
        return *found;
    for (const auto& name : ListNames(folder)) {
        std::string sub = JoinPath(folder, name);
        if (name.starts_with(".") || !IsFolderEntry(sub))
            continue; // hidden folders and links to folders are not searched
        std::string hit = FindFileInTree(sub, fileName);
        if (!hit.empty())
            return hit;
    }
    return {};
}

bool DeleteFilesByMask(const std::string& maskPath) {
    std::string full = maskPath;
    if (!full.empty() && full.front() != '/') {
        std::error_code ec;
        full = (fs::current_path(ec) / maskPath).string();
    }
    const std::string folder = ExtractFileDir(full);
    const std::string mask = ExtractFileName(full);
    if (mask.empty())
        return false;
    std::vector<std::string> names = MatchingFiles(folder, mask);
    // False when nothing matches, and at the first unlink that fails, leaving the later files in
    // place.
    if (names.empty())
        return false;
    for (const auto& name : names)
        if (::unlink(JoinPath(folder, name).c_str()) != 0)
            return false;
    return true;
}

void DeleteFilesInFolder(const std::string& folder, std::string_view mask) {
    // Each failure to unlink is ignored, and nothing is reported.
    for (const auto& name : MatchingFiles(folder, mask))
        ::unlink(JoinPath(folder, name).c_str());
}

bool CopyFilesByMask(std::string_view mask, const std::string& sourceFolder,
                     const std::string& targetFolder, TStringList* copied) {
    const std::string source = ExcludeTrailingSlash(sourceFolder);
    const std::string target = ExcludeTrailingSlash(targetFolder);
    // Comparing the folders after their trailing slashes are cut means a file is never copied onto
    // itself; an empty folder on either side is also a no-op that succeeds.
    if (source.empty() || target.empty() || source == target)
        return true;
    bool ok = true;
    for (const auto& name : MatchingFiles(source, mask)) {
        const std::string to = JoinPath(target, name);
        // Each target is listed before its copy is tried, so a copy that failed is listed too; the
        // loop goes on after a failure.
        if (copied)
            copied->Add(to);
        ok = CopyFileOver(JoinPath(source, name), to) && ok;
    }
    return ok;
}

void ListFilesByMask(std::string_view mask, const std::string& folder, TStringList& list) {
    const std::string base = ExcludeTrailingSlash(folder);
    for (const auto& name : MatchingFiles(base, mask)) {
        std::string path = JoinPath(base, name);
        // The IndexOf check keeps a path out when it is listed already, so repeated calls on one
        // list add no duplicates.
        if (list.IndexOf(path) < 0)
            list.Add(std::move(path));
    }
}

void DeleteListedFiles(const TStringList& list) {
    // Folders and empty items are skipped, and a failed unlink is ignored.
    for (const auto& item : list)
        if (!item.String.empty() && !IsFolderEntry(item.String))
            ::unlink(item.String.c_str());
}

bool CopySchemaFiles(const std::string& sourceFolder, const std::string& destinationFolder,
                     TStringList& copied) {
    static constexpr std::string_view SchemaMasks[] = {"*.dtd", "*.ent", "*.mod", "*.xsl"};
    // The masks run in a fixed order, and the first copy that fails ends everything; the copies
    // made before it stay on disk and are in `copied`.
    for (std::string_view mask : SchemaMasks) {
        for (const auto& name : MatchingFiles(ExcludeTrailingSlash(sourceFolder), mask)) {
            const std::string to = JoinPath(destinationFolder, name);
            if (!CopyFileOver(JoinPath(sourceFolder, name), to)) {
                DefaultLogger().Log(1, "Cannot copy schema file " + name + " to " + to);
                return false;
            }
            copied.Add(to);
        }
    }
    return true;
}

TStringList CopySchemaFilesFrom(const TStringList& folders, const std::string& destinationFolder) {
    TStringList copied;
    // Each folder's failure is logged by CopySchemaFiles, and the next folder is still copied.
    for (const auto& folder : folders)
        if (!folder.String.empty())
            CopySchemaFiles(folder.String, destinationFolder, copied);
    return copied;
}

TStringList CopySchemaFilesFrom(std::string_view folders, const std::string& destinationFolder) {
    return CopySchemaFilesFrom(TStringList(folders), destinationFolder);
}

bool DeleteFolderTree(const std::string& folder, bool removeFolders) {
    if (!IsDirectory(folder))
        return false;
    // O_NOFOLLOW keeps a symbolic link given as the folder from being followed, so its target is
    // never cleared.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false; // a symbolic link, or no permission to read the folder
    bool ok = ClearFolder(fd, removeFolders);
    ::close(fd);
    const std::string path = ExcludeTrailingSlash(folder);
    // The top folder is removed only when everything below went and the path is not "/".
    if (removeFolders && ok && !path.empty() && path != "/")
        ok = ::rmdir(path.c_str()) == 0;
    return ok;
}

std::string CreateUniqueWorkFolder(const std::string& base, const IClock& clock) {
    // Names made in the same millisecond differ by their suffix: mkdir decides, no waiting.
    const std::string name = "000" + HexMillisecondsSince2005(clock);
    if (!ForceDirectories(base))
        return {};
    // The last suffix tried is 998, as the stored folder names have always been.
    for (int n = 0; n <= 998; ++n) {
        char suffix[8] = "";
        if (n > 0)
            std::snprintf(suffix, sizeof suffix, "%.3d", n);
        std::string candidate = JoinPath(base, name + suffix);
        // Mode 0700 keeps the folder private; EEXIST moves on to the next suffix, any other error
        // ends the search at once.
        if (::mkdir(candidate.c_str(), 0700) == 0)
            return candidate;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

} // namespace eqir
