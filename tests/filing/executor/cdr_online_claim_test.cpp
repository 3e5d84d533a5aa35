// The main window's roads on the application they are about: a package read from a CD-R and
// sent online claims the send record of the application its header names, or none when that
// application is not in this database, never the record of the application the session loaded
// last; of two Sends of one application at one instant, the one that lost the form's lock is
// told who holds it.

#include "executor_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace eqir::test {
namespace {

class CdrOnlineClaimTest : public ExecutorTest {
protected:
    bool Has(const std::vector<std::string>& out, const std::string& item) {
        return std::find(out.begin(), out.end(), item) != out.end();
    }
};

TEST_F(CdrOnlineClaimTest, APackageFromACdrClaimsTheRecordOfItsOwnApplicationOrNone) {
    AddForm(30, 'R');
    AddForm(31, 'R');
    user->Options->CdrURL = "https://cdr.example/zaze";
    struct Case {
        const char* Name;
        int PackageFormID;
        const char* Record30;
        const char* Record31;
        // The application its receipt closes: form 31's; 0 when none here (its receipt closes
        // nothing, and the loaded one's stays as it was).
        int SentApplSeqNo;
    };
    const Case cases[] = {{"its application is here", 31, "0", "1", 1031},
                          {"its application is not here", -1, "0", "0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec("DELETE FROM SENDRECORD");
        Show(30);
        State().FormID = 30; // the application the session loaded last
        State().TransmissionKind = 3;
        State().SendRoute = 4;
        State().PackageName = "imported";
        State().ClientTempDir = "C:\\T";
        State().PackageFormID = c.PackageFormID;
        user->Options->TransmissionActive = false;
        Executor().TransmitPackage(*user);
        EXPECT_TRUE(Has(TakeOutput(), "ZAZEProtocol._Execute=0")) << "the component is started";
        EXPECT_EQ(State().SentFormID, c.PackageFormID);
        EXPECT_EQ(State().SentApplSeqNo, c.SentApplSeqNo ? c.SentApplSeqNo : State().ApplSeqNo);
        EXPECT_EQ(Value("SELECT COUNT(*) FROM SENDRECORD WHERE FORMID = :F", 30), c.Record30);
        EXPECT_EQ(Value("SELECT COUNT(*) FROM SENDRECORD WHERE FORMID = :F", 31), c.Record31);
        // No record of any other application either (none of the session's loaded one).
        EXPECT_EQ(Value("SELECT COUNT(*) FROM SENDRECORD WHERE FORMID <> :F", 0), c.Record31);
    }
}

// Both Sends passed the lock check; the other window took the form's lock first.
TEST_F(CdrOnlineClaimTest, TheLoserOfTwoSendsAtOneInstantIsToldWhoHoldsTheForm) {
    AddForm(32, 'R');
    Show(32);
    State().FormID = 32;
    LockByOther(32);
    Executor().SendApplication(*user);
    const std::vector<std::string> out = TakeOutput();
    const auto box = std::find_if(out.begin(), out.end(), [](const std::string& item) {
        return item.rfind("Client._ShowMessage=", 0) == 0;
    });
    ASSERT_NE(box, out.end()) << "the user is told";
    EXPECT_NE(box->find("Warning<|>The requested document/form is locked by another user "),
              std::string::npos)
        << *box;
    EXPECT_NE(box->find(". Please, try opening it later."), std::string::npos) << *box;
    EXPECT_FALSE(Has(out, "ZAZEProtocol._Execute=0"));
    EXPECT_EQ(State().LockedFormID, -1);
}

} // namespace
} // namespace eqir::test
