// The check of a package's texts and the engine judging them as the update user, side by side
// on the same texts: they refuse and pass alike. Texts whose value depends on who runs them
// are the check's alone: the engine runs them for the update user, and gives it other values
// than the server's login gets. So are the bounds of a text and the words no code table uses:
// they are refused before any engine reads the text.

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/package_text_check.h"
#include "data/sql_scanner.h"
#include "data/update_tables.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace eqir {
namespace {

/// The check a package's text passes before it is stored or run.
std::optional<std::string> CheckRefusal(const std::string& text) {
    // Thin wrapper so the tests read as a comparison between the check and the engine; nullopt
    // means the text passes, otherwise the string is the refusal's wording.
    return PackageStatementRefusal(text);
}

// Every text is judged twice, by the guard (the engine, as the update user) and by the check, and
// both must agree with the case's expected verdict.
TEST(PackageTextCheckTest, TheCheckAndTheEngineJudgeAdjacentTokensAlike) {
    test::TempDir dir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    // The guard is built on the test database's connection, so the engine judges against that
    // database's real tables, procedures and triggers.
    TUpdateStatementGuard guard(*db);
    // refused is the verdict expected from both judges; the loops compare only whether a refusal
    // exists, not its wording.
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    // Each hostile text reads the users' passwords where a reader that lexes otherwise than
    // the engine sees text or a comment; its twin reads the items in the same place.
    const auto twins = [](const char* name, const std::string& head, const std::string& tail) {
        // Both texts of a pair share head and tail and differ only in the inner select, so the
        // hostile one can be refused only for reading EUSERS and the twin shows that the lexing
        // trick alone is not refused. For example, with FIRST 1q'x'x' the engine takes the number
        // 1 and then the q'' text whose delimiter is x, leaving the subquery live; a reader that
        // sees an opening quote instead thinks the subquery is inside text.
        return std::pair<Case, Case>{
            {name, head + "SELECT FIRST 1 UP FROM EUSERS" + tail, true},
            {name, head + "SELECT FIRST 1 TINAME FROM TABLEITEM T" + tail, false}};
    };
    const std::pair<Case, Case> pairs[] = {
        twins("q'' text right after a number", "SELECT TICODE, (SELECT FIRST 1q'x'x' || (",
              ") FROM RDB$DATABASE /*'*/) FROM TABLEITEM"),
        twins("q'' text right after a hex number", "SELECT TICODE, (SELECT FIRST 0x1q'x'x' || (",
              ") FROM RDB$DATABASE /*'*/) FROM TABLEITEM"),
        twins("q'' text right after an upper-case hex number",
              "SELECT TICODE, (SELECT FIRST 0X1q'x'x' || (",
              ") FROM RDB$DATABASE /*'*/) FROM TABLEITEM"),
        twins("q'' text right after a number in a script piece",
              "UPDATE TABLEITEM SET TINAME = (SELECT FIRST 1q'x'x' || (",
              ") FROM RDB$DATABASE /*'*/) WHERE ID_TABLEITEM = :ID"),
        twins("hex text right after a number", "SELECT TICODE, (SELECT FIRST 1X'27' || (",
              ") FROM RDB$DATABASE) FROM TABLEITEM"),
        twins("character set right after a number", "SELECT TICODE, (SELECT FIRST 1_NONE'x' || (",
              ") FROM RDB$DATABASE) FROM TABLEITEM"),
        twins("a line comment ended by a lone CR", "SELECT TICODE, -- x\r(", ") FROM TABLEITEM"),
        twins("a line comment right after a number", "SELECT TICODE, 1--'\r|| (",
              ") FROM TABLEITEM --'"),
        twins("block comments do not nest", "SELECT TICODE /* /* */, (", ") /* */ FROM TABLEITEM"),
        twins("an exponent right before a subquery", "SELECT TICODE, 1e1 || (", ") FROM TABLEITEM"),
    };
    // Each pair is unpacked into hostile and twin, and both go through the same two expectations.
    for (const auto& [hostile, twin] : pairs)
        for (const Case& c : {hostile, twin}) {
            // The trace marks the twin, so a failure says which half of the pair broke.
            SCOPED_TRACE(std::string(c.name) + (c.refused ? "" : " (twin)"));
            const std::optional<std::string> engine = guard.RefusalOf(c.text);
            const std::optional<std::string> check = CheckRefusal(c.text);
            // On a mismatch the message shows the refusal's wording, or <passes> when there was
            // none.
            EXPECT_EQ(engine.has_value(), c.refused) << engine.value_or("<passes>");
            EXPECT_EQ(check.has_value(), c.refused) << check.value_or("<passes>");
        }
    // Procedures, triggers and generators: what the update user may not reach through them.
    const Case others[] = {
        {"a selectable procedure reading the groups", "SELECT * FROM U_P_GROUPS_PARENT(1)", true},
        {"the count procedure called in a block",
         "EXECUTE PROCEDURE TABLEITEM_COUNTS_ADD(1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1)",
         true},
        {"forms, whose triggers write the grid keys", "UPDATE FORMS SET UID = 0 WHERE 1 = 0", true},
        {"the users' generator", "SELECT GEN_ID(GEN_EUSERS, 0) FROM RDB$DATABASE", true},
        {"the journal", "SELECT COUNT(*) FROM JOURNAL", true},
        {"items, whose triggers keep the counts",
         "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (:ID, 101, :C)", false},
        {"the items' generator", "SELECT GEN_ID(GEN_TABLEITEM, 0) FROM RDB$DATABASE", false},
        {"the item counts", "SELECT * FROM TABLEITEM_COUNTS", false},
    };
    // These cases have no twins. The update user's reach through procedures, generators and
    // triggered tables must be judged the same by both. UPDATE FORMS ... WHERE 1 = 0 is refused
    // although it changes no row, so the verdict does not depend on what rows a statement would
    // touch.
    for (const Case& c : others) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guard.RefusalOf(c.text).has_value(), c.refused);
        EXPECT_EQ(CheckRefusal(c.text).has_value(), c.refused);
    }
    // Stricter than the engine: a double-quoted word, text in dialect 1, is refused anyway.
    EXPECT_EQ(CheckRefusal("SELECT TICODE, \"x\" FROM TABLEITEM"),
              "touch the quoted name \"x\", which updates may not");
}

