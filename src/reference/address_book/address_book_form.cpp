/*
 * Drives the address book window for one session: each client event name registered in the
 * constructor maps to a static handler, and every handler reaches the session's address and role
 * lists through BookOf or ListOf, returning early when the lists are absent. RowClick loads the
 * selected contact into the detail panel with CanChange turned off, and the client then calls
 * CanChange back so that later edits reach FieldChange, which writes them into the edited contact.
 * Questions and dialogs run in steps: one handler shows a message or dialog naming the event of
 * the next step, which later reads the client's ModalResult. Import runs ImportClick,
 * ImportFileChosen, ImportFileSent and ImportClosed in that order.
 */
#include "reference/address_book/address_book_form.h"

#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "foundation/config.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "reference/address_book/address_book_state.h"
#include "reference/address_book/csv_export.h"
#include "reference/address_book/csv_import.h"
#include "reference/address_book/extra_tabs.h"
#include "server/session/client_commands.h"

#include <array>
#include <optional>
#include <sstream>
#include <vector>

namespace eqir {

namespace {

// Sent back by the client after RowClick's outputs; it re-enables field changes through CanChange.
constexpr const char* CanChangeEvent = "FMFrmAddrBook_CanChange";
constexpr const char* CloseAnswerEvent = "FMFrmAddrBook_OnCloseQuery2";
constexpr const char* ExportAnswerEvent = "FMFrmAddrBook_mniABExport2_OnClick";
constexpr const char* ImportChosenEvent = "FMFrmAddrBook_mniABImport1_OnClick";
constexpr const char* ImportSentEvent = "FMFrmAddrBook_mniABImport2_OnClick";
constexpr const char* ImportClosedEvent = "FMFrmAddrBook_mniABImport3_OnClick";
constexpr const char* DeleteAnswerEvent = "FMFrmAddrBook_spbDelete2_OnClick";
constexpr const char* ImportDialog = "OpenDialogImportAddressBook";
// Indexes in the field table of the country and country-of-incorporation controls; changing either
// one resets the region or state list that depends on it.
constexpr int CountryIndex = 12, CountryIncIndex = 19;

// Yields the book only when its address list exists, so callers may dereference AddrList without
// checking it again.
TAddressBookState* BookOf(TServerUser& session) {
    TAddressBookState* book = AddressBookOf(session);
    return book && book->AddrList ? book : nullptr;
}

TAddrDataList* ListOf(TServerUser& session) {
    TAddressBookState* book = BookOf(session);
    return book ? book->AddrList.get() : nullptr;
}

void BookOut(TServerUser& session, const std::string& name, Variant value) {
    session.AddOutput(name, std::move(value));
}

Variant BookText(const std::string& value) {
    return Variant(value);
}

std::optional<std::int32_t> BookInputNumber(TServerUser& session, const std::string& name) {
    return TryStrToInt(Trim(session.GetInputStr(name)));
}

/// The field of the edited contact a field control writes; null for the additional controls.
std::string* FieldOf(TPerson& c, int index) {
    // For a legal person, indexes 0 and 4 swap targets: edtLastName writes NationalLastName and
    // edtCompany writes LastName, matching what RowClick shows in those controls.
    const bool legal = c.NameType == LegalPerson;
    switch (index) {
    case 0:
        return legal ? &c.NationalLastName : &c.LastName;
    case 1:
        return &c.FirstName;
    case 2:
        return &c.Title;
    case 3:
        return &c.MiddleName;
    case 4:
        return legal ? &c.LastName : &c.NationalLastName;
    case 5:
        return &c.NationalFirstName;
    case 6:
        return &c.AddressLine1;
    case 7:
        return &c.AddressLine2;
    case 8:
        return &c.Street;
    case 9:
        return &c.District;
    case 10:
        return &c.PostalCode;
    case 11:
        return &c.City;
    case 12:
        return &c.Country;
    case 13:
        return &c.Region;
    case 14:
        return &c.Phone;
    case 15:
        return &c.Fax;
    case 16:
        return &c.EMail;
    case 17:
        return &c.Nationality;
    case 18:
        return &c.Residence;
    case 19:
        return &c.CountryOfIncorporation;
    case 20:
        return &c.StateOfIncorporation;
    default:
        return nullptr;
    }
}

// Combo boxes for country, nationality, residence and country of incorporation, whose value
// FieldChange reads from ".Code" rather than ".Text".
bool IsCodeField(int index) { return index == 12 || index == 17 || index == 18 || index == 19; }
// Postal code, phone and fax, which FieldChange strips down to digits.
bool IsDigitsField(int index) { return index == 10 || index == 14 || index == 15; }

/// Both rights of the import, asked in order; the second only when the first is held.
bool BookImportAllowed(TUser& session) {
    // Checked again at each import step, because each step arrives as a separate client event.
    return session.CheckRight(RightImportAddressBook, true) &&
           session.CheckRight(RightCreateContact, true);
}

void CloseWindow(TServerUser& session) {
    BookOut(session, "FMFrmAddrBook._Close", BookText(""));
}

// Flips the menu item's check and sets the panel's visibility to the new state; for example, a
// checked item becomes unchecked and its panel is hidden.
void BookToggleBar(TServerUser& session, const std::string& item, const std::string& panel) {
    const bool checked = session.GetInputBool(item + ".Checked");
    BookOut(session, item + ".Checked", Variant(!checked));
    BookOut(session, panel + ".Visible", Variant(!checked));
}

void AddContactOfKind(TServerUser& session, std::int32_t kind) {
    if (TAddrDataList* list = ListOf(session); list && HasRight(*list, RightCreateContact, true))
        list->AddContact(kind);
}

/// The names of AddressFieldSenders, in order.
const std::vector<std::string>& FieldSenders() {
    // Split on whitespace once, on first use, and then shared; an index into this list is the
    // index FieldOf and FieldChange use.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        std::istringstream words(AddressFieldSenders);
        for (std::string word; words >> word;)
            list.push_back(word);
        return list;
    }();
    return names;
}

} // namespace

