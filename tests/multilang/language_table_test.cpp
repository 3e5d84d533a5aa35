/*
 * Checks the fixed tables and small helpers of the multilanguage code. These are the language
 * table with its lookups by code and id, MarkUntranslated, the validation level codes and images,
 * the short and long string value forms, the class-name inheritance walk, and the bounds checks of
 * TIndexList.
 */
#include "multilang/index_list.h"
#include "multilang/language_table.h"
#include "multilang/string_value.h"
#include "multilang/validation_level.h"
#include "platform/class_info.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

// A language's id is its position in the table. Its caption is the name plus ":", at most 15
// characters, and LanguageNames repeats the captions in id order.
TEST(LanguageTable, HoldsTheLanguagesInTheirFixedOrder) {
    const char* expected[][2] = {
        {"Unilang", ""},      {"Unitext", ""},         {"English", "en"},   {"German", "de"},
        {"Russian", "ru"},    {"French", "fr"},        {"Spanish", "es"},   {"Belarus", ""},
        {"Israel", ""},       {"Italian", "it"},       {"Chinese", "zh"},   {"Finnish", "fi"},
        {"Japanese", "ja"},   {"Swedish", "sv"},       {"Czech", "cs"},     {"remUser1", ""},
        {"remUser2", ""},     {"Bulgarian", "bg"},     {"Danish", "da"},    {"Estonian", "et"},
        {"Greek", "el"},      {"Hungarian", "hu"},     {"Irish", "ga"},     {"Icelandic", "is"},
        {"Lithuanian", "lt"}, {"Luxembourgish", "lu"}, {"Dutch", "nl"},     {"Polish", "pl"},
        {"Portuguese", "pt"}, {"Romanian", "ro"},      {"Slovenian", "sl"}, {"Slovak", "sk"},
        {"Turkish", "tr"},
    };
    ASSERT_EQ(std::size(expected), static_cast<std::size_t>(TAvailableLanguageList::Count()));
    for (int id = 0; id < TAvailableLanguageList::Count(); ++id) {
        const TAvailableLanguage& language = TAvailableLanguageList::Items(id);
        EXPECT_EQ(language.Id, id);
        EXPECT_EQ(language.Name, expected[id][0]);
        EXPECT_EQ(language.Code, expected[id][1]) << language.Name;
        EXPECT_EQ(std::string(language.Caption), std::string(expected[id][0]) + ":");
        EXPECT_EQ(LanguageNames[static_cast<std::size_t>(id)], language.Caption);
        EXPECT_LE(language.Caption.size(), 15u);
    }
    EXPECT_EQ(LanguageNames[0], "Unilang:");
    EXPECT_EQ(LanguageNames[2], "English:");
}

TEST(LanguageTable, LooksLanguagesUpByCodeAndId) {
    // Code lookup ignores letter case.
    EXPECT_EQ(LanguageIdByCode("en"), 2);
    EXPECT_EQ(LanguageIdByCode("EN"), 2);
    EXPECT_EQ(LanguageIdByCode("eN"), 2);
    EXPECT_EQ(LanguageIdByCode("lu"), 25);
    // A code not in the table, "lb" or "xx", gives 1, the id of Unitext, rather than an error.
    EXPECT_EQ(LanguageIdByCode("lb"), 1);
    EXPECT_EQ(LanguageIdByCode("xx"), 1);
    EXPECT_EQ(LanguageIdByCode(""), 0); // the entries without a code hold an empty one
    // The Def variant returns the given default for an unknown code instead of 1.
    EXPECT_EQ(LanguageIdByCodeDef("xx", 2), 2);
    EXPECT_EQ(LanguageIdByCodeDef("De", 2), 3);
    EXPECT_EQ(LanguageNameByCode(""), "Unilang");
    EXPECT_EQ(LanguageNameByCode("RU"), "Russian");
    EXPECT_EQ(LanguageNameByCode("xx"), "");
    EXPECT_EQ(LanguageCodeById(0), "");
    EXPECT_EQ(LanguageCodeById(7), "");
    EXPECT_EQ(LanguageCodeById(25), "lu");
    EXPECT_EQ(LanguageCodeById(32), "tr");
    // Ids outside 0 to 32 give an empty code, the same as entries that have none.
    EXPECT_EQ(LanguageCodeById(33), "");
    EXPECT_EQ(LanguageCodeById(-1), "");
    EXPECT_EQ(TAvailableLanguageList::FindById(40), nullptr);
    EXPECT_EQ(TAvailableLanguageList::FindByCode("zz"), nullptr);
}

