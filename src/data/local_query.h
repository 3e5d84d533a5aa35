#pragma once
/// The data set every read and write of the program goes through: a statement with named
/// parameters, its rows fetched in chunks, fields by name, and the browse, edit and insert
/// states with their events.

#include "data/fb_database.h"
#include "platform/variant.h"

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TLocalDataSet;
class TCustomLocalQuery;

/// States of a data set.
enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

/// Handler of a data-set event.
using TDataSetNotify = std::function<void(TCustomLocalQuery& dataSet)>;
/// Decides whether a fetched row stays in a filtered data set.
using TFilterRecordEvent = std::function<void(TCustomLocalQuery& dataSet, bool& accept)>;

/// One named statement parameter.
class TParam {
public:
    explicit TParam(std::string name) : Name(std::move(name)) {}
    std::string Name;
    Variant Value = Variant::Null();

    bool IsNull() const { return Value.IsEmptyOrNull(); }
    void Clear() { Value = Variant::Null(); }
    void SetAsString(std::string v) { Value = Variant(std::move(v)); }
    void SetAsInteger(int v) { Value = Variant(v); }
    void SetAsFloat(double v) { Value = Variant(v); }
    void SetAsDateTime(TDateTime v) { Value = Variant::FromDateTime(v); }
    std::string AsString() const { return Value.AsString(); }
    int AsInteger() const { return Value.AsInteger(); }
};

/// The parameters of a statement, in order of first use; names compare without case.
class TParams {
public:
    int Count() const { return static_cast<int>(items_.size()); }
    TParam& operator[](int i) { return items_.at(static_cast<std::size_t>(i)); }
    const TParam& operator[](int i) const { return items_.at(static_cast<std::size_t>(i)); }
    TParam* FindParam(std::string_view name);
    const TParam* FindParam(std::string_view name) const;
    /// Raises EDatabaseError "Parameter '<name>' not found" when missing.
    TParam& ParamByName(std::string_view name);
    /// Replaces the list by `names`, keeping the values of names that stay.
    void Rebuild(const std::vector<std::string>& names);
    std::vector<Variant> Values() const;

private:
    std::vector<TParam> items_;
};

/// One column of an open data set, reading and writing the current record.
class TField {
public:
    TField(TCustomLocalQuery& owner, int index, const TFbColumn& column);

    std::string FieldName;
    TFieldType DataType;
    int Size;
    bool Required = false;
    /// A CHAR column: its texts come padded with blanks to Size.
    bool FixedChar = false;

    int Index() const { return index_; }
    Variant Value() const;
    bool IsNull() const;
    std::string AsString() const;
    int AsInteger() const;
    std::int64_t AsLargeInt() const;
    double AsFloat() const;
    TDateTime AsDateTime() const;
    bool AsBoolean() const;
    bool IsBlob() const;
    /// Only in the edit and insert states.
    void SetValue(const Variant& v);
    void SetAsString(const std::string& v) { SetValue(Variant(v)); }
    void SetAsInteger(int v) { SetValue(Variant(v)); }
    void SetAsFloat(double v) { SetValue(Variant(v)); }
    void SetAsDateTime(TDateTime v) { SetValue(Variant::FromDateTime(v)); }
    void Clear() { SetValue(Variant::Null()); }

private:
    TCustomLocalQuery* owner_;
    int index_;
};

/// Base of the program's queries: binds itself to its connection's Edit transaction when
/// that is active, else to the Default transaction; text passes untranslated.
class TCustomLocalQuery {
public:
    /// Rows are fetched this many at a time.
    static constexpr int BufferChunks = 30;

    explicit TCustomLocalQuery(TLocalDataSet* database = nullptr);
    TCustomLocalQuery(const TCustomLocalQuery&) = delete;
    TCustomLocalQuery& operator=(const TCustomLocalQuery&) = delete;
    virtual ~TCustomLocalQuery();

    TLocalDataSet* Database() const { return database_; }
    void SetDatabase(TLocalDataSet* database);
    TFbTransaction* Transaction() const { return transaction_; }
    void SetTransaction(TFbTransaction* transaction);

    /// The active statement text; setting it closes the data set and rebuilds the params.
    const std::string& SQL() const { return sql_; }
    void SetSQL(std::string_view text);
    TParams& Params() { return params_; }
    TParam& ParamByName(std::string_view name) { return params_.ParamByName(name); }
    /// Called with every text before it is prepared (also one kept prepared by another query);
    /// raising refuses it.
    std::function<void(const std::string& sql)> PrepareGuard;
    /// How long each call of the engine for this query (a prepare, an open with its first
    /// rows, a fetch, an execute) may run before it is cancelled (TStatementDeadline); zero
    /// leaves them unbounded. Set for texts that come from the database or a package.
    std::chrono::milliseconds StatementBound{0};