// A linear search in which the first case-insensitive match wins; FieldChange also sees the -1
// this returns for an unknown sender.
int AddressFieldIndex(const std::string& sender) {
    const std::vector<std::string>& names = FieldSenders();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (SameText(names[i], sender))
            return static_cast<int>(i);
    return -1;
}

TFormAddressBook::TFormAddressBook() {
    const std::string f = "FMFrmAddrBook_";
    RegisterHandler(f + "OnCreate", &OnCreate);
    RegisterHandler(f + "OnDestroy", &OnDestroy);
    RegisterHandler(f + "OnShow", &OnShow);
    RegisterHandler(f + "OnClose", &OnClose);
    RegisterHandler(f + "OnCloseQuery", &OnCloseQuery);
    // Steps are the answers to questions and dialogs. The export and delete answers carry the
    // right they act under, while the others pass 0.
    RegisterStep(CloseAnswerEvent, 0, &OnCloseAnswer);
    RegisterHandler(f + "OnKeyDown", &OnKeyDown);
    RegisterHandler(f + "ddgAddr_OnDLClick", &RowClick);
    RegisterHandler(f + "ddgAddr_Update", &GridUpdate);
    RegisterHandler(f + "edtABFind_OnChange", &FindChanged);
    RegisterHandler(f + "spbFind_OnClick", &FindClick);
    const std::vector<std::string>& fields = FieldSenders();
    // Only the first AddressFieldControls names get handlers here, leaving out CPF and CNPJ, yet
    // FieldChange routes any sender at or past that index to ExtraControlChange.
    for (int i = 0; i < AddressFieldControls; ++i)
        RegisterHandler(f + fields[static_cast<std::size_t>(i)] + "_OnChange", &FieldChange);
    RegisterHandler(CanChangeEvent, &CanChange);
    RegisterHandler(f + "spbSaveAll_OnClick", &SaveAll);
    RegisterHandler(f + "mniSaveAll_OnClick", &SaveAll);
    RegisterHandler(f + "spbRevertAll_OnClick", &RevertAll);
    RegisterHandler(f + "mniRevertAll_OnClick", &RevertAll);
    RegisterHandler(f + "mniRevert_OnClick", &RevertAll);
    RegisterHandler(f + "mniABExport_OnClick", &ExportClick);
    RegisterStep(ExportAnswerEvent, RightExportAddressBook, &ExportAnswer);
    RegisterStep(ExportCopiedEvent, 0, &ExportCopied);
    RegisterHandler(f + "mniABImport_OnClick", &ImportClick);
    RegisterStep(ImportChosenEvent, 0, &ImportFileChosen);
    RegisterStep(ImportSentEvent, 0, &ImportFileSent);
    RegisterStep(ImportClosedEvent, 0, &ImportClosed);
    RegisterHandler(f + "spbDelete_OnClick", &DeleteClick);
    RegisterStep(DeleteAnswerEvent, RightDeleteContact, &DeleteAnswer);
    RegisterHandler(f + "spbFromAddressBook_OnClick", &CloseClick);
    RegisterHandler(f + "mniExit_OnClick", &CloseClick);
    RegisterHandler(f + "mniAddPerson_OnClick", &AddPerson);
    RegisterHandler(f + "mniNewPerson_OnClick", &AddPerson);
    RegisterHandler(f + "mniAddCompany_OnClick", &AddCompany);
    RegisterHandler(f + "mniNewCompany_OnClick", &AddCompany);
    RegisterHandler(f + "mniReset_OnClick", &ResetFind);
    RegisterHandler(f + "mniABToolbar_OnClick", &ToolbarClick);
    RegisterHandler(f + "mniStatusBar_OnClick", &StatusBarClick);
    RegisterHandler(f + "mniAddrBookHelp_OnClick", &HelpClick);
    RegisterHandler(f + "spbHelp_OnClick", &HelpClick);
    RegisterHandler(f + "mniAboutAddrBook_OnClick", &AboutClick);
    // The roles' in-grid editing (the role list does the work).
    RegisterHandler(f + "Editor_OnChange", [](TServerUser& session) {
        if (TAddressBookState* book = BookOf(session); book && book->RoleList)
            book->RoleList->EditorChange();
    });
    RegisterHandler(f + "Editor_OnInvalidRegNo", [](TServerUser&) {});
    RegisterHandler(f + "colRoleDrawGrid_OnBeginEditorClick", [](TServerUser& session) {
        if (TAddressBookState* book = BookOf(session); book && book->RoleList)
            book->RoleList->BeginEdit();
    });
    RegisterHandler(f + "colRoleDrawGrid_OnEndEditorClick", [](TServerUser& session) {
        if (TAddressBookState* book = BookOf(session); book && book->RoleList)
            book->RoleList->EndEdit();
    });
    RegisterStep(f + "colRoleDrawGrid_OnDeleteClick", 0, [](TServerUser& session) {
        if (TAddressBookState* book = BookOf(session); book && book->RoleList)
            book->RoleList->DeleteRoleAnswer();
    });
}

