// Two server programs on one Firebird server, each with its own production and demo database,
// applying update packages at their administrators' logins at the same moment: the update
// user's guard of one never undoes the other's, so both apply every package to both databases.

#include "data/local_query.h"
#include "data/update.h"
#include "foundation/config.h"
#include "platform/sysutils.h"
#include "server_process.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/database/update_files.h"
#include "support/program_over_soap.h"
#include "support/run_program.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "update_packages.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace eqir {
namespace {

using Strings = std::vector<std::string>;

constexpr int Programs = 2;
constexpr int Packages = 3;

Variant Day(int year) {
    return Variant::FromDateTime(EncodeDate(year, 1, 1));
}

// A connection of the test to a database of the Firebird server.
std::unique_ptr<TLocalDataSet> Connect(const test::PrivateFirebirdServer& server,
                                       const std::string& name) {
    auto db = std::make_unique<TLocalDataSet>(server.Login());
    db->DatabasePath = name;
    EXPECT_TRUE(db->Connect()) << db->LastConnectError();
    return db;
}

Strings Rows(TLocalDataSet& db, const std::string& sql) {
    Strings rows;
    TLocalQuery q(&db);
    q.SetSQL(sql);
    q.Open();
    for (; !q.Eof(); q.Next())
        rows.push_back(Trim(q.Fields(0).AsString()));
    return rows;
}

// One program: its root folder, its two databases (server names) and its process.
struct TProgram {
    test::TempDir Dir;
    std::string Production, Demo;
    pid_t Pid = -1;
};

// A signed package of the office in the program's update folder: one maintenance file with
// one country.
void WritePackage(test::TempDir& dir, const std::string& name, const std::string& code) {
    test::WriteSignedPackage(
        dir, "root/data/update/" + name,
        {{"fmmnt.umn",
          test::MaintenFile(3, {{"Country",
                                 {"TMaintenanceDateB", "TMaintenanceDateE", "Code", "Name"},
                                 {{Day(2020), Day(2100), code, "Country " + code}}}})}},
        name);
}

TEST(TwoServerPrograms, ApplyTheirPackagesSideBySideThroughOneFirebirdServer) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TProgram programs[Programs];
    Strings codes;
    for (int p = 0; p < Packages; ++p)
        codes.push_back("C" + std::to_string(p));
    for (TProgram& program : programs) {
        program.Production = server->Name(test::MakeTestDatabase(program.Dir, "eVAM.fdb"));
        program.Demo = server->Name(test::MakeTestDatabase(program.Dir, "demo.fdb"));
        for (const std::string* name : {&program.Production, &program.Demo})
            test::AddCountryTable(*Connect(*server, *name));
        test::InstallServer(program.Dir,
                            "[General]\nDebugMode=1\nSOAPPort=0\nIPAddress=127.0.0.1\n"
                            "BoundPortsFile=" +
                                test::PortsFile(program.Dir) + "\n[Location]\nDataBaseProduction=" +
                                program.Production + "\nDataBaseDemo=" + program.Demo +
                                "\n[Database]\nPassword=" + server->Login().Password + "\n");
        std::filesystem::create_directories(program.Dir.File("root/data/update"));
        for (int p = 0; p < Packages; ++p)
            WritePackage(program.Dir, "2024010" + std::to_string(p + 1) + ".zip", codes[p]);
    }
    for (TProgram& program : programs)
        program.Pid = test::StartServer(program.Dir.File("root/bin/eqir3-server"), {"/A", "/Q"});
    for (TProgram& program : programs)
        ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(program.Dir, KeySOAPPort) != 0; },
                                    3 * test::kWaitBound));

    // Both administrators log in at the same moment; each login applies its program's packages.
    bool opened[Programs] = {};
    Strings problems[Programs];
    {
        std::latch start(Programs);
        std::vector<std::thread> logins;
        for (int i = 0; i < Programs; ++i)
            logins.emplace_back([&, i] {
                test::TSOAPClient client(
                    static_cast<std::uint16_t>(test::BoundPort(programs[i].Dir, KeySOAPPort)));
                test::TSoapGuiEngine engine(client, "");
                start.arrive_and_wait();
                opened[i] = test::LogInThroughLoginScreen(engine, "Administrator", "");
                problems[i] = engine.Problems;
            });
        for (std::thread& login : logins)
            login.join();
    }
    for (int i = 0; i < Programs; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(opened[i]);
        EXPECT_EQ(problems[i], Strings{});
        const TProgram& program = programs[i];
        for (const std::string* name : {&program.Production, &program.Demo}) {
            SCOPED_TRACE(*name);
            auto db = Connect(*server, *name);
            EXPECT_EQ(Rows(*db, "SELECT TICODE FROM TABLEITEM WHERE ID_TABLENAME = 101 ORDER BY "
                                "TICODE"),
                      codes);
            EXPECT_EQ(Rows(*db, "SELECT PKGNAME FROM UPDATEPACKAGES ORDER BY PKGNAME"),
                      (Strings{"20240101.zip", "20240102.zip", "20240103.zip"}));
        }
        // Both passes took every package: none is left for the next login.
        EXPECT_TRUE(std::filesystem::is_empty(program.Dir.File("root/data/update")));
    }
    // Each program's guards used a login of its own, left inactive: none can log in.
    auto db = Connect(*server, programs[0].Production);
    const Strings logins = Rows(*db, "SELECT SEC$USER_NAME || '|' || IIF(SEC$ACTIVE, 1, 0) FROM "
                                     "SEC$USERS WHERE SEC$USER_NAME STARTING WITH 'EQIR_UPD'");
    EXPECT_EQ(logins.size(), 2u);
    for (const std::string& login : logins)
        EXPECT_EQ(login.substr(login.size() - 2), "|0") << login;
    db->Disconnect();

    for (TProgram& program : programs) {
        test::SignalChild(program.Pid, SIGTERM);
        EXPECT_EQ(test::WaitServer(program.Pid), 0);
    }
}

} // namespace
} // namespace eqir
