/*
 * Checks the text forms of dates and numbers. Day.month.year and compact year-month-day texts,
 * with or without a time, turn into TDateTime values and back. Impossible dates and malformed
 * texts read as 0. Decimal texts take a comma or a point, and floats print in a general format of
 * fifteen significant digits with a point.
 */
#include "foundation/date_texts.h"
#include "foundation/number_texts.h"

#include "platform/exception.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir {
namespace {

// Adds a time of day, as a fraction of a day, to a whole-day date.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, ms);
}

TEST(DateTextsTest, DayMonthYear) {
    struct Case {
        std::string text;
        TDateTime date;
    };
    // 31.02.2020 and 29.02.2021 read as 0, so the day is checked against the month and the leap
    // year, not only against 1 to 31.
    const Case cases[] = {
        {"1.2.2020", EncodeDate(2020, 2, 1)},
        {"01.02.2020", EncodeDate(2020, 2, 1)},
        {"31.02.2020", 0},
        {"29.02.2021", 0},
        {"", 0},
        {"   ", 0},
        {"a.b.c", 0},
        {"1.2", 0},
        {"1.2.03", EncodeDate(3, 2, 1)}, // a two-digit year is taken as it is
    };
    for (const auto& c : cases)
        EXPECT_EQ(DMYTextToDate(c.text), c.date) << c.text;
    EXPECT_EQ(DateToDMYText(EncodeDate(2020, 2, 1)), "01.02.2020");
    EXPECT_EQ(DateToDMYText(EncodeDate(3, 2, 1)), "01.02.03");
    for (TDateTime d : {EncodeDate(1999, 12, 31), EncodeDate(2024, 2, 29), EncodeDate(2005, 1, 1)})
        EXPECT_EQ(DMYTextToDate(DateToDMYText(d)), d);
}

TEST(DateTextsTest, YearMonthDay) {
    EXPECT_EQ(DateToYMDText(EncodeDate(2026, 12, 11)), "20261211");
    // The time part is dropped, not rounded: 23:59:59 still gives the same day.
    EXPECT_EQ(DateToYMDText(At(2026, 12, 11, 23, 59, 59)), "20261211");
    EXPECT_EQ(YMDTextToDate("20261211"), EncodeDate(2026, 12, 11));
    EXPECT_EQ(YMDTextToDate("20261211 10:00:00"), EncodeDate(2026, 12, 11));
    EXPECT_TRUE(IsValidYMDText("20240229"));
    // "2026131" has seven digits and "20261300" a day of 0; both are refused like the empty text.
    for (const char* bad : {"20230229", "2026131", "", "abcdefgh", "20261300", "2026"}) {
        EXPECT_EQ(YMDTextToDate(bad), 0) << bad;
        EXPECT_FALSE(IsValidYMDText(bad)) << bad;
    }
}

TEST(DateTextsTest, YearMonthDayTime) {
    EXPECT_EQ(DateTimeToYMDHMSText(At(2026, 12, 11, 14, 7, 9)), "20261211 14:07:09");
    // The 400 ms are dropped, not rounded up to the next second.
    EXPECT_EQ(DateTimeToYMDHMSText(At(2026, 12, 11, 23, 59, 59, 400)), "20261211 23:59:59");
    EXPECT_EQ(DateTimeToYMDHMSText(At(2005, 1, 1)), "20050101 00:00:00");
    EXPECT_EQ(YMDHMSTextToDateTime("20261211 14:07:09"), At(2026, 12, 11, 14, 7, 9));
    // The separating columns are not checked.
    EXPECT_EQ(YMDHMSTextToDateTime("20261211T14-07-09"), At(2026, 12, 11, 14, 7, 9));
    EXPECT_EQ(YMDHMSTextToDateTime("20261211"), EncodeDate(2026, 12, 11));
    EXPECT_EQ(YMDHMSTextToDateTime("20261211 25:00:00"), 0);
    EXPECT_EQ(YMDHMSTextToDateTime("20260230 10:00:00"), 0);
    // Steps of 3917 seconds give 23 times across the day that do not land on round hours. Each
    // text must survive a read and a second write unchanged.
    for (int s = 0; s < 86400; s += 3917) {
        TDateTime t = EncodeDate(2024, 2, 29) + s / SecsPerDay;
        EXPECT_EQ(DateTimeToYMDHMSText(YMDHMSTextToDateTime(DateTimeToYMDHMSText(t))),
                  DateTimeToYMDHMSText(t));
    }
}

