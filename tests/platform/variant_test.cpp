/*
 * Checks the scalar Variant kinds: the text each kind prints, conversions between text, numbers,
 * booleans and date-times, which failures throw which exception, and that copies are independent
 * values compared by kind and content.
 */
#include "platform/exception.h"
#include "platform/variant.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

TEST(Variant, TextOfEachKind) {
    struct Case {
        Variant Value;
        const char* Text;
    };
    // Unassigned and null both print as empty text. A date-time with no fraction prints only the
    // date, and a fraction of 0.75 adds 18:00:00.
    const Case cases[] = {
        {Variant(), ""},
        {Variant::Null(), ""},
        {Variant(true), "True"},
        {Variant(false), "False"},
        {Variant(42), "42"},
        {Variant(std::int64_t{9000000000}), "9000000000"},
        {Variant(0.5), "0.5"},
        {Variant("snil"), "snil"},
        {Variant::FromDateTime(38353), "01.01.2005"},
        {Variant::FromDateTime(38353.75), "01.01.2005 18:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Value.AsString(), c.Text);
}

TEST(Variant, ConversionsAndTheirErrors) {
    EXPECT_EQ(Variant("12").AsInteger(), 12);
    // A leading $ reads the rest as hexadecimal, so $10 gives 16.
    EXPECT_EQ(Variant("$10").AsInteger(), 16);
    EXPECT_EQ(Variant("2.5").AsDouble(), 2.5);
    EXPECT_EQ(Variant(2.5).AsInteger(), 2); // banker's rounding
    EXPECT_EQ(Variant(3.5).AsInteger(), 4);
    EXPECT_TRUE(Variant("True").AsBoolean());
    EXPECT_TRUE(Variant(1).AsBoolean());
    // True converts to -1, not 1.
    EXPECT_EQ(Variant(true).AsInteger(), -1);
    EXPECT_EQ(Variant("01.01.2005").AsDateTime(), 38353);
    // Unparsable text throws EConvertError, while unassigned, null and out-of-range values throw
    // EVariantError instead.
    EXPECT_THROW(Variant("abc").AsInteger(), EConvertError);
    EXPECT_THROW(Variant().AsInteger(), EVariantError);
    EXPECT_THROW(Variant::Null().AsBoolean(), EVariantError);
    EXPECT_THROW(Variant(std::int64_t{1} << 40).AsInteger(), EVariantError);
}

TEST(Variant, CopiesAreIndependentAndCompareByValue) {
    Variant a("text");
    Variant b = a;
    b = Variant(5);
    EXPECT_EQ(a.AsString(), "text");
    EXPECT_EQ(b.Kind(), VarKind::Integer);
    EXPECT_EQ(Variant(5), Variant(5));
    EXPECT_FALSE(Variant(5) == Variant("5"));
    EXPECT_TRUE(Variant().IsUnassigned());
    EXPECT_TRUE(Variant::Null().IsEmptyOrNull());
}

} // namespace
} // namespace eqir
