/*
 * Reads, writes and deep-copies view-definition trees in the value encoding. A table reads its
 * magic and version, then its id, texts and code, then its links, each of which holds a table list
 * read one level deeper, then its fields, each with its condition list. Writing follows the same
 * order but always writes the versioned magic with version 1. Every list is framed by list begin,
 * an item count and list end, and reading appends to the list. LoadFromStream reads into a fresh
 * table and assigns it only after the whole read succeeds.
 */
#include "data/view_definition.h"

namespace eqir {

namespace {

// A table reads these as four raw bytes, while a link reads the versioned group as its first
// string.
constexpr std::string_view MagicV0{"\x00\x01\x02\x03", 4};
constexpr std::string_view MagicVersioned{"\x06\x07\x08\x09", 4};

/// List begin and the item count. Every item takes at least one byte, so a count larger than
/// what is left is refused before anything is made for it.
int ReadCountedListBegin(TValueReader& reader) {
    reader.ReadListBegin();
    const std::int32_t count = reader.ReadInteger();
    // A negative count is refused with a different message from an oversized one.
    if (count < 0)
        throw EReadError("Invalid property value");
    // Example: with 10 bytes left, a count of 1000 is refused here, before any of the 1000 items
    // is appended.
    if (static_cast<std::size_t>(count) > reader.Size() - reader.Position())
        throw EReadError("Stream read error");
    return count;
}

void WriteCountedListBegin(TValueWriter& writer, int count) {
    writer.WriteListBegin();
    writer.WriteInteger(count);
}

/// A Boolean item, which must be the false or the true tag.
bool ReadFlag(TValueReader& reader) {
    // Any other tag, such as an integer, is refused rather than being read as true.
    const TValueType type = reader.ReadValue();
    if (type != TValueType::vaFalse && type != TValueType::vaTrue)
        throw EReadError("Invalid property value");
    return type == TValueType::vaTrue;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Conditions

void TvwCondition::ReadData(TValueReader& reader) {
    // WriteData writes these in the same order, so the two must change together.
    ConditionValue = reader.ReadInteger();
    ConditionText1 = reader.ReadString();
    ConditionText2 = reader.ReadString();
}

void TvwCondition::WriteData(TValueWriter& writer) const {
    writer.WriteInteger(ConditionValue);
    writer.WriteString(ConditionText1);
    writer.WriteString(ConditionText2);
}

void TvwCondition::Assign(const TvwCondition& source) {
    ConditionValue = source.ConditionValue;
    ConditionText1 = source.ConditionText1;
    ConditionText2 = source.ConditionText2;
}

void TvwConditionList::ReadData(TValueReader& reader) {
    const int count = ReadCountedListBegin(reader);
    // Add appends, so any items already in the list stay in front of the ones read.
    for (int i = 0; i < count; ++i)
        Add().ReadData(reader);
    reader.ReadListEnd();
}

void TvwConditionList::WriteData(TValueWriter& writer) const {
    WriteCountedListBegin(writer, Count());
    for (int i = 0; i < Count(); ++i)
        (*this)[i].WriteData(writer);
    writer.WriteListEnd();
}

void TvwConditionList::Assign(const TvwConditionList& source) {
    // The self check matters because Clear would otherwise empty the source before it is copied.
    if (&source == this)
        return;
    Clear();
    for (int i = 0; i < source.Count(); ++i)
        Add().Assign(source[i]);
}

// ---------------------------------------------------------------------------------------------
// Fields

void TvwField::ReadData(TValueReader& reader) {
    FieldText1 = reader.ReadString();
    FieldText2 = reader.ReadString();
    FieldText3 = reader.ReadString();
    FieldValue = reader.ReadInteger();
    // ReadFlag accepts only the two Boolean tags, while the writer side uses WriteBoolean.
    FieldFlag = ReadFlag(reader);
    Conditions.ReadData(reader);
}

void TvwField::WriteData(TValueWriter& writer) const {
    writer.WriteString(FieldText1);
    writer.WriteString(FieldText2);
    writer.WriteString(FieldText3);
    writer.WriteInteger(FieldValue);
    writer.WriteBoolean(FieldFlag);
    Conditions.WriteData(writer);
}

void TvwField::Assign(const TvwField& source) {
    if (&source == this)
        return;
    FieldText1 = source.FieldText1;
    FieldText2 = source.FieldText2;
    FieldText3 = source.FieldText3;
    FieldValue = source.FieldValue;
    FieldFlag = source.FieldFlag;
    // The copy belongs to the table whose list made it, with conditions of its own: a copy
    // pointing into the source tree would dangle once the source is freed.
    Conditions.Assign(source.Conditions);
}

void TvwFieldList::ReadData(TValueReader& reader) {
    const int count = ReadCountedListBegin(reader);
    for (int i = 0; i < count; ++i)
        Add().ReadData(reader);
    reader.ReadListEnd();
}

void TvwFieldList::WriteData(TValueWriter& writer) const {
    WriteCountedListBegin(writer, Count());
    for (int i = 0; i < Count(); ++i)
        (*this)[i].WriteData(writer);
    writer.WriteListEnd();
}

void TvwFieldList::Assign(const TvwFieldList& source) {
    if (&source == this)
        return;
    Clear();
    for (int i = 0; i < source.Count(); ++i)
        Add().Assign(source[i]);
}

// ---------------------------------------------------------------------------------------------
// Links

void TvwLinkItem::ReadData(TValueReader& reader, int depth) {
    // An old link has no magic, so its first string is already LinkText1. A versioned link starts
    // with the magic, followed by its version.
    const std::string first = reader.ReadString();
    if (first == MagicVersioned) {
        Version = reader.ReadInteger();
        LinkText1 = reader.ReadString();
    } else {
        Version = 0;
        LinkText1 = first;
    }
    LinkedTableID = reader.ReadInteger();
    // The depth passed in is kept unchanged here, because TvwTableData::ReadData already passed
    // depth + 1 to its link list.
    Tables.ReadData(reader, depth);
    LinkText2 = reader.ReadString();
    LinkText3 = reader.ReadString();
    // A version 0 link carries no code string, and any positive version reads one. An old link
    // therefore ends with an empty LinkedTableCode.
    LinkedTableCode = Version > 0 ? reader.ReadString() : std::string();
}

void TvwLinkItem::WriteData(TValueWriter& writer) const {
    // A link read as version 0 is written back as version 1 with its (empty) code, so saved data
    // is always in the versioned form.
    writer.WriteString(MagicVersioned);
    writer.WriteInteger(1);
    writer.WriteString(LinkText1);
    writer.WriteInteger(LinkedTableID);
    Tables.WriteData(writer);
    writer.WriteString(LinkText2);
    writer.WriteString(LinkText3);
    writer.WriteString(LinkedTableCode);
}

void TvwLinkItem::Assign(const TvwLinkItem& source) {
    if (&source == this)
        return;
    LinkText1 = source.LinkText1;
    LinkedTableID = source.LinkedTableID;
    Tables.Assign(source.Tables);
    LinkText2 = source.LinkText2;
    LinkText3 = source.LinkText3;
    Version = source.Version;
    LinkedTableCode = source.LinkedTableCode;
}

void TvwLinkList::ReadData(TValueReader& reader, int depth) {
    const int count = ReadCountedListBegin(reader);
    for (int i = 0; i < count; ++i)
        Add().ReadData(reader, depth);
    reader.ReadListEnd();
}

void TvwLinkList::WriteData(TValueWriter& writer) const {
    WriteCountedListBegin(writer, Count());
    for (int i = 0; i < Count(); ++i)
        (*this)[i].WriteData(writer);
    writer.WriteListEnd();
}

void TvwLinkList::Assign(const TvwLinkList& source) {
    if (&source == this)
        return;
    Clear();
    for (int i = 0; i < source.Count(); ++i)
        Add().Assign(source[i]);
}

// ---------------------------------------------------------------------------------------------
// Tables

TvwTableData& TvwTableList::Add() {
    // Each new table starts with Version 1 and empty lists.
    return Append(std::make_unique<TvwTableData>());
}

void TvwTableList::ReadData(TValueReader& reader, int depth) {
    const int count = ReadCountedListBegin(reader);
    for (int i = 0; i < count; ++i)
        Add().ReadData(reader, depth);
    reader.ReadListEnd();
}

void TvwTableList::WriteData(TValueWriter& writer) const {
    WriteCountedListBegin(writer, Count());
    for (int i = 0; i < Count(); ++i)
        (*this)[i].WriteData(writer);
    writer.WriteListEnd();
}

void TvwTableList::Assign(const TvwTableList& source) {
    if (&source == this)
        return;
    Clear();
    for (int i = 0; i < source.Count(); ++i)
        Add().Assign(source[i]);
}

void TvwTableData::ReadData(TValueReader& reader, int depth) {
    // Definitions come from outside; recursion is bounded before it can exhaust the stack.
    if (depth > MaxViewDepth)
        throw EReadError("View definition nested deeper than " + std::to_string(MaxViewDepth) +
                         " tables");
    // Unlike a link, a table always starts with raw magic bytes. Any other four bytes mean the
    // data is not a definition.
    const std::string_view magic = reader.ReadRaw(MagicV0.size());
    if (magic == MagicV0)
        Version = 0;
    else if (magic == MagicVersioned)
        Version = reader.ReadInteger();
    else
        throw EReadError("Wrong stream format");
    TableID = reader.ReadInteger();
    TableText1 = reader.ReadString();
    TableText2 = reader.ReadString();
    TableText3 = reader.ReadString();
    TableCode = Version > 0 ? reader.ReadString() : std::string();
    // The outermost table is depth 1 and the tables under its links are depth 2. With MaxViewDepth
    // 64, a table nested at level 65 throws.
    Links.ReadData(reader, depth + 1);
    Fields.ReadData(reader);
}

void TvwTableData::WriteData(TValueWriter& writer) const {
    writer.WriteRaw(MagicVersioned);
    writer.WriteInteger(1);
    writer.WriteInteger(TableID);
    writer.WriteString(TableText1);
    writer.WriteString(TableText2);
    writer.WriteString(TableText3);
    writer.WriteString(TableCode);
    Links.WriteData(writer);
    Fields.WriteData(writer);
}

void TvwTableData::Assign(const TvwTableData& source) {
    if (&source == this)
        return;
    TableID = source.TableID;
    TableText1 = source.TableText1;
    Links.Assign(source.Links);
    // Fields are added through this table's own field list, so each copied field's Table points to
    // this table and not to the source.
    Fields.Assign(source.Fields);
    TableText2 = source.TableText2;
    TableText3 = source.TableText3;
    TableCode = source.TableCode;
    Version = source.Version;
}

void TvwTableData::LoadFromStream(std::string_view stream, std::size_t& position) {
    // A position exactly at the end is not refused here; it leaves an empty reader for ReadData to
    // handle.
    if (position > stream.size())
        throw EReadError("Stream read error");
    TValueReader reader(stream.substr(position));
    TvwTableData read;
    // Reading into a temporary means a throw partway through leaves both this table and position
    // unchanged.
    read.ReadData(reader);
    Assign(read);
    // The reader's position is counted from the start of the substring, so it is added to the
    // caller's offset.
    position += reader.Position();
}

void TvwTableData::SaveToStream(std::string& stream) const {
    TValueWriter writer;
    WriteData(writer);
    // The bytes are appended, so anything already in the stream is kept ahead of this definition.
    stream += writer.Bytes();
}

} // namespace eqir
