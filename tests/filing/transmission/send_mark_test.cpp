// The mark of the server's own send: its text read back whole or not at all, and the decision a
// start takes on each mark a crash left.

#include "filing/transmission/ledger/send_mark.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eqir {
namespace {

TSendMark Marked(TSendMarkState state = TSendMarkState::Transmitting) {
    TSendMark mark;
    mark.DatabasePath = "/data/eVAM.fdb";
    mark.FormID = 7;
    mark.Retry = 2;
    mark.PackageDigest = "ab12";
    mark.Started = "2026-12-14 14:00:00";
    mark.State = state;
    return mark;
}

TEST(SendMarkText, ReadsBackWhole) {
    for (const auto state : {TSendMarkState::Transmitting, TSendMarkState::Interrupted,
                             TSendMarkState::Told, TSendMarkState::Accepted}) {
        TSendMark read;
        ASSERT_TRUE(TSendMark::Parse(Marked(state).Text(), read));
        EXPECT_EQ(read.Text(), Marked(state).Text());
        EXPECT_EQ(read.State, state);
        EXPECT_EQ(read.FormID, 7);
        EXPECT_EQ(read.Retry, 2);
        EXPECT_EQ(read.DatabasePath, "/data/eVAM.fdb");
    }
}

// Where the checked receipt arrived and its digest read back with the mark; a mark an older
// server wrote, without them, reads as it always did, with none.
TEST(SendMarkText, WhereItsReceiptArrivedReadsBackAndOlderMarksReadWithout) {
    TSendMark arrived = Marked();
    arrived.Arrived = "/srv/eqir/data/temp/0001AB/db/P7.rpt";
    arrived.ReceiptDigest = "cd34";
    TSendMark read;
    ASSERT_TRUE(TSendMark::Parse(arrived.Text(), read));
    EXPECT_EQ(read.Arrived, arrived.Arrived);
    EXPECT_EQ(read.ReceiptDigest, "cd34");
    EXPECT_EQ(read.Text(), arrived.Text());

    const std::string older = "state=transmitting\ndatabase=/data/eVAM.fdb\nformid=7\nretry=2\n"
                              "package=ab12\nstarted=2026-12-14 14:00:00\nend=1\n";
    ASSERT_TRUE(TSendMark::Parse(older, read));
    EXPECT_EQ(read.Arrived, "");
    EXPECT_EQ(read.ReceiptDigest, "");
    EXPECT_EQ(read.PackageDigest, "ab12");
    // Written again as it was read.
    EXPECT_EQ(read.Text(), older);
}

TEST(SendMarkText, AnythingButAWholeMarkIsRefused) {
    const std::string whole = Marked().Text();
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = whole;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct {
        const char* Name;
        std::string Text;
    } cases[] = {
        {"empty", ""},
        {"cut in its last line", whole.substr(0, whole.size() - 1)},
        {"cut before its end line", whole.substr(0, whole.find("end="))},
        {"unknown state", replaced("state=transmitting", "state=sent")},
        {"no database", replaced("database=/data/eVAM.fdb", "database=")},
        {"form id not a number", replaced("formid=7", "formid=7x")},
        {"form id too long", replaced("formid=7", "formid=12345678901")},
        {"retry missing", replaced("retry=2\n", "")},
        {"a line twice", whole + "formid=8\n"},
        {"a line without a value sign", replaced("end=1", "end")},
    };
    for (const auto& c : cases) {
        TSendMark read;
        read.FormID = -5;
        EXPECT_FALSE(TSendMark::Parse(c.Text, read)) << c.Name;
        EXPECT_EQ(read.FormID, -5) << c.Name << ": nothing read";
    }
}

TEST(SendMarkDecision, EachMarkIsSettledOrKeptForTheUser) {
    using D = TSendMarkDecision;
    using S = TSendMarkState;
    struct Case {
        const char* Name;
        S State;
        TSendMarkFacts Facts;
        D Decision;
        const char* Reason; ///< a part of the logged reason
    };
    const auto facts = [](bool found, const char* status, int retry, bool inHand = false,
                          bool kept = false, bool stored = false) {
        TSendMarkFacts f;
        f.ReceiptStored = stored;
        f.Found = found;
        f.Status = status;
        f.Retry = retry;
        f.ReceiptInHand = inHand;
        f.ReceiptKept = kept;
        return f;
    };
    const std::vector<Case> cases = {
        {"application gone", S::Transmitting, facts(false, "", 0), D::Drop, "no longer exists"},
        {"sent meanwhile", S::Transmitting, facts(true, "C", 2), D::Drop, "status \"C\""},
        {"back to draft", S::Interrupted, facts(true, "D", 3), D::Drop, "status \"D\""},
        {"receipt in hand", S::Transmitting, facts(true, "R", 2, true), D::StoreReceipt,
         "receipt arrived"},
        {"receipt in hand after telling", S::Told, facts(true, "R", 3, true), D::StoreReceipt,
         "receipt arrived"},
        // The receipt in hand is the only proof of the filing: it goes only once that very
        // receipt is stored, beside another filing's when the application holds one.
        {"back to draft with the receipt in hand", S::Transmitting, facts(true, "D", 2, true),
         D::StoreReceipt, "receipt arrived"},
        {"sent, this very receipt stored", S::Transmitting, facts(true, "C", 2, true, false, true),
         D::Drop, "receipt in hand is stored"},
        {"filed again elsewhere, another receipt stored", S::Transmitting,
         facts(true, "C", 2, true, false, false), D::StoreReceipt, "receipt arrived"},
        {"application gone with the receipt in hand", S::Interrupted, facts(false, "", 0, true),
         D::Keep, "not stored: both stay"},
        {"receipt kept for the next send", S::Transmitting, facts(true, "R", 2, false, true),
         D::Drop, "its receipt is kept"},
        {"failure counted before the stop", S::Transmitting, facts(true, "R", 3), D::Drop,
         "failure was counted"},
        {"cut off without a receipt", S::Transmitting, facts(true, "R", 2), D::Interrupt,
         "may have reached the office"},
        {"retry lower than marked", S::Transmitting, facts(true, "R", 1), D::Interrupt,
         "may have reached the office"},
        // Its own count of the interrupted try is no sign of a settled send.
        {"interrupted, not told", S::Interrupted, facts(true, "R", 3), D::Keep, "not been told"},
        {"told", S::Told, facts(true, "R", 3), D::Keep, "the user was told"},
        // The office has it and nobody holds its receipt: never sent again from here.
        {"accepted, kept nowhere", S::Accepted, facts(true, "R", 2), D::Keep, "not sent again"},
        {"accepted, sent meanwhile", S::Accepted, facts(true, "C", 2), D::Drop, "status \"C\""},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(DecideSendMark(Marked(c.State), c.Facts, reason), c.Decision) << c.Name;
        EXPECT_NE(reason.find(c.Reason), std::string::npos) << c.Name << ": " << reason;
    }
}

} // namespace
} // namespace eqir
