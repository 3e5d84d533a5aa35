/*
 * Serves the address book's contact grid. A reload reads every contact's id and sort columns,
 * orders the keys with ContactKeyLess, and cells are then filled from contacts read a page of ids
 * at a time into a bounded cache. Selecting a row copies its contact into Edited; saving writes it
 * back, with its roles, through the updatable query of NewContactStatements inside a transaction
 * opened only when none is running. Saving and deleting end in a refresh that reruns OnInitGrid,
 * and the screen is changed through name/value outputs sent to the session. Free functions fill
 * the country, region and state combo boxes from code tables.
 */
#include "reference/address_book/addr_data_list.h"

#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/full_query.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "data/row_stream.h"
#include "platform/exception.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

namespace eqir {

namespace {

// The columns of one contact page, in the order LoadFieldsFromRow reads them; the trailing space
// keeps "FROM" apart when the constructor appends it.
constexpr const char* ContactColumns =
    "CPers_ID, CNamTyp, CNamLegl, CNamQual, CNameMiddle, CNamPref, CCountry, CRegion, "
    "CKeyWord, CStreetDtls, CCity, CPCode, JNamLast, JNamFirst, JAddrAtt, JAddrStr, JAddrCity, "
    "CNatio, CResid, CCountryInc, CStateInc, CPhoNo, CFaxNo, CEMail, CRegCount, CAdd3, "
    "CNATIONALDATA ";

Variant Text(const std::string& value) {
    return Variant(value);
}

/// The comma-separated pieces of a text that are integers.
std::vector<std::int32_t> NumericPieces(const std::string& text) {
    // Splits on every comma, including around empty pieces: "1,,x, 2" yields 1 and 2, and an empty
    // text tries one empty piece and yields nothing.
    std::vector<std::int32_t> numbers;
    TStringList pieces;
    std::size_t start = 0;
    // Using <= lets the piece after a trailing comma, or the whole of an empty text, be tried
    // once; the last find sets start to size + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (auto n = TryStrToInt(Trim(text.substr(start, end - start))))
            numbers.push_back(*n);
        start = end + 1;
    }
    return numbers;
}

int Compare(const TOrderValue& a, const TOrderValue& b) {
    return CompareInEngineOrder(a, b);
}

} // namespace

// Compares member by member and returns at the first difference, so the name type decides first.
// The id only breaks full ties, which makes the order total for distinct ids and keeps row numbers
// the same from one reload to the next.
bool ContactKeyLess(const TContactKey& a, const TContactKey& b) {
    for (auto member : {&TContactKey::NameType, &TContactKey::UpperLast, &TContactKey::Last,
                        &TContactKey::UpperFirst, &TContactKey::First})
        if (const int c = Compare(a.*member, b.*member); c != 0)
            return c < 0;
    return a.Id < b.Id;
}

// Each page reader gets the head of its statement up to the opening of the id list.
TAddrDataList::TAddrDataList(TUser& session)
    : TDGDataListServer(session), Session(session), Edited(&session), NewContact(&session),
      RowContact(&session),
      pageReader_(std::string("SELECT ") + ContactColumns + "FROM Contact WHERE CPers_ID IN ("),
      rolesReader_("SELECT CPers_ID, CRegNo_ID, CRoute, CRole, CRegNo FROM CRegInfo "
                   "WHERE CPers_ID IN (") {}

TAddrDataList::~TAddrDataList() = default;

// The grid has two columns: a narrow kind column with an "_" title and the name column with a
// translated caption.
void TAddrDataList::OnInitGrid() {
    SetEmptyStr("");
    Session.AddOutput(GridName + ".TwoColors", Variant(false));
    Session.AddOutput(GridName + ".ColCount", Variant(2));
    Session.AddOutput(GridName + ".Columns[0].Width", Variant(2));
    Session.AddOutput(GridName + ".Columns[1].Width", Variant(10));
    Session.AddOutput(GridName + ".Columns[0].Title.TitleType", Variant(2));
    Session.AddOutput(GridName + ".Columns[0].ColumnType", Variant(2));
    Session.AddOutput(GridName + ".Columns[0].Title.Caption", Text("_"));
    Session.AddOutput(GridName + ".Columns[1].Title.Caption",
                      Text(Session.DictionaryWord("LibAddr.Columns[1].Title.Caption", "Name")));
    // Reload must come before SetRowCount, because it sets ContactCount and drops the cached
    // contacts the refreshed cells are read from.
    Reload();
    SetRowCount(ContactCount);
    RefreshData(0, -1);
    Session.AddOutput(GridName + "._ReDrawSize", Variant(true));
}

