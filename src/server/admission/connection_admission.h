#pragma once
/// The one admission rule of every listener (the GUI engine's SOAP path, the gateway's SOAP and
/// MTOM paths, the web documents, CORBA): what a connection without a login may hold, and whose
/// place a newcomer takes at the bound in all. Free of I/O and clocks: each listener describes
/// its connections as places and does what the rule chooses, and a simulation can run the same
/// rule over flood shapes with a clock of its own.
///
/// The rule. A connection is bounded per address (`PerAddress`) and in all (`InAll`); its
/// request must be whole within the head time, and before a login its body may hold
/// `MaxAnonymousBodyBytes` (a larger one is refused at its head when its length says so, else
/// when it reaches the bound), so an anonymous crowd holds at most InAll x (head + that) bytes.
/// At the bound in all a newcomer takes a place that is held for nothing: awaiting a head or
/// body (half-sent), or idle between requests (a kept-alive connection) — never one whose
/// request runs, nor a GUI engine's own. Of those, the place of the address holding the most
/// goes first (at once when it holds more than its share, else once it has waited
/// `CrowdMakesRoomAfter`), when that address holds more than the newcomer's and more than
/// `LeastShare`; else the place held longest, once that is `MakeRoomAfter` (one awaiting its
/// request before one kept alive: a client's own bytes follow its connect at once). A newcomer
/// whose own address holds its share of such places already is refused; any other waits for a
/// place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace eqir {

/// The listeners the rule guards. Each of them asks ChooseRoom at its bound in all and
/// JudgeBodyAtHead for every request head; a test holds every member against a real listener.
enum class TListenerKind { GuiSoap, GatewaySoap, GatewayMtom, WebDocuments, Corba };
inline constexpr TListenerKind kAllListenerKinds[] = {
    TListenerKind::GuiSoap, TListenerKind::GatewaySoap, TListenerKind::GatewayMtom,
    TListenerKind::WebDocuments, TListenerKind::Corba};
/// "GUI SOAP", "gateway SOAP", ...: how tests and lines name a listener.
const char* ListenerKindName(TListenerKind kind);

/// What a connection holds its place for.
enum class TPlaceUse {
    Awaiting, ///< its request (head, body or GIOP message) is not whole yet
    Idle,     ///< between requests, without a GUI engine of its own
    Busy,     ///< its request runs, or its answer is being written
    Kept,     ///< a GUI engine's own connection
};

/// One open connection as the rule sees it.
struct TPlace {
    std::string_view Address;
    TPlaceUse Use = TPlaceUse::Busy;
    /// Since when it awaits or idles, in the listener's clock ticks (any unit, the same as
    /// `now` and the bounds' times).
    std::int64_t Since = 0;
};

/// The bounds of one listener, in its clock's ticks for the times.
struct TAdmissionBounds {
    std::size_t InAll = 1;      ///< connections open at once, of all clients
    std::size_t PerAddress = 0; ///< of one client address; 0: no bound of its own
    /// A place held for nothing this long goes to a newcomer in turn.
    std::int64_t MakeRoomAfter = 0;
    /// ... and this long already when its address holds the most of such places.
    std::int64_t CrowdMakesRoomAfter = 0;
    /// An address's share of the bound in all is never less than this (a GUI engine keeps one
    /// or two connections).
    std::size_t LeastShare = 2;
};

/// At the bound in all a place held for nothing goes to a newcomer in turn once it has been
/// held this long: a client's own bytes follow its connect within milliseconds, and a slow one
/// has waited seconds when it is found.
inline constexpr std::chrono::seconds kAdmissionMakeRoomAfter{1};
/// ... or this long already when its address holds the most of such places: a crowd from some
/// addresses makes room for others at once, not in turn. A newcomer told to wait asks again
/// after this.
inline constexpr std::chrono::milliseconds kAdmissionCrowdAfter{100};

/// The listener's bounds with the rule's times: a second in turn, a tenth for a crowd.
TAdmissionBounds AdmissionBounds(std::size_t inAll, std::size_t perAddress,
                                 std::chrono::nanoseconds tick);

/// What a newcomer gets.
struct TRoomChoice {
    enum class TKind {
        Admit,  ///< a place is free
        Take,   ///< the place `Taken` (an index into the places) is closed for it
        Refuse, ///< closed at once: its address holds its bound or its share
        Wait,   ///< waits for a place to free or to have been held long enough
    };
    TKind Kind = TKind::Admit;
    std::size_t Taken = 0;
};

/// The rule at an accept from `newcomer`, given every connection open now.
TRoomChoice ChooseRoom(std::span<const TPlace> open, std::string_view newcomer, std::int64_t now,
                       const TAdmissionBounds& bounds);

/// An address's share of `bound` places (connections, or a listener's threads) among
/// `addresses` client addresses: never less than the bounds' LeastShare.
std::size_t AddressShare(std::size_t bound, std::size_t addresses, const TAdmissionBounds& bounds);

/// A listener whose threads read a request whole before they let go (CORBA's broker) lends one
/// to each connection with half a message: of the places awaiting a whole request, those to
/// close so that no address holds more than its share of `threads` (divided among the addresses
/// holding such places and a newcomer's): of each address its oldest beyond the share. Indices
/// into `places`, ascending.
std::vector<std::size_t> BeyondThreadShare(std::span<const TPlace> places, std::size_t threads,
                                           const TAdmissionBounds& bounds);

/// What a request's head allows of its body before a login.
enum class TBodyVerdict {
    Read,         ///< read it whole: within the bound for anybody, or the path takes any
    AskAtBound,   ///< read up to the bound for anybody, then ask whether it may go on
    RefuseAtHead, ///< answered at its head (413, or the path's own fault), the body unread
};

/// The head of a request of a listener path: its length (none for a chunked body), whether a
/// login may take the body past `maxAnonymous`, and the listener's `maxBody`. No memory is
/// taken from a length before the verdict allows it.
struct TBodyHead {
    std::optional<std::uint64_t> ContentLength;
    bool Chunked = false;
    /// The path may take a body past the bound for anybody once a login allows it (the GUI
    /// engine's logged-in session; the gateway's own login while it is on).
    bool LoginMayEnlarge = true;
    std::size_t MaxBody = 0;
    std::size_t MaxAnonymous = 0; ///< 0: MaxBody alone
};
TBodyVerdict JudgeBodyAtHead(const TBodyHead& head);

/// The most of a body a connection of no login holds in memory (its head aside).
std::size_t AnonymousBodyBytes(const TBodyHead& head);

} // namespace eqir
