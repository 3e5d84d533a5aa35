/*
 * Tests the address book's CSV text layer. It checks how the separator is chosen from the first
 * record, how fields are counted and cut under quote rules, how quotes are removed, how a decoded
 * text is split into records, how bytes are decoded by mark or by content, how values are quoted
 * for export, and how a file is replaced on write. Most tests are tables of cases, and each record
 * or label is streamed into the failure message. TCsvRecords and TCsvText, which parse whole
 * texts, are checked against the free functions SplitCsvRecords and CsvFieldCount so that both
 * paths give the same result.
 */
#include "reference/address_book/csv_text.h"

#include "platform/encoding.h"
#include "platform/exception.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace eqir {
namespace {

using Strings = std::vector<std::string>;

// The expectations show that separators are counted only outside quoted fields. A tie, an empty
// record or a record with no separator all give ';'.
TEST(CsvTextTest, SeparatorChoice) {
    struct Case {
        const char* Record;
        char Separator;
    };
    const Case cases[] = {
        {"a;b,c", ';'},        // a tie gives ";"
        {"a,b,c;d", ','},      // two commas against one semicolon
        {"a;b;c,d,e", ';'},    // equal again
        {"\"a,b,c\";d", ';'},  // commas inside quotes do not count
        {"a\"b;c\";d,e", ';'}, // a quote inside a field opens nothing
        {"", ';'},
        {"one", ';'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseCsvSeparator(c.Record), c.Separator) << c.Record;
}

// Each record is read three ways: CsvFieldCount, CsvField by 1-based position, and CsvFields
// cutting everything at once. All three must agree. Fields keep their quotes, and a record whose
// quote never closes still yields its fields. For example, "a;\"b;c\";d" counts 3 because the
// semicolon inside the quotes splits nothing.
TEST(CsvTextTest, FieldCountingAndCutting) {
    struct Case {
        const char* Record;
        int Count;
        Strings Fields;
    };
    const Case cases[] = {
        {"", 0, {}},
        {"a", 1, {"a"}},
        {";", 2, {"", ""}},
        {"a;\"b;c\";d", 3, {"a", "\"b;c\"", "d"}},
        {"\"x\"\"y\";;z", 3, {"\"x\"\"y\"", "", "z"}},
        {"a;\"open;b", 2, {"a", "\"open;b"}},
        {"l\nf;2", 2, {"l\nf", "2"}},
        // A quote inside a field that did not open with one is data: it switches nothing.
        {"Legal;Acme;5\" floppy road;Natal;59000",
         5,
         {"Legal", "Acme", "5\" floppy road", "Natal", "59000"}},
        {"a\"b;\"c;d\";e", 3, {"a\"b", "\"c;d\"", "e"}},
        // After a closing quote the field goes on as data, its quotes too.
        {"\"x\"y\"z;w", 2, {"\"x\"y\"z", "w"}},
        {"\"x\"\"y;z\";w", 2, {"\"x\"\"y;z\"", "w"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CsvFieldCount(c.Record, ';'), c.Count) << c.Record;
        Strings fields;
        for (int n = 1; n <= c.Count; ++n)
            fields.push_back(CsvField(c.Record, n, ';'));
        EXPECT_EQ(fields, c.Fields) << c.Record;
        const std::vector<std::string_view> cut = CsvFields(c.Record, ';');
        EXPECT_EQ(Strings(cut.begin(), cut.end()), c.Fields) << c.Record;
        // Positions past the last field, or position 0, give an empty string rather than failing.
        EXPECT_EQ(CsvField(c.Record, c.Count + 1, ';'), "") << c.Record;
        EXPECT_EQ(CsvField(c.Record, 0, ';'), "") << c.Record;
        // Cut no further than asked: the first fields only.
        const std::size_t most = std::min<std::size_t>(2, c.Fields.size());
        const std::vector<std::string_view> first = CsvFields(c.Record, ';', most);
        EXPECT_EQ(Strings(first.begin(), first.end()),
                  Strings(c.Fields.begin(), c.Fields.begin() + static_cast<long>(most)))
            << c.Record;
    }
}

// CsvDequote removes one outer pair of quotes and turns each doubled quote into one. It turns
// every LF into CR LF, quoted or not. An opening quote that never closes is simply dropped. A bare
// pair stays as two quotes, while four quotes give one.
TEST(CsvTextTest, Dequote) {
    struct Case {
        const char* Value;
        const char* Text;
    };
    const Case cases[] = {
        {"\"\"", "\"\""},       // a bare pair stays
        {"\"a\"\"b\"", "a\"b"}, // doubled quotes
        {"\"a;b\"", "a;b"},
        {"plain", "plain"},
        {"\"l1\nl2\"", "l1\r\nl2"}, // LF becomes CR LF
        {"l1\nl2", "l1\r\nl2"},
        {"\"unclosed", "unclosed"},
        {"", ""},
        {"\"\"\"\"", "\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CsvDequote(c.Value), c.Text) << c.Value;
}

// Records end at CR LF or at a lone CR, and a lone LF is data. Inside quotes, a CR LF or a lone CR
// is kept in the record as LF. A final line end adds no empty record, but "\r\r" gives two empty
// ones.
TEST(CsvTextTest, RecordsEndAtCrAndKeepLoneLineFeeds) {
    struct Case {
        const char* Shows;
        std::string Text;
        Strings Records;
    };
    const Case cases[] = {
        {"CR LF and CR end records", "a\r\nb\rc", {"a", "b", "c"}},
        {"a lone LF is data", "a\nb\r\nc\r\n", {"a\nb", "c"}},
        {"empty lines stay", "a\r\n\r\nb\r\n", {"a", "", "b"}},
        {"a quoted CR LF stays as LF", "\"x\r\ny\";2\r\nz", {"\"x\ny\";2", "z"}},
        {"a quoted CR stays as LF", "\"x\ry\"\r\n", {"\"x\ny\""}},
        {"a stray quote is data and its record ends at CR",
         "Legal;Acme;5\" floppy road;Natal\r\nNatural;Doe;\"1 Main St\";York\r\n",
         {"Legal;Acme;5\" floppy road;Natal", "Natural;Doe;\"1 Main St\";York"}},
        {"a quote after a separator opens a value with line breaks",
         "a;\"x\r\ny\";b\r\nc",
         {"a;\"x\ny\";b", "c"}},
        {"a quote inside a field does not open one", "a;b\"x\r\ny\";b\r\n", {"a;b\"x", "y\";b"}},
        {"a doubled quote does not close the value",
         "\"a\"\"\r\nb\";c\r\nd",
         {"\"a\"\"\nb\";c", "d"}},
        {"a quote after the closing one is data", "\"a\"b\"\r\nc", {"\"a\"b\"", "c"}},
        {"a lone LF in a quoted value", "\"x\ny\"\r\n", {"\"x\ny\""}},
        {"a NUL byte is data", std::string("a\0b;c\r\nd", 8), {std::string("a\0b;c", 5), "d"}},
        {"a last record without a line end", "a\r\nb", {"a", "b"}},
        {"nothing", "", {}},
        {"CR only", "\r\r", {"", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitCsvRecords(c.Text), c.Records) << c.Shows;
}

TEST(CsvTextTest, AQuotedValueThatNeverClosesIsRefusedWithItsLine) {
    struct Case {
        const char* Shows;
        std::string Text;
        std::size_t Line;
    };
    const Case cases[] = {
        {"on the first line", "\"x\r\ny\r\nz", 1},
        {"after a separator", "a\r\nb;\"open\r\nc\r\n", 2},
        {"a lone LF counts as a line", "a\nb\r\n\"open", 3},
        {"CR counts as a line", "a\rb\r\"open", 3},
        {"after a closed value over two lines", "\"ok\r\nstill\";x\r\nlast;\"open;", 3},
        {"a doubled quote at the end", "a;\"b\"\"", 1},
    };
    for (const Case& c : cases) {
        // ADD_FAILURE runs only if no exception was thrown. Any other exception type passes this
        // catch and fails the test.
        try {
            SplitCsvRecords(c.Text);
            ADD_FAILURE() << c.Shows << ": not refused";
        } catch (const ECsvUnclosedQuote& e) {
            EXPECT_EQ(e.Line, c.Line) << c.Shows;
            EXPECT_EQ(std::string(e.what()), "The quoted value that starts on line " +
                                                 std::to_string(c.Line) + " is never closed")
                << c.Shows;
        }
        // TCsvRecords::Parse must refuse the same texts as SplitCsvRecords.
        EXPECT_THROW(TCsvRecords::Parse(c.Text), ECsvUnclosedQuote) << c.Shows;
    }
}

// The text mixes a quoted CR LF, an empty line, a stray quote ending at a lone CR and a last
// record with no line end.
TEST(CsvTextTest, RecordsHeldInOneTextAreReadForwardAndBack) {
    TCsvRecords records = TCsvRecords::Parse("a;b\r\n\"x\r\ny\";z\r\n\r\nq\"r;s\rlast");
    ASSERT_EQ(records.Count(), 5u);
    EXPECT_EQ(records.Separator, ';');
    const Strings expected{"a;b", "\"x\ny\";z", "", "q\"r;s", "last"};
    for (std::size_t n = 0; n < expected.size(); ++n)
        EXPECT_EQ(records.At(n), expected[n]) << n;
    // The jumps back and forth after the forward pass check that At gives the same record in any
    // order.
    EXPECT_EQ(records.At(1), expected[1]);
    EXPECT_EQ(records.At(4), expected[4]);
    EXPECT_EQ(records.At(0), expected[0]);
    EXPECT_EQ(TCsvRecords::Parse("").Count(), 0u);
}

TEST(CsvTextTest, TheSeparatorIsChosenFromTheFirstRecordAsEachWouldCutIt) {
    struct Case {
        const char* Shows;
        const char* Text;
        char Separator;
        std::size_t Records;
    };
    const Case cases[] = {
        {"commas, one quoted semicolon", "a,\"b;c\",d\r\n1,2,3\r\n", ',', 2},
        // With ";" the quoted value spans two lines and the record has three fields; with ","
        // the quote is data and the record ends at the line break with two.
        {"a first record over two lines", "a;\"x,\r\ny,z\";b\r\n1;2;3\r\n", ';', 2},
        {"commas after a quoted line break", "\"a\r\nb\",c,d\r\n1,2,3\r\n", ',', 2},
    };
    for (const Case& c : cases) {
        const TCsvText csv = TCsvText::Parse(c.Text);
        EXPECT_EQ(csv.Separator, c.Separator) << c.Shows;
        ASSERT_EQ(csv.Lines.size(), c.Records) << c.Shows;
        // In each case the chosen separator cuts the first record into three fields, and with the
        // other separator it would not.
        EXPECT_EQ(CsvFieldCount(csv.Lines[0], csv.Separator), 3) << c.Shows;
    }
}

// Every result is UTF-8. A UTF-8 or UTF-16 mark is removed. Bytes that are not valid UTF-8 go
// through the legacy code page, so 0xFC becomes ü and 0x80 becomes the euro sign.
TEST(CsvTextTest, DecodingByMarkAndContent) {
    // Set first because the CP1252 case depends on the legacy code page.
    SetLegacyCodePage("WINDOWS-1252");
    struct Case {
        const char* Shows;
        std::string Bytes;
        std::string Text;
    };
    const Case cases[] = {
        {"UTF-8 with its mark", "\xEF\xBB\xBFM\xC3\xBCller", "M\xC3\xBCller"},
        {"UTF-8 without a mark", "M\xC3\xBCller", "M\xC3\xBCller"},
        {"CP1252", "M\xFCller \x80", "M\xC3\xBCller \xE2\x82\xAC"},
        {"UTF-16LE", std::string("\xFF\xFEM\0\xFC\0", 6), "M\xC3\xBC"},
        {"UTF-16BE", std::string("\xFE\xFF\0M\0\xFC", 6), "M\xC3\xBC"},
        {"a mark only", "\xEF\xBB\xBF", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeCsvBytes(c.Bytes), c.Text) << c.Shows;
}

TEST(CsvTextTest, LegacyTextOverSeveralPiecesReadsAsOneText) {
    SetLegacyCodePage("WINDOWS-1252");
    // Past a few megabytes the legacy text is converted piece by piece; records and characters
    // come out as from the whole text at once.
    std::string bytes;
    // Repeats until the text reaches 3.5 million bytes. Each repeat carries CP1252 bytes and a
    // quoted CR LF, so multi-byte output and records spanning lines occur throughout.
    for (int i = 0; bytes.size() < 3'500'000; ++i)
        bytes += "M\xFCller " + std::to_string(i) + ";\"\x80 a\r\nb\";\xE9t\xE9\r\n";
    // The last record has no line end and ends on a non-ASCII byte.
    bytes += "last;\xFC";
    // Parsing the raw bytes must match decoding the whole text and then splitting it. This is
    // checked without and with a leading UTF-8 mark.
    for (const std::string& text : {bytes, std::string("\xEF\xBB\xBF") + bytes}) {
        const std::vector<std::string> whole = SplitCsvRecords(DecodeCsvBytes(text));
        TCsvRecords records = TCsvRecords::Parse(text);
        ASSERT_EQ(records.Count(), whole.size());
        for (std::size_t n = 0; n < whole.size(); ++n)
            ASSERT_EQ(records.At(n), whole[n]) << n;
    }
    // Traces the first record: 0xFC becomes ü, 0x80 becomes €, each 0xE9 becomes é, and the quoted
    // CR LF becomes LF.
    EXPECT_EQ(TCsvRecords::Parse(bytes).At(0),
              "M\xC3\xBCller 0;\"\xE2\x82\xAC a\nb\";\xC3\xA9t\xC3\xA9");
}

TEST(CsvTextTest, ASpreadsheetFileWithMultiLineCellsAndSemicolons) {
    const std::string file = "Last Name;Street;City\r\n"
                             "\"Smith; Jones\";\"1 Main St\r\nFlat 2\";\"Bath\"\r\n"
                             "Doe;\"He said \"\"hi\"\"\";York\r\n";
    const TCsvText csv = TCsvText::Parse(file);
    ASSERT_EQ(csv.Lines.size(), 3u);
    EXPECT_EQ(csv.Separator, ';');
    EXPECT_EQ(CsvDequote(CsvField(csv.Lines[1], 1, ';')), "Smith; Jones");
    // The LF kept inside the quoted record comes back as CR LF after dequoting.
    EXPECT_EQ(CsvDequote(CsvField(csv.Lines[1], 2, ';')), "1 Main St\r\nFlat 2");
    EXPECT_EQ(CsvDequote(CsvField(csv.Lines[2], 2, ';')), "He said \"hi\"");
    EXPECT_EQ(CsvFieldCount(csv.Lines[2], ';'), 3);
}

// CsvQuote quotes a value only when it holds the separator, a quote or a CR. It writes CR LF as LF
// and doubles inner quotes. With ';' as separator, a comma or a lone LF is left unquoted.
TEST(CsvTextTest, QuotingForTheExport) {
    struct Case {
        const char* Value;
        const char* Written;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a;b", "\"a;b\""},
        {"l1\r\nl2", "\"l1\nl2\""}, // quoted, LF only
        {"l1\nl2", "l1\nl2"},       // LF only: unquoted
        {"say \"x\"", "\"say \"\"x\"\"\""},
        {"", ""},
        {"a,b", "a,b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CsvQuote(c.Value, ';'), c.Written) << c.Value;
        // What the export writes the import reads back (CR LF restored).
        std::string back = CsvDequote(c.Written);
        // The expected read-back drops each CR and turns each LF into CR LF, because CsvDequote
        // restores CR LF.
        std::string expected;
        for (const char* p = c.Value; *p; ++p)
            if (*p != '\r')
                expected += (*p == '\n' ? std::string("\r\n") : std::string(1, *p));
        EXPECT_EQ(back, expected) << c.Value;
    }
}

// The second write must replace the first write's content entirely, leave no ".tmp" file beside
// the target, and throw EInOutError when the directory does not exist.
TEST(CsvTextTest, WritingReplacesTheFileWhole) {
    test::TempDir dir;
    const std::string path = dir.File("out.csv");
    WriteCsvFile(path, "old");
    WriteCsvFile(path, "a;b\r\n");
    EXPECT_EQ(dir.Read("out.csv"), "a;b\r\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_THROW(WriteCsvFile(dir.File("missing/out.csv"), "x"), EInOutError);
}

} // namespace
} // namespace eqir
