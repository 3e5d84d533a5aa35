/*
 * Gives each test its own temporary root, points the program path at a server binary in its bin/
 * folder and sends the default log to log/default.log, so session logs and work folders land
 * inside that root. Sessions are built against the fixture's scripted host. Log files are read
 * back and split into entries by their time stamps. The destructor drops the path override.
 */
#pragma once
/// A root folder per test (bin/, log/, data/temp/) with the default log captured in it.

#include "foundation/config.h"
#include "foundation/logger.h"
#include "support/scripted_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace eqir::test {

class SessionFixture : public ::testing::Test {
protected:
    SessionFixture() {
        root.Write("bin/.keep", "");
        root.Write("log/.keep", "");
        OverrideProgramPath(root.File("bin/eqir3-server"));
        DefaultLogger().SetFileName(root.File("log/default.log"));
    }
    ~SessionFixture() override { OverrideProgramPath({}); }

    std::unique_ptr<TServerUser> NewSession() { return std::make_unique<TServerUser>(&host); }
    std::unique_ptr<TServerUser> NewLoggedInSession() {
        auto user = NewSession();
        // Marks the session as logged in directly, without sending a login event.
        user->IsLoggedIn = true;
        return user;
    }

    /// The entries of a log file; an entry runs from its time stamp to the next one.
    static std::vector<std::string> Entries(const std::string& content) {
        static const std::regex stamp(R"((^|\n)\d\d-\d\d-\d\d\d\d \d\d:\d\d:\d\d\.\d\d\d L\d+ )");
        std::vector<std::string> entries;
        std::vector<std::size_t> starts;
        for (auto it = std::sregex_iterator(content.begin(), content.end(), stamp);
             it != std::sregex_iterator(); ++it)
            starts.push_back(static_cast<std::size_t>(it->position()) + it->str(1).size());
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : content.size();
            // Skips the 24-byte stamp (ten bytes of date, twelve of time and two spaces), so an
            // entry starts at its level, such as "L1 UID: 3 text " plus its line break. The last
            // entry runs to the end of the content.
            std::string e = content.substr(starts[i] + 24, end - starts[i] - 24);
            entries.push_back(e); // "L<level> <text> \n"
        }
        return entries;
    }
    std::vector<std::string> DefaultLog() const { return Entries(root.Read("log/default.log")); }
    std::vector<std::string> SessionLogOf(const TServerUser& user) const {
        return Entries(ReadFile(user.GetLogFileName()));
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened reads as an empty string, which Entries turns into no
        // entries.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir root;
    TScriptedHost host;
};

} // namespace eqir::test
