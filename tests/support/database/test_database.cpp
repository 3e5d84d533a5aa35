#include "support/database/test_database.h"

#include "data/database_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace eqir::test {

TDatabaseLogin TestLogin() { return {"SYSDBA", "test-password"}; }

std::string MakeTestDatabase(const TempDir& dir, const std::string& name) {
    // The template's name carries a digest of the script, so a changed schema gets a new one.
    const std::string folder = std::string(EQIR_BINARY_DIR) + "/test-databases";
    std::filesystem::create_directories(folder);
    const std::string templ =
        folder + "/schema-" + std::to_string(std::hash<std::string>{}(SchemaScript())) + ".fdb";
    if (!CreateDatabaseIfMissing(templ, TestLogin(), false))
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

} // namespace eqir::test
