#pragma once
/// How many sessions each peer address asked for lately, so that an address that keeps
/// reconnecting ranks behind one that asks now and then, and whether it was turned away lately,
/// and since when it waits, so that a person's next try goes before newcomers. Not locked: its
/// owner's lock guards it.

#include "platform/clock.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace eqir {

class TRecentConnects {
public:
    /// Each ask counts 1 and halves every HalfLife: an address that asked ten times in the last
    /// few minutes counts about ten, one that asked ten times an hour ago under one.
    static constexpr std::chrono::minutes HalfLife{10};
    /// Addresses counted at most: a flood from more addresses costs no more memory (about
    /// 100 bytes an address); an address beyond them counts as one that asks now and then.
    static constexpr std::size_t MaxAddresses = 50000;

    /// An address turned away is remembered this long: a person told that the session ended
    /// or was refused comes back within minutes.
    static constexpr std::chrono::minutes TurnedAwayLife = HalfLife;

    /// Counts one ask of the address at `now`; returns its count with it.
    double Add(std::string_view address, IClock::MonotonicTime now);
    /// The address's count at `now`; 0 for one not counted.
    double Count(std::string_view address, IClock::MonotonicTime now) const;
    std::size_t Addresses() const { return entries_.size(); }

    /// Notes that the address was turned away at `now` (its newcomer refused, or its session
    /// ended to make room). Not noted for an address beyond MaxAddresses.
    void NoteTurnedAway(std::string_view address, IClock::MonotonicTime now);
    /// Whether the address was turned away within TurnedAwayLife before `now`, and has not
    /// been served since (ClearTurnedAway).
    bool TurnedAway(std::string_view address, IClock::MonotonicTime now) const;
    /// When an address that is TurnedAway at `now` was turned away: first since it was last
    /// served (how long it waits), and last.
    struct TWaiting {
        IClock::MonotonicTime Since, Last;
    };
    /// None for an address not TurnedAway at `now`.
    std::optional<TWaiting> Waiting(std::string_view address, IClock::MonotonicTime now) const;
    /// The address was served: the mark goes, its next refusal starts a new wait, and it
    /// leaves the line.
    void ClearTurnedAway(std::string_view address);

    /// A waiter that tried again after a pause and was refused stands in the line of waiters,
    /// in the order it began to wait, while it tries again within LineLife of its last refusal:
    /// a person reads the refusal and tries again within seconds, and an address that gave up
    /// must not keep those behind it waiting long. The line holds only kept addresses, so it is
    /// bounded by MaxAddresses.
    static constexpr std::chrono::seconds LineLife{10};
    /// Puts the address, TurnedAway at `now`, in the line (again at its place, when it left).
    void JoinLine(std::string_view address, IClock::MonotonicTime now);
    /// How many others than `address` in the line at `now` began to wait before `since`,
    /// counted up to `atMost`.
    std::size_t AheadInLine(std::string_view address, IClock::MonotonicTime since,
                            IClock::MonotonicTime now, std::size_t atMost);
    /// A count of `count` taken `elapsed` ago, halved every HalfLife since.
    static double Faded(double count, IClock::MonotonicTime::duration elapsed);

    /// The key an address counts under: an IPv6 address by its /64 network (one site's
    /// prefix, where a host may take any address), any other text as it is.
    static std::string CountedAs(std::string_view address);

private:
    struct TEntry {
        double Count = 0;
        IClock::MonotonicTime At{};
        std::optional<IClock::MonotonicTime> TurnedAwayAt; // the last time
        IClock::MonotonicTime WaitingSince{};              // the first since it was served
        bool InLine = false;                               // in line_ under WaitingSince
    };
    using TLineKey = std::pair<IClock::MonotonicTime, std::string>;
    void LeaveLine(const std::string& key, TEntry& entry);
    static bool TurnedAwayLately(const TEntry& entry, IClock::MonotonicTime now);
    /// The entry of a key, made when there is room; null when the table is full.
    TEntry* EntryOf(std::string key, IClock::MonotonicTime now);
    static double Decayed(const TEntry& entry, IClock::MonotonicTime now);
    void PruneDue(IClock::MonotonicTime now);

    std::unordered_map<std::string, TEntry> entries_;
    std::set<TLineKey> line_; // keys of entries InLine, in the order they began to wait
    std::optional<IClock::MonotonicTime> pruned_;
};

} // namespace eqir
