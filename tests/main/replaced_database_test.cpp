// Server A is killed with the office's receipt written ahead beside its mark and its commit into
// the database never done. The administrator then restores the database from a gbak backup over
// the same path, which makes it another file under the same name. A's start matches what it
// holds to the application of the restored database: one that holds the package sent then gets
// its receipt stored; any other application of that number is never filed again, from A, whose
// user is told where the receipt lies, nor from B, which the send record tells.

#include "main/two_servers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace eqir::test {
namespace {

/// The boxes a user of the server listening on `port` sees signing application 1 and sending it.
std::vector<std::string> SignAndSendOn(int port, const std::string& clientDisk) {
    TSOAPClient client(static_cast<std::uint16_t>(port));
    TSoapGuiEngine engine(client, clientDisk);
    EXPECT_TRUE(OpenMainWindow(engine));
    TMainWindowRoad::SignAndSend(engine);
    EXPECT_EQ(engine.Problems, std::vector<std::string>{});
    return engine.Boxes;
}

/// The boxes A's user sees signing application 1 and sending it.
std::vector<std::string> SignAndSendOnA(const TTwoServers& two) {
    return SignAndSendOn(two.PortA(), two.dirA.File("client"));
}

bool Contains(const std::vector<std::string>& boxes, const std::string& text) {
    for (const std::string& box : boxes)
        if (box.find(text) != std::string::npos)
            return true;
    return false;
}

struct TRestoreCase {
    const char* Name;
    /// The backup is taken after A's kill, holding the package A sent; else before A's user
    /// signed, so that the restored application holds no package sent.
    bool BackupHoldsThePackageSent;
};

constexpr TRestoreCase RestoreCases[] = {
    {"restored with the package sent", true},
    {"restored from before the signing", false},
};

/// One case's two servers, each office receipt its own, and the folder of its backup.
struct TRestoreRun {
    explicit TRestoreRun(PrivateFirebirdServer* server)
        : two(server, TZazeType::End, DistinctReceipts()) {}
    static TTwoServersOptions DistinctReceipts() {
        TTwoServersOptions options;
        options.DistinctReceipts = true;
        return options;
    }
    /// Both servers up, and the backup taken now when the case takes it before A's send; true
    /// then.
    bool Begin(const TRestoreCase& c, PrivateFirebirdServer* server) {
        return two.Started() && (c.BackupHoldsThePackageSent || two.BackUp(server, Backup()));
    }
    std::string Backup() const { return backups.File("backup.fbk"); }

