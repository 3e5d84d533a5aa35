#pragma once
/// The process-wide registry of loaded dictionaries, by full file name, in load order.

#include "multilang/item_session.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace eqir {

/// Loaded dictionaries by file name (compared without regard to case). The methods do not lock:
/// lookups hold Mutex() shared, loading and removing hold it exclusively.
class TLangSession {
public:
    /// Registers an empty dictionary under `fileName` and returns its index; -1 (and nothing
    /// done) when the name is registered already.
    int AddFile(const std::string& fileName);
    /// Frees the dictionary registered under `fileName`, if any.
    void RemoveFile(std::string_view fileName);
    /// Index of the name, -1 when not registered.
    int IndexOf(std::string_view fileName) const;

    /// Number of registered files.
    int Count() const { return static_cast<int>(entries_.size()); }
    /// Registered name and dictionary at `index` (load order).
    const std::string& FileNames(int index) const {
        return entries_.at(static_cast<std::size_t>(index)).first;
    }
    TItemSession& Sessions(int index) {
        return *entries_.at(static_cast<std::size_t>(index)).second;
    }
    const TItemSession& Sessions(int index) const {
        return *entries_.at(static_cast<std::size_t>(index)).second;
    }

    /// Held shared by lookups, exclusively by loading and removing.
    std::shared_mutex& Mutex() const { return mutex_; }

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::pair<std::string, std::unique_ptr<TItemSession>>> entries_;
};

/// The registry every dictionary component of the process shares.
TLangSession& LangSession();

} // namespace eqir
