#pragma once
/// The session dictionaries over the process-wide dictionary components.

#include "server/session/session_host.h"

namespace eqir {

/// Translates through MainMultiLanguage (user texts) and DBMultiLanguage (texts of database
/// values); a component counts as loaded once a dictionary file has been set on it. The
/// application object hands this to its sessions.
class TMultiLanguageDictionaries : public TSessionDictionaries {
public:
    bool MainLoaded() const override;
    std::string TranslateKey(const std::string& key, const std::string& def, int fromId,
                             int toId) const override;
    std::string LanguageCodeById(int id) const override;
    bool DBLoaded() const override;
    /// From the main language's column to the column of `toId`; raises for an unknown id.
    std::string TranslateDBKey(const std::string& key, const std::string& def,
                               int toId) const override;
};

} // namespace eqir
