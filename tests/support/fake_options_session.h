#pragma once
/// A session as the program settings see it: OUTPUT kept as a list of texts, a language id, a
/// database path and a connection with a fixed user id for the personal files.

#include "app/settings/options_session.h"

#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

class TFakeOptionsSession : public TOptionsSession {
public:
    void AddOutput(const std::string& name, const Variant& value) override {
        Output.emplace_back(name, value.AsString());
    }
    int LanguageId() const override { return Language; }
    void SetLanguageId(int id) override { Language = id; }
    std::string DatabasePath() const override { return Database; }
    TLocalDataSet* UserFilesConnection() override { return Connection; }
    int UserId() const override { return User; }

    std::vector<std::pair<std::string, std::string>> Output;
    int Language = 2;
    std::string Database;
    TLocalDataSet* Connection = nullptr;
    int User = 10001;
};

} // namespace eqir::test