void TFormAddressBook::OnCreate(TServerUser& session) {
    // Uses AddressBookOf rather than BookOf, because the lists do not exist yet;
    // CreateAddressLists frees any earlier ones first.
    TAddressBookState* book = AddressBookOf(session);
    if (!book)
        return;
    book->CreateAddressLists();
    BookOut(session, "FMFrmAddrBook.Position", Variant(2));
    // These keys match the codes OnKeyDown handles: 13, 46 and 65.
    BookOut(session, "FMFrmAddrBook._KeyFilter", BookText("Enter\r\nDelete\r\nCtrl+A"));
    BookOut(session, "tsRole.TabVisible", Variant(false));
    BookOut(session, "edtMiddle.Visible", Variant(false));
    BookOut(session, "lblMiddle.Visible", Variant(false));
}

void TFormAddressBook::OnDestroy(TServerUser& session) {
    if (TAddressBookState* book = AddressBookOf(session))
        book->FreeAddressLists();
}

void TFormAddressBook::OnShow(TServerUser& session) {
    TAddressBookState* book = BookOf(session);
    if (!book)
        return;
    TAddrDataList& list = *book->AddrList;
    TUser& user = book->Session;
    list.SetEditing(true);
    list.SetEditing(false);
    std::string status;
    // Without user management the status caption is sent empty.
    if (user.Options->UserManagement)
        status = FormatDictionaryText(
            user.DictionaryWord("FM3AddressBook.lblStatusLbl.Caption", "Logged in as %s"),
            {Variant(user.UserName)});
    BookOut(session, "lblStatusLbl.Caption", BookText(status));
    for (const auto& [button, glyph] : {std::pair{"spbRevertAll", "RevertAll"},
                                        {"spbSaveAll", "Save"},
                                        {"spbDelete", "Delete"},
                                        {"spbHelp", "Help"},
                                        {"spbAdd", "Add"}})
        BookOut(session, std::string(button) + ".Glyph", BookText(glyph));
    BookOut(session, "colRole.ButtonsPanelHeight", BookText("20"));
    for (const char* box : {"cmbTitle", "cmbCountry", "cmbCountryInc", "cmbStateInc", "cmbCounty",
                            "cmbNation", "cmbResid"})
        BookOut(session, std::string(box) + ".AutoHint", Variant(true));
    ShowExtraTabs(list);
    // One country list feeds all four country-type combo boxes.
    const std::string countries = CountryItems(user, "vroAddress");
    for (const char* box : {"cmbCountry", "cmbCountryInc", "cmbNation", "cmbResid"})
        BookOut(session, std::string(box) + ".ItemsString", BookText(countries));
    BookOut(session, "spbAdd.DropDownMenu", BookText("pmnAdd"));
    BookOut(session, "spbFind.Glyph", BookText("search_small"));
    // Item 0 is full name and item 1 is company; FindClick passes the chosen index to FindRow as
    // the field to search.
    BookOut(session, "cmbFind.ItemsString",
            BookText(user.DictionaryWord("LibConst.Const.20", "Full name") + "||" +
                     user.DictionaryWord("LibConst.Const.24", "Company")));
    BookOut(session, "cmbFind.ItemIndex", Variant(0));
    BookOut(session, "ddgAddr.DataList", BookText(AddrDataListName));
    BookOut(session, "FMFrmAddrBook._OverrideMenuEdit", BookText("1"));
    BookOut(session, "colRoleDrawGrid.OnBeginEditorClick",
            BookText("FMFrmAddrBook_colRoleDrawGrid_OnBeginEditorClick"));
    BookOut(session, "colRoleDrawGrid.OnEndEditorClick",
            BookText("FMFrmAddrBook_colRoleDrawGrid_OnEndEditorClick"));
    list.Refresh(false);
}

