/*
 * Runs the update scripts of an updatable query and supports the data set around them.
 * TFullUpdateSQL cuts a script into statements and binds each parameter from the data set: from
 * the current field values, or for "OLD_" names from the values remembered before the edit. It
 * then executes them on one query kept per kind. TFullDataSet records each field's first pre-edit
 * value, hands posts and deletes to that runner, clears the remembered values on post, delete or
 * cancel, and can re-read a posted row through RefreshSQL. Query-by-example moves SearchState from
 * 0 (BeginSearch) to 1, then to 2 (ApplySearch) and back to 0 (ClearSearch), rebuilding the active
 * SQL from selectSQL_ each time.
 */
#include "data/full_query.h"

#include "data/local_data_set.h"
#include "data/sql_scanner.h"
#include "data/sql_text.h"
#include "foundation/string_utils.h"
#include "platform/sysutils.h"

namespace eqir {

// ---------------------------------------------------------------------------------------------
// TFullUpdateSQL

TLocalQuery& TFullUpdateSQL::Query(TUpdateKind kind) {
    // The kind's value picks the slot (ukModify 0, ukInsert 1, ukDelete 2), the same order as
    // Scripts; the query is made on first use and kept, so its prepared statement outlives one
    // record.
    auto& q = queries_[static_cast<std::size_t>(kind)];
    if (!q)
        q = std::make_unique<TLocalQuery>();
    return *q;
}

void TFullUpdateSQL::ExecSQL(TUpdateKind kind) {
    Query(kind).ExecSQL();
}

// For "a;b" the ";" at index 1 gives after 2 and end 1, so the piece is "a;" and start becomes 2;
// no further ";" leaves piece "b". The result is {"a", "b"}.
std::vector<std::string> ScriptStatements(std::string_view script) {
    const std::string text = Trim(script);
    std::vector<std::string> statements;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t after = NextUnquotedSemicolon(text, start); // 1-based, 0: none
        const std::size_t end = after ? after - 1 : std::string::npos;
        // The piece keeps its ";", which is stripped below once the piece is trimmed.
        std::string piece =
            text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
        start = end == std::string::npos ? text.size() : end + 1;
        std::string sql = Trim(piece);
        // Blanks between semicolons are dropped, so "a;;b" still yields two statements.
        if (sql.empty() || sql == ";")
            continue;
        if (sql.back() == ';') // the engine takes one statement without its terminator
            sql = TrimRight(sql.substr(0, sql.size() - 1));
        statements.push_back(std::move(sql));
    }
    return statements;
}

void TFullUpdateSQL::Apply(TUpdateKind kind) {
    const std::vector<std::string> statements =
        ScriptStatements(Scripts[static_cast<std::size_t>(kind)]);
    // An empty script creates no query and executes nothing.
    if (statements.empty())
        return;
    TLocalQuery& q = Query(kind);
    // Connection, transaction and guards are copied from the data set on every run, so the update
    // runs inside the data set's transaction.
    q.SetDatabase(dataSet_->Database());
    q.SetTransaction(dataSet_->Transaction());
    q.PrepareGuard = dataSet_->PrepareGuard;
    q.StatementBound = dataSet_->StatementBound;
    for (const std::string& sql : statements) {
        // The same piece as for the last record stays prepared; its parameters are kept as
        // setting the same text keeps them.
        if (q.SQL() != sql)
            q.SetSQL(sql);
        // The callback runs before field binding, so a parameter that also names a field ends up
        // with the field's value.
        if (dataSet_->OnExternalParams)
            dataSet_->OnExternalParams(*dataSet_, q);
        for (int i = 0; i < q.Params().Count(); ++i) {
            TParam& p = q.Params()[i];
            // "OLD_PRICE" drops its first four characters to find field PRICE and takes its
            // remembered value. A parameter naming no field keeps whatever the callback or an
            // earlier record gave it.
            if (StartsText("OLD_", p.Name)) {
                if (TField* f = dataSet_->FindField(p.Name.substr(4)))
                    p.Value = dataSet_->OldValue(f->FieldName);
            } else if (TField* f = dataSet_->FindField(p.Name)) {
                p.Value = f->Value();
            }
        }
        ExecSQL(kind);
    }
}

// ---------------------------------------------------------------------------------------------
// TFullDataSet

TFullDataSet::TFullDataSet(TLocalDataSet* database) : TCustomLocalQuery(database) {}

TFullDataSet::~TFullDataSet() = default;

void TFullDataSet::SetSelectSQL(std::string_view text) {
    // While a search is applied and the set is open, the text is only stored; ClearSearch makes it
    // active later.
    selectSQL_ = std::string(text);
    SavedParams.clear();
    if (SearchState == 0 || !Active())
        SetSQL(selectSQL_);
}

Variant TFullDataSet::OldValue(std::string_view fieldName) {
    // Keys are upper-cased field names. A field unchanged in this edit falls back to its current
    // value.
    auto it = oldValues_.find(UpperCase(fieldName));
    if (it != oldValues_.end())
        return it->second.IsNull ? Variant::Null() : it->second.Value;
    if (TField* f = FindField(fieldName))
        return f->Value();
    return Variant::Null();
}

