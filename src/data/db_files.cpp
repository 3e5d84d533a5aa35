/*
 * Stores files in the database as one Directory row plus FAT rows of fixed-size clusters, and
 * extracts, finds, replaces and deletes them. Storing reads the file's size and local modification
 * time, takes the next FileID of the form, writes the Directory row and then one FAT row per
 * cluster of DBChunkSize bytes. Extracting reads the cluster numbers first, then each cluster in
 * turn, into a TReplacingFile that is committed only when the bytes written equal the Directory
 * row's size. The cluster size is process-wide state read by both GetFileInfo and StoreClusters.
 * Bulk operations collect their FileIDs before they extract or delete anything.
 */
#include "data/db_files.h"

#include "data/local_query.h"
#include "foundation/logger.h"
#include "foundation/replacing_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace eqir {

namespace {

// Cluster size in bytes used for every stored file; atomic so SetDBChunkSize may run while other
// threads read it.
std::atomic<int> chunkSize{DefaultDBChunkSize};

/// Closes a descriptor on every way out.
class TFileHandle {
public:
    // Takes ownership of `fd`; a negative value is kept as it is and never closed, so callers test
    // Get() < 0 to see a failed open.
    explicit TFileHandle(int fd) : fd_(fd) {}
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    ~TFileHandle() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Get() const { return fd_; }

private:
    int fd_;
};

// O_NONBLOCK keeps the open itself from waiting on a FIFO that has no writer; O_CLOEXEC keeps the
// descriptor out of child processes. Returns -1 for any failure or for anything but a regular
// file.
int OpenForReading(const std::string& path) {
    // Only regular files: a FIFO or device would block or never end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Modification time as a local TDateTime with millisecond precision; when localtime_r fails the
// seconds are converted by UnixToDateTime instead. tm_sec may be 60 during a leap second, so it is
// held to 59.
TDateTime LocalFileTime(const struct timespec& t) {
    struct tm local {};
    const time_t seconds = t.tv_sec;
    if (!::localtime_r(&seconds, &local))
        return UnixToDateTime(seconds);
    const TDateTime day = EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    const TDateTime time = EncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59),
                                      static_cast<int>(t.tv_nsec / 1000000));
    return day + time;
}

// Rounds up: 10000 bytes at 4096 per cluster give (10000 + 4095) / 4096 = 3 clusters; an empty
// file gives 0.
int ClusterCount(std::int64_t size, int cluster) {
    return static_cast<int>((size + cluster - 1) / cluster);
}

/// Reads up to `size` bytes; fewer only at the end of the file. -1 on a read error.
ssize_t ReadFull(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    // read may return fewer bytes than asked, so it is repeated until `size` bytes arrive or a
    // read of 0 marks the end of the file.
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// A new query of `db` with `sql` set; it is neither opened nor executed here.
std::unique_ptr<TLocalQuery> Query(TLocalDataSet& db, std::string_view sql) {
    auto q = db.NewQuery();
    q->SetSQL(sql);
    return q;
}

// Binds the two key parameters shared by the Directory and FAT statements.
void SetKey(TLocalQuery& q, int formId, int fileId) {
    q.ParamByName("FormID").SetAsInteger(formId);
    q.ParamByName("FileID").SetAsInteger(fileId);
}

/// The numbers in the first column of every row, read before anything is changed.
std::vector<int> FirstColumn(TLocalQuery& q) {
    std::vector<int> ids;
    q.Open();
    for (; !q.Eof(); q.Next())
        ids.push_back(q.Fields(0).AsInteger());
    q.Close();
    return ids;
}

/// "%" and "_" in `text` stand for themselves in a LIKE ... ESCAPE '\' pattern.
std::string LikeContaining(std::string_view text) {
    // Uppercased because the query compares UPPER(FileName). Example: "a_b%" becomes "%A\_B\%%",
    // so the underscore and percent match only themselves.
    std::string pattern = "%";
    for (char c : UpperCase(text)) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

} // namespace

int DBChunkSize() {
    return chunkSize.load();
}

// A size below 1 is logged and replaced by DefaultDBChunkSize, so ClusterCount never divides by
// zero or a negative number.
void SetDBChunkSize(int size) {
    if (size < 1) {
        DefaultLogger().Log(1, "DBChunkSize " + IntToStr(size) + " is not a cluster size; " +
                                   IntToStr(DefaultDBChunkSize) + " is used");
        size = DefaultDBChunkSize;
    }
    chunkSize.store(size);
}

// The last component of a stored name as ClientExtractFileName gives it; empty, ".", ".." or any
// name holding a control character (below space, or DEL) yields "", which callers treat as a name
// that cannot be written.
std::string StoredFileBaseName(std::string_view storedName) {
    const std::string base = ClientExtractFileName(storedName);
    if (base.empty() || base == "." || base == "..")
        return {};
    for (char c : base)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7F)
            return {};
    return base;
}

