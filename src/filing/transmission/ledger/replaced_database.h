#pragma once
/// What this server holds of a database replaced under a name it serves (restored from a
/// backup, or its file moved under the same name or alias): send marks, receipts in hand beside
/// them, kept receipts and the filed copies of receipts stored (send_mark_file.h) written under
/// an earlier identity of that name, in a key folder that is no longer the database's own
/// (kept_receipts.h). A filed copy whose receipt the database served now holds, or whose
/// application it has not, joins that database's filed copies; any other stands for its receipt
/// as a mark with its receipt in hand does. Each is matched to the application of the
/// database served now by the application's number and the digest of the package it was given
/// for: when the application holds that very package (a ".zg1" stored with it), the entry goes
/// under the database's key by durable renames (a receipt in hand before its mark, so a crash
/// never leaves a mark without the receipt it stands for), where the start or the next send
/// stores its receipt as any other (beside another filing's when the application holds one).
/// An entry that does not match stays where it lies, and while it holds a receipt every send of
/// that application of that database on this server is refused, naming where the receipt lies.
/// Other servers hold nothing of it: the application's send record of the database served now
/// says it for them ("receipt stranded", refused until an administrator clears it; a cut-off
/// mark alone makes the record's next claim tell its user first; a filing recorded since is
/// told of with this one). Nothing is done while the database cannot be reached: its own key is
/// not known then. A database replaced while this process runs is seen by the next send: this
/// process goes on with the key it asked for first, so it moves nothing and sends nothing of that
/// database until it starts again, and writes into the send records what the database lacks.

#include <cstdint>
#include <string>
#include <vector>

namespace eqir {

/// Matches and moves the entries of every served database's earlier identities (all
/// applications, or only `formID` when given); one line for the log per entry moved or left.
std::vector<std::string> AdoptReplacedDatabaseEntries(std::int32_t formID = -1);

/// What a send of the application `formID` of `databasePath` on this server is refused with
/// while a receipt of that application, in hand, kept or filed under an earlier identity of that
/// database's name, could not be matched to it (AdoptReplacedDatabaseEntries runs for it first):
/// where the receipt lies, when its transmission started, and what the administrator does; or,
/// the database replaced while this process runs, that this server must be started again. Empty
/// when none stands in the way.
std::string ReplacedDatabaseRefusal(const std::string& databasePath, std::int32_t formID);

} // namespace eqir
