/*
 * Checks the Delphi-style date routines, where a `TDateTime` is a double counting days from 30 Dec
 * 1899 with the time of day as its fraction. The tests cover encoding and decoding of day numbers,
 * rejection of impossible dates and times, token formatting, rounding to milliseconds, and parsing
 * of date texts.
 */
#include "platform/datetime.h"
#include "platform/exception.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

struct DayCase {
    int Y, M, D;
    double Day;
};

TEST(DateTime, EncodesDelphiDayNumbers) {
    // Day 0 is 1899-12-30, so 1899-12-31 is 1, 1900-01-01 is 2, and the day before the start is
    // -1.
    const DayCase cases[] = {
        {1899, 12, 30, 0}, {1900, 1, 1, 2},        {2005, 1, 1, 38353},
        {2026, 12, 11, 46367}, {1899, 12, 29, -1}, {2000, 2, 29, 36585},
        {1970, 1, 1, 25569},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeDate(c.Y, c.M, c.D), c.Day) << c.Y << "-" << c.M << "-" << c.D;
        // Each day number must decode back to the date it came from.
        const DateParts d = DecodeDate(c.Day);
        EXPECT_EQ(d.Year, c.Y);
        EXPECT_EQ(d.Month, c.M);
        EXPECT_EQ(d.Day, c.D);
    }
}

TEST(DateTime, RejectsImpossibleDatesAndTimes) {
    EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(2023, 13, 1), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    EXPECT_FALSE(TryEncodeDate(1900, 2, 29).has_value()); // 1900 was no leap year
}

TEST(DateTime, FormatsTokens) {
    const TDateTime dt = EncodeDate(2026, 12, 11) + EncodeTime(1, 44, 7, 153);
    EXPECT_EQ(FormatDateTime("dd-mm-yyyy hh:nn:ss.zzz", dt), "11-12-2026 01:44:07.153");
    // `mm` right after `hh` is read as minutes, giving 44 rather than the month.
    EXPECT_EQ(FormatDateTime("yyyymmdd hh:mm:ss", dt), "20261211 01:44:07");
    EXPECT_EQ(FormatDateTime("d.m.yy", dt), "11.12.26");
    // `ddd` and `mmm` give short English day and month names.
    EXPECT_EQ(FormatDateTime("ddd, dd mmm yyyy", dt), "Fri, 11 Dec 2026");
    // Quoted text is copied as it stands, without reading tokens in it.
    EXPECT_EQ(FormatDateTime("'day' d", dt), "day 11");
    EXPECT_EQ(DateTimeToStr(dt), "11.12.2026 01:44:07");
}

TEST(DateTime, TimeRoundsToMillisecondsWithoutCarryErrors) {
    // 23:59:59.9996 rounds up to the next day, not to 24:00:00.000.
    const TDateTime almost = EncodeDate(2020, 1, 1) + 0.99999999999;
    // 0.99999999999 days is 86399999.999 ms, which rounds to 86400000 ms and is carried into the
    // date.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", almost), "2020-01-02 00:00:00.000");
    const TimeParts t = DecodeTime(EncodeTime(12, 34, 56, 789));
    EXPECT_EQ(t.Hour, 12);
    EXPECT_EQ(t.Minute, 34);
    EXPECT_EQ(t.Second, 56);
    EXPECT_EQ(t.MSec, 789);
}

TEST(DateTime, ParsesDateTexts) {
    EXPECT_EQ(StrToDateTime("01.01.2005"), 38353);
    EXPECT_EQ(StrToDateTime("2005-01-01"), 38353);
    // Noon is half a day, hence the fraction .5.
    EXPECT_DOUBLE_EQ(StrToDateTime("1.1.2005 12:00"), 38353.5);
    EXPECT_THROW(StrToDateTime("31.02.2005"), EConvertError);
    EXPECT_THROW(StrToDateTime("2005-01-01 noon"), EConvertError);
    // Days are numbered 1 to 7 with Saturday as 7.
    EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 12)), 7); // a Saturday
    EXPECT_EQ(DateTimeToUnix(UnixToDateTime(1700000000)), 1700000000);
}

} // namespace
} // namespace eqir
