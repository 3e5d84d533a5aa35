/*
 * Tests mass commands, which run one command over a list of forms one form per client round trip.
 * StartMassCommand checks the command's right and that nothing else is running or waiting. It then
 * fixes the FormIDs in MassList, from the grid's selection, the current row or, for a send,
 * SendList, sets MassCode, MassStop and FirstPass, and queues the first step through a
 * "Client._Callback" output item. Each round trip sends MassCommandEvent, handles the next form
 * and queues the step after it. The round trip that finds the list empty stops the run and
 * refreshes the grid once. The tests read the executor's State fields, the output items with their
 * message boxes, and the statuses stored in PatAppl.
 */
#include "executor_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

// The output item that queues the next round trip; its presence in an answer means the run goes
// on.
const std::string NextStep = std::string("Client._Callback=") + MassCommandEvent;
const char* NoRights = "You do not have appropriate rights to perform this operation";

class MassCommandTest : public ExecutorTest {
protected:
    /// Three forms of one status, each with a stored package.
    void ThreeForms(char status, int formAppl = 1, const std::string& signatory = "") {
        // Each form also gets its package zip as kind 1001. Package data naming the signatory is
        // stored only when one is given.
        for (int id : {1, 2, 3}) {
            AddForm(id, status, formAppl);
            Store(id, "p" + std::to_string(id) + ".zip", 1001);
            if (!signatory.empty())
                Store(id, "package-data.xml", 1005, PackageData(signatory));
        }
    }
    /// One round trip of the client: the step event and its answer.
    std::vector<std::string> Step() {
        std::vector<std::string> items;
        // Items are flattened to "Name=Value", the same form NextStep has, so Has can look for it.
        for (const TOutputItem& item : client->Send(MassCommandEvent))
            items.push_back(item.Name + "=" + item.Value);
        return items;
    }
    // Yields one status letter per form in the order 1, 2, 3, for example "FSS" once only form 1
    // is reverted.
    std::string Statuses() {
        std::string letters;
        for (int id : {1, 2, 3})
            letters += Value("SELECT p.AppStatus FROM PatAppl p, Forms f WHERE f.ApplSeqNo = "
                             "p.ApplSeqNo AND f.FormID = :F",
                             id);
        return letters;
    }
};

// Each case pairs a command with the one right granted. 20399 does not start with its own code but
// does with 20330. 20391, 20395 and 20398 start with 20311, while 20312 with 20311 does not. A
// refused start shows one box naming the missing rights and leaves the run stopped with an empty
// list.
TEST_F(MassCommandTest, StartNeedsTheCommandsRightAndQueuesTheFirstStep) {
    struct Case {
        int code;
        std::vector<int> rights;
        bool starts;
    };
    const Case cases[] = {
        {20321, {20321}, true},  {20321, {20327}, false}, {20399, {20399}, false},
        {20399, {20330}, true},  {20330, {20330}, true},  {20324, {20324}, true},
        {20391, {20311}, true},  {20395, {20311}, true},  {20398, {20311}, true},
        {20312, {20311}, false},
    };
    AddForm(1, 'S');
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.code) + " with " + std::to_string(c.rights[0]);
        Grant(c.rights);
        Show(1);
        // The state is reset to idle before each case, so every start sees the same state.
        // SendList holds "1", so a send, which takes its forms from SendList, also lists form 1.
        State().MassStop = true;
        State().MassList.clear();
        State().SendList = "1";
        State().FirstPass = false;
        Executor().StartMassCommand(*user, c.code);
        const std::vector<std::string> output = TakeOutput();
        EXPECT_EQ(Has(output, NextStep), c.starts) << name;
        const std::vector<std::string> boxes = Boxes(output);
        EXPECT_EQ(boxes.size(), c.starts ? 0u : 1u) << name;
        if (!boxes.empty()) {
            EXPECT_NE(boxes[0].find(NoRights), std::string::npos) << name;
        }
        EXPECT_EQ(State().MassStop, !c.starts) << name;
        EXPECT_EQ(State().FirstPass, c.starts) << name;
        EXPECT_EQ(State().MassList, c.starts ? "1" : "") << name;
        if (c.starts) {
            EXPECT_EQ(State().MassCode, c.code) << name;
        }
    }
}

