#pragma once
/// Named variant values: the INPUT and OUTPUT lists of a session.

#include "platform/variant.h"

#include <string>
#include <string_view>
#include <utility>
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
    /// An entry's name and text, to be filled in place.
    struct TextEntry {
        std::string& Name;
        std::string& Text;
    };

    /// What ClearKeepingStorage keeps: enough for the values of a usual event, little enough
    /// that thousands of sessions each keeping it cost no more than the values they last got.
    static constexpr std::size_t kKeptEntries = 32;
    static constexpr std::size_t kKeptBytes = 1024;

    TVarList() = default;
    TVarList(const TVarList&) = default;
    TVarList& operator=(const TVarList&) = default;
    /// A list moved from is empty (its count goes with its entries).
    TVarList(TVarList&& other) noexcept
        : entries_(std::move(other.entries_)), count_(std::exchange(other.count_, 0)) {
        other.entries_.clear();
    }
    TVarList& operator=(TVarList&& other) noexcept {
        if (this != &other) {
            entries_ = std::move(other.entries_);
            count_ = std::exchange(other.count_, 0);
            other.entries_.clear();
        }
        return *this;
    }

    int Count() const { return static_cast<int>(count_); }
    bool Empty() const { return count_ == 0; }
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
    void Clear() {
        entries_.clear();
        count_ = 0;
    }
    /// Empties the list but keeps the storage of its first entries (kKeptEntries, kKeptBytes
    /// of longer names and texts) for AddText and AddVar: a list filled anew for every event
    /// makes no new strings.
    void ClearKeepingStorage();
    /// Appends an entry with the empty name and the empty text and gives both to be filled,
    /// using kept storage where there is some; returns them.
    TextEntry AddText();

    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const {
        return entries_.begin() + static_cast<std::ptrdiff_t>(count_);
    }

private:
    void CheckIndex(int index) const;
    /// The next entry's place: a kept one, or a new one at the end.
    Entry& NextEntry();

    // Entries from count_ on are kept storage, not entries of the list.
    std::vector<Entry> entries_;
    std::size_t count_ = 0;
};

} // namespace eqir
