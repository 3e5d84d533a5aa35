/*
 * Builds TIniIndex's lookup map once from TMemIniFile's parse of the file's text. Every section's
 * "key=value" lines go into a map under a lower-cased section-and-key, so Find answers ReadString,
 * ReadInteger, ReadBool and ValueExists without scanning the lines. ReadSectionValues still asks
 * the parsed ini, because the map keeps neither file order nor separate sections.
 */
#include "app/settings/ini_index.h"

#include "platform/sysutils.h"

#include <fstream>
#include <iterator>

namespace eqir {

namespace {

// An unreadable file gives empty text and so an empty index. A leading UTF-8 byte order mark is
// removed so that it does not become part of the first section's name.
std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);
    return text;
}

// Lower-casing makes look-ups case-insensitive. The '\n' separator cannot occur inside a section
// or key name, so ("a", "bc") and ("ab", "c") never share a key.
std::string IndexKey(std::string_view section, std::string_view key) {
    return LowerCase(section) + '\n' + LowerCase(key);
}

} // namespace

TIniIndex::TIniIndex(const std::string& fileName) : ini_(fileName) {
    // The text is set explicitly because the index is built from what ReadFileText read, with the
    // byte order mark already removed.
    ini_.SetText(ReadFileText(fileName));
    TStringList sections;
    ini_.ReadSections(sections);
    TStringList lines;
    for (int s = 0; s < sections.Count(); ++s) {
        ini_.ReadSectionValues(sections[s], lines);
        // emplace leaves an existing entry in place, so when a key occurs again (also in a section
        // that differs only in case) its first value is the one kept.
        for (int i = 0; i < lines.Count(); ++i)
            values_.emplace(IndexKey(sections[s], lines.Names(i)), lines.ValueFromIndex(i));
    }
}

const std::string* TIniIndex::Find(std::string_view section, std::string_view key) const {
    const auto at = values_.find(IndexKey(section, key));
    return at == values_.end() ? nullptr : &at->second;
}

std::string TIniIndex::ReadString(std::string_view section, std::string_view key,
                                  std::string_view def) const {
    const std::string* value = Find(section, key);
    return value ? *value : std::string(def);
}

int TIniIndex::ReadInteger(std::string_view section, std::string_view key, int def) const {
    const std::string* value = Find(section, key);
    // A present but non-numeric value also yields `def`, through StrToIntDef.
    return value ? StrToIntDef(*value, def) : def;
}

bool TIniIndex::ReadBool(std::string_view section, std::string_view key, bool def) const {
    // Goes through the integer reading: "0" gives false and "2" gives true. A non-numeric text
    // such as "yes" gives the default.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool TIniIndex::ValueExists(std::string_view section, std::string_view key) const {
    return Find(section, key) != nullptr;
}

void TIniIndex::ReadSectionValues(std::string_view section, TStringList& lines) const {
    ini_.ReadSectionValues(section, lines);
}

} // namespace eqir
