/*
 * Tests how a view definition's table tree is saved to a byte string, loaded back from a position
 * inside a longer string, and deep-copied with Assign. The helpers build the inputs. ViewHex
 * renders bytes for comparison with expected hex. Saved and Loaded wrap SaveToStream and
 * LoadFromStream. VersionZeroDefinition writes an older layout by hand through TValueWriter, and
 * Chain nests tables through links. The tests cover reading version 0 and writing it back as
 * version 1, stopping exactly after one definition, leaving everything untouched on bad input,
 * bounding nesting at MaxViewDepth, and copies whose fields point at their own table.
 */
#include "data/view_definition.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace eqir {
namespace {

// Each byte becomes two uppercase hex digits, with single spaces only between bytes. For example,
// bytes 0x4C 0x32 give "4C 32", and an empty input gives "".
std::string ViewHex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        // The high nibble comes first, so 0x9C yields '9' and then 'C'.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Saved(const TvwTableData& table) {
    std::string out;
    // SaveToStream appends to the string it is given, so starting from an empty string yields
    // exactly one definition.
    table.SaveToStream(out);
    return out;
}

/// A table read from `bytes`, which must hold exactly one definition.
std::unique_ptr<TvwTableData> Loaded(const std::string& bytes) {
    auto table = std::make_unique<TvwTableData>();
    std::size_t position = 0;
    table->LoadFromStream(bytes, position);
    // A position short of the end would mean the loader left bytes of the definition unread.
    EXPECT_EQ(position, bytes.size());
    return table;
}

/// A version-0 table with one version-0 link to an empty version-0 table, written by hand.
std::string VersionZeroDefinition() {
    TValueWriter w;
    // These four raw bytes differ from the ones SaveToStream writes, and the loader reads what
    // follows as version 0. Version 0 has no code text after the three texts, which is why the
    // table, the link and the inner table all load with an empty code.
    w.WriteRaw(std::string_view("\x00\x01\x02\x03", 4));
    w.WriteInteger(17);
    w.WriteString("T1");
    w.WriteString("T2");
    w.WriteString("T3");
    // Each list is written as a list begin, an item count, the items and a list end.
    w.WriteListBegin(); // links
    w.WriteInteger(1);
    w.WriteString("Old link");
    w.WriteInteger(18);
    w.WriteListBegin(); // its tables
    w.WriteInteger(1);
    w.WriteRaw(std::string_view("\x00\x01\x02\x03", 4));
    w.WriteInteger(18);
    w.WriteString("");
    w.WriteString("");
    w.WriteString("");
    // The inner table's own links and fields lists, both written with a count of 0.
    for (int list = 0; list < 2; ++list) {
        w.WriteListBegin();
        w.WriteInteger(0);
        w.WriteListEnd();
    }
    w.WriteListEnd();
    // The link's last two texts follow its tables list, so a link's tables sit between its id and
    // these texts.
    w.WriteString("L2");
    w.WriteString("L3");
    w.WriteListEnd();
    w.WriteListBegin(); // fields
    w.WriteInteger(0);
    w.WriteListEnd();
    return w.Release();
}

/// A chain of tables, each linked to the next, `depth` tables deep.
std::unique_ptr<TvwTableData> Chain(int depth) {
    auto root = std::make_unique<TvwTableData>();
    TvwTableData* table = root.get();
    // The loop starts at level 1 and counts the root, so Chain(3) holds three tables. Nested
    // tables take their level as TableID, so the deepest one in Chain(3) has id 2.
    for (int level = 1; level < depth; ++level) {
        TvwLinkItem& link = table->Links.Add();
        table = &link.Tables.Add();
        table->TableID = level;
    }
    return root;
}

TEST(ViewDefinitionTest, AnEmptyTableIsMagicVersionIdFourTextsAndTwoEmptyLists) {
    TvwTableData table;
    // A freshly built table is version 1 without any load.
    EXPECT_EQ(table.Version, 1);
    table.TableID = 5;
    EXPECT_EQ(ViewHex(Saved(table)),
              "06 07 08 09 02 01 02 05 06 00 06 00 06 00 06 00 01 02 00 00 01 02 00 00");
    // A large id and a multibyte UTF-8 code change the encoding's lengths, which the second
    // expected string pins down.
    table.TableID = 40000;
    table.TableCode = "C\xC3\xBC";
    EXPECT_EQ(ViewHex(Saved(table)),
              "06 07 08 09 02 01 04 40 9C 00 00 06 00 06 00 06 00 14 03 00 00 "
              "00 43 C3 BC 01 02 00 00 01 02 00 00");
}

