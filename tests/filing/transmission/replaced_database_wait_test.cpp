// A database replaced under a name (restored from a backup, or moved) waits for the servers that
// served it then: the first start after the replacement notes them from the leases the backup
// holds, every claim of a send is refused naming them, and each server's own start, or an
// administrator naming a server gone for good, lets go of its wait.

#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/replaced_database_wait.h"
#include "filing/transmission/ledger/send_mark_file.h"
#include "filing/transmission/ledger/send_record.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "foundation/config.h"
#include "platform/paths.h"

#include "data/local_data_set.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

constexpr int WaitFormId = 7;

class ReplacedDatabaseWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        OverrideProgramPath(dir_.File("root/bin/eqir3-server"));
        path_ = MakeTestDatabase(dir_);
        admin_ = ConnectTestDatabase(path_);
    }
    void TearDown() override { OverrideProgramPath(""); }
    std::vector<std::string> Rows(const std::string& sql) {
        const std::vector<std::string> rows = RowTexts(*admin_, sql);
        admin_->Commit();
        return rows;
    }
    void Exec(const std::string& sql, const TSQLParams& params = {}) {
        ASSERT_TRUE(admin_->ExecSQL(sql, params)) << sql;
        admin_->Commit();
    }
    std::vector<std::string> Note() {
        auto db = ConnectTestDatabase(path_);
        return NoteReplacedDatabase(db->Attachment(), path_);
    }
    std::vector<std::string> LetGo(const std::vector<std::string>& released) {
        auto db = ConnectTestDatabase(path_);
        return LetGoOfRestoreWaits(db->Attachment(), path_, released,
                                   !HoldsReceiptNotStored(path_));
    }
    TSendRecordVerdict Claim() {
        auto db = ConnectTestDatabase(path_);
        const TSendRecordVerdict verdict = ClaimSendRecord(*db, WaitFormId, "d1", "A (1)");
        if (verdict.Claim == TSendRecordClaim::Claimed)
            EndSendRun(*db, WaitFormId);
        return verdict;
    }

    TempDir dir_;
    std::string path_;
    std::unique_ptr<TLocalDataSet> admin_;
};

// The first start notes what the database is and waits for nobody; a later start on the same
// file finds nothing replaced. A start that finds another file (what the backup knew itself as
// differs) waits for the servers whose leases lived when the backup was taken, not for one whose
// lease had lapsed long before; claims are refused naming them until each let go: this server by
// its own start, another by the administrator naming its place.
TEST_F(ReplacedDatabaseWaitTest, AReplacedDatabaseSendsNothingUntilItsServersStarted) {
    EXPECT_EQ(Note(), std::vector<std::string>{});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM DATABASESELF"), std::vector<std::string>{"1|"});
    EXPECT_EQ(Note(), std::vector<std::string>{});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM RESTOREWAIT"), std::vector<std::string>{"0|"});
    EXPECT_EQ(Claim().Claim, TSendRecordClaim::Claimed);

    // What the backup held: the self of the file it was taken from, and the leases then.
    Exec("DELETE FROM SENDRECORD");
    Exec("UPDATE DATABASESELF SET KNOWNAS = 'the file the backup was taken from'");
    const std::string thisServer = ThisSender();
    Exec("INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES ('A', :S, 0, "
         "DATEADD(-2 DAY TO CURRENT_TIMESTAMP))",
         {{"S", Variant(thisServer)}});
    Exec("INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES ('B', "
         "'host-b:/srv/b/data/|0123456789ABCDEF0123456789ABCDEF', 0, DATEADD(-2 DAY TO "
         "DATEADD(-20 SECOND TO CURRENT_TIMESTAMP)))");
    Exec("INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES ('C', "
         "'host-c:/srv/c/data/|FEDCBA9876543210FEDCBA9876543210', 0, DATEADD(-3 DAY TO "
         "CURRENT_TIMESTAMP))");
    // Replaced, and no start noted it yet: nobody knows whom it waits for.
    const TSendRecordVerdict unnoted = Claim();
    EXPECT_EQ(unnoted.Claim, TSendRecordClaim::Refused);
    EXPECT_NE(unnoted.Text.find("no server has noted since which servers served it then"),
              std::string::npos)
        << unnoted.Text;
    const std::vector<std::string> noted = Note();
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_NE(noted[0].find("was replaced"), std::string::npos) << noted[0];
    std::vector<std::string> awaited{"host-b:/srv/b/data/|0123456789ABCDEF0123456789ABCDEF|",
                                     thisServer + "|"};
    std::sort(awaited.begin(), awaited.end());
    EXPECT_EQ(Rows("SELECT SENDER FROM RESTOREWAIT ORDER BY SENDER"), awaited);
    EXPECT_EQ(Note(), std::vector<std::string>{}) << "noted once";

    const std::string place = SenderPlace(thisServer);
    TSendRecordVerdict refused = Claim();
    EXPECT_EQ(refused.Claim, TSendRecordClaim::Refused);
    EXPECT_NE(refused.Text.find("This application's database was replaced (restored from a "
                                "backup or moved) at "),
              std::string::npos)
        << refused.Text;
    const std::string both = place < std::string("host-b:/srv/b/data/")
                                 ? place + ", host-b:/srv/b/data/"
                                 : "host-b:/srv/b/data/, " + place;
    EXPECT_NE(refused.Text.find("It waits for the servers at " + both +
                                ". An administrator names a server that is gone for good in "
                                "\"[General] ReleasedServers\" of a server and starts that "
                                "server. It was not sent."),
              std::string::npos)
        << refused.Text;
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM SENDRECORD"), std::vector<std::string>{"0|"});

    // This server's start matched what it holds.
    EXPECT_EQ(LetGo({}).size(), 2u);
    refused = Claim();
    EXPECT_EQ(refused.Claim, TSendRecordClaim::Refused);
    EXPECT_NE(refused.Text.find("It waits for the server at host-b:/srv/b/data/. "),
              std::string::npos)
        << refused.Text;
    // A place named that the database does not wait for changes nothing.
    LetGo({"host-x:/srv/x/data/"});
    EXPECT_EQ(Claim().Claim, TSendRecordClaim::Refused);

    const std::vector<std::string> released = LetGo({"host-b:/srv/b/data/"});
    ASSERT_EQ(released.size(), 1u);
    EXPECT_NE(released[0].find("released by \"[General] ReleasedServers\""), std::string::npos)
        << released[0];
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM RESTOREWAIT"), std::vector<std::string>{"0|"});
    EXPECT_EQ(Claim().Claim, TSendRecordClaim::Claimed);
}

