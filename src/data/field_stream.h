#pragma once
/// Database rows as value streams: a list of field names, then one value per field carrying
/// its ODBC SQL type code, the field's data size, its length and its bytes. Exported forms and
/// update packages are made of these pieces. Values are read either into a field of a data set
/// being edited or into a typed buffer (TTypeTranspher) that gives them as text, number or date.
///
/// Argument order: the writer or reader first, then what is written or read into.

#include "data/fb_database.h"
#include "platform/datetime.h"
#include "platform/string_list.h"
#include "platform/value_stream.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TField;

// The ODBC SQL type codes that travel with each value.
inline constexpr int SqlChar = 1;
inline constexpr int SqlNumeric = 2;
inline constexpr int SqlDecimal = 3;
inline constexpr int SqlInteger = 4;
inline constexpr int SqlSmallint = 5;
inline constexpr int SqlFloat = 6;
inline constexpr int SqlReal = 7;
inline constexpr int SqlDouble = 8;
inline constexpr int SqlDate = 9;
inline constexpr int SqlTime = 10;
inline constexpr int SqlTimestamp = 11;
inline constexpr int SqlVarchar = 12;
inline constexpr int SqlLongVarchar = -1;
inline constexpr int SqlBinary = -2;
inline constexpr int SqlLongVarBinary = -4;
inline constexpr int SqlBigint = -5;
inline constexpr int SqlTinyint = -6;
inline constexpr int SqlBit = -7;

/// Day number of 1899-12-30 in the native date count, whose day 1 is 0001-01-01.
inline constexpr std::int32_t NativeDateDelta = 693594;

/// The code a writer gives a field kind. Fixed-point numbers go as code 1 with their native
/// 8 bytes, which readers copy back unchanged into a numeric field.
int FieldTypeToSQLType(TFieldType kind);
/// The field kind a reader takes a code as; ftUnknown for codes it does not know.
TFieldType SQLTypeToFieldType(int code);

/// Bytes of the field's value in the data set's own format: 2 for ftSmallint and ftBoolean,
/// 4 for ftInteger, ftDate and ftTime, 8 for ftLargeint, ftFloat, ftBCD and ftDateTime, the
/// characters plus a closing zero for ftString, 0 for blobs, memos and unknown kinds.
int FieldDataSize(const TField& field);

/// The native buffer of a value of `kind` (FieldDataSize bytes): little-endian integers, IEEE
/// doubles, fixed-point as a 64-bit count of ten-thousandths, dates as a 32-bit day count from
/// 0001-01-01 (day 1), times as 32-bit milliseconds since midnight, date-times as a double of
/// milliseconds since 0001-01-01 00:00, Booleans as a 16-bit 0 or -1.
std::string NativeBuffer(TFieldType kind, const Variant& value);
/// The value of a native buffer of `kind`; bytes missing at its end count as zero.
Variant NativeBufferValue(TFieldType kind, std::string_view buffer);

/// A character item: a text of length 1.
void WriteChar(TValueWriter& writer, char c);
/// Reads a text; raises EReadError when it is longer than one character. '\0' for "".
char ReadChar(TValueReader& reader);

/// List begin, one text per item, end of list.
void WriteStringList(TValueWriter& writer, const TStringList& list);
/// Replaces the list by the texts up to the end of the list; unchanged when the input is bad.
void ReadStringList(TValueReader& reader, TStringList& list);

/// Writes the value of one field of the data set's current record: "1" for NULL; else "0",
/// the SQL type code, FieldDataSize, the length and the bytes. Blobs and memos go as their
/// bytes, texts as their stored bytes (a CHAR column without its padding), other kinds as
/// their native buffer.
void WriteFieldValue(TValueWriter& writer, const TField& field);

/// Reads one value into a field of a data set in the edit or insert state. A day count goes
/// into a date-time field and a date-time into a date field by conversion, a 16-bit integer
/// into a 32-bit field by widening, a float into a fixed-point field by value; other values
/// are taken as the field's native buffer. Text that is not UTF-8 is read in the legacy code
/// page. Raises EReadError for a stream that ends early or holds the wrong item (the field
/// unchanged) and EDatabaseError for a text longer than the field.
void ReadFieldValue(TValueReader& reader, TField& field);

/// One value held as its SQL type code and bytes, given as text, number or date. Readers of
/// update packages keep each value of a row in one.
class TTypeTranspher {
public:
    virtual ~TTypeTranspher() = default;

    /// The SQL type code; 0 for a new object.
    int SQLType = 0;
    /// The bytes; Capacity of them are allocated.
    std::vector<std::uint8_t> Data;
    int Capacity = 0;
    /// Bytes of the value; -1 for NULL.
    int DataLength = -1;

    /// Makes the length `n`, reallocating when `n` is not less than the capacity; the whole
    /// buffer is zero-filled.
    void SetLength(int n);
    bool IsNull() const { return DataLength == -1; }
    void SetNull() { DataLength = -1; }

    /// The value as text, '' for NULL: texts as they are (up to a zero byte), integers in
    /// decimal, floats in the 15-digit general form with ".", dates "dd.mm.yyyy", times
    /// "hh:nn:ss", timestamps "dd.mm.yyyy hh:nn:ss", -4 as "BINARY", unknown codes "unknown".
    std::string GetAsString() const;
    /// 0 for NULL or an empty text; else the text as an integer (EConvertError when it is none).
    int GetAsInteger() const;
    /// 0 for NULL; else the text without trailing zeros after its point, as a number
    /// (EConvertError when it is none).
    double GetAsFloat() const;
    /// Code 9 only: the day count as a date.
    TDateTime GetAsDate() const;
    /// Code 10 only: a 4-byte value is milliseconds since midnight, a 6-byte or longer one
    /// hour, minute and second as 16-bit numbers.
    TDateTime GetAsTime() const;
    /// Codes 9, 10 and 11 (the 16-byte timestamp: six 16-bit numbers and a 32-bit fraction).
    TDateTime GetAsDateTime() const;

private:
    /// The value's bytes (never more than DataLength).
    std::string_view Bytes() const;
};

/// The buffer kind the update import creates.
class TField16 : public TTypeTranspher {};

/// Reads one value into `transpher`. A timestamp (code 11) becomes the 16-byte timestamp:
/// year, month, day, hour, minute, second as 16-bit numbers and a 32-bit fraction of 0.
/// Raises EReadError for a stream that ends early or holds the wrong item (`transpher`
/// unchanged).
void ReadTransferValue(TValueReader& reader, TTypeTranspher& transpher);

} // namespace eqir