// The size comes from seeking to the end of the opened file, the date from its modification time;
// false when the open, fstat or seek fails, leaving the outputs untouched.
bool GetFileInfo(const std::string& path, TDateTime& date, std::int64_t& size, int& clusterCount) {
    TFileHandle file(OpenForReading(path));
    if (file.Get() < 0)
        return false;
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0)
        return false;
    const off_t end = ::lseek(file.Get(), 0, SEEK_END);
    if (end < 0)
        return false;
    date = LocalFileTime(st.st_mtim);
    size = end;
    clusterCount = ClusterCount(size, DBChunkSize());
    return true;
}

// One above the form's highest FileID, or 0 when the form has none (MAX gives NULL). Gaps are not
// reused: with IDs 0 and 3 the next is 4.
int NextFileID(TLocalDataSet& db, int formId) {
    auto q = Query(db, "SELECT MAX(FileID) FROM Directory WHERE FormID =:FormID");
    q->ParamByName("FormID").SetAsInteger(formId);
    q->Open();
    if (q->Eof() || q->Fields(0).IsNull())
        return 0;
    return q->Fields(0).AsInteger() + 1;
}

// One INSERT serves every cluster; clusters are numbered from 0 and only the last may be short. A
// file of exactly 8192 bytes at 4096 per cluster stores clusters 0 and 1, and the third read
// returns 0 and ends the loop without an empty row; an empty file stores no rows. `stored`
// receives the bytes read.
bool StoreClusters(TLocalDataSet& db, int formId, int fileId, const std::string& path,
                   std::int64_t* stored) {
    TFileHandle file(OpenForReading(path));
    if (file.Get() < 0)
        return false;
    const int cluster = DBChunkSize();
    auto q = Query(db, "INSERT INTO FAT (FormID, FileID, ClusterNo, ClusterData)"
                       "VALUES(:FormID,:FileID,:ClusterNo,:ClusterData)");
    SetKey(*q, formId, fileId);
    std::int64_t total = 0;
    for (int clusterNo = 0;; ++clusterNo) {
        std::string buffer(static_cast<std::size_t>(cluster), '\0');
        const ssize_t got = ReadFull(file.Get(), buffer.data(), buffer.size());
        if (got < 0)
            return false;
        if (got == 0)
            break;
        buffer.resize(static_cast<std::size_t>(got));
        total += got;
        q->ParamByName("ClusterNo").SetAsInteger(clusterNo);
        q->ParamByName("ClusterData").SetAsString(std::move(buffer));
        q->ExecSQL();
        q->ParamByName("ClusterData").Clear();
        if (got < cluster)
            break;
    }
    if (stored)
        *stored = total;
    return true;
}

// FileSize is an int column, so a file over INT_MAX bytes is refused before any row is written.
// The Directory row goes in before the clusters.
bool DBStoreFile(TLocalDataSet& db, const std::string& path, int formId, int fileType) {
    TDateTime date = 0;
    std::int64_t size = 0;
    int clusters = 0;
    if (!GetFileInfo(path, date, size, clusters))
        return false;
    if (size > INT_MAX) {
        DefaultLogger().Log(1, "File \"" + path + "\" is too large to be stored");
        return false;
    }
    const int fileId = NextFileID(db, formId);
    auto q = Query(db, "INSERT INTO Directory (FormID, FileID, FileName, FileDate, FileSize, "
                       "FileCountCluster, FileType) values(:FormID, :FileID, :FileName, "
                       ":FileDate, :FileSize, :FileCountCluster, :FileType)");
    SetKey(*q, formId, fileId);
    q->ParamByName("FileName").SetAsString(ExtractFileName(path));
    q->ParamByName("FileDate").SetAsDateTime(date);
    q->ParamByName("FileSize").SetAsInteger(static_cast<int>(size));
    q->ParamByName("FileCountCluster").SetAsInteger(clusters);
    q->ParamByName("FileType").SetAsInteger(fileType);
    q->ExecSQL();
    std::int64_t stored = 0;
    if (!StoreClusters(db, formId, fileId, path, &stored))
        return false;
    // A file that grew or shrank while it was read would not match its Directory row.
    return stored == size;
}