TEST(MarkUntranslated, TurnsATextIntoItsKeyForm) {
    struct Case {
        const char* text;
        const char* marked;
    };
    // A text without blanks gets a leading underscore unless it already starts with one, as in
    // "Word" becoming "_Word". A text with blanks has each blank turned into an underscore and
    // gets no prefix, as in "a  b" becoming "a__b". " x" becomes "_x" only through its blank.
    const Case cases[] = {
        {"", ""},
        {"Word", "_Word"},
        {"_Word", "_Word"},
        {"three word text", "three_word_text"},
        {"_lead blank", "_lead_blank"},
        {" x", "_x"},
        {"-", "_-"},
        {"a  b", "a__b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MarkUntranslated(c.text), c.marked) << c.text;
}

TEST(ValidationLevel, MapsLevelsToCodesAndImages) {
    EXPECT_EQ(vlGreen, 0);
    EXPECT_EQ(vlYellow, 1);
    EXPECT_EQ(vlRed, 2);
    // The codes run opposite to the levels: green 3, yellow 2, red 1. Any level outside 0 to 2
    // gives -1.
    EXPECT_EQ(ValidationLevelCode(vlGreen), 3);
    EXPECT_EQ(ValidationLevelCode(vlYellow), 2);
    EXPECT_EQ(ValidationLevelCode(vlRed), 1);
    EXPECT_EQ(ValidationLevelCode(3), -1);
    EXPECT_EQ(ValidationLevelCode(-1), -1);
    EXPECT_EQ(ValidationLevelImages[vlYellow], "warningSmall");
    EXPECT_EQ(DisclosureImages[1], "disclosure_closed");
    EXPECT_EQ(DisclosureImages[2], "");
}

TEST(WriteStringValue, UsesTheShortFormUnder256Bytes) {
    TValueWriter writer;
    WriteStringValue(writer, std::string(255, 'a'));
    // Short form: tag 0x06, one length byte, then the text, so 255 bytes take 257.
    ASSERT_EQ(writer.Bytes().size(), 257u);
    EXPECT_EQ(writer.Bytes()[0], '\x06');
    EXPECT_EQ(writer.Bytes()[1], '\xFF');
    writer.Release();
    WriteStringValue(writer, std::string(256, 'a'));
    // 256 bytes need the long form: tag 0x0C, a four-byte little-endian length (00 01 00 00 is
    // 256), then the text, 261 in all. Release left the writer empty, since the size starts again
    // from zero.
    ASSERT_EQ(writer.Bytes().size(), 261u);
    EXPECT_EQ(writer.Bytes().substr(0, 5), std::string("\x0C\x00\x01\x00\x00", 5));
    writer.Release();
    // Not plain ASCII, still a single-byte string form.
    WriteStringValue(writer, "\xC3\xA4");
    EXPECT_EQ(writer.Bytes(), std::string("\x06\x02\xC3\xA4", 4));
}

TEST(InheritsFromClassName, WalksUpToTheRoot) {
    static const TClassInfo root{"TObject"};
    static const TClassInfo combo{"Te3CustomComboBox", &root};
    static const TClassInfo leaf{"Te3_ComboBox", &combo};
    // The walk follows parent links from the given class to the root and compares names exactly.
    // It never looks downward, and a null class gives false.
    EXPECT_TRUE(InheritsFromClassName(&leaf, "Te3_ComboBox"));
    EXPECT_TRUE(InheritsFromClassName(&leaf, "Te3CustomComboBox"));
    EXPECT_TRUE(InheritsFromClassName(&leaf, "TObject"));
    EXPECT_FALSE(InheritsFromClassName(&leaf, "te3customcombobox")); // exact case
    EXPECT_FALSE(InheritsFromClassName(&combo, "Te3_ComboBox"));
    EXPECT_FALSE(InheritsFromClassName(nullptr, "TObject"));
}

TEST(IndexList, ChecksEveryIndex) {
    TIndexList list;
    EXPECT_EQ(list.Add(5), 0);
    EXPECT_EQ(list.Add(7), 1);
    // Insert at Count appends. The steps run [5,7], then [3,5,7], then [3,5,7,9], and Put(1,-1)
    // gives [3,-1,7,9].
    list.Insert(0, 3);
    list.Insert(3, 9);
    list.Put(1, -1);
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.Get(0), 3);
    EXPECT_EQ(list.Get(1), -1);
    EXPECT_EQ(list.Get(2), 7);
    EXPECT_EQ(list.Get(3), 9);
    try {
        list.Get(4);
        FAIL() << "no error";
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (4)");
    }
    EXPECT_THROW(list.Get(-1), EListError);
    // Put and Get accept only 0 to Count-1, while Insert accepts up to Count. The error message
    // names the bad index.
    EXPECT_THROW(list.Put(4, 0), EListError);
    EXPECT_THROW(list.Insert(6, 0), EListError);
}

} // namespace
} // namespace eqir
