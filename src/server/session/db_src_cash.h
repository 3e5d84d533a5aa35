#pragma once
/// The process-wide cache of translated user texts, one sorted list per language.

#include "server/session/handler_registry.h"

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace eqir {

/// Language code -> key -> translated text. Each key is translated once per language and kept
/// until the process ends; lookups run in parallel, insertions take the lock alone.
class TDBSrcCash {
public:
    /// Index of the language's list (codes compare without regard to case), adding an empty
    /// list when there is none. Indexes stay valid for the life of the cache.
    int LanguageIndex(const std::string& code);
    /// The text of `key` in list `index`. When it is missing, `translate` runs once (inside
    /// the lock, so never twice for one key) and its result is kept. Raises EListError for a
    /// bad index; an exception of `translate` leaves nothing cached.
    std::string Lookup(int index, const std::string& key,
                       const std::function<std::string()>& translate);
    /// Number of texts kept for the language list.
    int TextCount(int index) const;

private:
    struct Language {
        std::string Code;
        std::map<std::string, std::string, TextLess> Texts;
    };
    const Language& At(int index) const;

    mutable std::shared_mutex mutex_;
    std::vector<std::unique_ptr<Language>> languages_;
};

/// The one cache of the process.
TDBSrcCash& SharedTextCache();

} // namespace eqir
