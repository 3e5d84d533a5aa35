#pragma once
/// What a road says when it settles an application by the office's receipt of an earlier
/// transmission instead of sending it: that the application was filed and not sent again, and,
/// when that receipt is of a package other than the one signed now, that the office has the
/// package sent at that time and the changes signed since were not sent. Every road (the main
/// window, the gateway's action and queue) shows or answers this text; none settles silently.

#include "filing/transmission/ledger/send_record_receipt.h"

#include <cstdint>
#include <string>

namespace eqir {

class TLocalDataSet;

/// The transmission whose receipt settled an application: its package's SHA-256 (empty when
/// not known) and when it started, as the user reads it (empty when not known).
struct TSettledTransmission {
    std::string PackageDigest;
    std::string Started;
};

/// The package and start of the application's send record (a settle keeps both). Nothing when
/// there is no record or it cannot be read: the text then says only what is known.
TSettledTransmission ReadSettledTransmission(TLocalDataSet& db, std::int32_t formID);

/// The text for an application settled by the receipt of `settled`; `signedDigest` is the
/// SHA-256 of the package signed now (empty when not known). The changes are named only when
/// both digests are known and differ.
std::string SettledText(const TSettledTransmission& settled, const std::string& signedDigest);

/// The text for an application settled by a receipt stored beside another filing's:
/// `furtherFiling`, the store's text naming both filings and where each receipt is, then that
/// it was not sent again and, as SettledText, whether changes signed since were not sent.
std::string FurtherSettledText(const std::string& furtherFiling,
                               const TSettledTransmission& settled,
                               const std::string& signedDigest);

/// Judges a save of the application for offline filing by its send record as an online send
/// is judged, without claiming it: a receipt beside a mark of a database this server does not
/// serve refuses (UnservedReceiptRefusal); a record holding the office's receipt is settled (the
/// text as SettleByRecord's); a transmission of a live sender (its connection, its server's
/// lease or another session of this server) or a receipt kept on a server's disk refuses. A
/// transmission whose sender is gone without an outcome refuses once, as a claim does: the user
/// is told, the record becomes "told", and the next save goes ahead. A record that cannot be
/// read refuses too. Never raises.
TOfflineSaveCheck CheckOfflineSave(TLocalDataSet& db, std::int32_t formID,
                                   const std::string& signedDigest);

} // namespace eqir
