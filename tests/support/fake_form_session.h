#pragma once
/// A session as form delivery sees it, with its languages, dictionary and template files set
/// by the test and its log lines kept as "<level> <text>".

#include "multilang/form_session.h"

#include <map>
#include <string>
#include <vector>

namespace eqir::test {

class TFakeFormSession : public TFormSession {
public:
    int LanguageId() const override { return Language; }
    int KeyLanguageId() const override { return KeyLanguage; }
    std::string TranslateKey(const std::string& key, const std::string& def) const override {
        auto it = Dictionary.find(key);
        return it != Dictionary.end() ? it->second : def;
    }
    bool HasApplication() const override { return Application; }
    void Log(int level, const std::string& text) override {
        Logged.push_back(std::to_string(level) + " " + text);
    }
    std::string FormFileName(const std::string& name) override {
        auto it = FormFiles.find(name);
        return it != FormFiles.end() ? it->second : std::string();
    }

    int Language = 2;
    int KeyLanguage = 0;
    std::map<std::string, std::string> Dictionary;
    bool Application = true;
    std::map<std::string, std::string> FormFiles;
    std::vector<std::string> Logged;
};

} // namespace eqir::test
