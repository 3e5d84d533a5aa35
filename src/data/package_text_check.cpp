#include "data/package_text_check.h"

#include "data/join_product.h"
#include "data/sql_scanner.h"
#include "data/update_tables.h"
#include "foundation/string_utils.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace eqir {

namespace {

/// The words of a window function: the engine prepared such a select with a subquery among them
/// as the update user and crashed.
// clang-format off
constexpr std::array<std::string_view, 11> WindowWords{
    "OVER", "PARTITION",   "WINDOW",     "ROW_NUMBER", "RANK",     "DENSE_RANK",
    "LAG",  "FIRST_VALUE", "LAST_VALUE", "NTH_VALUE",  "LEAD"};
// clang-format on

/// Every word the engine reads as a keyword (reserved or not), sorted: a word outside it is a
/// name of a table, column or alias.
// clang-format off
constexpr std::string_view EngineKeywords[] = {
    "ABS", "ABSOLUTE", "ACCENT", "ACOS", "ACOSH", "ACTION", "ACTIVE", "ADD", "ADMIN", "AFTER",
    "ALL", "ALTER", "ALWAYS", "AND", "ANY", "AS", "ASC", "ASCENDING", "ASCII_CHAR", "ASCII_VAL",
    "ASIN", "ASINH", "AT", "ATAN", "ATAN2", "ATANH", "AUTO", "AUTONOMOUS", "AVG", "BACKUP",
    "BEFORE", "BEGIN", "BETWEEN", "BIGINT", "BIN_AND", "BIN_NOT", "BIN_OR", "BIN_SHL", "BIN_SHR",
    "BIN_XOR", "BIT_LENGTH", "BLOB", "BLOCK", "BODY", "BOOLEAN", "BOTH", "BREAK", "BY", "CALLER",
    "CASCADE", "CASE", "CAST", "CEIL", "CEILING", "CHAR", "CHARACTER", "CHARACTER_LENGTH",
    "CHAR_LENGTH", "CHAR_TO_UUID", "CHECK", "CLOSE", "COALESCE", "COLLATE", "COLLATION",
    "COLUMN", "COMMENT", "COMMIT", "COMMITTED", "COMMON", "COMPUTED", "CONDITIONAL", "CONNECT",
    "CONSTRAINT", "CONTAINING", "CONTINUE", "CORR", "COS", "COSH", "COT", "COUNT", "COVAR_POP",
    "COVAR_SAMP", "CREATE", "CROSS", "CSTRING", "CURRENT", "CURRENT_CONNECTION", "CURRENT_DATE",
    "CURRENT_ROLE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_TRANSACTION", "CURRENT_USER",
    "CURSOR", "DATA", "DATABASE", "DATE", "DATEADD", "DATEDIFF", "DAY", "DDL", "DEC", "DECIMAL",
    "DECLARE", "DECODE", "DECRYPT", "DEFAULT", "DELETE", "DELETING", "DENSE_RANK", "DESC",
    "DESCENDING", "DESCRIPTOR", "DETERMINISTIC", "DIFFERENCE", "DISCONNECT", "DISTINCT", "DO",
    "DOMAIN", "DOUBLE", "DROP", "ELSE", "ENCRYPT", "END", "ENGINE", "ENTRY_POINT", "ESCAPE",
    "EXCEPTION", "EXECUTE", "EXISTS", "EXIT", "EXP", "EXTERNAL", "EXTRACT", "FALSE", "FETCH",
    "FILE", "FILTER", "FIRST", "FIRSTNAME", "FIRST_VALUE", "FLOAT", "FLOOR", "FOR", "FOREIGN",
    "FREE_IT", "FROM", "FULL", "FUNCTION", "GDSCODE", "GENERATED", "GENERATOR", "GEN_ID",
    "GEN_UUID", "GLOBAL", "GRANT", "GRANTED", "GROUP", "HASH", "HAVING", "HOUR", "IDENTITY",
    "IF", "IGNORE", "IIF", "IN", "INACTIVE", "INCREMENT", "INDEX", "INNER", "INPUT_TYPE",
    "INSENSITIVE", "INSERT", "INSERTING", "INT", "INTEGER", "INTO", "IS", "ISOLATION", "JOIN",
    "KEY", "LAG", "LAST", "LASTNAME", "LAST_VALUE", "LEAD", "LEADING", "LEAVE", "LEFT", "LENGTH",
    "LEVEL", "LIKE", "LIMBO", "LINGER", "LIST", "LN", "LOCALTIME", "LOCALTIMESTAMP", "LOCK",
    "LOG", "LOG10", "LONG", "LOWER", "LPAD", "MANUAL", "MAPPING", "MATCHED", "MATCHING", "MAX",
    "MAXVALUE", "MERGE", "MIDDLENAME", "MILLISECOND", "MIN", "MINUTE", "MINVALUE", "MOD",
    "MODULE_NAME", "MONTH", "NAME", "NAMES", "NATIONAL", "NATURAL", "NCHAR", "NEXT", "NO", "NOT",
    "NTH_VALUE", "NULL", "NULLIF", "NULLS", "NUMERIC", "OCTET_LENGTH", "OF", "OFFSET", "ON",
    "ONLY", "OPEN", "OPTION", "OR", "ORDER", "OS_NAME", "OUTER", "OUTPUT_TYPE", "OVER",
    "OVERFLOW", "OVERLAY", "PACKAGE", "PAD", "PAGE", "PAGES", "PAGE_SIZE", "PARAMETER",
    "PARTITION", "PASSWORD", "PI", "PLACING", "PLAN", "PLUGIN", "POSITION", "POST_EVENT", "POWER",
    "PRECISION", "PRESERVE", "PRIMARY", "PRIOR", "PRIVILEGES", "PROCEDURE", "PROTECTED", "RAND",
    "RANK", "RDB$DB_KEY", "RDB$GET_CONTEXT", "RDB$RECORD_VERSION", "RDB$SET_CONTEXT", "READ",
    "REAL", "RECORD_VERSION", "RECREATE", "RECURSIVE", "REFERENCES", "REGR_AVGX", "REGR_AVGY",
    "REGR_COUNT", "REGR_INTERCEPT", "REGR_R2", "REGR_SLOPE", "REGR_SXX", "REGR_SXY", "REGR_SYY",
    "RELATIVE", "RELEASE", "REPLACE", "REQUESTS", "RESERV", "RESERVING", "RESTART", "RESTRICT",
    "RETAIN", "RETURN", "RETURNING", "RETURNING_VALUES", "RETURNS", "REVERSE", "REVOKE", "RIGHT",
    "ROLE", "ROLLBACK", "ROUND", "ROW", "ROWS", "ROW_COUNT", "ROW_NUMBER", "RPAD", "SAVEPOINT",
    "SCALAR_ARRAY", "SCHEMA", "SCROLL", "SECOND", "SEGMENT", "SELECT", "SENSITIVE", "SEQUENCE",
    "SERVERWIDE", "SET", "SHADOW", "SHARED", "SIGN", "SIMILAR", "SIN", "SINGULAR", "SINH", "SIZE",
    "SKIP", "SMALLINT", "SNAPSHOT", "SOME", "SORT", "SOURCE", "SPACE", "SQLCODE", "SQLSTATE",
    "SQRT", "STABILITY", "START", "STARTING", "STARTS", "STATEMENT", "STATISTICS", "STDDEV_POP",
    "STDDEV_SAMP", "SUBSTRING", "SUB_TYPE", "SUM", "SUSPEND", "TABLE", "TAGS", "TAN", "TANH",
    "TEMPORARY", "THEN", "TIME", "TIMEOUT", "TIMESTAMP", "TO", "TRAILING", "TRANSACTION",
    "TRIGGER", "TRIM", "TRUE", "TRUNC", "TRUSTED", "TWO_PHASE", "TYPE", "UNCOMMITTED", "UNDO",
    "UNION", "UNIQUE", "UNKNOWN", "UPDATE", "UPDATING", "UPPER", "USAGE", "USER", "USING",
    "UUID_TO_CHAR", "VALUE", "VALUES", "VARCHAR", "VARIABLE", "VARYING", "VAR_POP", "VAR_SAMP",
    "VIEW", "WAIT", "WEEK", "WEEKDAY", "WHEN", "WHERE", "WHILE", "WITH", "WORK", "WRITE", "YEAR",
    "YEARDAY"};
// clang-format on

/// The keywords the statements of code tables use (and the program's own statements made from
/// them: searches in upper case, counts), with their plain kin (a sort's direction, NOT, the
/// parts of a date and of TRIM), sorted. The rest of the engine's keywords stay out: plans,
/// common table expressions, blocks and procedures, locks, regular expressions, statistics and
/// list aggregates.
// clang-format off
constexpr std::string_view PackageKeywords[] = {
    "ALL", "AND", "AS", "ASC", "ASCENDING", "BETWEEN", "BOTH", "BY", "CASE", "CAST", "CHAR",
    "COALESCE", "COUNT", "CURRENT_DATE", "CURRENT_TIMESTAMP", "DATE", "DAY", "DELETE", "DESC",
    "DESCENDING", "DISTINCT", "DOUBLE", "ELSE", "END", "EXISTS", "EXTRACT", "FIRST", "FOR", "FROM",
    "GEN_ID", "GROUP", "HAVING", "IN", "INNER", "INSERT", "INTEGER", "INTO", "IS", "JOIN",
    "LEADING", "LEFT", "LIKE", "LOWER", "MATCHING", "MAX", "MIN", "MONTH", "NAME", "NEXT", "NOT",
    "NULL", "ON", "OR", "ORDER", "OUTER", "PRECISION", "SELECT", "SET", "SKIP", "SUBSTRING", "SUM",
    "THEN", "TIMESTAMP", "TRAILING", "TRIM", "UNION", "UPDATE", "UPPER", "VALUE", "VALUES",
    "VARCHAR", "WHEN", "WHERE", "YEAR"};
// clang-format on

static_assert(std::is_sorted(std::begin(EngineKeywords), std::end(EngineKeywords)));
static_assert(std::is_sorted(std::begin(PackageKeywords), std::end(PackageKeywords)));

bool SortedHas(const auto& sorted, std::string_view word) {
    return std::binary_search(std::begin(sorted), std::end(sorted), word);
}

/// The first word of `tokens` that no statement of a code table uses: the word of a window
/// function, a keyword outside PackageKeywords, or a name called as a function (a name followed
/// by "(" names a table's columns only after INTO).
std::optional<std::string> ForeignWordOf(const std::vector<TSqlToken>& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const TSqlToken& t = tokens[i];
        if (t.Kind != TSqlTokenKind::Word)
            continue;
        if (std::find(WindowWords.begin(), WindowWords.end(), t.Upper) != WindowWords.end())
            return "use " + t.Upper + " of a window function, which packages do not use";
        // After AS stands a name (an alias, which may be a keyword the engine does not reserve)
        // or the type of a CAST.
        const bool afterAs =
            i > 0 && tokens[i - 1].Kind == TSqlTokenKind::Word && tokens[i - 1].Upper == "AS";
        if (afterAs)
            continue;
        if (SortedHas(EngineKeywords, t.Upper)) {
            // Words that read who runs the statement are named as such by the later check.
            if (!SortedHas(PackageKeywords, t.Upper) && !ContextDependentWordOf(t.Upper))
                return "use the word " + t.Upper + ", which packages do not use";
            continue;
        }
        const bool called = i + 1 < tokens.size() && tokens[i + 1].Kind == TSqlTokenKind::Symbol &&
                            tokens[i + 1].Upper == "(";
        const bool afterInto =
            i > 0 && tokens[i - 1].Kind == TSqlTokenKind::Word && tokens[i - 1].Upper == "INTO";
        if (called && !afterInto)
            return "call the function " + t.Upper + ", which packages do not use";
    }
    return std::nullopt;
}

