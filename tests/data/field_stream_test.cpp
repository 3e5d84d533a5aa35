/*
 * Tests the value stream that carries field values and name lists: TValueWriter and TValueReader
 * items, WriteFieldValue and ReadFieldValue on database fields, and ReadTransferValue into
 * TTypeTranspher buffers. Each value starts with a one-character marker: '1' for NULL, or '0'
 * followed by a type code, a size, a byte length and the raw bytes. The fixture creates two tables
 * with the same columns. WriteKinds writes the name list and every KINDS row, and ReadIntoKinds2
 * reads that stream into KINDS2 by name. Other tests feed hand-built or fixture streams to show
 * how values of another type are adapted and how bad streams fail without changing their target.
 */
#include "data/field_stream.h"
#include "data/full_query.h"
#include "data/local_data_set.h"
#include "platform/encoding.h"
#include "platform/sysutils.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace eqir {
namespace {

// Gives upper-case hex pairs separated by blanks, e.g. bytes 0x06 0x01 0x31 give "06 01 31". Using
// unsigned char keeps bytes above 127 from going negative in the shifts.
std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Returns the native in-memory bytes of value. Raw<std::int16_t>(-2) gives FE FF, the byte order
// the hex expectations below require.
template <class T> std::string Raw(T value) {
    std::string out(sizeof(T), '\0');
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

/// One stream value as the writer lays it out: "0", code, size, length, bytes.
std::string StreamValue(int code, int size, std::string_view bytes) {
    TValueWriter w;
    WriteChar(w, '0');
    w.WriteInteger(code);
    w.WriteInteger(size);
    w.WriteInteger(static_cast<std::int64_t>(bytes.size()));
    w.WriteRaw(bytes);
    return w.Release();
}

/// The 16-byte timestamp of the given parts and fraction.
std::string TimestampBytes(int y, int m, int d, int h, int n, int s, std::uint32_t fraction) {
    // Year, month, day, hour, minute and second take two bytes each, so the 32-bit fraction starts
    // at byte 12.
    std::string out;
    for (int part : {y, m, d, h, n, s})
        out += Raw(static_cast<std::uint16_t>(part));
    return out + Raw(fraction);
}

TTypeTranspher Transpher(int code, std::string_view bytes) {
    TTypeTranspher t;
    t.SQLType = code;
    // Sizing the buffer one byte larger first and then down to the real length leaves a zero byte
    // after the copied bytes. A shorter SetLength keeps the capacity and zero-fills it, as
    // ABufferHoldsTheValueAndAClosingZero shows.
    t.SetLength(static_cast<int>(bytes.size()) + 1);
    t.SetLength(static_cast<int>(bytes.size()));
    std::memcpy(t.Data.data(), bytes.data(), bytes.size());
    return t;
}

// Every column kind a dialect-1 database gives: NUMERIC(15,4) is a double there, NUMERIC(9,4)
// a scaled integer (fixed-point), DATE a timestamp.
constexpr const char* KindsColumns =
    "(ID INTEGER NOT NULL PRIMARY KEY, SI SMALLINT, NI INTEGER, DP DOUBLE PRECISION, "
    "NU NUMERIC(15,4), N9 NUMERIC(9,4), TS TIMESTAMP, CH CHAR(10), VC VARCHAR(40), "
    "BB BLOB SUB_TYPE 0, MM BLOB SUB_TYPE 1)";

class FieldStreamTest : public ::testing::Test {
protected:
    // Two tables with identical columns: the source and the target of the round trip.
    FieldStreamTest() {
        db->Attachment()->ExecuteImmediate(std::string("CREATE TABLE KINDS ") + KindsColumns);
        db->Attachment()->ExecuteImmediate(std::string("CREATE TABLE KINDS2 ") + KindsColumns);
    }

    std::unique_ptr<TFullQuery> Table(const std::string& name) {
        auto q = db->NewFullQuery();
        q->BuildTableSQL(name, "ID", false, false);
        return q;
    }

    /// Inserts one row into KINDS through its fields.
    void InsertRow(const std::function<void(TFullQuery&)>& fill) {
        // Each row is posted and committed in a transaction of its own.
        auto q = Table("KINDS");
        db->StartTransaction();
        q->Open();
        q->Insert();
        fill(*q);
        q->Post();
        db->Commit();
    }

    /// The field names and values of every KINDS row, as a value stream.
    std::string WriteKinds() {
        // Rows come in ID order, and each row's values are written in field order, matching the
        // name list written first.
        auto q = Table("KINDS");
        q->SetSelectSQL(q->SelectSQL() + " ORDER BY ID");
        q->Open();
        TValueWriter w;
        TStringList names;
        q->GetFieldNames(names);
        WriteStringList(w, names);
        for (; !q->Eof(); q->Next())
            for (int i = 0; i < q->FieldCount(); ++i)
                WriteFieldValue(w, q->Fields(i));
        return w.Release();
    }

    /// Reads a stream of WriteKinds into KINDS2.
    void ReadIntoKinds2(const std::string& stream) {
        TValueReader r(stream);
        TStringList names;
        ReadStringList(r, names);
        auto target = Table("KINDS2");
        db->StartTransaction();
        target->Open();
        // Reads one row per pass until the stream ends. Values are matched to KINDS2 fields by the
        // names read first, so each row must hold exactly names.Count() values.
        while (!r.AtEnd()) {
            target->Append();
            for (int i = 0; i < names.Count(); ++i)
                ReadFieldValue(r, target->FieldByName(names[i]));
            target->Post();
        }
        db->Commit();
    }

    /// One row of a table by id, open.
    std::unique_ptr<TLocalQuery> Row(const std::string& table, int id) {
        auto q = db->NewQuery();
        q->SetSQL("SELECT * FROM " + table + " WHERE ID = " + std::to_string(id));
        q->Open();
        return q;
    }

    // dir is declared before db, so the folder exists before the database and outlives it.
    test::TempDir dir;
    std::unique_ptr<TLocalDataSet> db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
};

TEST(FieldStreamItemsTest, ItemsAreWrittenWithTheSmallestTagThatHoldsThem) {
    struct Case {
        const char* name;
        std::function<void(TValueWriter&)> write;
        std::string hex;
    };
    const std::string text255(255, 'x'), text256(256, 'x');
    // Integers use the narrowest width that holds the signed value. 127 and -128 take one byte
    // after the tag, 128, -129 and 32767 take two, and 40000 takes four, least significant byte
    // first (40000 = 0x9C40 gives 40 9C 00 00). Text with bytes above 127 gets a four-byte length,
    // and a name list ends with a zero byte.
    const Case cases[] = {
        {"NULL marker", [](TValueWriter& w) { WriteChar(w, '1'); }, "06 01 31"},
        {"value marker", [](TValueWriter& w) { WriteChar(w, '0'); }, "06 01 30"},
        {"127", [](TValueWriter& w) { w.WriteInteger(127); }, "02 7F"},
        {"128", [](TValueWriter& w) { w.WriteInteger(128); }, "03 80 00"},
        {"-128", [](TValueWriter& w) { w.WriteInteger(-128); }, "02 80"},
        {"-129", [](TValueWriter& w) { w.WriteInteger(-129); }, "03 7F FF"},
        {"32767", [](TValueWriter& w) { w.WriteInteger(32767); }, "03 FF 7F"},
        {"40000", [](TValueWriter& w) { w.WriteInteger(40000); }, "04 40 9C 00 00"},
        {"non-ASCII text", [](TValueWriter& w) { w.WriteString("\xC3\xBC"); },
         "14 02 00 00 00 C3 BC"},
        {"field names",
         [](TValueWriter& w) {
             TStringList names;
             names.Add("ID");
             names.Add("NAME");
             WriteStringList(w, names);
         },
         "01 06 02 49 44 06 04 4E 41 4D 45 00"},
    };
    for (const Case& c : cases) {
        TValueWriter w;
        c.write(w);
        EXPECT_EQ(Hex(w.Bytes()), c.hex) << c.name;
    }
    TValueWriter w;
    // 255 bytes still fit the one-byte length: tag, length and 255 bytes make 257.
    w.WriteString(text255);
    EXPECT_EQ(Hex(w.Bytes().substr(0, 2)), "06 FF");
    EXPECT_EQ(w.Bytes().size(), 257u);
    TValueWriter longer;
    // 256 bytes need a four-byte length: 1 + 4 + 256 = 261.
    longer.WriteString(text256);
    EXPECT_EQ(Hex(longer.Bytes().substr(0, 5)), "0C 00 01 00 00");
    EXPECT_EQ(longer.Bytes().size(), 261u);
}

TEST(FieldStreamItemsTest, TypeCodesByKindName) {
    struct Case {
        TFieldType kind;
        int code;
    };
    // Writing gives the integer, float and date/time kinds their own codes. Largeint is written as
    // -1, and every other kind as code 1.
    const Case writer[] = {
        {TFieldType::ftSmallint, 4},  {TFieldType::ftInteger, 4}, {TFieldType::ftFloat, 8},
        {TFieldType::ftDate, 9},      {TFieldType::ftTime, 10},   {TFieldType::ftDateTime, 11},
        {TFieldType::ftLargeint, -1}, {TFieldType::ftUnknown, 1}, {TFieldType::ftString, 1},
        {TFieldType::ftBoolean, 1},   {TFieldType::ftBCD, 1},     {TFieldType::ftBlob, 1},
        {TFieldType::ftMemo, 1},
    };
    for (const Case& c : writer)
        EXPECT_EQ(FieldTypeToSQLType(c.kind), c.code) << static_cast<int>(c.kind);
    // Reading accepts more codes than the writer produces and folds several into one kind, so the
    // mapping does not round-trip: ftSmallint is written as 4 and read back as ftInteger. Codes 0,
    // 13 and -3 give ftUnknown.
    const Case reader[] = {
        {TFieldType::ftString, 1},   {TFieldType::ftString, 12},   {TFieldType::ftFloat, 2},
        {TFieldType::ftFloat, 3},    {TFieldType::ftFloat, 6},     {TFieldType::ftFloat, 7},
        {TFieldType::ftFloat, 8},    {TFieldType::ftInteger, 4},   {TFieldType::ftInteger, -5},
        {TFieldType::ftSmallint, 5}, {TFieldType::ftSmallint, -6}, {TFieldType::ftDate, 9},
        {TFieldType::ftTime, 10},    {TFieldType::ftDateTime, 11}, {TFieldType::ftBoolean, -7},
        {TFieldType::ftBlob, -4},    {TFieldType::ftBlob, -2},     {TFieldType::ftMemo, -1},
        {TFieldType::ftUnknown, 0},  {TFieldType::ftUnknown, 13},  {TFieldType::ftUnknown, -3},
    };
    for (const Case& c : reader)
        EXPECT_EQ(SQLTypeToFieldType(c.code), c.kind) << c.code;
}

TEST_F(FieldStreamTest, FieldValuesAreWrittenByteForByte) {
    InsertRow([](TFullQuery& q) {
        q.FieldByName("ID").SetAsInteger(1);
        q.FieldByName("SI").SetAsInteger(-2);
        q.FieldByName("NI").SetAsInteger(40000);
        q.FieldByName("CH").SetAsString("AB");
        q.FieldByName("VC").SetAsString("x ");
        q.FieldByName("BB").SetAsString(std::string("\0a", 2));
    });
    auto row = Row("KINDS", 1);
    struct Case {
        const char* field;
        std::string hex;
    };
    // After the marker, each value has its code, size and length as small integers, then the
    // bytes. SI goes under code 4 with its native two bytes. CH's size is its length plus one
    // (11), and its blank padding is dropped. A VARCHAR keeps its trailing blank. A blob has size
    // 0.
    const Case cases[] = {
        {"DP", "06 01 31"},                               // NULL
        {"SI", "06 01 30 02 04 02 02 02 02 FE FF"},       // code 4, native 2 bytes
        {"NI", "06 01 30 02 04 02 04 02 04 40 9C 00 00"}, // code 4, 4 bytes
        {"CH", "06 01 30 02 01 02 0B 02 02 41 42"},       // padding dropped, size 11
        {"VC", "06 01 30 02 01 02 29 02 02 78 20"},       // a varchar keeps its blank
        {"BB", "06 01 30 02 01 02 00 02 02 00 61"},       // blob bytes, size 0
    };
    for (const Case& c : cases) {
        TValueWriter w;
        WriteFieldValue(w, row->FieldByName(c.field));
        EXPECT_EQ(Hex(w.Bytes()), c.hex) << c.field;
    }
}

TEST_F(FieldStreamTest, EveryColumnKindRoundTripsThroughAStream) {
    const TDateTime stamp = EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 30, 250);
    const std::string blob("\0a\0b\xFF", 5);
    const std::string memo = "line 1\r\nline 2 Gr\xC3\xBC\xC3\x9F"
                             "e";
    InsertRow([&](TFullQuery& q) {
        q.FieldByName("ID").SetAsInteger(1);
        q.FieldByName("SI").SetAsInteger(-32768);
        q.FieldByName("NI").SetAsInteger(-5);
        q.FieldByName("DP").SetAsFloat(3.25);
        q.FieldByName("NU").SetAsFloat(12345.6789);
        q.FieldByName("N9").SetAsFloat(-12345.6789);
        q.FieldByName("TS").SetAsDateTime(stamp);
        q.FieldByName("CH").SetAsString("AB");
        q.FieldByName("VC").SetAsString("Gr\xC3\xBC\xC3\x9F"
                                        "e");
        q.FieldByName("BB").SetAsString(blob);
        q.FieldByName("MM").SetAsString(memo);
    });
    // Row 2 sets only ID, so every other column is NULL and must come back NULL, not empty.
    InsertRow([](TFullQuery& q) { q.FieldByName("ID").SetAsInteger(2); }); // all NULL
    InsertRow([](TFullQuery& q) {
        q.FieldByName("ID").SetAsInteger(3);
        q.FieldByName("SI").SetAsInteger(32767);
        q.FieldByName("NI").SetAsInteger(2147483647);
        q.FieldByName("DP").SetAsFloat(-1e300);
        q.FieldByName("NU").SetAsFloat(0);
        q.FieldByName("N9").SetAsFloat(0.0001);
        q.FieldByName("TS").SetAsDateTime(EncodeDate(1850, 7, 1) - 0.25); // 06:00 before 1899
        q.FieldByName("CH").SetAsString("");
        q.FieldByName("VC").SetAsString("");
        q.FieldByName("BB").SetAsString("");
        q.FieldByName("MM").SetAsString("");
    });

    // The whole round trip: KINDS into a stream and back into KINDS2.
    ReadIntoKinds2(WriteKinds());

    auto first = Row("KINDS2", 1);
    EXPECT_EQ(first->FieldByName("SI").AsInteger(), -32768);
    EXPECT_EQ(first->FieldByName("NI").AsInteger(), -5);
    EXPECT_EQ(first->FieldByName("DP").AsFloat(), 3.25);
    EXPECT_DOUBLE_EQ(first->FieldByName("NU").AsFloat(), 12345.6789);
    EXPECT_DOUBLE_EQ(first->FieldByName("N9").AsFloat(), -12345.6789);
    EXPECT_DOUBLE_EQ(first->FieldByName("TS").AsDateTime(), stamp);
    // CHAR(10) was written without its padding and gets the padding back from the column.
    EXPECT_EQ(first->FieldByName("CH").AsString(), "AB        ");
    EXPECT_EQ(first->FieldByName("VC").AsString(), "Gr\xC3\xBC\xC3\x9F"
                                                   "e");
    EXPECT_EQ(first->FieldByName("BB").AsString(), blob);
    EXPECT_EQ(first->FieldByName("MM").AsString(), memo);

    auto nulls = Row("KINDS2", 2);
    ASSERT_FALSE(nulls->Eof());
    // Field 0 is ID, which is never NULL, so the loop starts at 1.
    for (int i = 1; i < nulls->FieldCount(); ++i)
        EXPECT_TRUE(nulls->Fields(i).IsNull()) << nulls->Fields(i).FieldName;

    auto edges = Row("KINDS2", 3);
    EXPECT_EQ(edges->FieldByName("SI").AsInteger(), 32767);
    EXPECT_EQ(edges->FieldByName("NI").AsInteger(), 2147483647);
    EXPECT_EQ(edges->FieldByName("DP").AsFloat(), -1e300);
    EXPECT_EQ(edges->FieldByName("NU").AsFloat(), 0);
    EXPECT_DOUBLE_EQ(edges->FieldByName("N9").AsFloat(), 0.0001);
    // TS is compared with what KINDS itself stored rather than with the value that was set, so
    // only the stream's round trip is tested.
    EXPECT_DOUBLE_EQ(edges->FieldByName("TS").AsDateTime(),
                     Row("KINDS", 3)->FieldByName("TS").AsDateTime());
    // Empty texts and blobs stay empty, not NULL.
    for (const char* name : {"CH", "VC", "BB", "MM"}) {
        EXPECT_FALSE(edges->FieldByName(name).IsNull()) << name;
        EXPECT_EQ(TrimRight(edges->FieldByName(name).AsString()), "") << name;
    }
}

TEST_F(FieldStreamTest, ValuesOfOtherKindsAreAdaptedToTheirField) {
    struct Case {
        const char* name;
        const char* field;
        std::string stream;
        std::function<void(const TField&)> check;
    };
    const std::string legacy = "Gr\xFC\xDF"
                               "e";
    // Worked cases: a date code carries a day count offset by NativeDateDelta, so NativeDateDelta
    // + 45000 becomes TDateTime 45000. Eight bytes under code 1 read into a fixed-point field as
    // its scaled integer, so 123456 at four decimals gives 12.3456, while a double is converted by
    // value. Single-byte legacy text is turned into UTF-8, and text stops at a zero byte.
    const Case cases[] = {
        {"a day count into a timestamp", "TS",
         StreamValue(SqlDate, 4, Raw<std::int32_t>(NativeDateDelta + 45000)),
         [](const TField& f) { EXPECT_EQ(f.AsDateTime(), 45000.0); }},
        {"a 16-bit integer into a 32-bit field", "NI",
         StreamValue(SqlInteger, 2, Raw<std::int16_t>(-7)),
         [](const TField& f) { EXPECT_EQ(f.AsInteger(), -7); }},
        {"a float into a fixed-point field by value", "N9", StreamValue(SqlDouble, 8, Raw(2.5)),
         [](const TField& f) { EXPECT_EQ(f.AsFloat(), 2.5); }},
        {"fixed-point bytes with code 1 into a fixed-point field", "N9",
         StreamValue(SqlChar, 8, Raw<std::int64_t>(123456)),
         [](const TField& f) { EXPECT_EQ(f.AsFloat(), 12.3456); }},
        {"legacy single-byte text", "VC", StreamValue(SqlChar, 41, legacy),
         [](const TField& f) {
             EXPECT_EQ(f.AsString(), "Gr\xC3\xBC\xC3\x9F"
                                     "e");
         }},
        {"legacy single-byte memo", "MM", StreamValue(SqlChar, 0, legacy),
         [](const TField& f) {
             EXPECT_EQ(f.AsString(), "Gr\xC3\xBC\xC3\x9F"
                                     "e");
         }},
        {"text up to its zero byte", "VC", StreamValue(SqlChar, 41, std::string("ab\0cd", 5)),
         [](const TField& f) { EXPECT_EQ(f.AsString(), "ab"); }},
        {"a text as long as the field", "VC", StreamValue(SqlVarchar, 41, std::string(40, 'v')),
         [](const TField& f) { EXPECT_EQ(f.AsString(), std::string(40, 'v')); }},
        {"an empty text", "VC", StreamValue(SqlChar, 41, ""),
         [](const TField& f) {
             EXPECT_FALSE(f.IsNull());
             EXPECT_EQ(f.AsString(), "");
         }},
        {"NULL", "VC", "\x06\x01\x31", [](const TField& f) { EXPECT_TRUE(f.IsNull()); }},
    };
    auto q = Table("KINDS");
    q->Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q->Insert();
        // VC holds "before", so the NULL and empty cases show that the stream value replaces it.
        q->FieldByName("VC").SetAsString("before");
        TValueReader r(c.stream);
        ReadFieldValue(r, q->FieldByName(c.field));
        // Each read must consume its whole value and nothing more.
        EXPECT_TRUE(r.AtEnd());
        c.check(q->FieldByName(c.field));
        // Cancel drops the inserted row, so each case starts from a fresh one.
        q->Cancel();
    }
}

