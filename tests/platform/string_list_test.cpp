#include "platform/exception.h"
#include "platform/string_list.h"
#include "platform/text_line_reader.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

TEST(StringList, TextSplitsEveryLineBreakAndJoinsWithCrLf) {
    struct Case {
        const char* In;
        std::vector<std::string> Lines;
        const char* Out;
    };
    const Case cases[] = {
        {"", {}, ""},
        {"a", {"a"}, "a\r\n"},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}, "a\r\nb\r\nc\r\nd\r\n"},
        {"a\r\n", {"a"}, "a\r\n"},
        {"a\n\nb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
        {"\r\n", {""}, "\r\n"},
        {"a\r\r\nb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
        {"a\rb\rc\nd\re\r", {"a", "b", "c", "d", "e"}, "a\r\nb\r\nc\r\nd\r\ne\r\n"},
        {"\n\r", {"", ""}, "\r\n\r\n"},
        {"\r\r", {"", ""}, "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        TStringList list(c.In);
        EXPECT_EQ(list.ToVector(), c.Lines) << c.In;
        EXPECT_EQ(list.Text(), c.Out) << c.In;
    }
    // One list loaded again and again (as event values are) holds only the latest text.
    TStringList reused;
    for (const Case& c : cases) {
        reused.SetText("x\r\ny\nz\rw\r\nv\nu");
        reused.SetText(c.In);
        EXPECT_EQ(reused.ToVector(), c.Lines) << c.In;
    }
    // A long line, its break at the end and in the middle.
    const std::string longLine(5000, 'v');
    EXPECT_EQ(TStringList(longLine + "\r\n" + longLine).ToVector(),
              (std::vector<std::string>{longLine, longLine}));
    EXPECT_EQ(TStringList(longLine + "\r").ToVector(), std::vector<std::string>{longLine});
}

TEST(TextLineReader, GivesSetTextsLinesAsViewsIntoTheText) {
    const std::string longLine(40, 'v');
    const std::string texts[] = {
        "", "a", "a\r\nb\rc\nd", "a\r\n", "\r\n", "a\r\r\nb", "\n\r", "\r\r",
        longLine + "\r" + longLine + "\n\r\n" + longLine,  // breaks past the first bytes
        "0123456789abcdef\r\n0123456789abcdefg\rx\n",       // a break right at the 16th/17th byte
        longLine + "\r" + "x\r" + longLine + "\n",            // lone CRs before one LF
    };
    for (const std::string& text : texts) {
        TTextLineReader reader(text);
        std::vector<std::string> lines;
        std::string_view line;
        while (reader.Next(line)) {
            // A view into the text itself, not a copy.
            EXPECT_TRUE(line.empty() || (line.data() >= text.data() &&
                                         line.data() + line.size() <= text.data() + text.size()))
                << text;
            lines.emplace_back(line);
        }
        EXPECT_EQ(lines, TStringList(text).ToVector()) << text;
        EXPECT_FALSE(reader.Next(line)) << text; // stays at the end
    }
    EXPECT_EQ(TStringList(texts[8]).ToVector(),
              (std::vector<std::string>{longLine, longLine, "", longLine}));
    EXPECT_EQ(TStringList(texts[9]).ToVector(),
              (std::vector<std::string>{"0123456789abcdef", "0123456789abcdefg", "x"}));
    EXPECT_EQ(TStringList(texts[10]).ToVector(),
              (std::vector<std::string>{longLine, "x", longLine}));
}

/// The lines of a text split one byte at a time: at CR LF, CR or LF, no line after a final break.
std::vector<std::string> LinesSplitByHand(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    bool open = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(current);
            current.clear();
            open = false;
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            current += c;
            open = true;
        }
    }
    if (open)
        lines.push_back(current);
    return lines;
}

