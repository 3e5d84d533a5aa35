#include "foundation/mini_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

namespace eqir {

namespace {

constexpr int DeflateLevel = 9;
// "Made by" Unix, format version 2.0, with the file's mode: unzip then keeps the mode and
// honours the UTF-8 name flag (for archives made on DOS it recodes names from a DOS code page).
constexpr uLong MadeByVersion = (3u << 8) | 20u;
constexpr uLong MaxCommentLength = 32767;
// Result of an entry whose name would place it outside the folder, or of a file that cannot
// be created or written.
constexpr int UnsafeEntryName = UNZ_BADZIPFILE;
constexpr int FileFailure = -1;

zipFile Zip(void* handle) { return static_cast<zipFile>(handle); }
unzFile Unzip(void* handle) { return static_cast<unzFile>(handle); }

bool IsAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// The bare file name an entry is extracted under: the stored folders are dropped. Empty for
/// a folder entry; nullopt for a name that is absolute, has a drive letter or a ".." part.
std::optional<std::string> BareEntryName(const std::string& stored) {
    if (stored.empty() || stored[0] == '/' || stored[0] == '\\') return std::nullopt;
    if (stored.size() >= 2 && stored[1] == ':' && std::isalpha(static_cast<unsigned char>(stored[0])))
        return std::nullopt;
    std::string part;
    std::string last;
    for (std::size_t i = 0; i <= stored.size(); ++i) {
        const char c = i < stored.size() ? stored[i] : '/';
        if (c == '/' || c == '\\' || c == ':') {
            if (part == "..") return std::nullopt;
            last = part;
            part.clear();
        } else {
            part += c;
        }
    }
    if (last == ".") last.clear();
    return last;
}

/// The current entry's details and its name without folders (empty for a folder entry); a name
/// that is not safe to extract is refused.
int CurrentEntry(unzFile zip, unz_file_info64& info, std::string& bare) {
    int rc = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) return rc;
    std::string stored(info.size_filename, '\0');
    rc = unzGetCurrentFileInfo64(zip, &info, stored.data(), info.size_filename + 1, nullptr, 0,
                                 nullptr, 0);
    if (rc != UNZ_OK) return rc;
    const auto name = BareEntryName(stored);
    if (!name) return UnsafeEntryName;
    bare = *name;
    return UNZ_OK;
}

std::string RandomSuffix() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return IntToHex(random(), 16);
}