TEST_F(FieldStreamTest, BadValuesLeaveTheFieldAsItWas) {
    struct Case {
        const char* name;
        const char* field;
        std::string stream;
        const char* error;
    };
    const std::string full = StreamValue(SqlInteger, 4, Raw<std::int32_t>(40000));
    // Worked cases: "02 FF" is a length of -1 as one signed byte. Six legacy 0xFC bytes each
    // become two UTF-8 bytes, so 12 > 10. Nine code-1 bytes exceed N9's eight native bytes. A
    // short stream fails with "Stream read error" and a malformed one with "Invalid property
    // value".
    const Case cases[] = {
        {"empty stream", "NI", "", "Stream read error"},
        {"marker only", "NI", "\x06\x01\x30", "Stream read error"},
        {"value cut short", "NI", full.substr(0, full.size() - 1), "Stream read error"},
        {"marker of two characters", "NI", "\x06\x02\x31\x31", "Invalid property value"},
        {"text where the code belongs", "NI", "\x06\x01\x30\x06\x01\x34", "Invalid property value"},
        {"negative length", "NI", "\x06\x01\x30\x02\x04\x02\x04\x02\xFF", "Invalid property value"},
        {"length beyond the stream", "NI",
         "\x06\x01\x30\x02\x04\x02\x04\x04\xFF\xFF\xFF\x7F" + std::string(4, '\0'),
         "Stream read error"},
        {"bytes that are no text", "VC", StreamValue(SqlChar, 41, "\x81"),
         "Invalid property value"},
        {"a text one byte longer than the field", "VC",
         StreamValue(SqlVarchar, 41, std::string(41, 'v')),
         "Value of field VC is too long: 41 > 40"},
        {"a code longer than CHAR(10)", "CH", StreamValue(SqlChar, 11, "ABCDEFGHIJK"),
         "Value of field CH is too long: 11 > 10"},
        {"legacy text growing past the field", "CH",
         StreamValue(SqlChar, 11, "\xFC\xFC\xFC\xFC\xFC\xFC"),
         "Value of field CH is too long: 12 > 10"},
        {"code-1 bytes longer than a fixed-point field", "N9",
         StreamValue(SqlChar, 8, std::string(9, '\x01')), "Value of field N9 is too long: 9 > 8"},
    };
    auto q = Table("KINDS");
    q->Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q->Insert();
        q->FieldByName(c.field).SetAsString("7");
        TValueReader r(c.stream);
        try {
            ReadFieldValue(r, q->FieldByName(c.field));
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // Every failure must leave the "7" set before the read.
        EXPECT_EQ(q->FieldByName(c.field).AsString(), "7");
        q->Cancel();
    }
}

