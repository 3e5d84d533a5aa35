/*
 * Moves field values through a value stream and into transfer buffers. WriteFieldValue writes each
 * value as a flag character ('1' for null, '0' otherwise), an SQL type code, the field's data
 * size, a byte count and the raw bytes. ReadFieldValue and ReadTransferValue both parse that
 * layout through ReadStreamValue. Non-text values travel as native buffers in the host's byte
 * order, built by NativeBuffer and read by NativeBufferValue, with dates as day counts and times
 * as milliseconds of the day. ReadFieldValue converts a stream value to the target field's type;
 * ReadTransferValue stores the bytes in a TTypeTranspher, whose getters interpret them by SQL type
 * code.
 */
#include "data/field_stream.h"

#include "data/local_query.h"
#include "platform/encoding.h"
#include "platform/sysutils.h"

#include <cmath>
#include <cstring>

namespace eqir {

namespace {

// Milliseconds per day as an integer, for exact division and remainder on millisecond counts.
constexpr std::int64_t MSecsPerDayInt = 86400000;
/// Native day count of 9999-12-31, the last day a date can hold.
constexpr std::int64_t MaxNativeDay = 3652059;

/// A native date: the day count from 0001-01-01 (day 1) and the milliseconds of the day.
struct TTimeStamp {
    std::int64_t Date = 0;
    // Time from DateTimeToTimeStamp is always 0 to 86399999, but MSecsToTimeStamp of a negative
    // count gives a negative Time; TimestampStruct refuses those.
    std::int64_t Time = 0;
};

TTimeStamp DateTimeToTimeStamp(TDateTime dt) {
    const auto ms = std::llround(dt * MSecsPerDay);
    // Division truncates toward zero and the time is taken as absolute. Example: dt = -1.5 gives
    // ms = -129600000, so Date is NativeDateDelta - 1 and Time is 43200000. TimeStampToDateTime
    // turns that back into -1.5.
    return {NativeDateDelta + ms / MSecsPerDayInt, std::llabs(ms) % MSecsPerDayInt};
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
    const double days = static_cast<double>(ts.Date - NativeDateDelta);
    const double time = static_cast<double>(ts.Time) / MSecsPerDay;
    // Before the base date, the time of day is subtracted, mirroring the absolute time taken in
    // DateTimeToTimeStamp.
    return days < 0 ? days - time : days + time;
}

// Inverse of the ftDateTime buffer. Example: 172801000 ms gives Date 2 and Time 1000.
TTimeStamp MSecsToTimeStamp(double msecs) {
    const auto ms = std::llround(msecs);
    return {ms / MSecsPerDayInt, ms % MSecsPerDayInt};
}

template <class T> void AppendLE(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

/// The first sizeof(T) bytes of a buffer; bytes missing at its end count as zero.
template <class T> T ReadLE(std::string_view buffer, std::size_t offset = 0) {
    // Zero-initialised, so a 1-byte buffer fills only the first byte of a 4-byte value and the
    // rest stays zero; an offset past the end gives 0.
    unsigned char bytes[sizeof(T)] = {};
    if (offset < buffer.size())
        std::memcpy(bytes, buffer.data() + offset, std::min(sizeof(T), buffer.size() - offset));
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

/// The text of a buffer up to its first zero byte, read in the legacy code page when it is
/// not UTF-8.
std::string TextOfBuffer(std::string_view buffer) {
    // Without a zero byte, find returns npos and the whole buffer is taken.
    return LegacyToUtf8(buffer.substr(0, buffer.find('\0')));
}

/// Stream bytes as text; bytes that are text in no known encoding are a broken stream.
std::string StreamText(std::string_view bytes) {
    // Encoding failures become the same EReadError as any other malformed stream value.
    try {
        return LegacyToUtf8(bytes);
    } catch (const EEncodingError&) {
        throw EReadError("Invalid property value");
    }
}

[[noreturn]] void ThrowInvalidValue() {
    throw EReadError("Invalid property value");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Type codes and native buffers

int FieldTypeToSQLType(TFieldType kind) {
    switch (kind) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
        return SqlInteger;
    case TFieldType::ftFloat:
        return SqlDouble;
    case TFieldType::ftDate:
        return SqlDate;
    case TFieldType::ftTime:
        return SqlTime;
    case TFieldType::ftDateTime:
        return SqlTimestamp;
    case TFieldType::ftLargeint:
        // ftLargeint goes out as SqlLongVarchar, which SQLTypeToFieldType maps back to ftMemo. On
        // reading, the target field's own type decides the conversion, not this code.
        return SqlLongVarchar;
    case TFieldType::ftUnknown:
    case TFieldType::ftString:
    case TFieldType::ftBoolean:
    case TFieldType::ftBCD:
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
        return SqlChar;
    }
    // Reached only for an enum value outside the listed cases.
    return SqlChar;
}

TFieldType SQLTypeToFieldType(int code) {
    switch (code) {
    case SqlChar:
    case SqlVarchar:
        return TFieldType::ftString;
    case SqlNumeric:
    case SqlDecimal:
    case SqlFloat:
    case SqlReal:
    case SqlDouble:
        return TFieldType::ftFloat;
    case SqlInteger:
    case SqlBigint:
        // SqlBigint maps to ftInteger here, not to ftLargeint.
        return TFieldType::ftInteger;
    case SqlSmallint:
    case SqlTinyint:
        return TFieldType::ftSmallint;
    case SqlDate:
        return TFieldType::ftDate;
    case SqlTime:
        return TFieldType::ftTime;
    case SqlTimestamp:
        return TFieldType::ftDateTime;
    case SqlBit:
        return TFieldType::ftBoolean;
    case SqlLongVarBinary:
    case SqlBinary:
        return TFieldType::ftBlob;
    case SqlLongVarchar:
        return TFieldType::ftMemo;
    default:
        // ftUnknown makes NativeBufferValue return Null.
        return TFieldType::ftUnknown;
    }
}

namespace {

// Byte width of a native buffer; string, memo, blob and unknown have none.
int NativeSize(TFieldType kind) {
    switch (kind) {
    case TFieldType::ftSmallint:
    case TFieldType::ftBoolean:
        return 2;
    case TFieldType::ftInteger:
    case TFieldType::ftDate:
    case TFieldType::ftTime:
        return 4;
    case TFieldType::ftLargeint:
    case TFieldType::ftFloat:
    case TFieldType::ftBCD:
    case TFieldType::ftDateTime:
        return 8;
    default:
        return 0;
    }
}

} // namespace

int FieldDataSize(const TField& field) {
    if (field.DataType == TFieldType::ftString)
        return field.Size + 1;
    return NativeSize(field.DataType);
}

std::string NativeBuffer(TFieldType kind, const Variant& value) {
    std::string out;
    switch (kind) {
    case TFieldType::ftSmallint:
        AppendLE(out, static_cast<std::int16_t>(value.AsInteger()));
        break;
    case TFieldType::ftBoolean:
        // True is stored as -1, all bits set in 16 bits; reading treats any nonzero as true.
        AppendLE(out, static_cast<std::int16_t>(value.AsBoolean() ? -1 : 0));
        break;
    case TFieldType::ftInteger:
        AppendLE(out, value.AsInteger());
        break;
    case TFieldType::ftLargeint:
        AppendLE(out, value.AsInt64());
        break;
    case TFieldType::ftFloat:
        AppendLE(out, value.AsDouble());
        break;
    case TFieldType::ftBCD:
        // Fixed point with four decimals: 12.34567 is stored as 123457 and reads back as 12.3457.
        AppendLE(out, static_cast<std::int64_t>(std::llround(value.AsDouble() * 10000.0)));
        break;
    case TFieldType::ftDate:
        // The day count includes NativeDateDelta, narrowed to 32 bits; the time of day is dropped.
        AppendLE(out, static_cast<std::int32_t>(DateTimeToTimeStamp(value.AsDateTime()).Date));
        break;
    case TFieldType::ftTime:
        AppendLE(out, static_cast<std::int32_t>(DateTimeToTimeStamp(value.AsDateTime()).Time));
        break;
    case TFieldType::ftDateTime: {
        const TTimeStamp ts = DateTimeToTimeStamp(value.AsDateTime());
        // Total milliseconds from the day-count origin, stored as a double; MSecsToTimeStamp
        // reverses it.
        AppendLE(out, static_cast<double>(ts.Date * MSecsPerDayInt + ts.Time));
        break;
    }
    // String, memo, blob and unknown give an empty buffer; WriteFieldValue supplies the bytes of
    // strings and blobs itself.
    default:
        break;
    }
    return out;
}

Variant NativeBufferValue(TFieldType kind, std::string_view buffer) {
    switch (kind) {
    case TFieldType::ftSmallint:
        return Variant(static_cast<int>(ReadLE<std::int16_t>(buffer)));
    case TFieldType::ftBoolean:
        return Variant(ReadLE<std::int16_t>(buffer) != 0);
    case TFieldType::ftInteger:
        return Variant(static_cast<int>(ReadLE<std::int32_t>(buffer)));
    case TFieldType::ftLargeint:
        return Variant(ReadLE<std::int64_t>(buffer));
    case TFieldType::ftFloat:
        return Variant(ReadLE<double>(buffer));
    case TFieldType::ftBCD:
        return Variant(static_cast<double>(ReadLE<std::int64_t>(buffer)) / 10000.0);
    case TFieldType::ftDate:
        return Variant::FromDateTime(TimeStampToDateTime({ReadLE<std::int32_t>(buffer), 0}));
    case TFieldType::ftTime:
        // Day part at NativeDateDelta gives day 0, so the result is a pure time fraction.
        return Variant::FromDateTime(
            TimeStampToDateTime({NativeDateDelta, ReadLE<std::int32_t>(buffer)}));
    case TFieldType::ftDateTime:
        return Variant::FromDateTime(TimeStampToDateTime(MSecsToTimeStamp(ReadLE<double>(buffer))));
    case TFieldType::ftString:
    case TFieldType::ftMemo:
        return Variant(TextOfBuffer(buffer));
    case TFieldType::ftBlob:
        return Variant(std::string(buffer));
    case TFieldType::ftUnknown:
        break;
    }
    // Also reached for enum values outside the listed cases.
    return Variant::Null();
}

// ---------------------------------------------------------------------------------------------
// Items

void WriteChar(TValueWriter& writer, char c) {
    writer.WriteStr(std::string_view(&c, 1));
}

char ReadChar(TValueReader& reader) {
    const std::string text = reader.ReadString();
    // Only an empty or one-character string is accepted. Empty reads as '\0', which
    // ReadStreamValue treats as not null.
    if (text.size() > 1)
        ThrowInvalidValue();
    return text.empty() ? '\0' : text[0];
}

void WriteStringList(TValueWriter& writer, const TStringList& list) {
    writer.WriteListBegin();
    for (int i = 0; i < list.Count(); ++i)
        writer.WriteString(list[i]);
    writer.WriteListEnd();
}

void ReadStringList(TValueReader& reader, TStringList& list) {
    std::vector<std::string> texts;
    reader.ReadListBegin();
    while (!reader.EndOfList())
        texts.push_back(reader.ReadString());
    reader.ReadListEnd();
    // Everything is read before the list is cleared, so a read error leaves the list as it was.
    list.Clear();
    for (std::string& text : texts)
        list.Add(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Field values

void WriteFieldValue(TValueWriter& writer, const TField& field) {
    const Variant value = field.Value();
    // A null or empty value is just the flag '1', with no code, size or bytes after it.
    if (value.IsEmptyOrNull()) {
        WriteChar(writer, '1');
        return;
    }
    std::string bytes;
    if (field.IsBlob())
        bytes = value.AsString();
    else if (field.DataType == TFieldType::ftString)
        bytes = field.FixedChar ? TrimRight(value.AsString()) : value.AsString();
    else
        bytes = NativeBuffer(field.DataType, value);
    WriteChar(writer, '0');
    writer.WriteInteger(FieldTypeToSQLType(field.DataType));
    // This size is skipped by readers, which use the target field's own size instead.
    writer.WriteInteger(FieldDataSize(field));
    writer.WriteInteger(static_cast<std::int64_t>(bytes.size()));
    writer.WriteRaw(bytes);
}

namespace {

/// One value as it stands in the stream, before it meets its field.
struct TStreamValue {
    bool IsNull = true;
    int Code = 0;
    std::string_view Bytes;
};

TStreamValue ReadStreamValue(TValueReader& reader) {
    TStreamValue value;
    // Any flag other than '1', including '0' or an empty string, starts a non-null value.
    if (ReadChar(reader) == '1')
        return value;
    value.IsNull = false;
    value.Code = reader.ReadInteger();
    reader.ReadInteger(); // the writer's data size; the target's own size counts
    const std::int32_t length = reader.ReadInteger();
    // A negative count marks the stream as broken rather than being read as a huge size.
    if (length < 0)
        ThrowInvalidValue();
    value.Bytes = reader.ReadRaw(static_cast<std::size_t>(length));
    return value;
}

/// The value a stream value gives a field that is not a blob or memo.
Variant FieldValueOf(const TStreamValue& value, const TField& field) {
    const TFieldType mapped = SQLTypeToFieldType(value.Code);
    const TFieldType target = field.DataType;
    if (target == TFieldType::ftString) {
        // The text is cut at the first zero byte before the encoding conversion. The length check
        // below counts the converted UTF-8 bytes.
        std::string text = StreamText(value.Bytes.substr(0, value.Bytes.find('\0')));
        // A text is refused rather than cut: a shortened code or name would be stored silently.
        if (static_cast<int>(text.size()) > field.Size)
            throw EDatabaseError("Value of field " + field.FieldName + " is too long: " +
                                 std::to_string(text.size()) + " > " + std::to_string(field.Size));
        return Variant(std::move(text));
    }
    const int dataSize = FieldDataSize(field);
    if (mapped == TFieldType::ftDate && target == TFieldType::ftDateTime) {
        // A date buffer holds a day count, so it becomes that day at midnight.
        const auto days = ReadLE<std::int32_t>(value.Bytes);
        return Variant::FromDateTime(TimeStampToDateTime({days, 0}));
    }
    if (mapped == TFieldType::ftDateTime && target == TFieldType::ftDate) {
        // Milliseconds are cut down to whole days. Example: 172801000 ms gives day 2, and the 1000
        // ms of time are dropped.
        const auto days = static_cast<std::int64_t>(ReadLE<double>(value.Bytes) / MSecsPerDay);
        return Variant::FromDateTime(TimeStampToDateTime({days, 0}));
    }
    // Text bytes go to a non-string target as its native buffer, so they may be at most its data
    // size; for example, 5 bytes are refused for a 4-byte integer.
    if (mapped == TFieldType::ftString && static_cast<int>(value.Bytes.size()) > dataSize)
        throw EDatabaseError("Value of field " + field.FieldName + " is too long: " +
                             std::to_string(value.Bytes.size()) + " > " + std::to_string(dataSize));
    // Smallints travel with the integer code and two bytes; reading them as 32 bits would leave
    // the upper bytes zero instead of sign-extended.
    if (mapped == TFieldType::ftInteger && value.Bytes.size() == 2 && dataSize == 4)
        return Variant(static_cast<int>(ReadLE<std::int16_t>(value.Bytes)));
    // The stream double is kept as is; going through NativeBufferValue would read it as a scaled
    // integer.
    if (mapped == TFieldType::ftFloat && target == TFieldType::ftBCD)
        return Variant(ReadLE<double>(value.Bytes));
    return NativeBufferValue(target, value.Bytes);
}

} // namespace

void ReadFieldValue(TValueReader& reader, TField& field) {
    const TStreamValue value = ReadStreamValue(reader);
    if (value.IsNull) {
        field.Clear();
        return;
    }
    Variant v;
    if (field.DataType == TFieldType::ftBlob)
        v = Variant(std::string(value.Bytes));
    else if (field.DataType == TFieldType::ftMemo)
        v = Variant(StreamText(value.Bytes));
    else
        v = FieldValueOf(value, field);
    try {
        field.SetValue(v);
    } catch (const Exception&) {
        // A value the field does not take leaves its previous value, as the format intends.
    }
}

// ---------------------------------------------------------------------------------------------
// TTypeTranspher

void TTypeTranspher::SetLength(int n) {
    // Storage grows only when n reaches Capacity. Otherwise the existing storage, all of it not
    // just the first n bytes, is zeroed and kept.
    if (n >= Capacity) {
        Data.assign(static_cast<std::size_t>(n), 0);
        Capacity = n;
    } else {
        std::fill(Data.begin(), Data.end(), 0);
    }
    DataLength = n;
}

std::string_view TTypeTranspher::Bytes() const {
    // Clamped to the storage size, so a DataLength above Data.size() never reads past the buffer.
    if (DataLength <= 0)
        return {};
    return std::string_view(
        reinterpret_cast<const char*>(Data.data()),
        std::min<std::size_t>(static_cast<std::size_t>(DataLength), Data.size()));
}

namespace {

/// Hour, minute and second of the 16-bit fields at `offset` of a time or timestamp.
TDateTime TimeOfFields(std::string_view bytes, std::size_t offset, int msec) {
    // Hour, minute and second are read from offsets +0, +2 and +4.
    return EncodeTime(ReadLE<std::uint16_t>(bytes, offset),
                      ReadLE<std::uint16_t>(bytes, offset + 2),
                      ReadLE<std::uint16_t>(bytes, offset + 4), msec);
}

/// The milliseconds of an ODBC fraction: its low 16 bits when they are below 1000, else the
/// first three of its decimal digits (a count of billionths).
int MSecOfFraction(std::uint32_t fraction) {
    // Example: 500 gives 500. For 123456789, the low 16 bits are 52501, so the first three digits
    // "123" give 123.
    const std::uint32_t low = fraction & 0xFFFF;
    if (low < 1000)
        return static_cast<int>(low);
    return static_cast<int>(std::stoi(std::to_string(fraction).substr(0, 3)));
}

} // namespace

std::string TTypeTranspher::GetAsString() const {
    if (IsNull())
        return {};
    const std::string_view bytes = Bytes();
    switch (SQLType) {
    case SqlChar:
    case SqlNumeric:
    case SqlDecimal:
    case SqlVarchar:
    case SqlBigint:
    case SqlLongVarchar:
        // Numeric, decimal and bigint values are held as text and read up to the first zero byte.
        return TextOfBuffer(bytes);
    case SqlInteger:
    case SqlSmallint:
        // Smallint values travel with code 4 and two bytes: the length decides the width.
        if (bytes.size() >= 4)
            return IntToStr(ReadLE<std::int32_t>(bytes));
        if (bytes.size() >= 2)
            return IntToStr(ReadLE<std::int16_t>(bytes));
        // A single byte is read as a signed 8-bit value; an empty buffer reads as 0.
        return IntToStr(ReadLE<std::int8_t>(bytes));
    case SqlFloat:
    case SqlDouble:
        return FloatToStr(ReadLE<double>(bytes));
    case SqlReal:
        return FloatToStr(static_cast<double>(ReadLE<float>(bytes)));
    case SqlDate:
        return DateToStr(GetAsDate());
    case SqlTime:
        return FormatDateTime("hh:nn:ss", GetAsTime());
    case SqlTimestamp:
        return FormatDateTime("dd.mm.yyyy hh:nn:ss", GetAsDateTime());
    case SqlBit:
        // The first byte as a number, e.g. "1"; no bytes gives empty text.
        return bytes.empty() ? std::string() : IntToStr(static_cast<std::uint8_t>(bytes[0]));
    case SqlTinyint:
        // The first byte read as one character of the legacy code page.
        return bytes.empty() ? std::string() : LegacyToUtf8(bytes.substr(0, 1));
    case SqlLongVarBinary:
        return "BINARY";
    default:
        return "unknown";
    }
}

int TTypeTranspher::GetAsInteger() const {
    if (IsNull())
        return 0;
    // Goes through the text form; null or empty text gives 0.
    const std::string text = GetAsString();
    return text.empty() ? 0 : StrToInt(text);
}

double TTypeTranspher::GetAsFloat() const {
    if (IsNull())
        return 0;
    std::string text = GetAsString();
    // Zeros after the point are padding; an exponent's zeros are not.
    if (text.find('.') != std::string::npos && text.find_first_of("eE") == std::string::npos) {
        // Example: "12.5000" becomes "12.5" and "3.000" becomes "3". Text with no point, such as
        // "100", keeps its zeros.
        while (!text.empty() && text.back() == '0')
            text.pop_back();
        if (!text.empty() && text.back() == '.')
            text.pop_back();
    }
    return StrToFloat(text);
}

TDateTime TTypeTranspher::GetAsDate() const {
    // Only SqlDate values of at least 4 bytes count; anything else gives 0.
    if (SQLType != SqlDate || IsNull() || Bytes().size() < 4)
        return 0;
    // The day count may be any 32-bit value; the difference is taken where it cannot overflow.
    return static_cast<TDateTime>(ReadLE<std::int32_t>(Bytes())) - NativeDateDelta;
}

TDateTime TTypeTranspher::GetAsTime() const {
    if (SQLType != SqlTime || IsNull())
        return 0;
    const std::string_view bytes = Bytes();
    // Six or more bytes are an hour/minute/second struct, and milliseconds are not read.
    if (bytes.size() >= 6)
        return TimeOfFields(bytes, 0, 0);
    // Exactly 4 bytes are milliseconds of the day, as NativeBuffer writes them: 43200000 gives
    // 0.5.
    if (bytes.size() == 4)
        return static_cast<TDateTime>(ReadLE<std::int32_t>(bytes)) / MSecsPerDay;
    return 0;
}

TDateTime TTypeTranspher::GetAsDateTime() const {
    switch (SQLType) {
    case SqlTime:
        return GetAsTime();
    case SqlDate:
        return GetAsDate();
    case SqlTimestamp: {
        const std::string_view bytes = Bytes();
        // The struct needs 16 bytes: year, month and day at 0, 2 and 4; hour, minute and second at
        // 6, 8 and 10; the 32-bit fraction at 12.
        if (IsNull() || bytes.size() < 16)
            return 0;
        const TDateTime date =
            EncodeDate(ReadLE<std::uint16_t>(bytes, 0), ReadLE<std::uint16_t>(bytes, 2),
                       ReadLE<std::uint16_t>(bytes, 4));
        const TDateTime time =
            TimeOfFields(bytes, 6, MSecOfFraction(ReadLE<std::uint32_t>(bytes, 12)));
        // Same convention as TimeStampToDateTime: before the base date, the time is subtracted.
        return date < 0 ? date - time : date + time;
    }
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// ReadTransferValue

namespace {

/// The 16-byte timestamp of a native millisecond count; all zero outside 0001-9999.
std::string TimestampStruct(std::string_view native) {
    // Bytes 12 to 15, the fraction, stay zero, so milliseconds are lost. Example: Time 45296789
    // gives 12:34:56, and the remaining 789 ms are dropped.
    std::string out(16, '\0');
    const TTimeStamp ts = MSecsToTimeStamp(ReadLE<double>(native));
    // Invalid or out-of-range counts give an all-zero struct, which GetAsDateTime turns into the
    // date of year 0, month 0, day 0 as EncodeDate handles it.
    if (ts.Date < 1 || ts.Date > MaxNativeDay || ts.Time < 0)
        return out;
    const DateParts d = DecodeDate(static_cast<TDateTime>(ts.Date - NativeDateDelta));
    const std::int64_t t = ts.Time;
    const std::uint16_t fields[6] = {
        static_cast<std::uint16_t>(d.Year),         static_cast<std::uint16_t>(d.Month),
        static_cast<std::uint16_t>(d.Day),          static_cast<std::uint16_t>(t / 3600000),
        static_cast<std::uint16_t>(t / 60000 % 60), static_cast<std::uint16_t>(t / 1000 % 60)};
    std::memcpy(out.data(), fields, sizeof fields);
    return out;
}

} // namespace

void ReadTransferValue(TValueReader& reader, TTypeTranspher& transpher) {
    const TStreamValue value = ReadStreamValue(reader);
    if (value.IsNull) {
        transpher.SetNull();
        return;
    }
    std::string_view bytes = value.Bytes;
    // Declared outside the branch so that the view held in bytes stays valid until the memcpy.
    std::string timestamp;
    // A timestamp arrives as an 8-byte native millisecond double and is stored as the 16-byte
    // struct that GetAsDateTime reads.
    if (value.Code == SqlTimestamp) {
        if (bytes.size() != 8)
            ThrowInvalidValue();
        timestamp = TimestampStruct(bytes);
        bytes = timestamp;
    }
    transpher.SQLType = value.Code;
    const int length = static_cast<int>(bytes.size());
    transpher.SetLength(length + 1); // a closing zero after text values
    // Example: 5 text bytes with Capacity 3. SetLength(6) allocates 6 zeros, and SetLength(5)
    // keeps that storage, so Data[5] stays zero after copying the 5 bytes.
    transpher.SetLength(length);
    std::memcpy(transpher.Data.data(), bytes.data(), bytes.size());
}

} // namespace eqir