// With `intoFolder` the target is a folder and the file name comes from the stored name; otherwise
// `target` is the full output path. False when the form has no such FileID.
bool DBExtractFile(TLocalDataSet& db, const std::string& target, int formId, int fileId,
                   bool intoFolder) {
    auto dir = Query(db, "SELECT FileName, FileSize FROM Directory WHERE FormID =:FormID AND "
                         "FileID =:FileID");
    SetKey(*dir, formId, fileId);
    dir->Open();
    if (dir->Eof())
        return false;
    const std::string storedName = dir->Fields(0).AsString();
    const std::int64_t size = dir->Fields(1).AsInteger();
    dir->Close();

    std::string path = target;
    if (intoFolder) {
        const std::string name = StoredFileBaseName(storedName);
        if (name.empty()) {
            DefaultLogger().Log(1, "Stored file " + IntToStr(formId) + "/" + IntToStr(fileId) +
                                       " has a name that cannot be written");
            return false;
        }
        path = IncludeTrailingPathDelimiter(target) + name;
    }

    // Cluster numbers first, then one cluster at a time, so one cluster is in memory.
    auto numbers = Query(db, "SELECT ClusterNo from FAT where FormID =:FormID AND FileID =:FileID "
                             "ORDER BY ClusterNo");
    SetKey(*numbers, formId, fileId);
    const std::vector<int> clusterNos = FirstColumn(*numbers);

    TReplacingFile out(path);
    if (!out.Open()) {
        DefaultLogger().Log(1, out.ErrorText());
        return false;
    }
    auto data = Query(db, "SELECT ClusterData from FAT where FormID =:FormID AND FileID =:FileID "
                          "AND ClusterNo =:ClusterNo");
    SetKey(*data, formId, fileId);
    for (int clusterNo : clusterNos) {
        data->ParamByName("ClusterNo").SetAsInteger(clusterNo);
        data->Open();
        // A cluster row gone between the two queries writes nothing; the byte-count check below
        // then catches the missing bytes.
        const bool written = data->Eof() || out.Write(data->Fields(0).AsString());
        data->Close();
        if (!written) {
            DefaultLogger().Log(1, out.ErrorText());
            return false;
        }
    }
    // Checked before Commit, so a file that is too short or too long never replaces what is at
    // `path`.
    if (out.Written() != size) {
        DefaultLogger().Log(1, "Stored file " + IntToStr(formId) + "/" + IntToStr(fileId) +
                                   " holds " + IntToStr(out.Written()) + " bytes instead of " +
                                   IntToStr(size));
        return false;
    }
    if (!out.Commit()) {
        DefaultLogger().Log(1, out.ErrorText());
        return false;
    }
    return true;
}

// FAT rows go before the Directory row. Any std::exception is logged and reported as false.
bool DBDeleteFile(TLocalDataSet& db, int formId, int fileId) {
    try {
        auto fat = Query(db, "DELETE FROM FAT WHERE FormID =:FormID AND FileID =:FileID");
        SetKey(*fat, formId, fileId);
        fat->ExecSQL();
        auto dir = Query(db, "DELETE FROM Directory WHERE FormID =:FormID AND FileID =:FileID");
        SetKey(*dir, formId, fileId);
        dir->ExecSQL();
        return true;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "Stored file " + IntToStr(formId) + "/" + IntToStr(fileId) +
                                   " not deleted: " + e.what());
        return false;
    }
}

// Returns how many files the form has, not how many were extracted; each extraction's result is
// ignored.
int DBExtractAllFiles(TLocalDataSet& db, const std::string& folder, int formId) {
    auto q = Query(db, "SELECT FileID FROM Directory WHERE FormID =:FormID");
    q->ParamByName("FormID").SetAsInteger(formId);
    const std::vector<int> ids = FirstColumn(*q);
    for (int id : ids)
        DBExtractFile(db, folder, formId, id, true);
    return static_cast<int>(ids.size());
}

// `DBDeleteFile(...) && all` keeps the call first, so every file is still tried after one fails;
// the result is true only when all succeed.
bool DBDeleteAllFiles(TLocalDataSet& db, int formId) {
    auto q = Query(db, "SELECT FileID FROM Directory WHERE FormID =:FormID");
    q->ParamByName("FormID").SetAsInteger(formId);
    bool all = true;
    for (int id : FirstColumn(*q))
        all = DBDeleteFile(db, formId, id) && all;
    return all;
}

