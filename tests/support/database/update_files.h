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

/// One record of a structure or maintenance file, a value per field.
using Record = std::vector<Variant>;

/// A section of a structure or maintenance file.
struct Section {
    std::string name;
    std::vector<std::string> fields;
    std::vector<Record> records;
};

/// One value written by its kind: integers, dates, floats, else text (or bytes).
inline void WriteAny(TValueWriter& w, const Variant& v) {
    switch (v.Kind()) {
    case VarKind::Integer:
        WriteValue(w, TFieldType::ftInteger, v);
        break;
    case VarKind::DateTime:
        WriteValue(w, TFieldType::ftDateTime, v);
        break;
    case VarKind::Double:
        WriteValue(w, TFieldType::ftFloat, v);
        break;
    default:
        WriteValue(w, TFieldType::ftString, v);
    }
}

inline TStringList ListOf(const std::vector<std::string>& items) {
    TStringList list;
    for (const auto& s : items)
        list.Add(s);
    return list;
}

/// A structure file: sections up to the end of the file, each record a list of its own.
inline std::string StructureFile(int version, const std::vector<Section>& sections) {
    TValueWriter w;
    WriteHeader(w, version);
    for (const Section& s : sections) {
        w.WriteString(s.name);
        WriteStringList(w, ListOf(s.fields));
        w.WriteListBegin();
        for (const Record& r : s.records) {
            w.WriteListBegin();
            for (const Variant& v : r)
                WriteAny(w, v);
            w.WriteListEnd();
        }
        w.WriteListEnd();
    }
    return w.Release();
}

/// A maintenance file: one list of sections, records one value per field each.
inline std::string MaintenFile(int version, const std::vector<Section>& sections) {
    TValueWriter w;
    WriteHeader(w, version);
    w.WriteListBegin();
    for (const Section& s : sections) {
        w.WriteString(s.name);
        WriteStringList(w, ListOf(s.fields));
        w.WriteListBegin();
        for (const Record& r : s.records)
            for (const Variant& v : r)
                WriteAny(w, v);
        w.WriteListEnd();
    }
    w.WriteListEnd();
    return w.Release();
}

} // namespace eqir::test
