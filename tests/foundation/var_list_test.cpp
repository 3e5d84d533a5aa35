/*
 * Tests TVarList, a list of names holding Variant values, found without regard to case. Besides
 * AddVar, GetVar and SetVar, it can be refilled in place: ClearKeepingStorage empties it while
 * keeping entries and text buffers, and AddText hands out the next entry's name and text for
 * writing. The tests check that reuse never lets an earlier fill show through, and that copy and
 * move still give exact lists.
 */
#include "foundation/var_list.h"

#include "platform/exception.h"
#include "platform/sysutils.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace eqir {
namespace {

TEST(VarListTest, AddVarKeepsDuplicatesAndGetVarFindsTheFirstWithoutRegardToCase) {
    TVarList list;
    // AddVar returns the new index and appends even when the name is already there in other case.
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
    // The list holds its own value, so assigning to array afterwards leaves the stored two-element
    // array alone.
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
    // A bad index on either side raises EStringListError, as for other string lists.
    EXPECT_THROW(list.Names(0), EStringListError);
    EXPECT_THROW(list.Delete(-1), EStringListError);
}

/// The list's entries as name=text lines, in order.
std::vector<std::string> VarListLines(const TVarList& list) {
    std::vector<std::string> lines;
    // Array values are written as "<array>", since they have no single text.
    for (const auto& entry : list)
        lines.push_back(entry.Name + "=" +
                        (entry.Object.Value.IsArray() ? "<array>" : entry.Object.Value.AsString()));
    return lines;
}

TEST(VarListTest, AListFilledAnewAfterClearKeepingStorageHoldsOnlyItsNewEntries) {
    const std::string long1(100, 'x'), long2(60, 'y'), name30(30, 'N');
    // All fills run on the same list, so later fills reuse earlier entries and buffers. The first
    // fill leaves long texts and a 30-character name, the third adds nothing, and the fourth adds
    // more entries than any before and mixes in AddVar.
    struct Fill {
        const char* name;
        std::vector<std::pair<std::string, std::string>> texts; // through AddText
        bool addVarAfter;                                       // then AddVar("V", 7)
    };
    const Fill fills[] = {
        {"three, long texts", {{"A", long1}, {name30, long2}, {"C", "c"}}, false},
        {"fewer, other names", {{"D", "d"}}, false},
        {"none", {}, false},
        {"more than ever, through AddVar too", {{"B", long2}, {"A", ""}, {"a", "2"}, {"E", long1}},
         true},
        {"one short", {{name30, "s"}}, true},
    };
    TVarList list;
    for (const Fill& fill : fills) {
        list.ClearKeepingStorage();
        EXPECT_EQ(list.Count(), 0) << fill.name;
        EXPECT_TRUE(list.Empty()) << fill.name;
        std::vector<std::string> expected;
        for (const auto& [name, text] : fill.texts) {
            // The entry starts empty even where kept storage held older values. It is const, yet
            // writing its Name and Text changes the list.
            const TVarList::TextEntry entry = list.AddText();
            EXPECT_EQ(entry.Name, "") << fill.name;
            EXPECT_EQ(entry.Text, "") << fill.name;
            entry.Name.assign(name);
            entry.Text.assign(text);
            expected.push_back(name + "=" + text);
        }
        if (fill.addVarAfter) {
            // AddVar's index follows the texts just added, not the storage kept behind them.
            EXPECT_EQ(list.AddVar("V", 7), static_cast<int>(fill.texts.size())) << fill.name;
            expected.push_back("V=7");
        }
        EXPECT_EQ(VarListLines(list), expected) << fill.name;
        ASSERT_EQ(list.Count(), static_cast<int>(expected.size())) << fill.name;
        // What only an earlier fill had is not found; what this one has is.
        // ("" too: the storage kept past the entries holds empty names.)
        for (const char* name : {"A", "B", "C", "D", "E", "V", ""}) {
            // SameText matches the list's own case-blind lookup.
            const auto it = std::find_if(fill.texts.begin(), fill.texts.end(),
                                         [&](const auto& t) { return SameText(t.first, name); });
            const bool here = it != fill.texts.end() || (fill.addVarAfter && name == std::string("V"));
            EXPECT_EQ(list.IndexOf(name) >= 0, here) << fill.name << " " << name;
            EXPECT_EQ(list.GetVar(name).IsUnassigned(), !here) << fill.name << " " << name;
        }
        // Indexes at Count throw even though kept storage exists behind them.
        EXPECT_THROW(list.Names(list.Count()), EStringListError) << fill.name;
        EXPECT_THROW(list.Objects(list.Count()), EStringListError) << fill.name;
    }
}

TEST(VarListTest, KeptEntriesTakeAnyKindOfValueBackAsTextAndDeleteAndClearStayExact) {
    TVarList list;
    list.AddVar("ARR", Variant::Array({1, 2}));
    list.AddVar("N", 5);
    list.AddVar("T", "t");
    list.ClearKeepingStorage();
    for (const char* name : {"P", "Q", "R"}) {
        const TVarList::TextEntry entry = list.AddText();
        EXPECT_EQ(entry.Text, "");
        entry.Name = name;
        entry.Text = std::string(name) + "1";
    }
    // These slots once held an array and a number, yet text written through AddText reads back as
    // a String.
    EXPECT_EQ(list.GetVar("P").Kind(), VarKind::String);
    EXPECT_EQ(list.GetVar("Q").Kind(), VarKind::String);
    list.Delete(1);
    EXPECT_EQ(VarListLines(list), (std::vector<std::string>{"P=P1", "R=R1"}));
    list.AddText().Name = "S";
    EXPECT_EQ(VarListLines(list), (std::vector<std::string>{"P=P1", "R=R1", "S="}));
    // Clear empties the list completely, so AddVar starts again at index 0.
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.AddVar("Z", 1), 0);
    EXPECT_EQ(VarListLines(list), (std::vector<std::string>{"Z=1"}));
}

