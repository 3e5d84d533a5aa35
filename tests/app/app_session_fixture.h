#pragma once
/// A root folder per test (bin/, log/, data/temp/) with the default log captured in it, a
/// scripted host for sessions and, on demand, a database of the program's schema.

#include "data/local_data_set.h"
#include "program_root_fixture.h"
#include "support/database/test_database.h"
#include "support/fake_dictionaries.h"
#include "support/scripted_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace eqir::test {

class AppSessionTest : public ProgramRootTest {
protected:
    AppSessionTest() { host.Dicts = &dicts; }

    /// The default log's entries as "L<level> <text> " + CR LF.
    std::vector<std::string> DefaultLog() const {
        static const std::regex stamp(R"((^|\n)\d\d-\d\d-\d\d\d\d \d\d:\d\d:\d\d\.\d\d\d L\d+ )");
        const std::string content = root.Read("log/default.log");
        std::vector<std::size_t> starts;
        for (auto it = std::sregex_iterator(content.begin(), content.end(), stamp);
             it != std::sregex_iterator(); ++it)
            starts.push_back(static_cast<std::size_t>(it->position()) + it->str(1).size());
        std::vector<std::string> entries;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : content.size();
            entries.push_back(content.substr(starts[i] + 24, end - starts[i] - 24));
        }
        return entries;
    }

    /// A fresh database file of the program's schema under the root; returns its path.
    std::string NewDatabase(const std::string& name = "test.fdb") {
        return MakeTestDatabase(root, name);
    }

    TFakeDictionaries dicts;
    TScriptedHost host;
};

} // namespace eqir::test
