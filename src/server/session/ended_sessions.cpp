#include "server/session/ended_sessions.h"

#include "platform/exception.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace eqir {

namespace {

constexpr std::size_t kIdDigits = 32;

std::string HexOf(std::uint64_t high, std::uint64_t low) {
    char text[kIdDigits + 1];
    std::snprintf(text, sizeof text, "%016llX%016llX", static_cast<unsigned long long>(high),
                  static_cast<unsigned long long>(low));
    return text;
}

/// The text written to a new file that only the owner reads, then moved over `fileName`.
void WriteOwnerOnly(const std::string& fileName, const std::string& text) {
    const std::string part = fileName + ".new";
    ::unlink(part.c_str());
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EInOutError("Cannot write " + part + ": " + std::strerror(errno));
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(part.c_str(), fileName.c_str()) != 0) {
        ::unlink(part.c_str());
        throw EInOutError("Cannot write " + fileName);
    }
}

} // namespace

std::optional<TEndedSessions::TKey> TEndedSessions::KeyOf(std::string_view sessionId) {
    if (sessionId.size() != kIdDigits)
        return std::nullopt;
    TKey key;
    for (std::size_t i = 0; i < kIdDigits; ++i) {
        const int digit = HexDigitValue(sessionId[i]);
        if (digit < 0)
            return std::nullopt;
        std::uint64_t& half = i < kIdDigits / 2 ? key.High : key.Low;
        half = half << 4 | static_cast<std::uint64_t>(digit);
    }
    return key;
}

std::int64_t TEndedSessions::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.SystemNow().time_since_epoch())
        .count();
}

void TEndedSessions::NoteLocked(const TKey& key, const TEntry& entry) {
    const auto [it, added] = entries_.insert_or_assign(key, entry);
    if (!added)
        return; // noted again: the newer end stands, the place in line stays
    order_.push_back(key);
    while (order_.size() > MaxEntries) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

void TEndedSessions::Note(std::string_view sessionId, const TSessionEnd& end) {
    const std::optional<TKey> key = KeyOf(sessionId);
    if (!key)
        return;
    const auto spent = std::min<long long>(std::max<long long>(end.Spent.count(), 0), UINT32_MAX);
    const TEntry entry{NowSeconds(), static_cast<std::uint32_t>(spent), end.Reason, end.HadLogin};
    std::lock_guard lock(mutex_);
    NoteLocked(*key, entry);
}

std::optional<TSessionEnd> TEndedSessions::Find(std::string_view sessionId) const {
    const std::optional<TKey> key = KeyOf(sessionId);
    if (!key)
        return std::nullopt;
    const std::int64_t now = NowSeconds();
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(*key);
    if (it == entries_.end() || now - it->second.NotedAt >= Life.count() * 3600)
        return std::nullopt;
    return TSessionEnd{it->second.Reason, std::chrono::seconds(it->second.Spent),
                       it->second.HadLogin};
}

std::size_t TEndedSessions::Count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void TEndedSessions::Save(const std::string& fileName) const {
    const std::int64_t now = NowSeconds();
    std::string text;
    {
        std::lock_guard lock(mutex_);
        for (const TKey& key : order_) {
            const TEntry& e = entries_.at(key);
            if (now - e.NotedAt >= Life.count() * 3600)
                continue;
            text += HexOf(key.High, key.Low) + ' ' +
                    std::to_string(static_cast<int>(e.Reason)) + ' ' + std::to_string(e.Spent) +
                    ' ' + (e.HadLogin ? '1' : '0') + ' ' + std::to_string(e.NotedAt) + '\n';
        }
    }
    WriteOwnerOnly(fileName, text);
}

void TEndedSessions::Load(const std::string& fileName) {
    std::ifstream in(fileName);
    if (!in)
        return;
    const std::int64_t now = NowSeconds();
    std::string line;
    std::lock_guard lock(mutex_);
    // A file Save wrote holds at most MaxEntries lines; a longer one is read no further.
    for (std::size_t read = 0; read < MaxEntries && std::getline(in, line); ++read) {
        std::istringstream fields(line);
        std::string id;
        int reason = -1, hadLogin = -1;
        std::int64_t spent = -1, notedAt = 0;
        if (!(fields >> id >> reason >> spent >> hadLogin >> notedAt))
            continue;
        const std::optional<TKey> key = KeyOf(id);
        const bool known = reason >= 0 && reason <= static_cast<int>(TSessionEndReason::ServerStop);
        if (!key || !known || spent < 0 || spent > UINT32_MAX || (hadLogin != 0 && hadLogin != 1) ||
            notedAt > now || now - notedAt >= Life.count() * 3600)
            continue;
        NoteLocked(*key, {notedAt, static_cast<std::uint32_t>(spent),
                          static_cast<TSessionEndReason>(reason), hadLogin == 1});
    }
    in.close();
    ::unlink(fileName.c_str());
}

} // namespace eqir