TEST(DateTextsTest, FormatDateWith) {
    TDateTime d = EncodeDate(2026, 3, 7);
    // The format sets only the order and width of the parts; its slashes are replaced by the
    // separator given.
    EXPECT_EQ(FormatDateWith("dd/mm/yyyy", '.', d), "07.03.2026");
    EXPECT_EQ(FormatDateWith("yyyy/mm/dd", '-', d), "2026-03-07");
    EXPECT_EQ(FormatDateWith("d/m/yy", '/', d), "7/3/26");
    EXPECT_EQ(FormatDateWith("m/d/yyyy", '"', d), "3\"7\"2026");
}

TEST(DateTextsTest, SecondsBetweenTimes) {
    TDateTime a = At(2026, 1, 5, 10, 0, 0, 900);
    TDateTime b = At(2026, 1, 5, 10, 0, 2, 100);
    // Whole seconds are counted toward zero: 10:00:00.900 to 10:00:02.100 is 1.2 s, giving 1, and
    // the swapped order gives -1.
    EXPECT_EQ(SecondsBetweenTimes(a, b), 1);
    EXPECT_EQ(SecondsBetweenTimes(b, a), -1);
    EXPECT_EQ(SecondsBetweenTimes(a, a), 0);
    EXPECT_EQ(SecondsBetweenTimes(At(2026, 1, 4, 23, 59, 59), At(2026, 1, 6, 0, 0, 1)), 86402);
    // A year backwards of 365 days gives -365 * 86400 = -31536000.
    EXPECT_EQ(SecondsBetweenTimes(At(2026, 1, 6), At(2025, 1, 6)), -365LL * 86400);
}

TEST(NumberTextsTest, ReadingAcceptsCommaAndPoint) {
    struct Case {
        const char* text;
        double value;
    };
    // The empty text reads as 0 for TextToFloat, while TextToFloatDef returns its default for it,
    // as checked below.
    const Case good[] = {{"1,5", 1.5}, {"1.5", 1.5}, {"-0,25", -0.25}, {"", 0}, {"1234", 1234}};
    for (const auto& c : good) {
        EXPECT_EQ(TextToFloat(c.text), c.value) << c.text;
        if (*c.text) {
            EXPECT_EQ(TextToFloatDef(c.text, 99), c.value) << c.text;
        }
    }
    // Each comma becomes a point, as NormalizeDecimalText shows, so "1.234,5" and "1,2,3" end with
    // two points and are refused. A lone blank is refused too.
    for (const char* bad : {"1.234,5", "abc", "1,2,3", " "}) {
        EXPECT_THROW(TextToFloat(bad), EConvertError) << bad;
        EXPECT_EQ(TextToFloatDef(bad, 7.5), 7.5) << bad;
    }
    EXPECT_EQ(TextToFloatDef("", 7.5), 7.5);
    EXPECT_EQ(NormalizeDecimalText("1.234,5"), "1.234.5");
}

TEST(NumberTextsTest, GeneralFormatWithFifteenDigits) {
    struct Case {
        double value;
        const char* text;
    };
    // From 1E15 up, and below 0.0001, the exponent form is used. Sixteen significant digits round
    // to fifteen: 1234567890123456 gives 1.23456789012346E15, which also hides the error in 0.1 +
    // 0.2.
    const Case cases[] = {
        {1234.5, "1234.5"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0, "0"},
        {100, "100"},
        {1e20, "1E20"},
        {1e15, "1E15"},
        {123456789012345.0, "123456789012345"},
        {1234567890123456.0, "1.23456789012346E15"},
        {0.0001, "0.0001"},
        {0.00001, "1E-5"},
        {1e-7, "1E-7"},
        {-1.5e-7, "-1.5E-7"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {0.1 + 0.2, "0.3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FloatToPointText(c.value), c.text) << c.text;
}

TEST(NumberTextsTest, PointFormatSettings) {
    TFormatSettings fs = GetPointFormatSettings();
    EXPECT_EQ(fs.DecimalSeparator, '.');
    // The thousand separator is the zero character rather than a comma or point.
    EXPECT_EQ(fs.ThousandSeparator, '\0');
}

} // namespace
} // namespace eqir
