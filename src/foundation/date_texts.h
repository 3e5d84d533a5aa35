#pragma once
/// The date texts of the form documents ("YYYYMMDD", "YYYYMMDD HH:MM:SS", day.month.year),
/// formatting with a given short date format, and whole seconds between two date-times.
/// Texts that form no valid date read as 0.

#include "platform/datetime.h"

#include <string>
#include <string_view>

namespace eqir {

/// Two-digit day and month and the year with at least two digits, joined by ".".
std::string DateToDMYText(TDateTime date);
/// Pieces 0, 1 and 2 at "." as day, month and year (a two-digit year is taken as it is);
/// 0 for a blank text or one that forms no valid date.
TDateTime DMYTextToDate(std::string_view text);
/// "YYYYMMDD".
std::string DateToYMDText(TDateTime date);
/// The date of columns 1-4, 5-6 and 7-8; 0 when they form no valid date.
TDateTime YMDTextToDate(std::string_view text);
/// True when columns 1-4, 5-6 and 7-8 form a valid date.
bool IsValidYMDText(std::string_view text);
/// "YYYYMMDD HH:MM:SS" on the 24-hour clock.
std::string DateTimeToYMDHMSText(TDateTime dateTime);
/// Reads year 1-4, month 5-6, day 7-8, hour 10-11, minute 13-14, second 16-17 (the
/// characters between are not checked); 0 when they form no valid date and time.
TDateTime YMDHMSTextToDateTime(std::string_view text);
/// The date in `shortDateFormat` (FormatDateTime tokens) with "/" standing for
/// `dateSeparator`; nothing process-wide is changed.
std::string FormatDateWith(std::string_view shortDateFormat, char dateSeparator, TDateTime date);
/// Whole seconds from `first` to `second` (milliseconds of the difference dropped); negative
/// when `second` is earlier.
long long SecondsBetweenTimes(TDateTime first, TDateTime second);

} // namespace eqir
