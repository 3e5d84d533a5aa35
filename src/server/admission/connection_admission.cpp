/*
 * Applies the admission rule as pure functions over a snapshot of the open places, with no state
 * kept between calls. ChooseRoom counts places per address, refuses at the per-address bound, and
 * otherwise picks a place to take. It tries the crowded address first, then the oldest awaiting
 * place, then the oldest idle one; failing those, it refuses or waits. The body functions decide
 * from a request head alone how much of a body is read before a login.
 */
#include "server/admission/connection_admission.h"

#include <algorithm>
#include <unordered_map>

namespace eqir {

namespace {

bool HeldForNothing(TPlaceUse use) {
    // Only awaiting and idle places can go to a newcomer; busy and kept places are never counted
    // as free.
    return use == TPlaceUse::Awaiting || use == TPlaceUse::Idle;
}

} // namespace

const char* ListenerKindName(TListenerKind kind) {
    switch (kind) {
    case TListenerKind::GuiSoap:
        return "GUI SOAP";
    case TListenerKind::GatewaySoap:
        return "gateway SOAP";
    case TListenerKind::GatewayMtom:
        return "gateway MTOM";
    case TListenerKind::WebDocuments:
        return "web documents";
    case TListenerKind::Corba:
        return "CORBA";
    }
    // Reached only for a value outside the enum's members.
    return "?";
}

TAdmissionBounds AdmissionBounds(std::size_t inAll, std::size_t perAddress,
                                 std::chrono::nanoseconds tick) {
    TAdmissionBounds bounds;
    // An inAll of 0 becomes 1, so an empty list is always below the bound and the first connection
    // is admitted.
    bounds.InAll = std::max<std::size_t>(1, inAll);
    bounds.PerAddress = perAddress;
    const auto ticks = [tick](std::chrono::nanoseconds d) {
        // Integer division into ticks: with a 1 ms tick, 1 s gives 1000 and 100 ms gives 100. A
        // tick of zero or less leaves the nanosecond counts unchanged.
        return tick.count() > 0 ? d.count() / tick.count() : d.count();
    };
    bounds.MakeRoomAfter = ticks(kAdmissionMakeRoomAfter);
    bounds.CrowdMakesRoomAfter = ticks(kAdmissionCrowdAfter);
    return bounds;
}

std::size_t AddressShare(std::size_t bound, std::size_t addresses, const TAdmissionBounds& bounds) {
    // Example: a bound of 10 among 4 addresses gives 10/4 = 2; among 20 addresses it gives 0,
    // which is raised to LeastShare. Zero addresses divide by 1.
    return std::max(bounds.LeastShare, bound / std::max<std::size_t>(1, addresses));
}

TRoomChoice ChooseRoom(std::span<const TPlace> open, std::string_view newcomer, std::int64_t now,
                       const TAdmissionBounds& bounds) {
    using TKind = TRoomChoice::TKind;
    struct TOfAddress {
        std::size_t Open = 0;
        std::size_t Free = 0; // held for nothing
    };
    // Below the bound in all only the newcomer's own address counts.
    if (open.size() < bounds.InAll) {
        // Below the bound, places of every use count against the newcomer's per-address bound.
        if (bounds.PerAddress != 0) {
            std::size_t own = 0;
            for (const TPlace& p : open)
                own += p.Address == newcomer ? 1 : 0;
            if (own >= bounds.PerAddress)
                return {TKind::Refuse, 0};
        }
        return {TKind::Admit, 0};
    }
    std::unordered_map<std::string_view, TOfAddress> of;
    of.reserve(open.size() / 4 + 2);
    for (const TPlace& p : open) {
        // The keys view the places' own addresses, so the map must not outlive `open`.
        TOfAddress& a = of[p.Address];
        ++a.Open;
        a.Free += HeldForNothing(p.Use) ? 1 : 0;
    }
    const auto own = of.find(newcomer);
    if (bounds.PerAddress != 0 && own != of.end() && own->second.Open >= bounds.PerAddress)
        return {TKind::Refuse, 0};
    const std::size_t newcomers = own == of.end() ? 0 : own->second.Free;
    // A newcomer from an address with no open place adds one to the count of addresses, so it
    // receives a share too.
    const std::size_t addresses = of.size() + (own == of.end() ? 1 : 0);
    const std::size_t share = AddressShare(bounds.InAll, addresses, bounds);
    // In turn, one awaiting its request goes before one kept alive between requests.
    std::optional<std::size_t> crowded, oldestAwaiting, oldestIdle;
    std::size_t crowd = 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
        const TPlace& p = open[i];
        if (!HeldForNothing(p.Use))
            continue;
        const std::size_t many = of[p.Address].Free;
        // An address becomes the crowded candidate when its free count exceeds the share or the
        // place has waited CrowdMakesRoomAfter. The largest count wins, and on a tie the older
        // Since wins.
        if ((many > share || p.Since <= now - bounds.CrowdMakesRoomAfter) &&
            (!crowded || many > crowd || (many == crowd && p.Since < open[*crowded].Since))) {
            crowded = i;
            crowd = many;
        }
        std::optional<std::size_t>& oldest =
            p.Use == TPlaceUse::Awaiting ? oldestAwaiting : oldestIdle;
        if (p.Since <= now - bounds.MakeRoomAfter && (!oldest || p.Since < open[*oldest].Since))
            oldest = i;
    }
    // Example: a crowd of 5 against a newcomer's 1 with LeastShare 2 is taken. A crowd of 2
    // against 1 is not (2 > 2 fails), so the turn goes to the oldest places.
    if (crowded && crowd > newcomers + 1 && crowd > bounds.LeastShare)
        return {TKind::Take, *crowded};
    if (oldestAwaiting)
        return {TKind::Take, *oldestAwaiting};
    if (oldestIdle)
        return {TKind::Take, *oldestIdle};
    // With nothing to take, a newcomer whose own address already holds its share of free places is
    // refused.
    return {newcomers >= share ? TKind::Refuse : TKind::Wait, 0};
}