    TTwoServers two;
    const TempDir backups;
};

/// Runs `body` for each case on two servers of its own, once they started and took the backup
/// the case takes before A's send.
void ForEachRestoreCase(
    PrivateFirebirdServer* server,
    const std::function<void(const TRestoreCase&, TTwoServers&, const std::string&)>& body) {
    for (const TRestoreCase& c : RestoreCases) {
        SCOPED_TRACE(c.Name);
        TRestoreRun run(server);
        ASSERT_TRUE(run.Begin(c, server)) << "the servers did not start or the backup failed";
        body(c, run.two, run.Backup());
    }
}

TEST(ReplacedDatabase, AReceiptWrittenBeforeARestoreIsStoredOrRefusesTheSend) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    ForEachRestoreCase(
        server, [&](const TRestoreCase& c, TTwoServers& two, const std::string& backup) {
            two.HoldReceiptCommits();
            two.SendOnA();
            ASSERT_TRUE(two.KillAInItsReceiptCommit()) << "A's connection outlived A";
            two.office.Release();
            ASSERT_EQ(two.MarksOnA(), 1);
            ASSERT_TRUE(two.ReceiptInHandOnA());
            ASSERT_EQ(Begins(two.office), 1);

            if (c.BackupHoldsThePackageSent) {
                ASSERT_TRUE(two.BackUp(server, backup));
            }
            ASSERT_TRUE(two.RestoreOver(server, backup));
            // The lock A's send held comes back with a backup taken after A's kill, under an
            // attachment number that the restored database hands out anew: it goes, as an
            // administrator clears it after such a restore.
            {
                auto db = two.road.Connect();
                ASSERT_TRUE(db->ExecSQL("DELETE FROM LOCKINFO WHERE LI_NAME = 'FORMS'"));
                db->Commit();
            }
            ASSERT_TRUE(two.RestartA());

            if (c.BackupHoldsThePackageSent) {
                // The start stored the receipt it held: filed once, nothing left on A's disk.
                EXPECT_EQ(two.Status(), "C");
                EXPECT_EQ(two.ReceiptFilesStored(), 3);
                EXPECT_EQ(two.road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1"), "EP77");
                EXPECT_EQ(two.MarksOnA(), 0);
                EXPECT_FALSE(two.ReceiptInHandOnA());
                TSendingUser userA(two.PortA(), two.dirA.File("client"));
                ASSERT_TRUE(userA.Open());
                EXPECT_TRUE(two.SendRefusedAsNotReady(userA));
            } else {
                // The restored application is signed anew: another package than the one the
                // office has. A does not file it, and its user hears where the receipt lies.
                const std::vector<std::string> boxes = SignAndSendOnA(two);
                EXPECT_TRUE(Contains(boxes, "Warning|This application was not sent. The office's "
                                            "receipt of a transmission of application 1, started "))
                    << ::testing::PrintToString(boxes);
                EXPECT_TRUE(Contains(boxes, "1.sending-receipt on this server's disk and is not "
                                            "stored: the database " +
                                                two.road.database +
                                                " was replaced since (restored from a backup or "
                                                "moved)"))
                    << ::testing::PrintToString(boxes);
                EXPECT_EQ(two.Status(), "R");
                EXPECT_EQ(two.ReceiptFilesStored(), 0);
                EXPECT_EQ(two.MarksOnA(), 1) << "the receipt stays where it lies";
                EXPECT_TRUE(two.ReceiptInHandOnA());
                // A's start wrote into the send record where the receipt lies: B, which holds
                // nothing of it, does not file it again either.
                ASSERT_TRUE(two.RestartB());
                TSendingUser userB(two.portB, two.dirB.File("client"));
                ASSERT_TRUE(userB.Open());
                const std::vector<std::string> onB = userB.Send();
                EXPECT_TRUE(Contains(onB, "Warning|The office has this filing: it accepted the "
                                          "transmission started "))
                    << ::testing::PrintToString(onB);
                EXPECT_TRUE(Contains(onB, "1.sending-receipt on the server at "))
                    << ::testing::PrintToString(onB);
                EXPECT_TRUE(Contains(onB, "by a backup that does not hold this filing"))
                    << ::testing::PrintToString(onB);
                EXPECT_EQ(two.Status(), "R");
            }
            EXPECT_EQ(Begins(two.office), 1) << "A filed the application a second time";
        });
}

// A's send ends whole: the receipt stored, its copy filed as A lets go of it. The database is
// then restored from a backup taken before the send, which the receipt is not in. A's start
// finds the filed copy under the earlier file's key: stored again when the application holds
// the package sent, else written into the send record, so that neither A nor B files it again.
TEST(ReplacedDatabase, AFilingTheRestoreTakesOutIsStoredAgainOrRefusesTheSend) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    ForEachRestoreCase(
        server, [&](const TRestoreCase& c, TTwoServers& two, const std::string& backup) {
            ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached its end";
            if (c.BackupHoldsThePackageSent) {
                ASSERT_TRUE(two.BackUp(server, backup));
            }
            two.office.Release();
            two.JoinUserA();
            two.ExpectFiledOnce();
            EXPECT_EQ(two.MarksOnA(), 0);
            EXPECT_EQ(two.FiledCopiesOnA(), 1);

            ASSERT_TRUE(two.RestoreOver(server, backup));
            EXPECT_NE(two.Status(), "C") << "the restore did not take the filing out";
            {
                auto db = two.road.Connect();
                ASSERT_TRUE(db->ExecSQL("DELETE FROM LOCKINFO WHERE LI_NAME = 'FORMS'"));
                db->Commit();
            }
            ASSERT_TRUE(two.RestartA());
            if (c.BackupHoldsThePackageSent) {
                // A's start stored the receipt again from its copy.
                two.ExpectFiledOnce();
                EXPECT_EQ(two.road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1"), "EP77");
                EXPECT_EQ(two.MarksOnA(), 0);
            } else {
                // A's user hears where its copy lies; B's from the send record.
                const std::vector<std::string> boxes = SignAndSendOnA(two);
                EXPECT_TRUE(Contains(boxes, "Warning|This application was not sent. The office's "
                                            "receipt of a transmission of application 1, started "))
                    << ::testing::PrintToString(boxes);
                EXPECT_TRUE(Contains(boxes, "/filed/1-")) << ::testing::PrintToString(boxes);
                ASSERT_TRUE(two.RestartB());
                TSendingUser userB(two.portB, two.dirB.File("client"));
                ASSERT_TRUE(userB.Open());
                const std::vector<std::string> onB = userB.Send();
                EXPECT_TRUE(Contains(onB, "by a backup that does not hold this filing"))
                    << ::testing::PrintToString(onB);
                EXPECT_EQ(two.Status(), "R");
                EXPECT_EQ(two.Record(), "receipt stranded");
            }
            EXPECT_EQ(Begins(two.office), 1) << "the application was filed a second time";
        });
}

// A files the application after the backup was taken; every server stops and the backup is
// restored. B starts first, or both start at once with A the slower: B's Send is refused naming
// A, which may hold a receipt of a filing the backup lacks, until A's start matched what it
// holds; then the send record says the office has the filing, and nobody files it again.
TEST(ReplacedDatabase, ARestoreFilesNothingTwiceWhicheverServerStartsFirst) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "both at once" : "B first");
        TRestoreRun run(server);
        ASSERT_TRUE(run.Begin(RestoreCases[1], server)) << "the servers or the backup failed";
        TTwoServers& two = run.two;
        ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached its end";
        two.office.Release();
        two.JoinUserA();
        two.ExpectFiledOnce();
        ASSERT_TRUE(two.RestoreOver(server, run.Backup()));
        {
            auto db = two.road.Connect();
            ASSERT_TRUE(db->ExecSQL("DELETE FROM LOCKINFO WHERE LI_NAME = 'FORMS'"));
            db->Commit();
        }
        if (together)
            two.StartAHeld();
        ASSERT_TRUE(two.RestartB());

        // B's user signs with the key file the road left on A's user's disk.
        const std::vector<std::string> waiting = SignAndSendOn(two.portB, two.dirA.File("client"));
        EXPECT_TRUE(Contains(waiting, "Warning|This application's database was replaced "
                                      "(restored from a backup or moved) at "))
            << ::testing::PrintToString(waiting);
        EXPECT_TRUE(Contains(waiting, "It waits for the server at " + std::string(host) + ":" +
                                          two.dirA.File("root/data/") + ". "))
            << ::testing::PrintToString(waiting);
        EXPECT_EQ(Begins(two.office), 1) << "B filed the application a second time";

        ASSERT_TRUE(together ? two.ContinueA() : two.RestartA());
        TSendingUser userB(two.portB, two.dirB.File("client"));
        ASSERT_TRUE(userB.Open());
        const std::vector<std::string> after = userB.Send();
        EXPECT_TRUE(Contains(after, "by a backup that does not hold this filing"))
            << ::testing::PrintToString(after);
        EXPECT_EQ(two.Record(), "receipt stranded");
        EXPECT_EQ(Begins(two.office), 1) << "the application was filed a second time";
        EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
    }
}

