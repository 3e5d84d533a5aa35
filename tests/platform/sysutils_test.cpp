/*
 * Checks the text and number conversion helpers against fixed tables of inputs and expected
 * results, printing the input of any case that fails. Float formatting, lenient and strict integer
 * parsing, and the search, case, quoting and replacement helpers each have their own test and
 * share no state.
 */
#include "platform/exception.h"
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <cmath>

namespace eqir {
namespace {

// Fifteen significant digits are kept and rounded, so 1/3 ends in 3 and 2/3 in 7. Plain notation
// holds from 0.0001 up to 999999999999999. Past either end the exponent form is used, with a
// capital E, no plus sign and no leading zeros, as in 1E-5 and 1.5E20.
TEST(SysUtils, FloatToStrMatchesDelphiGeneralFormat) {
    struct Case {
        double Value;
        const char* Text;
    };
    const Case cases[] = {
        {0, "0"},
        {1, "1"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {123.456, "123.456"},
        {0.0001, "0.0001"},
        {0.00001, "1E-5"},
        {0.000012345, "1.2345E-5"},
        {999999999999999.0, "999999999999999"},
        {1e15, "1E15"},
        {1.5e20, "1.5E20"},
        {123456789012345678.0, "1.23456789012346E17"},
        {100, "100"},
        {38353.5, "38353.5"},
        {NAN, "NAN"},
        {INFINITY, "INF"},
        {-INFINITY, "-INF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FloatToStr(c.Value), c.Text) << c.Text;
}

TEST(SysUtils, IntegerTextsFollowDelphiRules) {
    struct Case {
        const char* Text;
        bool Valid;
        std::int32_t Value;
    };
    // Surrounding blanks and a plus sign are accepted. $, 0x or x starts a hexadecimal number
    // whose 32 bits are taken as signed, so $FFFFFFFF gives -1, while a decimal above 2147483647
    // is rejected.
    const Case cases[] = {
        {"0", true, 0},          {" 42 ", true, 42},      {"-17", true, -17},
        {"+5", true, 5},         {"$1F", true, 31},       {"0x10", true, 16},
        {"x10", true, 16},       {"$FFFFFFFF", true, -1}, {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"-2147483648", true, INT32_MIN},
        {"", false, 0},          {"abc", false, 0},       {"12a", false, 0},
        {"1.5", false, 0},       {"$", false, 0},
    };
    for (const Case& c : cases) {
        auto v = TryStrToInt(c.Text);
        EXPECT_EQ(v.has_value(), c.Valid) << c.Text;
        if (c.Valid && v) {
            EXPECT_EQ(*v, c.Value) << c.Text;
        }
    }
    // StrToInt throws instead of returning empty, and its message quotes the text as given.
    try {
        StrToInt("abc");
        FAIL() << "no error raised";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
    EXPECT_EQ(StrToIntDef("x", 7), 7);
    // TryDecimalToInt is the strict form: an optional minus and decimal digits only, with no
    // blanks, plus sign or hex prefix, but the same 32-bit range.
    const Case decimals[] = {
        {"0", true, 0},          {"-17", true, -17},      {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN}, {"2147483648", false, 0}, {" 42", false, 0},
        {"42 ", false, 0},       {"+5", false, 0},        {"$1F", false, 0},
        {"0x10", false, 0},      {"", false, 0},          {"-", false, 0},
        {"--1", false, 0},       {"12a", false, 0},
    };
    for (const Case& c : decimals) {
        const auto v = TryDecimalToInt(c.Text);
        EXPECT_EQ(v.has_value(), c.Valid) << c.Text;
        if (c.Valid && v) {
            EXPECT_EQ(*v, c.Value) << c.Text;
        }
    }
    EXPECT_EQ(StrToInt64("9000000000"), 9000000000LL);
}

TEST(SysUtils, TextHelpers) {
    EXPECT_EQ(Trim("\t a b \r\n"), "a b");
    EXPECT_EQ(UpperCase("abcÄ"), "ABCÄ"); // only ASCII folds
    EXPECT_TRUE(SameText("Client.OnInit", "CLIENT.ONINIT"));
    EXPECT_LT(CompareText("a", "B"), 0);
    EXPECT_EQ(StringReplace("aXbxc", "x", "-", rfReplaceAll | rfIgnoreCase), "a-b-c");
    // Without rfReplaceAll only the first match is replaced, and without rfIgnoreCase the capital
    // X does not match, so the lowercase x after it is the one replaced.
    EXPECT_EQ(StringReplace("aXbxc", "x", "-", rfNone), "aXb-c");
    EXPECT_EQ(QuotedStr("it's"), "'it''s'");
    EXPECT_EQ(DequotedStr("\"a\"\"b\""), "a\"b");
    EXPECT_EQ(DequotedStr("\"open"), "\"open");
    // Positions count from 1, with 0 for not found, so "lo" in "hello" is at 4.
    EXPECT_EQ(Pos("lo", "hello"), 4u);
    EXPECT_EQ(PosText("LO", "hello"), 4u);
    // Case is ignored for ASCII letters only, on both sides; the first place counts.
    EXPECT_EQ(PosText("pAsS", "user=a||PassWord=x||password=y"), 9u);
    EXPECT_EQ(PosText("word", "wor"), 0u);
    EXPECT_EQ(PosText("", "hello"), 0u);
    // Non-ASCII bytes must match exactly, so a two-byte letter that differs in its second byte is
    // not found. In the next case only the ASCII T is folded, and the match starts at byte 3,
    // after the two leading bytes.
    EXPECT_EQ(PosText("\xC3\xA9", "caf\xC3\x89"), 0u);
    EXPECT_EQ(PosText("\xC3\xA9T\xC3\xA9", "l'\xC3\xA9t\xC3\xA9"), 3u);
    EXPECT_EQ(Pos("z", "hello"), 0u);
    EXPECT_EQ(IntToHex(255, 4), "00FF");
    EXPECT_EQ(StrToFloat(" 1.25 "), 1.25);
    EXPECT_THROW(StrToFloat("1,25"), EConvertError);
    // A negative value that rounds to zero is written without a minus sign.
    EXPECT_EQ(FloatToStrF(-0.001, 2), "0.00");
    EXPECT_EQ(FloatToStrF(2.5, 2), "2.50");
    EXPECT_TRUE(StrToBool("true"));
    EXPECT_FALSE(StrToBool("0"));
    EXPECT_THROW(StrToBool("yes"), EConvertError);
}

} // namespace
} // namespace eqir