/// Words that end a FROM list at its level.
constexpr std::array<std::string_view, 9> FromListEnds{"WHERE", "GROUP", "HAVING", "ORDER", "UNION",
                                                       "PLAN",  "ROWS",  "FOR",    "WITH"};

/// The most tables one statement of `tokens` names as FROM and JOIN items, subqueries
/// included. A derived table is no name (the tables inside it count); the FROM of EXTRACT,
/// SUBSTRING or TRIM stands outside any select at its level and names nothing.
std::size_t MostNamedTables(const std::vector<TSqlToken>& tokens) {
    struct TLevel {
        bool InSelect = false;
        bool InFromList = false;
    };
    std::vector<TLevel> levels(1);
    std::size_t most = 0;
    std::size_t count = 0;
    const auto namesAt = [&](std::size_t i) {
        return i < tokens.size() &&
               !(tokens[i].Kind == TSqlTokenKind::Symbol && tokens[i].Upper == "(");
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const TSqlToken& t = tokens[i];
        const auto depth = static_cast<std::size_t>(std::max(t.Depth, 0));
        if (levels.size() < depth + 2)
            levels.resize(depth + 2);
        TLevel& level = levels[depth];
        if (t.Kind == TSqlTokenKind::Symbol) {
            if (t.Upper == "(") {
                levels[depth + 1] = {};
            } else if (t.Upper == ";") {
                most = std::max(most, count);
                count = 0;
                levels.assign(1, {});
            } else if (t.Upper == "," && level.InFromList && namesAt(i + 1)) {
                ++count;
            }
            continue;
        }
        if (t.Kind != TSqlTokenKind::Word)
            continue;
        if (t.Upper == "SELECT" || t.Upper == "DELETE") {
            level = {true, false};
        } else if (t.Upper == "FROM" && level.InSelect) {
            level.InFromList = true;
            count += namesAt(i + 1) ? 1 : 0;
        } else if (t.Upper == "JOIN" && level.InFromList) {
            count += namesAt(i + 1) ? 1 : 0;
        } else if (std::find(FromListEnds.begin(), FromListEnds.end(), t.Upper) !=
                   FromListEnds.end()) {
            level.InFromList = false;
        }
    }
    return std::max(most, count);
}

