/*
 * Tests the text helpers: splitting at separators, searching, editing, turning values and numbers
 * into text, reading published properties, splitting file paths and the process-wide command-line
 * parameters. Most tests are tables of named cases run through one loop, so a failure names its
 * case.
 */
#include "foundation/string_utils.h"

#include "platform/string_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace eqir {
namespace {

TEST(TokenTest, PiecesAtSeparators) {
    struct Case {
        const char* name;
        std::string text, separator;
        int index;
        std::string piece;
        int count;
    };
    // GetToken and ExtractToken must give the same piece and TokenCount the count. Separators are
    // matched left to right without overlap, so in "x<<|>y" the first piece is "x<", and "||||"
    // split at "||" gives three empty pieces. Empty text has no pieces, while text without a
    // separator is one piece.
    const Case cases[] = {
        {"middle piece", "a;b;c", ";", 1, "b", 3},
        {"past the end", "a;b;c", ";", 3, "", 3},
        {"negative index", "a;b;c", ";", -1, "", 3},
        {"empty text", "", ";", 0, "", 0},
        {"text without separator", "abc", ";", 0, "abc", 1},
        {"separator first", ";x", ";", 0, "", 2},
        {"after a leading separator", ";x", ";", 1, "x", 2},
        {"separator last", "a<|>", "<|>", 1, "", 2},
        {"multi-character separator", "a<|>b<|>c", "<|>", 2, "c", 3},
        {"empty piece between", "a<|><|>c", "<|>", 1, "", 3},
        {"overlapping start", "x<<|>y", "<|>", 0, "x<", 2},
        {"overlapping start, second", "x<<|>y", "<|>", 1, "y", 2},
        {"only separators", "||||", "||", 1, "", 3},
        {"line separator", "one||two", "||", 1, "two", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetToken(c.text, c.index, c.separator), c.piece) << c.name;
        EXPECT_EQ(ExtractToken(c.text, c.index, c.separator), c.piece) << c.name;
        EXPECT_EQ(TokenCount(c.text, c.separator), c.count) << c.name;
    }
}

TEST(TokenTest, BoundsAreOneBasedAndMarkMissingPieces) {
    // Positions are one-based: "bc" spans bytes 5 and 6. An empty piece has End one less than
    // Start, and a missing one has Start 0 and End -1.
    TTokenBounds b = GetTokenBounds("a<|>bc<|>d", "<|>", 1);
    EXPECT_EQ(b.Start, 5u);
    EXPECT_EQ(b.End, 6);
    TTokenBounds empty = GetTokenBounds("a<|>", "<|>", 1);
    EXPECT_EQ(empty.Start, 5u);
    EXPECT_EQ(empty.End, 4);
    TTokenBounds none = GetTokenBounds("a<|>b", "<|>", 2);
    EXPECT_EQ(none.Start, 0u);
    EXPECT_EQ(none.End, -1);
}

TEST(TokenTest, ExtractTokenStopsAtNul) {
    // Six bytes with a NUL after "b". ExtractToken treats the NUL as the end of the text, so piece
    // 2 is empty, while GetToken reads on to "c".
    std::string text("a;b\0;c", 6);
    EXPECT_EQ(ExtractToken(text, 1, ";"), "b");
    EXPECT_EQ(ExtractToken(text, 2, ";"), "");
    EXPECT_EQ(GetToken(text, 2, ";"), "c");
}

TEST(StringUtilsTest, CountEntriesCountsNonEmptyEntries) {
    struct Case {
        const char* name;
        std::string list;
        int count;
    };
    // Entries are split at "<|>" and only non-empty ones count. A single blank still counts, and
    // "<|" alone is no separator.
    const Case cases[] = {
        {"empty list", "", 0},
        {"separator alone", "<|>", 0},
        {"one entry", "1||x||S||I", 1},
        {"trailing separator", "1||x||S||I<|>", 1},
        {"leading separator", "<|>1||x||S||I", 1},
        {"two entries", "1||a<|>2||b", 2},
        {"empty entry between", "1||a<|><|>2||b", 2},
        {"blank is an entry", " ", 1},
        {"half a separator", "a<|b", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CountEntries(c.list), c.count) << c.name;
}

TEST(StringUtilsTest, NextUnquotedSemicolon) {
    struct Case {
        std::string text;
        std::size_t from, expected;
    };
    // The result is the one-based position of the semicolon, or 0 when none is found. Semicolons
    // inside single quotes are skipped, and a doubled quote stays inside the quote, so in
    // "x='it''s;';z" the one found is the eleventh character. An unclosed quote hides every
    // semicolon after it.
    const Case cases[] = {
        {"a;b", 0, 2},
        {"a;b;c", 2, 4},
        {"x='a;b';y", 0, 8},
        {"x='it''s;';z", 0, 11},
        {"x='open;", 0, 0},
        {"no semicolon", 0, 0},
        {"a;", 2, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NextUnquotedSemicolon(c.text, c.from), c.expected) << c.text << " " << c.from;
}

TEST(StringUtilsTest, Searching) {
    // LastPos gives the one-based start of the last match, 4 in "abxab", and 0 when there is none.
    // LastPosFrom only takes matches starting at or before its limit, so a limit of 3 finds the
    // match at 1.
    EXPECT_EQ(LastPos("ab", "abxab"), 4u);
    EXPECT_EQ(LastPos("zz", "abxab"), 0u);
    EXPECT_EQ(LastPosFrom("ab", "abxab", 3), 1u);
    EXPECT_EQ(LastPosFrom("ab", "abxab", 4), 4u);
    EXPECT_EQ(LastPosFrom("ab", "abxab", 0), 0u);
    std::vector<std::string> items = {"One", "two", "ONE"};
    // IndexOfString ignores case unless its third argument is true, which is why "ONE" is found
    // first at 0 and then at 2. IndexOfChar counts from 0 and gives -1 when the character is
    // absent.
    EXPECT_EQ(IndexOfString("one", items), 0);
    EXPECT_EQ(IndexOfString("ONE", items, true), 2);
    EXPECT_EQ(IndexOfString("three", items), -1);
    EXPECT_EQ(IndexOfChar('c', "abc"), 2);
    EXPECT_EQ(IndexOfChar('z', "abc"), -1);
}

TEST(StringUtilsTest, Editing) {
    struct Case {
        const char* name;
        std::string got, expected;
    };
    // CollapseSpaces shortens runs of blanks and trims the ends but leaves the tab.
    // ControlsToSpaces turns each control character into one blank, so CR LF becomes two. The
    // replace functions do not search inserted text again, so "aaa" with "a" replaced by "aa"
    // gives six a's. StrBetween looks for the end only after the start, while TextBetween runs to
    // the end of the text when the end marker is missing.
    const Case cases[] = {
        {"quotes doubled", EscapeSingleQuotes("O'Brien's"), "O''Brien''s"},
        {"char removed", RemoveChar("a-b-c", '-'), "abc"},
        {"spaces collapsed", CollapseSpaces("  a   b \t c  "), "a b \t c"},
        {"controls to spaces", ControlsToSpaces("a\tb\r\nc d"), "a b  c d"},
        {"spaces to underscores", SpacesToUnderscores("Save as"), "Save_as"},
        {"no space gets a leading underscore", SpacesToUnderscores("Cancel"), "_Cancel"},
        {"identifier chars", ToIdentifierChars("a-b c.9Z"), "a_b_c_9Z"},
        {"replace all", ReplaceAllText("aXbXXc", "X", "YX"), "aYXbYXYXc"},
        {"replacement not searched again", ReplaceAllFast("aaa", "a", "aa"), "aaaaaa"},
        {"fast with empty pattern", ReplaceAllFast("abc", "", "x"), "abc"},
        {"fast is case-sensitive", ReplaceAllFast("aAa", "a", "b"), "bAb"},
        {"char pairs", ReplaceCharPairs("a\r\nb\r\n", "\r\n", "||"), "a||b||"},
        {"pairs of other lengths", ReplaceCharPairs("a||b", "||", "\r\n\r\n"), "a\r\n\r\nb"},
        {"between", StrBetween("<a>x</a>", "<a>", "</a>"), "x"},
        {"between: end before start", StrBetween("]a[x]", "[", "]"), "x"},
        {"between: no end", StrBetween("<a>x", "<a>", "</a>"), ""},
        {"text between runs to the end", TextBetween("[", "]", "a[bc"), "bc"},
        {"text between without start", TextBetween("[", "]", "abc]"), ""},
        {"text between with default", TextBetweenDef("[", "]", "abc", "def"), "def"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(StringUtilsTest, LFToCRLF) {
    struct Case {
        std::string in, out;
    };
    // A lone LF becomes CR LF, an existing CR LF is left alone, and the text is changed in place.
    const Case cases[] = {
        {"\na", "\r\na"}, {"a\r\nb\nc", "a\r\nb\r\nc"}, {"a\n\n", "a\r\n\r\n"}, {"", ""}};
    for (auto c : cases) {
        std::string text = c.in;
        LFToCRLF(text);
        EXPECT_EQ(text, c.out);
    }
}

TEST(StringUtilsTest, MakeUniqueIdentifiers) {
    TStringList list;
    for (const char* s : {"a b", "a-b", "a_b", "x"})
        list.Add(s);
    // "a b" and "a-b" both become "a_b", the name the third entry already has. They get the
    // suffixes _001 and _002 in list order, while "a_b" itself stays.
    MakeUniqueIdentifiers(list);
    EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"a_b_001", "a_b_002", "a_b", "x"}));
}

TEST(StringUtilsTest, Values) {
    EXPECT_EQ(BoolToText(true), "true");
    EXPECT_EQ(BoolToText(false), "false");
    EXPECT_EQ(VariantToText(Variant(true)), "true");
    EXPECT_EQ(VariantToText(Variant(12)), "12");
    EXPECT_EQ(VariantToText(Variant(1.5)), "1.5");
    // JoinVariants writes false as "False", unlike the "false" of BoolToText. An empty list gives
    // "".
    EXPECT_EQ(JoinVariants({Variant(1), Variant("b"), Variant(false)}, ';'), "1;b;False");
    EXPECT_EQ(JoinVariants({}, ';'), "");
}

TEST(StringUtilsTest, ParseStrictIntTakesOnlyPlainShortDecimals) {
    // Only an optional minus sign followed by digits is read, with ten characters at most. So
    // "-2147483648" is refused even though it fits in 32 bits, and "2147483648" is refused as too
    // large. On refusal the output keeps its old value, which the 99 shows.
    const struct {
        const char* Name;
        const char* Text;
        bool Read;
        std::int32_t Value; ///< what is read; 99 (untouched) when refused
    } cases[] = {
        {"empty", "", false, 99},
        {"a sign alone", "-", false, 99},
        {"a plus sign", "+1", false, 99},
        {"a leading blank", " 1", false, 99},
        {"a trailing blank", "1 ", false, 99},
        {"a letter after digits", "12a", false, 99},
        {"hex", "0x1", false, 99},
        {"two signs", "--1", false, 99},
        {"zero", "0", true, 0},
        {"minus zero", "-0", true, 0},
        {"leading zeros", "00012", true, 12},
        {"a negative", "-12", true, -12},
        {"the largest", "2147483647", true, 2147483647},
        {"one over the largest", "2147483648", false, 99},
        {"ten nines", "9999999999", false, 99},
        {"nine-digit negative, ten characters", "-999999999", true, -999999999},
        {"ten-digit negative, eleven characters", "-1000000000", false, 99},
        {"the smallest, eleven characters", "-2147483648", false, 99},
        {"one under the smallest", "-2147483649", false, 99},
        {"eleven digits", "00000000001", false, 99},
    };
    for (const auto& c : cases) {
        std::int32_t value = 99;
        EXPECT_EQ(ParseStrictInt(c.Text, value), c.Read) << c.Name;
        EXPECT_EQ(value, c.Value) << c.Name;
    }
}

// Answers three property names, throws for "Broken" and gives no value for any other name.
class FakeObject : public IPublishedProperties {
public:
    std::optional<Variant> ReadPublishedProperty(std::string_view name) const override {
        if (name == "Caption")
            return Variant("Save");
        if (name == "Visible")
            return Variant(true);
        if (name == "Broken")
            throw std::runtime_error("no reader");
        return std::nullopt;
    }
};

TEST(StringUtilsTest, GetPropertyText) {
    FakeObject object;
    // The value comes back as text. A null object, an unknown name or a reader that throws all
    // give "".
    EXPECT_EQ(GetPropertyText(&object, "Caption"), "Save");
    EXPECT_EQ(GetPropertyText(&object, "Visible"), "true");
    EXPECT_EQ(GetPropertyText(&object, "Broken"), "");
    EXPECT_EQ(GetPropertyText(&object, "Missing"), "");
    EXPECT_EQ(GetPropertyText(nullptr, "Caption"), "");
}

TEST(StringUtilsTest, PathPieces) {
    struct Case {
        std::string path, name, folder, stripped;
    };
    // Both '/' and '\' separate folders, and "C:" counts as a folder. Only the last extension is
    // taken off, and dots in folder names are never taken for one.
    const Case cases[] = {
        {"/a/b.c/file.txt", "file.txt", "/a/b.c/", "/a/b.c/file"},
        {"C:\\dir\\x.tar.gz", "x.tar.gz", "C:\\dir\\", "C:\\dir\\x.tar"},
        {"C:name", "name", "C:", "C:name"},
        {"/a/b.c/noext", "noext", "/a/b.c/", "/a/b.c/noext"},
        {"plain", "plain", "", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileNameOfPath(c.path), c.name) << c.path;
        EXPECT_EQ(FolderOfPath(c.path), c.folder) << c.path;
        EXPECT_EQ(StripFileExt(c.path), c.stripped) << c.path;
    }
}

TEST(StringUtilsTest, CommandLineParams) {
    // The parameter list is shared by the whole process, and matching ignores case. Emptying it at
    // the end keeps these values from reaching other tests.
    SetCmdLineParams({"/A", "-MLDEBUG"});
    EXPECT_TRUE(HasCmdLineParam("/a"));
    EXPECT_TRUE(HasCmdLineParam("-mldebug"));
    EXPECT_FALSE(HasCmdLineParam("/Q"));
    SetCmdLineParams({});
    EXPECT_FALSE(HasCmdLineParam("/A"));
}

} // namespace
} // namespace eqir
