/*
 * Implements TVarList, a list of named variants that reuses its entries. entries_ may hold more
 * slots than count_, and only the first count_ slots are live. NextEntry hands out the next spare
 * slot before growing the vector, so AddVar and AddText overwrite slots left behind by
 * ClearKeepingStorage, which trims slots and text capacity to fixed budgets. Lookups by name use
 * SameText and take the first match.
 */
#include "foundation/var_list.h"

#include "platform/exception.h"
#include "platform/sysutils.h"

namespace eqir {

void TVarList::CheckIndex(int index) const {
    if (index < 0 || index >= Count())
        throw EStringListError("List index out of bounds (" + IntToStr(index) + ")");
}

const std::string& TVarList::Names(int index) const {
    CheckIndex(index);
    return entries_[index].Name;
}

TVarObject& TVarList::Objects(int index) {
    CheckIndex(index);
    return entries_[index].Object;
}

const TVarObject& TVarList::Objects(int index) const {
    CheckIndex(index);
    return entries_[index].Object;
}

int TVarList::IndexOf(std::string_view name) const {
    // Searches only the live entries, so spare slots past count_ are never matched.
    for (std::size_t i = 0; i < count_; ++i)
        if (SameText(entries_[i].Name, name))
            return static_cast<int>(i);
    return -1;
}

void TVarList::Delete(int index) {
    CheckIndex(index);
    entries_.erase(entries_.begin() + index);
    --count_;
}

TVarList::Entry& TVarList::NextEntry() {
    if (count_ == entries_.size())
        entries_.emplace_back();
    // A reused slot keeps its old name and value until the caller overwrites them; AddVar
    // overwrites both, and AddText clears both.
    return entries_[count_++];
}

int TVarList::AddVar(std::string name, Variant value) {
    Entry& entry = NextEntry();
    entry.Name = std::move(name);
    entry.Object.Value = std::move(value);
    return Count() - 1;
}

TVarList::TextEntry TVarList::AddText() {
    Entry& entry = NextEntry();
    entry.Name.clear();
    return {entry.Name, entry.Object.Value.ClearedString()};
}

void TVarList::ClearKeepingStorage() {
    if (entries_.size() > kKeptEntries)
        entries_.erase(entries_.begin() + kKeptEntries, entries_.end());
    // Texts in their own storage (past the string's inner buffer) count against kKeptBytes;
    // past it they are let go. Values of other kinds become the empty text.
    const std::size_t inner = std::string().capacity();
    std::size_t bytes = 0;
    const auto keep = [&](std::string& text) {
        text.clear();
        if (text.capacity() <= inner)
            return;
        bytes += text.capacity();
        // The budget is spent in entry order, name before value. A text that would pass kKeptBytes
        // is shrunk and not counted, so later, smaller texts may still fit.
        if (bytes > kKeptBytes) {
            bytes -= text.capacity();
            text.shrink_to_fit();
        }
    };
    for (Entry& entry : entries_) {
        keep(entry.Name);
        keep(entry.Object.Value.ClearedString());
    }
    count_ = 0;
}

Variant TVarList::GetVar(std::string_view name) const {
    const int i = IndexOf(name);
    // An absent name gives an empty Variant; SetVar on an absent name changes nothing and adds no
    // entry.
    return i < 0 ? Variant() : entries_[i].Object.Value;
}

void TVarList::SetVar(std::string_view name, Variant value) {
    const int i = IndexOf(name);
    if (i >= 0)
        entries_[i].Object.Value = std::move(value);
}

} // namespace eqir
