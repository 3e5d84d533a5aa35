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
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (SameText(entries_[i].Name, name))
            return static_cast<int>(i);
    return -1;
}

void TVarList::Delete(int index) {
    CheckIndex(index);
    entries_.erase(entries_.begin() + index);
}

int TVarList::AddVar(std::string name, Variant value) {
    entries_.push_back(Entry{std::move(name), TVarObject(std::move(value))});
    return Count() - 1;
}

Variant TVarList::GetVar(std::string_view name) const {
    const int i = IndexOf(name);
    return i < 0 ? Variant() : entries_[i].Object.Value;
}

void TVarList::SetVar(std::string_view name, Variant value) {
    const int i = IndexOf(name);
    if (i >= 0)
        entries_[i].Object.Value = std::move(value);
}

} // namespace eqir
