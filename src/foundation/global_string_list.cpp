/*
 * Every method takes mutex_ with a lock_guard and then forwards the call to list_, so no two
 * threads touch the inner TStringList at once. Reads return strings and std::any by value, so
 * nothing refers into list_ after the lock is released. Each call locks on its own, so an index
 * got from Count, IndexOf or Find may already be out of date at the next call. A lookup followed
 * by a change belongs inside Locked.
 */
#include "foundation/global_string_list.h"

namespace eqir {


int TGlobalStringList::Count() const {
    std::lock_guard lock(mutex_);
    return list_.Count();
}
std::string TGlobalStringList::Strings(int index) const {
    std::lock_guard lock(mutex_);
    // Returning a std::string copies the entry while the lock is still held; a reference would
    // outlive the guard.
    return list_[index];
}
std::any TGlobalStringList::Objects(int index) const {
    std::lock_guard lock(mutex_);
    // The std::any is returned by value, so the caller holds its own object after the lock is
    // released.
    return list_.Objects(index);
}
int TGlobalStringList::Add(std::string value) {
    std::lock_guard lock(mutex_);
    return list_.Add(std::move(value));
}
int TGlobalStringList::AddObject(std::string value, std::any object) {
    std::lock_guard lock(mutex_);
    return list_.AddObject(std::move(value), std::move(object));
}
void TGlobalStringList::InsertObject(int index, std::string value, std::any object) {
    std::lock_guard lock(mutex_);
    list_.InsertObject(index, std::move(value), std::move(object));
}
void TGlobalStringList::Delete(int index) {
    std::lock_guard lock(mutex_);
    list_.Delete(index);
}
void TGlobalStringList::Clear() {
    std::lock_guard lock(mutex_);
    list_.Clear();
}
void TGlobalStringList::Exchange(int a, int b) {
    std::lock_guard lock(mutex_);
    list_.Exchange(a, b);
}
int TGlobalStringList::IndexOf(std::string_view value) const {
    std::lock_guard lock(mutex_);
    return list_.IndexOf(value);
}
// The index written to `index` is right only while the lock is held; another thread may insert or
// delete just after, so Find followed by Delete or InsertObject should run inside Locked.
bool TGlobalStringList::Find(std::string_view value, int& index) const {
    std::lock_guard lock(mutex_);
    return list_.Find(value, index);
}
void TGlobalStringList::Sort() {
    std::lock_guard lock(mutex_);
    list_.Sort();
}
void TGlobalStringList::SetSorted(bool sorted) {
    std::lock_guard lock(mutex_);
    list_.SetSorted(sorted);
}
void TGlobalStringList::SetDuplicates(TDuplicates duplicates) {
    std::lock_guard lock(mutex_);
    // Duplicates is a plain field of list_, set here under the same lock as every other access.
    list_.Duplicates = duplicates;
}
void TGlobalStringList::SetCaseSensitive(bool caseSensitive) {
    std::lock_guard lock(mutex_);
    list_.SetCaseSensitive(caseSensitive);
}
int TGlobalStringList::IndexOfName(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return list_.IndexOfName(name);
}
std::string TGlobalStringList::Names(int index) const {
    std::lock_guard lock(mutex_);
    return list_.Names(index);
}
std::string TGlobalStringList::ValueFromIndex(int index) const {
    std::lock_guard lock(mutex_);
    return list_.ValueFromIndex(index);
}
std::string TGlobalStringList::Values(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return list_.Values(name);
}
void TGlobalStringList::SetValue(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex_);
    list_.SetValue(name, value);
}
std::string TGlobalStringList::Text() const {
    std::lock_guard lock(mutex_);
    return list_.Text();
}


} // namespace eqir
