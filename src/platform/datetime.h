#pragma once
/// Dates and times as Delphi keeps them: a double counting days from 1899-12-30, the time of
/// day as its fraction. Formatting and parsing are locale-free.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace eqir {

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;
/// Unix epoch 1970-01-01 as a day number.
constexpr double UnixDateDelta = 25569.0;

struct DateParts {
    int Year = 0, Month = 0, Day = 0;
};
struct TimeParts {
    int Hour = 0, Minute = 0, Second = 0, MSec = 0;
};

bool IsValidDate(int year, int month, int day);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
/// Raises EConvertError "Invalid argument to date encode" on an impossible date.
TDateTime EncodeDate(int year, int month, int day);
std::optional<TDateTime> TryEncodeDate(int year, int month, int day);
/// Raises EConvertError "Invalid argument to time encode" on an impossible time.
TDateTime EncodeTime(int hour, int minute, int second, int msec);
std::optional<TDateTime> TryEncodeTime(int hour, int minute, int second, int msec);
DateParts DecodeDate(TDateTime dt);
TimeParts DecodeTime(TDateTime dt);
/// Day of week, 1 = Sunday as in Delphi.
int DayOfWeek(TDateTime dt);

/// Local wall-clock time now, to the millisecond.
TDateTime Now();
/// The local wall-clock time of a system clock reading, to the millisecond.
TDateTime LocalDateTime(std::chrono::system_clock::time_point time);
/// Today at midnight, local time.
TDateTime Date();
TDateTime DateOf(TDateTime dt);
TDateTime TimeOf(TDateTime dt);

TDateTime UnixToDateTime(std::int64_t seconds);
std::int64_t DateTimeToUnix(TDateTime dt);

/// Delphi FormatDateTime with the tokens yyyy yy mmmm mmm mm m dddd ddd dd d hh h nn n ss s
/// zzz z and quoted literals; "m" after "h" means minutes. English month and day names.
std::string FormatDateTime(std::string_view format, TDateTime dt);

/// "dd.mm.yyyy" (the date form the screens show) and "dd.mm.yyyy hh:nn:ss".
std::string DateToStr(TDateTime dt);
std::string DateTimeToStr(TDateTime dt);
/// Reads "d.m.yyyy" or "yyyy-mm-dd" with an optional " hh:nn[:ss[.zzz]]"; raises
/// EConvertError "'%s' is not a valid date" otherwise.
TDateTime StrToDateTime(std::string_view s);
std::optional<TDateTime> TryStrToDateTime(std::string_view s);

} // namespace eqir
