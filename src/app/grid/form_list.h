#pragma once
/// The main window's file grid: the applications of the selected folder in the selected status
/// view, the templates of a template folder, or the installed form types ("Forms"). It keeps
/// the current form's fields for the main window's commands and the executor, the enabling of
/// the grid's buttons, the search and the sort.
///
/// Rows are reached by key: the ordered keys (FormID, ApplSeqNo) of the folder and view, with
/// FormID as the last tie-breaker; the cells of a page are then read by their FormIDs and
/// kept, and a run of pages read one after another is read in larger pages. A large view is
/// opened from the forms' key rows: its row count from the kept counts and its first keys
/// through the sort's index; the rest of its keys are read when a row past them is wanted.

#include "app/grid/folder_tree.h"
#include "data/key_pages.h"
#include "data/local_data_set.h"
#include "server/grid/dg_data_list_server.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace eqir {

class TGridCol;
class TLocalQuery;
class TOptionsItem;
class TUser;

/// FormID after a refresh that found no row.
inline constexpr std::int32_t NoFormFound = 2147483647;
/// FormID when no row is selected (a row outside the data); every command refuses it.
inline constexpr std::int32_t NoFormSelected = -1;
/// Name the grid is registered under in the session.
inline constexpr const char* FormGridListName = "FormGridList";
/// Rows read for one page; the client shows a few dozen.
inline constexpr int FormListPageRows = 50;
/// A run of pages read one after another reads up to this many rows at once. The engine
/// checks each row found against the whole IN list, so a longer list costs more per row.
inline constexpr int FormListMaxPageRows = 100;
/// Rows kept read; past this the kept rows are dropped before the next page is read.
inline constexpr std::size_t FormListCachedRows = 4000;
/// A search reads this many rows from where it starts page by page, so a near hit costs a
/// few pages; the rest of the rows are then read in one statement.
inline constexpr std::int32_t FormListSearchPagedRows = 200;
/// Keys read at opening through the sort's index: the first pages and a search's paged rows.
inline constexpr int FormListFirstKeys = 300;
/// A view of at most this many rows reads all its keys at opening: no more than the first ones.
inline constexpr std::int32_t FormListKeysReadWhole = FormListFirstKeys;
/// Key rows the walk along a sort's index may pass for the first keys (the view's share of
/// the rows tells how many); a view too sparse for that reads all its keys at opening.
inline constexpr std::int64_t FormListKeyWalkRows = 50000;
/// A row wanted past the keys read is reached by walking the index again from the start, for
/// twice as many keys, while that stays within this many keys (and the walk within twice
/// FormListKeyWalkRows); past it all the rest of the keys are read at once. Scrolling down
/// page by page thus reads a few more keys, not all of them.
inline constexpr std::int64_t FormListKeysWalkedAhead = 20000;
/// A row located by its key past the keys read (after a sort, a refresh or a run of the
/// executor) is found by counting the keys before it; this many keys from it on are then
/// read through the sort's index, so its pages need not read all the keys.
inline constexpr int FormListLocatedKeys = FormListFirstKeys;
/// The keys after a located row are counted first, up to this many: near the end of a view
/// that tells its row (from the kept counts) far cheaper than counting the keys before it;
/// elsewhere it costs counting this many keys more (about 15 ms).
inline constexpr std::int64_t FormListKeysCountedAfter = 10000;

/// Whether a row's cell holds the searched text; Unknown for a row the statement did not
/// return (it no longer meets the view's condition), which is then read by its key.
enum class TRowMatch : std::uint8_t { Unknown, No, Yes };

/// The ordered key of one row.
struct TFormKey {
    std::int32_t FormID = 0;
    std::int32_t ApplSeqNo = 0;
};

/// A view's row condition by the table each part reads ("f." Forms, "p." PatAppl, each part a
/// run of " AND ..."), and the installed form types' keys FormAppl*100 + FormTyp must be in.
struct TKeyCondition {
    std::string Forms, Applications;
    TSQLParams FormParams, ApplicationParams;
    std::vector<std::int32_t> InstalledKeys;
};

