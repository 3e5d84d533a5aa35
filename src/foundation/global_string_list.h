#pragma once
/// A string list that several threads share (process-wide caches). Every operation runs
/// under the list's own lock; a sequence that must be atomic (search, then change) runs
/// inside Locked.

#include "platform/string_list.h"

#include <any>
#include <mutex>
#include <string>
#include <string_view>

namespace eqir {

/// A TStringList guarded by a lock; reads return copies so that no reference outlives it.
class TGlobalStringList {
public:
    TGlobalStringList() = default;
    TGlobalStringList(const TGlobalStringList&) = delete;
    TGlobalStringList& operator=(const TGlobalStringList&) = delete;

    int Count() const;
    std::string Strings(int index) const;
    std::any Objects(int index) const;
    int Add(std::string value);
    int AddObject(std::string value, std::any object);
    void InsertObject(int index, std::string value, std::any object);
    void Delete(int index);
    void Clear();
    void Exchange(int a, int b);
    int IndexOf(std::string_view value) const;
    bool Find(std::string_view value, int& index) const;
    void Sort();
    void SetSorted(bool sorted);
    void SetDuplicates(TDuplicates duplicates);
    void SetCaseSensitive(bool caseSensitive);

    int IndexOfName(std::string_view name) const;
    std::string Names(int index) const;
    std::string ValueFromIndex(int index) const;
    std::string Values(std::string_view name) const;
    void SetValue(std::string_view name, std::string_view value);
    std::string Text() const;

    /// Runs `fn(list)` under the lock and returns its result.
    template <class Fn>
    decltype(auto) Locked(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return fn(list_);
    }

private:
    mutable std::mutex mutex_;
    TStringList list_;
};

} // namespace eqir