TEST_F(FieldStreamTest, FreePascalValuesReadIntoFields) {
    const std::string stream = test::ReadFixture("data/fpc_field_values.bin");
    ASSERT_FALSE(stream.empty());
    auto q = Table("KINDS");
    q->Open();
    q->Insert();
    TValueReader r(stream);
    // NULL, smallint, integer, double, date, time, timestamp, CHAR, legacy text, blob, BCD.
    const char* targets[] = {"VC", "SI", "NI", "DP", "TS", nullptr, "TS", "CH", "VC", "BB", "N9"};
    // seen records each value as text, "NULL" for a NULL field, and dates appear in the dd.mm.yyyy
    // form that AsString gives.
    std::vector<std::string> seen;
    for (const char* name : targets) {
        if (!name) { // no TIME column in dialect 1: read into a buffer instead
            TTypeTranspher t;
            ReadTransferValue(r, t);
            seen.push_back(t.GetAsString());
            continue;
        }
        TField& f = q->FieldByName(name);
        ReadFieldValue(r, f);
        seen.push_back(f.IsNull() ? "NULL" : f.AsString());
    }
    // All eleven values are consumed with nothing left over.
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(seen, (std::vector<std::string>{"NULL", "-5", "40000", "12.5", "15.03.2023",
                                              "12:34:56", "15.03.2023 12:00:00", "AB",
                                              "Gr\xC3\xBC\xC3\x9F"
                                              "e",
                                              std::string("\0a\0b\xFF", 5), "12.3456"}));
}

