/*
 * Bounds, unpacks and refreshes the packages a session works on, and keeps the drafts stored for
 * them in the database. Every unpacking first passes PackageZipAllowed: entry count, names that
 * flatten inside the folder without two landing on one name, and declared unpacked size, all
 * checked before any byte is written. The header readers take "pkgheader.xml" from the work
 * folder, or from its first zip, for the language and form type. ClearDraftData, DeleteApplForm
 * and FindValidatedDraft act on the form and application rows, while ExtractStoredPackage and
 * ReplaceWorkFiles rebuild the work folder from stored files and the uploaded copy.
 */
#include "gateway/package/pms_package.h"

#include "data/db_files.h"
#include "data/form_housekeeping.h"
#include "data/local_query.h"
#include "formobjects/application.h"
#include "formobjects/page.h"
#include "formobjects/validation.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "foundation/xml_simple.h"
#include "gateway/documents/pms_application.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/session/pms_session.h"
#include "multilang/language_table.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

namespace eqir {

namespace {

// The Directory file type by which LoadFormDataTree picks the form data file of a form.
constexpr int FormDataFileKind = 1003;

} // namespace

std::string FirstFileIn(const std::string& folder, std::string_view mask) {
    TStringList files;
    ListFilesByMask(mask, folder, files);
    files.Sort();
    // Sorting makes the answer the first by name; ExtractFileName drops whatever path the listing
    // carries, so the result is always rebuilt under `folder`.
    return files.Count() > 0 ? JoinPath(folder, ExtractFileName(files[0])) : std::string();
}

std::string FirstZipIn(const std::string& folder) { return FirstFileIn(folder, "*.zip"); }

TPMSPackageLimits ReadPackageLimits() {
    const TIniFile conf(GetConfFileName());
    TPMSPackageLimits limits;
    limits.MaxEntries = conf.ReadInteger("PMS", "MaxPackageEntries", limits.MaxEntries);
    // The setting is in megabytes and is widened to 64 bits before multiplying, so large settings
    // do not overflow int: 256 gives 268435456 bytes. A missing entry count keeps the struct's
    // default.
    limits.MaxBytes = std::int64_t{conf.ReadInteger("PMS", "MaxPackageMB", DefaultMaxPackageMB)} * 1024 * 1024;
    return limits;
}

TZipLimits ZipLimitsOf(const TPMSPackageLimits& limits) {
    TZipLimits zip;
    zip.MaxEntries = limits.MaxEntries;
    // One budget serves as both the per-entry and the total bound, so a single entry may use all
    // of it but no entry may go past it.
    zip.MaxEntryBytes = limits.MaxBytes;
    zip.MaxTotalBytes = limits.MaxBytes;
    return zip;
}

std::optional<std::string> FlatEntryName(const std::string& stored) {
    // Absolute names (leading slash or backslash) and, below, drive names such as "C:x" are
    // refused outright.
    if (stored.empty() || stored[0] == '/' || stored[0] == '\\')
        return std::nullopt;
    if (stored.size() >= 2 && stored[1] == ':' && std::isalpha(static_cast<unsigned char>(stored[0])))
        return std::nullopt;
    std::string part, last;
    // The walk splits at '/', '\\' and ':' and refuses any ".." part. For "docs/a.pdf" the answer
    // is "a.pdf"; for "docs/" it is empty (a folder entry); for "a/../b" it is none.
    for (std::size_t i = 0; i <= stored.size(); ++i) {
        // The extra '/' past the end flushes the final part, so a trailing ".." is caught and
        // `last` ends as that part.
        const char c = i < stored.size() ? stored[i] : '/';
        if (c == '/' || c == '\\' || c == ':') {
            if (part == "..")
                return std::nullopt;
            last = part;
            part.clear();
        } else {
            part += c;
        }
    }
    // A final "." counts as a folder entry, like a trailing separator.
    return last == "." ? std::string() : last;
}

std::string CollidingEntryName(const TStringList& stored) {
    std::set<std::string> seen;
    for (int i = 0; i < stored.Count(); ++i) {
        const auto flat = FlatEntryName(stored[i]);
        // Only names that flatten to a file count: refused names and folder entries are skipped.
        // For "a/Doc.pdf" then "b/doc.PDF", the second stored name is returned.
        if (flat && !flat->empty() && !seen.insert(LowerCase(*flat)).second)
            return stored[i];
    }
    return {};
}

namespace {

// Whether a zip from outside may be unpacked at all: entries, names that stay in the folder
// and land on names of their own, and the unpacked bytes its directory declares (the reader
// never inflates an entry past what it declares, so these bound what is written), all before
// a byte is written.
bool PackageZipAllowed(const std::string& zip, const TStringList& names, const TPMSPackageLimits& limits) {
    // Count and collisions come first, then refused names, then the declared size.
    if (names.Count() > limits.MaxEntries || !CollidingEntryName(names).empty())
        return false;
    for (int i = 0; i < names.Count(); ++i)
        if (!FlatEntryName(names[i]))
            return false;
    const std::int64_t size = ZipContentSize(zip);
    // A negative size from ZipContentSize is refused as well as one above MaxBytes.
    return size >= 0 && size <= limits.MaxBytes;
}

} // namespace

bool UnpackMissingEntries(const std::string& zip, const std::string& folder,
                          const TPMSPackageLimits& limits) {
    TStringList names;
    ListZip(zip, names);
    if (!PackageZipAllowed(zip, names, limits))
        return false;
    TMiniZip unzip;
    unzip.SetUnzipFileName(zip);
    for (int i = 0; i < names.Count(); ++i) {
        // Names have passed PackageZipAllowed, so the empty fallback is reached only for folder
        // entries.
        const std::string name = FlatEntryName(names[i]).value_or(std::string());
        // Files already in the folder are kept and not overwritten by the zip's copy.
        if (name.empty() || FileExists(JoinPath(folder, name)))
            continue;
        // Entries unpacked before a failing one stay in the folder.
        if (!unzip.UnzipFile(names[i], folder))
            return false;
    }
    return true;
}

namespace {

// The header file with its root "pkgheader" (exact case); none when it is not there or not
// such a document.
std::unique_ptr<TXMLSimpleDocument> ReadPackageHeader(const std::string& header) {
    if (!FileExists(header))
        return {};
    std::unique_ptr<TXMLSimpleDocument> doc;
    try {
        // A parse failure is treated as no header rather than passed on.
        doc = ParseXMLFile(header);
    } catch (const std::exception&) {
        return {};
    }
    if (!doc || !doc->Root || doc->Root->GetQName() != "pkgheader")
        return {};
    return doc;
}

// The work folder's "pkgheader.xml", taken from the first zip of the folder when missing.
std::unique_ptr<TXMLSimpleDocument> PackageHeader(TPMSSOAPServerUser& session) {
    const std::string work = session.GetWorkDir();
    const std::string header = work + "pkgheader.xml";
    if (!FileExists(header)) {
        const std::string zip = FirstZipIn(work);
        if (zip.empty())
            throw Exception("zip is not found!");
        // Only the header is taken, within the configured limits, and the result is not checked:
        // without the file, ReadPackageHeader answers none.
        ExtractZipBounded(zip, work, ZipLimitsOf(ReadPackageLimits()), "pkgheader.xml");
    }
    return ReadPackageHeader(header);
}

// The "formType" pair of the header's software message.
std::string HeaderFormType(const TXMLSimpleDocument& doc) {
    const TXMLTag* software = doc.Root->FindTag("application-software");
    const TXMLTag* message = software ? software->FindTag("software-message") : nullptr;
    if (!message)
        return {};
    TStringList pairs;
    pairs.Delimiter = ';';
    pairs.StrictDelimiter = true;
    // The message holds "name=value" pairs split only at ';' (StrictDelimiter keeps spaces inside
    // pairs). For "a=1; formType = F1 ;x" the trimmed name matches and "F1" is returned.
    pairs.SetDelimitedText(message->GetValue());
    for (int i = 0; i < pairs.Count(); ++i)
        if (Trim(pairs.Names(i)) == "formType")
            return Trim(pairs.ValueFromIndex(i));
    return {};
}

} // namespace

int GetPackageLanguage(TPMSSOAPServerUser& session) {
    const auto doc = PackageHeader(session);
    const std::string lang = doc ? Trim(doc->Root->GetAttribute("lang")) : std::string();
    // An empty or missing "lang" gives UnitextId; any other code is left to LanguageIdByCode.
    return lang.empty() ? UnitextId : LanguageIdByCode(lang);
}

std::string GetPackageFormType(TPMSSOAPServerUser& session) {
    const auto doc = PackageHeader(session);
    return doc ? HeaderFormType(*doc) : std::string();
}

std::string PackageFormTypeIn(const std::string& folder) {
    const auto doc = ReadPackageHeader(JoinPath(folder, "pkgheader.xml"));
    return doc ? HeaderFormType(*doc) : std::string();
}

void ClearDraftData(TPMSSOAPServerUser& session, int formId) {
    TLocalDataSet& db = session.Database;
    InEditTransaction(db, [&] {
        auto q = db.NewQuery();
        q->SetSQL(" SELECT *  FROM forms f  JOIN patappl p ON f.applseqno = p.applseqno  WHERE f.formid = :formid ");
        q->ParamByName("formid").SetAsInteger(formId);
        q->Open();
        // -1 when the form has no joined application; the patappl update below then targets that
        // number.
        const int applSeqNo = q->Eof() ? -1 : q->FieldByName("applseqno").AsInteger();
        q->Close();
        // The clusters go with their directory rows: new files of the draft are numbered from
        // its highest remaining file id and would join orphan clusters.
        DeleteFormTableRows(db, "FAT", formId);
        DeleteFormTableRows(db, "Directory", formId);
        auto update = db.NewQuery();
        update->SetSQL(" UPDATE patappl p  SET p.refno = NULL, p.applsubdate = NULL,    p.appkeywrd = NULL, "
                       "p.approute = NULL,    p.appdir = NULL, p.appstatusint = NULL  WHERE p.applseqno = :applseqno ");
        update->ParamByName("applseqno").SetAsInteger(applSeqNo);
        // The same query object is reused for the forms update. All steps share one transaction,
        // so when this call started it, a failure leaves nothing half cleared.
        update->ExecSQL();
        update->SetSQL("UPDATE forms SET applrecno = NULL, attachcount = NULL, codepage = NULL, description = NULL, "
                       "fillang = NULL, folderid = NULL, formvalid = NULL, fpuid = NULL, greenvalidcount = NULL, "
                       "persnamlegal = NULL, persnamqual = NULL, receipt = NULL, redvalidcount = NULL, retry = NULL, "
                       "sender = NULL, sentdate = NULL, signedby = NULL, fuid = NULL, version360 = NULL, "
                       "wasexported = NULL, yellowvalidcount = NULL WHERE formid = :formid");
        update->ParamByName("formid").SetAsInteger(formId);
        update->ExecSQL();
    });
}

bool DeleteApplForm(TPMSSOAPServerUser& session, int applSeqNo) {
    if (applSeqNo <= 0)
        return true;
    TLocalDataSet& db = session.Database;
    // Inside a caller's transaction the deletion joins it and leaves the commit to the caller.
    const bool own = !db.InTransaction();
    try {
        if (own)
            db.StartTransaction();
        // Every form of the application goes with its stored files, then the application.
        DeleteApplication(db, applSeqNo);
        if (own)
            db.Commit();
        return true;
    } catch (const std::exception& e) {
        session.LogActionError("TPMSSOAPServerUser.DeleteApplForm UserID = ", e.what());
        db.Rollback();
        return false;
    }
}

std::string ExtractStoredPackage(TPMSSOAPServerUser& session, int formId) {
    const std::string work = session.GetWorkDir();
    std::string zip;
    // A zip is looked for only when at least one stored file came out. A failed unpacking clears
    // the path, so it raises 24 like a missing zip.
    if (DBExtractAllFiles(session.Database, work, formId) > 0) {
        zip = FirstZipIn(work);
        if (!zip.empty() && !UnpackMissingEntries(zip, work, ReadPackageLimits()))
            zip.clear();
    }
    if (zip.empty())
        throw EPMSException::Code(24);
    return zip;
}

namespace {

// Deletes a file even when it is read-only; raises "Can't delete file <path>" on failure.
void DeleteWorkFile(const std::string& path) {
    std::error_code ec;
    // Write permission is added first so a read-only file can go; a failure there is ignored and
    // only the removal decides.
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ec);
    if (!std::filesystem::remove(path, ec) || ec)
        throw Exception("Can't delete file " + path);
}

} // namespace