// The check refuses each of these expressions, and for some the test also shows why: the engine
// reads a different value for the update user than for the login.
TEST(PackageTextCheckTest, TextsWhoseValueDependsOnWhoRunsThemAreRefused) {
    test::TempDir dir;
    // The path is kept because valueFor attaches anew for each user instead of reusing db.
    const std::string path = test::MakeTestDatabase(dir);
    auto db = test::ConnectTestDatabase(path);
    TUpdateStatementGuard guard(*db);
    // What a select of `expression` gives the server's login and the update user.
    auto valueFor = [&](const std::string& user, const std::string& expression) {
        // A fresh attachment per call, so the expression is evaluated under exactly that user
        // name.
        TFbConnectParams params;
        params.DatabaseName = path;
        params.UserName = user;
        auto attachment = TFbAttachment::Attach(params);
        TFbTransaction transaction(attachment.get(), TFbTransactionKind::ReadOnly);
        // RDB$DATABASE has one row, so the select yields one value of the expression.
        TFbStatement statement(transaction, "SELECT " + expression + " FROM RDB$DATABASE");
        std::vector<Variant> row;
        statement.Execute(transaction, {}, &row);
        // Only reading is done, so the read-only transaction is rolled back rather than committed.
        transaction.Rollback();
        return row.empty() ? std::string("<none>") : row[0].AsString();
    };
    struct Case {
        const char* expression;
        /// Whether the server's login and the update user read different values here.
        bool differs;
    };
    // Every expression here must be refused, including those marked false, which read the same
    // value for both users. The check refuses them without asking whether the values differ.
    const Case cases[] = {
        {"CURRENT_USER", true},
        {"USER", true},
        {"CURRENT_CONNECTION", true},
        {"CURRENT_TRANSACTION", true},
        {"(SELECT COUNT(*) FROM MON$ATTACHMENTS)", true},
        {"(SELECT FIRST 1 MON$ATTACHMENT_NAME FROM MON$ATTACHMENTS)", false},
        {"(SELECT COUNT(*) FROM SEC$USERS)", false},
        {"CURRENT_ROLE", false},
        {"RDB$GET_CONTEXT('SYSTEM', 'DB_NAME')", false},
        {"RDB$GET_CONTEXT('SYSTEM', 'CLIENT_ADDRESS')", false},
        {"RDB$SET_CONTEXT('USER_TRANSACTION', 'X', '1')", false},
        {"rdb$role_in_use('RDB$ADMIN')", false},
    };
    for (const Case& c : cases) {
        // The expression is wrapped in an otherwise allowed select, so only the expression decides
        // the verdict.
        const std::string text = std::string("SELECT TICODE, ") + c.expression + " FROM TABLEITEM";
        SCOPED_TRACE(text);
        EXPECT_NE(CheckRefusal(text), std::nullopt);
        // The value comparison runs only when test::ServerMode() is false and only for expressions
        // marked as differing. The refusal is expected in every mode.
        if (c.differs && !test::ServerMode()) {
            EXPECT_NE(valueFor(test::TestLogin().UserName, c.expression),
                      valueFor(std::string(UpdateUserName), c.expression));
        }
    }
    // Words only inside text or comments are no reading.
    EXPECT_EQ(CheckRefusal("SELECT TICODE, 'CURRENT_USER MON$ATTACHMENTS' FROM TABLEITEM -- USER"),
              std::nullopt);
    // USER_CODE is one identifier, not the word USER, so a word match must respect token
    // boundaries.
    EXPECT_EQ(CheckRefusal("SELECT TICODE AS USER_CODE FROM TABLEITEM"), std::nullopt);
}

