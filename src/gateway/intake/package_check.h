#pragma once
/// The check of a package a patent management system uploads: its unpacking, its file set,
/// the names and attachments it carries, and the form application's validation that leaves
/// a validated draft. Argument order: the session first, then the package.

#include "foundation/mini_zip.h"
#include "platform/string_list.h"

#include <string>

namespace eqir {

class TPMSSOAPServerUser;
class TXMLTag;

/// The bounds of unpacking an uploaded package: the package limits of the configuration.
TZipLimits UploadedPackageLimits();

/// Unpacks every entry of an uploaded package flattened into `folder`, within the package
/// limits of the configuration. Raises 67 with the stored name for an entry that is absolute,
/// has a drive or a ".." part, or whose name repeats another's (any case) once folders are
/// dropped: flattening would let one file replace another unseen. False when the archive
/// cannot be read, breaks a limit or an entry cannot be written.
bool UnpackUploadedPackage(const std::string& zip, const std::string& folder);

/// Adds the value of every "file" attribute of the element and of all its descendants.
void CollectReferencedFiles(const TXMLTag& element, TStringList& names);

/// The names, joined by ", ", of the package's files that neither the package's documents
/// name nor the package format allows. Unpacks into the work folder's "zip" (empty answer
/// when that fails); raises "zip is not found!" without the package, 45 without
/// "package-data.xml" or "pkgheader.xml", 66 for an unreadable "package-data.xml".
std::string CheckPackageContents(TPMSSOAPServerUser& session, const std::string& packagePath);

/// Deletes the validated drafts last saved before the start of the day the validation term
/// ago, each with all its forms and stored files.
void RemoveExpiredDrafts(TPMSSOAPServerUser& session);

/// Removes expired drafts, checks the package (58, 45, 66, 67, 68, 69, 51) and has its form
/// application validate it into a validated draft. Other failures are logged and raise 1.
void ValidatePackage(TPMSSOAPServerUser& session, const std::string& packagePath);

} // namespace eqir
