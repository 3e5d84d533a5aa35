/*
 * Keeps, per address key, a fading count of asks, a turned-away mark with the time the wait began,
 * and a flag for membership in a line of waiters; an IPv6 address is keyed by its /64. Add and
 * NoteTurnedAway go through EntryOf, which prunes a full table at most once a minute and never
 * grows it past MaxAddresses. The line is a set ordered by (WaitingSince, key). JoinLine,
 * LeaveLine and AheadInLine keep it in step with each entry's InLine flag, so the set holds
 * exactly the entries marked InLine. No lock is taken here.
 */
#include "server/session/recent_connects.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <netinet/in.h>

namespace eqir {

namespace {

/// A full table is looked through for forgotten addresses at most this often: a flood from
/// more addresses than it holds must not make every ask walk it.
constexpr std::chrono::minutes kRecentPruneGap{1};
/// Counts below this are dropped when the table is full: such an address ranks as one that
/// asks now and then either way.
constexpr double kRecentForgotten = 1;

} // namespace

std::string TRecentConnects::CountedAs(std::string_view address) {
    // Text without a colon, such as IPv4 or a host name, is its own key.
    if (address.find(':') == std::string_view::npos)
        return std::string(address);
    std::string text(address);
    // The zone suffix is dropped before parsing, so "fe80::1%eth0" still parses.
    if (const auto pct = text.find('%'); pct != std::string::npos)
        text.resize(pct);
    in6_addr v6{};
    // Text that does not parse keeps its original form as the key.
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return std::string(address);
    // Zeroes the interface half: "2001:db8:1:2:a:b:c:d" becomes "2001:db8:1:2::/64".
    std::memset(&v6.s6_addr[8], 0, 8);
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf) + "/64";
}

double TRecentConnects::Faded(double count, IClock::MonotonicTime::duration elapsed) {
    // The number of half-lives elapsed. Example: a count of 8 taken 20 minutes ago is 2 halves,
    // giving 8 × 2^-2 = 2.
    const double halves = std::chrono::duration<double>(elapsed).count() /
                          std::chrono::duration<double>(HalfLife).count();
    // Zero or negative elapsed time leaves the count unchanged.
    return halves > 0 ? count * std::exp2(-halves) : count;
}

double TRecentConnects::Decayed(const TEntry& entry, IClock::MonotonicTime now) {
    return Faded(entry.Count, now - entry.At);
}

bool TRecentConnects::TurnedAwayLately(const TEntry& entry, IClock::MonotonicTime now) {
    return entry.TurnedAwayAt && now - *entry.TurnedAwayAt < TurnedAwayLife;
}

void TRecentConnects::PruneDue(IClock::MonotonicTime now) {
    // Prunes only a full table, and no more than once per kRecentPruneGap.
    if (entries_.size() < MaxAddresses || (pruned_ && now - *pruned_ < kRecentPruneGap))
        return;
    // Set even when nothing is removed, so a table full of live entries is not rescanned for a
    // minute.
    pruned_ = now;
    // An address turned away lately stays: a flood of addresses that ask once must not make
    // the server forget the person who waits to try again.
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Example: a count of 5 drops below 1 after log2 5 ≈ 2.32 half-lives, about 23 minutes.
        if (Decayed(it->second, now) >= kRecentForgotten || TurnedAwayLately(it->second, now)) {
            ++it;
            continue;
        }
        // Leaves the line before the erase, because AheadInLine looks up every line key with at().
        LeaveLine(it->first, it->second);
        it = entries_.erase(it);
    }
}

TRecentConnects::TEntry* TRecentConnects::EntryOf(std::string key, IClock::MonotonicTime now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        PruneDue(now);
        // Still full after pruning: Add then counts the address as a single ask, and
        // NoteTurnedAway notes nothing.
        if (entries_.size() >= MaxAddresses)
            return nullptr;
        it = entries_.emplace(std::move(key), TEntry{}).first;
    }
    return &it->second;
}

