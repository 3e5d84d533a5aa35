/*
 * Keeps one session's data dictionary of code tables and serves both the tables and cached lists
 * of their values. LoadDictionary prepares four dictionary queries bound to the work date and
 * reads only the program names. FindTable later builds each TFQTable from TablesQuery on first
 * lookup. OpenTable opens the table's data set from its stored statements and reads its relations
 * through RelationsQuery. All tables of one TFQDataBase share the dictionary queries, so each
 * lookup runs an exact search and closes the query before the next one. The code-list methods walk
 * an opened table's rows and keep the joined result in four process-wide sorted caches.
 */
#include "data/fq_database.h"

#include "data/local_data_set.h"
#include "data/package_text_check.h"
#include "data/table_statements.h"
#include "data/update_tables.h"
#include "foundation/config.h"
#include "foundation/global_string_list.h"
#include "foundation/logger.h"
#include "multilang/language_table.h"
#include "platform/sysutils.h"
#include "server/session/server_user.h"

#include <array>

namespace eqir {

namespace {

// Lists each table row valid at the work date together with its statement row. Both tnprgname and
// tncode alias tnsmallname, so a table's program name and its code start out as the same text.
constexpr std::string_view TablesSQL =
    " SELECT tn.id_tablename, tn.id_localize, qs.tnlargename as tnname,   tn.tnsmallname as "
    "tnprgname, tn.tnsmallname as tncode,   tn.tntype, qs.tnmaintenance, qs.tnintegercode, "
    "qs.tnmultilang, qs.tnedit, qs.id_fq,   tn.id_relatname, tn.tnsmallname, qs.tnlargename, "
    "qs.tnviewdata, qs.dateb, qs.datee  FROM tablename3 tn  JOIN querystatement qs ON "
    "qs.id_tablename = tn.id_tablename  WHERE (qs.dateb <= :workdate AND qs.datee > :work_date) "
    "AND tn.id_tablename <> -1  ORDER BY tn.id_tablename";
// Relations are the tablename3 rows of type 'R'. A relation's own id_tablename is aliased
// id_relatname, which ReadRelations matches against the id_relatname of TablesQuery.
constexpr std::string_view RelationsSQL =
    " SELECT tn.id_tablename as id_relatname, tn.id_tablename1,  tn.id_tablename2, /*0 as "
    "rn_count, */ tn.dateb, tn.datee  FROM tablename3 tn  WHERE tn.tntype = 'R' AND tn.dateb <= "
    ":workdate AND tn.datee > :workdate  ORDER BY id_tablename";
// Each row holds the four statement texts of one table. StoredStatements reads the first row that
// an exact search on id_tablename finds.
constexpr std::string_view StatementsSQL =
    "SELECT q.id_fq, q.id_tablename, q.fqselect,  q.fqupdate, q.fqinsert, q.fqdelete, q.dateb, "
    "q.datee  FROM querystatement q  WHERE q.dateb <= :workdate AND q.datee > :workdate AND "
    "q.id_fq <> -1  ORDER BY q.id_tablename ";
// Gives no order, so LoadColumns lists a table's columns in whatever order the engine returns
// them.
constexpr std::string_view ColumnsSQL =
    "SELECT id_tablename, id_column, tcname, tcrealtable, tcrealcolumn, tcsmalllabel, "
    "tcsmallwidth, tclargelabel, tclargewidth, tcvisible, tcreadonly, tctypecontrol, "
    "tcsqldatatype, tcprimkey, tclargetop, tclargeleft, tclargeheight, tcreferfield, "
    "tcreferindex , id_tablename2, tcname2, tcnamekey, tcunique, tcmultilang FROM tablecolumn  "
    "WHERE dateb <= :workdate AND datee > :workdate ";

/// Program codes are at most this long.
constexpr std::size_t MaxTableCodeLength = 8;
// Joins the items of a cached list and the parts of a cache key. Joined and Split treat it as the
// only boundary between items.
constexpr char ItemSeparator = '\x01';
constexpr std::string_view CodeColumn = "Code";

// Replaces only the first "%s". For example, ("Table %s not found", "CITY") gives "Table CITY not
// found", and a pattern without "%s" comes back unchanged.
std::string Format(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    const std::size_t at = out.find("%s");
    return at == std::string::npos ? out : out.replace(at, 2, value);
}

std::string ErrorOccured(std::string_view where, std::string_view message) {
    return "An error occured in " + std::string(where) + ". Message: " + std::string(message);
}

/// The first character of a CHAR column's text; `def` for an empty one (which the engine
/// hands back padded with blanks).
char FirstChar(const std::string& text, char def = '\0') {
    const std::string trimmed = TrimRight(text);
    return trimmed.empty() ? def : trimmed[0];
}

// For example, the items "a" and "b" become "a", ItemSeparator, "b". An empty list becomes the
// empty string.
std::string Joined(const TStringList& list) {
    std::string out;
    for (int i = 0; i < list.Count(); ++i) {
        if (i)
            out += ItemSeparator;
        out += list[i];
    }
    return out;
}

// Reverses Joined. "a<sep>b" gives ["a","b"], "a<sep>" gives ["a",""] because the text after the
// last separator is always added, and "" gives an empty list.
TStringList Split(std::string_view value) {
    TStringList list;
    if (value.empty())
        return list;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = value.find(ItemSeparator, start);
        list.Add(std::string(value.substr(start, end - start)));
        if (end == std::string_view::npos)
            return list;
        start = end + 1;
    }
}

// The four process-wide caches, one per code-list operation. Entries are "key=value" lines
// kept sorted, so a lookup is a binary search for the first line starting with "key=".
enum TCodeListCache { CodeListCache, CodeValueListCache, CodeValueCache, CodeNameListCache };

// Sorting is switched on before any entry is added, because FindEntry relies on the binary search
// of a sorted list.
struct TCodeListCaches {
    TCodeListCaches() {
        for (TGlobalStringList& cache : Lists)
            cache.SetSorted(true);
    }
    std::array<TGlobalStringList, 4> Lists;
};

// The caches are a function-local static, so they are made on first use and shared by every
// session and every TFQDataBase in the process.
TGlobalStringList& Cache(TCodeListCache which) {
    static TCodeListCaches caches;
    return caches.Lists[static_cast<std::size_t>(which)];
}

// Find leaves index at the insertion point when there is no exact match, and a line starting with
// "key=" sorts at or after that point. For example, with ["x=1","y=2"] and key "y", index is 1 and
// "2" is returned.
std::optional<std::string> FindEntry(const TStringList& list, const std::string& key) {
    const std::string prefix = key + "=";
    int index = 0;
    list.Find(prefix, index);
    if (index < list.Count() && StartsText(prefix, list[index]))
        return list[index].substr(prefix.size());
    return std::nullopt;
}

/// "30 seconds", or "500 ms" for a bound of no whole seconds.
std::string DurationText(std::chrono::milliseconds bound) {
    // For example, 30000 gives "30 seconds", 1000 gives "1 second" and 1500 gives "1500 ms".
    if (bound.count() % 1000 != 0)
        return std::to_string(bound.count()) + " ms";
    const auto seconds = bound.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

/// An exact search of `query` for the rows whose `field` is `value`; the query is left open at
/// the first of them.
void FqSearchExact(TFullQuery& query, std::string_view field, const Variant& value) {
    query.BeginSearch(true);
    query.FieldByName(field).SetValue(value);
    query.ApplySearch();
}

} // namespace

// Missing or non-numeric text reads as 0. That value, and any value below 1, falls back to
// DefaultStoredStatementBound.
std::chrono::milliseconds StoredStatementBound() {
    const int seconds =
        StrToIntDef(IniReadString(GetConfFileName(), "Database", "StoredStatementSeconds"), 0);
    return seconds >= 1 ? std::chrono::milliseconds(std::chrono::seconds(seconds))
                        : std::chrono::milliseconds(DefaultStoredStatementBound);
}

std::string StoppedStatementText(std::string_view prgName, std::chrono::milliseconds bound) {
    return Format("Statement of table %s did not end within ", prgName) + DurationText(bound) +
           " and was stopped";
}

// CompareText ignores case, so "City" and "CITY" land on the same key of Tables.
bool TPrgNameLess::operator()(std::string_view a, std::string_view b) const {
    return CompareText(a, b) < 0;
}

void ClearCodeListCaches() {
    for (TCodeListCache which :
         {CodeListCache, CodeValueListCache, CodeValueCache, CodeNameListCache})
        Cache(which).Clear();
}

// ---------------------------------------------------------------------------------------------
// TFQTable

void TFQTable::Open() {
    // A second Open reuses the data set and only closes it. A connection is needed only to make
    // the data set the first time.
    TLocalDataSet* connection = Database->Connection;
    if (DataSet)
        DataSet->Close();
    else if (connection)
        DataSet = connection->NewFullQuery();
    if (!DataSet)
        throw EDatabaseError("Database not assigned");
    // Everything from an earlier open is cleared first. If the refusal or a later step throws, the
    // data set is left without stale texts or an old hook.
    DataSet->BeforeOpen = nullptr;
    DataSet->SetSelectSQL("");
    DataSet->SetModifySQL("");
    DataSet->SetInsertSQL("");
    DataSet->SetDeleteSQL("");

    const TTableStatements texts = StoredStatements();
    // The texts come from update packages and run with the server's rights. Texts stored before
    // packages were judged on the way in are read again here, each time, before the engine.
    if (const std::optional<std::string> refusal = PackageTextsRefusal(texts))
        throw Exception(Format("Statement of table %s is not allowed", PrgName) +
                        ": its statements " + *refusal);
    // The modify, insert and delete texts are set before the select is tested, so a table without
    // a select keeps them but stays closed.
    DataSet->SetModifySQL(texts.Modify);
    DataSet->SetInsertSQL(texts.Insert);
    DataSet->SetDeleteSQL(texts.Delete);
    if (Trim(texts.Select).empty())
        return;
    DataSet->SetSelectSQL(texts.Select);
    if (DataSet->Params().FindParam("DateMaintenance")) {
        const TDateTime day = DateOf(Database->WorkDate);
        // The day is copied into the hook when Open runs. Each later open of the data set gets
        // that date, even if WorkDate changes afterwards.
        DataSet->BeforeOpen = [day](TCustomLocalQuery& query) {
            if (TParam* p = query.Params().FindParam("DateMaintenance"))
                p->SetAsDateTime(day);
        };
    }
    // Null leaves the choice to the connection's rule.
    DataSet->SetTransaction(Database->Transaction);
    // A stored text within every bound of the check can still keep the engine busy for
    // hours: the session and the server's stop must not wait for it.
    DataSet->StatementBound = Database->StatementBound;
    try {
        DataSet->Open();
    } catch (const EDatabaseError& e) {
        // Only a cancellation is reworded. It keeps FbCancelledCode so that OpenTable's callers
        // can still tell a timeout by its code, and every other database error is passed on
        // unchanged.
        if (e.Code != FbCancelledCode)
            throw;
        throw EDatabaseError(StoppedStatementText(PrgName, Database->StatementBound),
                             FbCancelledCode);
    }
}

TTableStatements TFQTable::StoredStatements() {
    // The dictionary queries exist only after LoadDictionary has run over a working connection.
    if (!Database->StatementsQuery)
        throw EDatabaseError("The data dictionary is not loaded");
    TFullQuery& statements = *Database->StatementsQuery;
    FqSearchExact(statements, "ID_TABLENAME", Variant(ID));
    if (statements.IsEmpty()) {
        // The shared query is closed on both paths so that the next exact search by another table
        // starts clean.
        statements.Close();
        throw Exception("Can't find SQL statement for table ID = " + std::to_string(ID));
    }
    TTableStatements texts{statements.FieldByName("FQSELECT").AsString(),
                           statements.FieldByName("FQUPDATE").AsString(),
                           statements.FieldByName("FQINSERT").AsString(),
                           statements.FieldByName("FQDELETE").AsString()};
    statements.Close();
    return texts;
}

void TFQTable::Close() {
    if (DataSet)
        DataSet->Close();
    // Opened is cleared even when no data set was ever made.
    Opened = false;
}

void TFQTable::LoadColumns() {
    // A table whose dictionary lists no columns stays empty, so it runs the search again on each
    // call.
    if (!Columns.empty() || !Database->ColumnsQuery)
        return;
    TFullQuery& q = *Database->ColumnsQuery;
    FqSearchExact(q, "ID_TABLENAME", Variant(ID));
    for (; !q.Eof(); q.Next()) {
        auto c = std::make_unique<TFQTableColumn>();
        c->ID = q.FieldByName("ID_COLUMN").AsInteger();
        c->TableID = q.FieldByName("ID_TABLENAME").AsInteger();
        c->ColumnName = q.FieldByName("TCNAME").AsString();
        c->RealTable = q.FieldByName("TCREALTABLE").AsString();
        c->RealColumn = q.FieldByName("TCREALCOLUMN").AsString();
        c->SmallLabel = q.FieldByName("TCSMALLLABEL").AsString();
        c->SmallWidth = q.FieldByName("TCSMALLWIDTH").AsInteger();
        c->LargeLabel = q.FieldByName("TCLARGELABEL").AsString();
        c->LargeWidth = q.FieldByName("TCLARGEWIDTH").AsInteger();
        c->LargeTop = q.FieldByName("TCLARGETOP").AsInteger();
        c->LargeLeft = q.FieldByName("TCLARGELEFT").AsInteger();
        c->LargeHeight = q.FieldByName("TCLARGEHEIGHT").AsInteger();
        // Flag columns count as set only when their text is exactly "1". Any other value,
        // including a blank-padded one, counts as false.
        c->Visible = q.FieldByName("TCVISIBLE").AsString() == "1";
        c->ReadOnly = q.FieldByName("TCREADONLY").AsString() == "1";
        c->TypeControl = q.FieldByName("TCTYPECONTROL").AsInteger();
        c->SQLDataType = q.FieldByName("TCSQLDATATYPE").AsInteger();
        c->PrimKey = q.FieldByName("TCPRIMKEY").AsInteger();
        // An empty tcreferfield becomes '0', matching the field's default.
        c->ReferField = FirstChar(q.FieldByName("TCREFERFIELD").AsString(), '0');
        c->ReferIndex = q.FieldByName("TCREFERINDEX").AsInteger();
        c->TableID2 = q.FieldByName("ID_TABLENAME2").AsInteger();
        c->ColumnName2 = q.FieldByName("TCNAME2").AsString();
        c->NameKey = q.FieldByName("TCNAMEKEY").AsString();
        c->Unique = q.FieldByName("TCUNIQUE").AsString() == "1";
        c->ColumnMultiLang = q.FieldByName("TCMULTILANG").AsString() == "1";
        Columns.push_back(std::move(c));
    }
    q.Close();
}

TFQTableColumn& TFQTable::GetColumn(int index) {
    LoadColumns();
    // Throws instead of clamping. Callers should stay below GetColumnCount, which loads the same
    // list.
    if (index < 0 || index >= static_cast<int>(Columns.size()))
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return *Columns[static_cast<std::size_t>(index)];
}

int TFQTable::GetColumnCount() {
    LoadColumns();
    return static_cast<int>(Columns.size());
}

TFQTableColumn* TFQTable::FindColumn(std::string_view name) {
    LoadColumns();
    // Matches on RealColumn, not ColumnName, and ignores case. The first match in load order wins.
    for (auto& c : Columns)
        if (SameText(c->RealColumn, name))
            return c.get();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TFQDataBase: the dictionary

TFQDataBase::TFQDataBase() : WorkDate(Date()) {}

TFQDataBase::TFQDataBase(TDateTime workDate, TLocalDataSet* connection)
    : Connection(connection), WorkDate(workDate) {
    // The dictionary can be loaded only once per object, because LoadDictionary returns early
    // while Tables is not empty.
    LoadDictionary();
}

TFQDataBase::~TFQDataBase() {
    Clear();
}

void TFQDataBase::LoadDictionary() {
    // An earlier load that already built tables blocks a reload, so a caller must Clear first to
    // pick up changed dictionary rows.
    if (!Connection || !Connection->Connect() || !Tables.empty())
        return;
    auto prepare = [this](std::string_view sql) {
        std::unique_ptr<TFullQuery> q = Connection->NewFullQuery();
        if (!q)
            throw EDatabaseError("Database not connected: " + Connection->LastConnectError());
        q->SetSelectSQL(sql);
        // Every parameter is bound to the work date whatever its name. This is how the TablesSQL
        // filter with two different parameter names gets a single date.
        for (int i = 0; i < q->Params().Count(); ++i)
            q->Params()[i].SetAsDateTime(WorkDate);
        return q;
    };
    TablesQuery = prepare(TablesSQL);
    RelationsQuery = prepare(RelationsSQL);
    StatementsQuery = prepare(StatementsSQL);
    ColumnsQuery = prepare(ColumnsSQL);
    // A reload after an update import starts from the names valid now: a table the import
    // added must be found, one it removed must not.
    ProgramNames.Clear();
    MissingNames.Clear();
    // Only program names are read here. Tables are created one by one by FindTable, which keeps
    // the load to a single pass over names.
    TablesQuery->Open();
    for (; !TablesQuery->Eof(); TablesQuery->Next()) {
        const std::string name = TablesQuery->FieldByName("TNPRGNAME").AsString();
        if (!name.empty())
            ProgramNames.Add(name);
    }
    TablesQuery->Close();
}

void TFQDataBase::Clear() {
    // The table data sets are closed before the dictionary queries are freed and the tables
    // destroyed.
    CloseTables();
    TablesQuery.reset();
    RelationsQuery.reset();
    StatementsQuery.reset();
    ColumnsQuery.reset();
    Tables.clear();
}

// Reads the row where TablesQuery currently stands, so FindTable must have positioned it by a
// search first.
std::unique_ptr<TFQTable> TFQDataBase::CreateTable() {
    try {
        TFullQuery& q = *TablesQuery;
        auto table = std::make_unique<TFQTable>(*this);
        table->ID = q.FieldByName("ID_TABLENAME").AsInteger();
        table->LocalizeID = q.FieldByName("ID_LOCALIZE").AsInteger();
        table->TableName = q.FieldByName("TNNAME").AsString();
        table->PrgName = q.FieldByName("TNPRGNAME").AsString();
        // Codes are cut to MaxTableCodeLength; a 10-character tnsmallname keeps its first 8.
        table->Code = q.FieldByName("TNCODE").AsString().substr(0, MaxTableCodeLength);
        table->TableType = FirstChar(q.FieldByName("TNTYPE").AsString());
        table->Maintenance = FirstChar(q.FieldByName("TNMAINTENANCE").AsString());
        table->FQID = q.FieldByName("ID_FQ").AsInteger();
        table->RelatNameID = q.FieldByName("ID_RELATNAME").AsInteger();
        table->IntegerCode = q.FieldByName("TNINTEGERCODE").AsString() == "1";
        table->MultiLang = q.FieldByName("TNMULTILANG").AsString() == "1";
        table->EditMode = FirstChar(q.FieldByName("TNEDIT").AsString());
        return table;
    } catch (const std::exception& e) {
        // Logged at level 1 and swallowed. FindTable then answers null without adding the name to
        // MissingNames, so a later call tries again.
        DefaultLogger().Log(1, ErrorOccured("TFQDataBase.CreateTable", e.what()));
        return nullptr;
    }
}

TFQTable* TFQDataBase::FindTable(std::string_view prgName) {
    if (auto it = Tables.find(prgName); it != Tables.end())
        return it->second.get();
    // ProgramNames gives the stored spelling. The table is then kept under that spelling, and any
    // later case of the name hits the map first.
    const int index = ProgramNames.IndexOf(prgName);
    if (index < 0 || MissingNames.IndexOf(prgName) >= 0 || !TablesQuery)
        return nullptr;
    const std::string name = ProgramNames[index];
    FqSearchExact(*TablesQuery, "tnprgname", Variant(name));
    if (TablesQuery->IsEmpty()) {
        // Remembers the miss as it was asked, so a repeat of the same name skips the query until
        // LoadDictionary clears the list.
        MissingNames.Add(std::string(prgName));
        TablesQuery->Close();
        return nullptr;
    }
    std::unique_ptr<TFQTable> made = CreateTable();
    TablesQuery->Close();
    if (!made)
        return nullptr;
    TFQTable* table = made.get();
    Tables[name] = std::move(made);
    return table;
}

TFQTable& TFQDataBase::OpenTable(std::string_view prgName) {
    if (Trim(prgName).empty())
        throw Exception("Table name is empty");
    TFQTable* table = FindTable(prgName);
    if (!table)
        throw Exception(Format("Table %s not found", prgName));
    // An open table is not reopened and its relations are not read again. Only a search left on a
    // data set that has a select is dropped.
    if (table->Opened) {
        if (table->DataSet && !Trim(table->DataSet->SelectSQL()).empty())
            table->DataSet->ClearSearch();
        return *table;
    }
    try {
        table->Open();
    } catch (const EDatabaseError& e) {
        // Raised as it is: a caller tells a statement that ran out of time by its code.
        DefaultLogger().Log(1, ErrorOccured("TFQDataBase.OpenTable", e.what()));
        // Rethrown unchanged to keep its code, while other failures become a plain Exception
        // carrying the same message.
        throw;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ErrorOccured("TFQDataBase.OpenTable", e.what()));
        throw Exception(e.what());
    }
    // Set only after a successful Open, so a failed open can be tried again by the next call.
    table->Opened = true;
    ReadRelations(*table);
    return *table;
}

void TFQDataBase::ReadRelations(TFQTable& table) {
    // RelatedTables, RelationTables and RelationNames are rebuilt in step, with one entry per
    // relation at the same index.
    table.RelatedTables.clear();
    table.RelationTables.clear();
    table.RelationNames.Clear();
    table.RelatedTableID = 0;
    if (!RelationsQuery || !TablesQuery)
        return;
    TFullQuery& relations = *RelationsQuery;
    FqSearchExact(relations, "ID_TABLENAME1", Variant(table.ID));
    for (; !relations.Eof(); relations.Next()) {
        // After the loop, RelatedTableID and RelationTableID hold the values of the last relation
        // row. Both are 0 when the table has no relation.
        table.RelatedTableID = relations.FieldByName("ID_TABLENAME2").AsInteger();
        FqSearchExact(*TablesQuery, "ID_RELATNAME", relations.FieldByName("ID_RELATNAME").Value());
        // A relation whose row is missing from TablesQuery gets the name "error" and a relation
        // table id of 0.
        std::string name = "error";
        table.RelationTableID = 0;
        if (!TablesQuery->IsEmpty()) {
            table.RelationTableID = TablesQuery->FieldByName("ID_TABLENAME").AsInteger();
            name = TablesQuery->FieldByName("TNNAME").AsString();
        }
        TablesQuery->Close();
        table.RelatedTables.push_back(table.RelatedTableID);
        table.RelationTables.push_back(table.RelationTableID);
        table.RelationNames.Add(name);
    }
    relations.Close();
}

std::string TFQDataBase::ProgramNameOfID(int id) {
    // Loaded tables are checked first and need no query. The search below finds tables that have
    // not been created yet.
    for (const auto& [name, table] : Tables)
        if (table->ID == id)
            return name;
    if (!TablesQuery)
        return {};
    FqSearchExact(*TablesQuery, "ID_TABLENAME", Variant(id));
    std::string name;
    if (!TablesQuery->IsEmpty())
        name = TablesQuery->FieldByName("TNPRGNAME").AsString();
    TablesQuery->Close();
    return name;
}

TFQTable* TFQDataBase::OpenTableByID(int id) {
    const std::string name = ProgramNameOfID(id);
    // Null comes back only for an unknown id. An open that fails still throws from OpenTable.
    return name.empty() ? nullptr : &OpenTable(name);
}

TFQTable* TFQDataBase::FindTableByID(int id) {
    const std::string name = ProgramNameOfID(id);
    return name.empty() ? nullptr : FindTable(name);
}

TFullQuery* TFQDataBase::OpenTableDataSet(std::string_view prgName) {
    try {
        return OpenTable(prgName).DataSet.get();
    } catch (const std::exception& e) {
        // Logged at level 3, a lower severity than OpenTable's own level-1 log of the same
        // failure.
        DefaultLogger().Log(3, ErrorOccured("TFQDataBase.OpenTableDataSet", e.what()));
        return nullptr;
    }
}

void TFQDataBase::CloseTable(std::string_view prgName) {
    auto it = Tables.find(prgName);
    if (it != Tables.end() && it->second->Opened)
        it->second->Close();
}

void TFQDataBase::CloseTables() {
    for (auto& [name, table] : Tables) {
        if (table->Opened)
            table->Close();
        // Columns are emptied too, so LoadColumns reads them again on next use.
        table->Columns.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// TFQDataBase: code lists

std::string TFQDataBase::CacheKey(const TServerUser& session, std::string_view prgName,
                                  std::string_view column, const std::string* code) const {
    // For example, table CITY, column Name and no code gives CITY, Name, the work date and the
    // key-language and language codes, joined by ItemSeparator. Because the caches serve every
    // session, sessions that differ in date or language get separate entries.
    std::string key = std::string(prgName) + ItemSeparator + std::string(column);
    if (code)
        key += ItemSeparator + *code;
    key += ItemSeparator + DateToStr(WorkDate);
    key += ItemSeparator + LanguageCodeById(session.KeyLanguage);
    key += ItemSeparator + LanguageCodeById(session.Language);
    return key;
}

namespace {

/// The value cached under `key`, or the one `build` makes, which is then cached; nothing when
/// `build` fails (the failure is logged, never raised).
template <class Build>
std::optional<std::string> CachedList(TCodeListCache which, const std::string& key, Build build) {
    TGlobalStringList& cache = Cache(which);
    // The lookup holds the cache's lock only for the search. A hit skips the database entirely.
    if (auto hit = cache.Locked([&](TStringList& list) { return FindEntry(list, key); }))
        return hit;
    std::string value;
    try {
        // Build runs without the lock, so two sessions that miss at the same time may both build
        // the list, and only the first store is kept.
        build(value);
    } catch (const std::exception& e) {
        DefaultLogger().Log(3, ErrorOccured("TFQDataBase code list", e.what()));
        return std::nullopt;
    }
    // Built outside the lock: another session may have stored the same list meanwhile.
    cache.Locked([&](TStringList& list) {
        // A failed build returns before this point, so failures are never cached and the next call
        // builds again.
        if (!FindEntry(list, key))
            list.Add(key + "=" + value);
        return 0;
    });
    return value;
}

/// Opens the table, hands each row to `row`, and closes the data set again when the table
/// was not open before.
template <class Row> void WalkTable(TFQDataBase& db, std::string_view prgName, Row row) {
    // Checked before OpenTable, because OpenTable would set Opened and hide whether the caller had
    // the table open.
    const TFQTable* before = db.FindTable(prgName);
    const bool wasOpened = before && before->Opened;
    TFQTable& table = db.OpenTable(prgName);
    TFullQuery* q = table.DataSet.get();
    try {
        // A table without a select has no active data set and yields no rows. First moves the
        // cursor even of a table the caller had open.
        if (q && q->Active())
            for (q->First(); !q->Eof(); q->Next())
                row(*q);
    } catch (...) {
        // Only a table this call opened is closed, on both the error path and the normal path.
        if (!wasOpened)
            db.CloseTable(prgName);
        throw;
    }
    if (!wasOpened)
        db.CloseTable(prgName);
}

} // namespace

TStringList TFQDataBase::GetCodeList(TServerUser& session, std::string_view prgName,
                                     std::string_view column) {
    TStringList items;
    // SameText makes the Code column untranslated in any case, while every other column goes
    // through the session's dictionary words.
    const bool translate = !SameText(column, CodeColumn);
    const std::string context(prgName);
    auto value = CachedList(
        CodeListCache, CacheKey(session, prgName, column, nullptr), [&](std::string& out) {
            WalkTable(*this, prgName, [&](TFullQuery& q) {
                std::string text = q.FieldByName(column).AsString();
                items.Add(translate ? session.DBDictionaryWord(context, text) : text);
            });
            out = Joined(items);
        });
    // When building fails nothing is cached, and whatever items were gathered before the failure
    // are returned.
    return value ? Split(*value) : items;
}

std::optional<TStringList> TFQDataBase::GetCodeValueList(TServerUser& session,
                                                         std::string_view prgName,
                                                         std::string_view column) {
    const std::string context(prgName);
    auto value = CachedList(CodeValueListCache, CacheKey(session, prgName, column, nullptr),
                            [&](std::string& out) {
                                TStringList items;
                                WalkTable(*this, prgName, [&](TFullQuery& q) {
                                    TField* code = q.FindField(CodeColumn);
                                    TField* text = q.FindField(column);
                                    // The fields belong to the data set, not the row. A table
                                    // lacking either column therefore skips every row and caches
                                    // an empty list.
                                    if (!code || !text)
                                        return;
                                    items.Add(code->AsString() + "<|>" +
                                              session.DBDictionaryWord(context, text->AsString()));
                                });
                                out = Joined(items);
                            });
    if (!value)
        return std::nullopt;
    return Split(*value);
}

TStringList TFQDataBase::GetCodeNameList(TServerUser& session, std::string_view prgName,
                                         std::string_view column, bool translate) {
    TStringList items;
    const std::string context(prgName);
    // The untranslated list is a list of its own, not the translated one served again.
    const std::string key =
        CacheKey(session, prgName, column, nullptr) + ItemSeparator + (translate ? "1" : "0");
    auto value = CachedList(CodeNameListCache, key, [&](std::string& out) {
        WalkTable(*this, prgName, [&](TFullQuery& q) {
            std::string text = q.FieldByName(column).AsString();
            items.Add(q.FieldByName(CodeColumn).AsString() + "=" +
                      (translate ? session.DBDictionaryWord(context, text) : text));
        });
        out = Joined(items);
    });
    return value ? Split(*value) : items;
}

std::string TFQDataBase::GetCodeValue(TServerUser& session, std::string_view prgName,
                                      std::string_view column, std::string_view code) {
    // The code becomes part of the key, so each looked-up code has its own entry in
    // CodeValueCache.
    const std::string codeText(code);
    const std::string context(prgName);
    auto value = CachedList(
        CodeValueCache, CacheKey(session, prgName, column, &codeText), [&](std::string& out) {
            const TFQTable* before = FindTable(prgName);
            const bool wasOpened = before && before->Opened;
            TFQTable& table = OpenTable(prgName);
            TFullQuery* q = table.DataSet.get();
            try {
                // The search stays applied on a table that was open.
                if (q && q->Active()) {
                    FqSearchExact(*q, CodeColumn, Variant(codeText));
                    // An unknown code leaves out empty and that empty value is cached, so it is
                    // answered from the cache until ClearCodeListCaches runs.
                    if (!q->IsEmpty())
                        out = session.DBDictionaryWord(context, q->FieldByName(column).AsString());
                }
            } catch (...) {
                if (!wasOpened)
                    CloseTable(prgName);
                throw;
            }
            if (!wasOpened)
                CloseTable(prgName);
        });
    // A failed build and an unknown code both come back as the empty string.
    return value.value_or(std::string());
}

} // namespace eqir
