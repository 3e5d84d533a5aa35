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
    if (address.find(':') == std::string_view::npos)
        return std::string(address);
    std::string text(address);
    if (const auto pct = text.find('%'); pct != std::string::npos)
        text.resize(pct);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return std::string(address);
    std::memset(&v6.s6_addr[8], 0, 8);
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf) + "/64";
}

double TRecentConnects::Decayed(const TEntry& entry, IClock::MonotonicTime now) {
    const double halves = std::chrono::duration<double>(now - entry.At).count() /
                          std::chrono::duration<double>(HalfLife).count();
    return halves > 0 ? entry.Count * std::exp2(-halves) : entry.Count;
}

void TRecentConnects::PruneDue(IClock::MonotonicTime now) {
    if (entries_.size() < MaxAddresses || (pruned_ && now - *pruned_ < kRecentPruneGap))
        return;
    pruned_ = now;
    std::erase_if(entries_, [&](const auto& entry) {
        return Decayed(entry.second, now) < kRecentForgotten;
    });
}

double TRecentConnects::Add(std::string_view address, IClock::MonotonicTime now) {
    std::string key = CountedAs(address);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        PruneDue(now);
        if (entries_.size() >= MaxAddresses)
            return 1;
        it = entries_.emplace(std::move(key), TEntry{}).first;
    }
    it->second.Count = Decayed(it->second, now) + 1;
    it->second.At = now;
    return it->second.Count;
}

double TRecentConnects::Count(std::string_view address, IClock::MonotonicTime now) const {
    const auto it = entries_.find(CountedAs(address));
    return it == entries_.end() ? 0 : Decayed(it->second, now);
}

} // namespace eqir