// Clears the cache and both readers and forgets the cursor, so no contact read before the reload
// is shown against the new row numbers.
void TAddrDataList::Reload() {
    keys_.clear();
    rows_.clear();
    pageReader_.Reset();
    rolesReader_.Reset();
    CursorRow = NoCursorRow;
    ForEachRowPacked(*Session.Database,
                     "SELECT CPers_ID, CNamTyp, Upper(CNamLegl), CNamLegl, Upper(CNamQual), "
                     "CNamQual FROM Contact",
                     {}, [this](std::vector<Variant>& row) {
                         // Upper and plain versions of the last and first name columns are both
                         // kept, so the sort matches the engine's order of case-insensitive then
                         // case-sensitive names.
                         keys_.push_back({row[0].AsInteger(), OrderValueOf(row[1]),
                                          OrderValueOf(row[2]), OrderValueOf(row[3]),
                                          OrderValueOf(row[4]), OrderValueOf(row[5])});
                     });
    std::sort(keys_.begin(), keys_.end(), ContactKeyLess);
    ContactCount = static_cast<std::int32_t>(keys_.size());
    LocatedRow = NoCursorRow;
    // Only a refresh after saving asks for this; the linear scan finds the saved contact's new
    // row, or leaves NoCursorRow when it is gone.
    if (LocateEdited)
        for (std::size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i].Id == Edited.Id) {
                LocatedRow = static_cast<std::int32_t>(i);
                break;
            }
}

// Reads the contacts of rows row to row + AddrPageRows - 1 that are not kept; with row 120 and 130
// contacts, rows 120 to 129 are asked for.
void TAddrDataList::ReadPage(std::int32_t row) {
    std::vector<std::int32_t> ids;
    const std::int32_t end = std::min(row + AddrPageRows, ContactCount);
    for (std::int32_t r = row; r < end; ++r)
        if (!rows_.count(keys_[static_cast<std::size_t>(r)].Id))
            ids.push_back(keys_[static_cast<std::size_t>(r)].Id);
    if (ids.empty())
        return;
    // When the page would push the cache past AddrCachedRows, the whole cache is dropped instead
    // of evicting single entries, so a page is always read in full.
    if (rows_.size() + ids.size() > AddrCachedRows)
        rows_.clear();
    TLocalDataSet& db = *Session.Database;
    // Roles are read before the page but assigned after it, since a contact's entry exists only
    // once the page has been read; roles of ids the page did not return are dropped.
    std::map<std::int32_t, std::string> roles = RolesOf(ids);
    pageReader_.Read(db, ids, AddrPageRows, [this](TLocalQuery& q) {
        TPerson person(&Session);
        person.LoadFieldsFromRow(q);
        rows_[person.Id] = std::move(person);
    });
    for (auto& [id, text] : roles)
        if (auto it = rows_.find(id); it != rows_.end())
            it->second.Roles = std::move(text);
}

// Reads AddrPageRows ids per statement, so 120 ids take three statements of 50, 50 and 20.
std::map<std::int32_t, std::string> TAddrDataList::RolesOf(const std::vector<std::int32_t>& ids) {
    // Keyed by contact id and registration id, each contact's lines come out in registration-id
    // order, and a repeated pair keeps only its last line.
    std::map<std::pair<std::int32_t, std::int32_t>, std::string> lines;
    for (std::size_t start = 0; start < ids.size(); start += AddrPageRows) {
        const std::vector<std::int32_t> page(
            ids.begin() + static_cast<std::ptrdiff_t>(start),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + AddrPageRows)));
        rolesReader_.Read(*Session.Database, page, AddrPageRows, [&lines](TLocalQuery& q) {
            lines[{q.Fields(0).AsInteger(), q.Fields(1).AsInteger()}] =
                RoleLine(q.Fields(2).AsString(), q.Fields(3).AsString(), q.Fields(4).AsString()) +
                "\r\n";
        });
    }
    std::map<std::int32_t, std::string> roles;
    // Joins each contact's lines in key order; every line, the last included, ends with "\r\n".
    for (const auto& [key, line] : lines)
        roles[key.first] += line;
    return roles;
}

