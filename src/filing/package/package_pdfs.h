#pragma once
/// The client's PDF list of a package: its documents with the names the applicant gave them.

#include <cstdint>
#include <string>

namespace eqir {

class TServerUser;
class TStringList;

/// Entries of the list that "internal.xml" names: "vro>|<path>|<applicant name>|<1".
void ApplyDocumentsInfoNames(const std::string& folder, TStringList& list);
/// Form key 1901 and 1902: entries named by the request's "check-list" get its descriptions.
void ApplyCheckListNames(std::int32_t formKey, const std::string& folder, TStringList& list);
/// Sends "Client._ViewPDFExt" = [the sorted list, one a line, with "||FirstPreview>|<" and
/// the text when given; the exit event].
void ShowPackagePdfs(TServerUser& session, std::int32_t formKey, const std::string& folder,
                     const std::string& firstPreview, const std::string& exitEvent);

} // namespace eqir
