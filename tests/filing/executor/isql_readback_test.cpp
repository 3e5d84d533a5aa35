// A revert read back by Firebird's own isql-fb, a second process on the same database.

#include "executor_fixture.h"

#include "support/run_program.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir::test {
namespace {

using IsqlReadbackTest = ExecutorTest;

TEST_F(IsqlReadbackTest, ARevertedFormReadsBackReset) {
    AddForm(1, 'R');
    Store(1, "p.zip", 1001);
    Store(1, "p.pdf", 1005);
    Show(1);
    Executor().ExecCommand(*user, 20327);
    const std::string script = root.Write(
        "read.sql", "SET LIST ON;\nSELECT p.AppStatus, f.Retry, COALESCE(f.CryptoHex, 'null') AS "
                    "Hex, (SELECT COUNT(*) FROM Directory d WHERE d.FormID = 1) AS Files FROM "
                    "PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo WHERE f.FormID = 1;\n");
    // The embedded engine of this process lets no other process in while it has the file.
    client.reset();
    user.reset();
    admin.reset();
    std::string out;
    ASSERT_EQ(RunProgramOutput({"isql-fb", "-q", "-user", "SYSDBA", "-i", script, databasePath},
                               out),
              0)
        << out;
    std::string compact;
    for (const char c : out)
        if (c != ' ' && c != '\n' && c != '\r')
            compact += c;
    EXPECT_EQ(compact, "APPSTATUSSRETRY0HEXnullFILES1") << out;
}

} // namespace
} // namespace eqir::test