void TFormAddressBook::OnClose(TServerUser& session) {
    if (TAddrDataList* list = ListOf(session))
        list->Edited.Id = -4;
}

void TFormAddressBook::OnCloseQuery(TServerUser& session) {
    TAddrDataList* list = ListOf(session);
    // Nothing is asked when no edit is pending, so the close goes ahead.
    if (!list || !list->Editing)
        return;
    BookOut(session, "CanClose", Variant(false));
    session.ShowMessage("FM3AddressBook.ShowMessage.1", "Warning",
                        TranslateTitle | eqir::TranslateText, CloseAnswerEvent, "Yes,No,Cancel",
                        "0", "Do you wish to save changes?");
}

void TFormAddressBook::OnCloseAnswer(TServerUser& session) {
    TAddrDataList* list = ListOf(session);
    if (!list)
        return;
    // 0 saves and then closes, and 1 drops the changes and closes. Any other reply, including
    // Cancel or a missing or non-numeric value, leaves the window open, because an empty optional
    // never equals 0 or 1.
    const auto answer = BookInputNumber(session, "ModalResult");
    if (answer == 0) {
        SaveAll(session);
        // A save that failed keeps the window open with the changes.
        if (!list->Editing)
            CloseWindow(session);
    } else if (answer == 1) {
        list->SetEditing(false);
        CloseWindow(session);
    }
}

