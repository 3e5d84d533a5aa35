#include "filing/transmission/ledger/send_record_outcome.h"

#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_mark_file.h"
#include "filing/transmission/ledger/send_record.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/durable_step.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace eqir {

void SetSendRecordOutcome(TLocalDataSet& db, std::int32_t formID, const char* state,
                          const std::string& lostIn) {
    const std::string token = SendRunToken(db, formID);
    const Variant run = token.empty() ? Variant::Null() : Variant(token);
    const bool leftTransmitting = std::string(state) == SendRecordTransmitting;
    const bool lost = std::string(state) == SendRecordReceiptLost;
    // The record naming where a receipt kept nowhere lay is a step of its own.
    std::optional<TDurableStage> lostStage;
    if (lost)
        lostStage.emplace("receipt-lost");
    try {
        OnAnsweringConnection(db, [&](TFbAttachment* attachment) {
            InOwnTransaction(attachment, [&](TFbTransaction& tra) {
                // Left "transmitting": the run is over, so the lease no longer stands for it
                // and the next claim tells its user. A record told while this server's lease
                // had lapsed is still this run's: nobody claimed it since.
                if (leftTransmitting) {
                    TFbStatement statement(
                        tra, "UPDATE SENDRECORD SET SENDERLEASE = NULL WHERE FORMID = :FORMID "
                             "AND STATE IN ('transmitting', 'told', 'told the PMS') AND "
                             "(SENDERCONN = CURRENT_CONNECTION OR RUNTOKEN = :TOKEN)");
                    statement.Execute(tra, {Variant(formID), run});
                } else if (lost) {
                    TFbStatement statement(
                        tra, "UPDATE SENDRECORD SET STATE = 'receipt lost', SENDERLEASE = NULL, "
                             "LOSTAT = CURRENT_TIMESTAMP, LOSTIN = :LOSTIN WHERE FORMID = "
                             ":FORMID AND STATE IN ('transmitting', 'told', 'told the PMS') AND "
                             "(SENDERCONN = CURRENT_CONNECTION OR RUNTOKEN = :TOKEN)");
                    statement.Execute(tra,
                                      {Variant(lostIn.substr(0, 1000)), Variant(formID), run});
                } else {
                    TFbStatement statement(
                        tra, "UPDATE SENDRECORD SET STATE = :STATE WHERE FORMID = :FORMID AND "
                             "STATE IN ('transmitting', 'told', 'told the PMS') AND (SENDERCONN "
                             "= CURRENT_CONNECTION OR RUNTOKEN = :TOKEN)");
                    statement.Execute(tra, {Variant(std::string(state)), Variant(formID), run});
                }
            });
        });
    } catch (const std::exception& e) {
        // The record stays "transmitting": once this server's lease and the run's connection
        // are gone, the next send tells the user instead of filing again.
        DefaultLogger().Log(1, "The outcome \"" + std::string(state) + "\" of application " +
                                   std::to_string(formID) + " could not be recorded: " + e.what());
    }
    EndSendRun(db, formID);
}

void EndUnfinishedSendRuns(TLocalDataSet& db) {
    const TDurableStage stage("session-end");
    for (const std::int32_t formID : SendRunsOf(db)) {
        DefaultLogger().Log(1, "Application " + std::to_string(formID) +
                                   ": the session transmitting it ended before the outcome; "
                                   "its next send tells the user first");
        SetSendRecordOutcome(db, formID, SendRecordTransmitting);
    }
}

namespace {

/// A "receipt lost" record: its database (as this server names it), application, package,
/// start and where it says the receipt lay.
struct TLostRecord {
    std::string Database;
    std::int32_t FormID = 0;
    std::string PackageDigest;
    std::string Started;
    std::string LostIn;
};

/// The "receipt lost" records of this server's databases; false when a database could not be
/// read (a database file that is not there names nothing).
bool ReadLostRecords(std::vector<TLostRecord>& records) {
    bool known = true;
    for (const std::string& path : ServedDatabases()) {
        try {
            const auto connection = ConnectLedgerDatabase(path);
            TLocalDataSet& db = *connection;
            auto q = db.NewQuery();
            q->SetSQL("SELECT FORMID, PKGDIGEST, STARTED, LOSTIN FROM SENDRECORD WHERE STATE = "
                      "'receipt lost' AND LOSTIN IS NOT NULL");
            q->Open();
            for (; !q->Eof(); q->Next()) {
                TLostRecord record;
                record.Database = path;
                record.FormID = q->Fields(0).AsInteger();
                record.PackageDigest = Trim(q->Fields(1).AsString());
                record.Started = q->Fields(2).IsNull()
                                     ? std::string()
                                     : FormatDateTime("yyyy-mm-dd hh:nn:ss",
                                                      q->Fields(2).AsDateTime());
                record.LostIn = q->Fields(3).AsString();
                records.push_back(std::move(record));
            }
            q->Close();
            if (db.InTransaction())
                db.Rollback();
        } catch (const std::exception& e) {
            DefaultLogger().Log(1, "The send records of " + path + " could not be read: " +
                                       e.what());
            known = false;
        }
    }
    return known;
}

constexpr const char* OnTheServerAt = " on the server at ";

/// The receipt file a record names on this server: the file, or the one ".rpt" in the folder
/// it names, inside this server's session folders; empty for any other.
std::string ReceiptNamedHere(const TLostRecord& record) {
    const std::size_t on = record.LostIn.find(OnTheServerAt);
    if (on == std::string::npos ||
        record.LostIn.compare(on + std::strlen(OnTheServerAt), std::string::npos,
                              SenderPlace(ThisSender()), 0,
                              SenderPlace(ThisSender()).size()) != 0)
        return {};
    const std::string place = ExcludeTrailingPathDelimiter(record.LostIn.substr(0, on));
    const std::string temp = ExcludeTrailingPathDelimiter(GetWorkTempDir());
    if (!IsPathInside(temp, place) || place == temp)
        return {};
    if (FileExists(place))
        return place;
    const std::optional<std::string> rpt = FirstFileWithExtension(place, ".rpt");
    return rpt ? *rpt : std::string();
}

} // namespace

bool ReceiptsNamedAsLost(std::vector<std::string>& places) {
    std::vector<TLostRecord> records;
    const bool known = ReadLostRecords(records);
    for (const TLostRecord& record : records)
        places.push_back(record.LostIn.substr(0, record.LostIn.find(OnTheServerAt)));
    return known;
}

std::vector<std::string> HoldReceiptsNamedAsLost() {
    std::vector<std::string> report;
    std::vector<TLostRecord> records;
    ReadLostRecords(records);
    for (const TLostRecord& record : records) {
        const std::string rpt = ReceiptNamedHere(record);
        if (rpt.empty() || FolderHeld(ExtractFileDir(rpt)))
            continue;
        TSendMark mark;
        mark.DatabasePath = record.Database;
        mark.FormID = record.FormID;
        mark.PackageDigest = record.PackageDigest;
        mark.Started = record.Started;
        std::string error;
        report.push_back(
            HoldReceiptArrival(mark, rpt, error, "receipt-named.hold")
                ? "the receipt of application " + std::to_string(record.FormID) +
                      " that its send record names in " + rpt +
                      " is held there, to be checked and stored"
                : "the receipt of application " + std::to_string(record.FormID) +
                      " that its send record names in " + rpt + " could not be held: " + error);
    }
    return report;
}

} // namespace eqir
