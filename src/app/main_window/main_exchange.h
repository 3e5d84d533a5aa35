#pragma once
/// The main window's File menu: packages move in and out as files on the client's machine
/// (restore of a backup, XML export and import, a package saved on CD-R earlier). Each step
/// that needs a client dialog or a transfer ends with the client command naming the next
/// event; the main window's event table names the handlers.

#include "foundation/mini_zip.h"

#include <cstdint>
#include <string>

namespace eqir {

class TUser;

/// Builds the header document of a ".wad" data file from its "package-data.xml" (or first
/// "*-pkda.xml") in `folder`; written as `dataFile` with "-pkgh.xml". Answers its path, empty
/// when there is no usable data document.
std::string BuildWadHeader(const std::string& folder, const std::string& dataFile);
/// Sets the header's "wad-message-digest" to the SHA-1 of `dataFile` (upper-case hex pairs
/// joined by ":") and writes it back in UTF-8; false when either cannot be read or written.
bool StampWadDigest(const std::string& headerFile, const std::string& dataFile);

// ---- handlers ----
void OnRestoreForms(TUser& user);
void OnRestoreForms2(TUser& user);
void OnRestoreForms3(TUser& user);
void OnRestoreForms4(TUser& user);
void OnExportForms(TUser& user);
void OnExportXmlFile(TUser& user);
void OnExportXmlFile2(TUser& user);
void OnExportXmlFolder(TUser& user);
void OnExportXmlFolder2(TUser& user);
void OnExportXmlFiles(TUser& user);
void OnExportXmlFiles2(TUser& user);
void OnExportXmlFiles3(TUser& user);
void OnExportXmlFiles4(TUser& user);
void OnImportXmlFile(TUser& user);
void OnImportXmlFile2(TUser& user);
void OnImportXmlFile3(TUser& user);
void OnImportXmlFolder(TUser& user);
void OnImportXmlFolder2(TUser& user);
void OnImportXmlFolder3(TUser& user);
void OnImportXmlFolder4(TUser& user);
void OnCDRImport(TUser& user);
void OnCDRImport2(TUser& user);
void OnCDRImport3(TUser& user);
void OnCDRImport4(TUser& user);
void OnCDRImport5(TUser& user);
void OnCDRImport5Send(TUser& user);
void OnCDRImport6(TUser& user);

} // namespace eqir
