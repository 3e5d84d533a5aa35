/*
 * Checks Variant arrays: built from mixed values, they keep their order, compare element by
 * element, and stay intact when the source is reassigned. They have no text or integer conversion,
 * and a non-array has no array view; each of these throws EVariantError.
 */
#include "platform/exception.h"
#include "platform/variant.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

TEST(VariantArrayTest, KeepsItsElementsInOrderAndCopiesThem) {
    Variant a = Variant::Array({1, "a", true});
    Variant copy = a;
    // Overwriting the source after copying shows the copy holds its own elements.
    a = Variant(0);
    ASSERT_TRUE(copy.IsArray());
    EXPECT_EQ(copy.Kind(), VarKind::Array);
    const auto& items = copy.AsArray();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], Variant(1));
    EXPECT_EQ(items[1], Variant("a"));
    EXPECT_EQ(items[2], Variant(true));
    EXPECT_EQ(copy, Variant::Array({1, "a", true}));
    EXPECT_FALSE(copy == Variant::Array({1, "a"}));
}

TEST(VariantArrayTest, HasNoTextOrNumberConversionAndOtherKindsAreNoArrays) {
    const Variant a = Variant::Array({});
    EXPECT_THROW(a.AsString(), EVariantError);
    EXPECT_THROW(a.AsInteger(), EVariantError);
    EXPECT_THROW(Variant("x").AsArray(), EVariantError);
}

} // namespace
} // namespace eqir