// Out-of-range rows give null; a contact missing after its page was read (deleted since the
// reload) also gives null.
const TPerson* TAddrDataList::ContactAt(std::int32_t row) {
    if (row < 0 || row >= ContactCount)
        return nullptr;
    const std::int32_t id = keys_[static_cast<std::size_t>(row)].Id;
    if (!rows_.count(id))
        ReadPage(row);
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : &it->second;
}

// The client is always sent at least one row; an empty list is flagged as an empty grid instead,
// so 0 contacts send a row count of 1.
void TAddrDataList::SetRowCount(std::int32_t count) {
    RowCount = count;
    SetEmptyGrid(count == 0);
    Session.AddOutput(GridName + "._RowCount", Variant(std::max(count, 1)));
}

// Skipping the same row keeps the copy into RowContact to once per row while GetCell asks for each
// of its columns.
void TAddrDataList::MoveTo(std::int32_t row) {
    if (row == CursorRow)
        return;
    // CursorRow is set even for out-of-range rows, so RowContact keeps the last listed contact
    // there.
    CursorRow = row;
    if (row < 0 || row >= ContactCount)
        return;
    // A contact deleted by another session since the reload reads as an empty row.
    if (const TPerson* contact = ContactAt(row))
        RowContact.Assign(*contact);
    else
        RowContact.Clear();
}

// The three attribute outputs are left untouched; only the text is filled.
void TAddrDataList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&, std::int32_t&,
                            std::int32_t&, std::string& text) {
    const TPerson* contact = nullptr;
    // The selected row shows Edited, so unsaved changes, or a contact being added at row
    // ContactCount, appear in the grid.
    if (row == SelectedRow)
        contact = &Edited;
    else if (row >= 0 && row < ContactCount) {
        MoveTo(row);
        contact = &RowContact;
    }
    // Rows with no contact or a cleared one keep the text they were given, which OnInitGrid set up
    // as empty through SetEmptyStr.
    if (!contact || contact->NameType == ClearedContact)
        return;
    if (column == 0)
        text = contact->NameType == LegalPerson ? "Company" : "Person";
    else if (column == 1)
        text = contact->DisplayName(Session.Options->Language);
}

// Rows below ContactCount take the listed contact and row ContactCount takes NewContact, which
// exists only while RowCount was raised by AddContact.
bool TAddrDataList::SelectRow() {
    // A row that is no number selects nothing.
    SelectedRow = TryStrToInt(Trim(Session.GetInputStr(GridName + "._Row"))).value_or(-1);
    MoveTo(SelectedRow);
    if (SelectedRow >= 0 && SelectedRow < ContactCount)
        Edited.Assign(RowContact);
    else if (SelectedRow == ContactCount)
        Edited.Assign(NewContact);
    // Any row outside the client's row count, including the -1 of a non-numeric input, leaves
    // nothing to edit.
    if (SelectedRow < 0 || SelectedRow >= RowCount)
        Edited.Clear();
    return SelectedRow >= 0 && SelectedRow < RowCount;
}

// Tries "Unnamed 1", "Unnamed 2" and on until IsDuplicate finds no stored contact of the same
// kind, names and roles.
void TAddrDataList::AddContact(std::int32_t kind) {
    NewContact.Clear();
    NewContact.NameType = kind;
    const std::string base = Session.DictionaryWord("LibAddr.NewPerson.LastName", "Unnamed");
    for (int n = 1;; ++n) {
        const std::string candidate = base + " " + std::to_string(n);
        (kind == NaturalPerson ? NewContact.FirstName : NewContact.LastName) = candidate;
        if (!IsDuplicate(NewContact))
            break;
    }
    // One row past the listed contacts is added for the new contact, and the client is moved to it
    // so SelectRow will take NewContact.
    SetRowCount(ContactCount + 1);
    Session.AddOutput(GridName + "._Row", Variant(ContactCount));
    RefreshData(ContactCount, 1);
    SetEditing(true);
}

