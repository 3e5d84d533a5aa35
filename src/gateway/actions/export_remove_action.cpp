/*
 * Hands an application over as a zip and deletes applications, both as gateway actions on the
 * session's database. Export checks that the application row is visible and that no other session
 * holds the form. Then, in one transaction, it builds the zip, marks the form exported and wraps
 * the zip into the session's response zip. A sent application's zip is rebuilt from its extracted
 * files; any other application's zip comes from BuildExportZip. Remove refuses a sent application
 * not yet marked exported, then checks rights, visibility and locks before it deletes the form in
 * a transaction.
 */
#include "gateway/actions/export_remove_action.h"

#include "data/db_files.h"
#include "data/local_query.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/package/pms_package.h"
#include "gateway/session/pms_session.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <cstdio>

namespace eqir {

namespace {

// InActionTransaction and WriteStoredFile pass these to LogActionError, so each logged failure
// names its action.
constexpr const char* ExportLogPrefix = "TPMSSOAPServerUser.Export UserID = ";
constexpr const char* RemoveLogPrefix = "TPMSSOAPServerUser.Remove UserID = ";

// Rows are split by whether the upper-cased name contains ".ZIP" and ordered by file, then
// cluster, so each file's clusters arrive in sequence; WriteStoredFile relies on this when it
// joins consecutive rows.
constexpr const char* StoredZipFiles =
    " SELECT *   FROM     directory d     JOIN fat f ON f.fileid = d.fileid AND f.formid = d.formid   WHERE     "
    "d.formid = :formid AND UPPER(d.filename) LIKE '%.ZIP%'   ORDER BY     f.fileid, f.clusterno ";
constexpr const char* OtherStoredFiles =
    " SELECT *   FROM     directory d     JOIN fat f ON f.fileid = d.fileid AND f.formid = d.formid   WHERE     "
    "d.formid = :formid AND UPPER(d.filename) NOT LIKE '%.ZIP%'   ORDER BY     f.fileid, f.clusterno ";
// Because localize is an inner join, a form without a matching localize row yields no row here,
// and Export then answers 17.
constexpr const char* ApplicationWithProcedure =
    "SELECT * FROM forms f JOIN patappl p ON p.applseqno = f.applseqno  JOIN localize l ON l.id_parent = "
    "p.formappl AND f.formtyp = l.formtyp WHERE formid = :formid";
constexpr const char* Application =
    " SELECT *  FROM forms f  JOIN patappl p ON f.applseqno = p.applseqno  WHERE f.formid = :formid ";

// Returns the query already open on its first row; callers test Eof before they read fields.
std::unique_ptr<TLocalQuery> OpenForForm(TPMSSOAPServerUser& session, const char* sql, int formId) {
    auto q = session.Database.NewQuery();
    q->SetSQL(sql);
    q->ParamByName("formid").SetAsInteger(formId);
    q->Open();
    return q;
}

// Letters and digits are tested by ASCII range, and the punctuation list is plain ASCII, so bytes
// above 127 are never kept.
bool IsExportNameChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    return std::string_view("!#$%&'()+,-.;[]^_{}~@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The result of std::remove is ignored, so a missing file is not an error.
void DeleteQuietly(const std::string& path) { std::remove(path.c_str()); }

// The first file of the folder matching the mask; empty for none.
std::string FirstFile(const std::string& folder, const std::string& mask) {
    // Sorting makes the pick follow name order rather than listing order; only the entry's file
    // name is kept and joined back onto the folder.
    TStringList files;
    ListFilesByMask(mask, folder, files);
    files.Sort();
    return files.Count() > 0 ? JoinPath(folder, ExtractFileName(files[0])) : std::string();
}

void CopyIfExists(const std::string& from, const std::string& to) {
    if (FileExists(from))
        CopyFileOver(from, to);
}

// The application row of the export or remove, or 17 for none, the trash or a hidden folder.
void CheckApplicationVisible(TPMSSOAPServerUser& session, TCustomLocalQuery& q) {
    // The query must already be open on the form's application row; only its first row is looked
    // at.
    if (q.Eof())
        throw EPMSException::Code(17);
    const int folder = q.FieldByName("folderid").AsInteger();
    if (folder == PMSTrashFolderId || !session.MayUseFolder(folder))
        throw EPMSException::Code(17);
}

// A form another session has open (an editor, or the send queue transmitting it) is neither
// exported nor removed under it: 37 with the holder, so the system asks again later. An export
// writes too: its mark lets a remove delete a sent application, and the package it reads is
// one state of the application, not a mix of two.
void RefuseFormHeldElsewhere(TPMSSOAPServerUser& session, int formId) {
    // A false result means the form is held; holder then carries the name, which is trimmed before
    // it goes into error 37.
    std::string holder;
    if (!session.Database.CheckFormLock(formId, holder))
        throw EPMSException::Code(37, {Trim(holder)});
}

// All of the form's stored files are extracted into the work folder and the first zip by name is
// taken, or 24 is answered when there is none. Side files with the same base name are copied next
// to its unpacked content under fixed names, and missing side files are skipped.
std::string SentExportZip(TPMSSOAPServerUser& session, int formId) {
    const std::string work = session.GetWorkDir();
    DBExtractAllFiles(session.Database, work, formId);
    const std::string zip = FirstFile(work, "*.zip");
    if (zip.empty())
        throw EPMSException::Code(24);
    const std::string unzip = work + "unzip/";
    ForceDirectories(unzip);
    // For example, for work/AB_0001.zip the file work/AB_0001.rpt is copied as unzip/receipt.dat.
    CopyIfExists(ChangeFileExt(zip, ".rpt"), unzip + "receipt.dat");
    for (const char* name : {"receipt.pdf", "receipt.xml", "xmit-receipt.xml"})
        CopyIfExists(work + name, unzip + name);
    CopyIfExists(ChangeFileExt(zip, ".sg1"), unzip + "header.dat");
    CopyIfExists(ChangeFileExt(zip, ".zg1"), unzip + "wasp.dat");
    // A signature side file that is itself a zip is also unpacked into the folder, within the
    // package limits.
    for (const char* ext : {".sg1", ".zg1"}) {
        const std::string signedFile = ChangeFileExt(zip, ext);
        if (FileExists(signedFile) && IsZipFile(signedFile))
            UnpackMissingEntries(signedFile, unzip, ReadPackageLimits());
    }
    // The extracted zip is deleted first, so ZipFolder writes a fresh file at the same path, and
    // that path is returned.
    DeleteQuietly(zip);
    ZipFolder(zip, unzip, "*");
    return zip;
}

// The zip is unpacked, internal.xml and every *_bo.xml are removed, and the rest is rezipped at
// the same path; a failed unpack answers 6.
std::string UnsentExportZip(TPMSSOAPServerUser& session, int formId) {
    const std::string zip = BuildExportZip(session, formId);
    const std::string unzip = session.GetWorkDir() + "unzip/";
    ForceDirectories(unzip);
    if (!UnpackMissingEntries(zip, unzip, ReadPackageLimits()))
        throw EPMSException::Code(6);
    DeleteQuietly(unzip + "internal.xml");
    DeleteFilesInFolder(unzip, "*_bo.xml");
    DeleteQuietly(zip);
    ZipFolder(zip, unzip, "*");
    return zip;
}

// Runs an action's database work in the edit transaction (started and committed here when none
// is active); on failure it is rolled back, and an error that is not a gateway error is logged
// with the action's prefix and answered with its failure code.
template <typename Body>
void InActionTransaction(TPMSSOAPServerUser& session, const char* logPrefix, int failureCode, Body body) {
    // own is true only when no transaction was active. A transaction opened by an outer caller is
    // therefore neither committed nor rolled back here, and its outcome stays with that caller.
    TLocalDataSet& db = session.Database;
    const bool own = !db.InTransaction();
    if (own)
        db.StartTransaction();
    try {
        body();
        if (own)
            db.Commit();
    } catch (const EPMSException&) {
        if (own)
            db.Rollback();
        throw;
    } catch (const std::exception& e) {
        if (own)
            db.Rollback();
        session.LogActionError(logPrefix, e.what());
        throw EPMSException::Code(failureCode);
    }
}

} // namespace

// Example: "AB 12/x" becomes "AB_12x", because the blank turns into "_" and "/" is not an allowed
// character.
std::string ExportNameOfReference(const std::string& reference) {
    std::string name;
    for (unsigned char c : reference) {
        if (c == ' ')
            name += '_';
        else if (IsExportNameChar(c))
            name += static_cast<char>(c);
    }
    return name;
}

std::string ExportZipName(TPMSSOAPServerUser& session, int formId) {
    auto q = OpenForForm(session, Application, formId);
    // A form without an application row answers 17 before any name is made.
    if (q->Eof())
        throw EPMSException::Code(17);
    std::string name = ExportNameOfReference(q->FieldByName("refno").AsString());
    q->Close();
    const std::string work = session.GetWorkDir();
    // work + name + "_0001.zip" stays below the path limit, and the name itself within a
    // file name's 255 bytes.
    const std::size_t room = MaxPMSExportPathLength - 10 > work.size() ? MaxPMSExportPathLength - 10 - work.size() : 0;
    // Example: a 30-byte work folder gives room = 256 - 10 - 30 = 216, so a 300-byte name is cut
    // to 216 bytes and the path with "_0001.zip" is 255 bytes. From a 246-byte folder upward, room
    // is 0 and the name is empty.
    if (name.size() > room)
        name.resize(room);
    if (name.size() > 245)
        name.resize(245);
    // The path is only returned, not created, so two calls before a write can both return the same
    // path; 6 is answered after 9999 taken paths.
    for (int counter = 1; counter <= MaxPMSExportZipCounter; ++counter) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "_%04d.zip", counter);
        const std::string path = work + name + suffix;
        if (!FileExists(path))
            return path;
    }
    throw EPMSException::Code(6);
}