TEST(ViewDefinitionTest, VersionZeroIsReadAndWrittenBackVersioned) {
    auto table = Loaded(VersionZeroDefinition());
    EXPECT_EQ(table->Version, 0);
    EXPECT_EQ(table->TableID, 17);
    EXPECT_EQ(table->TableText1, "T1");
    EXPECT_EQ(table->TableText2, "T2");
    EXPECT_EQ(table->TableText3, "T3");
    EXPECT_EQ(table->TableCode, "");
    ASSERT_EQ(table->Links.Count(), 1);
    const TvwLinkItem& link = table->Links[0];
    EXPECT_EQ(link.Version, 0);
    EXPECT_EQ(link.LinkText1, "Old link");
    EXPECT_EQ(link.LinkedTableID, 18);
    EXPECT_EQ(link.LinkText2, "L2");
    EXPECT_EQ(link.LinkText3, "L3");
    EXPECT_EQ(link.LinkedTableCode, "");
    ASSERT_EQ(link.Tables.Count(), 1);
    EXPECT_EQ(link.Tables[0].Version, 0);
    EXPECT_EQ(link.Tables[0].TableID, 18);

    const std::string link1 = "06 04 06 07 08 09 02 01 06 08 4F 6C 64 20 6C 69 6E 6B 02 12 ";
    const std::string inner = "06 07 08 09 02 01 02 12 06 00 06 00 06 00 06 00 01 02 00 00 01 02 "
                              "00 00 ";
    // The saved bytes show every version-0 object written in the current layout, each with an
    // empty code.
    EXPECT_EQ(ViewHex(Saved(*table)),
              "06 07 08 09 02 01 02 11 06 02 54 31 06 02 54 32 06 02 54 33 06 00 01 02 01 " +
                  link1 + "01 02 01 " + inner + "00 06 02 4C 32 06 02 4C 33 06 00 00 01 02 00 00");
    // Reloading the re-saved bytes proves they carry version 1 for the table and its link. Saving
    // again gives identical bytes.
    auto again = Loaded(Saved(*table));
    EXPECT_EQ(again->Version, 1);
    EXPECT_EQ(again->Links[0].Version, 1);
    EXPECT_EQ(again->Links[0].LinkText1, "Old link");
    EXPECT_EQ(Saved(*again), Saved(*table));
}

TEST(ViewDefinitionTest, ReadingStopsRightAfterTheDefinition) {
    auto source = Chain(3);
    // A field with one condition makes the fields and conditions lists nonempty, so reading must
    // walk them to find the end.
    source->Fields.Add().Conditions.Add().ConditionText1 = "=";
    const std::string definition = Saved(*source);
    const std::string stream = "abc" + definition + "TAIL";
    TvwTableData table;
    // Reading starts past the three-byte prefix. The position must advance by exactly the
    // definition's length, leaving "TAIL" unread.
    std::size_t position = 3;
    table.LoadFromStream(stream, position);
    EXPECT_EQ(position, 3 + definition.size());
    EXPECT_EQ(stream.substr(position), "TAIL");
    EXPECT_EQ(Saved(table), definition);
}

