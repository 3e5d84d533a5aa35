#pragma once
/// View definitions of code tables: a tree of tables, links to further tables, fields and
/// their conditions, stored in the value encoding. Definitions arrive in update packages, so
/// the reader bounds nesting and counts; it reads both the old unversioned form and the
/// versioned one, and the writer always writes the versioned one.

#include "platform/value_stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TvwTableData;
class TvwLinkItem;
class TvwField;
class TvwCondition;

/// Tables nested deeper than this (through links) are refused.
inline constexpr int MaxViewDepth = 64;

/// A list that owns its items, in order.
template <class T> class TvwOwningList {
public:
    int Count() const { return static_cast<int>(items_.size()); }
    T& operator[](int i) { return *items_.at(static_cast<std::size_t>(i)); }
    const T& operator[](int i) const { return *items_.at(static_cast<std::size_t>(i)); }
    void Clear() { items_.clear(); }

protected:
    T& Append(std::unique_ptr<T> item) {
        items_.push_back(std::move(item));
        return *items_.back();
    }

private:
    std::vector<std::unique_ptr<T>> items_;
};

/// A condition of a field.
class TvwCondition {
public:
    std::int32_t ConditionValue = 0;
    std::string ConditionText1;
    std::string ConditionText2;

    void ReadData(TValueReader& reader);
    void WriteData(TValueWriter& writer) const;
    void Assign(const TvwCondition& source);
};

class TvwConditionList : public TvwOwningList<TvwCondition> {
public:
    TvwCondition& Add() { return Append(std::make_unique<TvwCondition>()); }
    /// List begin, count, the conditions, end of list; each read one is appended.
    void ReadData(TValueReader& reader);
    void WriteData(TValueWriter& writer) const;
    void Assign(const TvwConditionList& source);
};

/// A field of a table.
class TvwField {
public:
    /// A field of `table` (which owns it through its field list).
    explicit TvwField(TvwTableData* table) : Table(table) {}

    std::string FieldText1;
    std::string FieldText2;
    std::string FieldText3;
    std::int32_t FieldValue = 0;
    /// The table that owns the field.
    TvwTableData* Table;
    bool FieldFlag = true;
    TvwConditionList Conditions;

    void ReadData(TValueReader& reader);
    void WriteData(TValueWriter& writer) const;
    /// Copies texts, value, flag and conditions; the field stays with its own table.
    void Assign(const TvwField& source);
};

class TvwFieldList : public TvwOwningList<TvwField> {
public:
    explicit TvwFieldList(TvwTableData* owner) : owner_(owner) {}
    /// A new field of the owning table.
    TvwField& Add() { return Append(std::make_unique<TvwField>(owner_)); }
    TvwTableData* Owner() const { return owner_; }
    void ReadData(TValueReader& reader);
    void WriteData(TValueWriter& writer) const;
    void Assign(const TvwFieldList& source);

private:
    TvwTableData* owner_;
};

class TvwTableList : public TvwOwningList<TvwTableData> {
public:
    TvwTableData& Add();
    /// Tables at nesting level `depth` (the outermost table is level 1).
    void ReadData(TValueReader& reader, int depth);
    void WriteData(TValueWriter& writer) const;
    void Assign(const TvwTableList& source);
};

/// A link from a table to further tables.
class TvwLinkItem {
public:
    std::string LinkText1;
    std::int32_t LinkedTableID = 0;
    TvwTableList Tables;
    std::string LinkText2;
    std::string LinkText3;
    std::int32_t Version = 1;
    /// Program code of the linked table (versioned links only).
    std::string LinkedTableCode;

    /// A link whose tables sit at nesting level `depth`.
    void ReadData(TValueReader& reader, int depth);
    void WriteData(TValueWriter& writer) const;
    void Assign(const TvwLinkItem& source);
};

class TvwLinkList : public TvwOwningList<TvwLinkItem> {
public:
    TvwLinkItem& Add() { return Append(std::make_unique<TvwLinkItem>()); }
    void ReadData(TValueReader& reader, int depth);
    void WriteData(TValueWriter& writer) const;
    void Assign(const TvwLinkList& source);
};

/// One table of a view definition with everything below it.
class TvwTableData {
public:
    TvwTableData() = default;
    TvwTableData(const TvwTableData&) = delete;
    TvwTableData& operator=(const TvwTableData&) = delete;

    /// The table's id_tablename.
    std::int32_t TableID = 0;
    std::string TableText1;
    TvwLinkList Links;
    TvwFieldList Fields{this};
    std::string TableText2;
    std::string TableText3;
    /// The table's program code (versioned definitions only).
    std::string TableCode;
    std::int32_t Version = 1;

    /// Reads the definition that starts at `position` of `stream` and moves `position` right
    /// after it. Raises EReadError ("Wrong stream format" for a definition that does not start
    /// with one of the two magic byte groups); the table and `position` are then unchanged.
    void LoadFromStream(std::string_view stream, std::size_t& position);
    /// Appends the definition, always in the versioned form.
    void SaveToStream(std::string& stream) const;

    /// A table at nesting level `depth` (1 for the outermost); appends to the lists.
    void ReadData(TValueReader& reader, int depth = 1);
    void WriteData(TValueWriter& writer) const;
    /// A deep copy: texts, id, code, version, links with their tables, fields with their
    /// conditions.
    void Assign(const TvwTableData& source);
};

} // namespace eqir
