/*
 * Keeps dictionaries as pairs of a name and an owned TItemSession. Lookups by name are linear and
 * ignore case, and removing an entry shifts the indexes of later entries.
 */
#include "multilang/lang_session.h"

#include "platform/sysutils.h"

namespace eqir {

int TLangSession::IndexOf(std::string_view fileName) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (SameText(entries_[i].first, fileName))
            return static_cast<int>(i);
    return -1;
}

int TLangSession::AddFile(const std::string& fileName) {
    if (IndexOf(fileName) >= 0)
        return -1;
    entries_.emplace_back(fileName, std::make_unique<TItemSession>());
    return Count() - 1;
}

void TLangSession::RemoveFile(std::string_view fileName) {
    const int index = IndexOf(fileName);
    if (index >= 0)
        entries_.erase(entries_.begin() + index);
}

TLangSession& LangSession() {
    // Built on the first call; C++ makes that initialization thread-safe.
    static TLangSession registry;
    return registry;
}

} // namespace eqir