TEST(TextLineReader, FindsEveryBreakWhateverTheBytesAroundItAndTheLineLength) {
    // Breaks at every position around the eight-byte steps and the looked-at start of a line,
    // among tabs, other control bytes (below and just above CR) and bytes past 127.
    const std::string filler = std::string("ab\t\x0e\xff") + '\0' + "\x0b\x0c\x7f\x80";
    const auto fill = [&](std::size_t length, std::size_t from) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i)
            text += filler[(from + i) % filler.size()];
        return text;
    };
    const std::string breaks[] = {"\r\n", "\r", "\n", "\r\r\n", "\n\r"};
    int texts = 0;
    for (std::size_t length = 0; length <= 140; ++length) {
        for (const std::string& lineBreak : breaks) {
            for (const std::string& text :
                 {fill(length, length) + lineBreak + fill(140 - length, 3) + "\r" + fill(7, 1),
                  fill(length, 5) + lineBreak, fill(length, 2) + lineBreak + lineBreak + "x"}) {
                TTextLineReader reader(text);
                std::vector<std::string> lines;
                std::string_view line;
                while (reader.Next(line))
                    lines.emplace_back(line);
                EXPECT_EQ(lines, LinesSplitByHand(text)) << "length " << length;
                ++texts;
            }
        }
    }
    EXPECT_EQ(texts, 141 * 5 * 3);
    // The hand split agrees with the cases written out above.
    EXPECT_EQ(LinesSplitByHand("a\r\r\nb\n\r"), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(TextLineReader, ReadsTextsOfEverySizeAroundItsBlocksAsTheByteSplitDoes) {
    // The reader looks at 64 bytes at a time: breaks on both sides of every block edge, a CR LF
    // split by one, texts just shorter and longer than a block, bytes past 127, bars, empty
    // lines and lines far longer than a block.
    const std::string nonAscii = "\xc3\xa4\xe2\x82\xac\xff\x80";
    std::vector<std::string> texts = {
        "{\r\n;\r\nText\r\n" + std::string(44, 'x') + "\r\n;\r\n}\r\n", // an event's values
        "{\r\n;\r\nA\r\nsnil\r\n;\r\nB\r\n||\r\n;\r\n}\r\n",
        std::string(63, 'a') + "\r\nb",
        std::string(63, 'a') + "\r",
        std::string(62, 'a') + "\r\n",
        std::string(64, 'a') + "\n" + std::string(63, 'b') + "\r\n" + std::string(70, 'c'),
        std::string(127, 'a') + "\r\n" + std::string(130, 'b') + "\r",
        nonAscii + "\r\n" + nonAscii + "|" + "\n\r\n\r" + nonAscii,
        std::string(70000, 'v') + "\r\n" + std::string(5000, 'w'),
        std::string(200, '\n'),
        std::string(129, '\r'),
        "\r\n\r\n\r\n",
        "x",
    };
    for (std::size_t size : {1, 2, 15, 16, 17, 63, 64, 65, 127, 128, 129, 191, 192, 193}) {
        for (std::size_t at = 0; at < size; at += 7) {
            for (const char* lineBreak : {"\r\n", "\r", "\n"}) {
                std::string text(size, 'q');
                text.replace(at, 0, lineBreak);
                text.resize(size); // a CR LF cut at the text's end stays a CR
                texts.push_back(text);
            }
        }
    }
    // Random lines of random lengths, seeded so a failure repeats.
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int t = 0; t < 300; ++t) {
        std::string text;
        const std::size_t lines = next() % 20;
        for (std::size_t i = 0; i < lines; ++i) {
            text += std::string(next() % (i % 5 == 4 ? 300 : 40), static_cast<char>('a' + i % 26));
            const char* kBreaks[] = {"\r\n", "\r", "\n", "||", "\t", "\r\r\n"};
            text += kBreaks[next() % 6];
        }
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        TTextLineReader reader(text);
        std::vector<std::string> lines;
        std::string_view line;
        while (reader.Next(line))
            lines.emplace_back(line);
        EXPECT_EQ(lines, LinesSplitByHand(text)) << text.size() << ": " << text.substr(0, 80);
    }
    // A text that is part of a longer buffer: a break just past its end is not its own.
    const std::string buffer = std::string(100, 'a') + "\r\n" + std::string(40, 'b') + "\n";
    for (std::size_t size : {std::size_t{30}, std::size_t{100}, std::size_t{101}, std::size_t{143}}) {
        const std::string_view text(buffer.data(), size);
        TTextLineReader reader(text);
        std::vector<std::string> lines;
        std::string_view line;
        while (reader.Next(line))
            lines.emplace_back(line);
        EXPECT_EQ(lines, LinesSplitByHand(text)) << size;
    }
}

