#pragma once
/// The process-wide dictionary components and TranslateKey, in which every translation of the
/// program ends. Every call names its languages: there is no process-wide current language
/// that one session could change under another.

#include "multilang/language_table.h"
#include "multilang/multi_language.h"

#include <string>

namespace eqir {

/// Creates the main dictionary component (search in all dictionaries, main column
/// "Unilang:", nothing loaded). Called once when the application object is created.
void InitMultiLanguage();
/// Unloads the file each component names, frees both components. Called once at the end.
void DoneMultiLanguage();

/// The main dictionary component; nullptr outside Init/DoneMultiLanguage.
TMultiLanguage* MainMultiLanguage();
/// The dictionary component of database values ("e3db.lgf"); nullptr until created.
TMultiLanguage* DBMultiLanguage();
/// The database-values component, created on first use with search in all dictionaries on.
TMultiLanguage& CreateDBMultiLanguage();

/// Translates `key` from language `fromId` to `toId` through the main component. Not found:
/// the base text or `def` in marked form (MarkUntranslated); "_-" becomes "-". Without a main
/// component the result is `def` unmarked. Lookup errors (ELangException) pass on.
void TranslateKey(const std::string& key, const std::string& def, TLanguageId fromId,
                  TLanguageId toId, std::string& result);
/// The same, returning the result.
std::string TranslateKey(const std::string& key, const std::string& def, TLanguageId fromId,
                         TLanguageId toId);

} // namespace eqir
