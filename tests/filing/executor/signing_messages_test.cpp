/*
 * Feeds engine messages to the user session and checks, through log lines, message boxes and the
 * execution state, that each one acts only in the session it concerns. The fixture adds forms 5
 * and 6 in status 'S' and shows 6. Each case sets the user's right, the SignImmediately client
 * setting and the form this session's engine opened, then passes one code and one data string to
 * HandleEngineMessage. Log lines are counted before and after each call, so the cases share one
 * fixture and one growing log without resetting anything.
 */
#include "executor_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

// Matched as a substring of each box's text, so every box that carries it counts once, whatever
// caption or extra text surrounds it.
const char* SigningNoRights = "You do not have appropriate rights to perform this operation";

class SigningMessagesTest : public ExecutorTest {
protected:
    // Forms 5 and 6 exist for every test in this suite; each case then chooses which of them the
    // engine is said to have opened.
    SigningMessagesTest() {
        AddForm(5, 'S');
        AddForm(6, 'S');
        Show(6);
    }
    // The log only grows, so callers take this count before a call and subtract it afterwards.
    int Signs() { return LogLines("Signing form "); }
    // Counts only within one batch of client output, so each case expects zero or one.
    int NoRightsBoxes(const std::vector<std::string>& output) {
        int count = 0;
        for (const std::string& box : Boxes(output))
            count += box.find(SigningNoRights) != std::string::npos;
        return count;
    }
};

// A signing starts only when the code parses, the data is a bare form number and that form is the
// one this session's engine opened. It also needs both the flag and right 20324. If the right is
// missing for the opened form, the no-rights box appears whether or not the flag is set; every
// other refusal is silent.
TEST_F(SigningMessagesTest, ReadyToSignSignsAtOnceOnlyInTheOpeningSession) {
    struct Case {
        const char* name;
        std::string code, data;
        bool flag, right;
        int opened;
        bool signs, noRightsBox;
    };
    // The "FormAppl 1" row shows that the shorter code "120" with blank-padded " 5 " still signs.
    // "+5", "5 OR 1=1" and "77" do not, and neither do "abc", "", "-120" or 2147483648, which is
    // one past the largest 32-bit int.
    const Case cases[] = {
        {"flag, right, opener", "3120", "5", true, true, 5, true, false},
        {"FormAppl 1", "120", " 5 ", true, true, 5, true, false},
        {"flag off", "3120", "5", false, true, 5, false, false},
        {"no right", "3120", "5", true, false, 5, false, true},
        {"no right, flag off", "3120", "5", false, false, 5, false, true},
        {"another session's form", "3120", "5", true, true, 6, false, false},
        {"nothing opened", "3120", "5", true, true, -1, false, false},
        {"data is no FormID", "3120", "5 OR 1=1", true, true, 5, false, false},
        {"signed data", "3120", "+5", true, true, 5, false, false},
        {"unknown form", "3120", "77", true, true, 77, false, false},
        {"code no number", "abc", "5", true, true, 5, false, false},
        {"empty code", "", "5", true, true, 5, false, false},
        {"negative code", "-120", "5", true, true, 5, false, false},
        {"code too large", "2147483648", "5", true, true, 5, false, false},
    };
    // Each case sets the right, the client settings and the engine state afresh, so nothing from
    // the previous case decides the next one.
    for (const Case& c : cases) {
        Grant(c.right ? std::vector<int>{20324} : std::vector<int>{20312});
        // Cleared first so the only SignImmediately line present is this case's.
        user->Options->ClientIni.Clear();
        user->Options->ClientIni.Add(std::string("SignImmediately=") + (c.flag ? "1" : "0"));
        State().EngineFormID = c.opened;
        // Set before every call so that each path, including the ignored ones, can be shown to
        // clear the wait.
        State().EngineWait = true;
        const int before = Signs();
        user->HandleEngineMessage(c.code, c.data);
        const std::vector<std::string> output = TakeOutput();
        EXPECT_EQ(Signs() - before, c.signs ? 1 : 0) << c.name;
        EXPECT_EQ(NoRightsBoxes(output), c.noRightsBox ? 1 : 0) << c.name;
        EXPECT_FALSE(State().EngineWait) << c.name;
        // Every path, including the refusals, starts its output by resetting the cursor and hiding
        // the info message.
        ASSERT_GE(output.size(), 2u) << c.name;
        EXPECT_EQ(output[0], "FMFrmMain.Cursor=0") << c.name;
        EXPECT_EQ(output[1], "Client._HideInfoMessage=") << c.name;
    }
    // The injected data string appears in the log as ignored; it is never taken as a form number.
    EXPECT_GT(LogLines("Message 20 for form 5 OR 1=1 ignored"), 0);
}