/// Whether `boxes` is the one box of a Send refused while the replaced database waits for the
/// server at `place`: it names that place and the key that releases a server gone for good.
::testing::AssertionResult WaitsFor(const std::vector<std::string>& boxes,
                                    const std::string& place) {
    if (boxes.size() != 1)
        return ::testing::AssertionFailure() << ::testing::PrintToString(boxes);
    const std::string& box = boxes.front();
    const std::string head = "Warning|This application's database was replaced (restored from a "
                             "backup or moved) at ";
    const std::string whom = " It waits for the server at " + place +
                             ". An administrator names a server that is gone for good in "
                             "\"[General] ReleasedServers\" of a server and starts that server.";
    if (box.compare(0, head.size(), head) != 0 || box.find(whom) == std::string::npos)
        return ::testing::AssertionFailure() << box;
    return ::testing::AssertionSuccess();
}

struct TReleaseCase {
    const char* Name;
    /// "[General] ReleasedServers" of B.
    std::string Released;
    bool ReleasesA;
};

// A and B served the database; it is restored from a backup taken while both ran, and A is gone
// for good: only B starts again. B's Send is refused naming A's place until an administrator
// writes that place into "[General] ReleasedServers" of B, as the texts name it, and starts B
// again; B's Send then files the application once. A name that is not A's place releases
// nothing.
TEST(ReplacedDatabase, AServerGoneForGoodIsReleasedByItsPlaceAlone) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    TRestoreRun run(server);
    ASSERT_TRUE(run.Begin(RestoreCases[1], server)) << "the servers or the backup failed";
    TTwoServers& two = run.two;
    two.office.Release();
    ASSERT_TRUE(two.RestoreOver(server, run.Backup()));
    const std::string rootOfA = two.dirA.File("root/");
    const std::string placeOfA = std::string(host) + ":" + rootOfA + "data/";
    // A release is not taken back: the row that releases A comes last.
    const TReleaseCase cases[] = {
        {"empty", "", false},
        {"another host", "elsewhere:" + rootOfA + "data/", false},
        {"B's place", std::string(host) + ":" + two.dirB.File("root/data/"), false},
        {"A's place without its final \"/\"", placeOfA.substr(0, placeOfA.size() - 1), false},
        {"A's root, not its data folder", std::string(host) + ":" + rootOfA, false},
        {"the host alone", host, false},
        {"garbage", ";;=%*?", false},
        {"A's place", placeOfA, true},
    };

    ASSERT_TRUE(two.RestartB());
    // B's user signs with the key file the road left on A's user's disk.
    const std::vector<std::string> signing = SignAndSendOn(two.portB, two.dirA.File("client"));
    ASSERT_FALSE(signing.empty());
    EXPECT_TRUE(WaitsFor({signing.back()}, placeOfA));
    for (const TReleaseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        two.StopBOnly();
        two.SetGeneralOfB("ReleasedServers", c.Released);
        ASSERT_TRUE(two.RestartB());
        TSendingUser userB(two.portB, two.dirB.File("client"));
        ASSERT_TRUE(userB.Open());
        const std::vector<std::string> boxes = userB.Send();
        if (c.ReleasesA) {
            ExpectNoReceiptDenied(boxes);
            two.ExpectFiledOnce();
        } else {
            EXPECT_TRUE(WaitsFor(boxes, placeOfA));
            EXPECT_EQ(Begins(two.office), 0);
            EXPECT_EQ(two.Status(), "R");
        }
        EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
    }
}

} // namespace
} // namespace eqir::test
