#pragma once
/// The filing ledger as the file manager's own road reaches it: the road of the client's
/// transmission component, whose receipt the main window checks, and a session's end. The ledger
/// (the filing library's, filing/transmission/ledger/filing_ledger.h) is the one owner of a
/// filing's durable state; this road asks it in the order every road does: settle, claim (the
/// executor claims before the component starts), receipt checked, outcome; a session's end ends
/// what it left running. Texts and screens stay the road's.

#include "app/services/receipt_reader.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace eqir {

class TLocalDataSet;

/// The receipt files of one transmission.
struct TReceiptFiles {
    std::optional<std::string> Rpt, Document, Pdf, Debug;
};

/// How a checked receipt was stored with its application.
enum class TReceiptStoreKind {
    /// As the application's receipt: the application is filed.
    First,
    /// Beside the receipt the application holds, or with an application no longer the one sent:
    /// the office holds another filing of it. Flag, number and status stay as they were.
    Further,
    /// This very receipt is stored with the application already: nothing was written.
    AlreadyStored,
};

struct TReceiptStore {
    TReceiptStoreKind Kind = TReceiptStoreKind::First;
    /// Further: that the office holds more than one filing and where each receipt is stored.
    std::string Text;
};

/// What settling a record found.
enum class TSettleOutcome {
    /// The record is not "received" (or there is none): nothing was done.
    NotReceived,
    /// Its receipt is stored with the application now: status "C", the record "filed".
    Settled,
    /// The record is "received" but its receipt could not be stored; the text says why. Nothing
    /// is sent: the office has the filing, and the next attempt settles it.
    Failed,
};

/// What settling by the send record did, with the text for the user or the PMS.
struct TRecordSettle {
    TSettleOutcome Outcome = TSettleOutcome::NotReceived;
    /// That the application was filed and not sent again when settled; why the receipt could not
    /// be stored when that failed; empty otherwise. Names both filings when FurtherFiling does.
    std::string Text;
    /// Settled by storing the record's receipt beside another filing's (TReceiptStoreKind::
    /// Further): that the office holds more than one filing and where each receipt is; empty
    /// otherwise.
    std::string FurtherFiling;
};

/// What the send record lets a save for offline filing (the CD-R route) do.
enum class TOfflineSaveVerdict {
    /// Nothing in the record stands in the way.
    GoAhead,
    /// The record held the office's receipt: stored now, the application is filed, nothing is
    /// saved.
    Settled,
    /// A transmission runs or may have reached the office, or the office's receipt could not be
    /// stored: nothing is saved.
    Refused,
};

struct TOfflineSaveCheck {
    TOfflineSaveVerdict Verdict = TOfflineSaveVerdict::GoAhead;
    /// What the user is told; empty for GoAhead.
    std::string Text;
};

/// Where a checked receipt that the application could not take was kept.
struct TReceiptKeeping {
    /// The folder it lies in; empty when it could be kept nowhere.
    std::string Folder;
    /// Kept for the package sent, which its next send stores instead of filing again; otherwise
    /// only beside this server's mark, which its start or next send stores.
    bool ForPackage = false;
    /// Why it could not be kept; empty when kept.
    std::string Error;
};

/// Where a checked receipt landed on the component's road (IFilingLedger::LandReceipt).
struct TReceiptLanding {
    /// Stored with the application; `Store` says how.
    bool Stored = false;
    TReceiptStore Store;
    /// Not stored: why (what the store raised); empty when stored.
    std::string Error;
    /// The record holds it: the next send from any server stores it.
    bool InRecord = false;
    /// It was written ahead beside this server's mark.
    bool InHand = false;
    /// Not stored and not in the record: where it was kept (Folder empty: nowhere).
    TReceiptKeeping Keeping;
    /// LandCheckedReceipt: the folder its files for the store were written to; empty when no
    /// folder took them.
    std::string FilesFolder;
};

/// How a transmission ended, as its road knows it.
struct TTransmissionEnd {
    /// The receipt is stored with the application.
    bool Filed = false;
    /// The office's receipt passed its check.
    bool ReceiptAccepted = false;
    /// A receipt not stored is kept where a later send of the package finds it.
    bool ReceiptKept = false;
    /// Where an accepted receipt lies that could be neither stored nor kept (it goes with the
    /// session); empty otherwise. The record then says so to every server.
    std::string ReceiptLostIn;
    /// Where the receipt was to arrive on this server (its ".rpt"), held since the claim: the
    /// hold is let go, unless the receipt lies there accepted and kept nowhere else. Empty when
    /// nothing was held.
    std::string Arrival;
};

/// The ledger's verbs for the file manager's road. Argument order: the connection or database
/// first, then the application (FormID), then what is written.
class IFilingLedger {
public:
    virtual ~IFilingLedger() = default;

    /// Settle: a record holding the office's receipt is stored with the application, which is
    /// filed, instead of being sent; `packageFolder` holds the package signed now, whose digest
    /// decides whether the text names changes that were not sent. Never raises.
    virtual TRecordSettle Settle(TLocalDataSet& db, std::int32_t formID,
                                 const std::string& packageFolder) = 0;
    /// Settle before a save for offline filing: as Settle, and a transmission that runs or may
    /// have reached the office refuses the save. Never raises.
    virtual TOfflineSaveCheck SettleForOfflineSave(TLocalDataSet& db, std::int32_t formID,
                                                   const std::string& packageDigest) = 0;

