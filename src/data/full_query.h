#pragma once
/// Updatable queries: each carries its own insert, update and delete scripts, keeps the
/// values fields had before an edit for the "OLD_" parameters, counts its rows cheaply and
/// searches by example.

#include "data/local_query.h"
#include "platform/string_list.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace eqir {

/// One remembered field value.
struct TFieldValue {
    Variant Value;
    bool IsNull = true;
};

/// One remembered parameter.
struct TParamValue {
    std::string Name;
    Variant Value;
};

/// Lets the owner fill parameters of an update statement that no field supplies.
using TExternalParamNotify =
    std::function<void(TCustomLocalQuery& dataSet, TCustomLocalQuery& updateQuery)>;

/// The kinds of update script.
enum class TUpdateKind { ukModify = 0, ukInsert = 1, ukDelete = 2 };

class TFullDataSet;

/// The statements of an update script as they run: cut at unquoted ";", trimmed, without
/// their terminators, empty ones left out.
std::vector<std::string> ScriptStatements(std::string_view script);

/// The three update scripts of a data set and the runner that executes them piece by piece.
class TFullUpdateSQL {
public:
    explicit TFullUpdateSQL(TFullDataSet& dataSet) : dataSet_(&dataSet) {}

    std::array<std::string, 3> Scripts;

    /// Runs the script of `kind`: pieces cut at unquoted ";", each after OnExternalParams and
    /// with the parameters set from the data set's fields. An error stops the script.
    void Apply(TUpdateKind kind);
    /// Executes the kind's query as prepared; the number of changed rows is not checked.
    void ExecSQL(TUpdateKind kind);
    TLocalQuery& Query(TUpdateKind kind);

private:
    TFullDataSet* dataSet_;
    std::array<std::unique_ptr<TLocalQuery>, 3> queries_;
};

/// A query with generated update statements and query-by-example search.
class TFullDataSet : public TCustomLocalQuery {
public:
    explicit TFullDataSet(TLocalDataSet* database = nullptr);
    ~TFullDataSet() override;

    std::vector<TParamValue> SavedParams;
    std::vector<std::string> DefaultedFields;
    /// Field name -> the value searched for (parameter "F_" + field name), in field order.
    std::vector<std::pair<std::string, TParamValue>> SearchParams;
    bool ExactSearch = false;
    /// 0 no search, 1 search record being edited, 2 search applied.
    int SearchState = 0;
    TExternalParamNotify OnExternalParams;
    TFullUpdateSQL UpdateSQL{*this};

    /// The unfiltered statement; the active SQL follows it unless a search is applied.
    const std::string& SelectSQL() const { return selectSQL_; }
    void SetSelectSQL(std::string_view text);
    const std::string& ModifySQL() const { return UpdateSQL.Scripts[0]; }
    const std::string& InsertSQL() const { return UpdateSQL.Scripts[1]; }
    const std::string& DeleteSQL() const { return UpdateSQL.Scripts[2]; }
    void SetModifySQL(std::string text) { UpdateSQL.Scripts[0] = std::move(text); }
    void SetInsertSQL(std::string text) { UpdateSQL.Scripts[1] = std::move(text); }
    void SetDeleteSQL(std::string text) { UpdateSQL.Scripts[2] = std::move(text); }
    /// Re-reads a posted row; empty for none.
    std::string RefreshSQL;

    bool CanModify() const override { return true; }
    /// The value the field had before the current edit; Null for an unknown field.
    Variant OldValue(std::string_view fieldName);
    void RestoreParams();
    void GetFieldNames(TStringList& list);
    /// Generates the statements of a table from its columns; table and key must exist.
    void BuildTableSQL(const std::string& table, const std::string& keyColumn, bool keepSelect,
                       bool keepRefresh);
    void BeginSearch(bool exact);
    void ApplySearch();
    void ClearSearch();
    /// Number of rows of the active statement, by COUNT where the statement allows.
    int CountRecords();

protected:
    void AfterInternalOpen() override;
    void BeforeFieldChange(int index) override;
    void ApplyPost(bool inserting) override;
    void ApplyDelete() override;
    void AfterPostDone() override;
    void BeforeCancelDone() override;

private:
    void CancelQuietly();
    std::string selectSQL_;
    std::map<std::string, TFieldValue> oldValues_;
};

/// The updatable query the screens use.
class TFullQuery : public TFullDataSet {
public:
    using TFullDataSet::TFullDataSet;
};

} // namespace eqir
