#pragma once
/// The fixed table of the languages the system knows: ids, names, two-letter codes and the
/// dictionary column name of each, and the lookups between them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

/// Id of a language in the table (0 to 32).
using TLanguageId = std::uint8_t;

/// One language of the table.
struct TAvailableLanguage {
    std::string_view Code;    ///< two-letter code, empty for the entries without one
    std::string_view Caption; ///< name followed by ":", the language's dictionary column name
    std::string_view Name;
    TLanguageId Id;
};

inline constexpr int LanguageCount = 33;

/// The languages in their fixed order; an entry's position is its id.
class TAvailableLanguageList {
public:
    /// Number of languages; ids run from 0 to Count() - 1.
    static constexpr int Count() { return LanguageCount; }
    /// The entry of id `index`; outside the table raises std::out_of_range.
    static const TAvailableLanguage& Items(int index);
    /// The first entry whose code equals `code` without regard to case, or nullptr. The entries
    /// without a code hold an empty code, so an empty `code` finds entry 0.
    static const TAvailableLanguage* FindByCode(std::string_view code);
    /// The entry of that id, or nullptr.
    static const TAvailableLanguage* FindById(int id);
};

/// Dictionary column names by language id: "Unilang:", "Unitext:", "English:", ...
extern const std::array<std::string_view, LanguageCount> LanguageNames;

/// Column of the translation keys.
inline constexpr TLanguageId UnilangId = 0;
/// Column of the base texts, used when a key has no text in the wanted language.
inline constexpr TLanguageId UnitextId = 1;
inline constexpr TLanguageId EnglishId = 2;
/// The from-language of database-value translation.
inline constexpr TLanguageId MainLanguageId = UnilangId;
/// Language of code that runs for no session. Sessions never change it: each passes its own
/// language to every translation.
inline constexpr TLanguageId DefaultLanguageId = EnglishId;

/// The id of the language with that code (any letter case); 1 ("Unitext") when none has it.
TLanguageId LanguageIdByCode(std::string_view code);
/// The id of the language with that code, else `def`.
TLanguageId LanguageIdByCodeDef(std::string_view code, TLanguageId def);
/// The name of the language with that code; empty when none has it.
std::string LanguageNameByCode(std::string_view code);
/// The code of the language with that id; empty when there is none or it has no code.
std::string LanguageCodeById(int id);

/// The key form of an untranslated text: blanks become "_"; a non-empty text without blanks
/// that does not begin with "_" gets a leading "_".
std::string MarkUntranslated(std::string_view text);

} // namespace eqir
