#include "reference/address_book/csv_text.h"

#include "platform/encoding.h"
#include "platform/exception.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace eqir {
namespace {

using Strings = std::vector<std::string>;

TEST(CsvTextTest, SeparatorChoice) {
    struct Case {
        const char* Record;
        char Separator;
    };
    const Case cases[] = {
        {"a;b,c", ';'},       // a tie gives ";"
        {"a,b,c;d", ','},     // two commas against one semicolon
        {"a;b;c,d,e", ';'},   // equal again
        {"\"a,b,c\";d", ';'}, // commas inside quotes do not count
        {"", ';'},
        {"one", ';'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseCsvSeparator(c.Record), c.Separator) << c.Record;
}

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
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CsvFieldCount(c.Record, ';'), c.Count) << c.Record;
        Strings fields;
        for (int n = 1; n <= c.Count; ++n)
            fields.push_back(CsvField(c.Record, n, ';'));
        EXPECT_EQ(fields, c.Fields) << c.Record;
        const std::vector<std::string_view> cut = CsvFields(c.Record, ';');
        EXPECT_EQ(Strings(cut.begin(), cut.end()), c.Fields) << c.Record;
        EXPECT_EQ(CsvField(c.Record, c.Count + 1, ';'), "") << c.Record;
        EXPECT_EQ(CsvField(c.Record, 0, ';'), "") << c.Record;
    }
}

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
        {"a quote that never closes is cut at CR", "\"x\r\ny\r\nz", {"\"x", "y", "z"}},
        {"nothing", "", {}},
        {"CR only", "\r\r", {"", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitCsvRecords(c.Text), c.Records) << c.Shows;
}

TEST(CsvTextTest, DecodingByMarkAndContent) {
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

TEST(CsvTextTest, ASpreadsheetFileWithMultiLineCellsAndSemicolons) {
    const std::string file = "Last Name;Street;City\r\n"
                             "\"Smith; Jones\";\"1 Main St\r\nFlat 2\";\"Bath\"\r\n"
                             "Doe;\"He said \"\"hi\"\"\";York\r\n";
    const TCsvText csv = TCsvText::Parse(file);
    ASSERT_EQ(csv.Lines.size(), 3u);
    EXPECT_EQ(csv.Separator, ';');
    EXPECT_EQ(CsvDequote(CsvField(csv.Lines[1], 1, ';')), "Smith; Jones");
    EXPECT_EQ(CsvDequote(CsvField(csv.Lines[1], 2, ';')), "1 Main St\r\nFlat 2");
    EXPECT_EQ(CsvDequote(CsvField(csv.Lines[2], 2, ';')), "He said \"hi\"");
    EXPECT_EQ(CsvFieldCount(csv.Lines[2], ';'), 3);
}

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
        std::string expected;
        for (const char* p = c.Value; *p; ++p)
            if (*p != '\r')
                expected += (*p == '\n' ? std::string("\r\n") : std::string(1, *p));
        EXPECT_EQ(back, expected) << c.Value;
    }
}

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
