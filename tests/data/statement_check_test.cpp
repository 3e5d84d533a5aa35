// The embedded engine's crash or runaway over a package's statement, contained in the child
// process that prepares it: the statement is refused with what happened, the server (this test
// program) goes on, and the next statement gets a new child. The texts go to the guard
// directly, as if they had passed the text check. Embedded only: through a Firebird server the
// same texts would end the server itself.

#include "data/local_data_set.h"
#include "data/statement_check.h"
#include "data/update_tables.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace eqir {
namespace {

constexpr const char* Good = "SELECT TICODE FROM TABLEITEM WHERE ID_TABLENAME = :T";

class StatementCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::ServerMode())
            GTEST_SKIP() << "the texts crash the engine: embedded only";
        db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
        ASSERT_TRUE(db->Connected());
    }
    void TearDown() override { SetStatementCheckProgramForTests(""); }

    test::TempDir dir;
    std::unique_ptr<TLocalDataSet> db;
};

TEST_F(StatementCheckTest, AnEngineThatCrashesOverATextEndsOnlyTheChildThatPreparedIt) {
    TUpdateStatementGuard guard(*db);
    ASSERT_EQ(guard.RefusalOf(Good), std::nullopt);
    const char* const crashes[] = {
        "SELECT TICODE, ROW_NUMBER() OVER (PARTITION BY (SELECT FIRST 1 T2.TINAME FROM TABLEITEM "
        "T2)) FROM TABLEITEM",
        "SELECT TICODE, COUNT(*) OVER (PARTITION BY (SELECT FIRST 1 TINAME FROM TABLEITEM)) FROM "
        "TABLEITEM",
        "SELECT TICODE, COUNT(*) OVER (PARTITION BY 1 + (SELECT FIRST 1 TINAME FROM TABLEITEM)) "
        "FROM TABLEITEM",
    };
    int statement = 0;
    for (const char* crash : crashes) {
        SCOPED_TRACE(crash);
        const std::string refusal = guard.RefusalOf(crash).value_or("<passes>");
        EXPECT_EQ(
            refusal.rfind("the database engine failed over it in the statement check (ended ", 0),
            0u)
            << refusal;
        // By the signal, or by a sanitizer's report of it.
        EXPECT_TRUE(refusal.find("by signal 11") != std::string::npos ||
                    refusal.find("with exit code") != std::string::npos)
            << refusal;
        // A new child judges the next statement; what passed before passes again.
        const std::string next =
            std::string(Good) + " AND TICODE <> '" + std::to_string(++statement) + "'";
        EXPECT_EQ(guard.RefusalOf(next), std::nullopt);
        EXPECT_NE(guard.RefusalOf("SELECT UP FROM EUSERS").value_or("").find("no permission"),
                  std::string::npos);
    }
}

TEST_F(StatementCheckTest, ARunawayOverATextEndsAtTheChildsLimits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's child runs without the memory limit";
#endif
    TUpdateStatementGuard guard(*db);
    // The engine's parser wants gigabytes for these; the child has one.
    const std::string nested = "SELECT TICODE FROM TABLEITEM WHERE " + std::string(10000, '(') +
                               "1 = 1" + std::string(10000, ')');
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> refusal = guard.RefusalOf(nested);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(refusal, std::nullopt);
    EXPECT_TRUE(refusal->find("unable to allocate memory") != std::string::npos ||
                refusal->find("the database engine failed over it") == 0)
        << *refusal;
    EXPECT_LT(took, StatementCheckAnswerTime + std::chrono::seconds(5));
    EXPECT_EQ(guard.RefusalOf(Good), std::nullopt);
}

TEST_F(StatementCheckTest, WithoutTheProgramOfTheCheckEveryStatementIsRefused) {
    SetStatementCheckProgramForTests(dir.File("no-such-program"));
    TUpdateStatementGuard guard(*db);
    EXPECT_EQ(guard.RefusalOf(Good).value_or("<passes>"),
              "the statements cannot be checked: the statement check " +
                  dir.File("no-such-program") + " cannot be started: No such file or directory");
}

} // namespace
} // namespace eqir
