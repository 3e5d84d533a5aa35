#pragma once
/// The contact grid of the address book ("AddrDataList" on "ddgAddr"): lists the contacts in
/// the engine's order of kind and names, and adds, saves and deletes them for the screen.
///
/// Rows are reached by key: a reload reads every contact's id and sort columns once, orders
/// them here as the engine orders them, and reads the contacts of a page by their ids.

#include "data/engine_order.h"
#include "data/key_pages.h"
#include "reference/address_book/person.h"
#include "server/grid/dg_data_list_server.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace eqir {

class TFullQuery;
class TLocalDataSet;
class TStringList;
class TUser;

/// Name the list is registered under and the grid it serves.
inline constexpr const char* AddrDataListName = "AddrDataList";
inline constexpr const char* AddrGridName = "ddgAddr";
/// Rights of the address book.
inline constexpr std::int32_t RightCreateContact = 20201;
inline constexpr std::int32_t RightEditContact = 20202;
inline constexpr std::int32_t RightDeleteContact = 20203;
/// Contacts read for one page; the client shows a few dozen rows.
inline constexpr int AddrPageRows = 50;
/// Contacts kept read; past this the kept ones are dropped before the next page is read.
inline constexpr std::size_t AddrCachedRows = 2000;
/// `CursorRow` and `LocatedRow` when none; `SelectedRow` after a refresh.
inline constexpr std::int32_t NoCursorRow = -2;
inline constexpr std::int32_t RefreshedRow = -3;

/// The ordered key of one contact: its id and the columns the list is ordered by.
struct TContactKey {
    std::int32_t Id = 0;
    TOrderValue NameType, UpperLast, Last, UpperFirst, First;
};

/// `a` before `b` in the list's order: kind, last name without and with case, first name
/// without and with case, then the id.
bool ContactKeyLess(const TContactKey& a, const TContactKey& b);

class TAddrDataList : public TDGDataListServer {
public:
    explicit TAddrDataList(TUser& session);
    ~TAddrDataList() override;

    void OnInitGrid() override;
    /// Column widths are not kept.
    void OnSaveParams() override {}
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    /// Reads the count and the ordered keys; finds the edited contact's row when asked to.
    void Reload();
    void Refresh(bool locate);
    /// Takes the clicked row ("ddgAddr._Row") as the edited contact; whether it holds one.
    bool SelectRow();
    /// Makes `row` the current row; its contact becomes RowContact.
    void MoveTo(std::int32_t row);
    void SetRowCount(std::int32_t count);
    /// Starts a new contact of the kind, named after the first free "Unnamed n".
    void AddContact(std::int32_t kind);
    /// Whether a stored contact has the same kind, names and roles.
    bool IsDuplicate(const TPerson& contact);
    /// Stores the edited contact and its roles; false when refused or on a database error.
    bool SaveEdited();
    /// Deletes the selected rows' contacts, or the edited one without a selection.
    void DeleteSelected();
    /// The ids of the rows of `SelectedRows`, joined with ",".
    std::string SelectedIds();
    /// Deletes the contacts of the ids (comma-separated; ids of 0 or less are never deleted) and
    /// their roles; a database error rolls back what it started.
    /// False (after the no-rights box) when the user may not delete contacts.
    bool DeleteContacts(const std::string& ids);
    void SetEditing(bool on);
    std::string GetFindValue(std::int32_t row, std::int32_t findField);
    /// The first row from `from` on (wrapping past the end) whose find value, upper-cased,
    /// holds `upperText`; -1 when none. One statement reads the values of the whole book.
    std::int32_t FindRow(const std::string& upperText, std::int32_t findField,
                         std::int32_t from);
    /// The updatable query a contact is stored through.
    std::unique_ptr<TFullQuery> NewContactQuery();

    /// Statements run to read pages since the list was made (for tests and measurements).
    int PageReads() const { return pageReader_.Reads(); }

    TUser& Session;
    /// The client grid this list serves.
    std::string GridName = AddrGridName;
    bool Editing = false;
    std::int32_t RowCount = 0;
    std::int32_t CursorRow = NoCursorRow;
    std::vector<std::int32_t> SavedIds;
    std::int32_t SelectedRow = RefreshedRow;
    std::int32_t LocatedRow = NoCursorRow;
    std::int32_t ContactCount = 0;
    bool CanChange = false;
    bool LocateEdited = false;
    std::string SelectedRows;
    std::string Separator = ";";
    std::int32_t FindFrom = 0;
    TPerson Edited;
    TPerson NewContact;
    TPerson RowContact;
    std::vector<std::string> ExtraControls;

private:
    /// The contact of a listed row, reading its page when it is not kept.
    const TPerson* ContactAt(std::int32_t row);
    void ReadPage(std::int32_t row);
    /// The roles texts of contacts by id, read a page of ids per statement.
    std::map<std::int32_t, std::string> RolesOf(const std::vector<std::int32_t>& ids);
    /// Writes the contact inside the caller's transaction; raises on database errors.
    void StoreContact(TPerson& contact);

    std::vector<TContactKey> keys_;
    std::unordered_map<std::int32_t, TPerson> rows_;
    TKeyPageReader pageReader_;
    TKeyPageReader rolesReader_;
};

/// The updatable query over "Contact" a contact is stored through; without the national data
/// for the CSV import.
std::unique_ptr<TFullQuery> NewContactStatements(TLocalDataSet& db, bool nationalData);
/// "||"-joined lines.
std::string JoinItems(const TStringList& list);
/// The items of a country combo box from the code table's "Name" column: code, "<|>" and the
/// translated name, ordered by the table's name and then the code.
std::string CountryItems(TUser& session, const std::string& table);
/// The region box for the edited contact's country (only "BR" has a list).
void ShowRegionList(TUser& session, const TPerson& edited);
/// The state-of-incorporation box for the edited contact's country of incorporation.
void ShowStateIncList(TUser& session, const TPerson& edited);
/// `TUser::CheckRight` for the list's session; with `tell` a denial shows the no-rights box.
bool HasRight(TAddrDataList& list, std::int32_t right, bool tell);

} // namespace eqir
