/*
 * Turns column values into TOrderValue and compares them in the engine's ascending order, so rows
 * read without ORDER BY can be sorted in the program.
 */
#include "data/engine_order.h"

#include <algorithm>

namespace eqir {

TOrderValue OrderValueOf(const Variant& value) {
    TOrderValue v;
    if (value.IsEmptyOrNull())
        return v;
    v.Null = false;
    if (value.Kind() == VarKind::String) {
        v.IsText = true;
        v.Text = value.AsString();
    } else {
        // Any kind that is not a string, such as an integer or a date, is compared by its AsDouble
        // value.
        v.Number = value.AsDouble();
    }
    return v;
}

int ComparePaddedText(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    // The rest of the longer text is compared with the blanks the shorter is padded with.
    const bool aLonger = a.size() > b.size();
    const std::string_view rest = (aLonger ? a : b).substr(common);
    for (const char c : rest) {
        const auto x = static_cast<unsigned char>(c);
        if (x != ' ')
            return (x < ' ') == aLonger ? -1 : 1;
    }
    return 0;
}

int CompareInEngineOrder(const TOrderValue& a, const TOrderValue& b) {
    if (a.Null || b.Null)
        return a.Null == b.Null ? 0 : (a.Null ? -1 : 1);
    if (a.IsText && b.IsText)
        return ComparePaddedText(a.Text, b.Text);
    // A text value compared with a number falls through to here, with a Number of 0.
    return a.Number < b.Number ? -1 : (a.Number > b.Number ? 1 : 0);
}

} // namespace eqir
