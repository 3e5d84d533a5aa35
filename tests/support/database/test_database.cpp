#include "support/database/test_database.h"

#include "data/database_setup.h"
#include "data/local_query.h"
#include "support/database/firebird_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <unistd.h>

namespace eqir::test {

TDatabaseLogin TestLogin() {
    // The embedded engine takes any password; the private server wants its own.
    if (ServerMode())
        if (PrivateFirebirdServer* server = SharedFirebirdServer())
            return server->Login();
    return {"SYSDBA", "test-password"};
}

std::string MakeTestDatabase(const TempDir& dir, const std::string& name) {
    // The template's name carries a digest of the script, so a changed schema gets a new one.
    const std::string folder = std::string(EQIR_BINARY_DIR) + "/test-databases";
    std::filesystem::create_directories(folder);
    const std::string templ =
        folder + "/schema-" + std::to_string(std::hash<std::string>{}(SchemaScript())) + ".fdb";
    // Tests start in parallel: one makes the template while the others wait for it.
    const int lock =
        ::open((folder + "/template.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock >= 0)
        ::flock(lock, LOCK_EX);
    const bool made = CreateDatabaseIfMissing(templ, TestLogin(), false);
    if (lock >= 0)
        ::close(lock);
    if (!made)
        throw std::runtime_error("cannot make the template database " + templ);
    const std::string path = dir.File(name);
    std::filesystem::copy_file(templ, path, std::filesystem::copy_options::overwrite_existing);
    return path;
}

std::unique_ptr<TLocalDataSet> ConnectTestDatabase(const std::string& path) {
    auto db = std::make_unique<TLocalDataSet>(TestLogin());
    db->DatabasePath = path;
    EXPECT_TRUE(db->Connect()) << db->LastConnectError();
    return db;
}

std::vector<std::string> RowTexts(TLocalDataSet& db, const std::string& sql) {
    std::vector<std::string> rows;
    auto q = db.NewQuery();
    q->SetSQL(sql);
    q->Open();
    for (; !q->Eof(); q->Next()) {
        std::string row;
        for (int i = 0; i < q->FieldCount(); ++i)
            row += (q->Fields(i).IsNull() ? "<null>" : q->Fields(i).AsString()) + "|";
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> SortedRowTexts(TLocalDataSet& db, const std::string& sql) {
    std::vector<std::string> rows = RowTexts(db, sql);
    std::sort(rows.begin(), rows.end());
    return rows;
}

} // namespace eqir::test