/// The values of one application row that the grid and the current form read.
struct TFormListRow {
    std::int32_t FormID = 0;
    std::int32_t ApplSeqNo = 0;
    std::int32_t FormAppl = 0;
    std::int32_t FormTyp = 0;
    std::int32_t FormValid = 0;
    std::int32_t FolderID = 0;
    std::int32_t Retry = 0;
    std::string AppStatus;
    std::string RefNo;
    std::string LicNo;
    std::string PersNamLegal;
    std::string PersNamQual;
    std::string FilLang;
    std::string AttachCount;
    std::string Sender;
    double LastSaved = 0;
    double SentDate = 0;
    std::string ApplRecNo;
    std::string UName;
    std::string GreenCount;
    std::string YellowCount;
    std::string RedCount;
    std::string Description;
};

/// The view code of a status letter: 100 "A", 101 "C", 102 "F", 103 "T", 105 "S", 106 "R";
/// 0 for any other letter.
std::int32_t ViewCodeOf(char status);
/// True for the letters a view can name: A, T, F, S, R, C.
bool IsViewStatus(char status);

/// The grid of one session; the main window creates it with letter "A".
class TDBBaseFormList : public TDGDataListServer {
public:
    TDBBaseFormList(TUser& session, char status);
    ~TDBBaseFormList() override;

    void OnInitGrid() override;
    void OnCloseGrid() override {}
    bool Sort(std::int32_t column, char direction) override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    /// The template column set in template mode, else the application set.
    TGridCol& Columns() const;
    /// Reads the ordered keys of the folder and view (none in the Forms pseudo-folder).
    void OpenQuery();
    void PublishColumns();
    /// The column set's count, 8 instead of 9 outside the views "A", "C" and "R".
    int ColumnCount() const;
    void PublishRows();
    void Reload(bool withColumns);
    /// Loads the row's fields; a row outside 0..RecordCount-1 selects nothing.
    void SelectRow(std::int32_t row);
    void SelectFormType(std::int32_t row);
    /// Loads the fields of one form by its id; true when it was found.
    bool LoadForm(std::int32_t formID);
    bool HasRedErrors() const;
    /// The distinct status letters of the current row and the selection, in order of
    /// first appearance.
    std::string SelectedStatuses();
    /// Deletes the whole application of the row (-1: the loaded one) in the Edit transaction,
    /// started here only when none is open; true when it went.
    bool DeleteApplicationAt(std::int32_t row);
    /// Moves the form of the row (-1: the loaded one) to the target folder; true when moved.
    bool MoveFormAt(std::int32_t target, std::int32_t row);
    /// What the user sees when a row is selected: labels, summary, buttons, panes.
    void ShowCurrentForm(std::int32_t row);
    void EnableStepButtons();
    /// The ORDER BY clause of a column and direction; false when the column is not sortable.
    bool GetOrderBy(std::int32_t column, char direction, std::string& clause) const;
    /// Rebuilds the form type rows sorted by the column's text.
    void SortFormTypes(std::int32_t column, char direction);

    bool IsSearchColumn(int column) const;
    /// The titles of the visible search columns, one per line.
    std::string SearchColumnTitles() const;
    /// The column of the combo box's entry; -1 when there is none.
    int SearchColumnIndex(int entry) const;

    /// Takes the client's row list ("3,5,9"); rows outside the data are left out.
    void SetSelection(std::string_view rowList);
    /// The rows of Selection, in order.
    std::vector<std::int32_t> SelectedRows() const;

    bool InTrash() const { return FolderID == TrashFolderId; }
    bool InFormsFolder() const { return FolderID == FormsFolderId; }
    /// The key of a row; nullptr outside the data.
    const TFormKey* KeyAt(std::int32_t row) const;
    /// The values of an application row (read with its page when not yet read); nullptr
    /// outside the data or when the row has gone since the keys were read.
    const TFormListRow* RowAt(std::int32_t row);
    /// The values of the rows, in the order given; empty for a row outside the data or gone
    /// since the keys were read. In the Forms pseudo-folder a row is its form type (status
    /// "B"). Rows not kept are read together, not page by page.
    std::vector<std::optional<TFormListRow>> RowsAt(const std::vector<std::int32_t>& rows);
    /// True for a row of the data: 0..RecordCount-1 as last read.
    bool IsListedRow(std::int32_t row) const;
    /// The row of a FormID; -1 when not listed.
    std::int32_t IndexOfForm(std::int32_t formID) const;
    /// The first row of an application's forms; -1 when none is listed. The rest of the keys
    /// are read only when the application is listed past the keys read.
    std::int32_t RowOfApplication(std::int32_t applSeqNo) const;
    /// For every row: does its cell of `column`, in upper case, hold `wanted`? Kept rows are
    /// taken as kept; the others are read in one statement: where the column allows, only the
    /// rows whose cell can hold the text (by their current values; the rest hold no hit),
    /// else every row of the view's condition.
    std::vector<TRowMatch> MatchRows(int column, const std::string& wanted);
    /// Statements run to read pages since the keys were read (for tests and measurements).
    int PageReads() const { return pageReads_; }
    /// Whether every key of the view has been read (for tests and measurements).
    bool AllKeysRead() const { return keysComplete_; }
    /// How many keys after a located row are counted before its row is counted from the
    /// start instead (FormListKeysCountedAfter; tests lower it to reach both counts).
    std::int64_t KeysCountedAfter = FormListKeysCountedAfter;