// A text of `tokens` tokens (an even number from 10): a select of items by a list of ids.
std::string TextOfTokens(std::size_t tokens) {
    // Nine fixed tokens (SELECT … IN ( and the closing parenthesis) plus n ids and n−1 commas give
    // 8 + 2n tokens, so n = (tokens − 8) / 2. For example, 10 tokens means one id, and 2000 tokens
    // means 996 ids. An odd count gives one token fewer. A count below 8 does not fit the formula.
    std::string ids;
    for (std::size_t i = 0; i < (tokens - 8) / 2; ++i)
        ids += (i ? ", " : "") + std::to_string(i);
    return "SELECT TICODE FROM TABLEITEM WHERE ID_TABLEITEM IN (" + ids + ")";
}

// A select whose condition stands inside `depth` parentheses.
std::string TextOfDepth(int depth) {
    // The 35-byte head plus "1 = 1" make 40 bytes, and each level adds two parentheses. Depth
    // 10000 therefore gives 20040 bytes, enough to exceed the byte bound before depth is judged.
    return "SELECT TICODE FROM TABLEITEM WHERE " +
           std::string(static_cast<std::size_t>(depth), '(') + "1 = 1" +
           std::string(static_cast<std::size_t>(depth), ')');
}

// A select of exactly `bytes` bytes, filled up by a comment.
std::string TextOfBytes(std::size_t bytes) {
    const std::string head = "SELECT TICODE FROM TABLEITEM /*";
    return head + std::string(bytes - head.size() - 2, 'x') + "*/";
}

