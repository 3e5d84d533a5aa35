#pragma once
/// One application as an export package: built in the session's package folder from its
/// stored files and rows, then copied to a client folder, zipped for the client, or zipped
/// for the server only. Also the progress dialog the export run and the restore drive.

#include <cstdint>
#include <string>

namespace eqir {

class TServerUser;
class TUser;

/// The completion event of each package of an export run.
inline constexpr const char* ExportStateEvent = "FormExportXmlGetState";
/// Names inside a package.
inline constexpr const char* FormStreamFileName = "Form.ezf";
inline constexpr const char* ReceiptCopyName = "receipt.dat";
inline constexpr const char* HeaderCopyName = "header.dat";
inline constexpr const char* DataCopyName = "wasp.dat";

/// True when the application has no row or its form type is installed in a recent build.
bool FormTypeIsRecentBuild(TUser& user, std::int32_t formId);
/// FormAppl of the application; -1 when it has no row.
std::int32_t GetFormAppl(TUser& user, std::int32_t formId);
/// The application's status text; empty when it has no row.
std::string GetApplicationStatus(TUser& user, std::int32_t formId);
/// The first letter of the status and the attachment count; false when there is no row.
bool GetStatusAndAttachCount(TUser& user, std::int32_t formId, char& status,
                             std::int32_t& attachCount);
/// Writes the status letter and attachment count into the package's "internal.xml".
void StampInternalXml(TUser& user, const std::string& file, std::int32_t formId);
/// Writes the export record "Form.210"; nothing when the application has no row.
void WriteForm210(TUser& user, const std::string& file, std::int32_t formId);
/// Whether a stored file travels as a document: its upper-cased extension is found in
/// ".. .PDF.XML.JPG.TIF" after the third character (so ".P" counts, ".ZIP" does not).
bool IsExportDocument(const std::string& fileName);

/// Builds the package of one application in `packageFolder` and hands it to the delivery the
/// target names: a client folder (ending with "\"), a client zip file, or (empty) the server
/// package file only. On failure the completion event, when given, is called back with
/// "<|>0". True when the package was built and, for a zip delivery, written.
bool BuildExportPackage(TUser& user, const std::string& target, const std::string& dbFolder,
                        const std::string& completionEvent, std::int32_t formId,
                        const std::string& serverPackageFile, const std::string& packageFolder);
/// BuildExportPackage in the session's folders; an error while building counts as a failed
/// package (logged, reported through the completion event).
bool ExportFormToFile(TUser& user, const std::string& target, std::int32_t formId,
                      const std::string& completionEvent);

/// Makes the client's progress dialog "FormGauge" (shown when asked).
void OpenExportGauge(TServerUser& session, bool show);
/// Sets its progress, maximum and events and runs it.
void RunExportGauge(TServerUser& session, std::int32_t progress, const std::string& onMaxValue,
                    const std::string& onProgress, std::int32_t maxValue);
/// Hides and frees it.
void CloseExportGauge(TServerUser& session);

/// Removes everything inside the folder (links are removed, never followed) and makes sure
/// the folder exists.
void EmptyFolder(const std::string& folder);

} // namespace eqir