void WriteStoredFile(TPMSSOAPServerUser& session, TCustomLocalQuery& files, const std::string& folder) {
    const std::string stored = Trim(files.FieldByName("filename").AsString());
    // A name is written only when it is non-empty and SafeFileComponent leaves it unchanged. An
    // unsafe name is logged, but its rows are still consumed, so the caller's loop moves past it.
    const bool safe = !stored.empty() && SafeFileComponent(stored) == stored;
    if (!safe)
        session.LogActionError(ExportLogPrefix, "stored file name skipped: " + stored);
    std::string bytes;
    // Rows are consumed while their trimmed name matches the first one case-insensitively, so each
    // call advances by exactly one file.
    for (; !files.Eof() && SameText(Trim(files.FieldByName("filename").AsString()), stored); files.Next())
        if (safe)
            bytes += files.FieldByName("clusterdata").AsString();
    if (!safe)
        return;
    // The file is opened in binary mode and overwritten if present. A failure to open, to write
    // every byte or to close raises EInOutError, which Export's transaction turns into 6.
    std::FILE* out = std::fopen(JoinPath(folder, stored).c_str(), "wb");
    if (!out)
        throw EInOutError("Cannot write the file \"" + JoinPath(folder, stored) + "\"");
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !written)
        throw EInOutError("Cannot write the file \"" + JoinPath(folder, stored) + "\"");
}