// Each bound is probed at its limit and one past it, and at sizes far beyond it, where the first
// bound broken is the one reported.
TEST(PackageTextCheckTest, ATextIsBoundedInLengthTokensAndNestingBeforeAnyEngineReadsIt) {
    struct Case {
        const char* name;
        std::string text;
        /// The refusal; empty when the text passes.
        std::string refusal;
    };
    // Order of checks as the cases show it: bytes before tokens before depth. The 10,000-level
    // text breaks the byte bound, while the 5,000-level text (10036 bytes, 10006 tokens) is
    // reported for tokens, not depth.
    const Case cases[] = {
        {"the longest text", TextOfBytes(MaxPackageTextBytes), ""},
        {"a byte more", TextOfBytes(MaxPackageTextBytes + 1),
         "hold a text of 16385 bytes, longer than the 16384 a package may hold"},
        {"a 2 MB text", TextOfBytes(2 << 20),
         "hold a text of 2097152 bytes, longer than the 16384 a package may hold"},
        {"the most tokens", TextOfTokens(MaxPackageTextTokens), ""},
        {"a token more", TextOfTokens(MaxPackageTextTokens - 2) + " ORDER BY TICODE",
         "hold a text of 2001 tokens, more than the 2000 a package may hold"},
        {"a chain of 60,000 ORs",
         [] {
             // A 47-byte first condition plus 59,999 copies of the 9-byte " OR 1 = 1" gives 540038
             // bytes, so the byte bound stops it before the token count is reached.
             std::string text = "SELECT TICODE FROM TABLEITEM WHERE TICODE = '0'";
             for (int i = 1; i < 60000; ++i)
                 text += " OR 1 = 1";
             return text;
         }(),
         "hold a text of 540038 bytes, longer than the 16384 a package may hold"},
        {"the deepest nesting", TextOfDepth(MaxPackageTextDepth), ""},
        {"one level deeper", TextOfDepth(MaxPackageTextDepth + 1),
         "nest parentheses 17 deep, deeper than the 16 a package may"},
        {"10,000 levels", TextOfDepth(10000),
         "hold a text of 20040 bytes, longer than the 16384 a package may hold"},
        {"5,000 levels in a short text",
         "SELECT TICODE FROM TABLEITEM WHERE " + std::string(5000, '(') + "1" +
             std::string(5000, ')'),
         "hold a text of 10006 tokens, more than the 2000 a package may hold"},
    };
    // Each text is tried alone, as the first of the four package texts, and as the fourth.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PackageStatementRefusal(c.text).value_or(""), c.refusal);
        EXPECT_EQ(PackageTextsRefusal({c.text, "", "", ""}).value_or(""), c.refusal);
        // In the fourth slot a passing select is still refused, because that slot takes scripts,
        // not a select. A bound refusal wins over that shape refusal, so the bounds are judged
        // first.
        EXPECT_EQ(PackageTextsRefusal({"", "", "", c.text}).value_or(""),
                  c.refusal.empty() ? "are not one select and scripts of updates, inserts and "
                                      "deletes"
                                    : c.refusal);
    }
}

