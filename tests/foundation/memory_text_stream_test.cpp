/*
 * Tests a line-based text stream in which each written value takes one line of Lines at Position,
 * and each read takes the line at Position and moves past it. The cases fix how text with line
 * breaks is packed into one line using "||" and the marker snil. They also cover how ReadBoolean,
 * ReadInteger, EndOfList and LineIs trim the line they look at, and how Seek clamps. Reads or
 * writes outside the lines must raise EStringListError and leave Position and Lines as they were.
 */
#include "foundation/memory_text_stream.h"

#include "platform/exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eqir {
namespace {

TMemoryTextStream StreamOf(std::string_view text) {
    TMemoryTextStream s;
    s.Lines.SetText(text);
    return s;
}

struct TextCase {
    const char* name;
    std::string written;  // given to WriteString
    std::string line;     // the one line it gives
    std::string readBack; // what ReadString gives for that line
};

TEST(MemoryTextStreamTest, WriteStringGivesOneLineAndReadStringTurnsItBack) {
    // Each break, whether CRLF, a lone CR or a lone LF, is written as "||", and ReadString turns
    // every "||" back into CRLF. So "a\n\rb" counts two breaks, is written "a||||b" and reads back
    // as "a\r\n\r\nb". The empty text is written as snil, so a written snil reads back empty and
    // written bars read back as a break.
    const TextCase cases[] = {
        {"empty text", "", "snil", ""},
        {"plain", "abc", "abc", "abc"},
        {"blanks kept", "  a b  ", "  a b  ", "  a b  "},
        {"every kind of break", "a\r\nb\rc\nd", "a||b||c||d", "a\r\nb\r\nc\r\nd"},
        {"CR LF pair is one break", "a\r\n\r\nb", "a||||b", "a\r\n\r\nb"},
        {"LF CR is two breaks", "a\n\rb", "a||||b", "a\r\n\r\nb"},
        {"the word snil reads back empty", "snil", "snil", ""},
        {"bars in text read back as a break", "x||y", "x||y", "x\r\ny"},
        {"a lone bar stays", "a|b", "a|b", "a|b"},
        {"semicolon", ";", ";", ";"},
    };
    for (const auto& c : cases) {
        TMemoryTextStream s;
        s.WriteString(c.written);
        ASSERT_EQ(s.Lines.Count(), 1) << c.name;
        EXPECT_EQ(s.Lines[0], c.line) << c.name;
        // Seek(0, 0) returns to the first line; ReadString then leaves Position at 1, one line per
        // value.
        s.Seek(0, 0);
        EXPECT_EQ(s.ReadString(), c.readBack) << c.name;
        EXPECT_EQ(s.Position, 1) << c.name;
    }
}

TEST(MemoryTextStreamTest, ListMarkersBooleansAndIntegers) {
    TMemoryTextStream s;
    s.WriteListBegin();
    s.WriteBoolean(true);
    s.WriteBoolean(false);
    s.WriteInteger(-42);
    s.WriteListEnd();
    // Each value is one line and Text() ends every line with CRLF, so five writes give five lines.
    EXPECT_EQ(s.Lines.Text(), "{\r\n1\r\n0\r\n-42\r\n}\r\n");
    s.Seek(0, 0);
    s.ReadListBegin();
    EXPECT_TRUE(s.ReadBoolean());
    EXPECT_FALSE(s.ReadBoolean());
    EXPECT_EQ(s.ReadInteger(), -42);
    // EndOfList only looks at the line; ReadListEnd is what steps over the closing brace, bringing
    // Position to 5.
    EXPECT_TRUE(s.EndOfList());
    s.ReadListEnd();
    EXPECT_EQ(s.GetPosition(), 5);
}

TEST(MemoryTextStreamTest, ReadBooleanIsTrueOnlyForATrimmedOne) {
    // Only a line that trims to exactly "1" is true; "11", "2", "true" and the empty line are
    // false, and every case still moves one line on.
    const struct {
        const char* line;
        bool expected;
    } cases[] = {{"1", true}, {" 1 ", true}, {"\t1", true}, {"true", false},
                 {"yes", false}, {"2", false}, {"", false}, {"11", false}};
    for (const auto& c : cases) {
        auto s = StreamOf(std::string(c.line) + "\r\nnext");
        EXPECT_EQ(s.ReadBoolean(), c.expected) << "'" << c.line << "'";
        EXPECT_EQ(s.Position, 1);
    }
}

TEST(MemoryTextStreamTest, ReadIntegerAcceptsDecimalAndDollarHexAndRaisesWithoutMoving) {
    auto s = StreamOf(" 17 \r\n$1F\r\nabc");
    EXPECT_EQ(s.ReadInteger(), 17);
    EXPECT_EQ(s.ReadInteger(), 31);
    try {
        s.ReadInteger();
        FAIL() << "no conversion error";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
    EXPECT_EQ(s.Position, 2);
}

TEST(MemoryTextStreamTest, LineIsAndEndOfListCompareTheTrimmedLine) {
    auto s = StreamOf("  ;  \r\n } \r\n\t}x");
    EXPECT_TRUE(s.LineIs(";"));
    // LineIs trims the stream's line but not its argument, so an argument with blanks around it
    // does not match.
    EXPECT_FALSE(s.LineIs("  ;  "));
    EXPECT_FALSE(s.EndOfList());
    s.Seek(1, 0);
    EXPECT_TRUE(s.EndOfList());
    EXPECT_TRUE(s.LineIs("}"));
    s.Seek(2, 0);
    EXPECT_FALSE(s.EndOfList());
    // LineIs and EndOfList only look at the line: Position stays where Seek put it.
    EXPECT_EQ(s.Position, 2);
}

TEST(MemoryTextStreamTest, AssignLineTextGivesWhatReadStringGivesWhateverTheTargetHeld) {
    // Bars at every place of lines around the short-line look (16 bytes), runs of three and
    // four bars, the empty text and what only looks like it, into targets short and long.
    std::vector<std::string> lines = {"", "snil", "snilx", "SNIL", " snil", "|", "||", "|||",
                                      "||||", "a||", "||a", "a|b", std::string(40, '|')};
    // Adds every placement of a "||" pair in lines of 2 to 20 bytes. A length L has L - 1
    // placements, so 1 + 2 + ... + 19 = 190 lines, which the count at the end checks together with
    // the 13 fixed ones.
    for (std::size_t length = 2; length <= 20; ++length)
        for (std::size_t at = 0; at + 2 <= length; ++at) {
            std::string line(length, 'v');
            line.replace(at, 2, "||");
            lines.push_back(line);
        }
    const std::string targets[] = {"", "old", std::string(100, 'o')};
    for (const std::string& line : lines)
        for (const std::string& target : targets) {
            // Targets that already hold text, short or long, check that AssignLineText replaces
            // what was there rather than adding to it.
            std::string out = target;
            AssignLineText(out, line);
            TMemoryTextStream stream;
            stream.Lines.Add(line);
            EXPECT_EQ(out, stream.ReadString()) << "[" << line << "] into [" << target << "]";
        }
    EXPECT_EQ(lines.size(), 13u + 190u);
}

TEST(MemoryTextStreamTest, OnlyATrimmedBraceEndsAList) {
    const struct {
        const char* line;
        bool ends;
    } cases[] = {{"}", true}, {" }", true}, {"}\t", true}, {" } ", true}, {"", false},
                 {"{", false}, {"}}", false}, {"x", false}, {"} x", false}};
    for (const auto& c : cases) {
        // The free function IsListEndLine and the stream's EndOfList must agree on each case: only
        // "}" with blanks or tabs around it ends a list.
        EXPECT_EQ(IsListEndLine(c.line), c.ends) << "[" << c.line << "]";
        TMemoryTextStream stream;
        stream.Lines.Add(c.line);
        EXPECT_EQ(stream.EndOfList(), c.ends) << "[" << c.line << "]";
    }
}

TEST(MemoryTextStreamTest, StringListsJoinWithBarsAndSplitBack) {
    TStringList lines;
    lines.Add("x");
    lines.Add("");
    lines.Add("y");
    TMemoryTextStream s;
    // The entries are joined with "||" between them, so the empty middle entry leaves four bars in
    // a row; an empty list is written as snil.
    s.WriteStrings(lines);
    s.WriteStrings(TStringList());
    EXPECT_EQ(s.Lines.Text(), "x||||y\r\nsnil\r\n");
    s.Seek(0, 0);
    TStringList back;
    // The stale entry shows that ReadStrings clears the target before splitting the line back into
    // entries; the snil line that follows gives an empty list.
    back.Add("old");
    s.ReadStrings(back);
    EXPECT_EQ(back.ToVector(), (std::vector<std::string>{"x", "", "y"}));
    s.ReadStrings(back);
    EXPECT_EQ(back.Count(), 0);
}

TEST(MemoryTextStreamTest, WritingAfterSeekOverwritesInPlaceAndKeepsTheRest) {
    TMemoryTextStream s;
    for (const char* t : {"a", "b", "c", "d"})
        s.WriteString(t);
    // Writing at a Position inside the lines replaces that line instead of inserting one, so c and
    // d after the rewritten lines stay.
    s.Seek(0, 0);
    s.WriteString("X");
    s.WriteString("Y");
    EXPECT_EQ(s.Lines.Text(), "X\r\nY\r\nc\r\nd\r\n");
    EXPECT_EQ(s.Position, 2);
}

TEST(MemoryTextStreamTest, SeekClampsOnlyTheSidesTheRulesName) {
    // With three lines: origin 0 counts from the start, caps 5 at 3, but lets -7 through. Origin 1
    // adds to Position, so 2 + 5 is capped to 3 and 0 - 1 stays -1. Origin 2 counts back from the
    // end: 3 - 1 = 2 and 3 - (-4) = 7 with no cap, while 3 - 5 stops at 0. Origin 3 leaves
    // Position at 1.
    const struct {
        std::int32_t start, offset;
        std::uint16_t origin;
        std::int32_t expected;
    } cases[] = {
        {0, 5, 0, 3},   {0, 1, 0, 1},  {2, -7, 0, -7}, {1, 1, 1, 2},  {2, 5, 1, 3},
        {0, -1, 1, -1}, {0, 5, 2, 0},  {0, 1, 2, 2},   {1, -4, 2, 7}, {1, 9, 3, 1},
    };
    for (const auto& c : cases) {
        auto s = StreamOf("a\r\nb\r\nc");
        s.Position = c.start;
        EXPECT_EQ(s.Seek(c.offset, c.origin), c.expected)
            << c.start << " " << c.offset << " origin " << c.origin;
        // Seek both returns the new position and stores it in Position.
        EXPECT_EQ(s.Position, c.expected);
    }
}

TEST(MemoryTextStreamTest, ReadingOutsideTheLinesRaisesTheListErrorAndKeepsTheState) {
    auto s = StreamOf("a\r\nb\r\nc");
    // One position past the last line and one before the first; each read raises and Position
    // stays as set.
    for (std::int32_t pos : {3, -1}) {
        s.Position = pos;
        EXPECT_THROW(s.ReadString(), EStringListError);
        EXPECT_THROW(s.ReadBoolean(), EStringListError);
        EXPECT_THROW(s.EndOfList(), EStringListError);
        EXPECT_THROW(s.LineIs("a"), EStringListError);
        TStringList l;
        EXPECT_THROW(s.ReadStrings(l), EStringListError);
        EXPECT_EQ(s.Position, pos);
    }
    s.Position = 3;
    // The message names the index that was out of range, 3 here.
    try {
        s.ReadInteger();
    } catch (const EStringListError& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (3)");
    }
    // The failing reads left Lines unchanged.
    EXPECT_EQ(s.Lines.Count(), 3);
}

TEST(MemoryTextStreamTest, WritingAtANegativePositionRaisesAndChangesNothing) {
    auto s = StreamOf("a\r\nb");
    // From Position 0, origin 1 with -1 gives -1, which Seek does not clamp.
    s.Seek(-1, 1);
    EXPECT_THROW(s.WriteString("x"), EStringListError);
    EXPECT_EQ(s.Position, -1);
    EXPECT_EQ(s.Lines.Text(), "a\r\nb\r\n");
}

TEST(MemoryTextStreamTest, AppendFromCopiesReadTextsAsLinesWithoutMovingPosition) {
    auto source = StreamOf("one\r\nsnil\r\na||b\r\nrest");
    TMemoryTextStream target;
    target.WriteString("first");
    target.Seek(0, 0);
    // AppendFrom reads three texts from source at its Position and adds them after first at the
    // end of target's lines, although target's Position is 0; source's Position ends at 3.
    EXPECT_EQ(target.AppendFrom(source, 3), 0);
    EXPECT_EQ(target.Lines.ToVector(), (std::vector<std::string>{"first", "one", "", "a\r\nb"}));
    EXPECT_EQ(source.Position, 3);
    // A count of 0 or below adds nothing.
    EXPECT_EQ(target.AppendFrom(source, 0), 0);
    EXPECT_EQ(target.AppendFrom(source, -2), 0);
    EXPECT_EQ(target.Lines.Count(), 4);
}

TEST(MemoryTextStreamTest, ATextWithLineBreaksNeverSpansLinesInTheWholeText) {
    TMemoryTextStream s;
    // The break inside the first text becomes "||", so the whole text still has exactly two lines.
    s.WriteString("a\r\nb");
    s.WriteString("c");
    EXPECT_EQ(s.Lines.Text(), "a||b\r\nc\r\n");
}

} // namespace
} // namespace eqir