/// Local time of a DOS date as the file system's time.
timespec EntryTime(const tm_unz& t) {
    // The entries of an archive mostly share their times; the conversion reads the zone
    // file's state (a system call) each time.
    static thread_local tm_unz lastDate{};
    static thread_local timespec lastTime{-1, 0};
    if (lastTime.tv_sec != -1 && std::memcmp(&lastDate, &t, sizeof t) == 0)
        return lastTime;
    std::tm tm{};
    tm.tm_year = static_cast<int>(t.tm_year) - 1900;
    tm.tm_mon = static_cast<int>(t.tm_mon);
    tm.tm_mday = static_cast<int>(t.tm_mday);
    tm.tm_hour = static_cast<int>(t.tm_hour);
    tm.tm_min = static_cast<int>(t.tm_min);
    tm.tm_sec = static_cast<int>(t.tm_sec);
    tm.tm_isdst = -1;
    lastDate = t;
    lastTime = timespec{std::mktime(&tm), 0};
    return lastTime;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ZipMatchesMask(const std::string& mask, const std::string& name) {
    // "*.*" matched every name on the system these archives come from, with or without a dot.
    const std::string pattern = mask == "*.*" ? "*" : mask;
    return ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

// ---- reading an archive through positioned reads ----
// minizip's stdio road seeks (a system call) before nearly every read, a dozen times per entry
// of the directory: the reader keeps its own position and a window of the file instead.

constexpr std::size_t ReadWindow = 64 * 1024;

// Two windows: the directory is read in one while the entries' data is read in the other.
struct TReadWindow {
    ZPOS64_T Start = 0;
    std::size_t Length = 0;
    std::vector<char> Bytes;
};

struct TArchiveReader {
    int Fd = -1;
    ZPOS64_T Size = 0;
    ZPOS64_T Position = 0;
    bool Failed = false;
    TReadWindow Windows[2];
    /// The window read from last; the other is the one refilled next.
    int Current = 0;
};

// Reads up to `size` bytes at `offset`; the count, short only at the end of the file.
std::size_t ReadAt(TArchiveReader& r, char* out, std::size_t size, ZPOS64_T offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(r.Fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r.Failed = true;
            break;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

voidpf ZCALLBACK OpenArchive(voidpf, const void* filename, int mode) {
    if (!filename || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ)
        return nullptr;
    const int fd = ::open(static_cast<const char*>(filename), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    auto* reader = new TArchiveReader;
    reader->Fd = fd;
    reader->Size = static_cast<ZPOS64_T>(st.st_size);
    return reader;
}

// Copies what a window holds at the position; the count (0 when it holds nothing there).
std::size_t FromWindow(TArchiveReader& r, int index, char* out, std::size_t size) {
    const TReadWindow& w = r.Windows[index];
    if (r.Position < w.Start || r.Position >= w.Start + w.Length)
        return 0;
    const std::size_t at = static_cast<std::size_t>(r.Position - w.Start);
    const std::size_t n = std::min(size, w.Length - at);
    std::memcpy(out, w.Bytes.data() + at, n);
    r.Current = index;
    r.Position += n;
    return n;
}

uLong ReadArchiveSlowly(TArchiveReader& r, char* out, std::size_t wanted) {
    std::size_t done = FromWindow(r, r.Current, out, wanted);
    if (done < wanted)
        done += FromWindow(r, 1 - r.Current, out + done, wanted - done);
    if (done == wanted || r.Position >= r.Size)
        return static_cast<uLong>(done);
    const std::size_t left = wanted - done;
    if (left >= ReadWindow) {
        const std::size_t n = ReadAt(r, out + done, left, r.Position);
        r.Position += n;
        return static_cast<uLong>(done + n);
    }
    const int refill = 1 - r.Current;
    TReadWindow& w = r.Windows[refill];
    w.Bytes.resize(ReadWindow);
    // Near the end the window is the file's last bytes: opening an archive searches its end
    // backwards a kilobyte at a time, and each step would otherwise read the rest again.
    w.Start = r.Size - r.Position < ReadWindow ? (r.Size > ReadWindow ? r.Size - ReadWindow : 0) : r.Position;
    w.Length = ReadAt(r, w.Bytes.data(), ReadWindow, w.Start);
    done += FromWindow(r, refill, out + done, left);
    return static_cast<uLong>(done);
}

uLong ZCALLBACK ReadArchive(voidpf, voidpf stream, void* buf, uLong size) {
    auto& r = *static_cast<TArchiveReader*>(stream);
    if (size == 0)
        return 0;
    // Most reads are a few bytes of the directory inside the window read last.
    const TReadWindow& w = r.Windows[r.Current];
    if (r.Position >= w.Start && r.Position - w.Start + size <= w.Length) {
        std::memcpy(buf, w.Bytes.data() + (r.Position - w.Start), size);
        r.Position += size;
        return size;
    }
    return ReadArchiveSlowly(r, static_cast<char*>(buf), size);
}

uLong ZCALLBACK WriteArchive(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellArchive(voidpf, voidpf stream) { return static_cast<TArchiveReader*>(stream)->Position; }

long ZCALLBACK SeekArchive(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto& r = *static_cast<TArchiveReader*>(stream);
    ZPOS64_T base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        base = 0;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = r.Position;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        base = r.Size;
        break;
    default:
        return -1;
    }
    r.Position = base + offset;
    return 0;
}

int ZCALLBACK CloseArchive(voidpf, voidpf stream) {
    auto* r = static_cast<TArchiveReader*>(stream);
    const int rc = ::close(r->Fd);
    delete r;
    return rc;
}

int ZCALLBACK ArchiveError(voidpf, voidpf stream) { return static_cast<TArchiveReader*>(stream)->Failed ? 1 : 0; }

unzFile OpenForReading(const std::string& path) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenArchive;
    functions.zread_file = ReadArchive;
    functions.zwrite_file = WriteArchive;
    functions.ztell64_file = TellArchive;
    functions.zseek64_file = SeekArchive;
    functions.zclose_file = CloseArchive;
    functions.zerror_file = ArchiveError;
    functions.opaque = nullptr;
    return unzOpen2_64(path.c_str(), &functions);
}

std::string CanonicalOrSelf(const std::string& path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : canonical.string();
}

} // namespace

TMiniZip::TMiniZip() : buffer_(MiniZipBufferSize) {}

TMiniZip::~TMiniZip() {
    CloseUnzip();
    CloseZip();
}

void TMiniZip::SetZipFileName(const std::string& name) {
    if (name == zipFileName_) return;
    CloseZip();
    zipFileName_ = name;
}

void TMiniZip::SetUnzipFileName(const std::string& name) {
    if (name == unzipFileName_) return;
    CloseUnzip();
    unzipFileName_ = name;
}

bool TMiniZip::OpenZip() {
    if (!zip_ && !zipFileName_.empty()) zip_ = zipOpen64(zipFileName_.c_str(), APPEND_STATUS_CREATE);
    return zip_ != nullptr;
}

bool TMiniZip::OpenUnzip() {
    if (!unzip_ && !unzipFileName_.empty()) unzip_ = OpenForReading(unzipFileName_);
    return unzip_ != nullptr;
}

void TMiniZip::CloseZip() {
    if (zip_) zipClose(Zip(zip_), nullptr);
    zip_ = nullptr;
}

void TMiniZip::CloseUnzip() {
    if (unzip_) unzClose(Unzip(unzip_));
    unzip_ = nullptr;
}

int TMiniZip::AddFile(const std::string& sourceFile, const std::string& nameInArchive) {
    if (nameInArchive.empty() || !OpenZip()) return FileFailure;
    // The source is opened before the entry, so a source that cannot be read leaves no empty
    // entry behind.
    const int fd = ::open(sourceFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileFailure;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FileFailure;
    }
    zip_fileinfo info{};
    std::tm local{};
    ::localtime_r(&st.st_mtime, &local);
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    info.external_fa = static_cast<uLong>(st.st_mode & 0xFFFF) << 16;
    // Names that are not plain ASCII are flagged as UTF-8 so that readers do not take them
    // for an old DOS code page.
    const uLong flags = IsAscii(nameInArchive) || !IsValidUtf8(nameInArchive) ? 0 : (1u << 11);
    const int zip64 = st.st_size >= 0xFFFFFFFFLL ? 1 : 0;
    int rc = zipOpenNewFileInZip4_64(Zip(zip_), nameInArchive.c_str(), &info, nullptr, 0, nullptr, 0,
                                     nullptr, Z_DEFLATED, DeflateLevel, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                     Z_DEFAULT_STRATEGY, nullptr, 0, MadeByVersion, flags, zip64);
    if (rc != ZIP_OK) {
        ::close(fd);
        return rc;
    }
    for (;;) {
        const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = FileFailure;
            break;
        }
        if (n == 0) break;
        if (zipWriteInFileInZip(Zip(zip_), buffer_.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            rc = FileFailure;
            break;
        }
    }
    ::close(fd);
    const int closed = zipCloseFileInZip(Zip(zip_));
    return rc != ZIP_OK ? rc : closed;
}

int TMiniZip::ExtractCurrent(const std::string& destination, bool inPlace) {
    unz_file_info64 info{};
    std::string bare;
    if (const int rc = CurrentEntry(Unzip(unzip_), info, bare); rc != UNZ_OK) return rc;
    if (bare.empty()) return UNZ_OK; // a folder: extraction keeps no folders

    const std::string folder = DelBackslash(destination.empty() ? std::string(".") : destination);
    if (!ForceDirs(folder)) return FileFailure;
    return ExtractCurrentInto(folder, inPlace);
}

int TMiniZip::ExtractCurrentInto(const std::string& folder, bool inPlace) {
    unz_file_info64 info{};
    std::string bare;
    int rc = CurrentEntry(Unzip(unzip_), info, bare);
    if (rc != UNZ_OK) return rc;
    if (bare.empty()) return UNZ_OK;
    // The bare name is one component, never "." or "..": the target lies directly in the
    // folder. An existing link of that name is replaced below, never followed.
    const std::string target = JoinPath(folder, bare);

    rc = unzOpenCurrentFile(Unzip(unzip_));
    if (rc != UNZ_OK) return rc;
    // Written under a temporary name and renamed over the target once complete and checked,
    // so a damaged entry never replaces a good file and an existing link is not followed.
    std::string temp;
    int fd = -1;
    if (inPlace) {
        // Only a name nobody wrote yet: a file or link already there takes the renaming road.
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            temp = target;
    }
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = JoinPath(folder, ".unzip-" + RandomSuffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        unzCloseCurrentFile(Unzip(unzip_));
        return FileFailure;
    }
    rc = DrainCurrent(fd);
    const int closed = unzCloseCurrentFile(Unzip(unzip_)); // reports a checksum mismatch
    if (rc == UNZ_OK) rc = closed;
    if (rc == UNZ_OK) {
        const timespec t = EntryTime(info.tmu_date);
        const timespec times[2] = {t, t};
        ::futimens(fd, times);
    }
    if (::close(fd) != 0 && rc == UNZ_OK) rc = FileFailure;
    if (rc == UNZ_OK && temp != target && ::rename(temp.c_str(), target.c_str()) != 0) rc = FileFailure;
    if (rc != UNZ_OK) ::unlink(temp.c_str());
    return rc;
}

int TMiniZip::ReadThroughCurrent() {
    int rc = unzOpenCurrentFile(Unzip(unzip_));
    if (rc != UNZ_OK) return rc;
    rc = DrainCurrent(-1);
    const int closed = unzCloseCurrentFile(Unzip(unzip_)); // reports a checksum mismatch
    return rc == UNZ_OK ? closed : rc;
}

int TMiniZip::ReadCurrentInto(std::string& bytes, std::int64_t size) {
    int rc = unzOpenCurrentFile(Unzip(unzip_));
    if (rc != UNZ_OK) return rc;
    // The reader never gives more than the entry declares: the bytes fit what was reserved.
    bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
    std::size_t got = 0;
    while (got < bytes.size()) {
        rc = unzReadCurrentFile(Unzip(unzip_), bytes.data() + got,
                                static_cast<unsigned>(std::min<std::size_t>(bytes.size() - got, 1u << 30)));
        if (rc <= 0) break;
        got += static_cast<std::size_t>(rc);
        rc = UNZ_OK;
    }
    bytes.resize(got);
    const int closed = unzCloseCurrentFile(Unzip(unzip_)); // reports a checksum mismatch
    return rc == UNZ_OK ? closed : rc;
}

int TMiniZip::DrainCurrent(int fd) {
    for (;;) {
        const int n = unzReadCurrentFile(Unzip(unzip_), buffer_.data(), static_cast<unsigned>(buffer_.size()));
        if (n <= 0) return n; // 0: the end (UNZ_OK)
        if (fd >= 0 && !WriteAll(fd, buffer_.data(), static_cast<std::size_t>(n))) return FileFailure;
    }
}

bool TMiniZip::UnzipFile(const std::string& entryName, const std::string& destination) {
    if (!OpenUnzip()) return false;
    if (unzLocateFile(Unzip(unzip_), entryName.c_str(), 2) != UNZ_OK) return false;
    return ExtractCurrent(destination) == UNZ_OK;
}

bool TMiniZip::UnzipAll(const std::string& folder) {
    if (!OpenUnzip()) return false;
    const std::string destination = AddBackslash(folder);
    int rc = unzGoToFirstFile(Unzip(unzip_));
    while (rc == UNZ_OK) {
        if (ExtractCurrent(destination) != UNZ_OK) return false;
        rc = unzGoToNextFile(Unzip(unzip_));
    }
    return rc == UNZ_END_OF_LIST_OF_FILE;
}

std::string TMiniZip::GlobalComment() {
    if (!OpenUnzip()) return {};
    unz_global_info64 info{};
    if (unzGetGlobalInfo64(Unzip(unzip_), &info) != UNZ_OK || info.size_comment == 0) return {};
    const uLong size = std::min<uLong>(info.size_comment, MaxCommentLength);
    std::string comment(size + 1, '\0');
    const int n = unzGetGlobalComment(Unzip(unzip_), comment.data(), size + 1);
    if (n < 0) return {};
    comment.resize(static_cast<std::size_t>(n));
    return comment;
}

void TMiniZip::ListNames(TStringList& names) {
    names.Clear();
    if (!OpenUnzip()) return;
    int rc = unzGoToFirstFile(Unzip(unzip_));
    while (rc == UNZ_OK) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(Unzip(unzip_), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            names.Clear();
            return;
        }
        std::string name(info.size_filename, '\0');
        if (unzGetCurrentFileInfo64(Unzip(unzip_), &info, name.data(), info.size_filename + 1,
                                    nullptr, 0, nullptr, 0) != UNZ_OK) {
            names.Clear();
            return;
        }
        names.Add(std::move(name));
        rc = unzGoToNextFile(Unzip(unzip_));
    }
}

std::int64_t TMiniZip::ContentSize() {
    if (!OpenUnzip()) return -1;
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(Unzip(unzip_), &global) != UNZ_OK) return -1;
    if (global.number_entry == 0) return 0;
    std::int64_t total = 0;
    int rc = unzGoToFirstFile(Unzip(unzip_));
    while (rc == UNZ_OK) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(Unzip(unzip_), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            return -1;
        if (info.uncompressed_size > static_cast<ZPOS64_T>(INT64_MAX - total)) return INT64_MAX;
        total += static_cast<std::int64_t>(info.uncompressed_size);
        rc = unzGoToNextFile(Unzip(unzip_));
    }
    return rc == UNZ_END_OF_LIST_OF_FILE ? total : -1;
}

// ---- routines ----

std::string GetZipComment(const std::string& zipFile) {
    TMiniZip zip;
    zip.SetUnzipFileName(zipFile);
    return zip.GlobalComment();
}

void ListZip(const std::string& zipFile, TStringList& names) {
    TMiniZip zip;
    zip.SetUnzipFileName(zipFile);
    zip.ListNames(names);
}

std::int64_t ZipContentSize(const std::string& zipFile) {
    TMiniZip zip;
    zip.SetUnzipFileName(zipFile);
    return zip.ContentSize();
}

bool UnzipFiles(const std::string& zipFile, const std::string& destination,
                const std::string& entryName) {
    return ExtractZipBounded(zipFile, destination, TZipLimits{}, entryName).Ok();
}

namespace {

/// True when the folder holds no entry at all.
bool IsEmptyFolder(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool empty = true;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

/// One entry as the archive's directory gives it.
struct TZipEntry {
    std::string Stored;
    std::string Bare; ///< empty for a folder
    std::int64_t Size = 0; ///< declared unpacked
    unz64_file_pos Position{};
};

/// Reads the directory (at most one entry past the limit) and checks it against the limits;
/// an empty text when the archive may be unpacked.
std::string CheckDirectory(unzFile unzip, const std::string& zipFile, const TZipLimits& limits,
                           const std::string& entryName, std::vector<TZipEntry>& wanted) {
    std::int64_t entries = 0, total = 0;
    std::unordered_map<std::string, std::string> storedByName; // upper-cased bare -> stored
    int rc = unzGoToFirstFile(unzip);
    for (; rc == UNZ_OK; rc = unzGoToNextFile(unzip)) {
        if (++entries > limits.MaxEntries)
            return zipFile + " has more than " + std::to_string(limits.MaxEntries) + " entries";
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(unzip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        TZipEntry entry;
        entry.Stored.assign(info.size_filename, '\0');
        if (unzGetCurrentFileInfo64(unzip, &info, entry.Stored.data(), info.size_filename + 1,
                                    nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        if (!entryName.empty() && !SameText(entry.Stored, entryName))
            continue;
        const auto bare = BareEntryName(entry.Stored);
        if (!bare)
            return "the entry \"" + entry.Stored + "\" of " + zipFile + " would leave its folder";
        entry.Bare = *bare;
        if (limits.OneEntryPerName && !entry.Bare.empty()) {
            const auto [first, added] = storedByName.emplace(UpperCase(entry.Bare), entry.Stored);
            if (!added)
                return "the entries \"" + first->second + "\" and \"" + entry.Stored + "\" of " +
                       zipFile + " both unpack to the name \"" + entry.Bare + "\"";
        }
        if (info.uncompressed_size > static_cast<ZPOS64_T>(limits.MaxEntryBytes))
            return "the entry \"" + entry.Stored + "\" of " + zipFile + " unpacks to " +
                   std::to_string(info.uncompressed_size) + " bytes, more than " +
                   std::to_string(limits.MaxEntryBytes);
        entry.Size = static_cast<std::int64_t>(info.uncompressed_size);
        total += entry.Size;
        if (unzGetFilePos64(unzip, &entry.Position) != UNZ_OK)
            break;
        if (total > limits.MaxTotalBytes)
            return zipFile + " unpacks to more than " + std::to_string(limits.MaxTotalBytes) +
                   " bytes";
        wanted.push_back(std::move(entry));
        if (!entryName.empty())
            break; // the first of that name, as unzLocateFile finds it
    }
    if (rc != UNZ_OK && rc != UNZ_END_OF_LIST_OF_FILE)
        return zipFile + " is damaged";
    if (!entryName.empty() && wanted.empty())
        return zipFile + " has no entry \"" + entryName + "\"";
    return {};
}

/// True when none of the entries' bare names is in the folder (as any kind of file).
bool HoldsNoneOf(const std::string& folder, const std::vector<TZipEntry>& entries) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool none = true;
    for (const TZipEntry& entry : entries) {
        struct stat st {};
        if (!entry.Bare.empty() && (::fstatat(fd, entry.Bare.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)) {
            none = false;
            break;
        }
    }
    ::close(fd);
    return none;
}

} // namespace

struct TBoundedExtraction {
    static TZipExtraction Run(const std::string& zipFile, const std::string& folder, const TZipLimits& limits,
                              const std::string& entryName,
                              const std::function<bool(const std::string&)>& write, const TZipLook& look = {});
};

TZipExtraction ExtractZipBounded(const std::string& zipFile, const std::string& folder,
                                 const TZipLimits& limits, const std::string& entryName) {
    return TBoundedExtraction::Run(zipFile, folder, limits, entryName, {});
}

TZipExtraction ExtractZipSelected(const std::string& zipFile, const std::string& folder,
                                  const TZipLimits& limits,
                                  const std::function<bool(const std::string& bare)>& write) {
    return TBoundedExtraction::Run(zipFile, folder, limits, {}, write ? write : [](const std::string&) {
        return true;
    });
}

TZipExtraction ExtractZipSelected(const std::string& zipFile, const std::string& folder,
                                  const TZipLimits& limits,
                                  const std::function<bool(const std::string& bare)>& write,
                                  const TZipLook& look) {
    return TBoundedExtraction::Run(zipFile, folder, limits, {}, write ? write : [](const std::string&) {
        return true;
    }, look);
}

TZipExtraction TBoundedExtraction::Run(const std::string& zipFile, const std::string& folder,
                                       const TZipLimits& limits, const std::string& entryName,
                                       const std::function<bool(const std::string&)>& write,
                                       const TZipLook& look) {
    TZipExtraction result;
    TMiniZip zip;
    zip.SetUnzipFileName(zipFile);
    std::vector<TZipEntry> entries;
    if (!zip.OpenUnzip()) {
        result.Error = zipFile + " cannot be read as a zip archive";
        return result;
    }
    result.Error = CheckDirectory(Unzip(zip.unzip_), zipFile, limits, entryName, entries);
    if (!result.Ok())
        return result;

    const std::string target = DelBackslash(folder.empty() ? std::string(".") : folder);
    // What becomes of each entry, asked once: held in memory, written, or read through.
    std::vector<char> held(entries.size(), 0), writing(entries.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TZipEntry& entry = entries[i];
        if (entry.Bare.empty())
            continue;
        held[i] = look.Wants && look.Take && look.Wants(entry.Bare, entry.Size);
        writing[i] = !held[i] && (!write || write(entry.Bare));
    }
    // An extraction that writes nothing (a check reading entries in memory) touches no folder:
    // it holds on a full disk.
    const bool writesNone =
        std::none_of(writing.begin(), writing.end(), [](char w) { return w != 0; });
    if (!writesNone && !ForceDirs(target)) {
        result.Error = "the folder " + target + " cannot be made";
        return result;
    }
    // A folder that holds none of the names needs no staging folder (making and removing
    // folders costs the file system far more than files): nothing there is replaced, and on a
    // failure the files written are removed again.
    const bool direct = writesNone || IsEmptyFolder(target) || HoldsNoneOf(target, entries);
    const std::string stage = direct ? target : JoinPath(target, ".unzip-stage-" + RandomSuffix());
    std::error_code ec;
    if (!direct && !std::filesystem::create_directory(stage, ec)) {
        result.Error = "the folder " + stage + " cannot be made";
        return result;
    }
    // Each wanted entry again at its place in the directory (a name may be stored twice); the
    // staging folder holds them until all are whole.
    std::unordered_set<std::string> written, read;
    std::string bytes;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TZipEntry& entry = entries[i];
        if (entry.Bare.empty())
            continue;
        const bool inMemory = held[i] != 0;
        const bool toDisk = writing[i] != 0;
        int rc = unzGoToFilePos64(Unzip(zip.unzip_), &entry.Position);
        if (rc == UNZ_OK)
            rc = inMemory ? zip.ReadCurrentInto(bytes, entry.Size)
                          : toDisk ? zip.ExtractCurrentInto(stage, direct) : zip.ReadThroughCurrent();
        if (rc != UNZ_OK) {
            result.Error = "the entry \"" + entry.Stored + "\" of " + zipFile +
                           " cannot be unpacked (damaged, or the disk is full)";
            break;
        }
        if (inMemory)
            look.Take(entry.Bare, bytes);
        if (!toDisk) {
            if (read.insert(entry.Bare).second)
                result.Read.push_back(entry.Bare);
        } else if (written.insert(entry.Bare).second) {
            result.Files.push_back(entry.Bare);
        }
    }
    if (direct) {
        if (!result.Ok())
            for (const std::string& file : result.Files)
                ::unlink(JoinPath(target, file).c_str());
    } else {
        for (std::size_t i = 0; result.Ok() && i < result.Files.size(); ++i)
            if (::rename(JoinPath(stage, result.Files[i]).c_str(),
                         JoinPath(target, result.Files[i]).c_str()) != 0)
                result.Error = "the entry \"" + result.Files[i] + "\" cannot be moved into " + target;
        std::filesystem::remove_all(stage, ec);
    }
    if (!result.Ok()) {
        result.Files.clear();
        result.Read.clear();
    }
    return result;
}

bool ZipFolder(const std::string& zipFile, const std::string& folder, const std::string& mask) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && ZipMatchesMask(mask, name)) names.push_back(name);
        }
        ::closedir(dir);
    }
    // A stable order, as the folders these archives come from listed their names.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
    const std::string self = CanonicalOrSelf(zipFile);
    TMiniZip zip;
    zip.SetZipFileName(zipFile);
    bool added = false;
    for (const std::string& name : names) {
        const std::string path = JoinPath(folder, name);
        if (SameText(CanonicalOrSelf(path), self)) continue;
        if (zip.AddFile(path, name) != 0) return false;
        added = true;
    }
    return added;
}