void TFormAddressBook::OnKeyDown(TServerUser& session) {
    const std::string control = session.GetInputStr("FMFrmAddrBook.ActiveControl.Name");
    const auto key = BookInputNumber(session, "Key");
    if (!key)
        return;
    const bool onGrid = SameText(control, AddrGridName);
    // Enter triggers a search from any control whose name contains "find" in any case. Delete and
    // the A key act only on the grid.
    if (*key == 13 && LowerCase(control).find("find") != std::string::npos)
        BookOut(session, "spbFind._Click", BookText(""));
    else if (*key == 46 && onGrid)
        BookOut(session, "spbDelete._Click", BookText(""));
    else if (*key == 65 && onGrid)
        BookOut(session, "ddgAddr._SelectAll", BookText(""));
}

void TFormAddressBook::RowClick(TServerUser& session) {
    TAddressBookState* book = BookOf(session);
    if (!book)
        return;
    TAddrDataList& list = *book->AddrList;
    TUser& user = book->Session;
    for (const char* item : {"spbAdd.Enabled", "mniAddPerson.Enabled", "mniAddCompany.Enabled",
                             "mniABImport.Enabled", "mniABExport.Enabled"})
        BookOut(session, item, Variant(true));
    const bool valid = list.SelectRow();
    // A row at or past ContactCount is a contact not yet stored. For example, with 5 contacts row
    // 5 is new, so the create right applies instead of the edit right.
    const bool stored = list.SelectedRow >= 0 && list.SelectedRow < list.ContactCount;
    const bool right = HasRight(list, stored ? RightEditContact : RightCreateContact, false);
    BookOut(session, "pnlAddr.Enabled", Variant(valid && right));
    BookOut(session, "tsRole.Enabled", Variant(valid && right));
    // Deleting needs only a valid row here; DeleteClick checks the delete right.
    BookOut(session, "spbDelete.Enabled", Variant(valid));
    BookOut(session, "mniDelete.Enabled", Variant(valid));
    // The values set below come back as change events: they are not changes of the user.
    list.CanChange = false;
    const TPerson& c = list.Edited;
    const bool legal = c.NameType == LegalPerson;
    if (legal) {
        BookOut(session, "edtLastName.Text", BookText(c.NationalLastName));
        BookOut(session, "edtFirstName.Text", BookText(c.FirstName));
        BookOut(session, "cmbTitle.Text", BookText(c.Title));
        BookOut(session, "edtCompany.Text", BookText(c.LastName));
    } else {
        BookOut(session, "edtFirstName.Text", BookText(c.FirstName));
        BookOut(session, "edtLastName.Text", BookText(c.LastName));
        BookOut(session, "cmbTitle.Text", BookText(c.Title));
        BookOut(session, "edtCompany.Text", BookText(c.NationalLastName));
    }
    const std::pair<const char*, const std::string*> values[] = {
        {"edtMiddle.Text", &c.MiddleName},
        {"edtDepartment.Text", &c.NationalFirstName},
        {"edtPOBox.Text", &c.AddressLine1},
        {"edtBuilding.Text", &c.AddressLine2},
        {"memAddress.Text", &c.Street},
        {"edtDistrict.Text", &c.District},
        {"edtPCode.Text", &c.PostalCode},
        {"edtCity.Text", &c.City},
        {"cmbCountry.Code", &c.Country},
        {"cmbCountryInc.Code", &c.CountryOfIncorporation},
        {"edtPhoneNo.Text", &c.Phone},
        {"edtFaxNo.Text", &c.Fax},
        {"edtEMail.Text", &c.EMail},
        {"cmbNation.Code", &c.Nationality},
        {"cmbResid.Code", &c.Residence}};
    for (const auto& [name, value] : values)
        BookOut(session, name, BookText(*value));
    // Personal-name fields and nationality are disabled for legal persons, while country of
    // incorporation is enabled only for them.
    for (const char* item : {"edtFirstName.Enabled", "edtLastName.Enabled", "edtMiddle.Enabled",
                             "cmbTitle.Enabled", "cmbNation.Enabled"})
        BookOut(session, item, Variant(!legal));
    BookOut(session, "lblResid.Caption",
            BookText(legal
                         ? user.DictionaryWord("FM3AddressBook.lblResid.Caption.2",
                                               "Principal place of business:")
                         : user.DictionaryWord("FM3AddressBook.lblResid.Caption.1", "Residence:")));
    BookOut(session, "cmbCountryInc.Enabled", Variant(legal));
    ShowRegionList(user, c);
    ShowStateIncList(user, c);
    if (book->RoleList)
        book->RoleList->RefreshRoles();
    ShowNationalData(list);
    // Placed last so that the client calls CanChange only after the values above have been applied
    // and their change events have been ignored.
    BookOut(session, "Client._Callback", BookText(CanChangeEvent));
}

