/*
 * Adds default-value lookup and value sorting to name=value string lists, plus two free helpers
 * that scan any TStringList by index: one maps a value back to its name, the other writes the
 * names one per CR LF line.
 */
#include "foundation/string_list_ext.h"

#include "platform/sysutils.h"

namespace eqir {

namespace {
// Marks the default entry; the three characters are cut from the value that is returned.
constexpr std::string_view DefaultMark = "01 ";
// Default entries are shown in a single-line field of limited width.
constexpr std::size_t MaxDefaultValueLength = 255;
} // namespace

std::string TStringListExt::GetDefaultValue(std::string_view def) const {
    if (Empty())
        return std::string(def);
    for (int i = 0; i < Count(); ++i) {
        std::string value = ValueFromIndex(i);
        if (value.starts_with(DefaultMark))
            return value.substr(DefaultMark.size(), MaxDefaultValueLength);
    }
    // With no marked entry the first value is the default, returned whole and without the
    // 255-character cut.
    return ValueFromIndex(0);
}

void TStringListExt::SortByValue() {
    CustomSort([](const TStringList& list, int a, int b) {
        return CompareText(list.ValueFromIndex(a), list.ValueFromIndex(b));
    });
}

std::string NameOfValue(const TStringList& list, std::string_view value) {
    for (int i = 0; i < list.Count(); ++i)
        if (list.ValueFromIndex(i) == value)
            return list.Names(i);
    return {};
}

std::string NamesAsText(const TStringList& list) {
    std::string out;
    for (int i = 0; i < list.Count(); ++i)
        out += list.Names(i) + "\r\n";
    return out;
}

} // namespace eqir