    TUser& Session;
    std::string OrderBy;
    std::int32_t FolderID = AllApplicationsFolderId;
    bool ConvertMode = false;
    bool TemplateMode = false;
    char ViewStatus = 'A';
    char RowStatus = ' ';
    std::int32_t CurrentRow = -2;
    std::int32_t RecordCount = 0;
    std::int32_t Retry = 0;
    std::int32_t ViewCode = 100;
    std::string RefNo;
    std::string Applicant;
    std::string FilLang;
    std::string AttachCount;
    std::string Title;
    std::string StatusName;
    std::string NotesText;
    std::string Sender;
    std::string LastSaved;
    std::string UName;
    std::string GreenCount, YellowCount, RedCount;
    std::string Description;
    std::int32_t ApplSeqNo = 0;
    std::int32_t FormAppl = 0;
    std::int32_t FormTyp = 0;
    std::int32_t FormValid = 0;
    std::int32_t FormFolderID = 0;
    std::int32_t FormID = 0;
    std::string Selection;
    std::int32_t SelectedRow = -1;
    std::int32_t TargetFolder = 0;

protected:
    /// Copies a row's values into the current form's fields.
    void ReadRow(const TFormListRow& row);
    /// Clears the current form's fields: no form selected.
    void ClearRow();
    /// Reads the row's page (and, for a run, a larger one) into the kept rows.
    void ReadPage(std::int32_t row);
    /// Reads the forms of the ids (at most pageSize) with the prepared page statement of
    /// that size and hands each row to onRow.
    void ReadForms(const std::vector<std::int32_t>& ids, int pageSize,
                   const std::function<void(TFormListRow&&)>& onRow);
    /// Reads the keys with ORDER BY and the FormID tie-breaker in the statement.
    void ReadKeys(const std::string& condition, const TSQLParams& params);
    /// Opens the view from the key rows: the count, and the first keys or all of them;
    /// false (nothing read) when the sort has a column the key rows do not carry.
    bool OpenFromKeyRows(const TKeyCondition& condition);
    /// Reads all the keys of the view from the key rows, sorted here.
    void ReadAllKeyRows() const;
    /// Reads the first `keys` keys of the view through the sort's index.
    void ReadFirstKeyRows(std::size_t keys) const;
    /// Reads the rest of the keys when fewer than `rows` are read.
    void EnsureKeys(std::size_t rows) const;
    /// The key of a row among the keys read (the first ones or those from a located row on),
    /// without reading; nullptr when it is not read.
    const TFormKey* ReadKey(std::size_t row) const;
    /// The row of the first key, in the view's order, of the key rows that also meet `where`
    /// (over "k.", with :LocatedKey bound to `value`), found without reading all the keys: its
    /// sort values, a count of the keys before it, then the keys from it on. -1 when no key
    /// row meets it. Only for a view opened with its first keys through the sort's index.
    std::int32_t LocateKeyRow(const std::string& where, const std::string& index,
                              std::int32_t value) const;
    /// Reads the keys just before those of a located row, once, when `row` is among them
    /// (as when the client shows the located row at the foot of the grid); false when not.
    bool ReadKeysBeforeLocated(std::size_t row) const;
    /// Reads the keys without ORDER BY and sorts them here as the engine would order them by
    /// OrderBy (when given) and FormID; false (nothing read) when OrderBy is not a plain list
    /// of columns.
    bool ReadKeysSortedHere(const TKeyCondition& condition, const std::string& joined,
                            const TSQLParams& params);
    std::string StatusNameOf(char letter, bool cell) const;
    /// The text with blanks as "_" is the key, from language 1 into the session language.
    std::string Translated(const std::string& text) const;
    std::string FormTypeCell(std::int32_t column, std::int32_t row) const;
    std::string ApplicationCell(std::int32_t column, const TFormListRow& row) const;
    /// Runs work in the Edit transaction, started and ended here only when none is open;
    /// false (rolled back when started here) on a database error.
    bool InEditTransaction(const char* where, const std::function<void()>& work);
    /// True once when the side panes must be reloaded although the form did not change.
    virtual bool TakePaneRefresh() { return false; }
    /// The form types of the Forms pseudo-folder, in their sorted order.
    std::vector<TOptionsItem*> formTypes_;

private:
    /// The keys read so far, in order; all of them once keysComplete_.
    mutable std::vector<TFormKey> keys_;
    mutable bool keysComplete_ = true;
    /// The view's condition on the key rows ("k.") and their sort columns, for the rest of
    /// the keys.
    std::string keyRowCondition_;
    TSQLParams keyRowParams_;
    /// The view's condition on the kept counts ("c."), with the key rows' values.
    std::string keyCountCondition_;
    std::vector<std::pair<std::string, bool>> keyRowOrder_;
    /// The index the first keys are walked along, with its ORDER BY; empty when the keys
    /// were read whole. The index entries passed per key listed (all rows / the view's rows).
    std::string keyRowIndex_, keyRowSorted_;
    double keyRowWalkPerKey_ = 1;
    /// Keys read around a located row (from the row locatedStart_ on), apart from the first
    /// ones; the located row's FormID and which of its sort values are NULL; whether the keys
    /// just before it have been read.
    mutable std::vector<TFormKey> locatedKeys_;
    mutable std::size_t locatedStart_ = 0;
    mutable std::int32_t locatedForm_ = 0;
    mutable std::vector<bool> locatedNulls_;
    mutable bool locatedBefore_ = false;
    /// The condition (after the join) and values the keys were read with.
    std::string keyCondition_;
    TSQLParams keyParams_;
    std::unordered_map<std::int32_t, TFormListRow> rows_;
    /// Reads pages of rows by key; its statements are made again with every reading of the keys.
    TKeyPageReader pageReader_;
    std::int32_t nextSequentialRow_ = -1;
    int pageRows_ = FormListPageRows;
    int pageReads_ = 0;
    bool opened_ = false;
};

