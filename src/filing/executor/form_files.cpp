#include "filing/executor/form_files.h"

#include "app/grid/form_list.h"
#include "app/services/exec_rules.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/db_files.h"
#include "data/local_query.h"
#include "filing/executor/exec_main.h"
#include "filing/executor/own_work.h"
#include "filing/package/package_files.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/mini_zip.h"
#include "foundation/xml_manager.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace eqir {

namespace fs = std::filesystem;

namespace {

/// Raises with the text when a file routine failed.
void Require(bool ok, const std::string& text) {
    if (!ok)
        throw Exception(text);
}

/// One Directory row of a form.
struct TStoredRow {
    int FileID = 0;
    std::string Name;
    int Kind = 0;
};

std::vector<TStoredRow> StoredRows(TLocalDataSet& db, std::int32_t formID) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT FileID, FileName, FileType FROM Directory WHERE FormID = :FormID");
    q->ParamByName("FormID").SetAsInteger(formID);
    q->Open();
    std::vector<TStoredRow> rows;
    for (; !q->Eof(); q->Next())
        rows.push_back(
            {q->Fields(0).AsInteger(), q->Fields(1).AsString(), q->Fields(2).AsInteger()});
    return rows;
}

/// The sibling of the package zip with that extension in the db folder, with its kind.
void AddSibling(std::vector<std::pair<std::string, int>>& files, const std::string& zipPath,
                const char* ext, int kind) {
    if (const std::optional<std::string> found =
            FindFileAnyCase(ExtractFileDir(zipPath), ExtractFileName(ChangeFileExt(zipPath, ext))))
        files.emplace_back(*found, kind);
}

/// Leaves the form with exactly the extracted files stored under their kinds, as deleting
/// every stored file and storing these again would. A row that already holds one of them (the
/// same name and kind, and the only row extracted to that name, so the disk file holds its
/// bytes) stays as it is: storing its bytes again would cost a revert most of its statements.
void KeepOnlyPackageFiles(TLocalDataSet& db, std::int32_t formID,
                          const std::vector<TStoredRow>& rows,
                          const std::vector<std::pair<std::string, int>>& files) {
    std::vector<bool> kept(rows.size(), false);
    std::vector<bool> present(files.size(), false);
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string name = ExtractFileName(files[f].first);
        std::size_t extracted = 0, match = rows.size();
        for (std::size_t r = 0; r < rows.size(); ++r)
            if (StoredFileBaseName(rows[r].Name) == name) {
                ++extracted;
                match = r;
            }
        if (extracted == 1 && rows[match].Name == name && rows[match].Kind == files[f].second)
            kept[match] = present[f] = true;
    }
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (!kept[r])
            Require(DBDeleteFile(db, formID, rows[r].FileID), "The stored files were not deleted");
    for (std::size_t f = 0; f < files.size(); ++f)
        if (!present[f])
            Require(DBStoreFile(db, files[f].first, formID, files[f].second),
                    "The file " + files[f].first + " was not stored");
}

/// A new empty file of the session's own temporary folder; empty when none could be made.
std::string PrivateFile(const std::string& folder) {
    if (folder.empty() || !ForcePrivateDirectories(folder))
        return {};
    std::string name = JoinPath(folder, "signed-XXXXXX");
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return {};
    close(fd);
    return name;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

bool StoreFormFile(TLocalDataSet& db, const std::string& path, std::int32_t formID, int kind,
                   std::string* error) {
    try {
        TOwnWork work(db);
        // Only the file of this very name goes: "sig.tif" never replaces "mysig.tif".
        const std::string name = UpperCase(ExtractFileName(path));
        for (const TStoredRow& row : StoredRows(db, formID))
            if (UpperCase(StoredFileBaseName(row.Name)) == name)
                Require(DBDeleteFile(db, formID, row.FileID), "The stored file was not deleted");
        Require(DBStoreFile(db, path, formID, kind), "The file " + path + " was not stored");
        work.Done();
        return true;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("An error occured in TExecMain.StoreFormFile. Message: ") +
                                   e.what());
        if (error)
            *error = e.what();
        return false;
    }
}

