#pragma once
/// Named variant values: the INPUT and OUTPUT lists of a session.

#include "platform/variant.h"

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// Holds one Variant of a TVarList entry.
class TVarObject {
public:
    TVarObject() = default;
    explicit TVarObject(Variant value) : Value(std::move(value)) {}

    Variant Value;
};

/// An ordered list of name -> value entries. Names compare without regard to ASCII case,
/// duplicates are kept and lookups find the first. Not thread-safe: its owner serialises.
class TVarList {
public:
    struct Entry {
        std::string Name;
        TVarObject Object;
    };

    int Count() const { return static_cast<int>(entries_.size()); }
    bool Empty() const { return entries_.empty(); }
    /// The name of entry `index`; raises EStringListError outside 0..Count-1.
    const std::string& Names(int index) const;
    /// The holder of entry `index`; raises EStringListError outside 0..Count-1.
    TVarObject& Objects(int index);
    const TVarObject& Objects(int index) const;
    /// Index of the first entry of that name, -1 when there is none.
    int IndexOf(std::string_view name) const;
    /// Removes entry `index`; raises EStringListError outside 0..Count-1.
    void Delete(int index);

    /// Appends name -> a copy of value without looking for an earlier entry; returns its index.
    int AddVar(std::string name, Variant value);
    /// A copy of the first entry's value; Unassigned when there is none.
    Variant GetVar(std::string_view name) const;
    /// Gives the first entry of that name the value; does nothing when there is none.
    void SetVar(std::string_view name, Variant value);
    void Clear() { entries_.clear(); }

    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    void CheckIndex(int index) const;

    std::vector<Entry> entries_;
};

} // namespace eqir
