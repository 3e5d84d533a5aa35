#pragma once
/// Dictionaries for sessions in tests: a database value translates to "<language code>:" and
/// its key, and every database lookup is counted.

#include "server/session/session_host.h"

#include <atomic>
#include <map>
#include <string>

namespace eqir::test {

class TFakeDictionaries : public TSessionDictionaries {
public:
    bool MainLoaded() const override { return true; }
    std::string TranslateKey(const std::string&, const std::string& def, int, int) const override {
        return def;
    }
    std::string LanguageCodeById(int id) const override {
        static const std::map<int, std::string> codes = {{2, "en"}, {3, "de"}, {5, "fr"}};
        auto it = codes.find(id);
        return it == codes.end() ? "" : it->second;
    }
    bool DBLoaded() const override { return true; }
    std::string TranslateDBKey(const std::string& key, const std::string&,
                               int toId) const override {
        ++DBLookups;
        return LanguageCodeById(toId) + ":" + key;
    }

    mutable std::atomic<int> DBLookups{0};
};

} // namespace eqir::test