TEST(TypeTranspherTest, FreePascalValuesReadIntoBuffers) {
    const std::string stream = test::ReadFixture("data/fpc_field_values.bin");
    ASSERT_FALSE(stream.empty());
    TValueReader r(stream);
    // The same eleven values are read into TField16 buffers. Index 1 holds only two bytes under
    // code 4, and index 6 keeps the 16 timestamp bytes as read, which GetAsDateTime turns into
    // 45000.5.
    std::vector<TField16> values(11);
    for (TField16& v : values)
        ReadTransferValue(r, v);
    EXPECT_TRUE(r.AtEnd());
    EXPECT_TRUE(values[0].IsNull());
    EXPECT_EQ(values[1].GetAsInteger(), -5); // two bytes under code 4
    EXPECT_EQ(values[2].GetAsInteger(), 40000);
    EXPECT_EQ(values[3].GetAsFloat(), 12.5);
    EXPECT_EQ(values[4].GetAsDate(), 45000.0);
    EXPECT_DOUBLE_EQ(values[5].GetAsTime(), EncodeTime(12, 34, 56, 789));
    EXPECT_EQ(values[6].SQLType, SqlTimestamp);
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(values[6].Data.data()),
                                   static_cast<std::size_t>(values[6].DataLength))),
              Hex(TimestampBytes(2023, 3, 15, 12, 0, 0, 0)));
    EXPECT_EQ(values[6].GetAsDateTime(), 45000.5);
    EXPECT_EQ(values[7].GetAsString(), "AB");
    EXPECT_EQ(values[8].GetAsString(), "Gr\xC3\xBC\xC3\x9F"
                                       "e");
    EXPECT_EQ(values[9].DataLength, 5);
    EXPECT_EQ(values[9].GetAsString(), ""); // text up to the first zero byte
    // Fixed-point bytes under code 1 stay the 8 native bytes.
    EXPECT_EQ(values[10].DataLength, 8);
    std::int64_t bcd = 0;
    std::memcpy(&bcd, values[10].Data.data(), 8);
    EXPECT_EQ(bcd, 123456);
}