// Any one busy sign refuses the start with no output at all: a running run (MassStop false), forms
// still pending, EngineWait or ApplicationDialog. MassCode is preset to 1 so that any change by
// the refused start would show.
TEST_F(MassCommandTest, StartIsRefusedSilentlyWhileBusy) {
    struct Case {
        const char* name;
        bool idle, engineWait, applicationDialog;
        std::string pending;
    };
    const Case cases[] = {
        {"a run is going", false, false, false, ""},
        {"forms are pending", true, false, false, " 5"},
        {"a form program runs", true, true, false, ""},
        {"the signing dialog is open", true, false, true, ""},
    };
    AddForm(1, 'S');
    for (const Case& c : cases) {
        Show(1);
        State().MassStop = c.idle;
        State().EngineWait = c.engineWait;
        State().ApplicationDialog = c.applicationDialog;
        State().MassList = c.pending;
        State().MassCode = 1;
        Executor().StartMassCommand(*user, 20321);
        EXPECT_TRUE(TakeOutput().empty()) << c.name;
        EXPECT_EQ(State().MassCode, 1) << c.name;
        EXPECT_EQ(State().MassList, c.pending) << c.name;
    }
}

// The selection's order is kept in MassList and copied to SendList. Without a selection only the
// current row is listed, and a send (20330) lists SendList whatever rows the grid shows.
TEST_F(MassCommandTest, TheSelectionGivesTheFormsInItsOrderElseTheCurrentRow) {
    for (int id : {1, 2, 3, 4})
        AddForm(id, 'S');
    Show(2, {4, 1, 3});
    Executor().StartMassCommand(*user, 20321);
    EXPECT_EQ(State().MassList, "4,1,3");
    EXPECT_EQ(State().SendList, "4,1,3");

    State().MassStop = true;
    State().MassList.clear();
    Show(2);
    Executor().StartMassCommand(*user, 20321);
    EXPECT_EQ(State().MassList, "2");

    // A send runs over the selection of the run before, whatever the grid shows.
    State().MassStop = true;
    State().MassList.clear();
    State().SendList = "3,1";
    Show(2, {4});
    Executor().StartMassCommand(*user, 20330);
    EXPECT_EQ(State().MassList, "3,1");
}

