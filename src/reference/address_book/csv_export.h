#pragma once
/// The address book's CSV export: the save dialog, the file of every contact with its roles,
/// and the English names of its country and region codes.

#include <cstdint>
#include <string>

namespace eqir {

class TAddrDataList;
class TRoleDataList;
class TUser;

/// Right to export the address book.
inline constexpr std::int32_t RightExportAddressBook = 20123;
/// The event the client sends when it has copied the exported file.
inline constexpr const char* ExportCopiedEvent = "FMFrmAddrBook_mniABExport3_OnClick";

/// The export command: "There is nothing to export." for an empty book, else the save dialog
/// whose answer is "FMFrmAddrBook_mniABExport2_OnClick".
void ExportStart(TAddrDataList& list);
/// The save dialog's answer (INPUT "ModalResult", "Files"): writes the file into the session's
/// work folder and has the client copy it. Needs the export right again.
void ExportContacts(TAddrDataList& list, const TRoleDataList& roles);
/// The header and one line per contact, as the file holds them.
std::string ExportText(TUser& session, const TRoleDataList& roles, char separator);
/// The value of a code in a code table's column, in English whatever the session's language.
std::string ExportLookup(TUser& session, const std::string& table, const std::string& column,
                         const std::string& code);

} // namespace eqir