TEST(TypeTranspherTest, ABufferHoldsTheValueAndAClosingZero) {
    TTypeTranspher t;
    EXPECT_EQ(t.SQLType, 0);
    EXPECT_TRUE(t.IsNull());
    const std::string stream = StreamValue(SqlVarchar, 41, "abc") + "\x06\x01\x31";
    TValueReader r(stream);
    // A three-byte VARCHAR leaves Capacity at 4: the value plus a closing zero.
    ReadTransferValue(r, t);
    EXPECT_EQ(t.SQLType, SqlVarchar);
    EXPECT_EQ(t.DataLength, 3);
    EXPECT_EQ(t.Capacity, 4);
    ASSERT_EQ(t.Data.size(), 4u);
    EXPECT_EQ(t.Data[3], 0);
    ReadTransferValue(r, t);
    // A NULL read clears the value, and the getters then give empty text and zeros.
    EXPECT_TRUE(t.IsNull());
    EXPECT_EQ(t.GetAsString(), "");
    EXPECT_EQ(t.GetAsInteger(), 0);
    EXPECT_EQ(t.GetAsFloat(), 0);

    // A shorter value reuses the buffer, zero-filled.
    t.SetLength(2);
    // SetLength(2) keeps the capacity and zero-fills all four bytes, so growing back to 4 needs no
    // new buffer.
    EXPECT_EQ(t.Capacity, 4);
    EXPECT_EQ(t.Data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    t.SetLength(4);
    EXPECT_EQ(t.Capacity, 4);
    EXPECT_EQ(t.Data.size(), 4u);
}

TEST(TypeTranspherTest, BadValuesLeaveTheBufferAsItWas) {
    const std::string timestamp = StreamValue(SqlTimestamp, 8, Raw(1.0e12));
    // Each stream fails part way: empty, cut after the code, a timestamp cut two bytes short, a
    // timestamp of only four bytes, and a negative length. The buffer is preset to "keep" to show
    // that each failure leaves it unchanged.
    const std::string cases[] = {
        "",
        "\x06\x01\x30\x02\x04",
        timestamp.substr(0, timestamp.size() - 2),
        StreamValue(SqlTimestamp, 8, Raw<std::int32_t>(5)), // a timestamp of four bytes
        "\x06\x01\x30\x02\x04\x02\x04\x02\xFE",             // negative length
    };
    for (const std::string& stream : cases) {
        TTypeTranspher t = Transpher(SqlVarchar, "keep");
        TValueReader r(stream);
        EXPECT_THROW(ReadTransferValue(r, t), EReadError) << Hex(stream);
        EXPECT_EQ(t.GetAsString(), "keep");
        EXPECT_EQ(t.SQLType, SqlVarchar);
    }
}

TEST(TypeTranspherTest, GetAsStringByCode) {
    struct Case {
        const char* name;
        int code;
        std::string bytes;
        std::string text;
    };
    // Integers are read from one, two or four bytes and sign-extended ("\xFF" gives -1, no bytes
    // give 0). The millisecond time 45296789 is 43200000 + 2040000 + 56000 + 789, shown as
    // 12:34:56 without the milliseconds. Three 16-bit parts also form a time. Long binary reads as
    // "BINARY", while binary and unknown codes read as "unknown".
    const Case cases[] = {
        {"char", SqlChar, "AB", "AB"},
        {"varchar in the legacy code page", SqlVarchar,
         "Gr\xFC\xDF"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"numeric as text", SqlNumeric, "12.50", "12.50"},
        {"long text", SqlLongVarchar, "memo", "memo"},
        {"smallint under code 4", SqlInteger, Raw<std::int16_t>(-2), "-2"},
        {"integer", SqlInteger, Raw<std::int32_t>(-40000), "-40000"},
        {"smallint code", SqlSmallint, Raw<std::int16_t>(32767), "32767"},
        {"one byte", SqlInteger, "\xFF", "-1"},
        {"no bytes", SqlInteger, "", "0"},
        {"double", SqlDouble, Raw(0.1), "0.1"},
        {"float code", SqlFloat, Raw(1e20), "1E20"},
        {"real", SqlReal, Raw(0.5f), "0.5"},
        {"date", SqlDate, Raw<std::int32_t>(NativeDateDelta + 45000), "15.03.2023"},
        {"time as milliseconds", SqlTime, Raw<std::int32_t>(45296789), "12:34:56"},
        {"time as fields", SqlTime,
         Raw<std::uint16_t>(23) + Raw<std::uint16_t>(5) + Raw<std::uint16_t>(9), "23:05:09"},
        {"timestamp", SqlTimestamp, TimestampBytes(2024, 2, 29, 7, 8, 9, 0), "29.02.2024 07:08:09"},
        {"bit", SqlBit, "\x01", "1"},
        {"tinyint", SqlTinyint, "A", "A"},
        {"long binary", SqlLongVarBinary, std::string("\0\1", 2), "BINARY"},
        {"binary", SqlBinary, "x", "unknown"},
        {"unknown code", 99, "x", "unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Transpher(c.code, c.bytes).GetAsString(), c.text) << c.name;
}

TEST(TypeTranspherTest, GetAsFloatDropsTrailingZerosAfterThePoint) {
    struct Case {
        std::string text;
        double value;
    };
    // Text is read as a number after dropping trailing zeros after the point, exponent forms
    // included. Text that is not a number, or is empty, makes GetAsFloat throw EConvertError,
    // while GetAsInteger gives 0 for empty text and accepts a leading blank.
    const Case cases[] = {
        {"12.500", 12.5},   {"3.000", 3},         {"3.", 3}, {"100", 100}, {"-0.250", -0.25},
        {"1.5E20", 1.5e20}, {"2.0E-10", 2.0e-10}, {"0", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Transpher(SqlChar, c.text).GetAsFloat(), c.value) << c.text;
    EXPECT_EQ(Transpher(SqlInteger, Raw<std::int16_t>(-3)).GetAsFloat(), -3);
    EXPECT_EQ(Transpher(SqlDouble, Raw(1.25)).GetAsFloat(), 1.25);
    EXPECT_THROW(Transpher(SqlChar, "abc").GetAsFloat(), EConvertError);
    EXPECT_THROW(Transpher(SqlChar, "").GetAsFloat(), EConvertError);
    EXPECT_EQ(Transpher(SqlChar, "").GetAsInteger(), 0);
    EXPECT_EQ(Transpher(SqlChar, " 42").GetAsInteger(), 42);
    EXPECT_THROW(Transpher(SqlChar, "4x").GetAsInteger(), EConvertError);
}

TEST(TypeTranspherTest, DatesAndTimesByCode) {
    struct Case {
        const char* name;
        int code;
        std::string bytes;
        TDateTime date, time, dateTime;
    };
    const TDateTime day = EncodeDate(2023, 3, 15);
    // Day counts lose NativeDateDelta, and the 32-bit extremes keep their exact count without
    // wrapping. A timestamp fraction below 1000 is taken as milliseconds (5, 999), while larger
    // ones come down to their leading three digits: 1000 gives 100 and 123456789 gives 123. A
    // two-byte time and a text code give 0.
    const Case cases[] = {
        {"date", SqlDate, Raw<std::int32_t>(NativeDateDelta + 45000), day, 0, day},
        {"date of 30.12.1899", SqlDate, Raw<std::int32_t>(NativeDateDelta), 0, 0, 0},
        // Day counts a date cannot hold still read as their number of days, nothing wrapped.
        {"lowest day count", SqlDate, Raw<std::int32_t>(INT32_MIN), -2147483648.0 - NativeDateDelta,
         0, -2147483648.0 - NativeDateDelta},
        {"highest day count", SqlDate, Raw<std::int32_t>(INT32_MAX), 2147483647.0 - NativeDateDelta,
         0, 2147483647.0 - NativeDateDelta},
        {"time as milliseconds", SqlTime, Raw<std::int32_t>(45296789), 0, 45296789 / MSecsPerDay,
         45296789 / MSecsPerDay},
        {"time as fields", SqlTime,
         Raw<std::uint16_t>(12) + Raw<std::uint16_t>(34) + Raw<std::uint16_t>(56), 0,
         EncodeTime(12, 34, 56, 0), EncodeTime(12, 34, 56, 0)},
        {"time of two bytes", SqlTime, Raw<std::uint16_t>(12), 0, 0, 0},
        {"fraction of billionths", SqlTimestamp, TimestampBytes(2023, 3, 15, 1, 2, 3, 123456789), 0,
         0, day + EncodeTime(1, 2, 3, 123)},
        {"fraction of 5", SqlTimestamp, TimestampBytes(2023, 3, 15, 1, 2, 3, 5), 0, 0,
         day + EncodeTime(1, 2, 3, 5)},
        {"fraction of 999", SqlTimestamp, TimestampBytes(2023, 3, 15, 1, 2, 3, 999), 0, 0,
         day + EncodeTime(1, 2, 3, 999)},
        {"fraction of 1000", SqlTimestamp, TimestampBytes(2023, 3, 15, 1, 2, 3, 1000), 0, 0,
         day + EncodeTime(1, 2, 3, 100)},
        {"text", SqlChar, "15.03.2023", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const TTypeTranspher t = Transpher(c.code, c.bytes);
        EXPECT_DOUBLE_EQ(t.GetAsDate(), c.date) << c.name;
        EXPECT_DOUBLE_EQ(t.GetAsTime(), c.time) << c.name;
        EXPECT_DOUBLE_EQ(t.GetAsDateTime(), c.dateTime) << c.name;
    }
    // With a date code but no bytes, the buffer is NULL and gives 0.
    TTypeTranspher null;
    null.SQLType = SqlDate;
    EXPECT_EQ(null.GetAsDateTime(), 0);
}

TEST(TypeTranspherTest, ADateOfAnyDayCountReadFromAStream) {
    // Thirteen bytes: one date value whose day count lies near the lowest 32-bit number.
    const std::string bytes = StreamValue(SqlDate, 0, Raw<std::int32_t>(-2147443648));
    // Three bytes for the '0' marker item, two each for code, size and length, and four for the
    // day count; a size of 0 is accepted.
    ASSERT_EQ(bytes.size(), 13u);
    TValueReader reader(bytes);
    TTypeTranspher value;
    ReadTransferValue(reader, value);
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_DOUBLE_EQ(value.GetAsDate(), -2147443648.0 - NativeDateDelta);
    EXPECT_DOUBLE_EQ(value.GetAsDateTime(), -2147443648.0 - NativeDateDelta);
    EXPECT_FALSE(value.GetAsString().empty());
}

TEST(FieldStreamItemsTest, StringListsAndCharacters) {
    TStringList list;
    list.Add("stale");
    // The list mixes three text item forms, and each reads back as UTF-8; reading replaces the
    // stale entry.
    const std::string stream(
        "\x01\x06\x02ID\x14\x02\x00\x00\x00\xC3\xBC\x12\x01\x00\x00\x00\x41\x00\x00", 20);
    TValueReader r(stream);
    ReadStringList(r, list);
    EXPECT_TRUE(r.AtEnd());
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[0], "ID");
    EXPECT_EQ(list[1], "\xC3\xBC");
    EXPECT_EQ(list[2], "A");

    // Every prefix of the stream, from empty to one byte short, must throw and leave the three
    // names read above, so a list is stored only once it is complete.
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        TValueReader part(std::string_view(stream).substr(0, cut));
        EXPECT_THROW(ReadStringList(part, list), EReadError) << cut;
        EXPECT_EQ(list.Count(), 3) << cut;
    }
    // A stream that does not open with the list's tag is rejected.
    TValueReader wrong("\x02\x01");
    EXPECT_THROW(ReadStringList(wrong, list), EReadError);

    // A character item holds one byte. An empty one reads as '\0', and a two-byte one throws.
    TValueReader chars(std::string_view("\x06\x01Z\x06\x00\x06\x02YZ", 8));
    EXPECT_EQ(ReadChar(chars), 'Z');
    EXPECT_EQ(ReadChar(chars), '\0');
    EXPECT_THROW(ReadChar(chars), EReadError);
}

} // namespace
} // namespace eqir