    /// Receipt checked, first step: written and synced beside a mark of this server, where its
    /// start looks, before the database hears of it; the mark (naming where `receiptFile`
    /// arrived) before the receipt. False with the reason when it could not be, and then no mark
    /// of this receipt stands.
    virtual bool WriteReceiptAhead(const std::string& databasePath, std::int32_t formID,
                                   const std::string& receiptFile, const std::string& packageFile,
                                   std::string& error) = 0;
    /// Receipt checked, second step: committed into the record this session claimed, which
    /// becomes "received". False with the reason when not. Never raises.
    virtual bool CommitReceipt(TLocalDataSet& db, std::int32_t formID, const TReceiptFiles& files,
                               std::string& error) = 0;
    /// Receipt checked, third step, inside the caller's open transaction: the receipt is stored
    /// with the application as the ledger's one check decides (TReceiptStoreKind);
    /// `storeAsItsReceipt`, the road's own store of the application's receipt, runs only when it
    /// is the application's first. The record becomes "filed" with it. Raises what the database
    /// raises, so that the store fails whole.
    virtual TReceiptStore StoreReceiptIn(TLocalDataSet& db, std::int32_t formID,
                                         const TReceiptFiles& files,
                                         const std::function<void()>& storeAsItsReceipt) = 0;
    /// The receipt is in the record or stored with the application: the copy written ahead and
    /// its mark go.
    virtual void ReceiptLanded(const std::string& databasePath, std::int32_t formID) = 0;
    /// The application could not take the checked receipt and the record does not hold it: it is
    /// kept for `packageFile`'s next send; the copy written ahead (`inHand`) stays for the start.
    virtual TReceiptKeeping KeepReceipt(const std::string& databasePath, std::int32_t formID,
                                        const TReceiptFiles& files, const std::string& packageFile,
                                        bool inHand) = 0;

    /// Receipt checked, every step in its order: written ahead (WriteReceiptAhead, with
    /// `packageFile` the ".zg1" sent), committed into the record (CommitReceipt), the copy ahead
    /// dropped once the record holds it, stored with the application in a transaction of `db`
    /// (StoreReceiptIn with `storeAsItsReceipt`) and committed, the copy ahead dropped; when the
    /// store fails and the record does not hold the receipt, kept (KeepReceipt). A write-ahead
    /// that failed is logged. Raises only what the store's rollback raises.
    virtual TReceiptLanding LandReceipt(TLocalDataSet& db, std::int32_t formID,
                                        const TReceiptFiles& files, const std::string& packageFile,
                                        const std::function<void()>& storeAsItsReceipt) = 0;

    /// LandReceipt of a receipt checked in memory (`checked`: the receipt that arrived as
    /// `receiptFile`, then its document and PDF), asking the data folder for no room: the record
    /// commits it from memory; its files for the store are written beside `receiptFile` when the
    /// data folder takes them, otherwise into a private folder of the system's temp that goes
    /// once the landing is over. `storeAsItsReceipt` gets the files as written (document and PDF
    /// none when no folder took them).
    virtual TReceiptLanding
    LandCheckedReceipt(TLocalDataSet& db, std::int32_t formID, const std::string& receiptFile,
                       const std::vector<TReceiptFileBytes>& checked,
                       const std::string& packageFile,
                       const std::function<void(const TReceiptFiles&)>& storeAsItsReceipt) = 0;

    /// Outcome: how the transmission the session claimed ended. The run ends here.
    virtual void Outcome(TLocalDataSet& db, std::int32_t formID, const TTransmissionEnd& end) = 0;
    /// Whether a receipt is kept for `packageFile`'s next send.
    virtual bool ReceiptKeptFor(const std::string& databasePath, std::int32_t formID,
                                const std::string& packageFile) = 0;
    /// Whether the application's record holds the office's receipt. Raises what the database
    /// raises.
    virtual bool RecordHoldsReceipt(TLocalDataSet& db, std::int32_t formID) = 0;
    /// What the next person who opens or sends the application (or looks it up) is told once:
    /// that the office holds more than one filing of it and where each receipt is stored; empty
    /// when there is nothing to tell or it was told already. Never raises.
    virtual std::string TellFurtherFiling(TLocalDataSet& db, std::int32_t formID) = 0;

    /// Recover, at a session's end: the runs claimed on `db` and never ended end as a crash
    /// would, so that the next send anywhere tells its user once.
    virtual void EndSession(TLocalDataSet& db) = 0;
    /// Recover, at a session's end before its folders go: a receipt held in the session's work
    /// folder `sessionFolder` (its only copy on this disk) is written beside its mark, where the
    /// start and the background retry store it, and the hold let go; one that cannot be
    /// stays held, and with it its folder. Never raises.
    virtual void KeepReceiptsHeldIn(const std::string& sessionFolder) = 0;
};

} // namespace eqir
