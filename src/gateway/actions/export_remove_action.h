#pragma once
/// The export and remove actions: an application handed over as a zip and marked exported,
/// and an application deleted once it may be.

#include <string>

namespace eqir {

class TCustomLocalQuery;
class TPMSSOAPServerUser;

/// Work-folder paths stay below this length (the folder, a name, "_" + counter + ".zip").
inline constexpr std::size_t MaxPMSExportPathLength = 256;
/// Names made from one reference before the export gives up (6).
inline constexpr int MaxPMSExportZipCounter = 9999;

void Export(TPMSSOAPServerUser& session);
void Remove(TPMSSOAPServerUser& session);
/// The export zip of an application that is not sent, built in a sub-folder of the work folder.
std::string BuildExportZip(TPMSSOAPServerUser& session, int formId);
/// Writes the stored file of the query's current row (and its further clusters) into the
/// folder and moves past them. A stored name that is not one plain file name is skipped.
void WriteStoredFile(TPMSSOAPServerUser& session, TCustomLocalQuery& files, const std::string& folder);
/// In the folder: the first "*.rpt" becomes "receipt.dat", "*.sg1" "header.dat", "*.zg1" "wasp.dat".
void RenameReceiptFiles(const std::string& folder);
/// The file name part made from a reference: allowed characters kept, blanks as "_".
std::string ExportNameOfReference(const std::string& reference);
/// A free zip path in the work folder named after the application's reference (17, 6).
std::string ExportZipName(TPMSSOAPServerUser& session, int formId);

} // namespace eqir
