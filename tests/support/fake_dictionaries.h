#pragma once
/// Dictionaries for sessions in tests. By default a main-dictionary key keeps its default, a
/// database value translates to "<language code>:" and its key, and the language codes are
/// 2 "en", 3 "de", 5 "fr"; the hooks and fields change that per test. Every lookup is counted.

#include "server/session/session_host.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace eqir::test {

class TFakeDictionaries : public TSessionDictionaries {
public:
    bool MainLoaded() const override { return MainIsLoaded; }
    std::string TranslateKey(const std::string& key, const std::string& def, int fromId,
                             int toId) const override {
        {
            std::lock_guard lock(mutex_);
            ++keyCalls_[key + "@" + std::to_string(toId)];
        }
        return OnTranslateKey ? OnTranslateKey(key, def, fromId, toId) : def;
    }
    std::string LanguageCodeById(int id) const override {
        auto it = Codes.find(id);
        return it == Codes.end() ? "" : it->second;
    }
    bool DBLoaded() const override { return DBIsLoaded; }
    std::string TranslateDBKey(const std::string& key, const std::string& def,
                               int toId) const override {
        ++DBLookups;
        return OnTranslateDBKey ? OnTranslateDBKey(key, def, toId)
                                : LanguageCodeById(toId) + ":" + key;
    }

    /// How often TranslateKey was asked for a key into a language, named "<key>@<toId>".
    int KeyCalls(const std::string& keyAtLanguage) const {
        std::lock_guard lock(mutex_);
        auto it = keyCalls_.find(keyAtLanguage);
        return it == keyCalls_.end() ? 0 : it->second;
    }

    std::map<int, std::string> Codes{{2, "en"}, {3, "de"}, {5, "fr"}};
    bool MainIsLoaded = true;
    bool DBIsLoaded = true;
    /// The main dictionary's answer; may raise as a failing dictionary does.
    std::function<std::string(const std::string& key, const std::string& def, int fromId,
                              int toId)>
        OnTranslateKey;
    /// The database dictionary's answer; may raise.
    std::function<std::string(const std::string& key, const std::string& def, int toId)>
        OnTranslateDBKey;
    mutable std::atomic<int> DBLookups{0};

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, int> keyCalls_;
};

} // namespace eqir::test