bool ZipFiles(const std::string& zipFile, const TStringList& files) {
    const std::string zipName = ExtractFileName(zipFile);
    TMiniZip zip;
    zip.SetZipFileName(zipFile);
    bool added = false;
    for (int i = 0; i < files.Count(); ++i) {
        const std::string& path = files[i];
        const std::string name = ExtractFileName(path);
        if (name == zipName) continue;
        if (zip.AddFile(path, name) != 0) return false;
        added = true;
    }
    return added;
}

// ---- paths ----

std::string AddBackslash(const std::string& path) {
    if (path.empty() || path.back() == PathDelim) return path;
    return path + PathDelim;
}

std::string DelBackslash(const std::string& path) {
    if (path.size() > 1 && path.back() == PathDelim) return path.substr(0, path.size() - 1);
    return path;
}

bool DirExists(const std::string& path) {
    if (path.empty() || path.front() == '.' || path.back() == '.') return false;
    return DirectoryExists(path);
}

std::string ExtractParentDir(const std::string& path) {
    if (path.size() <= 2) return {};
    return ExtractFileDir(path);
}

bool ForceDirs(const std::string& path) {
    if (path.size() < 4) return false;
    const std::string folder = DelBackslash(path);
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::is_directory(folder, ec);
}

} // namespace eqir