void ReplaceWorkFiles(TPMSSOAPServerUser& session, const std::string& importFolder,
                      const std::string& packagePath, const std::string& keepFile) {
    const std::string work = session.GetWorkDir();
    const std::string keep = ExtractFileName(keepFile);
    std::error_code ec;
    // Only top-level files are deleted; subfolders stay, and `keepFile` is matched by its bare
    // name.
    for (const auto& entry : std::filesystem::directory_iterator(work, ec))
        if (!entry.is_directory(ec) && entry.path().filename().string() != keep)
            DeleteWorkFile(entry.path().string());
    // The returned path is not needed here; the call raises 24 when the stored package yields no
    // zip.
    ExtractStoredPackage(session, session.Request.GetAction().ApplicationId);
    // The loop below skips names already in the folder, so removing the stored "package-data.xml"
    // lets the uploaded copy's version be unpacked in its place.
    if (FileExists(work + "package-data.xml"))
        DeleteWorkFile(work + "package-data.xml");

    const std::string packageName = ExtractFileName(packagePath);
    const std::string copy = JoinPath(importFolder, packageName);
    TStringList names;
    ListZip(copy, names);
    auto failed = [&](const std::string& entry) {
        return Exception("Can't unzip file " + JoinPath(importFolder, packageName) + "/" + entry + " to " + work);
    };
    if (!PackageZipAllowed(copy, names, ReadPackageLimits()))
        throw failed(CollidingEntryName(names));
    TMiniZip unzip;
    unzip.SetUnzipFileName(copy);
    for (int i = 0; i < names.Count(); ++i) {
        // Names are flattened with ExtractFileName here, and any name SafeFileComponent would
        // change is logged and skipped rather than written.
        const std::string name = ExtractFileName(names[i]);
        if (name.empty() || FileExists(work + name))
            continue;
        if (SafeFileComponent(name) != name) {
            session.LogActionError("TPMSSOAPServerUser.ReplaceWorkFiles UserID = ",
                                   "entry skipped, not a plain file name: " + names[i]);
            continue;
        }
        if (!unzip.UnzipFile(names[i], work))
            throw failed(names[i]);
    }
}

