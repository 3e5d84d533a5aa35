/*
 * Records how a transmission ended on its SENDRECORD row, in a transaction of its own. The row
 * changes only while it is still "transmitting" and claimed by this very connection. A failure is
 * logged, not raised.
 */
#include "app/services/send_record_outcome.h"

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "foundation/logger.h"
#include "platform/variant.h"

#include <exception>
#include <string>
#include <vector>

namespace eqir {

void SetSendRecordOutcome(TLocalDataSet& db, std::int32_t formID, const char* state) {
    // The update matches only "transmitting" rows, so writing that state would change nothing.
    if (std::string(state) == SendRecordTransmitting)
        return;
    try {
        InOwnTransaction(db.Attachment(), [&](TFbTransaction& tra) {
            std::vector<Variant> row;
            // A row claimed by another connection, or already ended, matches nothing and is left
            // untouched without an error.
            TFbStatement statement(tra, "UPDATE SENDRECORD SET STATE = :STATE WHERE FORMID = "
                                        ":FORMID AND STATE = 'transmitting' AND SENDERCONN = "
                                        "CURRENT_CONNECTION");
            statement.Execute(tra, {Variant(std::string(state)), Variant(formID)}, &row);
        });
    } catch (const std::exception& e) {
        // The record stays "transmitting" of this connection: once it ends, the next send tells
        // the user instead of filing again.
        DefaultLogger().Log(1, "The outcome \"" + std::string(state) + "\" of application " +
                                   std::to_string(formID) + " could not be recorded: " + e.what());
    }
}

} // namespace eqir