void RenameReceiptFiles(const std::string& folder) {
    const std::pair<const char*, const char*> renames[] = {
        {"*.rpt", "receipt.dat"}, {"*.sg1", "header.dat"}, {"*.zg1", "wasp.dat"}};
    for (const auto& [mask, name] : renames) {
        const std::string file = FirstFile(folder, mask);
        if (!file.empty())
            MoveFileTo(file, JoinPath(folder, name));
    }
}

// Stored files go into a per-form sub-folder, which the local cleanup object deletes on every
// exit, throws included; the zip is written beside that folder, so it survives.
std::string BuildExportZip(TPMSSOAPServerUser& session, int formId) {
    const std::string folder = session.GetWorkDir() + IntToStr(formId) + "/";
    ForceDirectories(folder);
    struct TRemove {
        std::string Folder;
        ~TRemove() { DeleteFolderTree(Folder, true); }
    } cleanup{folder};
    {
        // Only the first stored zip is read: WriteStoredFile consumes its clusters, its entries
        // are unpacked into the folder and the zip itself is removed. Further zip rows are not
        // read.
        auto zips = OpenForForm(session, StoredZipFiles, formId);
        if (!zips->Eof()) {
            const std::string name = Trim(zips->FieldByName("filename").AsString());
            WriteStoredFile(session, *zips, folder);
            const std::string zip = JoinPath(folder, name);
            if (FileExists(zip)) {
                if (!UnpackMissingEntries(zip, folder, ReadPackageLimits()))
                    throw EPMSException::Code(6);
                DeleteQuietly(zip);
            }
        }
    }
    // Each call consumes one file's rows, so the loop ends once every non-zip file has been
    // written.
    auto others = OpenForForm(session, OtherStoredFiles, formId);
    while (!others->Eof())
        WriteStoredFile(session, *others, folder);
    others->Close();
    // Renaming runs after both sources are written, so side files from either one end under their
    // fixed names.
    RenameReceiptFiles(folder);
    const std::string zip = ExportZipName(session, formId);
    if (!ZipFolder(zip, folder, "*"))
        throw EPMSException::Code(6);
    return zip;
}