std::unique_ptr<To3Application> LoadFormDataTree(TPMSSOAPServerUser& session, int formId) {
    // Only one form data file gives a tree; it is read from a file of the request's own, so
    // an information request makes no folder.
    auto q = session.Database.NewQuery();
    q->SetSQL("SELECT FileID FROM Directory WHERE FormID = :FormID AND FileType = :FileType ORDER BY FileID");
    q->ParamByName("FormID").SetAsInteger(formId);
    q->ParamByName("FileType").SetAsInteger(FormDataFileKind);
    q->Open();
    std::vector<int> files;
    // At most two ids are read, enough to tell one stored form data file from several.
    for (; !q->Eof() && files.size() < 2; q->Next())
        files.push_back(q->Fields(0).AsInteger());
    q->Close();
    if (files.size() != 1)
        return nullptr;
    const std::string file = session.GetLooseFileName("formdata-" + std::to_string(files[0]) + ".xml");
    std::unique_ptr<To3Application> tree;
    if (DBExtractFile(session.Database, file, formId, files[0], false)) {
        tree = std::make_unique<To3Application>();
        std::string error;
        // The load error text is not examined; the tree is returned as loaded.
        tree->LoadFromXmlFile(file, false, error);
    }
    // The loose file is removed whether or not the extraction worked.
    std::remove(file.c_str());
    return tree;
}

