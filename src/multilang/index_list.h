#pragma once
/// Lists of 32-bit values; TIndexList holds, per dictionary column, the position of an item's
/// text in that column.

#include <cstdint>
#include <vector>

namespace eqir {

/// A growable list of 32-bit values with checked access.
class TSList {
public:
    /// Number of values.
    int Count() const { return static_cast<int>(values_.size()); }
    /// The value at `index`; outside 0 .. Count-1 raises EListError.
    std::int32_t Get(int index) const;
    /// Appends and returns the new value's index.
    int Add(std::int32_t value);
    /// Inserts before `index` (0 .. Count); any other index raises EListError.
    void Insert(int index, std::int32_t value);
    /// Overwrites the value at `index`; outside 0 .. Count-1 raises EListError.
    void Put(int index, std::int32_t value);
    /// Removes every value.
    void Clear() { values_.clear(); }

private:
    void CheckIndex(int index, int limit) const;
    std::vector<std::int32_t> values_;
};

/// A TSList of plain values.
class TLList : public TSList {};

/// Positions of one dictionary item's texts, by column position; -1 where it has no text.
class TIndexList : public TLList {};

} // namespace eqir
