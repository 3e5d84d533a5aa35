/*
 * Converts between Delphi-style day numbers and calendar dates, times, Unix seconds and text.
 * Dates go through a proleptic Gregorian day count from 1970-01-01, shifted by 25569 days to the
 * 1899-12-30 origin. Decoding first splits a value into whole days and rounded milliseconds, so
 * that date, time and weekday agree on the same rounding. Formatting and parsing use no locale,
 * and each throwing function wraps its Try counterpart.
 */
#include "platform/datetime.h"

#include "platform/exception.h"
#include "platform/sysutils.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace eqir {

namespace {

// Days from 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so a leap day falls at its end. For 1970-01-01 the year
    // becomes 1969, era 4, year of era 369, day of year 306 and day of era 135080, and 4*146097 +
    // 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

DateParts CivilFromDays(std::int64_t z) {
    // The inverse of DaysFromCivil. It shifts day 0 to 0000-03-01, splits the count into 400-year
    // eras of 146097 days, and reads year, month and day from the day of the era. Months 11 and 12
    // of a March-based year become January and February of the next calendar year.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// Days from 1899-12-30, TDateTime's day 0, to 1970-01-01, where DaysFromCivil counts from.
constexpr std::int64_t DelphiEpochFromUnixDays = 25569;

// Splits a day number into whole days and milliseconds of the day, rounding to the ms.
void SplitDateTime(TDateTime dt, std::int64_t& days, std::int64_t& msOfDay) {
    // The fraction is taken as an absolute value, because negative day numbers keep a positive
    // time of day: -1.25 gives day -1 and 21600000 ms (06:00). A fraction that rounds up to a
    // whole day moves to the next day, so 0.9999999999 gives day 1 and 0 ms, not 24:00.
    days = static_cast<std::int64_t>(std::trunc(dt));
    msOfDay = std::llround(std::fabs(dt - static_cast<double>(days)) * MSecsPerDay);
    if (msOfDay >= static_cast<std::int64_t>(MSecsPerDay)) {
        msOfDay -= static_cast<std::int64_t>(MSecsPerDay);
        days += dt < 0 ? -1 : 1;
    }
}

const char* const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthLong[] = {"January", "February", "March",     "April",
                                  "May",     "June",     "July",      "August",
                                  "September", "October", "November", "December"};
const char* const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                "Thursday", "Friday", "Saturday"};

// Zero-pads to at least `width` digits: Pad(7, 2) is "07" and Pad(2024, 2) stays "2024".
std::string Pad(int v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    return buf;
}

} // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month outside 1..12 gives 0, so IsValidDate fails for any day.
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool IsValidDate(int year, int month, int day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month);
}

std::optional<TDateTime> TryEncodeDate(int year, int month, int day) {
    if (!IsValidDate(year, month, day))
        return std::nullopt;
    return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month),
                                             static_cast<unsigned>(day)) +
                               DelphiEpochFromUnixDays);
}

TDateTime EncodeDate(int year, int month, int day) {
    if (auto v = TryEncodeDate(year, month, day))
        return *v;
    throw EConvertError("Invalid argument to date encode");
}

std::optional<TDateTime> TryEncodeTime(int hour, int minute, int second, int msec) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        msec < 0 || msec > 999)
        return std::nullopt;
    // The time is the fraction of a day in milliseconds: 12:00:00.000 is 43200000 / 86400000 =
    // 0.5.
    return ((hour * 3600.0 + minute * 60.0 + second) * 1000.0 + msec) / MSecsPerDay;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    if (auto v = TryEncodeTime(hour, minute, second, msec))
        return *v;
    throw EConvertError("Invalid argument to time encode");
}

DateParts DecodeDate(TDateTime dt) {
    std::int64_t days, ms;
    SplitDateTime(dt, days, ms);
    // Day numbers count from 1899-12-30 while CivilFromDays counts from 1970-01-01, so day 25569
    // decodes to 1970-01-01.
    return CivilFromDays(days - DelphiEpochFromUnixDays);
}

TimeParts DecodeTime(TDateTime dt) {
    std::int64_t days, ms;
    SplitDateTime(dt, days, ms);
    TimeParts t;
    t.Hour = static_cast<int>(ms / 3600000);
    t.Minute = static_cast<int>(ms / 60000 % 60);
    t.Second = static_cast<int>(ms / 1000 % 60);
    t.MSec = static_cast<int>(ms % 1000);
    return t;
}

int DayOfWeek(TDateTime dt) {
    std::int64_t days, ms;
    SplitDateTime(dt, days, ms);
    // Day 0 (1899-12-30) was a Saturday.
    std::int64_t w = (days + 6) % 7;
    // % keeps the sign of a negative day. Day -7 gives -1, which becomes 6 and returns 7
    // (Saturday).
    if (w < 0)
        w += 7;
    return static_cast<int>(w) + 1;
}

TDateTime Now() { return LocalDateTime(std::chrono::system_clock::now()); }

TDateTime LocalDateTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(time.time_since_epoch()).count();
    std::int64_t secs = sinceEpoch / 1000;
    std::int64_t ms = sinceEpoch % 1000;
    // Floors into whole seconds for localtime_r and milliseconds. Before 1970, -1500 ms becomes
    // second -2 and 500 ms, not second -1 and -500.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm local{};
    // A leap second (tm_sec 60) is held at 59, which EncodeTime accepts. A local year outside
    // 1..9999 raises in EncodeDate.
    localtime_r(&t, &local);
    return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
           EncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59),
                      static_cast<int>(ms));
}

TDateTime Date() { return DateOf(Now()); }

TDateTime DateOf(TDateTime dt) { return std::trunc(dt); }

