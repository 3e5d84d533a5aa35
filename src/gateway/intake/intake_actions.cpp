/*
 * Runs the validate, preview and import actions on a request's uploaded package. StagePackage
 * reads the package's signatures from its package-data.xml and runs an optional signature check.
 * It then copies the package into the work folder's "Import", renames it, and has ValidatePackage
 * turn it into a draft with the edit transaction released. Finally it reads that draft back by the
 * package's SHA-1 digest. PreviewPDF and Import first delete an older draft of the same digest,
 * then stage, then either render and zip PDFs or set the draft's status and folder. On any
 * exception they roll back, delete the new draft through NewDraftOf and re-raise through RaiseAs.
 */
#include "gateway/intake/intake_actions.h"

#include "data/local_query.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "foundation/sha1.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/documents/pms_input.h"
#include "gateway/formapp/form_app_run.h"
#include "gateway/intake/package_check.h"
#include "gateway/package/pms_package.h"
#include "gateway/session/pms_session.h"
#include "gateway/signing/pms_signing.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <cstdio>
#include <filesystem>

namespace eqir {

namespace {

// Each action passes its own prefix to LogActionError and RaiseAs, so logged failures name the
// action.
constexpr const char* ValidateLogPrefix = "TPMSSOAPServerUser.Validate UserID = ";
constexpr const char* PreviewLogPrefix = "TPMSSOAPServerUser.PreviewPDF UserID = ";
constexpr const char* ImportLogPrefix = "TPMSSOAPServerUser.Import UserID = ";
constexpr const char* PackageDataName = "package-data.xml";
// Passed as the folder argument of the form application run; DefaultImportFolder is the fallback
// when the request's folder resolves to nothing.
constexpr const char* DraftFolderId = "50003";
constexpr int DefaultImportFolder = 50003;
// Import states of a request.
constexpr int ImportDraft = 1;
// ImportInto picks its checks and resulting status by these values; any other state is refused
// with code 48.
constexpr int ImportReadyToSign = 2;
constexpr int ImportReadyToSend = 3;

// A validated draft of the database.
struct TDraft {
    // -1 means no draft was found; callers test FormId < 0.
    int FormId = -1;
    int ApplSeqNo = -1;
    // Import measures freshness from this date plus the session's ValidTerm.
    TDateTime LastSaved = 0;
    // True when the row's formappl equals CorbaFormAppLocalize.
    bool Kind3 = false;
    // ImportInto refuses ready-to-sign when this is nonzero and ready-to-send when it is positive.
    int Red = 0;
};

// The newest validated draft of the package's digest, as FindValidatedDraft finds it, read in
// the same statement; none for an empty digest.
TDraft ReadValidatedDraft(TLocalDataSet& db, const std::string& digest) {
    TDraft draft;
    if (digest.empty())
        return draft;
    auto q = db.NewQuery();
    // The select list is prefixed to the shared ValidatedDraftsOfDigest clause, so the row matches
    // the one FindValidatedDraft picks; only the first row is read.
    q->SetSQL(std::string("SELECT f.formid, f.applseqno, f.lastsaved, f.redvalidcount, p.formappl ") +
              ValidatedDraftsOfDigest);
    q->ParamByName("cryptohex").SetAsString(digest);
    q->Open();
    // No matching row leaves the default draft with FormId -1.
    if (q->Eof())
        return draft;
    draft.FormId = q->FieldByName("formid").AsInteger();
    draft.ApplSeqNo = q->FieldByName("applseqno").AsInteger();
    draft.LastSaved = q->FieldByName("lastsaved").AsDateTime();
    draft.Red = q->FieldByName("redvalidcount").AsInteger();
    draft.Kind3 = q->FieldByName("formappl").AsInteger() == CorbaFormAppLocalize;
    return draft;
}

TFormAppRunOptions RunOptions() {
    TFormAppRunOptions options;
    // Only the timeout is set; every other option keeps its default.
    options.Timeout = ReadFormAppTimeout();
    return options;
}

// Commits the work so far and goes on in a new edit transaction.
void CommitAndRestart(TLocalDataSet& db) {
    // Commits only when a transaction is open, but always starts one, so the caller continues
    // inside a transaction either way.
    if (db.InTransaction())
        db.Commit();
    db.StartTransaction();
}

// The sequence number of the request's new draft: the one staging found or, when the form
// application stored one and failed afterwards, the draft of the package's digest (an older
// one was deleted before staging, and the package lock keeps other requests of the same
// bytes out); -1 when there is none.
int NewDraftOf(TLocalDataSet& db, int applSeqNo, const std::string& digest) {
    // For example, staging that returned sequence number 12 yields 12. Before staging began, the
    // digest is passed empty, so the -1 passes through unchanged.
    if (applSeqNo > 0 || digest.empty())
        return applSeqNo;
    try {
        return ReadValidatedDraft(db, digest).ApplSeqNo;
    } catch (const std::exception&) {
        return -1;
    }
}

// Runs `body` with the connection's edit transaction committed and starts a new one after: the
// form application writes the draft's rows through its own connection and would wait on, or
// fail at, rows this one holds. A failure afterwards deletes the whole draft, so nothing half
// done stays.
template <typename Body>
void HandOver(TLocalDataSet& db, Body body) {
    // A transaction is restarted only when one was open before. If body throws, none is restarted;
    // the callers' handlers test InTransaction before rolling back.
    const bool open = db.InTransaction();
    if (open)
        db.Commit();
    body();
    if (open)
        db.StartTransaction();
}

// Deletes the work folder's files; its folders stay.
void EmptyWorkFiles(TPMSSOAPServerUser& session) {
    std::error_code ec;
    // With the error_code overloads an unreadable folder ends the loop quietly; only a regular
    // file that cannot be removed throws.
    for (const auto& entry : std::filesystem::directory_iterator(session.GetWorkDir(), ec))
        if (entry.is_regular_file(ec) && !std::filesystem::remove(entry.path(), ec))
            throw Exception("Can't delete file " + entry.path().string());
}

// The staged package renders its documents through the form application (kind 3).
void RenderByFormApplication(TPMSSOAPServerUser& session, const TStagedPackage& staged) {
    // The form application gets the staged name, so it works on the same file ValidatePackage
    // validated.
    RunFormApplication(session, GetPackageFormType(session), "-pmssign", "", staged.StagedName, DraftFolderId,
                       RunOptions());
}

// "package-data.xml" of the package alone into the work folder, under that exact name.
void UnpackPackageData(const std::string& packagePath, const std::string& work) {
    // An empty path is treated as a failed extraction, so both cases throw the same exception;
    // only PackageDataName is extracted.
    const TZipExtraction result = packagePath.empty()
                                      ? TZipExtraction{"no package", {}}
                                      : ExtractZipBounded(packagePath, work, UploadedPackageLimits(), PackageDataName);
    if (!result.Ok() || result.Files.empty())
        throw Exception(std::string("Can't unzip ") + PackageDataName + " to " + work);
    // When the entry was written under another name, it is renamed to PackageDataName. Paths are
    // joined by plain concatenation, so work must end with a separator.
    if (result.Files[0] != PackageDataName &&
        std::rename((work + result.Files[0]).c_str(), (work + PackageDataName).c_str()) != 0)
        throw Exception(std::string("Can't unzip ") + PackageDataName + " to " + work);
}

} // namespace

std::string RequestPackagePath(TPMSSOAPServerUser& session) {
    const std::string name = session.GetAttachmentName();
    // Without an attachment the path stays empty, and callers' FileExists checks then leave the
    // digest empty.
    return name.empty() ? std::string() : session.GetWorkDir() + name;
}

TStagedPackage StagePackage(TPMSSOAPServerUser& session, const std::string& packagePath,
                            const TSignaturesCheck& checkSignatures) {
    const std::string work = session.GetWorkDir();
    TStagedPackage staged;
    staged.ImportFolder = work + "Import";
    if (!ForceDirectories(staged.ImportFolder))
        throw EInOutError("Cannot create the folder " + staged.ImportFolder);
    UnpackPackageData(packagePath, work);
    // Fills SignaturesFile and FaxFiles as a side effect; the return value says whether the
    // package is signed.
    staged.Signed = CheckSignatoriesInPackageData(session, staged.SignaturesFile, staged.FaxFiles);
    // Runs before the package is copied or validated, so a refused signature state costs no form
    // application run.
    if (checkSignatures)
        checkSignatures(staged);
    if (std::remove((work + PackageDataName).c_str()) != 0)
        throw Exception("Can't delete file " + work + PackageDataName);

    // Hashed before the rename; the same bytes give the digest the draft is later looked up by.
    const std::string digest = SHA1FileHex(packagePath);
    const std::string folder = ExcludeTrailingSlash(work);
    // For example, work "x/job42/" gives folder "x/job42" and the staged name "x/job42/job42.zip".
    // A folder name shorter than 5 characters keeps the uploaded path.
    staged.StagedName = folder.size() < 5 ? packagePath : work + ExtractFileName(folder) + ".zip";
    // The copy in Import keeps the uploaded name; the rename is skipped when the staged name is
    // the uploaded path itself.
    if (!CopyFileOver(packagePath, JoinPath(staged.ImportFolder, ExtractFileName(packagePath))) ||
        (staged.StagedName != packagePath && std::rename(packagePath.c_str(), staged.StagedName.c_str()) != 0))
        throw Exception("Copy original zip file into import directory and rename zip file in the Temp dir is failed");

    HandOver(session.Database, [&] { ValidatePackage(session, staged.StagedName); });
    const std::string response = session.GetResponseFileName();
    // A response file present after validation is deleted; if it cannot be deleted, staging fails.
    if (FileExists(response) && std::remove(response.c_str()) != 0)
        throw Exception("Can't rewrite file " + response);
    // Read in the transaction HandOver restarted, after the form application committed its rows.
    const TDraft draft = ReadValidatedDraft(session.Database, digest);
    if (draft.FormId < 0)
        throw Exception("Application data is not found");
    session.Request.GetAction().ApplicationId = draft.FormId;
    staged.FormId = draft.FormId;
    staged.ApplSeqNo = draft.ApplSeqNo;
    staged.Kind3 = draft.Kind3;
    staged.Red = draft.Red;
    return staged;
}

void Validate(TPMSSOAPServerUser& session, const std::string& packagePath) {
    try {
        ValidatePackage(session, packagePath);
        const int formId = FindValidatedDraft(session.Database, SHA1FileHex(packagePath));
        ClearDraftData(session, formId < 0 ? 0 : formId);
    } catch (const std::exception&) {
        RaiseAs(session, ValidateLogPrefix, 1);
    }
}

void PreviewPDF(TPMSSOAPServerUser& session, const TPMSInformationWriter& information) {
    TLocalDataSet& db = session.Database;
    // The action opens and commits a transaction only when the caller has none; otherwise the
    // caller's transaction is used and left open.
    const bool own = !db.InTransaction();
    if (own)
        db.StartTransaction();
    int applSeqNo = -1;
    bool staging = false;
    const std::string package = RequestPackagePath(session);
    const std::string digest = FileExists(package) ? SHA1FileHex(package) : std::string();
    try {
        const TDraft old = ReadValidatedDraft(db, digest);
        // The older draft of the same bytes is deleted and committed before staging, so the digest
        // lookup afterwards can only find the new one.
        if (old.FormId >= 0) {
            DeleteApplForm(session, old.ApplSeqNo);
            CommitAndRestart(db);
        }
        // From here on, a failure lets NewDraftOf look up a draft stored under the digest even if
        // staging never returned.
        staging = true;
        const TStagedPackage staged = StagePackage(session, package);
        applSeqNo = staged.ApplSeqNo;
        // A blocking validation ends the action without an exception: the work is rolled back and
        // the new draft deleted.
        if (CheckBlockingValidations(session, false)) {
            // A refused preview keeps no draft: the refusal is written, the draft goes.
            if (db.InTransaction())
                db.Rollback();
            DeleteApplForm(session, applSeqNo);
            return;
        }
        if (staged.Signed) {
            ReplaceWorkFiles(session, staged.ImportFolder, package, staged.SignaturesFile);
            // Kind3 drafts are rendered and signed by the form application with the transaction
            // released; the work folder is then refilled from the stored package.
            if (staged.Kind3) {
                HandOver(db, [&] {
                    RenderByFormApplication(session, staged);
                    ApplySignaturesByFormApplication(session, staged.SignaturesFile);
                });
                EmptyWorkFiles(session);
                ExtractStoredPackage(session, staged.FormId);
            } else {
                TStringList outputs;
                MergeSignatories(session, staged.ApplSeqNo, staged.SignaturesFile, outputs);
            }
        } else {
            EmptyWorkFiles(session);
            ExtractStoredPackage(session, staged.FormId);
        }
        TStringList pdfs;
        // The PDFs are sorted before zipping; with no PDFs no zip is made and no error is raised.
        ListFilesByMask("*.pdf", session.GetWorkDir(), pdfs);
        pdfs.Sort();
        if (pdfs.Count() > 0 && !ZipFiles(session.GetResponseZipName(), pdfs))
            throw Exception("The documents could not be zipped into " + session.GetResponseZipName());
        try {
            // Called with true, so the information covers validated drafts; its failure is logged
            // and reported as code 1.
            information(session, true);
        } catch (const std::exception& e) {
            session.LogActionError(PreviewLogPrefix, e.what());
            throw EPMSException::Code(1);
        }
        ClearDraftData(session, staged.FormId);
        if (own && db.InTransaction())
            db.Commit();
    } catch (const std::exception&) {
        if (db.InTransaction())
            db.Rollback();
        // Without staging, the empty digest leaves cleanup to the recorded sequence number alone.
        DeleteApplForm(session, NewDraftOf(db, applSeqNo, staging ? digest : std::string()));
        RaiseAs(session, PreviewLogPrefix, 1);
    }
}

namespace {

// The status an import ends in, after the state's checks and work; empty for a draft the
// blocking validations refuse (the refusal document is written).
std::string ImportInto(TPMSSOAPServerUser& session, int state, const TStagedPackage& staged,
                       const std::string& package) {
    switch (state) {
    case ImportDraft:
        // Empty status signals the refusal to Import, which then rolls back and deletes the draft.
        return CheckBlockingValidations(session, true) ? std::string() : "F";
    case ImportReadyToSign:
        if (staged.Red != 0)
            throw EPMSException::Code(48, {std::string(PMSStateNames[ImportReadyToSign])});
        if (staged.Kind3)
            HandOver(session.Database, [&] { RenderByFormApplication(session, staged); });
        return "S";
    case ImportReadyToSend:
        if (staged.Kind3)
            HandOver(session.Database, [&] { RenderByFormApplication(session, staged); });
        if (staged.Red > 0)
            throw EPMSException::Code(48, {std::string(PMSStateNames[ImportReadyToSend])});
        ReplaceWorkFiles(session, staged.ImportFolder, package, staged.SignaturesFile);
        if (staged.Kind3)
            HandOver(session.Database, [&] {
                // Kind3 signatures are completed by the form application over its own connection,
                // hence the released transaction and the true flag.
                CompleteSignatures(session, staged.ApplSeqNo, staged.SignaturesFile, true, true, staged.FaxFiles);
            });
        else
            CompleteSignatures(session, staged.ApplSeqNo, staged.SignaturesFile, false, true, staged.FaxFiles);
        return "R";
    default:
        throw EPMSException::Code(48, {""});
    }
}

void SetImportedStatus(TPMSSOAPServerUser& session, int applSeqNo, const std::string& status) {
    // An empty folder id falls back to DefaultImportFolder; otherwise the id is converted with
    // StrToInt.
    const std::string folder = session.FindFolderId(session.Request.GetAction().Folder);
    auto update = session.Database.NewQuery();
    update->SetSQL("UPDATE patappl SET appstatus = :appstatus WHERE applseqno = :applseqno");
    update->ParamByName("appstatus").SetAsString(status);
    update->ParamByName("applseqno").SetAsInteger(applSeqNo);
    update->ExecSQL();
    // One query object is reused: the status update runs first, then the folder update, both keyed
    // by the same sequence number.
    update->SetSQL("UPDATE forms SET folderid = :folderid WHERE applseqno = :applseqno");
    update->ParamByName("folderid").SetAsInteger(folder.empty() ? DefaultImportFolder : StrToInt(folder));
    update->ParamByName("applseqno").SetAsInteger(applSeqNo);
    update->ExecSQL();
}

} // namespace

void Import(TPMSSOAPServerUser& session, const TPMSInformationWriter& information) {
    TLocalDataSet& db = session.Database;
    const bool own = !db.InTransaction();
    if (own)
        db.StartTransaction();
    const int state = session.Request.GetAction().ImportState;
    // Only these states need a fresh earlier validation of the same bytes; a draft import may
    // stage without one.
    const bool needsValidation = state == ImportReadyToSign || state == ImportReadyToSend;
    int applSeqNo = -1;
    bool staging = false;
    const std::string package = RequestPackagePath(session);
    const std::string digest = FileExists(package) ? SHA1FileHex(package) : std::string();
    try {
        const TDraft old = ReadValidatedDraft(db, digest);
        if (old.FormId >= 0) {
            // Whole days of the clock's date: the term's last day is still fresh.
            const TDateTime today = DateOf(LocalDateTime(session.Gateway.Clock.SystemNow()));
            // For example, LastSaved on day D and ValidTerm 30 stay fresh through day D+30,
            // whatever the time of day.
            const bool fresh = today <= DateOf(old.LastSaved) + session.ValidTerm;
            DeleteApplForm(session, old.ApplSeqNo);
            if (db.InTransaction())
                db.Commit();
            // The old draft is deleted and committed even when the stale check then refuses with
            // code 16; the transaction is not restarted before the throw.
            if (needsValidation && !fresh)
                throw EPMSException::Code(16);
            db.StartTransaction();
        } else if (needsValidation) {
            throw EPMSException::Code(14);
        }
        staging = true;
        // A signed package is refused (56) for draft or ready-to-sign, an unsigned one (55) for
        // ready-to-send.
        const TStagedPackage staged = StagePackage(session, package, [state](const TStagedPackage& s) {
            if ((state == ImportDraft || state == ImportReadyToSign) && s.Signed)
                throw EPMSException::Code(56);
            if (state == ImportReadyToSend && !s.Signed)
                throw EPMSException::Code(55);
        });
        applSeqNo = staged.ApplSeqNo;
        const std::string status = ImportInto(session, state, staged, package);
        if (status.empty()) {
            if (db.InTransaction())
                db.Rollback();
            DeleteApplForm(session, applSeqNo);
            return;
        }
        SetImportedStatus(session, applSeqNo, status);
        // Committed before the information is written. A failure there is still caught below,
        // where the new draft is deleted and code 7 is raised.
        if (own && db.InTransaction())
            db.Commit();
        try {
            information(session, false);
        } catch (const std::exception& e) {
            session.LogActionError(ImportLogPrefix, e.what());
            throw EPMSException::Code(7);
        }
    } catch (const std::exception&) {
        if (db.InTransaction())
            db.Rollback();
        DeleteApplForm(session, NewDraftOf(db, applSeqNo, staging ? digest : std::string()));
        RaiseAs(session, ImportLogPrefix, 7);
    }
}

void ValidateRequest(TPMSSOAPServerUser& session, const TPMSInformationWriter& information) {
    // The PDFPreview flag alone chooses the path; Validate receives the attachment's path, which
    // may be empty.
    if (session.Request.GetAction().PDFPreview)
        PreviewPDF(session, information);
    else
        Validate(session, RequestPackagePath(session));
}

} // namespace eqir
