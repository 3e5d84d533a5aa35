/*
 * Counts consecutive failed logins per lowercased name, all under one mutex. Callers either report
 * directly through Failed, Succeeded and Paused, or Reserve a check and get a move-only
 * TReservation. A reservation settles through Settle when it ends with Failed or Succeeded, or
 * when it is destroyed (Released). Each entry keeps its failures capped at FailuresBeforePause,
 * the time of the last failure and the number of checks in flight; an entry with neither failures
 * nor checks is erased. At MaxNames, a new name first evicts the entry with the oldest last
 * failure among those with no check running.
 */
#include "server/session/login_throttle.h"

#include "platform/sysutils.h"

#include <algorithm>

namespace eqir {

namespace {

// Every entry point folds names through this key, so reservations, direct reports and pauses all
// meet on one entry.
std::string Key(std::string_view name) { return LowerCase(std::string(name)); }

} // namespace

bool TLoginThrottle::Paused(std::string_view name, IClock::MonotonicTime now) const {
    std::lock_guard guard(lock_);
    return PausedLocked(name, now, pause_);
}

bool TLoginThrottle::Paused(std::string_view name, IClock::MonotonicTime now,
                            std::chrono::seconds pause) const {
    std::lock_guard guard(lock_);
    // A negative pause is clamped to zero, which means no pause once now has reached the last
    // failure.
    return PausedLocked(name, now, std::max(pause, std::chrono::seconds(0)));
}

bool TLoginThrottle::PausedLocked(std::string_view name, IClock::MonotonicTime now,
                                  std::chrono::seconds pause) const {
    // Each failure from the third on starts the pause again, so it runs from the last one.
    const auto it = entries_.find(Key(name));
    // Failures are capped at 3, so this test is equality. Example: with a 60 s pause and the third
    // failure at t=100, the name is paused while t<160; another failure at t=130 moves Last and
    // extends the pause to t<190.
    return it != entries_.end() && it->second.Failures >= FailuresBeforePause &&
           now < it->second.Last + pause;
}

TLoginThrottle::TReservation TLoginThrottle::Reserve(std::string_view name,
                                                    IClock::MonotonicTime now) {
    std::lock_guard guard(lock_);
    if (PausedLocked(name, now, pause_))
        return {};
    std::string key = Key(name);
    // Eviction happens only when a new key has to be made; a name already present never pushes
    // another out.
    if (entries_.find(key) == entries_.end() && entries_.size() >= MaxNames)
        ForgetOldest();
    TEntry& entry = entries_[key];
    // The number of checks allowed to run at once. With 1 failure, 2 are left, so at most 2 checks
    // run together; with 3 failures and the pause over, only 1 runs.
    const int left = entry.Failures >= FailuresBeforePause ? 1
                                                           : FailuresBeforePause - entry.Failures;
    if (entry.Checking >= left)
        return {};
    ++entry.Checking;
    // The reservation carries the key, and Settle finds the entry again by it. An entry with
    // Checking above zero is never erased meanwhile.
    return TReservation(this, std::move(key));
}

void TLoginThrottle::Settle(const std::string& key, TOutcome outcome, IClock::MonotonicTime now) {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    TEntry& entry = it->second;
    // Clamped so that a settle can never drive the count of running checks below zero.
    entry.Checking = std::max(entry.Checking - 1, 0);
    switch (outcome) {
    case TOutcome::Failed:
        entry.Failures = std::min(entry.Failures + 1, FailuresBeforePause);
        entry.Last = now;
        break;
    case TOutcome::Succeeded:
        // Success clears the failures; the entry survives only while other checks are still
        // running.
        entry.Failures = 0;
        break;
    case TOutcome::Released:
        break;
    }
    if (entry.Failures == 0 && entry.Checking == 0)
        entries_.erase(it);
}

void TLoginThrottle::Failed(std::string_view name, IClock::MonotonicTime now) {
    std::lock_guard guard(lock_);
    std::string key = Key(name);
    if (entries_.find(key) == entries_.end() && entries_.size() >= MaxNames)
        ForgetOldest();
    TEntry& entry = entries_[std::move(key)];
    // Repeated failures stay at 3 but move Last, so each one after the pause starts it again.
    entry.Failures = std::min(entry.Failures + 1, FailuresBeforePause);
    entry.Last = now;
}

void TLoginThrottle::Succeeded(std::string_view name) {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(Key(name));
    if (it == entries_.end())
        return;
    // Checks still running keep their places.
    if (it->second.Checking > 0)
        it->second.Failures = 0;
    else
        entries_.erase(it);
}

void TLoginThrottle::SetPause(std::chrono::seconds pause) {
    std::lock_guard guard(lock_);
    pause_ = std::max(pause, std::chrono::seconds(0));
}

void TLoginThrottle::ForgetOldest() {
    // A name with a check running is never forgotten: its check would start a fresh count.
    auto oldest = entries_.end();
    // A linear scan, run only when a new name meets a full map. Every entry it can pick has at
    // least one failure, so its Last is a real time.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.Checking == 0 &&
            (oldest == entries_.end() || it->second.Last < oldest->second.Last))
            oldest = it;
    if (oldest != entries_.end())
        entries_.erase(oldest);
}

// ---------------------------------------------------------------- TReservation

TLoginThrottle::TReservation::TReservation(TReservation&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)), key_(std::move(other.key_)) {}

TLoginThrottle::TReservation&
TLoginThrottle::TReservation::operator=(TReservation&& other) noexcept {
    if (this != &other) {
        // Gives back the place this reservation held, as Released, before taking over the other
        // one's.
        End(TOutcome::Released, {});
        throttle_ = std::exchange(other.throttle_, nullptr);
        key_ = std::move(other.key_);
    }
    return *this;
}

// Destruction settles as Released unless Failed or Succeeded already ended the reservation; a
// moved-from reservation has no throttle and does nothing.
TLoginThrottle::TReservation::~TReservation() { End(TOutcome::Released, {}); }

void TLoginThrottle::TReservation::Failed(IClock::MonotonicTime now) {
    End(TOutcome::Failed, now);
}

void TLoginThrottle::TReservation::Succeeded() { End(TOutcome::Succeeded, {}); }

void TLoginThrottle::TReservation::End(TOutcome outcome, IClock::MonotonicTime now) {
    // Nulling throttle_ before settling means Settle runs at most once per reservation.
    if (TLoginThrottle* throttle = std::exchange(throttle_, nullptr))
        throttle->Settle(key_, outcome, now);
}

} // namespace eqir