/// Length, tokens, nesting and words of one text; its tokens are read only once its length is
/// known to be bounded.
std::optional<std::string> BoundsAndWordsRefusal(std::string_view text) {
    if (text.size() > MaxPackageTextBytes)
        return "hold a text of " + std::to_string(text.size()) + " bytes, longer than the " +
               std::to_string(MaxPackageTextBytes) + " a package may hold";
    const std::vector<TSqlToken> tokens = *SqlTokens(text, TSqlTokenMode::Lenient);
    if (tokens.size() > MaxPackageTextTokens)
        return "hold a text of " + std::to_string(tokens.size()) + " tokens, more than the " +
               std::to_string(MaxPackageTextTokens) + " a package may hold";
    int depth = 0;
    for (const TSqlToken& t : tokens)
        depth = std::max(depth, t.Depth + (t.Kind == TSqlTokenKind::Symbol && t.Upper == "("));
    if (depth > MaxPackageTextDepth)
        return "nest parentheses " + std::to_string(depth) + " deep, deeper than the " +
               std::to_string(MaxPackageTextDepth) + " a package may";
    if (const std::size_t tables = MostNamedTables(tokens); tables > MaxPackageTextTables)
        return "name " + std::to_string(tables) + " tables in one statement, more than the " +
               std::to_string(MaxPackageTextTables) + " a package may";
    return ForeignWordOf(tokens);
}