// Finds stored contacts with the same last name, keeps those of the same kind (and first name for
// natural persons), then compares their roles texts.
bool TAddrDataList::IsDuplicate(const TPerson& contact) {
    struct TNamed {
        std::int32_t Id, Kind;
        std::string First;
    };
    std::vector<TNamed> named;
    TLocalDataSet& db = *Session.Database;
    const TSQLParams name{{"N", Text(contact.LastName)}};
    ForEachRow(db, "SELECT CPers_ID, CNamTyp, CNamQual FROM Contact C WHERE C.CNamLegl = :N", name,
               [&named](std::vector<Variant>& row) {
                   // A contact without a kind reads as ClearedContact, so it matches only a
                   // contact of that kind.
                   named.push_back({row[0].AsInteger(),
                                    row[1].IsEmptyOrNull() ? ClearedContact : row[1].AsInteger(),
                                    row[2].AsString()});
               });
    std::erase_if(named, [&contact](const TNamed& row) {
        return row.Kind != contact.NameType ||
               (contact.NameType == NaturalPerson && row.First != contact.FirstName);
    });
    if (named.empty())
        return false;
    // The roles of the contacts of that name by their keys, a page of keys per statement.
    std::vector<std::int32_t> ids;
    for (const TNamed& row : named)
        ids.push_back(row.Id);
    std::map<std::int32_t, std::string> roles = RolesOf(ids);
    // A stored contact without roles gets an empty text here, so it matches a contact whose Roles
    // is empty too.
    for (const TNamed& row : named)
        if (roles[row.Id] == contact.Roles)
            return true;
    return false;
}

// The flag changes three statements together: the select list, the insert columns with their
// parameters, and the update's assignments.
std::unique_ptr<TFullQuery> NewContactStatements(TLocalDataSet& db, bool nationalData) {
    // The statements differ only in the national data, which the CSV import never writes.
    const std::string national = nationalData ? ", CNATIONALDATA " : " ";
    auto q = db.NewFullQuery();
    q->SetSelectSQL(
        "SELECT CPers_ID, CNamTyp, CNamLegl, CNamQual, CNameMiddle, CNamPref, CCountry, CRegion, "
        "\r\n CKeyWord, CStreetDtls, CCity, CPCode, JNamLast, JNamFirst, JAddrAtt, JAddrStr, "
        "JAddrCity, \r\n CNatio, CResid, CCountryInc, CStateInc, CPhoNo, CFaxNo, CEMail, "
        "CRegCount, CAdd3" +
        national + "\r\nFROM Contact ");
    q->SetInsertSQL(
        "INSERT INTO Contact (CPers_ID, CNamTyp, CNamLegl, CNamQual, CNameMiddle, CNamPref, "
        "CCountry, CRegion, \r\n CKeyWord, CStreetDtls, CCity, CPCode, JNamLast, JNamFirst, "
        "JAddrAtt, JAddrStr, JAddrCity, \r\n CNatio, CResid, CCountryInc, CStateInc, CPhoNo, "
        "CFaxNo, CEMail, CRegCount, CAdd3" +
        national +
        "\r\n) VALUES (:CPers_ID, :CNamTyp, :CNamLegl, :CNamQual, :CNameMiddle, :CNamPref, "
        ":CCountry, :CRegion, \r\n :CKeyWord, :CStreetDtls, :CCity, :CPCode, :JNamLast, "
        ":JNamFirst, :JAddrAtt, :JAddrStr, :JAddrCity, \r\n :CNatio, :CResid, :CCountryInc, "
        ":CStateInc, :CPhoNo, :CFaxNo, :CEMail, :CRegCount, :CAdd3" +
        (nationalData ? std::string(", :CNATIONALDATA ") : std::string(" ")) + "\r\n)");
    q->SetModifySQL(
        "UPDATE Contact SET CNamTyp = :CNamTyp, CNamLegl = :CNamLegl, CNamQual = :CNamQual, "
        "CNameMiddle = :CNameMiddle, \r\n CNamPref = :CNamPref, CCountry = :CCountry, CRegion = "
        ":CRegion, CKeyWord = :CKeyWord, \r\n CStreetDtls = :CStreetDtls, CCity = :CCity, "
        "CPCode = :CPCode, JNamLast = :JNamLast, \r\n JNamFirst = :JNamFirst, JAddrAtt = "
        ":JAddrAtt, JAddrStr = :JAddrStr, JAddrCity = :JAddrCity, \r\n CNatio = :CNatio, CResid "
        "= :CResid, CCountryInc =:CCountryInc, CStateInc =:CStateInc, \r\n CPhoNo = :CPhoNo, "
        "CFaxNo = :CFaxNo, CEMail = :CEMail, CRegCount=:CRegCount, CAdd3 = :CAdd3 " +
        (nationalData ? std::string(", CNATIONALDATA = :CNATIONALDATA") : std::string()) +
        "\r\nWHERE CPers_ID = :CPers_ID ");
    return q;
}

