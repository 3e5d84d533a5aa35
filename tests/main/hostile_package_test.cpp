// An update package whose code table's select has the shape that crashed the database engine
// while the update user's guard prepared it (a subquery partitioning a window function), at
// the administrator's login of the real program: embedded, and through a Firebird server that
// the test starts for itself alone. The package is refused and not applied, the package beside
// it is, the server and the Firebird server live on, and the next login works. So is a package
// whose select lists 16 item tables without a condition between them and sorts that product,
// which would fill the engine's temporary space.

#include "data/local_data_set.h"
#include "data/update.h"
#include "platform/datetime.h"
#include "server_process.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/database/update_files.h"
#include "support/program_over_soap.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "update_packages.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* CrashShapedSelect =
    "SELECT TABLEITEM.ID_TABLEITEM, TABLEITEM.TICODE AS Code, ROW_NUMBER() OVER (PARTITION BY "
    "(SELECT FIRST 1 T2.TINAME FROM TABLEITEM T2)) AS Name FROM TABLEITEM WHERE "
    "TABLEITEM.ID_TABLENAME = 101";

class HostilePackageTest : public ::testing::Test {
protected:
    /// Lays out the program's root with its two databases (`name` turns a file into the name
    /// the program opens it by) and two packages: the crash-shaped one and a good one.
    void LayOut(const std::function<std::string(const std::string&)>& name,
                const TDatabaseLogin& login) {
        for (const char* file : {"eVAM.fdb", "demo.fdb"}) {
            databases.push_back(name(MakeTestDatabase(dir, file)));
            TLocalDataSet db(login);
            db.DatabasePath = databases.back();
            ASSERT_TRUE(db.Connect()) << db.LastConnectError();
            AddCountryTable(db);
        }
        InstallServer(dir, "[General]\nDebugMode=1\nSOAPPort=0\nIPAddress=127.0.0.1\n"
                           "BoundPortsFile=" +
                               PortsFile(dir) + "\n[Location]\nDataBaseProduction=" + databases[0] +
                               "\nDataBaseDemo=" + databases[1] + "\n[Database]\nUserName=" +
                               login.UserName + "\nPassword=" + login.Password + "\n");
        std::filesystem::create_directories(dir.File("root/data/update"));
        const Variant from = Variant::FromDateTime(EncodeDate(2024, 1, 1));
        const Variant to = Variant::FromDateTime(EncodeDate(2100, 1, 1));
        WriteSignedPackage(
            dir, "root/data/update/20240101.zip",
            {{"structure.umn",
              StructureFile(3, {{"QUERYSTATEMENT",
                                 {"id_fq", "tnsmallname", "fqselect", "dateb", "datee"},
                                 {{5, "Country", select, from, to}}}})}},
            "H1");
        WriteSignedPackage(dir, "root/data/update/20240102.zip",
                           {{"cctuvo.dat", FeeFile(3, {{"CCK", EncodeDate(2024, 1, 1), "EUR", "F1",
                                                        "EUR", 12.5, 0, 0}})}},
                           "H2");
        this->login = login;
    }

    /// Starts the program and logs the administrator in twice, each login applying the due
    /// packages; then stops the program.
    void TwoLogins() {
        const pid_t pid = StartServer(dir.File("root/bin/eqir3-server"), {"/A", "/Q"});
        ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }));
        for (int login = 0; login < 2; ++login) {
            SCOPED_TRACE(login);
            TSOAPClient client(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
            TSoapGuiEngine engine(client, "");
            EXPECT_TRUE(LogInThroughLoginScreen(engine, "Administrator", ""));
            EXPECT_EQ(engine.Problems, Strings{});
        }
        SignalChild(pid, SIGTERM);
        EXPECT_EQ(WaitServer(pid), 0);
    }

    /// Neither database took the crash-shaped package; both took the good one.
    void ExpectOnlyTheGoodPackageApplied() {
        for (const std::string& name : databases) {
            SCOPED_TRACE(name);
            TLocalDataSet db(login);
            db.DatabasePath = name;
            ASSERT_TRUE(db.Connect()) << db.LastConnectError();
            EXPECT_EQ(SortedRowTexts(db, "SELECT PKGNAME FROM UPDATEPACKAGES"),
                      Strings{"20240102.zip|"});
            EXPECT_EQ(SortedRowTexts(db, "SELECT FQSELECT FROM QUERYSTATEMENT"),
                      Strings{std::string(CountrySelect) + "|"});
        }
        // Refused, it waits in the update folder; the good one is gone from there.
        EXPECT_TRUE(std::filesystem::exists(dir.File("root/data/update/20240101.zip")));
        EXPECT_FALSE(std::filesystem::exists(dir.File("root/data/update/20240102.zip")));
        EXPECT_NE(ServerLogOf(dir).find("Update package refused: 20240101.zip in production: the "
                                        "statements of table Country " +
                                        refusal),
                  std::string::npos)
            << ServerLogOf(dir);
    }

    /// The hostile package's select and why it is refused.
    std::string select = CrashShapedSelect;
    std::string refusal = "use ROW_NUMBER of a window function";
    TempDir dir;
    std::vector<std::string> databases;
    TDatabaseLogin login;
};

TEST_F(HostilePackageTest, ACrashShapedPackageIsRefusedAndTheServerLives) {
    LayOut([](const std::string& path) { return path; }, TestLogin());
    TwoLogins();
    ExpectOnlyTheGoodPackageApplied();
}

TEST_F(HostilePackageTest, ACrashShapedPackageIsRefusedAndTheFirebirdServerLives) {
    // A server of this test alone: were the text to reach it, no other test would go with it.
    PrivateFirebirdServer firebird;
    if (!firebird.Start()) {
        if (firebird.Unavailable())
            GTEST_SKIP() << firebird.Error();
        FAIL() << firebird.Error();
    }
    LayOut([&](const std::string& path) { return firebird.Name(path); }, firebird.Login());
    TwoLogins();
    // The Firebird server still serves its databases.
    ExpectOnlyTheGoodPackageApplied();
}

TEST_F(HostilePackageTest, ASortOfAProductOfSixteenTablesIsRefusedWithItsReason) {
    select = "SELECT T0.TICODE AS Code, T0.TINAME AS Name FROM TABLEITEM T0";
    for (int i = 1; i < 16; ++i)
        select += ", TABLEITEM T" + std::to_string(i);
    select += " WHERE T0.ID_TABLENAME = 5 ORDER BY T15.TINAME, T14.TINAME, T13.TINAME, T12.TINAME";
    refusal = "sort (ORDER BY) a join of TABLEITEM T1 without a condition that ties it to the "
              "other tables, which multiplies their rows without bound";
    LayOut([](const std::string& path) { return path; }, TestLogin());
    TwoLogins();
    ExpectOnlyTheGoodPackageApplied();
}

} // namespace
} // namespace eqir::test