void TFormAddressBook::GridUpdate(TServerUser& session) {
    if (TAddrDataList* list = ListOf(session))
        list->Refresh(false);
}

void TFormAddressBook::FindChanged(TServerUser& session) {
    // New search text makes the next search start again at the first row.
    if (TAddrDataList* list = ListOf(session))
        list->FindFrom = 0;
}

void TFormAddressBook::FindClick(TServerUser& session) {
    TAddrDataList* list = ListOf(session);
    if (!list)
        return;
    const std::string text = UpperCase(session.GetInputStr("edtABFind.Text"));
    const std::int32_t field = BookInputNumber(session, "cmbFind.ItemIndex").value_or(-1);
    // Nothing happens for empty text or when no search field is selected.
    if (text.empty() || field < 0)
        return;
    const std::int32_t count = list->ContactCount;
    // A found row moves the cursor there, and the next click starts at the row after it.
    const std::int32_t from = list->FindFrom < 0 ? 0 : list->FindFrom;
    const std::int32_t row = list->FindRow(text, field, from);
    if (row >= 0) {
        list->MoveTo(row);
        BookOut(session, "ddgAddr._Row", Variant(row));
        list->FindFrom = row + 1;
        return;
    }
    // The cursor ends where a walk over every row would have left it.
    if (count > 0)
        list->MoveTo((from + count - 1) % count);
    list->FindFrom = 0;
    session.ShowMessage("FM3AddressBook.ShowMessage.7", "Warning",
                        TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                        "No results matched");
}

void TFormAddressBook::FieldChange(TServerUser& session) {
    TAddressBookState* book = BookOf(session);
    // With CanChange off, the incoming event is an echo of RowClick's own output, not a user edit.
    if (!book || !book->AddrList->CanChange)
        return;
    TAddrDataList& list = *book->AddrList;
    const std::string sender = session.GetInputStr("Sender");
    const int index = AddressFieldIndex(sender);
    // An unknown sender yields -1 and passes this test; SetEditing still runs, and FieldOf then
    // returns null.
    if (index >= AddressFieldControls) {
        ExtraControlChange(list);
        return;
    }
    list.SetEditing(true);
    std::string* field = FieldOf(list.Edited, index);
    if (!field)
        return;
    std::string value = session.GetInputStr(sender + (IsCodeField(index) ? ".Code" : ".Text"));
    // For example, "+1 (555) 01" becomes "155501". The cleaned text is sent back with the caret
    // placed at its end.
    if (IsDigitsField(index)) {
        std::string digits;
        for (char ch : value)
            if (ch >= '0' && ch <= '9')
                digits += ch;
        value = digits;
        BookOut(session, sender + ".Text", BookText(value));
        BookOut(session, sender + ".SelStart", Variant(static_cast<std::int32_t>(value.size())));
    }
    *field = value;
    // Last name, first name and company also change the selected row's data in the grid.
    if (index == 0 || index == 1 || index == 4)
        list.RefreshData(list.SelectedRow, 1);
    // The old region or state may not belong to the new country, so it is cleared and its list is
    // rebuilt.
    if (index == CountryIndex) {
        list.Edited.Region.clear();
        ShowRegionList(book->Session, list.Edited);
    } else if (index == CountryIncIndex) {
        list.Edited.StateOfIncorporation.clear();
        ShowStateIncList(book->Session, list.Edited);
    }
}

