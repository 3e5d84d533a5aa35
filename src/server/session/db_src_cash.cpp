/*
 * Keeps translated texts per language in a vector of lists guarded by one shared mutex.
 * LanguageIndex and Lookup first search under a shared lock. On a miss they take the exclusive
 * lock and search again before adding, so sessions that miss at the same time add one entry.
 * Languages are only appended and are held by pointer, so an index once handed out stays usable.
 */
#include "server/session/db_src_cash.h"

#include "platform/exception.h"
#include "platform/sysutils.h"

#include <mutex>

namespace eqir {

// Callers hold the mutex; a negative or too-large index raises EListError.
const TDBSrcCash::Language& TDBSrcCash::At(int index) const {
    if (index < 0 || index >= static_cast<int>(languages_.size()))
        throw EListError("List index out of bounds (" + IntToStr(index) + ")");
    return *languages_[static_cast<std::size_t>(index)];
}

int TDBSrcCash::LanguageIndex(const std::string& code) {
    auto find = [&]() -> int {
        for (std::size_t i = 0; i < languages_.size(); ++i)
            if (SameText(languages_[i]->Code, code))
                return static_cast<int>(i);
        return -1;
    };
    {
        std::shared_lock read(mutex_);
        if (const int i = find(); i >= 0)
            return i;
    }
    std::unique_lock write(mutex_);
    if (const int i = find(); i >= 0) // another session may have added it meanwhile
        return i;
    languages_.push_back(std::make_unique<Language>(Language{code, {}}));
    return static_cast<int>(languages_.size()) - 1;
}

// At validates the index under the shared lock. The second search under the write lock finds a
// text that another session added between the two locks.
std::string TDBSrcCash::Lookup(int index, const std::string& key,
                               const std::function<std::string()>& translate) {
    {
        std::shared_lock read(mutex_);
        const auto& texts = At(index).Texts;
        if (auto it = texts.find(key); it != texts.end())
            return it->second;
    }
    std::unique_lock write(mutex_);
    auto& texts = languages_[static_cast<std::size_t>(index)]->Texts;
    if (auto it = texts.find(key); it != texts.end())
        return it->second;
    return texts.emplace(key, translate()).first->second;
}

int TDBSrcCash::TextCount(int index) const {
    std::shared_lock read(mutex_);
    return static_cast<int>(At(index).Texts.size());
}

TDBSrcCash& SharedTextCache() {
    static TDBSrcCash cache;
    return cache;
}

} // namespace eqir