std::optional<std::string> ReachRefusal(std::optional<std::string> foreign,
                                        std::optional<std::string> contextWord) {
    if (foreign)
        return "touch " + *foreign + ", which updates may not";
    if (contextWord)
        return "touch " + *contextWord + ", whose value depends on who runs it";
    return std::nullopt;
}

} // namespace

std::optional<std::string> PackageTextsRefusal(const TTableStatements& texts) {
    for (const std::string* text : {&texts.Select, &texts.Modify, &texts.Insert, &texts.Delete})
        if (std::optional<std::string> refusal = BoundsAndWordsRefusal(*text))
            return refusal;
    if (!IsAllowedTableStatements(texts))
        return std::string("are not one select and scripts of updates, inserts and deletes");
    if (std::optional<std::string> foreign = ForeignTableOf(texts))
        return ReachRefusal(foreign, std::nullopt);
    if (std::optional<std::string> refusal =
            ReachRefusal(std::nullopt, ContextDependentWordOf(texts)))
        return refusal;
    for (const std::string* text : {&texts.Select, &texts.Modify, &texts.Insert, &texts.Delete})
        if (std::optional<std::string> product = UnboundedProductOf(*text))
            return product;
    return std::nullopt;
}

std::optional<std::string> PackageStatementRefusal(std::string_view statement) {
    if (std::optional<std::string> refusal = BoundsAndWordsRefusal(statement))
        return refusal;
    if (std::optional<std::string> foreign = ForeignTableOf(statement))
        return ReachRefusal(foreign, std::nullopt);
    if (std::optional<std::string> refusal =
            ReachRefusal(std::nullopt, ContextDependentWordOf(statement)))
        return refusal;
    return UnboundedProductOf(statement);
}

} // namespace eqir
