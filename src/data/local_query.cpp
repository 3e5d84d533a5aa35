/*
 * Implements a parameter list, column accessors and a buffered query data set over one prepared
 * statement. SetSQL rebuilds the parameters from the names in the text. Open prepares the
 * statement, reusing one from the connection's store unless the connection's statement epoch has
 * moved on, binds values by the statement's parameter names, builds one TField per column and
 * fetches the first chunk. Rows are buffered in rows_ as they are fetched, and cur_ indexes the
 * current one. In edit and insert the pending values live in editRow_, which TField reads through
 * CurrentValue until Post runs the virtual ApplyPost hook and copies them into rows_.
 */
#include "data/local_query.h"

#include "data/local_data_set.h"
#include "data/sql_text.h"
#include "platform/boundary.h"
#include "platform/sysutils.h"

#include <sstream>

namespace eqir {

// ---------------------------------------------------------------------------------------------
// TParams

TParam* TParams::FindParam(std::string_view name) {
    // Names compare without case and the first match wins; the pointer refers into items_, so a
    // Rebuild invalidates it.
    for (TParam& p : items_)
        if (SameText(p.Name, name))
            return &p;
    return nullptr;
}

const TParam* TParams::FindParam(std::string_view name) const {
    for (const TParam& p : items_)
        if (SameText(p.Name, name))
            return &p;
    return nullptr;
}

TParam& TParams::ParamByName(std::string_view name) {
    if (TParam* p = FindParam(name))
        return *p;
    throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
}

// Builds the new list in the order of `names` while FindParam still searches the old items_, so
// values carry over by name: old [ID=5, NAME='x'] with names [name, code] gives [name='x',
// code=Null].
void TParams::Rebuild(const std::vector<std::string>& names) {
    std::vector<TParam> next;
    next.reserve(names.size());
    for (const std::string& name : names) {
        next.emplace_back(name);
        if (TParam* old = FindParam(name))
            next.back().Value = old->Value;
    }
    // Replaced only at the end, so every lookup above reads the old list.
    items_ = std::move(next);
}

// Values come in list order, which is first use in the text, not the prepared statement's order
// that BoundValues follows.
std::vector<Variant> TParams::Values() const {
    std::vector<Variant> values;
    values.reserve(items_.size());
    for (const TParam& p : items_)
        values.push_back(p.Value);
    return values;
}

// ---------------------------------------------------------------------------------------------
// TField

namespace {
// SQL_TEXT of the client library: a fixed-length text column.
constexpr int FbFixedTextType = 452;
} // namespace

// The field keeps a pointer to its query and its column position, and Close clears fields_.
TField::TField(TCustomLocalQuery& owner, int index, const TFbColumn& column)
    : FieldName(column.Name), DataType(column.DataType), Size(column.Size),
      FixedChar(column.SqlType == FbFixedTextType), owner_(&owner), index_(index) {}

// Reads through the owner, so the value follows the cursor, or the pending row during edit and
// insert, and is returned as a copy.
Variant TField::Value() const {
    return owner_->CurrentValue(index_);
}
bool TField::IsNull() const {
    return Value().IsEmptyOrNull();
}
std::string TField::AsString() const {
    return Value().AsString();
}
// Null reads as 0 here and in the large-int, float, date and boolean readers below, while AsString
// passes Null to Variant unchanged.
int TField::AsInteger() const {
    return IsNull() ? 0 : Value().AsInteger();
}
std::int64_t TField::AsLargeInt() const {
    return IsNull() ? 0 : Value().AsInt64();
}
double TField::AsFloat() const {
    return IsNull() ? 0.0 : Value().AsDouble();
}
TDateTime TField::AsDateTime() const {
    return IsNull() ? 0.0 : Value().AsDateTime();
}
bool TField::AsBoolean() const {
    return IsNull() ? false : Value().AsBoolean();
}
bool TField::IsBlob() const {
    return DataType == TFieldType::ftBlob || DataType == TFieldType::ftMemo;
}
// CurrentValue's counterpart raises EDatabaseError outside the edit and insert states.
void TField::SetValue(const Variant& v) {
    owner_->SetCurrentValue(index_, v);
}

// ---------------------------------------------------------------------------------------------
// TCustomLocalQuery

TCustomLocalQuery::TCustomLocalQuery(TLocalDataSet* database) {
    if (database)
        database->AttachQuery(*this);
}

TCustomLocalQuery::~TCustomLocalQuery() {
    // The statement is released while database_ is still set, so ReleaseStatement can still hand
    // it to the connection's store.
    RunBounded("TCustomLocalQuery.Destroy", [this] { ReleaseStatement(); });
    if (database_)
        database_->UnregisterQuery(this);
}

// Closing and releasing before the switch sends a statement prepared on the old connection back to
// that connection's store. The transaction resets to the new connection's Default, or to null when
// detached.
void TCustomLocalQuery::SetDatabase(TLocalDataSet* database) {
    if (database_ == database)
        return;
    Close();
    ReleaseStatement();
    if (database_)
        database_->UnregisterQuery(this);
    database_ = database;
    transaction_ = nullptr;
    if (database_) {
        database_->RegisterQuery(this);
        transaction_ = &database_->DefaultTransaction();
    }
}

// ApplyTransactionRule still replaces this transaction in Prepare when it is the connection's Edit
// or Default transaction.
void TCustomLocalQuery::SetTransaction(TFbTransaction* transaction) {
    transaction_ = transaction;
}

// With `gone` false the pointers stay, so the query can be opened again on the same connection.
void TCustomLocalQuery::DetachFromDatabase(bool gone) {
    Close();
    ReleaseStatement();
    if (gone) {
        database_ = nullptr;
        transaction_ = nullptr;
    }
}

// Example: the query holds Default and Edit has become active, so it switches to Edit. A
// transaction that is neither of the two stays as it is.
void TCustomLocalQuery::ApplyTransactionRule() {
    if (!database_)
        return;
    TFbTransaction* edit = &database_->EditTransaction();
    TFbTransaction* def = &database_->DefaultTransaction();
    if (transaction_ == edit || transaction_ == def || transaction_ == nullptr)
        transaction_ = edit->Active() ? edit : def;
}

// Release happens before sql_ changes, because ReleaseStatement files the statement under its
// text. Exact repeats are dropped in first-use order, so ":a … :b … :a" gives [a, b].
void TCustomLocalQuery::SetSQL(std::string_view text) {
    Close();
    ReleaseStatement();
    sql_ = std::string(text);
    std::vector<std::string> names;
    for (const std::string& n : ToPositionalSQL(sql_).Names)
        if (std::find(names.begin(), names.end(), n) == names.end())
            names.push_back(n);
    params_.Rebuild(names);
}

void TCustomLocalQuery::Prepare() {
    ApplyTransactionRule();
    if (!database_ || !transaction_)
        throw EDatabaseError("Database not assigned");
    if (!database_->Connected() && !database_->Connect())
        throw EDatabaseError("Database not connected: " + database_->LastConnectError());
    if (!transaction_->Active())
        transaction_->Start();
    // A stale statement is destroyed rather than handed back to the store.
    if (statement_ && statementEpoch_ != database_->StatementEpoch())
        statement_.reset(); // the schema changed since it was prepared
    // The guard runs only when no statement is held, and before TakeStatement, so a text another
    // query left prepared is checked too.
    if (!statement_ && PrepareGuard)
        PrepareGuard(sql_);
    if (!statement_)
        statement_ = database_->TakeStatement(sql_, statementEpoch_);
    if (!statement_) {
        // The deadline bounds the prepare. The epoch is read after SchemaChanging, so the
        // statement is tagged with the epoch as it stands after that call.
        const TStatementDeadline deadline(transaction_->Attachment(), StatementBound);
        auto statement = std::make_unique<TFbStatement>(*transaction_, sql_);
        if (statement->ChangesSchema())
            database_->SchemaChanging();
        statement_ = std::move(statement);
        statementEpoch_ = database_->StatementEpoch();
    }
}

void TCustomLocalQuery::ReleaseStatement() {
    // Without a connection the statement is simply destroyed by the reset below.
    if (statement_ && database_)
        database_->GiveStatement(sql_, std::move(statement_), statementEpoch_);
    statement_.reset();
}

void TCustomLocalQuery::Fire(const TDataSetNotify& event) {
    if (event)
        event(*this);
}

std::vector<Variant> TCustomLocalQuery::BoundValues() const {
    // Params are matched to the statement by name, so the prepared order decides; a name used
    // twice in the text is one parameter of the statement.
    std::vector<Variant> values;
    // Needs a prepared statement_. A name with no TParam binds Null.
    for (const std::string& name : statement_->ParamNames()) {
        const TParam* p = params_.FindParam(name);
        values.push_back(p ? p->Value : Variant::Null());
    }
    return values;
}

void TCustomLocalQuery::Open() {
    if (Active())
        return;
    Fire(BeforeOpen);
    Prepare();
    {
        // The scope limits the deadline to the engine's open; the first fetch below sets up its
        // own deadline.
        const TStatementDeadline deadline(transaction_->Attachment(), StatementBound);
        statement_->Open(*transaction_, BoundValues());
    }
    fields_.clear();
    const auto& cols = statement_->Columns();
    // Fields are rebuilt on each open, so TField pointers taken before this are dangling.
    for (std::size_t i = 0; i < cols.size(); ++i)
        fields_.push_back(std::make_unique<TField>(*this, static_cast<int>(i), cols[i]));
    rows_.clear();
    cursorOpen_ = true;
    state_ = TDataSetState::dsBrowse;
    cur_ = 0;
    try {
        // FetchMore rounds up to a whole chunk, so this buffers up to BufferChunks rows, not one.
        FetchMore(1);
    } catch (...) {
        // A first row that failed (or was cancelled) leaves the data set closed, not half open.
        statement_->CloseCursor();
        cursorOpen_ = false;
        rows_.clear();
        fields_.clear();
        state_ = TDataSetState::dsInactive;
        throw;
    }
    bof_ = true;
    eof_ = rows_.empty();
    AfterInternalOpen();
    Fire(AfterOpen);
    Fire(AfterScroll);
}

void TCustomLocalQuery::Close() {
    if (!Active())
        return;
    // A pending edit is discarded, not posted, before BeforeClose fires.
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        Cancel();
    Fire(BeforeClose);
    if (statement_)
        statement_->CloseCursor();
    cursorOpen_ = false;
    rows_.clear();
    fields_.clear();
    editRow_.clear();
    state_ = TDataSetState::dsInactive;
    eof_ = bof_ = true;
    cur_ = 0;
    Fire(AfterClose);
}

void TCustomLocalQuery::ExecSQL() {
    // Any open cursor is closed first, so the statement runs with no result buffered.
    Close();
    Prepare();
    const TStatementDeadline deadline(transaction_->Attachment(), StatementBound);
    statement_->Execute(*transaction_, BoundValues());
    rowsAffected_ = statement_->RowsAffected();
}

bool TCustomLocalQuery::FetchMore(int wanted) {
    int added = 0;
    std::vector<Variant> row;
    // With the cursor closed no attachment is passed, since nothing will reach the engine.
    const TStatementDeadline deadline(
        cursorOpen_ && transaction_ ? transaction_->Attachment() : nullptr, StatementBound);
    // Keeps fetching until at least `wanted` accepted rows and a multiple of BufferChunks: wanted
    // 1 with 100 rows pending adds 30.
    while (cursorOpen_ && (added < wanted || added % BufferChunks != 0)) {
        if (!statement_->Fetch(row)) {
            cursorOpen_ = false;
            break;
        }
        if (Filtered && OnFilterRecord) {
            // The candidate is buffered and made current so the handler can read it through the
            // fields; cur_ is restored either way. `row` is copied here because rejected rows are
            // not kept.
            rows_.push_back(row);
            const int saved = cur_;
            cur_ = static_cast<int>(rows_.size()) - 1;
            bool accept = true;
            OnFilterRecord(*this, accept);
            cur_ = saved;
            if (!accept) {
                rows_.pop_back();
                // Rejected rows do not count towards `added`, so a filter that refuses every
                // remaining row makes the call return false.
                continue;
            }
        } else {
            rows_.push_back(std::move(row));
            row = {};
        }
        ++added;
    }
    return added > 0;
}

void TCustomLocalQuery::CheckBrowse(const char* what) const {
    // Only the inactive state fails; edit and insert pass.
    if (state_ == TDataSetState::dsInactive)
        throw EDatabaseError(std::string("Cannot perform this operation on a closed dataset (") +
                             what + ")");
}

void TCustomLocalQuery::Scroll(const std::function<void()>& move) {
    CheckBrowse("move");
    // A failing post raises before BeforeScroll, so the cursor does not move.
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        Post();
    Fire(BeforeScroll);
    move();
    Fire(AfterScroll);
}

void TCustomLocalQuery::First() {
    Scroll([this] {
        cur_ = 0;
        bof_ = true;
        eof_ = rows_.empty();
    });
}

void TCustomLocalQuery::Next() {
    Scroll([this] {
        bof_ = false;
        // At the last buffered row it fetches first. When nothing follows, cur_ stays on the last
        // row and only eof_ changes.
        if (cur_ + 1 >= static_cast<int>(rows_.size()) && !FetchMore(1)) {
            eof_ = true;
            return;
        }
        ++cur_;
        eof_ = false;
    });
}

void TCustomLocalQuery::Prior() {
    Scroll([this] {
        eof_ = false;
        // At the first row only bof_ is set; cur_ stays 0.
        if (cur_ == 0) {
            bof_ = true;
            return;
        }
        --cur_;
        bof_ = false;
    });
}

void TCustomLocalQuery::Last() {
    Scroll([this] {
        // Reads the whole result into the buffer.
        while (FetchMore(BufferChunks)) {
        }
        cur_ = rows_.empty() ? 0 : static_cast<int>(rows_.size()) - 1;
        eof_ = true;
        bof_ = rows_.empty();
    });
}

// Steps through Next and Prior, so each step posts, fires the scroll events and may fetch. A step
// that hits the end is not counted: with 3 rows at row 0, MoveBy(5) returns 2.
int TCustomLocalQuery::MoveBy(int distance) {
    int moved = 0;
    while (distance > 0 && !Eof()) {
        Next();
        if (Eof())
            break;
        --distance;
        ++moved;
    }
    while (distance < 0 && !Bof()) {
        Prior();
        if (Bof())
            break;
        ++distance;
        --moved;
    }
    return moved;
}

bool TCustomLocalQuery::Locate(std::string_view fieldName, const Variant& value) {
    CheckBrowse("locate");
    const TField& field = FieldByName(fieldName);
    // Values compare as text; Null matches only a Null cell. The scan fetches rows as it goes,
    // possibly the whole result.
    const std::string wanted = value.IsEmptyOrNull() ? std::string() : value.AsString();
    for (int i = 0; FetchRow(i); ++i) {
        const Variant& cell = rows_[static_cast<std::size_t>(i)][static_cast<std::size_t>(field.Index())];
        if (cell.IsEmptyOrNull() ? value.IsEmptyOrNull()
                                 : !value.IsEmptyOrNull() && cell.AsString() == wanted) {
            Scroll([this, i] {
                cur_ = i;
                bof_ = eof_ = false;
            });
            return true;
        }
    }
    return false;
}

// Fetches in whole chunks until row `index` is buffered. A negative index or a closed data set
// gives false.
bool TCustomLocalQuery::FetchRow(int index) {
    if (index < 0 || state_ == TDataSetState::dsInactive)
        return false;
    while (static_cast<int>(rows_.size()) <= index)
        if (!FetchMore(BufferChunks))
            return false;
    return true;
}

Variant TCustomLocalQuery::RowValue(int index, int field) {
    if (index < 0 || field < 0 || field >= FieldCount())
        return Variant::Null();
    const auto f = static_cast<std::size_t>(field);
    if (state_ == TDataSetState::dsInsert) {
        // The new row sits at insertAt_ and pushes the fetched rows after it down by one.
        if (index == insertAt_)
            return editRow_.at(f);
        if (index > insertAt_)
            --index;
    } else if (state_ == TDataSetState::dsEdit && index == cur_) {
        return editRow_.at(f);
    }
    // A row past the end of the result gives Null after the fetch.
    if (!FetchRow(index))
        return Variant::Null();
    return rows_[static_cast<std::size_t>(index)].at(f);
}

TField* TCustomLocalQuery::FindField(std::string_view name) {
    for (auto& f : fields_)
        if (SameText(f->FieldName, name))
            return f.get();
    return nullptr;
}

TField& TCustomLocalQuery::FieldByName(std::string_view name) {
    if (TField* f = FindField(name))
        return *f;
    throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

std::unique_ptr<std::istream> TCustomLocalQuery::CreateBlobStream(TField& field) {
    // The whole value is copied into memory; Null gives an empty stream.
    return std::make_unique<std::istringstream>(field.IsNull() ? std::string() : field.AsString());
}

const Variant& TCustomLocalQuery::CurrentValue(int index) const {
    // The static Null gives a reference that outlives the call. The other references point into
    // editRow_ or rows_ and are valid only until those change.
    static const Variant null = Variant::Null();
    const auto i = static_cast<std::size_t>(index);
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        return i < editRow_.size() ? editRow_[i] : null;
    if (rows_.empty() || state_ == TDataSetState::dsInactive)
        return null;
    const auto& row = rows_.at(static_cast<std::size_t>(cur_));
    return i < row.size() ? row[i] : null;
}

void TCustomLocalQuery::SetCurrentValue(int index, const Variant& v) {
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        throw EDatabaseError("Dataset not in edit or insert mode");
    // The hook runs before the store. An index out of range throws std::out_of_range through at().
    BeforeFieldChange(index);
    editRow_.at(static_cast<std::size_t>(index)) = v;
}

void TCustomLocalQuery::Edit() {
    CheckBrowse("edit");
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        return;
    if (!CanModify())
        throw EDatabaseError("Cannot modify a read-only dataset");
    // Editing an empty data set starts an insert instead.
    if (rows_.empty()) {
        Insert();
        return;
    }
    Fire(BeforeEdit);
    // The pending row starts as a copy of the current one.
    editRow_ = CurrentRow();
    state_ = TDataSetState::dsEdit;
    Fire(AfterEdit);
}

void TCustomLocalQuery::Insert() {
    CheckBrowse("insert");
    if (!CanModify())
        throw EDatabaseError("Cannot modify a read-only dataset");
    // Posts any pending change first, so only one new row is pending at a time.
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        Post();
    Fire(BeforeInsert);
    Fire(BeforeScroll);
    editRow_.assign(fields_.size(), Variant::Null());
    // The new row goes before the current one; the scroll events fire because it becomes the
    // current record, and OnNewRecord already sees dsInsert.
    insertAt_ = rows_.empty() ? 0 : cur_;
    state_ = TDataSetState::dsInsert;
    Fire(OnNewRecord);
    Fire(AfterInsert);
    Fire(AfterScroll);
}

void TCustomLocalQuery::Append() {
    CheckBrowse("append");
    // Fetches the whole result so the new row can be placed after the true last row.
    while (FetchMore(BufferChunks)) {
    }
    if (!rows_.empty())
        cur_ = static_cast<int>(rows_.size()) - 1;
    Insert();
    // Overrides the position Insert chose: with 5 rows, Insert sets 4 and this sets 5. Handlers
    // fired inside Insert still saw 4.
    insertAt_ = static_cast<int>(rows_.size());
}

void TCustomLocalQuery::Post() {
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        return;
    Fire(BeforePost);
    const bool inserting = state_ == TDataSetState::dsInsert;
    // The hook runs before the buffer changes. If it throws, the state and editRow_ stay, so the
    // caller can retry or cancel.
    ApplyPost(inserting);
    if (inserting) {
        rows_.insert(rows_.begin() + insertAt_, editRow_);
        cur_ = insertAt_;
    } else {
        CurrentRow() = editRow_;
    }
    editRow_.clear();
    state_ = TDataSetState::dsBrowse;
    eof_ = bof_ = false;
    AfterPostDone();
    Fire(AfterPost);
}

void TCustomLocalQuery::Cancel() {
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        return;
    Fire(BeforeCancel);
    // cur_ is left unchanged, so the row that was current before the edit or insert stays current.
    BeforeCancelDone();
    editRow_.clear();
    state_ = TDataSetState::dsBrowse;
    eof_ = rows_.empty();
    Fire(AfterCancel);
}

void TCustomLocalQuery::Delete() {
    CheckBrowse("delete");
    if (!CanModify())
        throw EDatabaseError("Cannot modify a read-only dataset");
    // Deleting an unposted insert only discards it; an edit is cancelled and its row then deleted.
    if (state_ == TDataSetState::dsInsert) {
        Cancel();
        return;
    }
    if (state_ == TDataSetState::dsEdit)
        Cancel();
    if (rows_.empty())
        throw EDatabaseError("Cannot perform this operation on an empty dataset");
    Fire(BeforeDelete);
    // If ApplyDelete throws, the row stays buffered.
    ApplyDelete();
    rows_.erase(rows_.begin() + cur_);
    // When the last buffered row went, one more fetch is tried before stepping back: 3 rows at
    // cur_ 2 with nothing to fetch leave cur_ at 1.
    if (cur_ >= static_cast<int>(rows_.size()) && !FetchMore(1))
        cur_ = rows_.empty() ? 0 : static_cast<int>(rows_.size()) - 1;
    eof_ = rows_.empty();
    Fire(AfterDelete);
    Fire(AfterScroll);
}

void TCustomLocalQuery::WithoutEvents(const std::vector<TDataSetNotify*>& events,
                                      const std::function<void()>& body) {
    // saved[i] belongs to events[i]. The handlers are restored whether `body` returns or throws.
    std::vector<TDataSetNotify> saved;
    for (TDataSetNotify* e : events) {
        saved.push_back(std::move(*e));
        *e = nullptr;
    }
    try {
        body();
    } catch (...) {
        for (std::size_t i = 0; i < events.size(); ++i)
            *events[i] = std::move(saved[i]);
        throw;
    }
    for (std::size_t i = 0; i < events.size(); ++i)
        *events[i] = std::move(saved[i]);
}

// Columns are matched to fields by name, without case. Unknown names are skipped, and only as many
// pairs as the shorter of the two lists are used.
void TCustomLocalQuery::MergeRow(const std::vector<TFbColumn>& columns,
                                 const std::vector<Variant>& row) {
    if (rows_.empty())
        return;
    auto& target = CurrentRow();
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i)
        if (TField* f = FindField(columns[i].Name))
            target.at(static_cast<std::size_t>(f->Index())) = row[i];
}

} // namespace eqir