std::unique_ptr<TFullQuery> TAddrDataList::NewContactQuery() {
    return NewContactStatements(*Session.Database, true);
}

// Must run inside a transaction: the contact row and its roles are written by separate statements,
// and any failure raises to the caller.
void TAddrDataList::StoreContact(TPerson& contact) {
    auto q = NewContactQuery();
    q->Open();
    q->ClearSearch();
    q->BeginSearch(true);
    // A negative id marks a contact never stored; it takes the next key before the search, and the
    // key stays on the contact even if a later step raises.
    if (contact.Id < 0) {
        const int id = Session.Database->GetNextID("Contact", "CPers_ID");
        if (id < 0)
            throw Exception("No key for a new contact");
        contact.Id = id;
    }
    q->FieldByName("CPers_ID").SetAsInteger(contact.Id);
    // The search on the key decides between appending a new row and editing the stored one.
    q->ApplySearch();
    if (q->IsEmpty())
        q->Append();
    else
        q->Edit();
    contact.StoreToRow(*q);
    q->Post();
    q->Close();
    // Roles are written after the contact row is posted.
    WriteRoles(*Session.Database, contact);
}

// New contacts need the create right and stored ones the edit right; a refusal shows the no-rights
// box and changes nothing.
bool TAddrDataList::SaveEdited() {
    const bool isNew = Edited.Id < 0;
    if (!HasRight(*this, isNew ? RightCreateContact : RightEditContact, true))
        return false;
    TLocalDataSet& db = *Session.Database;
    // A transaction is opened, committed or rolled back only when none was running, so a caller's
    // own transaction is left to the caller.
    const bool started = !db.InTransaction();
    if (started)
        db.StartTransaction();
    const std::int32_t idBefore = Edited.Id;
    try {
        // The duplicate check is made only for new contacts; editing a stored contact into the
        // same names and roles as another is allowed.
        if (isNew && IsDuplicate(Edited)) {
            if (started)
                db.Rollback();
            Session.ShowMessage("LibAddr.SavePerson.DuplicateRecord.Message", "Warning",
                                TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                                "Record already exists in the Address Book");
            return false;
        }
        StoreContact(Edited);
        if (started)
            db.Commit();
    } catch (const std::exception& e) {
        if (started)
            db.Rollback();
        // StoreContact may have given Edited a new key before failing; restoring the old one keeps
        // it marked as new for the next save.
        Edited.Id = idBefore;
        Session.Log(2, "TAddrDataList.SaveEdited : " + std::string(e.what()), {});
        return false;
    }
    // SavedIds keeps each saved id once, in the order first saved.
    if (std::find(SavedIds.begin(), SavedIds.end(), Edited.Id) == SavedIds.end())
        SavedIds.push_back(Edited.Id);
    Refresh(true);
    return true;
}

// RefreshedRow matches no row, so GetCell does not show Edited while the grid is rebuilt.
void TAddrDataList::Refresh(bool locate) {
    SelectedRow = RefreshedRow;
    CursorRow = NoCursorRow;
    LocateEdited = locate;
    // LocateEdited is reset even when OnInitGrid raises, so a later reload does not search for the
    // edited contact.
    try {
        OnInitGrid();
    } catch (...) {
        LocateEdited = false;
        throw;
    }
    LocateEdited = false;
    // A located row makes the client select it; otherwise the client is sent a click with no row.
    if (LocatedRow < 0 || LocatedRow >= RowCount)
        Session.AddOutput(GridName + "._Click", Text(""));
    else
        Session.AddOutput(GridName + "._Row", Variant(LocatedRow));
    Session.AddOutput(GridName + "._ClearSelect", Text(""));
}

std::string TAddrDataList::SelectedIds() {
    std::string ids;
    // SelectedRows holds row numbers, not ids; with 10 contacts, "3, x, 12" gives only row 3's id.
    for (std::int32_t row : NumericPieces(SelectedRows)) {
        if (row == -1 || row < 0 || row >= ContactCount)
            continue;
        ids += (ids.empty() ? "" : ",") + std::to_string(keys_[static_cast<std::size_t>(row)].Id);
    }
    return ids;
}

void TAddrDataList::DeleteSelected() {
    // Without a selection the edited contact is deleted; an unsaved one has a negative id, which
    // DeleteContacts skips.
    const std::string ids = !SelectedRows.empty() ? SelectedIds() : std::to_string(Edited.Id);
    if (!DeleteContacts(ids))
        return;
    SetEditing(false);
    Refresh(false);
}

