#include "filing/transmission/ledger/ledger_points.h"

#include <algorithm>
#include <array>
#include <utility>

namespace eqir {

namespace {

using R = TLedgerRoad;

constexpr std::array<std::pair<TLedgerRoad, std::string_view>, 18> RoadNames = {{
    {R::ServerSend, "server"},
    {R::ClientSend, "client"},
    {R::QueueSend, "queue"},
    {R::QueueRecovery, "queue-recovery"},
    {R::Start, "start"},
    {R::Retry, "retry"},
    {R::Notice, "notice"},
    {R::OtherServer, "other-server"},
    {R::CdrSave, "cdr-save"},
    {R::CdrOnline, "cdr-online"},
    {R::Kept, "kept"},
    {R::Accepted, "accepted"},
    {R::Undo, "undo"},
    {R::Lost, "lost"},
    {R::Failed, "failed"},
    {R::SessionEnd, "session-end"},
    {R::KeyMove, "key-move"},
    {R::Replaced, "replaced"},
}};

constexpr std::array<TLedgerRoad, RoadNames.size()> Roads = [] {
    std::array<TLedgerRoad, RoadNames.size()> roads{};
    for (std::size_t i = 0; i < RoadNames.size(); ++i)
        roads[i] = RoadNames[i].first;
    return roads;
}();

constexpr TLedgerRoads Only(TLedgerRoad road) {
    return static_cast<TLedgerRoads>(road);
}

// A person's Send that goes ahead (this server's after its notice, or another server's) is the
// server's own send.
constexpr TLedgerRoads ServerLike = R::ServerSend | R::Notice | R::OtherServer;
// The client component's transmission, of the loaded application or of a CD-R's package.
constexpr TLedgerRoads Component = R::ClientSend | R::CdrOnline;
// Each send's own steps, in the order a clean send passes them.
constexpr TLedgerRoads Sends = ServerLike | Component;
constexpr TLedgerRoads AnySend = Sends | R::QueueSend;
// What lets go of a stored receipt files its copy first; the queue's road files it at its check.
constexpr TLedgerRoads Filed = Sends | R::QueueSend | R::Start | R::Retry | R::Kept;
// A receipt kept for its package when the record cannot take it: by the send that could not,
// and by the queue's start when its commit of the queue's receipt is refused.
constexpr TLedgerRoads KeptOnSend =
    ServerLike | Component | R::QueueSend | R::Kept | R::QueueRecovery;
// What a replaced database's earlier file left is moved by the start or a person's Send.
constexpr TLedgerRoads ReplacedMove = R::Start | R::Notice | R::OtherServer;

constexpr TLedgerPoint Points[] = {
    // A person told of the last transmission first: the record says so, and who was told.
    {"tell.commit", R::Notice | R::OtherServer},
    {"tell-person.commit", R::Notice | R::OtherServer},
    // The claim of the record, every road, before the first byte.
    {"claim.commit", AnySend},
    // This server's mark of its send (the server's road from its claim, the component's at its
    // receipt's check; a start or a session's end writes one a crash or a full data folder left
    // only in its hold).
    {"send-mark.folder.made", Sends | R::Start, Only(R::ClientSend)},
    {"send-mark.written", Sends | R::Start | R::SessionEnd},
    {"send-mark.synced", Sends | R::Start | R::SessionEnd},
    {"send-mark.renamed", Sends | R::Start | R::SessionEnd},
    {"send-mark.folder-synced", Sends | R::Start | R::SessionEnd},
    // The folder the office's receipt arrives in on this server, held from before the
    // transmission (the component's: from its claim) until its check writes the receipt beside
    // the mark, or it ends without one.
    {"receipt-arrival.hold.written", Sends},
    {"receipt-arrival.hold.synced", Sends},
    {"receipt-arrival.hold.folder-synced", Sends},
    // The office's receipt as it arrived in the session folder.
    {"receipt-arrival.synced", AnySend},
    {"receipt-arrival.folder.synced", AnySend},
    // The receipt written ahead beside the mark, its arrival held until then.
    {"receipt-ahead.hold.written", Sends},
    {"receipt-ahead.hold.synced", Sends},
    {"receipt-ahead.hold.folder-synced", Sends},
    {"receipt-ahead.folders.made", Sends},
    {"receipt-ahead.receipt.written", Sends},
    {"receipt-ahead.receipt.synced", Sends},
    {"receipt-ahead.digest.written", Sends},
    {"receipt-ahead.digest.synced", Sends},
    {"receipt-ahead.folder.synced", Sends},
    {"receipt-ahead.in-place.renamed", Sends},
    {"receipt-ahead.in-place.folder-synced", Sends},
    {"receipt-ahead.release.removed", Sends},
    {"receipt-ahead.release.folder-synced", Sends},
    // The hold on the arrival let go at the transmission's end.
    {"receipt-arrival.release.removed", Sends},
    {"receipt-arrival.release.folder-synced", Sends},
    // The checked receipt committed into the record, then stored with the application (also
    // by a start, a settle of the record, the queue's recovery and the retry).
    {"receipt-record.commit", AnySend},
    {"receipt-store.commit", AnySend | R::Start | R::QueueRecovery | R::Retry},
    {"outcome.commit", AnySend},
    // The record says where an accepted receipt kept nowhere lay; the mark says the office
    // accepted it, when the data folder takes the mark again by then.
    {"receipt-lost.commit", R::Lost | R::Accepted},
    {"send-mark.accepted.written", Only(R::Accepted)},
    {"send-mark.accepted.synced", Only(R::Accepted)},
    {"send-mark.accepted.renamed", Only(R::Accepted)},
    {"send-mark.accepted.folder-synced", Only(R::Accepted)},
    // A failed try's outcome and files (any send of the server's that the office refuses).
    {"failed-try.commit", R::Failed | R::Notice | R::OtherServer},
    // The mark and its receipt go once the record or the application holds the receipt (also
    // by the retry's store of a receipt in hand).
    {"send-mark.drop.removed", Sends | R::Start | R::Retry},
    {"send-mark.drop.folder-synced", Sends | R::Start | R::Retry},
    {"send-mark.drop-receipt.removed", Sends | R::Start | R::Retry},
    {"send-mark.drop-receipt.folder-synced", Sends | R::Start | R::Retry},
    // A copy of the receipt filed for good before it is let go of (a receipt in hand or kept
    // dropped once stored), and by the gateway queue's road as its receipt is checked.
    {"receipt-filed.folders.made", Filed},
    {"receipt-filed.receipt.copied", Filed},
    {"receipt-filed.receipt.synced", Filed},
    {"receipt-filed.digest.written", Filed},
    {"receipt-filed.digest.synced", Filed},
    {"receipt-filed.mark.written", Filed},
    {"receipt-filed.mark.synced", Filed},
    {"receipt-filed.receipt-folder.synced", Filed},
    {"receipt-filed.folder.synced", Filed},
    {"receipt-filed.in-place.renamed", Filed},
    {"receipt-filed.in-place.folder-synced", Filed},
    // The start: its lease, a write-ahead completed, a receipt written from where it arrived
    // (also by a session's end), a hold let go, the record's receipt settled, an interrupted try
    // counted; its stop.
    {"lease-renew.commit", Only(R::Start)},
    {"lease-old.commit", Only(R::Start)},
    {"lease-drop.commit", Only(R::Start)},
    {"receipt-ahead.completed.renamed", Only(R::Start)},
    {"receipt-ahead.completed.folder-synced", Only(R::Start)},
    {"receipt-arrived.leftover.removed", Only(R::Start)},
    {"receipt-arrived.leftover.folder-synced", Only(R::Start)},
    // Its arrival held anew when the mark changed since the hold was written (a mark written
    // "Accepted" at its transmission's end).
    {"receipt-arrived.hold.written", R::Start | R::SessionEnd, Only(R::Accepted)},
    {"receipt-arrived.hold.synced", R::Start | R::SessionEnd, Only(R::Accepted)},
    {"receipt-arrived.hold.folder-synced", R::Start | R::SessionEnd, Only(R::Accepted)},
    {"receipt-arrived.folders.made", R::Start | R::SessionEnd},
    {"receipt-arrived.receipt.written", R::Start | R::SessionEnd},
    {"receipt-arrived.receipt.synced", R::Start | R::SessionEnd},
    {"receipt-arrived.digest.written", R::Start | R::SessionEnd},
    {"receipt-arrived.digest.synced", R::Start | R::SessionEnd},
    {"receipt-arrived.folder.synced", R::Start | R::SessionEnd},
    {"receipt-arrived.in-place.renamed", R::Start | R::SessionEnd},
    {"receipt-arrived.in-place.folder-synced", R::Start | R::SessionEnd},
    {"receipt-arrived.release.removed", R::Start | R::SessionEnd},
    {"receipt-arrived.release.folder-synced", R::Start | R::SessionEnd},
    // A start or a session's end after a crash between the arrival and its check: a hold where
    // nothing arrived let go, or the arrival checked and named by its hold.
    {"receipt-arrival.none.removed", R::Start | R::SessionEnd},
    {"receipt-arrival.none.folder-synced", R::Start | R::SessionEnd},
    {"receipt-arrival.checked.written", R::Start | R::SessionEnd},
    {"receipt-arrival.checked.synced", R::Start | R::SessionEnd},
    {"receipt-arrival.checked.folder-synced", R::Start | R::SessionEnd},
    // A start holds a receipt a "receipt lost" record names where it arrived, as an arrival.
    {"receipt-named.hold.written", Only(R::Start), Only(R::Lost)},
    {"receipt-named.hold.synced", Only(R::Start), Only(R::Lost)},
    {"receipt-named.hold.folder-synced", Only(R::Start), Only(R::Lost)},
    {"receipt-held.release.removed", Only(R::Start)},
    {"receipt-held.release.folder-synced", Only(R::Start)},
    // A record's receipt settled: by a start, a person's Send, the queue, the retry and the save
    // for offline filing.
    {"settle.commit",
     R::Start | R::Notice | R::OtherServer | R::QueueRecovery | R::Retry | R::CdrSave},
    {"interrupted-try.commit", R::Start | R::Notice | R::OtherServer},
    // The queue's recovery: the PMS told, a failed try counted.
    {"tell-pms.commit", Only(R::QueueRecovery)},
    {"queue-failure.commit", Only(R::QueueRecovery)},
    // The PMS's transmission log, the settle or the further filing written into it.
    {"queue-log.commit", Only(R::QueueRecovery)},
    // The save for offline filing: the record told of it.
    {"offline-save.commit", Only(R::CdrSave)},
    // A session's end with a transmission of its own without an outcome.
    {"session-end.commit", Only(R::SessionEnd)},
    // The start binds the installation's identity to the place its data folder is in.
    {"installation-place.written", Only(R::Start)},
    {"installation-place.synced", Only(R::Start)},
    {"installation-place.renamed", Only(R::Start)},
    {"installation-place.folder-synced", Only(R::Start)},
    // A copied installation's identity replaced at the start, then bound to its place.
    {"installation-id.replace.written", Only(R::Start)},
    {"installation-id.replace.synced", Only(R::Start)},
    {"installation-id.replace.renamed", Only(R::Start)},
    {"installation-id.replace.folder-synced", Only(R::Start)},
    {"installation-place.replace.written", Only(R::Start)},
    {"installation-place.replace.synced", Only(R::Start)},
    {"installation-place.replace.renamed", Only(R::Start)},
    {"installation-place.replace.folder-synced", Only(R::Start)},
    // The start holds room in the data folder for the receipts to come (the retry again, once
    // the data folder has it).
    {"receipt-reserve.allocated", R::Start | R::Retry},
    {"receipt-reserve.renamed", R::Start | R::Retry},
    {"receipt-reserve.folder-synced", R::Start | R::Retry},
    // A receipt that finds the data folder full (the component's as the client uploads it):
    // written into the room held for receipts, taken at the receipt's name.
    {"receipt-reserve.taken.written", AnySend},
    {"receipt-reserve.taken.synced", AnySend},
    {"receipt-reserve.taken.folder-synced", AnySend},
    // One the room cannot take (none held, or too small): the room given up, and the receipt
    // written there.
    {"receipt-reserve.release.removed", AnySend},
    {"receipt-reserve.release.folder-synced", AnySend},
    {"receipt-refused.written", AnySend},
    {"receipt-refused.synced", AnySend},
    {"receipt-refused.renamed", AnySend},
    {"receipt-refused.folder-synced", AnySend},
    // The receipt kept for its package when neither the record nor the mark could take it (on
    // the send that could not: the gateway queue's too, which writes no receipt ahead), and
    // dropped once stored.
    {"kept-receipt.stale.removed", ServerLike | Component | R::QueueSend | R::Kept},
    {"kept-receipt.stale.folder-synced", ServerLike | Component | R::QueueSend | R::Kept},
    {"kept-receipt.leftover.removed", ServerLike | Component | R::QueueSend | R::Kept},
    {"kept-receipt.leftover.folder-synced", ServerLike | Component | R::QueueSend | R::Kept},
    {"kept-receipt.folders.made", KeptOnSend},
    {"kept-receipt.file.copied", KeptOnSend},
    {"kept-receipt.file.synced", KeptOnSend},
    {"kept-receipt.database.written", KeptOnSend},
    {"kept-receipt.database.synced", KeptOnSend},
    {"kept-receipt.digest.written", KeptOnSend},
    {"kept-receipt.digest.synced", KeptOnSend},
    {"kept-receipt.folder.synced", KeptOnSend},
    {"kept-receipt.in-place.renamed", KeptOnSend},
    {"kept-receipt.in-place.folder-synced", KeptOnSend},
    {"kept-receipt.drop.removed", ServerLike | Component | R::Kept | R::Start, Only(R::Kept)},
    {"kept-receipt.drop.folder-synced", ServerLike | Component | R::Kept | R::Start, Only(R::Kept)},
    // The component's mark removed again when its receipt could not be written beside it (on
    // the component's send).
    {"send-mark.undo.removed", Component | R::Undo},
    {"send-mark.undo.folder-synced", Component | R::Undo},
    // A person told once that the office holds two filings.
    {"further-told.commit", R::Notice | R::OtherServer},
    // What a served database's earlier file left (a mark, its receipt in hand, a kept receipt)
    // moved under the file served now, by the start or a send of its application; the start
    // passes them only after the database was replaced by a backup that holds the package.
    {"replaced-database.folder.made", ReplacedMove, Only(R::Replaced)},
    {"replaced-database.receipt.renamed", ReplacedMove, Only(R::Replaced)},
    {"replaced-database.receipt.folder-synced", ReplacedMove, Only(R::Replaced)},
    {"replaced-database.mark.renamed", ReplacedMove, Only(R::Replaced)},
    {"replaced-database.mark.folder-synced", ReplacedMove, Only(R::Replaced)},
    {"replaced-database.kept.renamed", ReplacedMove, Only(R::Replaced)},
    {"replaced-database.kept.folder-synced", ReplacedMove, Only(R::Replaced)},
    // A filed copy whose receipt the database served now holds, or whose application it does
    // not hold, goes under that database's key, by the start before the sends.
    {"replaced-database.filed.renamed", Only(R::Start), Only(R::Replaced)},
    {"replaced-database.filed.folder-synced", Only(R::Start), Only(R::Replaced)},
    // What the earlier file left that the database served now cannot take (its application
    // does not hold the package sent then) written into that database's send record, by the
    // start or a send of its application on this server.
    {"replaced-notice.commit", R::Start | R::Notice, Only(R::Replaced)},
    // What a start notes of the database itself (its first start on it), and, on one replaced
    // since, the servers it waits for before any send; each server's start lets go of its own
    // wait once matched (replaced_database_wait.h).
    {"database-self.commit", Only(R::Start)},
    {"restore-wait.noted.commit", Only(R::Start), Only(R::Replaced)},
    {"restore-wait.released.commit", Only(R::Start), Only(R::Replaced)},
    // What was kept under a database's name moved under its identity (by the first call that
    // asks for the database's folder; the rest by a start's after a move cut off).
    {"kept-key.folders.made", Only(R::KeyMove)},
    {"kept-key.move.renamed", R::KeyMove | R::Start, Only(R::KeyMove)},
    {"kept-key.move.folder-synced", R::KeyMove | R::Start, Only(R::KeyMove)},
};

} // namespace

std::span<const TLedgerRoad> LedgerRoads() {
    return Roads;
}

std::string_view LedgerRoadName(TLedgerRoad road) {
    for (const auto& [each, name] : RoadNames)
        if (each == road)
            return name;
    return "?";
}

std::span<const TLedgerPoint> LedgerPoints() {
    return Points;
}

TLedgerRoads LedgerPointRoads(std::string_view name) {
    const auto found = std::find_if(std::begin(Points), std::end(Points),
                                    [&](const TLedgerPoint& point) { return point.Name == name; });
    return found == std::end(Points) ? 0 : found->Roads;
}

} // namespace eqir
