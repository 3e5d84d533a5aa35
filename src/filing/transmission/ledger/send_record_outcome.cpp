#include "filing/transmission/ledger/send_record_outcome.h"

#include "filing/transmission/ledger/send_record_run.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "platform/variant.h"

#include <exception>
#include <string>
#include <vector>

namespace eqir {

void SetSendRecordOutcome(TLocalDataSet& db, std::int32_t formID, const char* state,
                          const std::string& lostIn) {
    const std::string token = SendRunToken(db, formID);
    const Variant run = token.empty() ? Variant::Null() : Variant(token);
    const bool leftTransmitting = std::string(state) == SendRecordTransmitting;
    const bool lost = std::string(state) == SendRecordReceiptLost;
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

} // namespace eqir
