#pragma once
/// The order the database engine gives ORDER BY on this system's databases (character set
/// NONE), for rows read without ORDER BY and sorted in the program: sorting here is much
/// cheaper than the engine's sort, which copies every row several times.
///
/// Ascending order: NULL first; text byte by byte (unsigned), the shorter text padded with
/// blanks, so "ab" and "ab " are equal and "ab\t" comes before "ab"; numbers and dates by
/// value. A descending column is the exact reverse, NULL last.

#include "platform/variant.h"

#include <string>
#include <string_view>

namespace eqir {

/// One value of an ORDER BY column, kept in the form it is compared in.
struct TOrderValue {
    bool Null = true;
    bool IsText = false;
    double Number = 0;
    std::string Text;
};

/// The order value of a column value read from the database.
TOrderValue OrderValueOf(const Variant& value);

/// <0, 0 or >0 as `a` comes before, with or after `b` in ascending engine order.
int CompareInEngineOrder(const TOrderValue& a, const TOrderValue& b);

/// Text compared as the engine compares it: bytes unsigned, the shorter padded with blanks.
int ComparePaddedText(std::string_view a, std::string_view b);

} // namespace eqir