void TFullDataSet::BeforeFieldChange(int index) {
    const std::string key = UpperCase(Fields(index).FieldName);
    // Only the first change is recorded, so after two edits OLD_ still yields the value from
    // before the first.
    if (oldValues_.count(key))
        return;
    const Variant v = CurrentValue(index);
    // An empty value is stored as null, and OldValue then returns Null for it.
    oldValues_[key] = TFieldValue{v, v.IsEmptyOrNull()};
}

void TFullDataSet::AfterInternalOpen() {
    // A snapshot of the parameters as of each open, which RestoreParams writes back.
    SavedParams.clear();
    for (int i = 0; i < Params().Count(); ++i)
        SavedParams.push_back({Params()[i].Name, Params()[i].Value});
    for (int i = 0; i < FieldCount(); ++i)
        Fields(i).Required = false;
}

void TFullDataSet::RestoreParams() {
    // Walking backwards means that when a name was saved twice, the earlier entry is written last
    // and wins.
    for (auto it = SavedParams.rbegin(); it != SavedParams.rend(); ++it)
        if (TParam* p = Params().FindParam(it->Name))
            p->Value = it->Value;
}

void TFullDataSet::GetFieldNames(TStringList& list) {
    for (int i = 0; i < FieldCount(); ++i)
        list.Add(Fields(i).FieldName);
}

void TFullDataSet::ApplyPost(bool inserting) {
    UpdateSQL.Apply(inserting ? TUpdateKind::ukInsert : TUpdateKind::ukModify);
}

void TFullDataSet::ApplyDelete() {
    // Cleared before the delete script runs, so its OLD_ parameters take the fields' current
    // values.
    oldValues_.clear();
    UpdateSQL.Apply(TUpdateKind::ukDelete);
}

void TFullDataSet::AfterPostDone() {
    // Cleared first, so the next edit starts fresh even when no refresh follows.
    oldValues_.clear();
    if (Trim(RefreshSQL).empty() || !Database())
        return;
    // Values the engine set (defaults, triggers) come back into the posted row.
    TLocalQuery q(Database());
    q.SetTransaction(Transaction());
    q.PrepareGuard = PrepareGuard;
    q.SetSQL(RefreshSQL);
    // Parameters are bound by field name; the ":KEY" of a generated RefreshSQL takes the posted
    // key value.
    for (int i = 0; i < q.Params().Count(); ++i)
        if (TField* f = FindField(q.Params()[i].Name))
            q.Params()[i].Value = f->Value();
    q.Open();
    // No matching row leaves the posted row as it is.
    if (q.Eof())
        return;
    std::vector<TFbColumn> cols;
    std::vector<Variant> row;
    for (int i = 0; i < q.FieldCount(); ++i) {
        TFbColumn c;
        c.Name = q.Fields(i).FieldName;
        cols.push_back(c);
        row.push_back(q.Fields(i).Value());
    }
    MergeRow(cols, row);
}

void TFullDataSet::BeforeCancelDone() {
    oldValues_.clear();
}

void TFullDataSet::BuildTableSQL(const std::string& table, const std::string& keyColumn,
                                 bool keepSelect, bool keepRefresh) {
    // Both names go into statement text: only names the schema knows are accepted.
    if (!Database() || !IsSQLIdentifier(table) || !IsSQLIdentifier(keyColumn) ||
        !Database()->IsKnownColumn(table, keyColumn))
        throw EDatabaseError("Unknown table or key column: " + table + "." + keyColumn);
    TLocalQuery q(Database());
    // Opened only to learn the columns, in the order the engine returns them.
    q.SetSQL("SELECT * FROM " + table + " WHERE " + keyColumn + " IS NULL");
    q.Open();
    std::string columns, values, assignments;
    for (int i = 0; i < q.FieldCount(); ++i) {
        const std::string& name = q.Fields(i).FieldName;
        // Columns A and B give "A, B", ":A, :B" and "A = :A, B = :B".
        const std::string sep = i ? ", " : "";
        columns += sep + name;
        values += sep + ":" + name;
        assignments += sep + name + " = :" + name;
    }
    q.Close();
    if (!keepSelect)
        SetSelectSQL("SELECT " + columns + " FROM " + table);
    if (!keepRefresh)
        RefreshSQL =
            "SELECT " + columns + " FROM " + table + " WHERE " + keyColumn + " = :" + keyColumn;
    SetInsertSQL("INSERT INTO " + table + "(" + columns + ") VALUES(" + values + ")");
    SetDeleteSQL("DELETE FROM " + table + " WHERE " + keyColumn + " = :" + keyColumn);
    // The key is matched against its pre-edit value, so an edit that changes the key still reaches
    // the stored row.
    SetModifySQL("UPDATE " + table + " SET " + assignments + " WHERE " + keyColumn + " = :OLD_" +
                 keyColumn);
}

