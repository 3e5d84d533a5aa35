/*
 * Implements a map from event name to handler in which names compare without regard to ASCII case.
 * TextLess folds each byte through a compile-time table and is transparent, so lookups by
 * string_view need no temporary string. Handlers are kept as shared_ptr to const TProcObject, so a
 * handler a caller got from Find stays alive when its entry is replaced or removed.
 */
#include "server/session/handler_registry.h"

#include <algorithm>
#include <array>


namespace eqir {

namespace {

// A byte as CompareText compares it: ASCII letters in upper case.
constexpr std::array<unsigned char, 256> kUpperByte = [] {
    // Only the bytes 'a' to 'z' change; bytes 128 and above map to themselves, so non-ASCII
    // letters are never folded.
    std::array<unsigned char, 256> upper{};
    for (int c = 0; c < 256; ++c)
        upper[static_cast<std::size_t>(c)] =
            static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return upper;
}();

} // namespace

// CompareText(a, b) < 0 without the call: every event looks its name up in several registries.
bool TextLess::operator()(std::string_view a, std::string_view b) const {
    // Compares only the common prefix. When that prefix ties, the shorter text orders first:
    // "Open" comes before "OPENED" because both match through 4 bytes and 4 < 6.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = kUpperByte[static_cast<unsigned char>(a[i])];
        const unsigned char y = kUpperByte[static_cast<unsigned char>(b[i])];
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

bool THandlerRegistry::Add(std::string_view name, TEventHandler code) {
    if (Contains(name))
        return false;
    // The key keeps the spelling of its first registration. Replace on an existing name swaps only
    // the handler, so Names reports that first spelling.
    entries_.emplace(std::string(name), std::make_shared<const TProcObject>(std::move(code)));
    return true;
}

void THandlerRegistry::Replace(std::string_view name, TEventHandler code) {
    // The new object is built first; assigning the pointer drops the map's hold on the old one,
    // which lives on while any caller still holds it.
    auto proc = std::make_shared<const TProcObject>(std::move(code));
    if (auto it = entries_.find(name); it != entries_.end())
        it->second = std::move(proc);
    else
        entries_.emplace(std::string(name), std::move(proc));
}

void THandlerRegistry::Remove(std::string_view name) {
    if (auto it = entries_.find(name); it != entries_.end())
        entries_.erase(it);
}

std::vector<std::string> THandlerRegistry::Names() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    // Map order is TextLess order, so the list comes out case-insensitively sorted.
    for (const auto& [name, code] : entries_)
        names.push_back(name);
    return names;
}

std::shared_ptr<const TProcObject> THandlerRegistry::Find(std::string_view name) const {
    auto it = entries_.find(name);
    // Returns a copy of the shared_ptr, which keeps the handler alive independently of the map.
    return it == entries_.end() ? nullptr : it->second;
}

} // namespace eqir