/// The grid as the main window uses it. The folder tree sets its TemplateMode; the folder's
/// id reaches FolderID through the main window's folder-change handler.
class TDBFormList : public TDBBaseFormList, public IFolderGrid {
public:
    TDBFormList(TUser& session, char status) : TDBBaseFormList(session, status) {}

    /// TemplateMode := templateMode; in template mode the view letter becomes "T".
    void SetTemplateMode(bool templateMode) override;

    /// The grid's sort event; a column this view does not show is refused (false, nothing
    /// changes), as the sort menu refuses it.
    bool Sort(std::int32_t column, char direction) override;
    void OnDblClick(std::int32_t column, std::int32_t row) override;

    /// Deletes every application in the trash that this user may see; true when all went.
    bool EmptyTrash();
    void Refresh(bool full);
    void ApplySort();
    /// Sends the row of the application (0 when not listed) as the grid's current row.
    void LocateApplication(std::int32_t applSeqNo);
    void PublishColumnMenus();
    /// Runs the command that opening the current row means for its status.
    void OpenCurrent();
    /// "Items selected: %d" (or the text) in the status line.
    void ShowItemsSelected(const std::string& text);
    /// The next row from SearchStart, wrapping, whose cell in the column contains the text
    /// (both upper-cased); -1 when none. SearchStart follows the hit, 0 when none.
    std::int32_t FindText(int column, const std::string& text);
    /// Takes the client's comma-separated widths for the current column set: refused whole
    /// (false) when there are more than FormListColumnCount, or one is not a number within
    /// -MaxGridColumnWidth..MaxGridColumnWidth.
    bool SetWidthsFromClient(std::string_view widths);
    /// Shows or hides a column from its menu item name ("mniCol" + digits); false when the
    /// name or the column is refused.
    bool ToggleColumnFromMenu(std::string_view menuItemName);

protected:
    bool TakePaneRefresh() override;

private:
    /// Sorts, then locates the current application and publishes the sort menu's state.
    bool SortAndPublish(std::int32_t column, char direction);

public:
    std::int32_t SelectedCount = 1;
    std::int32_t SearchStart = 0;
    bool ForcePaneRefresh = false;
};

/// The widest column the grid accepts from the client, in pixels.
inline constexpr int MaxGridColumnWidth = 10000;

} // namespace eqir