// Like SplitDateTime, takes the absolute fraction: TimeOf(-1.25) is 0.25.
TDateTime TimeOf(TDateTime dt) { return std::fabs(dt - std::trunc(dt)); }

TDateTime UnixToDateTime(std::int64_t seconds) {
    // 86400 seconds gives 1 + 25569 = 25570, which is 1970-01-02 00:00. DateTimeToUnix rounds back
    // to the nearest second.
    return static_cast<double>(seconds) / SecsPerDay + UnixDateDelta;
}

std::int64_t DateTimeToUnix(TDateTime dt) {
    return std::llround((dt - UnixDateDelta) * SecsPerDay);
}

std::string FormatDateTime(std::string_view f, TDateTime dt) {
    const DateParts d = DecodeDate(dt);
    const TimeParts t = DecodeTime(dt);
    std::string out;
    bool afterHour = false;
    std::size_t i = 0;
    // Counts the run of `c` starting at i, ignoring case. OR-ing 0x20 lowers an ASCII capital, so
    // "YYyy" is a run of four.
    auto run = [&](char c) {
        std::size_t n = 0;
        while (i + n < f.size() && (f[i + n] | 0x20) == c)
            ++n;
        return n;
    };
    while (i < f.size()) {
        const char c = f[i];
        const char lc = static_cast<char>(c | 0x20);
        // Text between a pair of quotes is copied without reading tokens. An unclosed quote copies
        // the rest of the format, and i = size + 1 ends the loop.
        if (c == '\'' || c == '"') {
            auto end = f.find(c, i + 1);
            if (end == std::string_view::npos)
                end = f.size();
            out.append(f.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        std::size_t n = 0;
        switch (lc) {
        case 'y':
            n = run('y');
            // One or two y give the last two digits (2024 gives "24"); three or more give the full
            // year.
            out += n <= 2 ? Pad(d.Year % 100, 2) : Pad(d.Year, 4);
            break;
        case 'm':
            n = run('m');
            // afterHour is set by h and cleared only by m and n. So in "hh:mm" the mm are minutes
            // and in "dd.mm" they are the month, while three or more m are a month name even after
            // h.
            if (afterHour && n <= 2) {
                out += n == 2 ? Pad(t.Minute, 2) : std::to_string(t.Minute);
            } else if (n >= 4) {
                out += kMonthLong[d.Month - 1];
            } else if (n == 3) {
                out += kMonthShort[d.Month - 1];
            } else {
                out += n == 2 ? Pad(d.Month, 2) : std::to_string(d.Month);
            }
            afterHour = false;
            break;
        case 'd':
            n = run('d');
            if (n >= 4)
                out += kDayLong[DayOfWeek(dt) - 1];
            else if (n == 3)
                out += kDayShort[DayOfWeek(dt) - 1];
            else
                out += n == 2 ? Pad(d.Day, 2) : std::to_string(d.Day);
            break;
        case 'h':
            n = run('h');
            out += n >= 2 ? Pad(t.Hour, 2) : std::to_string(t.Hour);
            afterHour = true;
            break;
        case 'n':
            n = run('n');
            out += n >= 2 ? Pad(t.Minute, 2) : std::to_string(t.Minute);
            afterHour = false;
            break;
        case 's':
            n = run('s');
            out += n >= 2 ? Pad(t.Second, 2) : std::to_string(t.Second);
            break;
        case 'z':
            n = run('z');
            out += n >= 3 ? Pad(t.MSec, 3) : std::to_string(t.MSec);
            break;
        default:
            // Any other character, a letter outside the tokens included, is copied as it is.
            out += c;
            n = 1;
            break;
        }
        i += n;
    }
    return out;
}

std::string DateToStr(TDateTime dt) { return FormatDateTime("dd.mm.yyyy", dt); }

std::string DateTimeToStr(TDateTime dt) { return FormatDateTime("dd.mm.yyyy hh:nn:ss", dt); }

std::optional<TDateTime> TryStrToDateTime(std::string_view text) {
    const std::string s = Trim(text);
    int a = 0, b = 0, c = 0, h = 0, n = 0, sec = 0, ms = 0;
    int consumed = 0;
    std::optional<TDateTime> date;
    // The ISO form is tried first, and "2024-03-05" matches with 10 characters read. "5.3.2024"
    // fails it at the dot and matches the second form, read as day, month, year. A text neither
    // form reads, or an impossible date, gives nullopt.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &a, &b, &c, &consumed) == 3 && consumed >= 8)
        date = TryEncodeDate(a, b, c);
    else if (std::sscanf(s.c_str(), "%2d.%2d.%4d%n", &a, &b, &c, &consumed) == 3 && consumed >= 5)
        date = TryEncodeDate(c, b, a);
    if (!date)
        return std::nullopt;
    std::string rest = Trim(std::string_view(s).substr(static_cast<std::size_t>(consumed)));
    if (rest.empty())
        return date;
    int used = 0;
    // Each %n records the length up to the field just read, so `used` ends at the last part that
    // matched. "14:30" gives 2 fields and 5, and "14:30:15.250" gives 4 and 12. Missing seconds
    // and milliseconds stay 0, and trailing text refuses the whole input.
    int fields = std::sscanf(rest.c_str(), "%2d:%2d%n:%2d%n.%3d%n", &h, &n, &used, &sec, &used, &ms, &used);
    if (fields < 2 || static_cast<std::size_t>(used) != rest.size())
        return std::nullopt;
    auto time = TryEncodeTime(h, n, sec, ms);
    if (!time)
        return std::nullopt;
    return *date + *time;
}

TDateTime StrToDateTime(std::string_view s) {
    if (auto v = TryStrToDateTime(s))
        return *v;
    throw EConvertError("'" + std::string(s) + "' is not a valid date");
}

} // namespace eqir
