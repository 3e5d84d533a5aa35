/*
 * Checks the tagged binary value stream. TValueWriter appends each value as a one-byte tag and its
 * payload, choosing the narrowest integer width and the short or long string form; Release hands
 * back the bytes and empties the writer. TValueReader walks such bytes from a position, reads or
 * skips values and gives every string kind back as UTF-8. The tests compare written bytes with
 * expected hex, read back what was written, read a fixture file made by another writer, and feed
 * truncated or malformed input that must raise EReadError.
 */
#include "platform/value_stream.h"

#include "platform/encoding.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

namespace eqir {
namespace {

// Formats bytes as uppercase two-digit hex separated by single spaces, the form the expected
// strings use, so a mismatch prints readably.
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

// Builds a byte string from small integers so that values above 127 can be listed without escapes;
// each one is cast to char and keeps its low eight bits.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// The file is opened in binary mode so no line-end conversion alters the bytes. A missing file
// yields an empty string, which the fixture test checks for before reading.
std::string ReadFixture(const std::string& name) {
    std::ifstream in(std::string(EQIR_FIXTURES_DIR) + "/value_stream/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct WriteCase {
    const char* name;
    std::function<void(TValueWriter&)> write;
    const char* hex;
};

TEST(ValueWriter, WritesTheExactBytesOfEachKind) {
    // Integers take the narrowest signed width that holds them, written little-endian after the
    // tag: 127 fits one byte, 128 needs two, and -129 is 0xFF7F in 16 bits, written 7F FF.
    // Extended floats take ten bytes: a 64-bit mantissa with its top bit set, then a 15-bit
    // exponent biased by 16383 together with the sign. So 1.0 ends in 80 FF 3F, and -2.5, which is
    // 1.25 times 2, ends in A0 00 C0.
    const WriteCase cases[] = {
        {"int8 -1", [](TValueWriter& w) { w.WriteInteger(-1); }, "02 FF"},
        {"int8 127", [](TValueWriter& w) { w.WriteInteger(127); }, "02 7F"},
        {"int16 128", [](TValueWriter& w) { w.WriteInteger(128); }, "03 80 00"},
        {"int16 -129", [](TValueWriter& w) { w.WriteInteger(-129); }, "03 7F FF"},
        {"int32 40000", [](TValueWriter& w) { w.WriteInteger(40000); }, "04 40 9C 00 00"},
        {"int32 -32769", [](TValueWriter& w) { w.WriteInteger(-32769); }, "04 FF 7F FF FF"},
        {"int64 2^31", [](TValueWriter& w) { w.WriteInteger(2147483648LL); },
         "13 00 00 00 80 00 00 00 00"},
        {"true", [](TValueWriter& w) { w.WriteBoolean(true); }, "09"},
        {"false", [](TValueWriter& w) { w.WriteBoolean(false); }, "08"},
        {"list", [](TValueWriter& w) { w.WriteListBegin(), w.WriteListEnd(); }, "01 00"},
        {"nil", [](TValueWriter& w) { w.WriteNil(); }, "0D"},
        {"signature", [](TValueWriter& w) { w.WriteString("MLstream"); },
         "06 08 4D 4C 73 74 72 65 61 6D"},
        {"empty string", [](TValueWriter& w) { w.WriteString(""); }, "06 00"},
        {"non-ASCII as UTF-8", [](TValueWriter& w) { w.WriteString("\xC3\xA4"); },
         "14 02 00 00 00 C3 A4"},
        {"short string of UTF-8 bytes", [](TValueWriter& w) { w.WriteStr("\xC3\xA4"); },
         "06 02 C3 A4"},
        {"wide string",
         [](TValueWriter& w) {
             // The count written after the tag is 2, the number of UTF-16 units, and each unit
             // follows as two little-endian bytes.
             w.WriteWideString("\xD0\x9F"
                               "a");
         },
         "12 02 00 00 00 1F 04 61 00"},
        {"binary", [](TValueWriter& w) { w.WriteBinary(std::string("\0\1", 2)); },
         "0A 02 00 00 00 00 01"},
        {"extended 1", [](TValueWriter& w) { w.WriteFloat(1.0); },
         "05 00 00 00 00 00 00 00 80 FF 3F"},
        {"extended -2.5", [](TValueWriter& w) { w.WriteFloat(-2.5); },
         "05 00 00 00 00 00 00 00 A0 00 C0"},
        {"extended 0", [](TValueWriter& w) { w.WriteFloat(0.0); },
         "05 00 00 00 00 00 00 00 00 00 00"},
        {"variant null", [](TValueWriter& w) { w.WriteVariant(Variant::Null()); }, "00"},
        {"variant unassigned", [](TValueWriter& w) { w.WriteVariant(Variant()); }, "0D"},
        {"variant date", [](TValueWriter& w) { w.WriteVariant(Variant::FromDateTime(1.5)); },
         "11 00 00 00 00 00 00 F8 3F"},
    };
    for (const auto& c : cases) {
        TValueWriter writer;
        c.write(writer);
        EXPECT_EQ(Hex(writer.Bytes()), c.hex) << c.name;
    }
}

// 255 bytes still fit the short form with its one-byte length; at 256 the long form, tag 0C with a
// four-byte length, is used. Release must empty the writer, since the second size counts only the
// second string.
TEST(ValueWriter, ChoosesShortOrLongStringByLength) {
    TValueWriter writer;
    writer.WriteString(std::string(255, 'a'));
    EXPECT_EQ(writer.Bytes().size(), 2u + 255u);
    EXPECT_EQ(Hex(writer.Bytes().substr(0, 2)), "06 FF");
    writer.Release();
    writer.WriteString(std::string(256, 'a'));
    EXPECT_EQ(writer.Bytes().size(), 5u + 256u);
    EXPECT_EQ(Hex(writer.Bytes().substr(0, 5)), "0C 00 01 00 00");
}

TEST(ValueStream, IntegersAndFloatsSurviveARoundTrip) {
    const std::int64_t integers[] = {0,      -128,      127,       -32768,    32767,    65535,
                                     -65536, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX};
    const double floats[] = {0.0, -0.0,    1.5,     -1e300,   1e-310, M_PI,
                             0.1, DBL_MAX, DBL_MIN, 4.9e-324, -7.25};
    TValueWriter writer;
    for (auto v : integers)
        writer.WriteInteger(v);
    for (auto v : floats)
        writer.WriteFloat(v);
    const std::string bytes = writer.Release();
    TValueReader reader(bytes);
    for (auto v : integers)
        EXPECT_EQ(reader.ReadInt64(), v);
    // Negative zero and subnormals such as 1e-310 and 4.9e-324 must come back exactly. The sign
    // bit is checked separately because -0.0 compares equal to 0.0.
    for (auto v : floats) {
        const double read = reader.ReadFloat();
        EXPECT_EQ(read, v);
        EXPECT_EQ(std::signbit(read), std::signbit(v)) << v;
    }
    EXPECT_TRUE(reader.AtEnd());
}

TEST(ValueStream, ExtendedInfinitiesAndNaNAreKept) {
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity keeps the all-ones exponent 7FFF, with only the integer bit of the mantissa set.
    EXPECT_EQ(
        Hex(std::string_view(reinterpret_cast<const char*>(DoubleToExtended(inf).data()), 10)),
        "00 00 00 00 00 00 00 80 FF 7F");
    EXPECT_EQ(ExtendedToDouble(DoubleToExtended(-inf).data()), -inf);
    EXPECT_TRUE(std::isnan(ExtendedToDouble(DoubleToExtended(NAN).data())));
    // Extended values beyond the range of a double become infinity or zero.
    const std::string huge = Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0x7F});
    // Exponent 7FFE is the largest finite one in extended form but lies far above a double's
    // range.
    EXPECT_EQ(ExtendedToDouble(reinterpret_cast<const std::uint8_t*>(huge.data())), inf);
    // Exponent 0001 with the sign bit set lies far below the smallest double subnormal, so the
    // result is zero with the sign kept, which signbit then checks.
    const std::string tiny = Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0x01, 0x80});
    const double tinyValue = ExtendedToDouble(reinterpret_cast<const std::uint8_t*>(tiny.data()));
    EXPECT_EQ(tinyValue, 0.0);
    EXPECT_TRUE(std::signbit(tinyValue));
}

