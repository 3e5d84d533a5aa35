#pragma once
/// The data dictionary of code tables: which code tables exist at a work date, the statements
/// with which each is read and written, its columns and its relations to other tables; code
/// tables opened by program name; and cached, translated lists of a table's column values for
/// the screens.

#include "data/full_query.h"
#include "data/table_statements.h"
#include "platform/datetime.h"
#include "platform/string_list.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TLocalDataSet;
class TFQDataBase;
class TServerUser;

/// One column of a code table as the dictionary describes it.
class TFQTableColumn {
public:
    int ID = 0;
    int TableID = 0;
    std::string ColumnName;
    std::string RealTable;
    std::string RealColumn;
    std::string SmallLabel;
    int SmallWidth = 0;
    std::string LargeLabel;
    int LargeWidth = 0;
    int LargeTop = 0;
    int LargeLeft = 0;
    int LargeHeight = 0;
    bool Visible = false;
    bool ReadOnly = false;
    int TypeControl = 0;
    int SQLDataType = 0;
    int PrimKey = 0;
    /// First character of tcreferfield, '0' when it is empty.
    char ReferField = '0';
    int ReferIndex = 0;
    int TableID2 = 0;
    std::string ColumnName2;
    std::string NameKey;
    bool Unique = false;
    bool ColumnMultiLang = false;
};

/// One code table of the dictionary with the data set it is read through.
class TFQTable {
public:
    explicit TFQTable(TFQDataBase& database) : Database(&database) {}

    std::vector<std::unique_ptr<TFQTableColumn>> Columns;
    TFQDataBase* Database;
    bool Opened = false;
    /// Made on the first Open.
    std::unique_ptr<TFullQuery> DataSet;
    int ID = 0;
    int LocalizeID = 0;
    /// The display name.
    std::string TableName;
    /// The program name.
    std::string PrgName;
    /// At most 8 characters.
    std::string Code;
    /// 'R' for a relation; '\0' when unset.
    char TableType = '\0';
    char Maintenance = '\0';
    int FQID = 0;
    int RelatNameID = 0;
    bool IntegerCode = false;
    bool MultiLang = false;
    char EditMode = '\0';
    int RelatedTableID = 0;
    int RelationTableID = 0;
    std::vector<int> RelatedTables;
    std::vector<int> RelationTables;
    TStringList RelationNames;

    /// Reads the table's statements from the dictionary and opens its select, each call of the
    /// engine over them bounded by the dictionary's StatementBound. A select that is empty
    /// leaves the data set closed. Raises "Can't find SQL statement for table ID = %d",
    /// "Statement of table %s is not allowed", and EDatabaseError (FbCancelledCode) "Statement
    /// of table %s did not end within %s and was stopped" for a select that ran out of time.
    void Open();
    /// The table's four statement texts as the dictionary stores them, unchecked. Raises "Can't
    /// find SQL statement for table ID = %d".
    TTableStatements StoredStatements();
    /// Closes the data set; Opened is cleared.
    void Close();
    /// Reads the column descriptions once (nothing when some are listed).
    void LoadColumns();
    /// The columns, loaded on first use.
    TFQTableColumn& GetColumn(int index);
    int GetColumnCount();
    /// The column whose RealColumn is `name` (any case); null when none.
    TFQTableColumn* FindColumn(std::string_view name);
};

/// How long one call of the engine over a code table's stored statements may run when the
/// configuration says nothing: a code table opens in milliseconds.
inline constexpr std::chrono::seconds DefaultStoredStatementBound{30};

/// "[Database] StoredStatementSeconds" of the configuration (DefaultStoredStatementBound when
/// missing or below 1): a screen's open of a stored text that runs longer is cancelled.
std::chrono::milliseconds StoredStatementBound();

/// "Statement of table <prgName> did not end within <bound> and was stopped": what a user is
/// told of a stored statement that ran out of time.
std::string StoppedStatementText(std::string_view prgName, std::chrono::milliseconds bound);

/// Case-insensitive order of program names.
struct TPrgNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

