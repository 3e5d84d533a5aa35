#pragma once
/// The files of a filing package folder: fixed names, the package data document's list of
/// files, the completeness check and the cleaning of the folder. Names are compared without
/// regard to case; names read from the package's documents must be bare file names.

#include "platform/string_list.h"

#include <string>
#include <string_view>

namespace eqir {

inline constexpr const char* PackageDataName = "package-data.xml";
inline constexpr const char* PackageDataMask = "*-pkda.xml";
inline constexpr const char* PackageHeaderName = "pkgheader.xml";
inline constexpr const char* PackageHeaderMask = "*-pkgh.xml";
inline constexpr const char* InternalXmlName = "internal.xml";
inline constexpr const char* DataXmlName = "data.xml";
inline constexpr const char* ApplicationBodyName = "application-body.pdf";
inline constexpr const char* XmitReceiptName = "xmit-receipt.xml";
inline constexpr const char* ReceiptPdfName = "receipt.pdf";
/// The receipt files of the office's further filings of an application, stored beside its own
/// receipt ("filing<n>-receipt.pdf" ...): they stay with the package and are shown with it.
inline constexpr const char* FurtherReceiptPdfMask = "filing*-receipt.pdf";
inline constexpr const char* FurtherXmitReceiptMask = "filing*-xmit-receipt.xml";
/// The program's base name, whose "*.bin" working files stay with a package.
inline constexpr const char* ProgramBaseName = "eqir3-server";

/// The first file of the folder matching the mask (any case), in name order; empty when none.
std::string FirstFileMatching(const std::string& folder, std::string_view mask);
/// The path of `name` in the folder (any case) when it exists, else of the first file
/// matching the mask, else empty.
std::string FindPackageFile(const std::string& folder, const std::string& name,
                            std::string_view mask);
/// True for a name that may name a file of the package: one component, not "." or "..",
/// without "/", "\", NUL or other control characters.
bool IsBarePackageName(std::string_view name);

/// The files a package's data document names.
struct TPackageFiles {
    /// Bare names, each once, in document order; then "pkgheader.xml" and
    /// "package-data.xml" when "package-data.xml" itself exists.
    TStringList Names;
    /// A "file" attribute named no bare file: the package cannot be complete.
    bool Refused = false;
};

/// Reads the package data document ("package-data.xml", else the first "*-pkda.xml").
/// A refused name is dropped with a level-1 log line and marks the list refused.
TPackageFiles ReadPackageFiles(const std::string& folder);
/// The names of ReadPackageFiles.
TStringList PackageFileList(const std::string& folder);
/// True when the data document named only bare names and every one but "pkgheader.xml"
/// exists in the folder.
bool CheckPackageComplete(const std::string& folder);
/// Deletes every file of the folder outside the keep set: the package's files, the receipt
/// and body files, the transmission copies, form application 3's documents and the work
/// files, as the flags say.
void CleanPackageDir(const std::string& folder, bool keepWorkFiles, bool forExport,
                     bool keepTransmissionFiles, int formAppl);

} // namespace eqir
