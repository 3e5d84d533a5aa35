#pragma once
/// The servers a replaced database waits for before any of its applications is sent again.
///
/// A database shared through a Firebird server knows what it is (DATABASESELF: its file as that
/// server resolves it and its creation time, written by the first server that starts on it). A
/// server that starts on it and finds it another one (restored from a backup, or another file
/// moved under its name) notes in one commit the servers its leases name, those that lived when
/// the backup was taken, as awaited (RESTOREWAIT): any of them may hold a receipt or a mark of a
/// filing the backup lacks, and only its own start matches what it holds to the database
/// (replaced_database.h). While one is awaited no claim of a send of any application of the
/// database goes, on any server or road: the claim is refused naming whom it waits for. Each
/// server lets go of its own wait once its start matched what it holds; an administrator lets go
/// of a server gone for good by naming its place in "[General] ReleasedServers" of a server
/// that then starts. A server that first served the database after the backup is named by no
/// lease of it: the rule cannot see it. So is one whose lease had lapsed when the backup was
/// taken, and a database whose backup was taken before any server of this version started.
///
/// States: no row (not known yet) --first start--> known; known --a start finds another
/// file--> known anew, with a wait row for each server the leases name; wait row --that
/// server's start matched, or its place released--> gone. Every write is one commit.
///
/// Argument order: the connection first, then the database's name.

#include <string>
#include <vector>

namespace eqir {

class TApplicationLogger;
class TFbAttachment;
class TFbTransaction;

/// At the start, before the leases are renewed: NoteReplacedDatabase on each database this
/// server reaches through a Firebird server (SharedDatabases of server_lease.h). One that
/// cannot be reached is logged, and noted by a later start.
void NoteReplacedSharedDatabases(TApplicationLogger* log);

/// At the start, once its recovery matched what this server holds: LetGoOfRestoreWaits on each
/// of those databases, with the places "[General] ReleasedServers" names.
void LetGoOfSharedRestoreWaits(TApplicationLogger* log);

/// At a server's start, before its lease is renewed there: notes what the database of
/// `attachment` (named `database`) is, and when it was another before, the servers its leases
/// name as awaited. Lines for the log; raises what the database raises.
std::vector<std::string> NoteReplacedDatabase(TFbAttachment* attachment,
                                              const std::string& database);

/// Once this server's start matched what it holds: lets go of this server's wait in the
/// database of `attachment` (unless `ownMatched` is false: its recovery left a receipt the
/// database does not hold), and of the waits of the servers whose places `released` names
/// (as the texts name them, "host:root"). Lines for the log; raises what the database raises.
std::vector<std::string> LetGoOfRestoreWaits(TFbAttachment* attachment, const std::string& database,
                                             const std::vector<std::string>& released,
                                             bool ownMatched = true);

/// Whether an office's receipt lies beside a mark of `database` on this server: its start did
/// not store it (the database refused it), so the database does not hold what this server filed.
bool HoldsReceiptNotStored(const std::string& database);

/// The places "[General] ReleasedServers" names (separated by ";").
std::vector<std::string> ReleasedServerPlaces();

/// Inside a claim's or a save's transaction: why no application of the database is sent now (the
/// database replaced when, the servers awaited, what an administrator does; or replaced and not
/// noted by any start yet), without an end; empty when nothing is awaited.
std::string RestoreWaitText(TFbTransaction& tra);

} // namespace eqir
