#pragma once
/// The address book window "FMFrmAddrBook" (built-in template "FMAddressBook"): the contact
/// grid, the detail panel whose changes go into the edited contact, saving, reverting,
/// deleting, searching, and the CSV export and import started from its menu.

#include "server/session/server_form.h"

#include <cstdint>
#include <string>

namespace eqir {

class TServerUser;

/// The window's name and the template it is made from.
inline constexpr const char* AddressBookForm = "FMFrmAddrBook";
inline constexpr const char* AddressBookTemplate = "FMAddressBook";
/// The controls whose change events the detail panel takes over, in field-table order; the
/// last two are additional controls of the tab files.
inline constexpr const char* AddressFieldSenders =
    "edtLastName edtFirstName cmbTitle edtMiddle edtCompany edtDepartment edtPOBox edtBuilding "
    "memAddress edtDistrict edtPCode edtCity cmbCountry cmbCounty edtPhoneNo edtFaxNo edtEMail "
    "cmbNation cmbResid cmbCountryInc cmbStateInc CPF CNPJ";
/// The number of built-in field controls (indexes 0 to 20).
inline constexpr int AddressFieldControls = 21;

/// The window's handlers; one object serves every session, whose lists hold its state.
class TFormAddressBook : public TServerForm {
public:
    TFormAddressBook();

    static void OnCreate(TServerUser& session);
    static void OnDestroy(TServerUser& session);
    static void OnShow(TServerUser& session);
    static void OnClose(TServerUser& session);
    static void OnCloseQuery(TServerUser& session);
    static void OnCloseAnswer(TServerUser& session);
    static void OnKeyDown(TServerUser& session);
    static void RowClick(TServerUser& session);
    static void GridUpdate(TServerUser& session);
    static void FindChanged(TServerUser& session);
    static void FindClick(TServerUser& session);
    /// Every field change event and the additional controls' ones (INPUT "Sender").
    static void FieldChange(TServerUser& session);
    static void CanChange(TServerUser& session);
    static void SaveAll(TServerUser& session);
    static void RevertAll(TServerUser& session);
    static void ExportClick(TServerUser& session);
    static void ExportAnswer(TServerUser& session);
    static void ExportCopied(TServerUser& session);
    static void ImportClick(TServerUser& session);
    static void ImportFileChosen(TServerUser& session);
    static void ImportFileSent(TServerUser& session);
    static void ImportClosed(TServerUser& session);
    static void DeleteClick(TServerUser& session);
    static void DeleteAnswer(TServerUser& session);
    static void CloseClick(TServerUser& session);
    static void AddPerson(TServerUser& session);
    static void AddCompany(TServerUser& session);
    static void ResetFind(TServerUser& session);
    static void ToolbarClick(TServerUser& session);
    static void StatusBarClick(TServerUser& session);
    static void HelpClick(TServerUser& session);
    static void AboutClick(TServerUser& session);
};

/// The index of a sender in AddressFieldSenders, without regard to case; -1 when not there.
int AddressFieldIndex(const std::string& sender);

} // namespace eqir
