#include "foundation/date_texts.h"

#include "foundation/string_utils.h"
#include "platform/sysutils.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace eqir {

namespace {

// An integer column group, 0 when it is none (as the stored texts are read).
int ColumnInt(std::string_view text, std::size_t firstColumn, std::size_t width) {
    if (firstColumn - 1 >= text.size())
        return 0;
    return StrToIntDef(text.substr(firstColumn - 1, width), 0);
}

std::optional<TDateTime> YMDColumns(std::string_view text) {
    return TryEncodeDate(ColumnInt(text, 1, 4), ColumnInt(text, 5, 2), ColumnInt(text, 7, 2));
}

// Date and time of day as one value; before 1899-12-30 the fraction counts away from zero.
TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
    return date < 0 ? date - time : date + time;
}

} // namespace

std::string DateToDMYText(TDateTime date) {
    DateParts d = DecodeDate(date);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2d.%.2d.%.2d", d.Day, d.Month, d.Year);
    return buf;
}

TDateTime DMYTextToDate(std::string_view text) {
    if (Trim(text).empty())
        return 0;
    int day = StrToIntDef(GetToken(text, 0, "."), 0);
    int month = StrToIntDef(GetToken(text, 1, "."), 0);
    int year = StrToIntDef(GetToken(text, 2, "."), 0);
    return TryEncodeDate(year, month, day).value_or(0);
}

std::string DateToYMDText(TDateTime date) {
    DateParts d = DecodeDate(date);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.4d%.2d%.2d", d.Year, d.Month, d.Day);
    return buf;
}

TDateTime YMDTextToDate(std::string_view text) { return YMDColumns(text).value_or(0); }

bool IsValidYMDText(std::string_view text) { return YMDColumns(text).has_value(); }

std::string DateTimeToYMDHMSText(TDateTime dateTime) {
    // Rounded to the millisecond first, as the date type's own decoding does.
    long long ms = std::llround(dateTime * MSecsPerDay);
    long long seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    long long secOfDay = seconds - days * 86400;
    DateParts d = DecodeDate(static_cast<TDateTime>(days));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4d%.2d%.2d %.2lld:%.2lld:%.2lld", d.Year, d.Month, d.Day,
                  secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
    return buf;
}

TDateTime YMDHMSTextToDateTime(std::string_view text) {
    auto date = YMDColumns(text);
    auto time =
        TryEncodeTime(ColumnInt(text, 10, 2), ColumnInt(text, 13, 2), ColumnInt(text, 16, 2), 0);
    if (!date || !time)
        return 0;
    return ComposeDateTime(*date, *time);
}

std::string FormatDateWith(std::string_view shortDateFormat, char dateSeparator, TDateTime date) {
    // "/" outside quotes is the date separator; it becomes a quoted literal.
    const char quote = dateSeparator == '"' ? '\'' : '"';
    std::string format;
    char inQuote = 0;
    for (char c : shortDateFormat) {
        if (inQuote) {
            if (c == inQuote)
                inQuote = 0;
            format += c;
        } else if (c == '\'' || c == '"') {
            inQuote = c;
            format += c;
        } else if (c == '/') {
            format += quote;
            format += dateSeparator;
            format += quote;
        } else {
            format += c;
        }
    }
    return FormatDateTime(format, date);
}

long long SecondsBetweenTimes(TDateTime first, TDateTime second) {
    // Counted in whole milliseconds so that 10:00:02.100 - 10:00:00.900 is 1.2 s, not 1.19999.
    long long ms = std::llround((second - first) * MSecsPerDay);
    return ms / 1000; // truncation toward zero drops the milliseconds of either sign
}

} // namespace eqir
