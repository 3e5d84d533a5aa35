/*
 * Implements the session dictionaries by forwarding to the process-wide translation components.
 * Main texts go through the free TranslateKey; database texts go through DBMultiLanguage's
 * TranslateByNames, which takes language names. Callers' language ids are range-checked and raise
 * Exception when out of range. A component counts as loaded when it exists and has a non-empty
 * file name.
 */
#include "server/session/multilang_dictionaries.h"

#include "multilang/language_table.h"
#include "multilang/translation.h"
#include "platform/exception.h"

namespace eqir {

namespace {

TLanguageId CheckedId(int id) {
    // Valid ids are 0 to LanguageCount-1; for example -1 or LanguageCount itself throws with the
    // id in the message.
    if (id < 0 || id >= static_cast<int>(LanguageCount))
        throw Exception("Language \"" + std::to_string(id) + "\" does not exist.");
    return static_cast<TLanguageId>(id);
}

} // namespace

bool TMultiLanguageDictionaries::MainLoaded() const {
    const TMultiLanguage* main = MainMultiLanguage();
    return main && !main->FileName().empty();
}

std::string TMultiLanguageDictionaries::TranslateKey(const std::string& key,
                                                     const std::string& def, int fromId,
                                                     int toId) const {
    // Both ids are checked first, so an unknown id raises rather than yielding the default text.
    return eqir::TranslateKey(key, def, CheckedId(fromId), CheckedId(toId));
}

std::string TMultiLanguageDictionaries::LanguageCodeById(int id) const {
    // No CheckedId here: the id goes to the free function exactly as given.
    return eqir::LanguageCodeById(id);
}

bool TMultiLanguageDictionaries::DBLoaded() const {
    const TMultiLanguage* db = DBMultiLanguage();
    return db && !db->FileName().empty();
}

std::string TMultiLanguageDictionaries::TranslateDBKey(const std::string& key,
                                                       const std::string& def, int toId) const {
    const TMultiLanguage* db = DBMultiLanguage();
    // Without the database component the default text comes back and toId is not checked.
    if (!db)
        return def;
    // The source column is always the main language's name, whatever language the caller works in.
    return db->TranslateByNames(key, def, LanguageNames[MainLanguageId],
                                LanguageNames[CheckedId(toId)]);
}

} // namespace eqir
