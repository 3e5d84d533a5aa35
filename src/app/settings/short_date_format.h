#pragma once
/// The server's short date format: taken once from the process locale at start-up and
/// normalised to one of three orders, so every date text the settings show reads the same
/// in every session.

#include "platform/datetime.h"

#include <string>
#include <string_view>

namespace eqir {

/// A short date format in FormatDateTime tokens and its date separator.
struct TShortDateFormat {
    std::string Format;
    char Separator = '.';
};

/// A separator other than "/", "-" and "." becomes "."; then the first of the letters D, E,
/// M, Y (any case) in `format` picks the order: D "dd" sep "MM" sep "yyyy", M "MM" sep "dd"
/// sep "yyyy", E or Y "yyyy" sep "MM" sep "dd"; without any of them the format stays.
TShortDateFormat NormalizeDateFormat(std::string_view format, char separator);

/// The locale's date format (strftime's D_FMT of LC_TIME as the environment sets it) in
/// FormatDateTime letters, with its first punctuation character as separator ("/" when it has
/// none), before normalising.
TShortDateFormat LocaleShortDateFormat();

/// NormalizeDateFormat of the locale's format, made at the first call and kept.
const TShortDateFormat& ProcessShortDateFormat();

/// The date in the process short date format.
std::string ShortDateText(TDateTime date);
/// The short date text, and for a time other than midnight a blank and "hh:nn:ss".
std::string ShortDateTimeText(TDateTime dateTime);

/// A "Time stamp" setting as date-time text: "," and "." both read as the decimal point and
/// the number as a date-time. Text that is no number, or a number outside the years 1 to
/// 9999, gives the empty text.
std::string TimeStampText(std::string_view setting);

} // namespace eqir
