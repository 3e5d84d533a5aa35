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
#include "foundation/xml_manager.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace eqir {

namespace fs = std::filesystem;

namespace {

/// Raises with the text when a file routine failed.
void Require(bool ok, const std::string& text) {
    if (!ok)
        throw Exception(text);
}

int CountFilesOfType(TLocalDataSet& db, std::int32_t formID, int kind) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT COUNT(*) FROM Directory WHERE FormID = :FormID AND FileType = :FileType");
    q->ParamByName("FormID").SetAsInteger(formID);
    q->ParamByName("FileType").SetAsInteger(kind);
    q->Open();
    return q->Eof() ? 0 : q->Fields(0).AsInteger();
}

/// Stores the sibling of the package zip with that extension when it is in the db folder.
void StoreSibling(TLocalDataSet& db, const std::string& zipPath, const char* ext,
                  std::int32_t formID, int kind) {
    const std::optional<std::string> found = FindFileAnyCase(
        ExtractFileDir(zipPath), ExtractFileName(ChangeFileExt(zipPath, ext)));
    if (found)
        Require(DBStoreFile(db, *found, formID, kind), "The file " + *found + " was not stored");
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
        const int old = DBFindFileLike(db, formID, UpperCase(ExtractFileName(path)));
        if (old >= 0)
            Require(DBDeleteFile(db, formID, old), "The stored file was not deleted");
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
    TUser& user = AsUser(session);
    if (!user.Database)
        return;
    // A signing chain that ends here keeps nothing of its own work.
    RollbackChain(user);
    TLocalDataSet& db = *user.Database;
    try {
        TOwnWork work(db);
        if (FindFormZip(user)) {
            const std::int32_t formID = state_.FormID;
            if (CountFilesOfType(db, formID, SignedFileKind) > 0) {
                Require(DBDeleteFilesOfType(db, formID, SignedFileKind),
                        "The signed files were not deleted");
            } else {
                // Back to the package as it was before signing: the zip, its log and, for
                // PCT, the second zip.
                Require(DBDeleteAllFiles(db, formID), "The stored files were not deleted");
                const std::string& zip = state_.PackageBaseName;
                Require(DBStoreFile(db, zip, formID, PackageZipKind),
                        "The file " + zip + " was not stored");
                if (state_.FormAppl == 3)
                    StoreSibling(db, zip, ".zi_", formID, PackageZipKind);
                StoreSibling(db, zip, ".log", formID, PackageLogKind);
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
        return;
    }
    if (state_.FormAppl == 3 && status != "F")
        WriteSignaturesAndReopen(user);
    if (!user.TempDir.empty())
        DeleteFolderTree(user.TempDir, false);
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