// Both sessions receive the same broadcast for form 5. Only the one whose engine opened form 5
// signs it and takes it as its current form; the other logs the message as ignored and keeps
// FormID 0.
TEST_F(SigningMessagesTest, ABroadcastActsOnlyInTheSessionThatOpenedTheForm) {
    // A second logged-in session on the same database file, with its own form list, so it gets an
    // Executor of its own.
    auto second = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(fakes.Services));
    second->IsLoggedIn = true;
    second->OpenDatabase(databasePath, TestLogin());
    second->TVROUser::UserID = AdministratorUserId;
    second->FormList = std::make_unique<TDBFormList>(*second, 'A');
    ASSERT_NE(second->Executor, nullptr);
    for (TUser* session : {user.get(), second.get()}) {
        session->Options->ClientIni.Add("SignImmediately=1");
        // This session's engine opened form 5; the second session's opened form 6.
        session->ExecState.EngineFormID = session == user.get() ? 5 : 6;
    }
    // Every session receives the message; each runs it under its own lock.
    for (TUser* session : {user.get(), second.get()})
        session->HandleEngineMessage("3120", "5");
    // Counts across both sessions: exactly one signing for one broadcast.
    EXPECT_EQ(Signs(), 1);
    EXPECT_EQ(user->ExecState.FormID, 5);
    EXPECT_EQ(second->ExecState.FormID, 0);
    EXPECT_EQ(LogLines("Message 20 for form 5 ignored"), 1);
    second.reset();
}

// Code 3121 is acted on only while this session waits for it, that is, in a silent run ("-si")
// with a locked form. With operation 2 it goes on to build the signed package and keeps the lock.
// With operation 0 it releases the lock, which becomes -1.
TEST_F(SigningMessagesTest, SilentRunEndActsOnlyWhileThisSessionWaitsForIt) {
    struct Case {
        const char* name;
        std::string mode;
        int locked;
        int operation;
        int checks;
        int lockedAfter;
    };
    const Case cases[] = {
        {"sign only goes on to the PDF check", "-si", 5, 2, 1, 5},
        {"a normal run ends the package", "-si", 5, 0, 0, -1},
        {"not a silent run", "-sv", 5, 2, 0, 5},
        {"no package open", "-si", -1, 2, 0, -1},
    };
    for (const Case& c : cases) {
        State().Switch = c.mode;
        State().LockedFormID = c.locked;
        State().Operation = c.operation;
        const int before = LogLines("Building the signed package of form ");
        const int ignoredBefore = LogLines("Message 21 ignored");
        user->HandleEngineMessage("3121", "");
        EXPECT_EQ(LogLines("Building the signed package of form ") - before, c.checks)
            << c.name;
        EXPECT_EQ(State().LockedFormID, c.lockedAfter) << c.name;
        // The message counts as awaited only in a silent run with a locked form; every other case
        // logs it as ignored exactly once.
        const bool waiting = c.mode == "-si" && c.locked >= 0;
        EXPECT_EQ(LogLines("Message 21 ignored") - ignoredBefore, waiting ? 0 : 1) << c.name;
    }
}

} // namespace
} // namespace eqir::test