double TRecentConnects::Add(std::string_view address, IClock::MonotonicTime now) {
    TEntry* entry = EntryOf(CountedAs(address), now);
    if (!entry)
        return 1;
    // Fades the old count to now, then adds this ask. Example: a count of 4 asked again 10 minutes
    // later gives 2 + 1 = 3.
    entry->Count = Decayed(*entry, now) + 1;
    entry->At = now;
    return entry->Count;
}

void TRecentConnects::NoteTurnedAway(std::string_view address, IClock::MonotonicTime now) {
    const std::string key = CountedAs(address);
    TEntry* entry = EntryOf(key, now);
    if (!entry)
        return;
    // The first refusal since the address was served starts a new wait: it leaves its old line
    // place, which was keyed by the old WaitingSince. Refusals within TurnedAwayLife keep the
    // wait's start.
    if (!TurnedAwayLately(*entry, now)) {
        LeaveLine(key, *entry);
        entry->WaitingSince = now;
    }
    // Refreshed on each refusal, so the mark lasts TurnedAwayLife from the latest one.
    entry->TurnedAwayAt = now;
}

std::optional<TRecentConnects::TWaiting> TRecentConnects::Waiting(std::string_view address,
                                                                  IClock::MonotonicTime now) const {
    const auto it = entries_.find(CountedAs(address));
    if (it == entries_.end() || !TurnedAwayLately(it->second, now))
        return std::nullopt;
    // TurnedAwayLately has just proved TurnedAwayAt is set, so the dereference is sound.
    return TWaiting{it->second.WaitingSince, *it->second.TurnedAwayAt};
}

bool TRecentConnects::TurnedAway(std::string_view address, IClock::MonotonicTime now) const {
    const auto it = entries_.find(CountedAs(address));
    return it != entries_.end() && TurnedAwayLately(it->second, now);
}

void TRecentConnects::ClearTurnedAway(std::string_view address) {
    if (const auto it = entries_.find(CountedAs(address)); it != entries_.end()) {
        // The ask count stays; only the mark and the line place go.
        it->second.TurnedAwayAt.reset();
        LeaveLine(it->first, it->second);
    }
}

void TRecentConnects::LeaveLine(const std::string& key, TEntry& entry) {
    // The key must match the one JoinLine inserted. WaitingSince does not change while InLine,
    // since NoteTurnedAway leaves the line before resetting it.
    if (entry.InLine)
        line_.erase({entry.WaitingSince, key});
    entry.InLine = false;
}

void TRecentConnects::JoinLine(std::string_view address, IClock::MonotonicTime now) {
    const auto it = entries_.find(CountedAs(address));
    // Only an entry turned away lately, and not already in line, joins.
    if (it == entries_.end() || it->second.InLine || !TurnedAwayLately(it->second, now))
        return;
    it->second.InLine = true;
    line_.emplace(it->second.WaitingSince, it->first);
}

std::size_t TRecentConnects::AheadInLine(std::string_view address, IClock::MonotonicTime since,
                                         IClock::MonotonicTime now, std::size_t atMost) {
    const std::string own = CountedAs(address);
    std::size_t ahead = 0;
    // The line is ordered by the start of each wait, so the scan stops at the first waiter that
    // began at or after `since`, or once atMost is reached.
    for (auto it = line_.begin(); it != line_.end() && ahead < atMost && it->first < since;) {
        TEntry& entry = entries_.at(it->second);
        // One that stopped trying leaves the line for good: it is looked at once more at most.
        if (!entry.TurnedAwayAt || now - *entry.TurnedAwayAt >= LineLife) {
            entry.InLine = false;
            it = line_.erase(it);
            continue;
        }
        // The caller's own key is passed over, so an address never stands ahead of itself.
        // Example: a line A(t1), own(t2), B(t3) with since=t4 gives 2.
        ahead += it->second == own ? 0 : 1;
        ++it;
    }
    return ahead;
}

double TRecentConnects::Count(std::string_view address, IClock::MonotonicTime now) const {
    const auto it = entries_.find(CountedAs(address));
    // An address never counted, or one pruned away, reads as 0.
    return it == entries_.end() ? 0 : Decayed(it->second, now);
}

} // namespace eqir