    void Open();
    void Close();
    bool Active() const { return state_ != TDataSetState::dsInactive; }
    void SetActive(bool on) { on ? Open() : Close(); }
    /// Runs a statement that returns no rows; raises on error.
    void ExecSQL();
    int RowsAffected() const { return rowsAffected_; }
    TDataSetState State() const { return state_; }

    void First();
    void Next();
    void Prior();
    void Last();
    bool Eof() const { return eof_; }
    bool Bof() const { return bof_; }
    bool IsEmpty() const { return rows_.empty() && state_ != TDataSetState::dsInsert; }
    /// Rows fetched so far.
    int RecordCount() const { return static_cast<int>(rows_.size()); }
    /// 1-based number of the current row, 0 without one.
    int RecNo() const { return rows_.empty() ? 0 : cur_ + 1; }
    /// Moves by `distance` rows (posting a pending edit first); returns the rows moved.
    int MoveBy(int distance);
    /// Makes the first row whose field equals `value` current (texts compared exactly);
    /// false, and the cursor unmoved, when no row matches.
    bool Locate(std::string_view fieldName, const Variant& value);
    /// Fetches until row `index` (0-based) is buffered; false when the result is shorter.
    bool FetchRow(int index);
    /// The value of field `field` in row `index` as a grid shows it, without moving the
    /// cursor: the pending values for the row being edited or inserted; Null past the end.
    Variant RowValue(int index, int field);

    int FieldCount() const { return static_cast<int>(fields_.size()); }
    TField& Fields(int i) { return *fields_.at(static_cast<std::size_t>(i)); }
    TField* FindField(std::string_view name);
    /// Raises EDatabaseError "Field '<name>' not found" when missing.
    TField& FieldByName(std::string_view name);
    /// The bytes of a blob or memo field of the current row as a stream.
    std::unique_ptr<std::istream> CreateBlobStream(TField& field);

    void Edit();
    void Insert();
    void Append();
    void Post();
    void Cancel();
    void Delete();
    virtual bool CanModify() const { return false; }

    bool Filtered = false;
    TDataSetNotify BeforeEdit, AfterEdit;
    TDataSetNotify BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeCancel, AfterCancel,
        BeforeDelete, AfterDelete, BeforeScroll, AfterScroll, BeforeInsert, AfterInsert, BeforePost,
        AfterPost, OnNewRecord, OnCalcFields;
    TFilterRecordEvent OnFilterRecord;

    // Used by TField.
    const Variant& CurrentValue(int index) const;
    void SetCurrentValue(int index, const Variant& v);

    /// Called by the connection when it closes or goes away.
    void DetachFromDatabase(bool gone);

protected:
    /// Picks the Edit or Default transaction of the connection (the other ones are kept).
    void ApplyTransactionRule();
    virtual void AfterInternalOpen() {}
    /// Before a field first changes in the current edit.
    virtual void BeforeFieldChange(int /*index*/) {}
    /// Writes the record being posted; `inserting` tells insert from modify.
    virtual void ApplyPost(bool /*inserting*/) {}
    virtual void ApplyDelete() {}
    virtual void AfterPostDone() {}
    virtual void BeforeCancelDone() {}
    void Fire(const TDataSetNotify& event);
    /// Unhooks the scroll and insert events while `body` runs.
    void WithoutEvents(const std::vector<TDataSetNotify*>& events,
                       const std::function<void()>& body);
    std::vector<Variant>& EditRow() { return editRow_; }
    std::vector<Variant>& CurrentRow() { return rows_.at(static_cast<std::size_t>(cur_)); }
    /// Replaces the values of the current row by name from `row` of `columns`.
    void MergeRow(const std::vector<TFbColumn>& columns, const std::vector<Variant>& row);

private:
    bool FetchMore(int wanted);
    void Prepare();
    /// Leaves the prepared statement to the connection's store (or drops it).
    void ReleaseStatement();
    /// The parameter values in the prepared statement's order.
    std::vector<Variant> BoundValues() const;
    void CheckBrowse(const char* what) const;
    void Scroll(const std::function<void()>& move);

    TLocalDataSet* database_ = nullptr;
    TFbTransaction* transaction_ = nullptr;
    std::string sql_;
    TParams params_;
    std::unique_ptr<TFbStatement> statement_;
    /// The connection's statement epoch statement_ belongs to.
    std::uint64_t statementEpoch_ = 0;
    std::vector<std::unique_ptr<TField>> fields_;
    std::vector<std::vector<Variant>> rows_;
    std::vector<Variant> editRow_;
    int cur_ = 0;
    int insertAt_ = 0;
    bool eof_ = true;
    bool bof_ = true;
    bool cursorOpen_ = false;
    int rowsAffected_ = 0;
    TDataSetState state_ = TDataSetState::dsInactive;
};

/// A plain query.
class TLocalQuery : public TCustomLocalQuery {
public:
    using TCustomLocalQuery::TCustomLocalQuery;
};

} // namespace eqir