std::vector<std::size_t> BeyondThreadShare(std::span<const TPlace> places, std::size_t threads,
                                           const TAdmissionBounds& bounds) {
    std::vector<std::size_t> beyond;
    if (threads == 0)
        return beyond;
    std::unordered_map<std::string_view, std::vector<std::size_t>> awaiting;
    for (std::size_t i = 0; i < places.size(); ++i)
        if (places[i].Use == TPlaceUse::Awaiting)
            awaiting[places[i].Address].push_back(i);
    // The extra address stands for a newcomer's share.
    const std::size_t share = AddressShare(threads, awaiting.size() + 1, bounds);
    for (auto& [address, of] : awaiting) {
        if (of.size() <= share)
            continue;
        // Places are sorted by age, with index order kept on equal times. Everything except the
        // newest `share` places is closed; for example, 5 places with a share of 2 close the 3
        // oldest.
        std::stable_sort(of.begin(), of.end(), [&](std::size_t a, std::size_t b) {
            return places[a].Since < places[b].Since;
        });
        beyond.insert(beyond.end(), of.begin(), of.end() - static_cast<std::ptrdiff_t>(share));
    }
    // Map iteration has no fixed order, so the result is sorted into the promised ascending order.
    std::sort(beyond.begin(), beyond.end());
    return beyond;
}

TBodyVerdict JudgeBodyAtHead(const TBodyHead& head) {
    // A declared length over MaxBody is refused before any byte is read.
    if (head.ContentLength && *head.ContentLength > head.MaxBody)
        return TBodyVerdict::RefuseAtHead;
    // An anonymous bound of 0, or one not below MaxBody, leaves only MaxBody, which the first
    // check already enforced.
    if (head.MaxAnonymous == 0 || head.MaxAnonymous >= head.MaxBody)
        return TBodyVerdict::Read;
    const bool large =
        head.Chunked || (head.ContentLength && *head.ContentLength > head.MaxAnonymous);
    if (!large)
        return TBodyVerdict::Read;
    // A length past the bound on a path no login enlarges is refused before a byte of it.
    if (!head.LoginMayEnlarge && !head.Chunked)
        return TBodyVerdict::RefuseAtHead;
    return TBodyVerdict::AskAtBound;
}

std::size_t AnonymousBodyBytes(const TBodyHead& head) {
    const std::size_t announced =
        head.ContentLength
            ? static_cast<std::size_t>(std::min<std::uint64_t>(*head.ContentLength, head.MaxBody))
            : head.MaxBody;
    switch (JudgeBodyAtHead(head)) {
    case TBodyVerdict::RefuseAtHead:
        return 0;
    case TBodyVerdict::AskAtBound:
        return head.MaxAnonymous;
    case TBodyVerdict::Read:
        break;
    }
    return announced;
}

} // namespace eqir
