#pragma once
/// An ini file read once into a lookup table, for code that reads many of its keys at a time
/// (the settings read some hundred keys on every load). Values are what TMemIniFile reads;
/// only the look-up is by table instead of by scanning the lines.

#include "platform/ini_file.h"

#include <map>
#include <string>
#include <string_view>

namespace eqir {

class TIniIndex {
public:
    /// The file's keys; an empty table when it cannot be read.
    explicit TIniIndex(const std::string& fileName);

    const std::string& FileName() const { return ini_.FileName(); }
    /// The value, or `def` when the section or key is missing.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def = {}) const;
    /// Decimal or "$"/"0x" hex; `def` when missing or not a number.
    int ReadInteger(std::string_view section, std::string_view key, int def) const;
    /// The integer value is not zero.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    /// The section's entries as "key=value" lines, in file order.
    void ReadSectionValues(std::string_view section, TStringList& lines) const;

private:
    const std::string* Find(std::string_view section, std::string_view key) const;

    TMemIniFile ini_;
    /// Lower-case "section" + '\n' + "key" -> value; the first occurrence wins, as in reading.
    std::map<std::string, std::string, std::less<>> values_;
};

} // namespace eqir
