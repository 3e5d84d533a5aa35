// The check of a package's texts and the engine judging them as the update user, side by side
// on the same texts: they refuse and pass alike. Texts whose value depends on who runs them
// are the check's alone: the engine runs them for the update user, and gives it other values
// than the server's login gets.

#include "data/fb_database.h"
#include "data/local_data_set.h"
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
    if (std::optional<std::string> foreign = ForeignTableOf(text))
        return foreign;
    return ContextDependentWordOf(text);
}

TEST(PackageTextCheckTest, TheCheckAndTheEngineJudgeAdjacentTokensAlike) {
    test::TempDir dir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    TUpdateStatementGuard guard(*db);
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    // Each hostile text reads the users' passwords where a reader that lexes otherwise than
    // the engine sees text or a comment; its twin reads the items in the same place.
    const auto twins = [](const char* name, const std::string& head, const std::string& tail) {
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
              "SELECT TICODE, (SELECT FIRST 0X1q'x'x' || (", ") FROM RDB$DATABASE /*'*/) FROM TABLEITEM"),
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
    for (const auto& [hostile, twin] : pairs)
        for (const Case& c : {hostile, twin}) {
            SCOPED_TRACE(std::string(c.name) + (c.refused ? "" : " (twin)"));
            const std::optional<std::string> engine = guard.RefusalOf(c.text);
            const std::optional<std::string> check = CheckRefusal(c.text);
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
    for (const Case& c : others) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guard.RefusalOf(c.text).has_value(), c.refused);
        EXPECT_EQ(CheckRefusal(c.text).has_value(), c.refused);
    }
    // Stricter than the engine: a double-quoted word, text in dialect 1, is refused anyway.
    EXPECT_EQ(CheckRefusal("SELECT TICODE, \"x\" FROM TABLEITEM"), "the quoted name \"x\"");
}

TEST(PackageTextCheckTest, TextsWhoseValueDependsOnWhoRunsThemAreRefused) {
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir);
    auto db = test::ConnectTestDatabase(path);
    TUpdateStatementGuard guard(*db);
    // What a select of `expression` gives the server's login and the update user.
    auto valueFor = [&](const std::string& user, const std::string& expression) {
        TFbConnectParams params;
        params.DatabaseName = path;
        params.UserName = user;
        auto attachment = TFbAttachment::Attach(params);
        TFbTransaction transaction(attachment.get(), TFbTransactionKind::ReadOnly);
        TFbStatement statement(transaction, "SELECT " + expression + " FROM RDB$DATABASE");
        std::vector<Variant> row;
        statement.Execute(transaction, {}, &row);
        transaction.Rollback();
        return row.empty() ? std::string("<none>") : row[0].AsString();
    };
    struct Case {
        const char* expression;
        /// Whether the server's login and the update user read different values here.
        bool differs;
    };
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
        const std::string text = std::string("SELECT TICODE, ") + c.expression + " FROM TABLEITEM";
        SCOPED_TRACE(text);
        EXPECT_NE(CheckRefusal(text), std::nullopt);
        if (c.differs && !test::ServerMode()) {
            EXPECT_NE(valueFor(test::TestLogin().UserName, c.expression),
                      valueFor(std::string(UpdateUserName), c.expression));
        }
    }
    // Words only inside text or comments are no reading.
    EXPECT_EQ(CheckRefusal("SELECT TICODE, 'CURRENT_USER MON$ATTACHMENTS' FROM TABLEITEM -- USER"),
              std::nullopt);
    EXPECT_EQ(CheckRefusal("SELECT TICODE AS USER_CODE FROM TABLEITEM"), std::nullopt);
}

} // namespace
} // namespace eqir