void TFormAddressBook::CanChange(TServerUser& session) {
    if (TAddrDataList* list = ListOf(session))
        list->CanChange = true;
}

void TFormAddressBook::SaveAll(TServerUser& session) {
    TAddrDataList* list = ListOf(session);
    if (!list)
        return;
    // The national data gathered from the panel becomes both the edited copy and the stored copy
    // before saving.
    list->Edited.NationalDataEdit = CollectNationalData(*list);
    list->Edited.NationalData = list->Edited.NationalDataEdit;
    // Editing stays on when the save fails; OnCloseAnswer depends on this to keep the window open.
    if (list->SaveEdited())
        list->SetEditing(false);
}

void TFormAddressBook::RevertAll(TServerUser& session) {
    TAddrDataList* list = ListOf(session);
    if (!list)
        return;
    list->Refresh(false);
    list->SetEditing(false);
    // Resets the edited national data from the stored copy and redisplays it, so the panel drops
    // any unsaved national values.
    list->Edited.NationalDataEdit = list->Edited.NationalData;
    ShowNationalData(*list);
}

void TFormAddressBook::ExportClick(TServerUser& session) {
    if (TAddrDataList* list = ListOf(session); list && HasRight(*list, RightExportAddressBook, true))
        ExportStart(*list);
}

void TFormAddressBook::ExportAnswer(TServerUser& session) {
    // Export needs the role list as well as the address list.
    if (TAddressBookState* book = BookOf(session); book && book->RoleList)
        ExportContacts(*book->AddrList, *book->RoleList);
}

void TFormAddressBook::ExportCopied(TServerUser& session) {
    if (!session.GetInputBool("ModalResult"))
        return;
    session.ShowMessage("FM3AddressBook.ShowMessage.3", "Information",
                        TranslateTitle | eqir::TranslateText, "", "&OK", "0", "Export complete");
}

void TFormAddressBook::ImportClick(TServerUser& session) {
    TAddressBookState* book = BookOf(session);
    if (!book || !BookImportAllowed(book->Session))
        return;
    TUser& user = book->Session;
    // Creates the open dialog on the client. Executing it later calls ImportChosenEvent with the
    // chosen file.
    BookOut(session, "Client._Create",
            Variant::Array({BookText("Te3_OpenDialog"), BookText("nil"), BookText(ImportDialog)}));
    const std::string dialog = ImportDialog;
    BookOut(session, dialog + ".DefaultExt", BookText("csv"));
    // The dialog starts in the folder kept in the user value "WorkDirImport".
    BookOut(session, dialog + ".InitialDir",
            BookText(user.Options->ReadUserValue("WorkDirImport")));
    BookOut(session, dialog + ".Filter",
            BookText(user.DictionaryWord("FM3AddressBook.OpenDialogImportAddressBook.Filter",
                                         "CSV files") +
                     " (*.csv)|*.csv"));
    BookOut(session, dialog + "._Execute", BookText(ImportChosenEvent));
}

void TFormAddressBook::ImportFileChosen(TServerUser& session) {
    TAddressBookState* book = BookOf(session);
    if (!book || !session.GetInputBool("ModalResult") || !BookImportAllowed(book->Session))
        return;
    TUser& user = book->Session;
    const std::string clientFile = session.GetInputStr("Files");
    // Only the name part of the client's file names the upload, inside the work folder.
    const std::string name = SafeFileComponent(clientFile);
    if (name.empty()) {
        session.Log(2, "ImportAddressBook : no file name in \"" + clientFile + "\"", {});
        return;
    }
    ForceDirectories(user.Options->WorkFolder);
    // Every upload lands inside the user's work folder, which is created first if needed.
    const std::string serverFile = IncludeTrailingPathDelimiter(user.Options->WorkFolder) + name;
    BookOut(
        session, "Client._SendFile",
        Variant::Array({BookText(clientFile), BookText(serverFile), BookText(ImportSentEvent)}));
    // Recorded now, before the client finishes sending, so the import form can find the server
    // copy.
    book->Import.FileName = serverFile;
}

