/*
 * Holds the maintenance viewer's state and the data source of its grid. TConstMntE keeps the shown
 * table, its visible columns and editors, the maintenance date, and a read transaction of its own.
 * BeginViewing points the session's dictionary at that transaction and date, SetMaintenanceDate
 * closes the dictionary's tables, and EndViewing restores the saved date and rolls the transaction
 * back. TFQTableList serves the grid from the shown table's open query: UpdateRowCount sets the
 * row count, and GetCell positions the cursor through MoveTo, then formats the cell by its control
 * type.
 */
#include "reference/maintenance/mnt_viewer.h"

#include "app/session/user.h"
#include "data/fq_database.h"
#include "data/local_data_set.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "reference/maintenance/mnt_row_count.h"
#include "reference/maintenance/mnt_tree.h"
#include "reference/reference_session.h"
#include "server/session/client_commands.h"

#include <cctype>

namespace eqir {

namespace {

constexpr const char* DrawCellContext = "LibMnt.FMFrmMnt.DrawCell";

/// The radio-group value of a cell: its integer, -1 when it is empty or none.
int RadioValue(const std::string& value) {
    return TryStrToInt(Trim(value)).value_or(-1);
}

/// The text a radio-group column shows in the grid; empty for columns without item texts.
std::string RadioText(const TFQTable& table, const TFQTableColumn& column,
                      const std::string& value) {
    // Only the Type_ columns of qzOFee and pctRecO have texts. For qzOFee an empty value shows two
    // spaces and an unknown number shows nothing; pctRecO shows Basic for both empty and 0.
    if (!SameText(column.ColumnName, "Type_"))
        return {};
    const int v = RadioValue(value);
    if (SameText(table.PrgName, "qzOFee")) {
        switch (v) {
        case -1:
            return "  ";
        case 0:
            return "SF";
        case 1:
            return "OF";
        case 2:
            return "AF";
        default:
            return {};
        }
    }
    if (SameText(table.PrgName, "pctRecO"))
        return v == -1 || v == 0 ? "Basic" : v == 1 ? "Enhanced" : "";
    return {};
}

bool AllDigits(std::string_view text) {
    // Empty text is not all digits, so an empty day, month or year rejects the date.
    if (text.empty())
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

std::optional<TDateTime> StrictDMYTextToDate(std::string_view text) {
    const std::string trimmed = Trim(text);
    // Only the first two dots split the text. Any further dot stays in the year part, which then
    // fails AllDigits; the year must have exactly four digits and the day and month one or two.
    const std::size_t first = trimmed.find('.');
    const std::size_t second = first == std::string::npos ? first : trimmed.find('.', first + 1);
    if (second == std::string::npos)
        return std::nullopt;
    const std::string_view all(trimmed);
    const std::string_view day = all.substr(0, first);
    const std::string_view month = all.substr(first + 1, second - first - 1);
    const std::string_view year = all.substr(second + 1);
    if (!AllDigits(day) || day.size() > 2 || !AllDigits(month) || month.size() > 2 ||
        !AllDigits(year) || year.size() != 4)
        return std::nullopt;
    // Every part is all digits and at most four long, so stoi cannot throw or overflow here.
    return TryEncodeDate(std::stoi(std::string(year)), std::stoi(std::string(month)),
                         std::stoi(std::string(day)));
}

// ---------------------------------------------------------------------------------------------
// TFQTableList

TFQTableList::TFQTableList(TUser& session, TConstMntE& state)
    : TDGDataListServer(session), Session(session), State(state) {
    ListName = MntGridServerName;
}

void TFQTableList::OnInitGrid() {
    Session.AddOutput(ListName + ".ScaleCol", Variant(true));
    Session.AddOutput(ListName + ".TitleVisible", Variant(true));
    Session.AddOutput(ListName + ".RowSelect", Variant(false));
}

void TFQTableList::UpdateRowCount() {
    // The count and position are reset first, so a missing query or a failed count leaves an empty
    // grid.
    RowCount = 0;
    Position = -1;
    if (TFullQuery* q = State.OpenQuery()) {
        // When the query has a DateMaintenance parameter, it gets the viewer's date without its
        // time before counting.
        if (TParam* p = q->Params().FindParam("DateMaintenance"))
            p->SetAsDateTime(DateOf(State.MaintenanceDate));
        try {
            // A code table is counted from its counts per period, without reading its items.
            const std::optional<int> items = CountItemsByPeriod(*q);
            // Falls back to reading every row with CountRecords when the counts per period cannot
            // tell the rows.
            RowCount = items ? *items : q->CountRecords();
        } catch (const std::exception& e) {
            Session.Log(1, "Rows of " + State.CurrentTable->PrgName + " not counted", e.what());
            if (IsStoppedStatement(e))
                ShowStoppedStatement(
                    Session, StoppedStatementText(State.CurrentTable->PrgName,
                                                  State.CurrentTable->Database->StatementBound));
        }
    }
    // _RowCount is sent only for a positive count; otherwise the grid is marked empty.
    SetEmptyGrid(RowCount <= 0);
    if (RowCount > 0)
        Session.AddOutput(ListName + "._RowCount", Variant(RowCount));
}

bool TFQTableList::MoveTo(std::int32_t row) {
    TFullQuery* q = State.OpenQuery();
    if (!q || row < 0 || q->IsEmpty())
        return false;
    // The query's own cursor decides: another reader of the same table may have moved it.
    const int at = q->RecNo() - 1;
    // Moving one row forward uses Next, the same row stays put, and any other move rewinds to
    // First and moves by row, counted in Rewinds. For example, with the cursor on row 4, row 5
    // steps forward, row 4 stays and row 2 rewinds.
    if (row == at + 1 && !q->Eof()) {
        q->Next();
    } else if (row != at || q->Eof()) {
        ++Rewinds;
        q->First();
        q->MoveBy(row);
    }
    Position = q->RecNo() - 1;
    // False when the table has fewer rows than requested, since the cursor then ends short or at
    // Eof.
    return Position == row && !q->Eof();
}

void TFQTableList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&, std::int32_t&,
                           std::int32_t&, std::string& text) {
    TFullQuery* q = State.OpenQuery();
    // An out-of-range column or an unreachable row leaves text unchanged.
    if (!q || q->IsEmpty() || column < 0 ||
        column >= static_cast<std::int32_t>(State.VisibleColumns.size()))
        return;
    const TFQTableColumn& c = *State.VisibleColumns[static_cast<std::size_t>(column)];
    if (!MoveTo(row))
        return;
    TField* field = q->FindField(c.ColumnName);
    const std::string value = field ? field->AsString() : std::string();
    const TFQTable& table = *State.CurrentTable;
    switch (c.TypeControl) {
    case MntCheckBox:
        text = value == "1" ? "Checkmark2" : "";
        break;
    case MntMemo:
        text = ControlsToSpaces(value);
        break;
    case MntRadioGroup:
        text = ControlsToSpaces(RadioText(table, c, value));
        break;
    default:
        text = table.MultiLang && c.ColumnMultiLang
                   ? Session.DBDictionaryWord(DrawCellContext, value)
                   : value;
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// TConstMntE

TConstMntE::TConstMntE(TUser& session)
    : Session(session), MaintenanceDate(Date()),
      GridServer(std::make_unique<TFQTableList>(session, *this)) {}

TConstMntE::~TConstMntE() {
    // The tree is released before viewing ends. An exception from EndViewing is logged rather than
    // thrown out of the destructor. The grid is removed only if it is still the list registered
    // under its name.
    Tree.reset();
    try {
        EndViewing();
    } catch (const std::exception& e) {
        Session.Log(1, "Maintenance viewer not ended", e.what());
    }
    if (Session.FindDataList(MntGridServerName) == GridServer.get())
        Session.RemoveDataList(MntGridServerName);
}

std::int32_t TConstMntE::LocalizeID() const {
    return Session.MntConstants ? Session.MntConstants->FormType : 0;
}

TFQDataBase* TConstMntE::Dictionary() const {
    return Session.DataDictionary.get();
}

TFQTable* TConstMntE::ShownTable() const {
    // A table counts as shown only while the dictionary that opened it is still the session's.
    return CurrentTable && tableOwner_ == Dictionary() ? CurrentTable : nullptr;
}

TFullQuery* TConstMntE::OpenQuery() const {
    if (!ShownTable() || !CurrentTable->Opened)
        return nullptr;
    TFullQuery* q = CurrentTable->DataSet.get();
    return q && q->Active() ? q : nullptr;
}

void TConstMntE::ForgetTable() {
    CurrentTable = nullptr;
    tableOwner_ = nullptr;
    VisibleColumns.clear();
    Editors.clear();
    GridServer->Position = -1;
}

void TConstMntE::BeginViewing() {
    TFQDataBase* dictionary = Dictionary();
    if (Viewing() || !dictionary)
        return;
    // Saved so that EndViewing can restore the dictionary's own date.
    savedWorkDate_ = dictionary->WorkDate;
    // Reads in a transaction of the viewer's own, so closing never ends another screen's work.
    TLocalDataSet* database = Session.Database.get();
    // Without a connectable database the dictionary keeps its own transaction, but the maintenance
    // date is still applied.
    if (database && (database->Connected() || database->Connect())) {
        readTransaction_.SetAttachment(database->Attachment());
        readTransaction_.Start();
        dictionary->Transaction = &readTransaction_;
    }
    SetMaintenanceDate(MaintenanceDate);
}

void TConstMntE::SetMaintenanceDate(TDateTime date) {
    MaintenanceDate = DateOf(date);
    // Changing the date forgets the shown table and closes the dictionary's tables, so the next
    // SelectTable reopens them at the new date.
    ForgetTable();
    if (TFQDataBase* dictionary = Dictionary()) {
        dictionary->WorkDate = MaintenanceDate;
        dictionary->CloseTables();
    }
}

void TConstMntE::EndViewing() {
    if (!Viewing())
        return;
    ForgetTable();
    TFQDataBase* dictionary = Dictionary();
    if (dictionary) {
        // Tables read in the viewer's transaction must not outlive it; other screens reopen
        // them at the dictionary's own date.
        dictionary->CloseTables();
        dictionary->Transaction = nullptr;
        dictionary->WorkDate = *savedWorkDate_;
    }
    savedWorkDate_.reset();
    // Ends the viewer's transaction without committing it.
    readTransaction_.Rollback();
    readTransaction_.SetAttachment(nullptr);
}

bool IsStoppedStatement(const std::exception& e) {
    const auto* database = dynamic_cast<const EDatabaseError*>(&e);
    // Only database errors whose Code equals FbCancelledCode count as stopped statements.
    return database && database->Code == FbCancelledCode;
}

void ShowStoppedStatement(TUser& session, const std::string& text) {
    session.ShowMessage("FM3Mnt.ShowMessage.Stopped", "Warning", TranslateTitle, "", "&OK", "0",
                        text);
}

TConstMntE* MntStateOf(TServerUser& session) {
    TReferenceSession* reference = ReferenceOf(session);
    // Null when the session has no reference session.
    return reference ? &reference->Maintenance : nullptr;
}

} // namespace eqir