TEST(StringList, NamesAndValuesIgnoreCase) {
    TStringList list("Key=1\r\nother=x=y\r\nnovalue\r\n");
    EXPECT_EQ(list.Values("KEY"), "1");
    EXPECT_EQ(list.Values("Other"), "x=y");
    EXPECT_EQ(list.Names(2), "");
    EXPECT_EQ(list.IndexOfName("missing"), -1);
    list.SetValue("key", "2");
    EXPECT_EQ(list[0], "key=2"); // Delphi writes the name as given
    list.SetValue("new", "3");
    EXPECT_EQ(list[3], "new=3");
    list.SetValue("KEY", "");
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.IndexOf("NOVALUE"), 1);
}

TEST(StringList, SortedListsKeepOrderAndApplyDuplicateRules) {
    TStringList list;
    list.SetSorted(true);
    for (const char* s : {"b", "A", "c", "a"})
        list.Add(s);
    EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"A", "b", "c"})); // "a" ignored as dup
    int at = -1;
    EXPECT_TRUE(list.Find("B", at));
    EXPECT_EQ(at, 1);
    EXPECT_FALSE(list.Find("bb", at));
    EXPECT_EQ(at, 2);
    list.Duplicates = TDuplicates::dupError;
    EXPECT_THROW(list.Add("C"), EStringListError);
    list.Duplicates = TDuplicates::dupAccept;
    list.Add("C");
    EXPECT_EQ(list.Count(), 4);
    EXPECT_THROW(list.Insert(0, "x"), EStringListError);

    TStringList exact;
    exact.SetCaseSensitive(true);
    exact.SetSorted(true);
    exact.Add("a");
    exact.Add("A");
    EXPECT_EQ(exact.Count(), 2);
}

TEST(StringList, IndexErrorsCarryTheIndex) {
    TStringList list("a");
    try {
        (void)list[3];
        FAIL();
    } catch (const EStringListError& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (3)");
    }
    EXPECT_THROW(list.Delete(-1), EStringListError);
}

TEST(StringList, ObjectsTravelWithTheirText) {
    TStringList list;
    list.AddObject("b", 2);
    list.AddObject("a", 1);
    list.SetSorted(true);
    EXPECT_EQ(std::any_cast<int>(list.Objects(0)), 1);
    list.Exchange(0, 1);
    EXPECT_EQ(list[0], "b");
    EXPECT_EQ(std::any_cast<int>(list.Objects(0)), 2);
}

TEST(StringList, CommaTextQuotesAndParses) {
    TStringList list;
    list.Add("plain");
    list.Add("with blank");
    list.Add("a,b");
    list.Add("say \"hi\"");
    list.Add("");
    EXPECT_EQ(list.CommaText(), "plain,\"with blank\",\"a,b\",\"say \"\"hi\"\"\",\"\"");

    struct Case {
        const char* In;
        std::vector<std::string> Items;
    };
    const Case cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a b", {"a", "b"}},
        {" \"x y\" , z", {"x y", "z"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {"\"q\"\"q\"", {"q\"q"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        TStringList parsed;
        parsed.SetCommaText(c.In);
        EXPECT_EQ(parsed.ToVector(), c.Items) << c.In;
    }
    TStringList strict;
    strict.Delimiter = ';';
    strict.StrictDelimiter = true;
    strict.SetDelimitedText("a b;c");
    EXPECT_EQ(strict.ToVector(), (std::vector<std::string>{"a b", "c"}));
}

} // namespace
} // namespace eqir
