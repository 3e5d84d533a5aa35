#pragma once
/// Every durable point of the filing ledger and its roads, declared once: each write, sync,
/// rename, remove and commit of a filing's durable state (foundation/durable_step.h) with the
/// roads that pass it. The crash table holds this list against what its runs pass: a point the
/// code passes that is not declared here for that road fails it, and so does a point declared
/// here that no run reaches. A step added later is then either crashed at and faulted at on its
/// road, or it fails the build.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace eqir {

/// A way a filing's durable state is written.
enum class TLedgerRoad : std::uint32_t {
    /// The server's own send (the main window's deferred send), claim to outcome.
    ServerSend = 1u << 0,
    /// The client component's transmission, its receipt landed by the file manager.
    ClientSend = 1u << 1,
    /// The gateway queue's transmission.
    QueueSend = 1u << 2,
    /// The gateway queue's decision on a transmission a stop cut off.
    QueueRecovery = 1u << 3,
    /// A server's start (its lease, the marks the last run left) and its stop.
    Start = 1u << 4,
    /// The background retry of what a start could not settle.
    Retry = 1u << 5,
    /// A person's Send told of the last transmission first (the mark's and the record's notice).
    Notice = 1u << 6,
    /// Another server's steps: told, a claim over "told", a settle of a received record, a
    /// store beside another filing.
    OtherServer = 1u << 7,
    /// The save for offline filing on a CD-R.
    CdrSave = 1u << 8,
    /// A package from a CD-R sent online.
    CdrOnline = 1u << 9,
    /// A store refused and the record not written: the receipt kept for the package, then
    /// stored by the next send.
    Kept = 1u << 10,
    /// Accepted, neither committed, in hand nor kept: the mark says so.
    Accepted = 1u << 11,
    /// The write-ahead refused after the component's mark: the mark goes again.
    Undo = 1u << 12,
    /// Accepted and kept nowhere: the record says where it lay.
    Lost = 1u << 13,
    /// No receipt accepted: the outcome and the try counted.
    Failed = 1u << 14,
    /// A session's end with a transmission of its own without an outcome.
    SessionEnd = 1u << 15,
    /// Marks written under a database's name moved under its identity.
    KeyMove = 1u << 16,
    /// A served database replaced by its backup taken after the signing: what its earlier file
    /// left (a mark, a receipt in hand, a kept receipt) moved under the file served now.
    Replaced = 1u << 17,
};

/// A set of roads.
using TLedgerRoads = std::uint32_t;

constexpr TLedgerRoads operator|(TLedgerRoad a, TLedgerRoad b) {
    return static_cast<TLedgerRoads>(a) | static_cast<TLedgerRoads>(b);
}
constexpr TLedgerRoads operator|(TLedgerRoads a, TLedgerRoad b) {
    return a | static_cast<TLedgerRoads>(b);
}
constexpr bool HasRoad(TLedgerRoads roads, TLedgerRoad road) {
    return (roads & static_cast<TLedgerRoads>(road)) != 0;
}

/// Every road, in the order above.
std::span<const TLedgerRoad> LedgerRoads();
/// The road's short name ("server", "client", ...).
std::string_view LedgerRoadName(TLedgerRoad road);

/// One durable point: its full name as passed ("send-mark.renamed", "claim.commit") and the
/// roads that pass it.
struct TLedgerPoint {
    std::string_view Name;
    TLedgerRoads Roads = 0;
    /// A point of the start only after a send on these roads was cut off (0: the server's own
    /// send leads the start through it).
    TLedgerRoads StartAfter = 0;
};

/// Every durable point of the ledger and its roads, each name once.
std::span<const TLedgerPoint> LedgerPoints();

/// The roads that pass the point named `name`; 0 when it is not declared.
TLedgerRoads LedgerPointRoads(std::string_view name);

} // namespace eqir
