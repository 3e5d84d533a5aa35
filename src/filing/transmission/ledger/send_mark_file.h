#pragma once
/// The files of a send mark: the mark of a transmission written and synced before its first
/// byte goes to the office, and the office's receipt written beside it before the database
/// hears of it, per database and application ("sent-receipts/<database key>/<FormID>.sending"
/// and ".sending-receipt"). What the marks mean and who decides them: send_mark.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace eqir {

/// Where the send of a marked application stands.
enum class TSendMarkState {
    /// The transmission runs, or ran when the process died.
    Transmitting,
    /// Found transmitting at a start without a receipt in hand: it may have reached the office.
    Interrupted,
    /// The user was told of the interruption; the next send goes ahead.
    Told,
    /// The office accepted the transmission's receipt, which could be neither stored, nor put
    /// into the record, nor kept on this disk: the office has the filing, and no send of this
    /// server files it again.
    Accepted,
};

/// One mark.
struct TSendMark {
    std::string DatabasePath;
    std::int32_t FormID = 0;
    /// forms.retry when the transmission started.
    int Retry = 0;
    /// SHA-256 of the ".zg1" sent.
    std::string PackageDigest;
    /// When the transmission started, as the user reads it.
    std::string Started;
    TSendMarkState State = TSendMarkState::Transmitting;
    /// Where the checked receipt arrived (its ".rpt"), and the SHA-256 of its bytes: a start that
    /// finds no receipt beside the mark writes it ahead from there when that copy is still whole.
    /// Empty before a receipt is checked, and in marks of older servers.
    std::string Arrived;
    std::string ReceiptDigest;

    /// One "name=value" a line.
    std::string Text() const;
    /// False for anything but a whole mark.
    static bool Parse(const std::string& text, TSendMark& mark);
};

/// The mark's file of an application.
std::string SendMarkFile(const std::string& databasePath, std::int32_t formID);
/// The folder where an accepted receipt of the marked send is kept until it is stored.
std::string SendMarkReceiptFolder(const std::string& databasePath, std::int32_t formID);

/// Writes the mark whole and synced (file and folder), passing the points of `point`; false
/// with the reason in `error`.
bool WriteSendMark(const TSendMark& mark, std::string& error, std::string_view point = "send-mark");
/// The application's mark; none when there is none or it does not read whole.
std::optional<TSendMark> ReadSendMark(const std::string& databasePath, std::int32_t formID);
/// Removes the mark and its kept receipt.
void DropSendMark(const std::string& databasePath, std::int32_t formID);
/// Copies the accepted receipt file `rpt` beside `mark` with the digest of the package it was
/// given for (the mark's): both written into a temporary folder, synced, and renamed into place,
/// so that a crash leaves both or neither. Until then the folder `rpt` lies in is held against
/// the start's clean-up (HoldFolderDurably), the hold's note being the mark naming where the
/// receipt arrived and its digest, so that a start finds the receipt from the hold alone
/// (MarksFromFolderHolds). With `writeMark` (a road with no mark before its receipt) that mark
/// is written right after the hold, before the receipt; it goes again when the receipt could not
/// be put in place. A receipt in hand already is never replaced, and a receipt written ahead
/// earlier that is not this one's start is never removed; false with the reason. The points are
/// "<point>.hold", ".receipt", ".digest", ".in-place" and the like.
bool WriteReceiptBesideMark(std::string_view point, const TSendMark& mark, const std::string& rpt,
                            bool writeMark, std::string& error);
/// On a road without a mark of its own (the gateway queue's), a checked receipt `rpt` whose
/// only copy on this disk lies in a private folder of the system's temp (the data folder had no
/// room for it): that folder is held as WriteReceiptBesideMark holds where a receipt arrived,
/// its note the mark `mark` would be with the receipt named, so that a start writes that mark
/// and stores the receipt and the next send is refused until then. The folder goes with the
/// send once the record or the application holds the receipt. True, holding nothing, when the
/// receipt lies elsewhere; false with the reason when the hold could not be written.
bool HoldReceiptCopy(const TSendMark& mark, const std::string& rpt, std::string& error);
/// The same beside the application's mark on the disk (one for `packageDigest` when it has
/// none).
bool KeepMarkedReceipt(const std::string& databasePath, std::int32_t formID, const std::string& rpt,
                       std::string& error, const std::string& packageDigest = {});
/// Before a transmission whose receipt arrives as `rpt`: the folder it arrives in is held
/// against every clean-up, the hold's note naming `mark` and that arrival but no receipt's
/// digest, so that a receipt a crash cut off between its arrival and its check lies where the
/// start looks (CheckArrivalsHeld of send_mark.h). Passes "receipt-arrival.hold.*".
bool HoldReceiptArrival(const TSendMark& mark, const std::string& rpt, std::string& error,
                        std::string_view point = "receipt-arrival.hold");
