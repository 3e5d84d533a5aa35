#pragma once
/// What the gateway's actions do with validated drafts, the files stored with an application
/// and the session's work folder. Argument order: the session first, then what is worked on.

#include "data/local_data_set.h"
#include "foundation/mini_zip.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace eqir {

class TPMSSOAPServerUser;
class To3Application;

/// Unpacked megabytes a package may hold by default ("[PMS] MaxPackageMB"). Filing packages
/// are tens of MB and their documents are compressed already, so they unpack to about their
/// own size; this leaves them ten times that and matches the listener's largest request body,
/// while a small upload of zeros can no longer make every request write gigabytes.
inline constexpr int DefaultMaxPackageMB = 256;

/// Entries and unpacked bytes one package may hold ("[PMS] MaxPackageEntries",
/// "[PMS] MaxPackageMB"), each member and all together: the packages come from outside.
struct TPMSPackageLimits {
    int MaxEntries = 10000;
    std::int64_t MaxBytes = std::int64_t{DefaultMaxPackageMB} * 1024 * 1024;
};
/// The limits from the configuration file.
TPMSPackageLimits ReadPackageLimits();
/// The same limits for the zip wrapper's bounded extraction.
TZipLimits ZipLimitsOf(const TPMSPackageLimits& limits);

/// The name an entry is unpacked under (its folders dropped); empty for a folder entry; none
/// for a name that would leave the folder. The same rule as the zip wrapper's, so that the two
/// agree on which names collide.
std::optional<std::string> FlatEntryName(const std::string& stored);
/// The first stored name whose flattened name (without regard to case) an earlier entry
/// already has; empty when every file entry lands on a name of its own.
std::string CollidingEntryName(const TStringList& stored);

/// The first file of the folder matching the mask, in name order; empty when there is none.
std::string FirstFileIn(const std::string& folder, std::string_view mask);
/// FirstFileIn with "*.zip".
std::string FirstZipIn(const std::string& folder);

/// Runs `body` in the connection's edit transaction, starting and committing it when none is
/// active; a failure rolls back the transaction it started and passes on.
template <typename Body>
void InEditTransaction(TLocalDataSet& db, Body body) {
    const bool own = !db.InTransaction();
    if (own)
        db.StartTransaction();
    try {
        body();
        if (own)
            db.Commit();
    } catch (...) {
        if (own)
            db.Rollback();
        throw;
    }
}

/// The form type code in the work folder's "pkgheader.xml" (taken from the first zip of the
/// work folder when missing; raises "zip is not found!" without one); empty when the header
/// has another root or no code.
std::string GetPackageFormType(TPMSSOAPServerUser& session);
/// The form type code of `folder`'s "pkgheader.xml" as GetPackageFormType reads it, without
/// taking the header from a zip; empty without the file.
std::string PackageFormTypeIn(const std::string& folder);
/// The language id of the package: the "lang" of the header's root "pkgheader" (taken from
/// the first zip as GetPackageFormType does); 1 when there is none or it names no language.
int GetPackageLanguage(TPMSSOAPServerUser& session);
/// Empties a validated draft: its stored files (clusters and directory rows) and the columns
/// the import fills again; status, digest and date stay so the draft is found again.
void ClearDraftData(TPMSSOAPServerUser& session, int formId);
/// Deletes an application with all its forms and their stored files in one transaction; false
/// (logged, rolled back) on failure, nothing for numbers not above 0. Never raises.
bool DeleteApplForm(TPMSSOAPServerUser& session, int applSeqNo);
/// Extracts every stored file of the form into the work folder and unpacks the entries of the
/// first zip there that are not there yet; its path. Raises 24 when no zip came out.
std::string ExtractStoredPackage(TPMSSOAPServerUser& session, int formId);
/// Refreshes the work folder for an import: every file but `keepFile`'s name goes, the stored
/// package of the request's application is extracted again without its "package-data.xml",
/// and the entries of the request's package copy in `importFolder` that the folder lacks are
/// added. Raises "Can't delete file <path>" or "Can't unzip file <zip>/<entry> to <folder>".
void ReplaceWorkFiles(TPMSSOAPServerUser& session, const std::string& importFolder,
                      const std::string& packagePath, const std::string& keepFile);
/// The form data of an application as a tree; none unless exactly one is stored.
std::unique_ptr<To3Application> LoadFormDataTree(TPMSSOAPServerUser& session, int formId);
/// LoadFormDataTree of the request's application.
std::unique_ptr<To3Application> LoadFormObjectTree(TPMSSOAPServerUser& session);
/// True, after writing the refusal document, when a red GUI validation of the request's
/// application fired.
bool CheckBlockingValidations(TPMSSOAPServerUser& session, bool import);
/// The newest validated draft of a package digest (last saved, then form id); -1 for none.
int FindValidatedDraft(TLocalDataSet& database, const std::string& digest);
/// The rest of a statement selecting from the validated drafts' forms `f` and their
/// applications `p` of the digest ":cryptohex", newest first, as FindValidatedDraft finds them.
extern const char* const ValidatedDraftsOfDigest;
/// Unpacks the entries of a zip that are not in the folder yet, within the limits; false, with
/// nothing unpacked, when the zip breaks a limit or two entries flatten to one name, and false
/// when an entry cannot be unpacked.
bool UnpackMissingEntries(const std::string& zip, const std::string& folder,
                          const TPMSPackageLimits& limits);

} // namespace eqir