// The lowest FileID whose uppercased name contains `text` literally, or -1 when none does.
int DBFindFileLike(TLocalDataSet& db, int formId, std::string_view text) {
    auto q = Query(db, "SELECT FileID FROM Directory WHERE (FormID = :FormID) AND "
                       "(UPPER(FileName) LIKE :Pattern ESCAPE '\\') ORDER BY FileID");
    q->ParamByName("FormID").SetAsInteger(formId);
    q->ParamByName("Pattern").SetAsString(LikeContaining(text));
    q->Open();
    return q->Eof() ? -1 : q->Fields(0).AsInteger();
}

// Matches the name as given or in lowercase only; "Read.ME" matches "Read.ME" or "read.me" but not
// "READ.ME". Lowest FileID, or -1.
int DBFindFile(TLocalDataSet& db, int formId, std::string_view name) {
    auto q = Query(db, "SELECT FileID FROM Directory WHERE (FormID = :FormID) AND "
                       "((FileName = :FileName1 ) OR (FileName = :FileName2)) ORDER BY FileID");
    q->ParamByName("FormID").SetAsInteger(formId);
    q->ParamByName("FileName1").SetAsString(std::string(name));
    q->ParamByName("FileName2").SetAsString(LowerCase(name));
    q->Open();
    return q->Eof() ? -1 : q->Fields(0).AsInteger();
}

// The file type is kept (0 when the row or its value is missing). The new content gets a FileID
// from NextFileID after the delete, so it keeps `fileId` only when that was the form's highest:
// replacing 1 among 0, 1 and 2 stores it as 3.
bool DBReplaceFile(TLocalDataSet& db, const std::string& path, int formId, int fileId) {
    auto q = Query(db, "SELECT d.filetype FROM directory d WHERE d.fileid = :fileid and "
                       "d.formid = :formid");
    q->ParamByName("fileid").SetAsInteger(fileId);
    q->ParamByName("formid").SetAsInteger(formId);
    q->Open();
    const int fileType = q->Eof() || q->Fields(0).IsNull() ? 0 : q->Fields(0).AsInteger();
    q->Close();
    if (!DBDeleteFile(db, formId, fileId))
        return false;
    return DBStoreFile(db, path, formId, fileType);
}

// The text goes to CONTAINING as it is, without the escaping DBFindFileLike applies; each
// extraction's result is ignored.
void DBExtractFilesContaining(TLocalDataSet& db, const std::string& folder, int formId,
                              std::string_view text) {
    auto q = Query(db, "SELECT FileID FROM Directory WHERE (FormID = :FormID) AND "
                       "(FileName CONTAINING :Text)");
    q->ParamByName("FormID").SetAsInteger(formId);
    q->ParamByName("Text").SetAsString(std::string(text));
    for (int id : FirstColumn(*q))
        DBExtractFile(db, folder, formId, id, true);
}

namespace {

// FileID and stored name of the form's files of `fileType`, in FileID order.
std::vector<std::pair<int, std::string>> FilesOfType(TLocalDataSet& db, int formId, int fileType) {
    auto q = Query(db, "SELECT FileID, FileName FROM Directory WHERE (FormID = :FormID) AND "
                       "(FileType = :FileType) ORDER BY FileID");
    q->ParamByName("FormID").SetAsInteger(formId);
    q->ParamByName("FileType").SetAsInteger(fileType);
    std::vector<std::pair<int, std::string>> files;
    q->Open();
    for (; !q->Eof(); q->Next())
        files.emplace_back(q->Fields(0).AsInteger(), q->Fields(1).AsString());
    return files;
}

} // namespace

// Stops at the first file that cannot be extracted. `list` gets each written path, built from the
// folder and the base name. False also when the form has no file of that type.
bool DBExtractFilesOfType(TLocalDataSet& db, const std::string& folder, int formId, int fileType,
                          TStringList* list) {
    const auto files = FilesOfType(db, formId, fileType);
    for (const auto& [id, name] : files) {
        if (!DBExtractFile(db, folder, formId, id, true))
            return false;
        if (list)
            list->Add(IncludeTrailingPathDelimiter(folder) + StoredFileBaseName(name));
    }
    return !files.empty();
}

// Deletes every file of the type even after one fails; false when any deletion fails or there is
// no such file.
bool DBDeleteFilesOfType(TLocalDataSet& db, int formId, int fileType) {
    const auto files = FilesOfType(db, formId, fileType);
    bool all = true;
    for (const auto& file : files)
        all = DBDeleteFile(db, formId, file.first) && all;
    return !files.empty() && all;
}

} // namespace eqir
