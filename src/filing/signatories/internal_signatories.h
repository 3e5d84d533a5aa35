#pragma once
/// The signatories section of "internal.xml": "group" (name) / "person" (name, employee_name,
/// legal) / "signatory" with one child element per field, and the placing of signatories from
/// a request document into it.

#include "filing/package/sign_person.h"

#include <string>
#include <string_view>

struct _xmlNode;

namespace eqir {

/// The stored kind of "internal.xml" once it holds the signatories: it is replaced with the
/// signed and rendered files.
inline constexpr int SignatoriesFileKind = 1005;

/// The position of `text` among the pieces of `separated` split at `separator` (compared
/// without regard to case); -1 when absent.
int IndexOfPiece(std::string_view text, std::string_view separated, std::string_view separator);
/// Appends one "signatory" element to the "person" element: name, type, appname, company,
/// bcompany, blegal, signature, place, file (bare name), capacity, date (today when none).
void WriteInternalSignatory(_xmlNode* person, const TSignPerson& record);
/// Places the records into the groups of the file's signatories section by their capacity,
/// each under the group's person "<outros>". True, and the file saved, when at least one
/// record found a group.
bool MergeSignatoriesIntoInternal(const std::string& internalFile, TSignPersonList& records);
/// Reads the signatories of the request document and merges them into the signatories file.
bool CopySignatoriesToForm(const std::string& internalFile, const std::string& requestFile);

} // namespace eqir