TEST(ValueReader, ReadsEachStringKindAsUtf8) {
    // Short strings whose bytes are not valid UTF-8 are read as bytes of this code page, so it is
    // set before reading. A short string that already holds UTF-8 passes through unchanged.
    SetLegacyCodePage("WINDOWS-1252");
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"short ASCII", Bytes({6, 2, 'o', 'k'}), "ok"},
        {"short legacy bytes", Bytes({6, 2, 0xFC, 0xDF}), "\xC3\xBC\xC3\x9F"},
        {"short string holding UTF-8", Bytes({6, 2, 0xC3, 0xA4}), "\xC3\xA4"},
        {"long", Bytes({12, 3, 0, 0, 0, 'a', 'b', 'c'}), "abc"},
        {"UTF-8", Bytes({20, 2, 0, 0, 0, 0xC3, 0xA4}), "\xC3\xA4"},
        {"UTF-16", Bytes({18, 2, 0, 0, 0, 0x1F, 0x04, 'a', 0}),
         "\xD0\x9F"
         "a"},
        {"UTF-16 surrogate pair", Bytes({18, 2, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE}),
         "\xF0\x9F\x98\x80"},
        {"empty UTF-16", Bytes({18, 0, 0, 0, 0}), ""},
    };
    for (const auto& c : cases) {
        TValueReader reader(c.bytes);
        EXPECT_EQ(reader.ReadString(), c.text) << c.name;
        EXPECT_TRUE(reader.AtEnd()) << c.name;
    }
}