std::unique_ptr<To3Application> LoadFormObjectTree(TPMSSOAPServerUser& session) {
    return LoadFormDataTree(session, session.Request.GetAction().ApplicationId);
}

bool CheckBlockingValidations(TPMSSOAPServerUser& session, bool import) {
    std::unique_ptr<To3Application> tree = LoadFormObjectTree(session);
    // Without exactly one form data tree nothing blocks and no refusal is written.
    if (!tree)
        return false;
    TPMSValidationInfo blocking;
    CollectPMSValidationMessages(*tree, blocking, true);
    if (blocking.Count() == 0)
        return false;
    const int id = session.Request.GetAction().ApplicationId;
    // The import flag picks the import refusal writer; otherwise the preview refusal is written.
    const auto write = import ? WritePMSImportDeniedResponse : WritePMSPreviewDeniedResponse;
    write(session.Database, tree.get(), id, session.Request.Mode, session.GetResponseFileName(),
          session.Request.Language);
    return true;
}

// Several drafts of one package: the newest counts, never a stale one.
const char* const ValidatedDraftsOfDigest =
    "FROM forms f JOIN patappl p ON p.applseqno = f.applseqno WHERE f.cryptohex = :cryptohex AND "
    "p.appstatus = 'V' ORDER BY f.lastsaved DESC, f.formid DESC";

int FindValidatedDraft(TLocalDataSet& database, const std::string& digest) {
    auto q = database.NewQuery();
    q->SetSQL(std::string("SELECT f.formid ") + ValidatedDraftsOfDigest);
    q->ParamByName("cryptohex").SetAsString(digest);
    q->Open();
    // Only the first row of the ordered statement is read: the latest lastsaved, and on a tie the
    // higher form id.
    return q->Eof() ? -1 : q->FieldByName("formid").AsInteger();
}

} // namespace eqir