TEST(ViewDefinitionTest, BadInputLeavesTableAndPositionUnchanged) {
    const std::string good = test::ReadFixture("data/fpc_view.bin");
    ASSERT_FALSE(good.empty());
    auto countedBeyond = [] {
        TvwTableData t;
        std::string s = Saved(t);
        s.replace(17, 2, "\x03\xE8\x03"); // the links list claims 1000 links; 5 bytes follow
        return s;
    };
    auto patched = [](std::string s, std::size_t at, std::string_view with) {
        s.replace(at, with.size(), with);
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Each patched input overwrites bytes of a known-good encoding at a fixed offset, and each
    // case names the EReadError message it expects.
    const Case cases[] = {
        {"nothing", "", "Stream read error"},
        {"bad magic", patched(good, 0, "\x01\x02\x03\x04"), "Wrong stream format"},
        {"magic of the other version mixed",
         patched(good, 0, std::string_view("\x00\x07\x08\x09", 4)), "Wrong stream format"},
        {"count beyond the remaining bytes", countedBeyond(), "Stream read error"},
        {"negative count", patched(Saved(TvwTableData()), 17, "\x02\xFF"),
         "Invalid property value"},
        {"text where the id belongs", patched(Saved(TvwTableData()), 6, "\x06\x00"),
         "Invalid property value"},
        {"integer where the field flag belongs", patched(good, 0xB2, "\x02"),
         "Invalid property value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TvwTableData table;
        // Seeding an id and a field lets the checks below show that a failed load changed nothing,
        // rather than clearing or partly filling the table.
        table.TableID = 99;
        table.Fields.Add().FieldText1 = "kept";
        std::size_t position = 0;
        try {
            table.LoadFromStream(c.bytes, position);
            ADD_FAILURE() << "no error";
        } catch (const EReadError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // Position stays at its start on failure, so a caller can retry or skip from the same
        // place.
        EXPECT_EQ(position, 0u);
        EXPECT_EQ(table.TableID, 99);
        ASSERT_EQ(table.Fields.Count(), 1);
        EXPECT_EQ(table.Fields[0].FieldText1, "kept");
    }
    // Every cut of a good definition is refused.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        TvwTableData table;
        std::size_t position = 0;
        // Every prefix shorter than the whole fixture must throw, however it ends, and leave the
        // position and the links list as they were.
        EXPECT_THROW(table.LoadFromStream(std::string_view(good).substr(0, cut), position),
                     EReadError)
            << cut;
        EXPECT_EQ(position, 0u);
        EXPECT_EQ(table.Links.Count(), 0);
    }
}

TEST(ViewDefinitionTest, NestingIsBoundedAtSixtyFourTables) {
    // A chain exactly MaxViewDepth tables deep loads. The walk below follows the first table of
    // each first link down to the leaf, counting it.
    auto deepest = Loaded(Saved(*Chain(MaxViewDepth)));
    const TvwTableData* t = deepest.get();
    int depth = 1;
    while (t->Links.Count()) {
        t = &t->Links[0].Tables[0];
        ++depth;
    }
    EXPECT_EQ(depth, MaxViewDepth);
    EXPECT_EQ(t->TableID, MaxViewDepth - 1);

    // One table more than MaxViewDepth is refused, with the position unchanged.
    const std::string tooDeep = Saved(*Chain(MaxViewDepth + 1));
    TvwTableData table;
    std::size_t position = 0;
    EXPECT_THROW(table.LoadFromStream(tooDeep, position), EReadError);
    EXPECT_EQ(position, 0u);
}

TEST(ViewDefinitionTest, FreePascalDefinitionIsReadWhole) {
    const std::string bytes = test::ReadFixture("data/fpc_view.bin");
    auto table = Loaded(bytes);
    EXPECT_EQ(table->Version, 1);
    EXPECT_EQ(table->TableID, 1001);
    EXPECT_EQ(table->TableText1, "Applicants");
    EXPECT_EQ(table->TableText2, "Second");
    EXPECT_EQ(table->TableText3, "");
    EXPECT_EQ(table->TableCode, "APPL");

    ASSERT_EQ(table->Links.Count(), 2);
    const TvwLinkItem& old = table->Links[0];
    // The fixture mixes a version-0 link with a version-1 link in one table, and each keeps its
    // own version after loading.
    EXPECT_EQ(old.Version, 0);
    EXPECT_EQ(old.LinkText1, "OldLink");
    EXPECT_EQ(old.LinkedTableID, -5);
    EXPECT_EQ(old.Tables.Count(), 0);
    EXPECT_EQ(old.LinkText2, "a");
    EXPECT_EQ(old.LinkText3, "b");
    EXPECT_EQ(old.LinkedTableCode, "");
    const TvwLinkItem& link = table->Links[1];
    EXPECT_EQ(link.Version, 1);
    EXPECT_EQ(link.LinkText1, "Countries of");
    EXPECT_EQ(link.LinkedTableID, 1002);
    EXPECT_EQ(link.LinkText2, "L2");
    EXPECT_EQ(link.LinkText3, "L3");
    EXPECT_EQ(link.LinkedTableCode, "CTRY");
    ASSERT_EQ(link.Tables.Count(), 1);
    const TvwTableData& inner = link.Tables[0];
    EXPECT_EQ(inner.Version, 0);
    EXPECT_EQ(inner.TableText1, "Countries");
    EXPECT_EQ(inner.TableText3, "x");
    ASSERT_EQ(inner.Fields.Count(), 1);
    EXPECT_EQ(inner.Fields[0].FieldText1, "CODE");
    EXPECT_EQ(inner.Fields[0].FieldValue, 7);
    EXPECT_FALSE(inner.Fields[0].FieldFlag);
    // Loading sets each field's Table to the table whose Fields list holds it, nested tables
    // included.
    EXPECT_EQ(inner.Fields[0].Table, &inner);

    ASSERT_EQ(table->Fields.Count(), 2);
    const TvwField& name = table->Fields[0];
    EXPECT_EQ(name.FieldText2, "Name");
    EXPECT_EQ(name.FieldText3, "n");
    EXPECT_EQ(name.FieldValue, 300);
    EXPECT_TRUE(name.FieldFlag);
    EXPECT_EQ(name.Table, table.get());
    ASSERT_EQ(name.Conditions.Count(), 2);
    EXPECT_EQ(name.Conditions[0].ConditionValue, 5);
    EXPECT_EQ(name.Conditions[0].ConditionText1, "=");
    EXPECT_EQ(name.Conditions[0].ConditionText2, "A");
    EXPECT_EQ(name.Conditions[1].ConditionValue, -70000);
    EXPECT_EQ(name.Conditions[1].ConditionText2, "Gr\xC3\xBC\xC3\x9F"
                                                 "e");
    EXPECT_EQ(table->Fields[1].FieldText2, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");

    // Written back, everything is versioned and reads back the same.
    auto again = Loaded(Saved(*table));
    // Saving upgrades the mixed versions, so the reloaded copy has version 1 throughout.
    EXPECT_EQ(again->Links[0].Version, 1);
    EXPECT_EQ(again->Links[1].Tables[0].Version, 1);
    EXPECT_EQ(Saved(*again), Saved(*table));
}

TEST(ViewDefinitionTest, AssignMakesAnIndependentDeepCopy) {
    auto source = Loaded(test::ReadFixture("data/fpc_view.bin"));
    const std::string before = Saved(*source);
    TvwTableData copy;
    copy.TableText1 = "replaced";
    copy.Links.Add();
    // Assign replaces what the target held before, both the changed text and the extra link,
    // rather than merging.
    copy.Assign(*source);
    EXPECT_EQ(Saved(copy), before);
    EXPECT_EQ(copy.Version, source->Version);
    // Versions are copied as they are, so the version-0 link stays version 0 in the copy.
    EXPECT_EQ(copy.Links[0].Version, 0);
    // Copied fields belong to the copy, with their own conditions.
    ASSERT_EQ(copy.Fields.Count(), 2);
    EXPECT_EQ(copy.Fields[0].Table, &copy);
    EXPECT_EQ(copy.Links[1].Tables[0].Fields[0].Table, &copy.Links[1].Tables[0]);
    ASSERT_EQ(copy.Fields[0].Conditions.Count(), 2);
    // Destroying the source leaves the copy intact, so nothing in the copy points into the
    // source's objects.
    source.reset();
    EXPECT_EQ(Saved(copy), before);
    EXPECT_EQ(copy.Fields[0].Conditions[1].ConditionValue, -70000);

    // A field copied into another table's list belongs to that table.
    TvwTableData other;
    TvwField& field = other.Fields.Add();
    // A field's Assign copies its contents and conditions but keeps the Table of the list it now
    // lives in.
    field.Assign(copy.Fields[0]);
    EXPECT_EQ(field.Table, &other);
    EXPECT_EQ(field.FieldText1, "NAME");
    EXPECT_EQ(field.Conditions.Count(), 2);
    field.Conditions[0].ConditionText2 = "changed";
    // The assigned field's conditions are separate objects, so changing them leaves the original's
    // conditions alone.
    EXPECT_EQ(copy.Fields[0].Conditions[0].ConditionText2, "A");

    // Assigning a table to itself must not clear it before copying.
    copy.Assign(copy); // assigning itself changes nothing
    EXPECT_EQ(Saved(copy), before);
}

TEST(ViewDefinitionTest, NewObjectsStartVersionedAndFlagged) {
    TvwTableData table;
    EXPECT_EQ(table.Version, 1);
    EXPECT_EQ(table.Links.Count(), 0);
    TvwLinkItem& link = table.Links.Add();
    EXPECT_EQ(link.Version, 1);
    TvwField& field = table.Fields.Add();
    // A new field starts with FieldFlag set, and Add makes the owning table its Table.
    EXPECT_TRUE(field.FieldFlag);
    EXPECT_EQ(field.Table, &table);
    EXPECT_EQ(table.Fields.Owner(), &table);
}

} // namespace
} // namespace eqir