// Row numbers in the text are parsed one comma-separated entry at a time, with surrounding spaces
// allowed. An entry that is not a plain decimal row of the grid is dropped, such as "x", "-2",
// "+1", "1.0", "0x1", "-0", an empty entry, a number past the four rows, or one beyond int.
// Duplicates are kept.
TEST_F(MassCommandTest, SelectedFormIdsSkipWhatNamesNoRow) {
    for (int id : {1, 2, 3, 4})
        AddForm(id, 'S');
    Show(1);
    auto ids = [&](std::initializer_list<int> forms) {
        std::string text;
        for (int form : forms)
            text += (text.empty() ? "" : ",") + std::to_string(form);
        return text;
    };
    // Expected IDs come from the list's own keys, so the cases do not depend on the order the grid
    // shows the forms in.
    auto formAt = [&](int row) { return List().KeyAt(row)->FormID; };
    struct Case {
        std::string rows;
        std::string forms;
    };
    const Case cases[] = {
        {"1,x,-2,99999,,3", ids({formAt(1), formAt(3)})},
        {"", ""},
        {" 2 , 0", ids({formAt(2), formAt(0)})},
        {"+1,1.0,0x1,4", ""},
        {"3,3", ids({formAt(3), formAt(3)})},
        {"2147483648,-0", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Executor().SelectedFormIds(*user, c.rows), c.forms) << c.rows;
}

// The start reverts nothing; each later round trip handles one form. Form 2, locked by another
// user, keeps its status, shows the "try opening it later" box once, and the run goes on. The
// round trip after form 3 queues no step and asks the client to re-enter the file grid instead.
TEST_F(MassCommandTest, OneFormPerRoundTripAndALockedFormShowsItsBoxOnce) {
    ThreeForms('S');
    LockByOther(2);
    Show(1, {1, 2, 3});
    Executor().StartMassCommand(*user, 20321);
    EXPECT_TRUE(Has(TakeOutput(), NextStep));
    EXPECT_EQ(Statuses(), "SSS");
    std::vector<std::string> step = Step();
    EXPECT_EQ(Statuses(), "FSS");
    EXPECT_TRUE(Has(step, NextStep));
    step = Step();
    EXPECT_EQ(Statuses(), "FSS");
    ASSERT_EQ(Boxes(step).size(), 1u);
    EXPECT_NE(Boxes(step)[0].find("Please, try opening it later."), std::string::npos);
    EXPECT_TRUE(Has(step, NextStep));
    step = Step();
    EXPECT_EQ(Statuses(), "FSF");
    EXPECT_TRUE(Boxes(step).empty());
    step = Step(); // the end: the grid is refreshed, no further step
    EXPECT_FALSE(Has(step, NextStep));
    EXPECT_TRUE(Has(step, "Client._Callback=FMFrmMain_sgdFileList_OnEnter"));
    EXPECT_TRUE(State().MassStop);
    EXPECT_EQ(State().MassList, "");
}

// The ".zg1" files hold no signature, so each free form shows the "sign first" box. The locked
// form 2 shows nothing, which makes two boxes over the three round trips.
TEST_F(MassCommandTest, ASendSkipsALockedFormSilently) {
    ThreeForms('R');
    // Stored as signed for sending, but no signature holds: each free form says so.
    for (int id : {1, 2, 3})
        Store(id, "p" + std::to_string(id) + ".zg1", 1005, "not signed data");
    LockByOther(2);
    Show(1, {1, 2, 3});
    State().SendList = "1,2,3";
    Executor().StartMassCommand(*user, 20330);
    std::vector<std::string> boxes;
    for (int i = 0; i < 3; ++i)
        for (const std::string& box : Boxes(Step()))
            boxes.push_back(box);
    EXPECT_EQ(boxes.size(), 2u);
    for (const std::string& box : boxes)
        EXPECT_NE(box.find("Please sign the application first."), std::string::npos) << box;
}

// Each wait flag in turn pauses the run: a step queues nothing and reverts nothing. A grid update
// while the flag is still set does not resume the run, and the update after it is cleared queues
// the next step again, so form 2 is reverted next.
TEST_F(MassCommandTest, AWaitFlagPausesTheRunAndTheGridUpdateResumesIt) {
    ThreeForms('S');
    Show(1, {1, 2, 3});
    Executor().StartMassCommand(*user, 20321);
    Step();
    EXPECT_EQ(Statuses(), "FSS");
    for (bool* flag : {&State().EngineWait, &State().ApplicationDialog}) {
        *flag = true;
        EXPECT_FALSE(Has(Step(), NextStep));
        EXPECT_EQ(Statuses(), "FSS");
        std::vector<std::string> update;
        for (const TOutputItem& item : client->Send("FMFrmMain_GridUpdateFileList"))
            update.push_back(item.Name + "=" + item.Value);
        EXPECT_FALSE(Has(update, NextStep));
        *flag = false;
        update.clear();
        for (const TOutputItem& item : client->Send("FMFrmMain_GridUpdateFileList"))
            update.push_back(item.Name + "=" + item.Value);
        EXPECT_TRUE(Has(update, NextStep));
    }
    Step();
    EXPECT_EQ(Statuses(), "FFS");
}

// With signed package data, sign-and-send (20399) over forms 3 and 1 takes both through the send's
// signing step. The round trip after them turns the run into a send (20330) of the same list
// without stopping it. Those forms hold no ".zg1", so that send leaves SendRoute at 0 and then
// ends the run.
TEST_F(MassCommandTest, SignAndSendOfSignedFormsGoesOnAsASendOfTheSameForms) {
    ThreeForms('R', 1, "J. Smith");
    Show(1, {3, 1});
    Executor().StartMassCommand(*user, 20399);
    EXPECT_EQ(State().MassList, "3,1");
    State().SendRoute = 0;
    EXPECT_TRUE(Boxes(Step()).empty());
    EXPECT_TRUE(Boxes(Step()).empty());
    // Each signed form reached the signing step of the send (its package was found).
    EXPECT_EQ(State().SendRoute, 3);
    State().SendRoute = 0;
    const std::vector<std::string> end = Step();
    EXPECT_TRUE(Has(end, NextStep));
    EXPECT_EQ(State().MassCode, 20330);
    EXPECT_EQ(State().MassList, "3,1");
    EXPECT_EQ(State().SendList, "3,1");
    EXPECT_FALSE(State().MassStop);
    EXPECT_TRUE(Boxes(Step()).empty());
    EXPECT_TRUE(Boxes(Step()).empty());
    // Nothing signed for sending ("*.zg1"): nothing is sent.
    EXPECT_EQ(State().SendRoute, 0);
    EXPECT_FALSE(Has(Step(), NextStep));
    EXPECT_TRUE(State().MassStop);
}

// Ready to sign (20315) with SignImmediately=1 and right 20324 signs forms 1 and 3, counted by
// "Signing form " log lines. Form 2, of type 2, makes the run wait for its form program instead.
// Without 20324 a single no-rights box appears, and with the flag off nothing is signed.
TEST_F(MassCommandTest, ReadyToSignWithSignImmediatelySignsEachRecentForm) {
    struct Case {
        const char* name;
        bool flag;
        std::vector<int> rights;
        int signs;
        int noRightsBoxes;
    };
    const Case cases[] = {
        {"flag and right", true, {20315, 20324}, 2, 0},
        {"no right to sign", true, {20315}, 0, 1},
        {"flag off", false, {20315, 20324}, 0, 0},
    };
    AddForm(1, 'F', 1);
    AddForm(2, 'F', 2); // an older build: its form program starts the signing
    AddForm(3, 'F', 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grant(c.rights);
        user->Options->ClientIni.Clear();
        user->Options->ClientIni.Add(std::string("SignImmediately=") + (c.flag ? "1" : "0"));
        const int signsBefore = LogLines("Signing form ");
        Show(1, {1, 2, 3});
        Executor().StartMassCommand(*user, 20315);
        std::vector<std::string> output = TakeOutput();
        std::vector<std::string> boxes;
        // Twelve round trips bound the loop, so a run that never ends fails the test instead of
        // hanging it. Whenever the run waits on the form program, the program's report "203" is
        // answered before the next step.
        for (int i = 0; i < 12 && (Has(output, NextStep) || State().EngineWait); ++i) {
            // The older build's form program reports back; the run goes on from there.
            if (State().EngineWait)
                user->HandleEngineMessage("203", "");
            output = Step();
            for (const std::string& box : Boxes(output))
                boxes.push_back(box);
        }
        EXPECT_EQ(LogLines("Signing form ") - signsBefore, c.signs);
        int noRights = 0;
        for (const std::string& box : boxes)
            noRights += box.find(NoRights) != std::string::npos;
        EXPECT_EQ(noRights, c.noRightsBoxes);
        EXPECT_TRUE(State().MassStop);
        EXPECT_EQ(State().MassList, "");
    }
}

// Across all round trips of a run the grid's row count is sent exactly once, both when every form
// is reverted and when a database error stops the run. In the second case the trigger refuses
// ApplSeqNo 1005, the second form of the case starting at FormID 4.
TEST_F(MassCommandTest, TheGridIsReadOnceAfterTheRunHoweverItEnds) {
    struct Case {
        const char* name;
        int first;           // three forms from this FormID
        bool failOnSecond;   // a trigger refuses the second form's status
        std::string statuses;
        int rowsLeft;        // in the "ready to sign" view, read at the end
    };
    const Case cases[] = {
        {"every form reverted", 1, false, "FFF", 0},
        {"stopped by a database error", 4, true, "FSS", 2},
    };
    ASSERT_TRUE(admin->ExecSQL("CREATE EXCEPTION E_TEST_STATUS 'status refused'"));
    ASSERT_TRUE(admin->ExecSQL("CREATE TRIGGER T_TEST_STATUS FOR PatAppl BEFORE UPDATE AS BEGIN "
                               "IF (new.ApplSeqNo = 1005) THEN EXCEPTION E_TEST_STATUS; END"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> ids = {c.first, c.first + 1, c.first + 2};
        for (int id : ids) {
            AddForm(id, 'S');
            Store(id, "p" + std::to_string(id) + ".zip", 1001);
        }
        Show(c.first);
        // The view is limited to status S and reloaded, so the row count read at the end is the
        // number of forms still at S: 0 when all are reverted and 2 when the run stops after the
        // first form.
        List().ViewStatus = 'S';
        List().Reload(false);
        ASSERT_EQ(List().RecordCount, 3);
        List().SelectRow(List().IndexOfForm(c.first));
        List().SetSelection(RowList(ids));
        Executor().StartMassCommand(*user, 20321);
        TakeOutput();
        int reads = 0, rowsRead = -1;
        // Until the round trip that ends the run: it queues no further step.
        for (int i = 0; i < 6; ++i) {
            const std::vector<std::string> step = Step();
            for (const std::string& item : step)
                if (item.rfind("sgdFileList._RowCount=", 0) == 0) {
                    ++reads;
                    rowsRead = List().RecordCount;
                }
            if (!Has(step, NextStep))
                break;
        }
        std::string statuses;
        for (int id : ids)
            statuses += Value("SELECT p.AppStatus FROM PatAppl p, Forms f WHERE f.ApplSeqNo = "
                              "p.ApplSeqNo AND f.FormID = :F",
                              id);
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(rowsRead, c.rowsLeft);
        EXPECT_TRUE(State().MassStop);
    }
    // A single command still refreshes at once.
    AddForm(7, 'S');
    Store(7, "p7.zip", 1001);
    Show(7);
    Executor().ExecCommand(*user, 20321);
    const std::vector<std::string> single = TakeOutput();
    EXPECT_TRUE(std::any_of(single.begin(), single.end(), [](const std::string& item) {
        return item.rfind("sgdFileList._RowCount=", 0) == 0;
    }));
}

// With the fixture's initial state no run is going, so a stray step event must produce no output.
TEST_F(MassCommandTest, AStepWithoutARunChangesNothingAndDoesNotReloadTheGrid) {
    AddForm(1, 'S');
    Show(1);
    Executor().ExecMassCommandStep(*user);
    EXPECT_TRUE(TakeOutput().empty());
}

// The trigger refuses form 2's status, so its revert fails after form 1's has succeeded. Form 2's
// stored files must be exactly those before the revert, and one box must carry the database's
// message. The run must stop with an empty list, and a later step must do nothing. No transaction
// may be left open.
TEST_F(MassCommandTest, AFailedRevertUndoesItsDeleteAndStopsTheRun) {
    ThreeForms('S');
    Store(2, "p2.log", 1004);
    Store(2, "form.xml", 1003);
    ASSERT_TRUE(admin->ExecSQL("CREATE EXCEPTION E_TEST_STATUS 'status refused'"));
    ASSERT_TRUE(admin->ExecSQL("CREATE TRIGGER T_TEST_STATUS FOR PatAppl BEFORE UPDATE AS BEGIN "
                               "IF (new.ApplSeqNo = 1002) THEN EXCEPTION E_TEST_STATUS; END"));
    const std::vector<std::string> stored = StoredFiles(2);
    Show(1, {1, 2, 3});
    Executor().StartMassCommand(*user, 20321);
    Step();
    const std::vector<std::string> failed = Step();
    EXPECT_EQ(Statuses(), "FSS");
    EXPECT_EQ(StoredFiles(2), stored);
    EXPECT_EQ(Value("SELECT Retry FROM Forms WHERE FormID = :F", 2), "3");
    ASSERT_EQ(Boxes(failed).size(), 1u);
    EXPECT_NE(Boxes(failed)[0].find("status refused"), std::string::npos);
    EXPECT_TRUE(State().MassStop);
    EXPECT_EQ(State().MassList, "");
    EXPECT_FALSE(Has(Step(), NextStep));
    EXPECT_EQ(Statuses(), "FSS");
    EXPECT_FALSE(user->Database->InTransaction());
}

} // namespace
} // namespace eqir::test
