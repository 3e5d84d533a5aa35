#pragma once
/// The gateway's send action and what its queue does with a record: the transmission from the
/// record's own work folder on a connection of its own, the decision on a record a stop
/// interrupted, and the counting of a failed one.

#include "gateway/sending/pms_send_queue.h"

#include <chrono>
#include <memory>
#include <string>

namespace eqir {

class TApplicationLogger;
class TBaseSOAPServerUser;
class TLocalDataSet;
class TPMSSOAPServerUser;
class TUserOptions;

/// The line a send interrupted by a stop of the server leaves in its debug file and log, which
/// the PMS reads in the transmission log of its information action: the office may have it.
inline constexpr const char* SendInterruptedText =
    "Transmission interrupted by a server stop: it may have reached the office. Check with the "
    "office whether it has this filing before sending it again.";
/// The form lock's operation while an application is transmitted.
inline constexpr int SendLockOperation = 20330;

/// The filing server of the package in `folder` (its "pkgheader.xml"): the installed form type
/// of its form type code, then the filing option "PServer" (production) or "DServer"; empty
/// when the form type is not installed.
std::string GetFilingServer(TUserOptions& options, TLocalDataSet& db, const std::string& folder,
                            bool production);

/// The process's send queue; null until one is started.
TPMSSendQueue* GatewaySendQueue();
/// Makes the process's queue over "data/gateway/sendqueue" and "data/gateway/send" and starts
/// its transmitter (records left by the last run first). Does nothing when it runs already.
void StartGatewaySendQueue(TApplicationLogger* log);
/// Stops the transmitter within "[PMS] SendStopSeconds" (default 30) and ends the queue.
void StopGatewaySendQueue();
/// Starts `queue` with the gateway's transmission, recovery and failure counting (tests give
/// their own folders).
void StartSendQueue(TPMSSendQueue& queue);
/// Makes `queue` the process's queue (null: none); the caller keeps it alive.
void SetGatewaySendQueue(TPMSSendQueue* queue);

/// The transmission of one record: its database connected, the application still ready to
/// send, the record marked, the form locked, the stored package extracted into `folder`, the
/// database's record of the transmission claimed, and sent. A failed transmission that did not
/// count itself is counted here; an accepted receipt neither stored nor kept raises
/// EReceiptInHand. An application settled by the office's receipt of an earlier transmission
/// is filed without sending: the settle's text goes into its transmission log, no try counted.
void TransmitSendRecord(const TPMSSendRecord& record, const std::string& folder,
                        const TPMSSendQueue::TMark& mark);
/// A record found "transmitting" at start, or held with its receipt: a send record holding the
/// office's receipt settles it as a transmission's settle does; a receipt in its folder that
/// checks out is stored as a send's would be (EReceiptInHand when it is neither stored nor kept);
/// otherwise dropped when the application was sent or its failure counted, or counted as
/// interrupted.
void RecoverSendRecord(const TPMSSendRecord& record, const std::string& folder);
/// Counts a failure of the record's application: retry + 1 on each of its forms, `reason`
/// appended to the transmission log of `folder` (begun when the transmission wrote none, when
/// the folder holds the package zip), which is stored as 1007.
void CountSendFailure(const TPMSSendRecord& record, const std::string& folder, const std::string& reason);

/// The send action.
void Send(TPMSSOAPServerUser& session);
/// What a send leaves to do after its answer: wake the transmitter, which sends the record.
void SendQueued(TBaseSOAPServerUser& session);

} // namespace eqir
