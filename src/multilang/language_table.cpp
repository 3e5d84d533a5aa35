/*
 * Holds the fixed language table in a constexpr array and answers lookups by position, by id and
 * by code, each by a linear scan. The column names are derived from the table's captions at
 * compile time. The code lookups fall back to Unitext, a given default or an empty string.
 */
#include "multilang/language_table.h"

#include "platform/sysutils.h"

namespace eqir {

namespace {

// Each entry's Id equals its position: Items indexes by position while FindById searches the Id
// field, so an entry placed out of order would make the two disagree.
constexpr std::array<TAvailableLanguage, LanguageCount> Languages{{
    {"", "Unilang:", "Unilang", 0},
    {"", "Unitext:", "Unitext", 1},
    {"en", "English:", "English", 2},
    {"de", "German:", "German", 3},
    {"ru", "Russian:", "Russian", 4},
    {"fr", "French:", "French", 5},
    {"es", "Spanish:", "Spanish", 6},
    {"", "Belarus:", "Belarus", 7},
    {"", "Israel:", "Israel", 8},
    {"it", "Italian:", "Italian", 9},
    {"zh", "Chinese:", "Chinese", 10},
    {"fi", "Finnish:", "Finnish", 11},
    {"ja", "Japanese:", "Japanese", 12},
    {"sv", "Swedish:", "Swedish", 13},
    {"cs", "Czech:", "Czech", 14},
    {"", "remUser1:", "remUser1", 15},
    {"", "remUser2:", "remUser2", 16},
    {"bg", "Bulgarian:", "Bulgarian", 17},
    {"da", "Danish:", "Danish", 18},
    {"et", "Estonian:", "Estonian", 19},
    {"el", "Greek:", "Greek", 20},
    {"hu", "Hungarian:", "Hungarian", 21},
    {"ga", "Irish:", "Irish", 22},
    {"is", "Icelandic:", "Icelandic", 23},
    {"lt", "Lithuanian:", "Lithuanian", 24},
    {"lu", "Luxembourgish:", "Luxembourgish", 25}, // "lu", not "lb": stored data uses it
    {"nl", "Dutch:", "Dutch", 26},
    {"pl", "Polish:", "Polish", 27},
    {"pt", "Portuguese:", "Portuguese", 28},
    {"ro", "Romanian:", "Romanian", 29},
    {"sl", "Slovenian:", "Slovenian", 30},
    {"sk", "Slovak:", "Slovak", 31},
    {"tr", "Turkish:", "Turkish", 32},
}};

// Copies each Caption in table order, so LanguageNames[i] is the column name of id i.
constexpr std::array<std::string_view, LanguageCount> MakeLanguageNames() {
    std::array<std::string_view, LanguageCount> names{};
    for (int i = 0; i < LanguageCount; ++i)
        names[i] = Languages[i].Caption;
    return names;
}

} // namespace

const std::array<std::string_view, LanguageCount> LanguageNames = MakeLanguageNames();

const TAvailableLanguage& TAvailableLanguageList::Items(int index) {
    return Languages.at(static_cast<std::size_t>(index));
}

const TAvailableLanguage* TAvailableLanguageList::FindByCode(std::string_view code) {
    for (const auto& language : Languages)
        if (SameText(language.Code, code))
            return &language;
    return nullptr;
}

const TAvailableLanguage* TAvailableLanguageList::FindById(int id) {
    for (const auto& language : Languages)
        if (language.Id == id)
            return &language;
    return nullptr;
}

TLanguageId LanguageIdByCode(std::string_view code) {
    const TAvailableLanguage* language = TAvailableLanguageList::FindByCode(code);
    // An unknown code, such as "xx", gives Unitext's id 1.
    return language ? language->Id : UnitextId;
}

TLanguageId LanguageIdByCodeDef(std::string_view code, TLanguageId def) {
    const TAvailableLanguage* language = TAvailableLanguageList::FindByCode(code);
    return language ? language->Id : def;
}

std::string LanguageNameByCode(std::string_view code) {
    const TAvailableLanguage* language = TAvailableLanguageList::FindByCode(code);
    // Returns Name, without the colon of Caption: "de" gives "German".
    return language ? std::string(language->Name) : std::string();
}

std::string LanguageCodeById(int id) {
    const TAvailableLanguage* language = TAvailableLanguageList::FindById(id);
    return language ? std::string(language->Code) : std::string();
}

// Examples: "hello world" becomes "hello_world", "hello" becomes "_hello", and "_tag" and "" stay
// as they are.
std::string MarkUntranslated(std::string_view text) {
    std::string out(text);
    bool hasBlank = false;
    for (char& c : out) {
        if (c == ' ') {
            c = '_';
            hasBlank = true;
        }
    }
    // Only a text that had no blanks gets the prefix, so "a b" becomes "a_b" and not "_a_b".
    if (!hasBlank && !out.empty() && out[0] != '_')
        out.insert(out.begin(), '_');
    return out;
}

} // namespace eqir
