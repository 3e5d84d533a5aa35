#pragma once
/// Update files as the package maker writes them, for the tests of the update imports and of
/// the update driver.

#include "data/field_stream.h"
#include "platform/datetime.h"
#include "platform/value_stream.h"
#include "platform/variant.h"

#include <string>
#include <vector>

namespace eqir::test {

/// The common head of an update file.
inline void WriteHeader(TValueWriter& w, int version) {
    w.WriteString("EQIR3");
    w.WriteString("test");
    w.WriteInteger(version);
    w.WriteFloat(1.5);
    w.WriteString("");
}

/// One value as the package maker writes it.
inline void WriteValue(TValueWriter& w, TFieldType type, const Variant& v) {
    if (v.IsEmptyOrNull()) {
        WriteChar(w, '1');
        return;
    }
    const std::string bytes = type == TFieldType::ftString ? v.AsString() : NativeBuffer(type, v);
    WriteChar(w, '0');
    w.WriteInteger(FieldTypeToSQLType(type));
    w.WriteInteger(0);
    w.WriteInteger(static_cast<std::int64_t>(bytes.size()));
    w.WriteRaw(bytes);
}

/// One amount of a fee file.
struct FeeRecord {
    std::string app;
    TDateTime date;
    std::string structure, seqNo, curr;
    double sum;
    int display, mode;
};

/// A fee file of the records.
inline std::string FeeFile(int version, const std::vector<FeeRecord>& records) {
    TValueWriter w;
    WriteHeader(w, version);
    TStringList fields;
    // Names in any case; an unknown one is read and dropped.
    for (const char* f : {"FSCHED_ID", "fapp", "FDate", "FStruct", "FRemark", "Extra", "FSeqNo",
                          "FCurr", "FSum", "FDisplay", "FMode"})
        fields.Add(f);
    WriteStringList(w, fields);
    w.WriteInteger(static_cast<std::int64_t>(records.size()));
    for (const FeeRecord& r : records) {
        WriteValue(w, TFieldType::ftInteger, Variant(999));
        WriteValue(w, TFieldType::ftString, Variant(r.app));
        WriteValue(w, TFieldType::ftDateTime, Variant::FromDateTime(r.date));
        WriteValue(w, TFieldType::ftString, Variant(r.structure));
        WriteValue(w, TFieldType::ftString, Variant(std::string("remark")));
        WriteValue(w, TFieldType::ftString, Variant(std::string("dropped")));
        WriteValue(w, TFieldType::ftString, Variant(r.seqNo));
        WriteValue(w, TFieldType::ftString, Variant(r.curr));
        WriteValue(w, TFieldType::ftFloat, Variant(r.sum));
        WriteValue(w, TFieldType::ftInteger, Variant(r.display));
        WriteValue(w, TFieldType::ftInteger, Variant(r.mode));
    }
    return w.Release();
}

} // namespace eqir::test