TEST(VarListTest, CopiesHoldTheEntriesAndAListMovedFromIsEmptyAndUsable) {
    TVarList list;
    list.AddText().Text = "kept";
    list.AddText().Text = "kept too";
    list.ClearKeepingStorage();
    list.AddText().Name = "A";
    // Only entries below Count are copied, so the texts written before ClearKeepingStorage do not
    // come back.
    const TVarList copy = list;
    EXPECT_EQ(VarListLines(copy), std::vector<std::string>{"A="});
    // A moved-from list is empty and takes new entries, and move assignment replaces the target's
    // own entries.
    TVarList moved = std::move(list);
    EXPECT_EQ(VarListLines(moved), std::vector<std::string>{"A="});
    EXPECT_EQ(list.Count(), 0); // NOLINT(bugprone-use-after-move): moved-from lists are empty
    EXPECT_EQ(VarListLines(list), std::vector<std::string>{});
    list.AddVar("B", 1);
    EXPECT_EQ(VarListLines(list), std::vector<std::string>{"B=1"});
    TVarList assigned;
    assigned.AddVar("Z", 0);
    assigned = std::move(moved);
    EXPECT_EQ(VarListLines(assigned), std::vector<std::string>{"A="});
    EXPECT_EQ(moved.Count(), 0); // NOLINT(bugprone-use-after-move)
}

TEST(VarListTest, ClearKeepingStorageKeepsAtMostItsBoundOfTexts) {
    // Texts are filled again in their own storage while the kept bytes stay within the bound;
    // the rest are let go (a fresh string holds no more than its inner buffer).
    const std::size_t inner = std::string().capacity();
    // In the third case the first three 300-byte texts keep their buffers, the fourth does not
    // fit, and the 10-byte one after it is let go too. In the fourth case a single text twice the
    // bound is let go, while the 100-byte one after it keeps its buffer.
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;
        std::vector<bool> kept;
    } cases[] = {
        {"one that fits", {200}, {true}},
        {"one past the bound", {TVarList::kKeptBytes * 4}, {false}},
        {"the bound is for all together", {300, 300, 300, 300, 10, 300}, {true, true, true, false, false, false}},
        {"a long one does not push out the ones after it", {TVarList::kKeptBytes * 2, 100}, {false, true}},
    };
    for (const auto& c : cases) {
        TVarList list;
        for (std::size_t size : c.sizes)
            list.AddText().Text.assign(size, 't');
        list.ClearKeepingStorage();
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const std::size_t capacity = list.AddText().Text.capacity();
            // A kept buffer holds at least the old text's length.
            if (c.kept[i])
                EXPECT_GE(capacity, c.sizes[i]) << c.name << " " << i;
            else
                EXPECT_EQ(capacity, inner) << c.name << " " << i;
        }
    }
    // Entries past the kept count still come and go exactly.
    TVarList list;
    // More than kKeptEntries entries are added so the clear meets entries past the kept count.
    // After refilling with fewer, neither the first old name nor one beyond the new count may be
    // found.
    for (std::size_t i = 0; i < TVarList::kKeptEntries + 10; ++i)
        list.AddVar("X" + std::to_string(i), static_cast<int>(i));
    list.ClearKeepingStorage();
    for (std::size_t i = 0; i < TVarList::kKeptEntries + 5; ++i)
        list.AddText().Name = "Y";
    EXPECT_EQ(list.Count(), static_cast<int>(TVarList::kKeptEntries + 5));
    EXPECT_EQ(list.IndexOf("X0"), -1);
    EXPECT_EQ(list.IndexOf("X" + std::to_string(TVarList::kKeptEntries + 6)), -1);
}

} // namespace
} // namespace eqir