bool TAddrDataList::DeleteContacts(const std::string& ids) {
    if (!HasRight(*this, RightDeleteContact, true))
        return false;
    TLocalDataSet& db = *Session.Database;
    const bool started = !db.InTransaction();
    if (started)
        db.StartTransaction();
    try {
        // Both statements are prepared once and run for each id, its roles before the contact row.
        auto roles = db.NewQuery();
        roles->SetSQL("DELETE FROM CRegInfo WHERE CPers_ID = :ID");
        auto contact = db.NewQuery();
        contact->SetSQL("DELETE FROM Contact WHERE CPers_ID = :ID");
        for (std::int32_t id : NumericPieces(ids)) {
            // Ids of 0 or less and non-numeric pieces are skipped, so "5,-1,abc" deletes only
            // contact 5.
            if (id <= 0)
                continue;
            for (TLocalQuery* q : {roles.get(), contact.get()}) {
                q->ParamByName("ID").SetAsInteger(id);
                q->ExecSQL();
            }
        }
        if (started)
            db.Commit();
    } catch (const std::exception& e) {
        if (started)
            db.Rollback();
        Session.Log(2, "TAddrDataList.DeleteContacts : " + std::string(e.what()), {});
    }
    return true;
}

// Repeated calls with the same state send nothing.
void TAddrDataList::SetEditing(bool on) {
    if (Editing == on)
        return;
    Editing = on;
    if (on)
        Session.AddOutput(GridName + "._ClearSelect", Text(""));
    // Editing enables the save and revert controls and disables the ones for adding, finding,
    // importing, exporting and the grid itself.
    for (const char* name : {"spbRevertAll.Enabled", "mniRevertAll.Enabled", "spbSaveAll.Enabled",
                             "mniSaveAll.Enabled", "mniRevert.Enabled"})
        Session.AddOutput(name, Variant(on));
    for (const char* name :
         {"mniAddPerson.Enabled", "mniAddCompany.Enabled", "spbAdd.Enabled", "pnlFind.Enabled",
          "ddgAddr.Enabled", "mniABImport.Enabled", "mniABExport.Enabled"})
        Session.AddOutput(name, Variant(!on));
}

// Moves the cursor, so RowContact changes to the row's contact; an unknown field gives empty text.
std::string TAddrDataList::GetFindValue(std::int32_t row, std::int32_t findField) {
    MoveTo(row);
    const TPerson& c = RowContact;
    const bool legal = c.NameType == LegalPerson;
    switch (findField) {
    case 0:
        return c.FirstName;
    case 1:
        // Fields 1 and 3 swap between the two last names for legal persons; FindRow's column table
        // follows the same swap.
        return legal ? c.NationalLastName : c.LastName;
    case 2:
        return c.Title;
    case 3:
        return legal ? c.LastName : c.NationalLastName;
    case 4:
        return c.NationalFirstName;
    default:
        return {};
    }
}

std::int32_t TAddrDataList::FindRow(const std::string& upperText, std::int32_t findField,
                                    std::int32_t from) {
    // The columns GetFindValue reads for the field: the first for natural persons, the second
    // for legal ones.
    static constexpr std::array<std::array<const char*, 2>, 5> columns{{
        {"CNamQual", "CNamQual"},
        {"CNamLegl", "JNamLast"},
        {"CNamPref", "CNamPref"},
        {"JNamLast", "CNamLegl"},
        {"JNamFirst", "JNamFirst"},
    }};
    // An unknown field or an empty list finds nothing without querying.
    if (findField < 0 || findField >= static_cast<std::int32_t>(columns.size()) ||
        ContactCount <= 0)
        return -1;
    const auto& pair = columns[static_cast<std::size_t>(findField)];
    std::unordered_set<std::int32_t> matching;
    ForEachRowPacked(
        *Session.Database,
        std::string("SELECT CPers_ID, CNamTyp, ") + pair[0] + ", " + pair[1] + " FROM Contact", {},
        [&](std::vector<Variant>& row) {
            // A null kind is read as a natural person, so its value comes from the first column of
            // the pair.
            const bool legal = !row[1].IsEmptyOrNull() && row[1].AsInteger() == LegalPerson;
            // Matching is by substring of the upper-cased value; upperText is expected already
            // upper-cased.
            if (UpperCase(row[legal ? 3 : 2].AsString()).find(upperText) != std::string::npos)
                matching.insert(row[0].AsInteger());
        });
    const std::int32_t count = ContactCount;
    for (std::int32_t k = 0; k < count; ++k) {
        // Wraps past the end: from 8 with 10 contacts checks rows 8, 9, 0, 1 and on to 7.
        const std::int32_t row = (from + k) % count;
        if (matching.count(keys_[static_cast<std::size_t>(row)].Id))
            return row;
    }
    return -1;
}

