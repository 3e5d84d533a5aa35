#pragma once
/// Lists of name=value entries with a chosen default entry, and small name/value helpers.

#include "platform/string_list.h"

#include <string>
#include <string_view>

namespace eqir {

/// A string list of "name=value" entries.
class TStringListExt : public TStringList {
public:
    TStringListExt() { NameValueSeparator = '='; }

    /// `def` for an empty list; else the value of the first entry whose value begins with
    /// "01 " (without those three characters, at most 255 characters), else the first value.
    std::string GetDefaultValue(std::string_view def) const;
    /// Sorts the entries by value, ignoring ASCII case; equal values keep their order.
    void SortByValue();
};

/// The name of the first entry whose value equals `value` exactly; empty when none.
std::string NameOfValue(const TStringList& list, std::string_view value);
/// The names of all entries, each followed by CR LF.
std::string NamesAsText(const TStringList& list);

} // namespace eqir