void Export(TPMSSOAPServerUser& session) {
    // A negative id selects no single application, so the export answers 17 before any query runs.
    const int formId = session.Request.GetAction().ApplicationId;
    if (formId < 0)
        throw EPMSException::Code(17);
    auto q = OpenForForm(session, ApplicationWithProcedure, formId);
    CheckApplicationVisible(session, *q);
    // Status "C" takes the path that rebuilds from stored files; every other status builds from
    // BuildExportZip.
    const bool sent = Trim(q->FieldByName("appstatus").AsString()) == "C";
    q->Close();
    // The lock is checked after the visibility check, so an unknown or hidden form answers 17
    // rather than 37.
    RefuseFormHeldElsewhere(session, formId);
    InActionTransaction(session, ExportLogPrefix, 6, [&] {
        const std::string zip = sent ? SentExportZip(session, formId) : UnsentExportZip(session, formId);
        // The mark is written in the same transaction as the zip. A later failure rolls it back,
        // and Remove then still refuses a sent form.
        auto mark = session.Database.NewQuery();
        mark->SetSQL("UPDATE forms SET wasexported = 1 WHERE formid = :formid");
        mark->ParamByName("formid").SetAsInteger(formId);
        mark->ExecSQL();
        TStringList files;
        files.Add(zip);
        // The export zip becomes the only entry of the session's response zip.
        if (!ZipFiles(session.GetResponseZipName(), files))
            throw EPMSException::Code(6);
    });
    session.WriteMessageResponse("Export has been completed successfully");
}

void Remove(TPMSSOAPServerUser& session) {
    // Every check runs inside the transaction, so a refusal at any step rolls back a transaction
    // opened here.
    InActionTransaction(session, RemoveLogPrefix, 4, [&] {
        const int formId = session.Request.GetAction().ApplicationId;
        if (formId < 0)
            throw EPMSException::Code(17);
        // A sent ("C") application whose wasexported is null or 0 answers 46 and is kept;
        // applications that are not sent need no export first.
        auto unexported = session.Database.NewQuery();
        unexported->SetSQL(" SELECT *  FROM forms f  JOIN patappl p ON f.applseqno = p.applseqno  WHERE    "
                           "f.formid = :formid    AND ((f.wasexported IS NULL) or (f.wasexported = 0))    AND "
                           "p.appstatus = 'C' ");
        unexported->ParamByName("formid").SetAsInteger(formId);
        unexported->Open();
        if (!unexported->Eof())
            throw EPMSException::Code(46);
        unexported->Close();
        // Rights are checked on the application rows before visibility and locks.
        auto rows = OpenForForm(session, Application, formId);
        session.CheckRightsForRows(*rows);
        rows->Close();
        auto q = OpenForForm(session, Application, formId);
        CheckApplicationVisible(session, *q);
        const int applSeqNo = q->FieldByName("applseqno").AsInteger();
        q->Close();
        RefuseFormHeldElsewhere(session, formId);
        // A false result answers 4, and the gateway-error branch then rolls back a transaction
        // opened here.
        if (!DeleteApplForm(session, applSeqNo))
            throw EPMSException::Code(4);
    });
    session.WriteMessageResponse("Removing has been completed successfully");
}

} // namespace eqir
