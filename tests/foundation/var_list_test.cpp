#include "foundation/var_list.h"

#include "platform/exception.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

TEST(VarListTest, AddVarKeepsDuplicatesAndGetVarFindsTheFirstWithoutRegardToCase) {
    TVarList list;
    EXPECT_EQ(list.AddVar("Name", "first"), 0);
    EXPECT_EQ(list.AddVar("NAME", "second"), 1);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetVar("name").AsString(), "first");
    EXPECT_EQ(list.Names(1), "NAME");
    EXPECT_EQ(list.Objects(1).Value.AsString(), "second");
}

TEST(VarListTest, GetVarOfAMissingNameIsUnassigned) {
    TVarList list;
    list.AddVar("A", 1);
    EXPECT_TRUE(list.GetVar("B").IsUnassigned());
}

TEST(VarListTest, SetVarChangesOnlyTheFirstEntryAndIgnoresMissingNames) {
    TVarList list;
    list.AddVar("A", 1);
    list.AddVar("a", 2);
    list.SetVar("A", "x");
    list.SetVar("missing", "y");
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Objects(0).Value, Variant("x"));
    EXPECT_EQ(list.Objects(1).Value, Variant(2));
}

TEST(VarListTest, ValuesAreCopiesNotShared) {
    TVarList list;
    Variant array = Variant::Array({1, "a"});
    list.AddVar("ARR", array);
    array = Variant(5);
    ASSERT_TRUE(list.GetVar("arr").IsArray());
    EXPECT_EQ(list.GetVar("arr").AsArray().size(), 2u);
}

TEST(VarListTest, ClearEmptiesAndBadIndexesRaiseTheListError) {
    TVarList list;
    list.AddVar("A", 1);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_THROW(list.Names(0), EStringListError);
    EXPECT_THROW(list.Delete(-1), EStringListError);
}

} // namespace
} // namespace eqir
