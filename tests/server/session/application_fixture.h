#pragma once
/// A root folder per test (bin/, config/, log/, data/temp/) holding the main configuration
/// file, with the default log captured in it; the application object is made on demand.

#include "foundation/config.h"
#include "foundation/logger.h"
#include "server/session/server_application.h"
#include "support/scripted_client.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace eqir::test {

class ApplicationFixture : public ::testing::Test {
protected:
    ApplicationFixture() {
        root.Write("bin/.keep", "");
        root.Write("log/.keep", "");
        root.Write("data/temp/.keep", "");
        WriteConf("[General]\nDebugMode=4\n");
        OverrideProgramPath(root.File("bin/eqir3-server"));
        DefaultLogger().SetFileName(root.File("log/default.log"));
    }
    ~ApplicationFixture() override {
        app.reset();
        OverrideProgramPath({});
    }

    void WriteConf(const std::string& text) { root.Write("config/eqir3-server.conf", text); }
    TServerApplication& App() {
        if (!app)
            app = std::make_unique<TServerApplication>();
        return *app;
    }

    /// "L<level> <text>" of every entry of a log file.
    static std::vector<std::string> Entries(const std::string& content) {
        static const std::regex stamp(
            R"(\d\d-\d\d-\d\d\d\d \d\d:\d\d:\d\d\.\d\d\d (L\d+ [\s\S]*?) \n(?=\d\d-\d\d-\d\d\d\d |$))");
        std::vector<std::string> entries;
        for (auto it = std::sregex_iterator(content.begin(), content.end(), stamp);
             it != std::sregex_iterator(); ++it)
            entries.push_back((*it)[1]);
        return entries;
    }
    std::vector<std::string> ServerLog() const {
        return Entries(root.Read("log/eqir3-server.log"));
    }
    std::vector<std::string> DefaultLog() const { return Entries(root.Read("log/default.log")); }

    TempDir root;
    /// For tests that give it to the application; outlives it.
    TSimulatedClock clock;
    std::unique_ptr<TServerApplication> app;
};

} // namespace eqir::test
