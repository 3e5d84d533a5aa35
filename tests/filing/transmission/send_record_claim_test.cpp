// Claims of one finished record from several connections at the same moment, as several servers
// of one database pressing Send together: the database lets exactly one of them transmit, every
// time, and the record names that one's connection.

#include "filing/transmission/ledger/send_record.h"

#include "data/local_query.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

constexpr int FormId = 7;
constexpr int Connections = 6;
// A lost race shows only now and then: enough rounds that a claim granted to two shows.
constexpr int Rounds = 40;

std::string Value(TLocalDataSet& db, const std::string& sql) {
    auto q = db.NewQuery();
    q->SetSQL(sql);
    q->ParamByName("F").SetAsInteger(FormId);
    q->Open();
    const std::string value = q->Eof()                ? "<no row>"
                              : q->Fields(0).IsNull() ? "<null>"
                                                      : q->Fields(0).AsString();
    q->Close();
    db.Commit();
    return value;
}

TEST(SendRecordClaim, OneFinishedRecordClaimedByManyConnectionsAtOnceIsGrantedToOne) {
    TempDir dir;
    const std::string path = MakeTestDatabase(dir);
    auto admin = ConnectTestDatabase(path);
    ASSERT_TRUE(admin->ExecSQL(
        "INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, SENDERUSER, STARTED, STATE) "
        "VALUES (:F, 'd0', 'other-host:/srv/other/', 'B (7)', CURRENT_TIMESTAMP, 'failed')",
        {{"F", Variant(FormId)}}));
    admin->Commit();
    std::vector<std::unique_ptr<TLocalDataSet>> senders;
    for (int i = 0; i < Connections; ++i)
        senders.push_back(ConnectTestDatabase(path));

    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The last transmission ended (failed or filed): the record is free to claim.
        const char* finished = round % 2 ? "filed" : "failed";
        ASSERT_TRUE(
            admin->ExecSQL("UPDATE SENDRECORD SET STATE = :S, SENDERCONN = NULL WHERE FORMID = :F",
                           {{"S", Variant(std::string(finished))}, {"F", Variant(FormId)}}));
        admin->Commit();

        std::vector<TSendRecordVerdict> verdicts(Connections);
        std::latch start(Connections);
        std::vector<std::thread> claims;
        for (int i = 0; i < Connections; ++i)
            claims.emplace_back([&, i] {
                start.arrive_and_wait();
                verdicts[i] = ClaimSendRecord(*senders[i], FormId, "d" + std::to_string(round),
                                              "user " + std::to_string(i));
            });
        for (std::thread& claim : claims)
            claim.join();

        int granted = -1;
        int grants = 0;
        for (int i = 0; i < Connections; ++i) {
            if (verdicts[i].Claim == TSendRecordClaim::Claimed) {
                ++grants;
                granted = i;
                EXPECT_TRUE(verdicts[i].Text.empty());
            } else {
                EXPECT_EQ(verdicts[i].Claim, TSendRecordClaim::Refused) << i;
                EXPECT_FALSE(verdicts[i].Text.empty()) << i;
            }
        }
        ASSERT_EQ(grants, 1) << "exactly one connection transmits";
        EXPECT_EQ(Value(*admin, "SELECT STATE FROM SENDRECORD WHERE FORMID = :F"), "transmitting");
        EXPECT_EQ(Value(*admin, "SELECT SENDERCONN FROM SENDRECORD WHERE FORMID = :F"),
                  std::to_string(senders[granted]->Attachment()->AttachmentId()));
        EXPECT_EQ(Value(*admin, "SELECT SENDERUSER FROM SENDRECORD WHERE FORMID = :F"),
                  "user " + std::to_string(granted));
    }
}

} // namespace
} // namespace eqir::test