// A save for offline filing is a filing too: refused while the database waits.
TEST_F(ReplacedDatabaseWaitTest, ASaveForOfflineFilingWaitsToo) {
    Exec("INSERT INTO RESTOREWAIT (SENDER, NOTED) VALUES ('host-b:/srv/b/data/', "
         "CURRENT_TIMESTAMP)");
    auto db = ConnectTestDatabase(path_);
    const TOfflineSaveCheck check = TFilingLedger().SettleForOfflineSave(*db, WaitFormId, "d1");
    EXPECT_EQ(check.Verdict, TOfflineSaveVerdict::Refused);
    EXPECT_NE(check.Text.find("It waits for the server at host-b:/srv/b/data/."), std::string::npos)
        << check.Text;
    EXPECT_NE(check.Text.find("It was not saved for offline filing."), std::string::npos)
        << check.Text;
    Exec("DELETE FROM RESTOREWAIT");
    EXPECT_EQ(TFilingLedger().SettleForOfflineSave(*db, WaitFormId, "d1").Verdict,
              TOfflineSaveVerdict::GoAhead);
}

// Servers on hosts whose names end alike are each named, one place never taken for a part of
// another; the place of two installations is named once.
TEST_F(ReplacedDatabaseWaitTest, EveryAwaitedPlaceIsNamedOnce) {
    for (const char* sender : {"filesrv:/opt/eqir3/data/|0123456789ABCDEF0123456789ABCDEF",
                               "srv:/opt/eqir3/data/|0123456789ABCDEF0123456789ABCDEF",
                               "srv:/opt/eqir3/data/|FEDCBA9876543210FEDCBA9876543210"})
        Exec("INSERT INTO RESTOREWAIT (SENDER, NOTED) VALUES (:S, CURRENT_TIMESTAMP)",
             {{"S", Variant(sender)}});
    const std::string places = "filesrv:/opt/eqir3/data/, srv:/opt/eqir3/data/";
    const TSendRecordVerdict refused = Claim();
    EXPECT_EQ(refused.Claim, TSendRecordClaim::Refused);
    EXPECT_NE(refused.Text.find("It waits for the servers at " + places + ". "), std::string::npos)
        << refused.Text;
    const std::vector<std::string> left = LetGo({});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].find("replaced: " + places + "; no application"), std::string::npos)
        << left[0];
}

// A start whose recovery could not store the office's receipt it holds (the restored database
// refused it) has not matched what it holds: its wait stays, or another server would file the
// application again untold. Once the receipt is stored (it leaves its mark), a start lets go.
TEST_F(ReplacedDatabaseWaitTest, AStartThatCouldNotStoreItsReceiptKeepsItsWait) {
    Exec("INSERT INTO RESTOREWAIT (SENDER, NOTED) VALUES (:S, CURRENT_TIMESTAMP)",
         {{"S", Variant(ThisSender())}});
    const std::string mark = JoinPath(KeptDatabaseFolder(path_), SendMarkFileName(WaitFormId));
    const std::string receiptFolder = ReceiptFolderBesideMarkFile(mark);
    std::filesystem::create_directories(receiptFolder);
    std::ofstream(mark) << "mark";
    std::ofstream(JoinPath(receiptFolder, "receipt.rpt")) << "receipt";

    const std::vector<std::string> kept = LetGo({});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_NE(kept[0].find("still waits for this server: it holds an office's receipt"),
              std::string::npos)
        << kept[0];
    const TSendRecordVerdict refused = Claim();
    EXPECT_EQ(refused.Claim, TSendRecordClaim::Refused);
    EXPECT_NE(refused.Text.find("It waits for the server at " + SenderPlace(ThisSender())),
              std::string::npos)
        << refused.Text;

    std::filesystem::remove_all(receiptFolder);
    EXPECT_EQ(LetGo({}).size(), 1u);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM RESTOREWAIT"), std::vector<std::string>{"0|"});
    EXPECT_EQ(Claim().Claim, TSendRecordClaim::Claimed);
}

} // namespace
} // namespace eqir::test