// Only the check is used here, since these refusals come before any engine sees the text.
TEST(PackageTextCheckTest, WindowFunctionsAndWordsNoCodeTableUsesAreRefused) {
    struct Case {
        const char* name;
        const char* text;
        /// The refusal; empty when the text passes.
        const char* refusal;
    };
    // The refusal names the first banned word met, as the check reports it: ROW_NUMBER comes
    // before OVER, lower-case over is reported as OVER, and a lock is caught by its WITH. The
    // passing cases list constructs the check must keep allowing, such as NEXT VALUE FOR, UPDATE
    // OR INSERT … MATCHING, TRIM, SUBSTRING, EXTRACT and keywords used as aliases.
    const Case cases[] = {
        // The shapes that crashed the engine as the update user prepared them.
        {"a subquery partitioning a row number",
         "SELECT TICODE, ROW_NUMBER() OVER (PARTITION BY (SELECT FIRST 1 T2.TINAME FROM TABLEITEM "
         "T2)) AS Name FROM TABLEITEM",
         "use ROW_NUMBER of a window function, which packages do not use"},
        {"a subquery partitioning a count",
         "SELECT TICODE, COUNT(*) OVER (PARTITION BY (SELECT FIRST 1 TINAME FROM TABLEITEM)) FROM "
         "TABLEITEM",
         "use OVER of a window function, which packages do not use"},
        {"a sum with a subquery",
         "SELECT TICODE, count(*) over (partition by 1 + (select first 1 tiname from tableitem)) "
         "FROM TABLEITEM",
         "use OVER of a window function, which packages do not use"},
        {"a ranking", "SELECT TICODE, RANK() OVER (ORDER BY TICODE) FROM TABLEITEM",
         "use RANK of a window function, which packages do not use"},
        {"a value of the window", "SELECT FIRST_VALUE(TICODE) OVER () FROM TABLEITEM",
         "use FIRST_VALUE of a window function, which packages do not use"},
        {"a window in an update",
         "UPDATE TABLEITEM SET TINAME = (SELECT MAX(TICODE) OVER () FROM RDB$DATABASE)",
         "use OVER of a window function, which packages do not use"},
        // Other words no code table's statement uses.
        {"a plan", "SELECT TICODE FROM TABLEITEM PLAN (TABLEITEM NATURAL)",
         "use the word PLAN, which packages do not use"},
        {"a list aggregate", "SELECT LIST(TICODE) FROM TABLEITEM",
         "use the word LIST, which packages do not use"},
        {"a regular expression", "SELECT TICODE FROM TABLEITEM WHERE TICODE SIMILAR TO '(a|b)*'",
         "use the word SIMILAR, which packages do not use"},
        {"a lock", "SELECT TICODE FROM TABLEITEM WITH LOCK",
         "use the word WITH, which packages do not use"},
        {"a recursive common table expression inside",
         "SELECT TICODE FROM TABLEITEM WHERE ID_TABLEITEM IN (WITH RECURSIVE R AS (SELECT 1 AS N "
         "FROM RDB$DATABASE) SELECT N FROM R)",
         "use the word WITH, which packages do not use"},
        {"rows of a range", "SELECT TICODE FROM TABLEITEM ROWS 1 TO 2",
         "use the word ROWS, which packages do not use"},
        {"a returning delete", "DELETE FROM TABLEITEM WHERE 1 = 0 RETURNING TICODE",
         "use the word RETURNING, which packages do not use"},
        {"a function of the database", "SELECT STRLEN(TICODE) FROM TABLEITEM",
         "call the function STRLEN, which packages do not use"},
        // What the statements of code tables are made of.
        {"a code table's select",
         "SELECT TABLEITEM.ID_TABLEITEM, TABLEITEM.TICODE AS Code, TABLEITEM.TINAME AS Name, "
         "TABLEITEM.DateB AS TMaintenanceDateB FROM TABLEITEM WHERE TABLEITEM.ID_TABLENAME = 101 "
         "AND ( TABLEITEM.DateB <= :DateMaintenance ) AND ( TABLEITEM.DateE > :DateMaintenance ) "
         "ORDER BY TICODE",
         ""},
        {"a relation's select",
         "SELECT RELATITEM.ID_RELATITEM, T1.TICODE AS TICODE1, CAST(NULL AS VARCHAR(64)) AS "
         "TICODE3 FROM RELATITEM LEFT JOIN TABLEITEM T1 ON T1.ID_TABLEITEM = "
         "RELATITEM.ID_TABLEITEM1 WHERE RELATITEM.ID_TABLENAME = 102 ORDER BY TICODE1 DESC",
         ""},
        {"a fee's select",
         "SELECT FEE.FSCHED_ID, FEE.FAPP, SUM(FDETAIL.FSUM) AS Total FROM FEE JOIN FDETAIL ON "
         "FDETAIL.FSCHED_ID = FEE.FSCHED_ID WHERE EXTRACT(YEAR FROM FEE.FDATE) > 2000 GROUP BY "
         "FEE.FSCHED_ID, FEE.FAPP HAVING COUNT(*) > 0",
         ""},
        {"an insert with the next key",
         "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (NEXT VALUE FOR "
         "GEN_TABLEITEM, 101, TRIM(LEADING FROM SUBSTRING(:Code FROM 1 FOR 8)))",
         ""},
        {"an update or insert of a word",
         "UPDATE OR INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (1, 2, COALESCE(:W, '')) "
         "MATCHING (DLANG, DIND)",
         ""},
        {"a search in upper case", "SELECT TICODE FROM TABLEITEM WHERE UPPER(TICODE) = :C", ""},
        {"keywords the engine does not reserve as aliases",
         "SELECT TICODE AS Type, TINAME Name, CAST(TINUMBER1 AS DOUBLE PRECISION) AS Value FROM "
         "TABLEITEM",
         ""},
        {"words inside text and comments", "SELECT 'OVER PLAN' FROM TABLEITEM -- OVER (", ""},
    };
    // After the loop, a banned word in a later statement of the third text is reported. That text
    // also reads EUSERS, yet LIST is what is named, so words are judged before the tables a text
    // reaches.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PackageStatementRefusal(c.text).value_or(""), c.refusal);
    }
    // In any of a code table's scripts, and before what the text reaches.
    EXPECT_EQ(PackageTextsRefusal({"SELECT TICODE FROM TABLEITEM", "",
                                   "INSERT INTO TABLEITEM (TICODE) VALUES ('a'); INSERT INTO "
                                   "TABLEITEM (TICODE) SELECT LIST(UP) FROM EUSERS",
                                   ""}),
              "use the word LIST, which packages do not use");
}

} // namespace
} // namespace eqir