TEST(ValueReader, ReadsWhatFreePascalsWriterWrote) {
    SetLegacyCodePage("WINDOWS-1252");
    const std::string bytes = ReadFixture("values.bin");
    ASSERT_FALSE(bytes.empty());
    TValueReader reader(bytes);
    reader.ReadListBegin();
    EXPECT_EQ(reader.ReadInteger(), -2);
    EXPECT_EQ(reader.ReadInteger(), 127);
    EXPECT_EQ(reader.ReadInteger(), 128);
    EXPECT_EQ(reader.ReadInteger(), -32769);
    EXPECT_EQ(reader.ReadInt64(), 5000000000LL);
    EXPECT_EQ(reader.ReadInt64(), INT64_MIN);
    // After the six integers EndOfList reports the end without consuming it; ReadListEnd then
    // steps past.
    EXPECT_TRUE(reader.EndOfList());
    reader.ReadListEnd();
    EXPECT_EQ(reader.ReadFloat(), M_PI);
    EXPECT_EQ(reader.ReadFloat(), 0.1);
    EXPECT_EQ(reader.ReadFloat(), -1.5e300);
    EXPECT_EQ(reader.ReadFloat(), 0.0);
    EXPECT_EQ(reader.ReadFloat(), 1e-310);
    EXPECT_TRUE(reader.ReadBoolean());
    EXPECT_FALSE(reader.ReadBoolean());
    EXPECT_EQ(reader.ReadString(), "MLstream");
    EXPECT_EQ(reader.ReadString(), std::string(300, 'x'));
    EXPECT_EQ(reader.ReadString(), "Gr\xC3\xBC\xC3\x9F"
                                   "e");
    EXPECT_EQ(reader.ReadString(), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
    EXPECT_EQ(reader.ReadString(), "\xF0\x9F\x98\x80");
    EXPECT_TRUE(reader.AtEnd());

    // Our writer gives the same bytes for the integers and floats.
    TValueWriter writer;
    writer.WriteListBegin();
    for (std::int64_t v : {std::int64_t{-2}, std::int64_t{127}, std::int64_t{128},
                           std::int64_t{-32769}, std::int64_t{5000000000}, INT64_MIN})
        writer.WriteInteger(v);
    writer.WriteListEnd();
    for (double v : {M_PI, 0.1, -1.5e300, 0.0})
        writer.WriteFloat(v);
    const std::string ours = writer.Release();
    // Pi, 0.1 and 1.5e300 carry more bits in the extended original; compare the exact ones.
    EXPECT_EQ(Hex(ours.substr(0, 32)), Hex(bytes.substr(0, 32)));
    // The first 32 bytes are the list: 1 for its start, 2+2+3+5+9+9 for the integers and 1 for its
    // end. Each float then takes 11 bytes, so the zero, fourth of them, starts at 32 + 3*11 = 65.
    EXPECT_EQ(Hex(ours.substr(65, 11)), Hex(bytes.substr(65, 11)));
}

// ReadBoolean advances one byte whatever the tag and reports true only for tag 9.
TEST(ValueReader, BooleanTakesOneByteAndCountsOtherTagsAsFalse) {
    const std::string bytes = Bytes({9, 8, 2, 6});
    TValueReader reader(bytes);
    EXPECT_TRUE(reader.ReadBoolean());
    EXPECT_FALSE(reader.ReadBoolean());
    EXPECT_FALSE(reader.ReadBoolean()); // the integer tag, consumed alone
    EXPECT_EQ(reader.Position(), 3u);
}

TEST(ValueReader, SkipsNestedListsOfEveryKindWithoutRecursion) {
    TValueWriter writer;
    writer.WriteListBegin();
    writer.WriteInteger(5000000000LL);
    writer.WriteFloat(2.5);
    writer.WriteString(std::string(300, 'y'));
    writer.WriteUTF8Str("\xC3\xA4");
    writer.WriteWideString("ab");
    writer.WriteBinary("xyz");
    writer.WriteListBegin();
    writer.WriteBoolean(true);
    writer.WriteNil();
    writer.WriteListEnd();
    writer.WriteVariant(Variant::FromDateTime(2.0));
    writer.WriteListEnd();
    writer.WriteInteger(7);
    std::string bytes = writer.Release();
    TValueReader reader(bytes);
    // One SkipValue passes over the whole outer list, including the nested list and a value of
    // each kind, so the next read finds the trailing 7.
    reader.SkipValue();
    EXPECT_EQ(reader.ReadInteger(), 7);

    // A hundred thousand nested lists cost no stack.
    std::string deep(100000, '\x01');
    // Tag 1 opens a list and tag 0 closes one, as the empty-list case writes 01 00, so this is a
    // single value nested 100000 deep.
    deep.append(100000, '\x00');
    TValueReader deepReader(deep);
    deepReader.SkipValue();
    EXPECT_TRUE(deepReader.AtEnd());
}

TEST(ValueReader, VariantsSurviveARoundTrip) {
    const Variant values[] = {Variant(),
                              Variant::Null(),
                              Variant(true),
                              Variant(-5),
                              Variant(std::int64_t{1} << 40),
                              Variant(2.25),
                              Variant::FromDateTime(45000.5),
                              Variant("text"),
                              Variant("\xC3\xA4")};
    TValueWriter writer;
    for (const auto& v : values)
        writer.WriteVariant(v);
    const std::string bytes = writer.Release();
    TValueReader reader(bytes);
    for (const auto& v : values) {
        const Variant read = reader.ReadVariant();
        // Kind is compared as well as equality, so a null coming back as unassigned, or a date as
        // a plain float, fails even if the values compare equal.
        EXPECT_EQ(read.Kind(), v.Kind()) << v.AsString();
        EXPECT_TRUE(read == v) << v.AsString();
    }
    // An array variant has no stream form and is refused with EVariantError rather than written.
    EXPECT_THROW(writer.WriteVariant(Variant::Array({Variant(1)})), EVariantError);
}

TEST(ValueReader, EveryTruncationOfAValidStreamRaisesReadError) {
    TValueWriter writer;
    writer.WriteListBegin();
    writer.WriteInteger(300);
    writer.WriteInteger(70000);
    writer.WriteInteger(5000000000LL);
    writer.WriteFloat(1.25);
    writer.WriteString("short");
    writer.WriteString(std::string(260, 'z'));
    writer.WriteUTF8Str("\xC3\xA4");
    writer.WriteWideString("wide");
    writer.WriteBinary("bin");
    writer.WriteListEnd();
    const std::string full = writer.Release();
    auto readAll = [](TValueReader& reader) {
        reader.ReadListBegin();
        reader.ReadInteger();
        reader.ReadInteger();
        reader.ReadInt64();
        reader.ReadFloat();
        reader.ReadString();
        reader.ReadString();
        reader.ReadString();
        reader.ReadString();
        reader.ReadBinary();
        reader.ReadListEnd();
    };
    {
        TValueReader reader(full);
        readAll(reader);
        EXPECT_TRUE(reader.AtEnd());
    }
    // Every proper prefix, from empty up to one byte short, must raise EReadError, both when it is
    // read value by value and when it is skipped as one list, rather than give back a partial
    // value.
    for (std::size_t size = 0; size < full.size(); ++size) {
        const std::string cut = full.substr(0, size);
        TValueReader reader(cut);
        EXPECT_THROW(readAll(reader), EReadError) << "cut at " << size;
        TValueReader skipper(cut);
        EXPECT_THROW(skipper.SkipValue(), EReadError) << "cut at " << size;
    }
}

TEST(ValueReader, RefusesHostileLengthsAndWrongTags) {
    struct Case {
        const char* name;
        std::string bytes;
        std::function<void(TValueReader&)> read;
    };
    // A length larger than the bytes left must raise EReadError, whether it is near 2^31 or just
    // one unit over. A wide count is in UTF-16 units, so 2 units need 4 bytes where only 3 are
    // present, and the binary length bytes 00 00 01 00 give 65536. ReadInteger refuses the 64-bit
    // tag even when its value is zero.
    const Case cases[] = {
        {"long string length 2^31-1", Bytes({12, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}),
         [](TValueReader& r) { r.ReadString(); }},
        {"long string length 2^32-1", Bytes({12, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}),
         [](TValueReader& r) { r.ReadString(); }},
        {"UTF-8 length beyond the end", Bytes({20, 5, 0, 0, 0, 'a'}),
         [](TValueReader& r) { r.ReadString(); }},
        {"wide count 2^31", Bytes({18, 0, 0, 0, 0x80, 'a', 0}),
         [](TValueReader& r) { r.ReadString(); }},
        {"wide count one unit too many", Bytes({18, 2, 0, 0, 0, 'a', 0, 'b'}),
         [](TValueReader& r) { r.ReadString(); }},
        {"binary length beyond the end", Bytes({10, 0, 0, 1, 0}),
         [](TValueReader& r) { r.ReadBinary(); }},
        {"skipped long string beyond the end", Bytes({12, 9, 0, 0, 0}),
         [](TValueReader& r) { r.SkipValue(); }},
        {"integer expected, string found", Bytes({6, 1, 'a'}),
         [](TValueReader& r) { r.ReadInteger(); }},
        {"32-bit integer expected, 64-bit found", Bytes({19, 0, 0, 0, 0, 0, 0, 0, 0}),
         [](TValueReader& r) { r.ReadInteger(); }},
        {"string expected, integer found", Bytes({2, 1}), [](TValueReader& r) { r.ReadString(); }},
        {"list end expected", Bytes({2, 1}), [](TValueReader& r) { r.ReadListEnd(); }},
        {"unknown tag skipped", Bytes({99}), [](TValueReader& r) { r.SkipValue(); }},
        {"nothing left", "", [](TValueReader& r) { r.NextValue(); }},
        {"legacy byte the code page lacks", Bytes({6, 1, 0x81}),
         [](TValueReader& r) { r.ReadString(); }},
    };
    // The last case relies on this code page, in which 0x81 has no character.
    SetLegacyCodePage("WINDOWS-1252");
    for (const auto& c : cases) {
        TValueReader reader(c.bytes);
        EXPECT_THROW(c.read(reader), EReadError) << c.name;
    }
}

} // namespace
} // namespace eqir
