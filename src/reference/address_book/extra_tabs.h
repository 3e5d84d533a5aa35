#pragma once
/// The address book's additional tabs: tab pages an installation describes in XML files listed
/// in the configuration's section "AddressBook", whose controls' texts are kept with a contact
/// as its national data ("<controls><name>text</name>...</controls>").

#include <string>
#include <string_view>

namespace eqir {

class TAddrDataList;

/// The configuration section that lists the tab files.
inline constexpr const char* ExtraTabsSection = "AddressBook";

/// The window's show: builds each listed tab that exists, has the client send the additional
/// texts with both save events, and hides the tab pages when the section lists nothing.
void ShowExtraTabs(TAddrDataList& list);
/// Creates one tab page with its controls on the client; raises when the file does not parse.
void BuildExtraTab(TAddrDataList& list, const std::string& fileName);
/// Empties every additional control, then shows the edited contact's stored national data.
void ShowNationalData(TAddrDataList& list);
/// The national data of the additional controls' texts as the save event brought them.
std::string CollectNationalData(TAddrDataList& list);
/// "<control>_OnChange" of an additional control (INPUT "Sender"): "CPF" and "CNPJ" keep
/// their digits only.
void ExtraControlChange(TAddrDataList& list);
/// Letters, digits and "_", not starting with a digit: the names that may become elements
/// and client objects.
bool IsControlName(std::string_view name);

} // namespace eqir
