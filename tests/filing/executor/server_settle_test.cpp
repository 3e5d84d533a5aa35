// The server's own send of an application the office has already: whatever settles it (a
// receipt beside its mark or kept on this disk, its receipt flag, its send record), nothing goes
// to the office and the user is told in a box that it was filed and not sent again, naming the
// earlier package when the one signed now differs.

#include "office_send_fixture.h"

#include "filing/transmission/ledger/send_record_receipt.h"
#include "foundation/sha1.h"

namespace eqir::test {
namespace {

constexpr const char* Started = "2026-12-14 14:00:00";

const std::string SamePackageText =
    std::string("The office has this filing: the receipt of its transmission started at ") +
    Started + " is stored with the application now. It was not sent again.";
const std::string ChangedText =
    std::string("The office has the package of this application sent at ") + Started +
    ": its receipt is stored with the application now, which is filed. The changes signed since "
    "were not sent.";
const std::string UndatedText = "The office has this filing: the receipt of its transmission is "
                                "stored with the application now. It was not sent again.";

class ServerSettleTest : public OfficeSendTest {
protected:
    /// The form locked for sending with its files in the session's folder, as the send's
    /// follow-up finds it; the SHA-256 of its package signed now.
    std::string LockedForSending() {
        EXPECT_TRUE(user->LockForm(FormId, ExecCode::Send));
        EXPECT_GT(DBExtractAllFiles(*user->Database, user->Options->DatabaseFolder, FormId), 0);
        user->Database->Commit();
        State().FormID = FormId;
        State().LockedFormID = FormId;
        return SHA256FileHex(JoinPath(user->Options->DatabaseFolder, "pkg.zg1"));
    }
    /// The office's checked receipt as a send leaves it unpacked in a folder.
    TReceiptFiles CheckedReceipt(const std::string& folder) {
        return {root.Write(folder + "/pkg.rpt", Receipt()),
                root.Write(folder + "/xmit-receipt.xml", "<doc-number>EP90</doc-number>"),
                root.Write(folder + "/receipt.pdf", "%PDF receipt"), std::nullopt};
    }
    /// Another server checked the office's receipt of a transmission of `digest` begun at
    /// Started and committed it into the record, then died.
    void LeaveReceivedRecord(const std::string& digest) {
        auto sender = ConnectTestDatabase(user->Database->DatabasePath);
        ASSERT_TRUE(sender->ExecSQL(
            "INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, SENDERUSER, SENDERCONN, STARTED, "
            "STATE) VALUES (:F, :D, 'other-host:/srv/other/', 'B (7)', CURRENT_CONNECTION, "
            "CAST('" +
                std::string(Started) + "' AS TIMESTAMP), 'transmitting')",
            {{"F", Variant(FormId)}, {"D", Variant(digest)}}));
        sender->Commit();
        std::string error;
        ASSERT_TRUE(
            CommitReceivedReceipt(*sender, FormId, CheckedReceipt(root.File("checked")), error))
            << error;
        sender->Disconnect();
    }
    /// A receipt beside this server's mark of a transmission of `digest` begun at Started.
    void LeaveReceiptInHand(const std::string& digest) {
        ASSERT_NO_FATAL_FAILURE(WriteMark(TSendMarkState::Transmitting,
                                          [&](TSendMark& mark) { mark.PackageDigest = digest; }));
        std::string error;
        ASSERT_TRUE(KeepMarkedReceipt(user->Database->DatabasePath, FormId,
                                      root.Write("in-hand.rpt", Receipt()), error, digest))
            << error;
    }
};

// Each settle of the server's road, found by the send's follow-up: nothing sent, the
// application closed, and one box saying what the office has.
TEST_F(ServerSettleTest, EverySettleOnTheServersRoadTellsTheUserWhatWasFiled) {
    struct Case {
        const char* Name;
        /// Leaves what settles the application; given the digest of the package signed now.
        std::function<void(const std::string&)> Leave;
        const std::string& Text;
    };
    const std::string earlier = std::string(64, 'e');
    const Case cases[] = {
        {"receipt in hand beside the mark",
         [this](const std::string& signedNow) { LeaveReceiptInHand(signedNow); }, SamePackageText},
        {"receipt in hand of an earlier package",
         [&](const std::string&) { LeaveReceiptInHand(earlier); }, ChangedText},
        {"receipt kept on this disk for the package",
         [this](const std::string&) {
             std::string error;
             ASSERT_TRUE(KeepReceipt(CheckedReceipt(root.File("kept")),
                                     user->Database->DatabasePath, FormId,
                                     JoinPath(user->Options->DatabaseFolder, "pkg.zg1"), error))
                 << error;
         },
         UndatedText},
        {"receipt flag set",
         [this](const std::string&) {
             Exec("UPDATE Forms SET Receipt = 'R' WHERE FormID = :F", {{"F", Variant(FormId)}});
             admin->Commit();
         },
         UndatedText},
        {"record received after the main window's check",
         [this](const std::string& signedNow) { LeaveReceivedRecord(signedNow); }, SamePackageText},
        {"record received of an earlier package",
         [&](const std::string&) { LeaveReceivedRecord(earlier); }, ChangedText},
    };
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string signedNow = LockedForSending();
        ASSERT_NO_FATAL_FAILURE(c.Leave(signedNow));
        TakeOutput();

        const std::string error =
            Executor().PostponedSendParams(*user, user->Options->DatabaseFolder + "/",
                                           user->Options->CADir, 2, FormId, office.URL(), "");
        EXPECT_EQ(error, "");
        EXPECT_EQ(Begins(office), 0) << "nothing is filed again";
        EXPECT_EQ(Status(), "C");
        std::vector<std::string> shown;
        for (const std::string& box : Boxes(TakeOutput())) {
            const std::vector<std::string> parts = SplitArray(box);
            shown.push_back(parts.size() < 2 ? box : parts[0] + ": " + parts[1]);
        }
        EXPECT_EQ(shown, std::vector<std::string>{"Information: " + c.Text});
        std::string holder;
        EXPECT_TRUE(admin->CheckFormLock(FormId, holder)) << "the form goes free: " << holder;

        // The next case starts from the application ready to send again, nothing left over.
        Exec("UPDATE PatAppl SET AppStatus = 'R' WHERE ApplSeqNo = (SELECT ApplSeqNo FROM "
             "Forms WHERE FormID = :F)",
             {{"F", Variant(FormId)}});
        Exec("UPDATE Forms SET Receipt = NULL WHERE FormID = :F", {{"F", Variant(FormId)}});
        // The receipt stored by this case goes too: left, the next one's is another filing's.
        Exec("DELETE FROM FAT f WHERE f.FormID = :F AND EXISTS (SELECT 1 FROM Directory d WHERE "
             "d.FormID = f.FormID AND d.FileID = f.FileID AND d.FileType = 1006)",
             {{"F", Variant(FormId)}});
        Exec("DELETE FROM Directory WHERE FormID = :F AND FileType = 1006",
             {{"F", Variant(FormId)}});
        Exec("DELETE FROM SendReceipt WHERE FormID = :F", {{"F", Variant(FormId)}});
        Exec("DELETE FROM SendRecord WHERE FormID = :F", {{"F", Variant(FormId)}});
        admin->Commit();
        DropSendMark(user->Database->DatabasePath, FormId);
        DropKeptReceipt(user->Database->DatabasePath, FormId);
    }
}

} // namespace
} // namespace eqir::test
