/*
 * Checks that TIniIndex answers every read the way TIniFile does for the same file: strings,
 * integers with a default, existence, section values and a missing file. The file mixes section
 * and key case, duplicate keys, a quoted value, an empty value, a hex integer, a line without a
 * separator, spaced text and a repeated section.
 */
#include "app/settings/ini_index.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir {
namespace {

// The table must answer every key as the ini layer reads it from the same file.
TEST(IniIndexTest, AnswersAsTheIniFileReads) {
    test::TempDir dir;
    const std::string file =
        dir.Write("a.ini", "\xEF\xBB\xBF; comment\r\n[One]\r\nKey=first\r\nkey=second\r\n"
                           "Quoted=\" padded \"\r\nEmpty=\r\nHex=$1F\r\nWord=x1\r\n"
                           "no separator\r\n[two]\r\nA = spaced value \r\n[ONE]\r\nKey=third\r\n"
                           "Late=yes\r\n");
    const TIniIndex index(file);
    const TIniFile ini(file);
    struct Case {
        const char* Section;
        const char* Key;
    } cases[] = {{"One", "Key"},     {"one", "KEY"},   {"One", "Quoted"},      {"One", "Empty"},
                 {"One", "Hex"},     {"One", "Word"},  {"Two", "a"},           {"One", "Late"},
                 {"One", "Missing"}, {"Three", "Key"}, {"One", "no separator"}};
    // Each read must match whatever TIniFile returns, including defaults for missing sections and
    // keys.
    for (const Case& c : cases) {
        EXPECT_EQ(index.ReadString(c.Section, c.Key, "<def>"),
                  ini.ReadString(c.Section, c.Key, "<def>"))
            << c.Section << "/" << c.Key;
        EXPECT_EQ(index.ReadInteger(c.Section, c.Key, -7), ini.ReadInteger(c.Section, c.Key, -7))
            << c.Section << "/" << c.Key;
        EXPECT_EQ(index.ValueExists(c.Section, c.Key), ini.ValueExists(c.Section, c.Key))
            << c.Section << "/" << c.Key;
    }
    // Of "Key=first", "key=second" and the later "[ONE] Key=third", the first one wins.
    EXPECT_EQ(index.ReadString("One", "Key"), "first");
    // "$1F" reads as 31.
    EXPECT_EQ(index.ReadInteger("One", "Hex", 0), 31);
    TStringList a, b;
    index.ReadSectionValues("one", a);
    ini.ReadSectionValues("one", b);
    EXPECT_EQ(a.Text(), b.Text());
    // A missing file yields the defaults.
    const TIniIndex missing(dir.File("none.ini"));
    EXPECT_EQ(missing.ReadString("One", "Key", "d"), "d");
}

} // namespace
} // namespace eqir