// Two items "a" and "b" give "a||b"; an empty list gives empty text.
std::string JoinItems(const TStringList& list) {
    std::string joined;
    for (int i = 0; i < list.Count(); ++i)
        joined += (i ? "||" : "") + list[i];
    return joined;
}

std::string CountryItems(TUser& session, const std::string& table) {
    if (!session.DataDictionary)
        return {};
    const std::optional<TStringList> values =
        session.DataDictionary->GetCodeValueList(session, table, "Name");
    if (!values)
        return {};
    constexpr std::string_view sep = "<|>";
    TStringList reversed;
    // Each entry is "code<|>name"; turning it into "name<|>code" makes the sort order by name and
    // then code, and entries without the separator are left out.
    for (const std::string& entry : values->ToVector()) {
        const std::size_t at = entry.find(sep);
        if (at == std::string::npos)
            continue;
        reversed.Add(entry.substr(at + sep.size()) + std::string(sep) + entry.substr(0, at));
    }
    reversed.Sort();
    TStringList items;
    for (const std::string& entry : reversed.ToVector()) {
        // The code held no separator, since the entry was split at its first one, so the last
        // separator splits name and code even when the name holds one.
        const std::size_t at = entry.rfind(sep);
        items.Add(entry.substr(at + sep.size()) + std::string(sep) +
                  session.DBDictionaryWord("fmCntr", entry.substr(0, at)));
    }
    return JoinItems(items);
}

namespace {

/// The items of a code table's "Name" column with a blank choice first, each "code value".
std::string ListWithBlank(TUser& session, const std::string& table) {
    TStringList entries;
    if (session.DataDictionary)
        if (auto values = session.DataDictionary->GetCodeValueList(session, table, "Name"))
            entries.AddStrings(*values);
    // The blank item is added before sorting, so it takes its place among the others by the list's
    // sort.
    entries.Add(" ");
    entries.Sort();
    // Each "code<|>value" item is shown as "code value".
    return StringReplace(JoinItems(entries), "<|>", " ");
}

} // namespace

void ShowRegionList(TUser& session, const TPerson& edited) {
    // Only Brazil has a region list: the combo box replaces the free-text district, which is
    // emptied.
    const bool brazil = SameText(edited.Country, "BR");
    session.AddOutput("cmbCounty.Enabled", Variant(brazil));
    session.AddOutput("edtDistrict.Enabled", Variant(!brazil));
    if (brazil)
        session.AddOutput("edtDistrict.Text", Text(""));
    session.AddOutput("cmbCounty.Style", Variant(2));
    session.AddOutput("lblCounty.Caption",
                      brazil
                          ? Text(session.DictionaryWord("LibAddr.lblCounty.Caption.4", "US State:"))
                          : Text(session.DictionaryWord("LibAddr.lblCounty.Caption.8", "Region:")));
    if (brazil)
        session.AddOutput("cmbCounty.ItemsString", Text(ListWithBlank(session, "brBraSt")));
    // A blank region clears the combo box's choice instead of sending blank text.
    if (!Trim(edited.Region).empty())
        session.AddOutput("cmbCounty._Text", Text(edited.Region));
    else
        session.AddOutput("cmbCounty.ItemIndex", Variant(-1));
}

void ShowStateIncList(TUser& session, const TPerson& edited) {
    const bool brazil = SameText(edited.CountryOfIncorporation, "BR");
    // The list is offered only for legal persons incorporated in Brazil.
    session.AddOutput("cmbStateInc.Enabled", Variant(brazil && edited.NameType == LegalPerson));
    if (brazil)
        session.AddOutput("cmbStateInc.ItemsString", Text(ListWithBlank(session, "fmSt")));
    session.AddOutput("cmbStateInc.Text", Text(edited.StateOfIncorporation));
}

bool HasRight(TAddrDataList& list, std::int32_t right, bool tell) {
    return list.Session.CheckRight(right, tell);
}

} // namespace eqir
