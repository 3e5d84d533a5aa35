#pragma once
/// The server's own send of one application in status "R": the transmission component run in
/// the calling thread against the office, the receipt checked, stored with the application and
/// the application marked sent. Used by the main window's deferred send and the gateway's
/// send queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace eqir {

class IClock;
class TApplicationLogger;
class TCustomZAZEProtocol;
class TLocalDataSet;

/// The code a refused receipt gives the office and the run.
inline constexpr int ReceiptRefusedError = -30017;

/// The CA certificates a caller checking many receipts in a row (a run of its queue) reads
/// once: kept until Reset, read again when a check names another folder.
class TReceiptTrust {
public:
    TReceiptTrust();
    ~TReceiptTrust();
    TReceiptTrust(const TReceiptTrust&) = delete;
    TReceiptTrust& operator=(const TReceiptTrust&) = delete;
    /// The next check reads the folder again.
    void Reset();

    struct TStore;
    /// The store of `caDir`'s certificates, read at the first call (or when the folder differs).
    TStore& For(const std::string& caDir);

private:
    std::unique_ptr<TStore> store_;
};

/// Where the office's receipt of the package `packageFile` (its ".zg1") arrives: beside it.
std::string PackageReceiptFile(const std::string& packageFile);

/// Step 0 of the component's receipt event: checks its ReceiptFile (PKCS#7 signature, the
/// signer against the CA certificates of `caDir` where a date problem passes, the signed zip
/// with a receipt document and "receipt.pdf") and accepts it with Code 0. A refused receipt
/// sets Code ReceiptRefusedError and Msg to the reason; nothing raises. Step 1 does nothing.
void CheckReceipt(TCustomZAZEProtocol& sender, int step, int& code, std::string& msg,
                  const std::string& caDir);
/// The same with the CA certificates kept in `trust`.
void CheckReceipt(TCustomZAZEProtocol& sender, int step, int& code, std::string& msg,
                  const std::string& caDir, TReceiptTrust& trust);

/// The application number of the first existing receipt document of the folder ("<APPNO>",
/// else "<doc-number>"); false when none of the documents exists.
bool ReadReceiptApplicationNumber(const std::string& packageFolder, std::string& number);

/// Stores the receipt kept for `formID` in the database of `db` (see kept_receipts.h), when it
/// was kept for the package `packageFile`, with the application and closes it ("C", sent date,
/// application number) through its own connection with the login of `db`; the kept files go
/// once stored. False with the reason in `error`: none kept, one kept for another package, or
/// the store failed (the files stay kept). Stored beside another filing's receipt,
/// `furtherFiling` (when given) gets the store's text naming both filings; empty otherwise.
bool StoreKeptReceipt(TLocalDataSet& db, std::int32_t formID, const std::string& packageFile,
                      std::string& error, std::string* furtherFiling = nullptr);

/// What a caller may set besides the Part's arguments.
struct TPostponedSendHooks {
    /// The transmission's pauses and waits (tests use a simulated clock).
    IClock* Clock = nullptr;
    /// The certificate set-up's server log; the default logger when null.
    TApplicationLogger* ServerLog = nullptr;
    /// Runs in the transaction that stores the receipt, before anything is stored; what it
    /// raises fails the store (a caller's own writes that go with the store's commit; tests of
    /// a store that fails). A send without an error committed it.
    std::function<void()> BeforeStore;
    /// A connection to the same database, used by nobody else during the send and with nothing
    /// of its own left in a transaction, that the send takes as its own instead of opening one
    /// (a caller sending many applications in a row).
    TLocalDataSet* Connection = nullptr;
    /// The receipt check's CA certificates kept by a caller sending many applications in a
    /// row; read for this send alone when null.
    TReceiptTrust* ReceiptTrust = nullptr;
    /// Runs after every check, right before the first byte goes to the office, with the
    /// application's retry count and the package file sent; what it raises fails the send
    /// with nothing sent (a caller's durable mark of the transmission).
    std::function<void(int retry, const std::string& packageFile)> BeforeTransmit;
    /// The caller claimed the application's send record on `db`'s connection (BeforeTransmit):
    /// a receipt that passed its check is committed into that record before anything else
    /// (CommitReceivedReceipt of send_record_receipt.h), before ReceiptAccepted runs; once
    /// committed, a store that fails keeps nothing on the disk (the record holds it).
    bool RecordReceipt = false;
    /// Set (when given) to whether that commit happened; false until a receipt was checked.
    bool* ReceiptCommitted = nullptr;
    /// Runs once the office's receipt passed its check, before its commit into the record,
    /// with the receipt file: the caller writes it ahead to its own disk, so that a crash
    /// during the commit leaves it where the caller's start looks. Must not raise.
    std::function<void(const std::string& receiptFile)> ReceiptChecked;
    /// Runs once the office's receipt passed its check (and, with RecordReceipt, after its
    /// commit into the record), with the receipt file, before the end of the transaction;
    /// must not raise.
    std::function<void(const std::string& receiptFile)> ReceiptAccepted;
    /// Runs when the receipt was stored beside another filing's receipt of the application, or
    /// with an application no longer the one sent (receipt_store.h), with what the user or the
    /// PMS is told of it, once committed; must not raise.
    std::function<void(const std::string& text)> FurtherFiling;
    /// Runs when the application was settled by a receipt of an earlier transmission (its
    /// receipt flag, the send record or a kept receipt) and nothing was sent, with what the
    /// user or the PMS is told.
    std::function<void(const std::string& text)> Settled;
};

/// Stores the receipt files that a send left in `packageFolder` and that CheckReceipt accepted
/// (unpacked there) as the send would have, and marks the application sent; when the database
/// does not take them they are kept for the next send of that application. Never raises:
/// `error` is empty on success. Stored beside another filing's receipt, `furtherFiling` (when
/// given) gets the store's text naming both filings; empty otherwise.
void StoreReceivedReceipt(TLocalDataSet& db, const std::string& packageFolder, std::int32_t formID,
                          std::string& error, std::string* furtherFiling = nullptr);

/// Sends the application `formID` from `packageFolder` (its ".sg1" and ".zg1") to
/// `serverURL`, the office's certificate checked against `caDir`; `mode` 1 smart card, 2 soft
/// certificate, 0 the configuration's "[PMS] PmsMode". Writes through its own connection with
/// the login of `db` (the caller's transaction stays as it was). A receipt the office gave but
/// the database did not take is kept in the data folder; the next send of that package stores
/// it instead of filing again. An application whose receipt flag is set is closed without a
/// transmission, and so is one whose send record holds the office's receipt ("received": it is
/// stored with the application); one whose record's receipt cannot be stored is not sent.
/// Every store of a receipt with the application closes its send record ("filed"). A receipt that
/// passed its check makes the send a success even when the end of the transaction fails after it.
/// Never raises: `error` is empty on success and holds the reason otherwise.
void PostponedSendParams(TLocalDataSet& db, const std::string& packageFolder,
                         const std::string& caDir, const std::string& acceptLanguage,
                         const std::string& serverURL, std::int32_t formID, std::int32_t mode,
                         std::string& error, const TPostponedSendHooks& hooks = {});

} // namespace eqir
