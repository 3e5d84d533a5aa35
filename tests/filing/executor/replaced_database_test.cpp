// What this server left of the database it serves before that database was replaced under the
// same name (restored from a backup, or moved): a mark, the office's receipt in hand beside it,
// a kept receipt, the filed copy of a receipt stored, all under the key of the database's
// earlier identity. The main window's Send matches each to the application served now: one
// whose package is the one sent then takes what was left (its receipt stored, its interruption
// told); any other is never sent from here while a receipt of that number lies on this disk,
// and the user hears where it lies; a send cut off is told once.

#include "office_send_fixture.h"

#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/send_mark_file.h"
#include "foundation/sha1.h"

#include <filesystem>

namespace eqir::test {
namespace {

/// What a case leaves under the earlier identity's key.
enum class TLeft {
    /// A mark, the office's receipt in hand beside it.
    ReceiptInHand,
    /// A mark of a transmission cut off, nothing beside it.
    MarkOnly,
    /// A receipt kept for the package.
    KeptReceipt,
    /// The copy of a receipt stored and let go of (the database replaced by a backup older than
    /// that store).
    FiledCopy,
};

struct TReplacedCase {
    const char* Name;
    TLeft Left;
    /// What was left was given for the package the application holds now.
    bool SamePackage;
    /// The database's key holds a mark of the application already.
    bool MarkUnderTheKey;
    /// The office filed the application on this Send.
    int Begins;
    /// The application's status after the Send.
    const char* Status;
    /// How the last box the user saw begins.
    const char* Box;
    /// What was left stays under the earlier key.
    bool Stays;
    /// The application's send record in the database served now before the Send ("" for none)
    /// and after it ("<none>" for none).
    const char* RecordBefore = "";
    const char* RecordAfter = "<none>";
    /// When the record before began (the transmission left began 2026-12-14 14:00:00).
    const char* RecordStarted = "2026-12-01 09:00:00";
    /// The record tells the next person of two filings.
    bool ToldOfBoth = false;
};

class ReplacedDatabaseTest : public OfficeSendTest,
                             public ::testing::WithParamInterface<TReplacedCase> {
protected:
    /// The served database is the test's: its earlier identity's key is known by its name.
    void Serve() {
        const std::string conf = root.File("config/eqir3-server.conf");
        std::string text = ReadFileBytes(conf);
        text.replace(text.find("[Location]\n"), 11,
                     "[Location]\nDataBaseProduction=" + databasePath + "\n");
        root.Write("config/eqir3-server.conf", text);
    }
    /// The package stored with the application, written to a file of its own.
    std::string StoredPackage() {
        const std::string file = root.File("stored-package.zg1");
        EXPECT_TRUE(DBExtractFile(*admin, file, FormId, DBFindFile(*admin, FormId, "pkg.zg1"),
                                  false));
        if (admin->InTransaction())
            admin->Commit();
        return file;
    }
    /// Leaves what the case names under the database's key, then moves that key's folder away
    /// as the key of an earlier identity; its path.
    std::string LeaveUnderAnEarlierKey(const TReplacedCase& c) {
        const std::string package = StoredPackage();
        const std::string digest = c.SamePackage ? SHA256FileHex(package) : std::string("d1");
        std::string error;
        if (c.Left == TLeft::KeptReceipt) {
            const std::string other = root.Write("other-package.zg1", "another package");
            const TReceiptFiles files = {root.Write("kept/pkg.rpt", Receipt()),
                                         root.Write("kept/xmit-receipt.xml", "<doc-number>EP90</doc-number>"),
                                         root.Write("kept/receipt.pdf", "%PDF receipt"), {}};
            EXPECT_TRUE(KeepReceipt(files, databasePath, FormId, c.SamePackage ? package : other,
                                    error))
                << error;
        } else {
            // Begun at the application's try count: its failure was not counted.
            WriteMark(TSendMarkState::Transmitting, [&](TSendMark& mark) {
                mark.DatabasePath = databasePath;
                mark.PackageDigest = digest;
                mark.Retry = 3;
            });
            if (c.Left == TLeft::ReceiptInHand || c.Left == TLeft::FiledCopy) {
                EXPECT_TRUE(KeepMarkedReceipt(databasePath, FormId,
                                              root.Write("in-hand.rpt", Receipt()), error, digest))
                    << error;
            }
            // Stored, then let go of: the mark and its receipt go, the copy is filed.
            if (c.Left == TLeft::FiledCopy)
                DropSendMark(databasePath, FormId);
        }
        const std::string current = KeptDatabaseFolder(databasePath);
        const std::string earlier = SentReceiptsFolder() + "/0f0f0f-earlier-identity";
        std::filesystem::rename(current, earlier);
        if (c.MarkUnderTheKey)
            WriteMark(TSendMarkState::Told);
        return earlier;
    }
};

TEST_P(ReplacedDatabaseTest, WhatWasLeftBeforeTheDatabaseWasReplacedIsMatchedToItsApplication) {
    const TReplacedCase& c = GetParam();
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    Serve();
    const std::string earlier = LeaveUnderAnEarlierKey(c);
    if (*c.RecordBefore) {
        ASSERT_TRUE(admin->ExecSQL("INSERT INTO SENDRECORD (FORMID, SENDER, STARTED, STATE) "
                                   "VALUES (:F, 'other-host:/srv/other/', CAST(:T AS TIMESTAMP), "
                                   ":S)",
                                   {{"F", Variant(FormId)},
                                    {"T", Variant(std::string(c.RecordStarted))},
                                    {"S", Variant(std::string(c.RecordBefore))}}));
        admin->Commit();
    }
    const std::string id = std::to_string(FormId);
    const std::string copy =
        earlier + "/filed/" + id + "-" + SHA256FileHex(root.File("in-hand.rpt")).substr(0, 16);
    const std::string receiptBeside =
        (c.Left == TLeft::FiledCopy ? copy : earlier) + "/" + id + ".sending-receipt";
    const std::string kept = earlier + "/" + id;
    if (c.Left == TLeft::FiledCopy) {
        ASSERT_TRUE(std::filesystem::exists(copy + "/" + id + ".sending"));
        ASSERT_FALSE(std::filesystem::exists(earlier + "/" + id + ".sending"));
    }

    SendFromTheMainWindow();
    EXPECT_EQ(Begins(office), c.Begins);
    EXPECT_EQ(Status(), c.Status);
    EXPECT_EQ(LastBox().rfind(c.Box, 0), 0u) << LastBox();
    EXPECT_EQ(std::filesystem::exists(earlier + "/" + id + ".sending") ||
                  std::filesystem::exists(kept) ||
                  std::filesystem::exists(copy + "/" + id + ".sending-receipt"),
              c.Stays);
    if (std::string(c.Box).starts_with("Warning: This application was not sent.")) {
        const std::string where = c.Left == TLeft::KeptReceipt ? kept : receiptBeside;
        EXPECT_NE(LastBox().find(", lies in " + where +
                                 " on this server's disk and is not stored: the database " +
                                 databasePath +
                                 " was replaced since (restored from a backup or moved), and "
                                 "the receipt could not be matched to its application " +
                                 std::to_string(FormId) + " as it is now"),
                  std::string::npos)
            << LastBox();
    }
    // What A holds and the application served now cannot take stands in the send record for
    // every server; a record that knows more is left as it is.
    EXPECT_EQ(Value("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", FormId), c.RecordAfter);
    const std::string further = Value("SELECT FURTHER FROM SENDRECORD WHERE FORMID = :F", FormId);
    EXPECT_EQ(further.rfind("The office holds two filings of this application: besides the one "
                            "filed with it (started 2026-12-15 10:00:00), it accepted the "
                            "transmission started 2026-12-14 14:00:00 by the server at ",
                            0) == 0,
              c.ToldOfBoth)
        << further;
    std::string holder;
    EXPECT_TRUE(admin->CheckFormLock(FormId, holder)) << "the form goes free: " << holder;
}

constexpr const char* Refused = "Warning: This application was not sent. The office's receipt "
                                "of a transmission of application 90, started ";

INSTANTIATE_TEST_SUITE_P(
    Left, ReplacedDatabaseTest,
    ::testing::Values(
        TReplacedCase{"ReceiptOfThePackageIsStored", TLeft::ReceiptInHand, true, false, 0, "C",
                      "Information: The office has this filing", false},
        TReplacedCase{"ReceiptOfAnotherPackageRefuses", TLeft::ReceiptInHand, false, false, 0, "R",
                      Refused, true, "", "receipt stranded"},
        // The backup's record is older than the transmission A holds the receipt of.
        TReplacedCase{"ReceiptOfAnotherPackageOverAFailedRecord", TLeft::ReceiptInHand, false,
                      false, 0, "R", Refused, true, "failed", "receipt stranded"},
        TReplacedCase{"ReceiptOfAnotherPackageOverAToldRecord", TLeft::ReceiptInHand, false, false,
                      0, "R", Refused, true, "told", "receipt stranded"},
        TReplacedCase{"ReceiptOfAnotherPackageOverAnEarlierFiling", TLeft::ReceiptInHand, false,
                      false, 0, "R", Refused, true, "filed", "receipt stranded"},
        // Another server filed it since the restore: that filing stays, and the next person
        // hears of both.
        TReplacedCase{"ReceiptOfAnotherPackageBesideALaterFiling", TLeft::ReceiptInHand, false,
                      false, 0, "R", Refused, true, "filed", "filed", "2026-12-15 10:00:00", true},
        // One that names another receipt stays.
        TReplacedCase{"ReceiptOfAnotherPackageBesideAKeptRecord", TLeft::ReceiptInHand, false,
                      false, 0, "R", Refused, true, "receipt kept", "receipt kept"},
        TReplacedCase{"ReceiptBesideAMarkUnderTheKeyRefuses", TLeft::ReceiptInHand, true, true, 0,
                      "R", Refused, true},
        TReplacedCase{"CutOffSendOfThePackageIsTold", TLeft::MarkOnly, true, false, 0, "R",
                      "Warning: The last transmission of this application (started "
                      "2026-12-14 14:00:00) was interrupted",
                      false},
        // The office may have the package sent then: the record tells the first Send of any
        // server, as after any send cut off.
        TReplacedCase{"CutOffSendOfAnotherPackageIsTold", TLeft::MarkOnly, false, false, 0, "R",
                      "Warning: The last transmission of this application (started "
                      "2026-12-14 14:00:00) was interrupted",
                      true, "", "told"},
        // Stored and let go of before the restore: its filed copy stands for it.
        TReplacedCase{"FiledCopyOfThePackageIsStored", TLeft::FiledCopy, true, false, 0, "C",
                      "Information: The office has this filing", false},
        TReplacedCase{"FiledCopyOfAnotherPackageRefuses", TLeft::FiledCopy, false, false, 0, "R",
                      Refused, true, "", "receipt stranded"},
        TReplacedCase{"FiledCopyOfAnotherPackageOverAnEarlierFiling", TLeft::FiledCopy, false,
                      false, 0, "R", Refused, true, "filed", "receipt stranded"},
        TReplacedCase{"KeptReceiptOfThePackageIsStored", TLeft::KeptReceipt, true, false, 0, "C",
                      "Information: The office has this filing", false},
        TReplacedCase{"KeptReceiptOfAnotherPackageRefuses", TLeft::KeptReceipt, false, false, 0,
                      "R",
                      "Warning: This application was not sent. The office's receipt of a "
                      "transmission of application 90, started at a time not known",
                      true, "", "receipt stranded"}),
    [](const ::testing::TestParamInfo<TReplacedCase>& info) {
        return std::string(info.param.Name);
    });

} // namespace
} // namespace eqir::test