/// Lets go of that hold while its note still names no checked receipt (nothing arrived, or the
/// check's write-ahead took the hold over and let it go); passes "<point>.*". False with the
/// reason when a hold of that kind could not be let go.
bool LetGoOfReceiptArrival(std::string_view point, const std::string& rpt, std::string& error);
/// The folders at (with `withItself`) and below `folder` held for a receipt's arrival before
/// its check, by name, each with the mark its hold names.
std::vector<std::pair<std::string, TSendMark>> ArrivalsHeldUnchecked(const std::string& folder,
                                                                     bool withItself);
/// At the start, before any receipt written ahead is completed: each folder below `workTemp`
/// held by a receipt's write-ahead whose mark (the hold's note) is not on the disk yet, or is
/// that transmission's without where its receipt arrived, gets that mark when its database is
/// one this server serves; a mark holding a receipt in hand, or naming that arrival already, is
/// left as it is. One line for the log per hold acted on.
std::vector<std::string> MarksFromFolderHolds(const std::string& workTemp);
/// At a session's end, for each folder at or below `sessionFolder` that a receipt's write-ahead
/// holds: as a start does, the mark is written from the hold when the disk holds none naming
/// that arrival (a mark of that transmission keeps its state), and the receipt is written
/// beside it from where it arrived (CompleteReceiptFromArrival), the hold then let go. A hold
/// of a database this server does not serve, or whose receipt could not be written, stays,
/// and with it the folder. One line for the log per hold acted on.
std::vector<std::string> KeepReceiptsHeldIn(const std::string& sessionFolder);
/// At the start, after the receipts written ahead are completed, for `mark` (read from its
/// file): a receipt that arrived where the mark says, whole (its digest the mark's), and is not
/// beside the mark, is written ahead from there; once one of that digest is beside the mark, the
/// hold on the folder it arrived in is let go. One line for the log when anything was done or
/// found missing; empty when the mark names no arrival.
std::string CompleteReceiptFromArrival(const TSendMark& mark);
/// At the start, before any mark of the key folder `keyFolder` is decided: a receipt written
/// ahead whole (receipt, and its package's digest when its mark has one, matching the mark's)
/// whose process ended before its rename is put in place beside its mark, where the mark's
/// decision stores it. One not whole, not matching, without a readable mark, or with a receipt
/// in place already stays where it lies. One line for the log per folder written ahead.
std::vector<std::string> CompleteReceiptsWrittenAhead(const std::string& keyFolder);
/// The file of a checked receipt of the application `formID` in `databasePath` that lies whole
/// where it arrived, held there (below the work folder) and not beside its mark: what a data
/// folder that refused its write-ahead leaves until a start or the session's end writes it
/// there. Empty when none lies so.
std::string ReceiptHeldWhereItArrived(const std::string& databasePath, std::int32_t formID);
/// Whether an accepted receipt of `mark`'s package lies beside the mark. One kept beside it for
/// another package is not (one kept before receipts in hand named their package is the mark's).
bool ReceiptInHandFor(const TSendMark& mark);

/// The copy of a receipt this server let go of: every receipt in hand or kept, when it goes once
/// stored, and every receipt the gateway queue's road checked (it writes none ahead). Kept for
/// good in "sent-receipts/<database key>/filed/<FormID>-<receipt digest>/", laid out as a key
/// folder (the mark, and the receipt in hand beside it with its package's digest), so that after
/// the database was replaced by a backup older than the receipt's store the start finds it as it
/// finds a mark left under an earlier identity (replaced_database.h). Written into a temporary
/// folder, synced and renamed into place; one filed already stays as it is. Passes
/// "receipt-filed.*"; false with the reason.
bool FileReceiptCopy(const TSendMark& mark, const std::string& rpt, std::string& error);
/// The folder of the filed copies in the key folder `keyFolder`.
std::string FiledReceiptsFolder(const std::string& keyFolder);
/// The application number of a filed copy's folder name ("<FormID>-<digest>"); negative for
/// any other name (a copy not yet in place among them).
std::int32_t FiledCopyFormID(const std::string& name);

/// The mark in the mark file `file` (found by its folder, not by a database's name), when it
/// reads whole and lies under its own application's name.
std::optional<TSendMark> ReadSendMarkFile(const std::string& file);
/// Whether `path` is named as a mark file.
bool IsSendMarkFile(const std::string& path);
/// The name of the application's mark file in its database's folder.
std::string SendMarkFileName(std::int32_t formID);
/// The folder where a receipt of the mark file `file` lies, read where the file lies.
std::string ReceiptFolderBesideMarkFile(const std::string& file);
/// Whether a receipt lies beside the mark file `file`; read where the file lies, so that the
/// database it names is never reached for it.
bool ReceiptBesideMarkFile(const std::string& file);

} // namespace eqir
