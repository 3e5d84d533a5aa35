#include "server/session/login_throttle.h"

#include "platform/sysutils.h"

#include <algorithm>

namespace eqir {

namespace {

std::string Key(std::string_view name) { return LowerCase(std::string(name)); }

} // namespace

bool TLoginThrottle::Paused(std::string_view name, IClock::MonotonicTime now) const {
    std::lock_guard guard(lock_);
    return PausedLocked(name, now, pause_);
}

bool TLoginThrottle::Paused(std::string_view name, IClock::MonotonicTime now,
                            std::chrono::seconds pause) const {
    std::lock_guard guard(lock_);
    return PausedLocked(name, now, std::max(pause, std::chrono::seconds(0)));
}

bool TLoginThrottle::PausedLocked(std::string_view name, IClock::MonotonicTime now,
                                  std::chrono::seconds pause) const {
    // Each failure from the third on starts the pause again, so it runs from the last one.
    const auto it = entries_.find(Key(name));
    return it != entries_.end() && it->second.Failures >= FailuresBeforePause &&
           now < it->second.Last + pause;
}

void TLoginThrottle::Failed(std::string_view name, IClock::MonotonicTime now) {
    std::lock_guard guard(lock_);
    std::string key = Key(name);
    if (entries_.find(key) == entries_.end() && entries_.size() >= MaxNames)
        ForgetOldest();
    TEntry& entry = entries_[std::move(key)];
    entry.Failures = std::min(entry.Failures + 1, FailuresBeforePause);
    entry.Last = now;
}

void TLoginThrottle::Succeeded(std::string_view name) {
    std::lock_guard guard(lock_);
    entries_.erase(Key(name));
}

void TLoginThrottle::SetPause(std::chrono::seconds pause) {
    std::lock_guard guard(lock_);
    pause_ = std::max(pause, std::chrono::seconds(0));
}

void TLoginThrottle::ForgetOldest() {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
        return a.second.Last < b.second.Last;
    });
    if (oldest != entries_.end())
        entries_.erase(oldest);
}

} // namespace eqir