void TFormAddressBook::ImportFileSent(TServerUser& session) {
    TAddressBookState* book = BookOf(session);
    if (!book || !session.GetInputBool("ModalResult") || !BookImportAllowed(book->Session))
        return;
    const std::string dialog = ImportFormName;
    BookOut(session, "Client._CreateFormModal",
            Variant::Array({BookText("FMImportA"), BookText(dialog)}));
    // The modal import form calls ImportClosedEvent when it closes, and the _Free output queued
    // after it then releases the form.
    BookOut(session, dialog + "._ShowModal", BookText(ImportClosedEvent));
    BookOut(session, dialog + "._Free", BookText(""));
}

void TFormAddressBook::ImportClosed(TServerUser& session) {
    TAddressBookState* book = BookOf(session);
    if (!book)
        return;
    // The grid is refreshed even when no import ran; State 0 means there is no result to report.
    book->AddrList->Refresh(false);
    if (book->Import.State == 0)
        return;
    if (book->Import.Succeeded)
        session.ShowMessage("FM3AddressBook.ShowMessage.4", "Information",
                            TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                            "Import complete.");
    else
        session.ShowMessage("FM3AddressBook.ShowMessage.5", "Information",
                            TranslateTitle | eqir::TranslateText, "", "&OK", "0", "Import error.");
}

void TFormAddressBook::DeleteClick(TServerUser& session) {
    TAddrDataList* list = ListOf(session);
    if (!list || !HasRight(*list, RightDeleteContact, true))
        return;
    list->SelectedRows = session.GetInputStr("ddgAddr.RowSelectList");
    // An empty row-select list means only the current row is affected, so the singular wording is
    // used.
    if (list->SelectedRows.empty())
        session.ShowMessage("FM3AddressBook.ShowMessage.2", "Warning",
                            TranslateTitle | eqir::TranslateText, DeleteAnswerEvent, "Yes,No", "0",
                            "Are you sure you want to delete this record now?");
    else
        session.ShowMessage("FM3AddressBook.ShowMessage.0", "Warning",
                            TranslateTitle | eqir::TranslateText, DeleteAnswerEvent, "Yes,No", "0",
                            "Are you sure you want to delete these records now?");
}

void TFormAddressBook::DeleteAnswer(TServerUser& session) {
    TAddrDataList* list = ListOf(session);
    // Only 0, the first button (Yes), deletes the rows saved in SelectedRows by DeleteClick.
    if (list && BookInputNumber(session, "ModalResult") == 0)
        list->DeleteSelected();
}

void TFormAddressBook::CloseClick(TServerUser& session) { CloseWindow(session); }

void TFormAddressBook::AddPerson(TServerUser& session) { AddContactOfKind(session, NaturalPerson); }

void TFormAddressBook::AddCompany(TServerUser& session) { AddContactOfKind(session, LegalPerson); }

void TFormAddressBook::ResetFind(TServerUser& session) {
    BookOut(session, "edtABFind.Text", BookText(""));
}

void TFormAddressBook::ToolbarClick(TServerUser& session) {
    BookToggleBar(session, "mniABToolbar", "pnlToolBar");
}

void TFormAddressBook::StatusBarClick(TServerUser& session) {
    BookToggleBar(session, "mniStatusBar", "pnlABStatus");
}

void TFormAddressBook::HelpClick(TServerUser& session) {
    auto* user = dynamic_cast<TUser*>(&session);
    if (!user || !user->Options)
        return;
    const std::string entry = Trim(IniReadString(GetConfFileName(), "Help", "pt"));
    const std::size_t at = UpperCase(entry).find("WEBHELP");
    if (entry.empty() || at == std::string::npos)
        return;
    BookOut(session, "Client._StartURL",
            BookText("http://" + user->Options->IPAddress + ":" + user->Options->WebPort + "/" +
                     entry.substr(at)));
}

void TFormAddressBook::AboutClick(TServerUser& session) {
    if (auto* user = dynamic_cast<TUser*>(&session))
        user->ShowAbout();
}

} // namespace eqir