void TFullDataSet::BeginSearch(bool exact) {
    ExactSearch = exact;
    SearchState = 1;
    DefaultedFields.clear();
    SearchParams.clear();
    // Handlers stay silent while the blank search record is opened and inserted.
    WithoutEvents({&BeforeInsert, &BeforeScroll, &OnNewRecord, &AfterInsert, &AfterScroll}, [&] {
        Open();
        Insert();
    });
    for (int i = 0; i < FieldCount(); ++i) {
        TField& f = Fields(i);
        if (f.DataType == TFieldType::ftBlob)
            continue;
        // A field whose value already differs from its remembered value got it during Insert; it
        // is listed so ApplySearch does not search by that default.
        if (!(f.Value() == OldValue(f.FieldName)))
            DefaultedFields.push_back(f.FieldName);
    }
}

void TFullDataSet::CancelQuietly() {
    WithoutEvents({&BeforeCancel, &AfterCancel}, [&] { Cancel(); });
}

void TFullDataSet::ApplySearch() {
    // Search terms set beforehand are used as they are; otherwise each changed, non-blob,
    // non-defaulted field becomes a term with parameter "F_" plus its name.
    if (SearchParams.empty()) {
        for (int i = 0; i < FieldCount(); ++i) {
            TField& f = Fields(i);
            if (f.DataType == TFieldType::ftBlob)
                continue;
            if (f.Value() == OldValue(f.FieldName))
                continue;
            bool defaulted = false;
            for (const auto& d : DefaultedFields)
                defaulted = defaulted || SameText(d, f.FieldName);
            if (!defaulted)
                SearchParams.push_back({f.FieldName, TParamValue{"F_" + f.FieldName, f.Value()}});
        }
    }
    std::string condition;
    for (const auto& [fieldName, param] : SearchParams) {
        const TField* f = FindField(fieldName);
        const bool text =
            f && (f->DataType == TFieldType::ftString || f->DataType == TFieldType::ftMemo);
        const std::string column = ColumnOfField(SQL(), fieldName);
        if (!condition.empty())
            condition += " AND ";
        // A non-exact text search upper-cases only the column here; the bound value is left as it
        // was.
        if (text && !ExactSearch)
            condition += " UPPER(" + column + ") = :" + param.Name;
        else
            condition += column + " = :" + param.Name;
    }
    // With no condition, the search record is dropped and the unfiltered select comes back.
    if (condition.empty()) {
        CancelQuietly();
        ClearSearch();
        return;
    }
    CancelQuietly();
    Close();
    // Searches line after line (an import) use a few conditions with changing values: their
    // statements stay prepared in the connection's store.
    SetSQL(InsertWhereCondition(selectSQL_, "(" + condition + ")"));
    // The select's own parameters get their saved values first; the F_ values follow.
    RestoreParams();
    for (const auto& [fieldName, param] : SearchParams)
        if (TParam* p = Params().FindParam(param.Name))
            p->Value = param.Value;
    Open();
    SearchState = 2;
}

void TFullDataSet::ClearSearch() {
    DefaultedFields.clear();
    SearchParams.clear();
    Close();
    SetSQL(selectSQL_);
    SearchState = 0;
    RestoreParams();
    Open();
}

int TFullDataSet::CountRecords() {
    // The sort never changes how many rows there are; without it a plain select is counted
    // by COUNT, and any other select through a derived table, instead of fetching its rows.
    const std::string unordered = WithoutOrderBy(SQL());
    bool counted = false;
    // counted tells whether CountStatement produced a COUNT; if not, the derived-table form is
    // tried.
    std::string statement = CountStatement(unordered, counted);
    if (!counted) {
        std::string derived = DerivedCountStatement(unordered);
        counted = !derived.empty();
        if (counted)
            statement = std::move(derived);
    }
    TLocalQuery q(Database());
    q.PrepareGuard = PrepareGuard;
    q.StatementBound = StatementBound;
    auto fill = [&] {
        for (int i = 0; i < q.Params().Count(); ++i)
            if (TParam* p = Params().FindParam(q.Params()[i].Name))
                q.Params()[i].Value = p->Value;
    };
    try {
        q.SetSQL(statement);
        fill();
        q.Open();
        q.Next();
        // Two rows means the statement yields rows rather than one count, so they are fetched to
        // the end and counted.
        if (q.RecordCount() >= 2) {
            q.Last();
            return q.RecordCount();
        }
        if (counted)
            return q.Fields(0).AsInteger();
        return q.RecordCount();
    } catch (const Exception& e) {
        // A count that ran out of time would take as long again over every row.
        const auto* database = dynamic_cast<const EDatabaseError*>(&e);
        // A cancelled count is rethrown. Any other failure falls back to fetching every row of the
        // active statement with the same parameters.
        if (database && database->Code == FbCancelledCode)
            throw;
        q.SetSQL(SQL());
        fill();
        q.Open();
        q.Last();
        return q.RecordCount();
    }
}

} // namespace eqir
