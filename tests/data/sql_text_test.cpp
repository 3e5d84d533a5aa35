/*
 * Tests of the SQL text helpers: rewriting named parameters into markers or numbered names,
 * cutting scripts at the current terminator, checking identifiers, and the scanner functions that
 * find a field's column expression, add a WHERE condition, build count statements, drop ORDER BY
 * and split text into tokens. Each case compares exact output strings, blanks included. That way
 * they pin down that quoted text, double-quoted text, comments and parenthesised subqueries are
 * skipped when keywords, parameters or terminators are looked for.
 */
#include "data/sql_scanner.h"
#include "data/sql_text.h"

#include <gtest/gtest.h>
#include <string>

namespace eqir {
namespace {

// Names come back upper-cased (":old_b" gives "OLD_B"), one per occurrence, so ":A" and ":a" give
// "A" twice; colons inside quotes, double quotes and both comment forms stay untouched.
TEST(SqlText, NamedParametersBecomeMarkers) {
    const auto p = ToPositionalSQL(
        "SELECT ':no', \":no\" FROM t /* :no */ WHERE a = :A AND b=:old_b -- :no\n OR c = :a");
    EXPECT_EQ(p.Text,
              "SELECT ':no', \":no\" FROM t /* :no */ WHERE a = ? AND b=? -- :no\n OR c = ?");
    EXPECT_EQ(p.Names, (std::vector<std::string>{"A", "OLD_B", "A"}));
    // Numbered names count from 0 behind the given prefix, one per occurrence, while Names still
    // holds the upper-cased originals.
    const auto numbered = ToNumberedParams("SELECT ':no' FROM t WHERE a = :A OR b = :a", "P_");
    EXPECT_EQ(numbered.Text, "SELECT ':no' FROM t WHERE a = :P_0 OR b = :P_1");
    EXPECT_EQ(numbered.Names, (std::vector<std::string>{"A", "A"}));
}

// The engine ends a line comment at a CR as well as at a LF (see SqlLexerTest): what follows a
// lone CR is read, a parameter there too.
TEST(SqlText, ALineCommentEndsAtALoneCR) {
    const auto p = ToPositionalSQL("SELECT A FROM T -- :no\rWHERE B = :B -- :no\r\nAND C = :C");
    EXPECT_EQ(p.Text, "SELECT A FROM T -- :no\rWHERE B = ? -- :no\r\nAND C = ?");
    EXPECT_EQ(p.Names, (std::vector<std::string>{"B", "C"}));
    // "-- a\rb" from offset 0 gives 4, which is exactly "-- a": the lone CR ends the comment and
    // is not counted in it.
    EXPECT_EQ(QuotedOrCommentLength("-- a\rb", 0), 4u);
}

TEST(SqlText, ScriptIsCutAtTheCurrentTerminator) {
    // Only three parts come back: the head comment, both SET TERM lines and the closing COMMIT are
    // not among them. The ";" after EXIT does not cut, since "^" is the terminator there, and
    // neither does the quoted ';'.
    const auto parts = SplitSQLScript(
        "/* head */\nCREATE TABLE A (X INTEGER);\nSET TERM ^ ;\nCREATE PROCEDURE P AS BEGIN EXIT; "
        "END^\nSET TERM ; ^\nINSERT INTO A VALUES (';');\nCOMMIT;\n");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "CREATE TABLE A (X INTEGER)");
    EXPECT_EQ(parts[1], "CREATE PROCEDURE P AS BEGIN EXIT; END");
    EXPECT_EQ(parts[2], "INSERT INTO A VALUES (';')");
}

TEST(SqlText, Identifiers) {
    EXPECT_TRUE(IsSQLIdentifier("GEN_PATAPPL"));
    EXPECT_TRUE(IsSQLIdentifier("rdb$database"));
    // 31 characters pass and 32 fail, so the bound is checked on length.
    EXPECT_TRUE(IsSQLIdentifier(std::string(31, 'A')));
    const std::string bad[] = {"", "1A", "A B", "A;", "A'", std::string(32, 'A')};
    for (const std::string& name : bad)
        EXPECT_FALSE(IsSQLIdentifier(name)) << name;
}

TEST(SqlScanner, ColumnOfField) {
    struct Case {
        const char* sql;
        const char* field;
        const char* column;
    };
    // The field matches an alias, given with or without AS, or a column name in any letter case,
    // and the expression comes back as written. A comma inside quotes or parentheses does not end
    // it, and a field found nowhere comes back as given.
    const Case cases[] = {
        {"SELECT upid, uname FROM t", "UNAME", "uname"},
        {"SELECT t.upid, u.uname FROM t, u", "uname", "u.uname"},
        {"SELECT p.refno AS reference FROM p", "Reference", "p.refno"},
        {"SELECT Upper(CNamLegl) legal, x FROM c", "legal", "Upper(CNamLegl)"},
        {"SELECT COALESCE(a, ',') AS b, c FROM t", "b", "COALESCE(a, ',')"},
        {"SELECT DISTINCT a, b FROM t", "a", "a"},
        {"SELECT (SELECT MAX(x) FROM y) AS m, z FROM t WHERE w = 1", "z", "z"},
        {"SELECT a FROM t", "missing", "missing"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ColumnOfField(c.sql, c.field), c.column) << c.sql;
}

// An existing WHERE is wrapped in parentheses and joined with AND, so "b = 1 OR c = 2" keeps its
// meaning. Without one, the condition goes before ORDER BY or GROUP BY, with a doubled blank, or
// at the end with a trailing blank. In the UNION case the text from UNION on is gone, and a WHERE
// inside a subquery is not taken for the outer one.
TEST(SqlScanner, InsertWhereCondition) {
    struct Case {
        const char* sql;
        const char* result;
    };
    const Case cases[] = {
        {"SELECT a FROM t ORDER BY a", "SELECT a FROM t  WHERE (a = :F_A) ORDER BY a"},
        {"SELECT a FROM t", "SELECT a FROM t WHERE (a = :F_A) "},
        {"SELECT a FROM t WHERE b = 1 OR c = 2 ORDER BY a",
         "SELECT a FROM t WHERE (b = 1 OR c = 2) AND (a = :F_A) ORDER BY a"},
        {"SELECT a FROM t WHERE b = 1 UNION SELECT a FROM u",
         "SELECT a FROM t WHERE (b = 1) AND (a = :F_A) "},
        {"SELECT a, COUNT(*) FROM t GROUP BY a",
         "SELECT a, COUNT(*) FROM t  WHERE (a = :F_A) GROUP BY a"},
        {"SELECT a FROM t WHERE a IN (SELECT x FROM y WHERE z = 1) ORDER BY a",
         "SELECT a FROM t WHERE (a IN (SELECT x FROM y WHERE z = 1)) AND (a = :F_A) ORDER BY a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InsertWhereCondition(c.sql, "(a = :F_A)"), c.result) << c.sql;
}

TEST(SqlScanner, CountStatement) {
    struct Case {
        const char* sql;
        bool counted;
        const char* result;
    };
    // The select list becomes "COUNT (*)" only when no ORDER BY, DISTINCT, GROUP BY or UNION
    // stands outside parentheses; otherwise the text is returned unchanged and the flag is false.
    const Case cases[] = {
        {"SELECT a, b FROM t WHERE a = :a", true, "SELECT COUNT (*) FROM t WHERE a = :a"},
        {"SELECT a FROM t ORDER BY a", false, "SELECT a FROM t ORDER BY a"},
        {"SELECT DISTINCT a FROM t", false, "SELECT DISTINCT a FROM t"},
        {"SELECT a FROM t GROUP BY a", false, "SELECT a FROM t GROUP BY a"},
        {"SELECT a FROM t UNION SELECT b FROM u", false, "SELECT a FROM t UNION SELECT b FROM u"},
        {"SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b)", true,
         "SELECT COUNT (*) FROM t WHERE a IN (SELECT b FROM u ORDER BY b)"},
    };
    for (const Case& c : cases) {
        // The flag starts opposite to the expected value, so each case proves the function set it
        // rather than leaving it.
        bool counted = !c.counted;
        EXPECT_EQ(CountStatement(c.sql, counted), c.result) << c.sql;
        EXPECT_EQ(counted, c.counted) << c.sql;
    }
}

TEST(SqlScanner, RowLimitsAreNotCountedByReplacingTheSelectList) {
    // Each row-limiting form keeps the text unchanged and clears the flag, because counting all
    // rows would ignore the limit.
    const char* const limited[] = {
        "SELECT FIRST 10 a FROM t",
        "SELECT SKIP 5 a FROM t WHERE a = 1",
        "SELECT a FROM t ROWS 1 TO 5",
        "SELECT a FROM t OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY",
    };
    for (const char* sql : limited) {
        bool counted = true;
        EXPECT_EQ(CountStatement(sql, counted), sql);
        EXPECT_FALSE(counted) << sql;
    }
}

TEST(SqlScanner, TokensOfBothModes) {
    // Each token as kind letter and text (W word, N number, T text, Q quoted name, P parameter,
    // S symbol) with its depth when not 0; "refused" for no tokens.
    auto shown = [](std::string_view sql, TSqlTokenMode mode) {
        const auto tokens = SqlTokens(sql, mode);
        if (!tokens)
            return std::string("refused");
        std::string text;
        for (const TSqlToken& t : *tokens) {
            // The letter is picked by the kind's numeric value, so this string follows the enum's
            // order as the legend above lists it. Per the expectations, words are upper-cased
            // while texts, quoted names and parameters keep their case.
            text += (text.empty() ? "" : " ") + std::string(1, "WNTQPS"[static_cast<int>(t.Kind)]) +
                    t.Upper + (t.Depth ? "@" + std::to_string(t.Depth) : "");
            EXPECT_EQ(t.Upper.size(), t.End - t.Start) << sql;
        }
        return text;
    };
    struct Case {
        const char* sql;
        const char* lenient;
        const char* strict;
    };
    // Depth counts open parentheses: in "f(g(1), 2)" the first "(" is at 0, "g" and its "(" at 1,
    // and "1" at 2. Strict mode refuses comments, quoted names, unclosed texts, ";" and a lone ":"
    // outright. Lenient mode reads them, and an unclosed text runs to the end. Empty input gives
    // no tokens in both modes, not a refusal.
    const Case cases[] = {
        {"select a$1 from T where x <= 1.5 and y <> :Par || 'it''s'",
         "WSELECT WA$1 WFROM WT WWHERE WX S<= N1.5 WAND WY S<> P:Par S|| T'it''s'",
         "WSELECT WA$1 WFROM WT WWHERE WX S<= N1.5 WAND WY S<> P:Par S|| T'it''s'"},
        {"f(g(1), 2)", "WF S( WG@1 S(@1 N1@2 S)@1 S,@1 N2@1 S)",
         "WF S( WG@1 S(@1 N1@2 S)@1 S,@1 N2@1 S)"},
        {"a -- note\nb", "WA WB", "refused"},
        {"a /* note */ b", "WA WB", "refused"},
        {"\"Name\" = 1", "Q\"Name\" S= N1", "refused"},
        {"a = 'open", "WA S= T'open", "refused"},
        {"a = 'it''", "WA S= T'it''", "refused"},
        {"a; b", "WA S; WB", "refused"},
        {"a = :", "WA S= S:", "refused"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(c.sql, TSqlTokenMode::Lenient), c.lenient) << c.sql;
        EXPECT_EQ(shown(c.sql, TSqlTokenMode::Strict), c.strict) << c.sql;
    }
}

TEST(SqlScanner, WithoutOrderByAndDerivedCount) {
    struct Case {
        const char* sql;
        const char* unordered;
        const char* derived;
    };
    // Only a trailing ORDER BY outside parentheses, quotes and comments is dropped, in any case
    // and across newlines. The derived count wraps the unordered text and loses a trailing
    // comment. It keeps ORDER BY when ROWS or FOR UPDATE follows, and gives an empty string for
    // UPDATE and WITH.
    const Case cases[] = {
        {"SELECT a FROM t ORDER BY a", "SELECT a FROM t",
         "SELECT COUNT (*) FROM (SELECT a FROM t) "},
        {"SELECT a FROM t WHERE b = :b\norder  by a DESC, c", "SELECT a FROM t WHERE b = :b",
         "SELECT COUNT (*) FROM (SELECT a FROM t WHERE b = :b) "},
        {"SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b)",
         "SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b)",
         "SELECT COUNT (*) FROM (SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b)) "},
        {"SELECT a FROM t UNION SELECT b FROM u ORDER BY 1",
         "SELECT a FROM t UNION SELECT b FROM u",
         "SELECT COUNT (*) FROM (SELECT a FROM t UNION SELECT b FROM u) "},
        {"SELECT a FROM t WHERE c = 'ORDER BY x' /* ORDER BY */",
         "SELECT a FROM t WHERE c = 'ORDER BY x' /* ORDER BY */",
         "SELECT COUNT (*) FROM (SELECT a FROM t WHERE c = 'ORDER BY x') "},
        {"SELECT DISTINCT a FROM t -- note", "SELECT DISTINCT a FROM t -- note",
         "SELECT COUNT (*) FROM (SELECT DISTINCT a FROM t) "},
        // The sort decides which rows a limit keeps, and a lock cannot be in a derived table.
        {"SELECT a FROM t ORDER BY a ROWS 1 TO 3", "SELECT a FROM t ORDER BY a ROWS 1 TO 3",
         "SELECT COUNT (*) FROM (SELECT a FROM t ORDER BY a ROWS 1 TO 3) "},
        {"SELECT a FROM t ORDER BY a FOR UPDATE", "SELECT a FROM t ORDER BY a FOR UPDATE",
         "SELECT COUNT (*) FROM (SELECT a FROM t ORDER BY a FOR UPDATE) "},
        {"UPDATE t SET a = 1", "UPDATE t SET a = 1", ""},
        {"WITH x AS (SELECT a FROM t) SELECT a FROM x ORDER BY a",
         "WITH x AS (SELECT a FROM t) SELECT a FROM x", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WithoutOrderBy(c.sql), c.unordered) << c.sql;
        EXPECT_EQ(DerivedCountStatement(c.sql), c.derived) << c.sql;
    }
}

} // namespace
} // namespace eqir