bool HasLegacySignature(const std::string& fileText) {
    const std::size_t at = fileText.find("SignEnt>");
    return at != std::string::npos && !Trim(fileText.substr(at + 8)).empty();
}

bool TExecMain::FindFormZip(TUser& user) {
    const std::string folder = user.Options->DatabaseFolder;
    state_.PackageBaseName.clear();
    if (!folder.empty() && ForcePrivateDirectories(folder)) {
        DeleteFolderTree(folder, false);
        if (user.Database)
            DBExtractAllFiles(*user.Database, AddPathDelimiter(folder), state_.FormID);
        state_.PackageBaseName = FirstFileMatching(folder, "*.zip");
    }
    if (!state_.PackageBaseName.empty())
        return true;
    user.ShowMessage("LibExec.ShowMessage.2", "Warning", 3, "", "&OK", "0",
                     "The specified form cannot be loaded from the database");
    return false;
}

void TExecMain::RevertToStatus(TServerUser& session, const std::string& status) {
    Revert(AsUser(session), status);
}

bool TExecMain::Revert(TUser& user, const std::string& status) {
    if (!user.Database)
        return true;
    // A signing chain that ends here keeps nothing of its own work.
    RollbackChain(user);
    TLocalDataSet& db = *user.Database;
    try {
        TOwnWork work(db);
        if (FindFormZip(user)) {
            const std::int32_t formID = state_.FormID;
            const std::vector<TStoredRow> rows = StoredRows(db, formID);
            const bool anySigned = std::any_of(rows.begin(), rows.end(), [](const TStoredRow& r) {
                return r.Kind == SignedFileKind;
            });
            if (anySigned) {
                Require(DBDeleteFilesOfType(db, formID, SignedFileKind),
                        "The signed files were not deleted");
            } else {
                // Back to the package as it was before signing: the zip, its log and, for
                // PCT, the second zip.
                const std::string& zip = state_.PackageBaseName;
                std::vector<std::pair<std::string, int>> files = {{zip, PackageZipKind}};
                if (state_.FormAppl == 3)
                    AddSibling(files, zip, ".zi_", PackageZipKind);
                AddSibling(files, zip, ".log", PackageLogKind);
                KeepOnlyPackageFiles(db, formID, rows, files);
            }
            std::string error;
            Require(SetAppStatus(user, state_.ApplSeqNo, true, false, status, &error), error);
            work.Done();
        } else {
            work.Undo();
        }
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("An error occured in TExecMain.RevertToStatus. Message: ") +
                                   e.what());
        StopOnDatabaseError(user, e.what());
        return false;
    }
    if (state_.FormAppl == 3 && status != "F") {
        // Reopened from the stored package alone, never from what an earlier run left there.
        const std::string work = user.Options->WorkFolder;
        if (!work.empty() && ForcePrivateDirectories(work)) {
            DeleteFolderTree(work, false);
            if (!state_.PackageBaseName.empty())
                UnzipFiles(state_.PackageBaseName, AddPathDelimiter(work));
        }
        WriteSignaturesAndReopen(user);
    }
    if (!user.TempDir.empty())
        DeleteFolderTree(user.TempDir, false);
    return true;
}

bool TExecMain::IsSigned(TServerUser& session, std::int32_t formID) {
    TUser& user = AsUser(session);
    if (!user.Database)
        return false;
    TLocalDataSet& db = *user.Database;
    bool signedData = false;
    try {
        int fileID = DBFindFileLike(db, formID, "PACKAGE-DATA.XML");
        const bool packageData = fileID >= 0;
        if (!packageData)
            fileID = DBFindFileLike(db, formID, "XML");
        if (fileID < 0)
            return false;
        // A file of its own: the work folder may hold an open package with its own "sign.xml".
        const std::string file = PrivateFile(user.Options->SessionFolder);
        if (file.empty())
            return false;
        if (DBExtractFile(db, file, formID, fileID, false))
            signedData = packageData
                             ? !Trim(ReadXmlTagText(file, "signatories||signatory||name")).empty()
                             : HasLegacySignature(ReadWhole(file));
        std::error_code ec;
        fs::remove(file, ec);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("An error occured in TExecMain.IsSigned. Message: ") +
                                   e.what());
        return false;
    }
    return signedData;
}

} // namespace eqir