/// The data dictionary as valid at one work date over one connection. Belongs to one session.
class TFQDataBase {
public:
    /// An empty dictionary at today's date without a connection.
    TFQDataBase();
    /// The dictionary of `connection` (not owned) at `workDate`, loaded at once.
    TFQDataBase(TDateTime workDate, TLocalDataSet* connection);
    TFQDataBase(const TFQDataBase&) = delete;
    TFQDataBase& operator=(const TFQDataBase&) = delete;
    ~TFQDataBase();

    /// Program name -> table, in name order without regard to case.
    std::map<std::string, std::unique_ptr<TFQTable>, TPrgNameLess> Tables;
    TLocalDataSet* Connection = nullptr;
    /// Names looked up and not found.
    TStringList MissingNames;
    std::unique_ptr<TFullQuery> TablesQuery;
    std::unique_ptr<TFullQuery> RelationsQuery;
    std::unique_ptr<TFullQuery> StatementsQuery;
    std::unique_ptr<TFullQuery> ColumnsQuery;
    /// Every program name valid at the work date.
    TStringList ProgramNames;
    TDateTime WorkDate;
    /// When set, tables open their data sets in this transaction (not owned) rather than in
    /// the connection's; whoever sets it closes the tables before ending it.
    TFbTransaction* Transaction = nullptr;
    /// Each call of the engine over a table's stored statements is cancelled after this
    /// (TCustomLocalQuery::StatementBound); StoredStatementBound() when the dictionary is made.
    std::chrono::milliseconds StatementBound = StoredStatementBound();

    /// Connects and prepares the four dictionary queries; nothing when the connection fails
    /// or tables are already listed.
    void LoadDictionary();
    /// Closes and frees every table and the dictionary queries.
    void Clear();
    /// The table of that program name (any case), created on first lookup; null when the
    /// dictionary has none. A name found missing once is answered without a query.
    TFQTable* FindTable(std::string_view prgName);
    /// A table from the current row of TablesQuery; null when that fails.
    std::unique_ptr<TFQTable> CreateTable();
    /// The table with its data set open (reopened without a search when it was open) and its
    /// relations read. Raises "Table name is empty", "Table %s not found" and the errors of
    /// TFQTable::Open (logged first).
    TFQTable& OpenTable(std::string_view prgName);
    /// OpenTable and FindTable by id_tablename; null when no table has that id.
    TFQTable* OpenTableByID(int id);
    TFQTable* FindTableByID(int id);
    /// The data set of OpenTable; null when it fails.
    TFullQuery* OpenTableDataSet(std::string_view prgName);
    void CloseTable(std::string_view prgName);
    /// Closes every table and empties its columns.
    void CloseTables();

    /// One item per row: the column's text, translated for the session unless the column is
    /// "Code". Cached for the whole process; never raises.
    TStringList GetCodeList(TServerUser& session, std::string_view prgName,
                            std::string_view column);
    /// One item per row: "Code" + "<|>" + the translated column text; empty when the table
    /// lacks either column, nothing after an error.
    std::optional<TStringList> GetCodeValueList(TServerUser& session, std::string_view prgName,
                                                std::string_view column);
    /// One item per row: "Code" + "=" + the column text, translated when `translate` is set.
    TStringList GetCodeNameList(TServerUser& session, std::string_view prgName,
                                std::string_view column, bool translate);
    /// The translated column text of the row whose "Code" is `code`; empty when none.
    std::string GetCodeValue(TServerUser& session, std::string_view prgName,
                             std::string_view column, std::string_view code);

private:
    std::string ProgramNameOfID(int id);
    void ReadRelations(TFQTable& table);
    /// Program name, column, (code,) work date and the session's two language codes, joined
    /// by #1.
    std::string CacheKey(const TServerUser& session, std::string_view prgName,
                         std::string_view column, const std::string* code) const;
};

/// Empties the four process-wide code-list caches; called when an update import has changed
/// code tables.
void ClearCodeListCaches();

} // namespace eqir
