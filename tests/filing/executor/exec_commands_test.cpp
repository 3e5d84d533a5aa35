/*
 * Runs the main window's real command executor against forms seeded with a status, a form type, an
 * optional lock held by a second session and stored files, then reads the database back. The table
 * test sets each case's list selection, target folder and dialog text, calls ExecCommand, and
 * compares the form's row, its stored files and the message boxes shown; every command must leave
 * no transaction open. The other tests cover LoadSelectedForm copying the row and route into the
 * executor state, silent rechecks of rights, the new-draft dialog, database refusals that stop a
 * mass run with the database's text, and what registration creates.
 */
#include "executor_fixture.h"

#include "app/dialogs/form_new.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {
namespace {

using TFiles = std::vector<std::pair<std::string, int>>;

/// One command on one form: how the form is stored and held, and what is left afterwards.
struct CommandCase {
    // Shown by SCOPED_TRACE, so a failing expectation names its case.
    const char* name;
    // Command code handed to ExecCommand; 12345 stands for a code with no command.
    int code;
    // Status the form is seeded with by AddForm.
    char status;
    // Form type passed to AddForm; the fixture registers types 1, 2 and 3, and the cases named
    // "older build" and "PCT" use 2 and 3.
    int formAppl;
    // When set, a second session takes the form's lock through LockByOther before the command
    // runs.
    bool locked;
    // Files stored with the form before the command; "package-data.xml" gets a package-data
    // document with one signatory, every other file a short "PK" body.
    TFiles files;
    /// "status retry cryptohex folder description" after the command.
    std::string row;
    /// Stored files after the command ("name:kind" in name order); empty: as seeded.
    std::vector<std::string> stored;
    /// Texts of the boxes shown, each as a part it must contain, in order.
    std::vector<std::string> boxes;
    /// Later sequence whose "not available" box shows; empty for none.
    std::string notAvailable;
    // Copied into State().DialogText, the text a dialog would hand back, such as the new
    // description for properties or convert to template.
    std::string dialogText = "";
    // Copied into List().TargetFolder after Show, which resets it to 0; 0 means no target.
    int target = 0;
    // When nonzero, written to the form's RedValidCount before the command.
    int red = 0;
};

using ExecCommandTest = ExecutorTest;

const std::string Unchanged = "";
// Box texts are matched with find, so each of these only has to appear somewhere in the shown
// message.
const char* LockedRetry = "Please, try opening it later.";
const char* LockedReadOnly = "The form is opened read-only.";
const char* NoPackage = "The specified form cannot be loaded from the database";

TEST_F(ExecCommandTest, CommandTableByStatusAndLock) {
    // Unsigned package: files of kinds 1001, 1004 and 1003.
    const TFiles package = {{"pkg.zip", 1001}, {"pkg.log", 1004}, {"form.xml", 1003}};
    const TFiles signedPackage = {{"pkg.zip", 1001},
                                  {"pkg.log", 1004},
                                  {"package-data.xml", 1005},
                                  {"pkg.pdf", 1005}};
    // Cases fill the fields in declaration order, so trailing initializers set dialogText, then
    // target, then red; fields left out keep their defaults.
    const std::vector<CommandCase> cases = {
        {"back to draft stores the package back", 20321, 'S', 1, false, package,
         "F 0 <null> 60001 about ref", {"pkg.log:1004", "pkg.zip:1001"}, {}, ""},
        {"back to draft of a locked form", 20321, 'S', 1, true, package,
         "S 3 AB 60001 about ref", {}, {LockedRetry}, ""},
        {"back without a stored package", 20321, 'S', 1, false, {{"form.xml", 1003}},
         "S 3 AB 60001 about ref", {}, {NoPackage}, ""},
        {"back to ready to sign drops only signed files", 20327, 'R', 1, false, signedPackage,
         "S 0 <null> 60001 about ref", {"pkg.log:1004", "pkg.zip:1001"}, {}, ""},
        {"PCT back to draft keeps its second zip", 20321, 'S', 3, false,
         {{"w.zip", 1001}, {"w.zi_", 1001}, {"w.log", 1004}, {"w.xml", 1003}},
         "F 0 <null> 60001 about ref", {"w.log:1004", "w.zi_:1001", "w.zip:1001"}, {}, ""},
        // Its work folder holds no package to reopen: the signatures are only dropped.
        {"PCT back to ready to sign reopens", 20327, 'R', 3, false, signedPackage,
         "S 0 <null> 60001 about ref", {"pkg.log:1004", "pkg.zip:1001"}, {}, ""},
        {"remove signatures of a signed form", 20325, 'R', 1, false, signedPackage,
         "S 0 <null> 60001 about ref", {"pkg.log:1004", "pkg.zip:1001"}, {}, ""},
        {"remove signatures of an unsigned form", 20325, 'R', 1, false, package,
         "R 3 AB 60001 about ref", {}, {}, ""},
        {"properties", 20393, 'F', 1, false, {}, "F 3 <null> 60001 new words", {}, {}, "",
         "new words"},
        {"properties of a locked form", 20393, 'F', 1, true, {}, "F 3 AB 60001 about ref", {},
         {LockedRetry}, "", "new words"},
        {"move", 20395, 'F', 1, false, {}, "F 3 <null> 60002 about ref", {}, {}, "", "",
         OtherFolder},
        {"move to the trash", 20395, 'S', 1, false, {}, "S 3 <null> 50001 about ref", {}, {}, "",
         "", 50001},
        {"convert to template", 20398, 'F', 1, false, {}, "T 0 <null> 60002 tmpl", {}, {}, "",
         "tmpl", OtherFolder},
        {"delete for good", 20391, 'F', 1, false, package, "<none> <none> <none> <none> <none>",
         {}, {}, ""},
        {"edit a draft", 20312, 'F', 1, false, {}, "F 3 AB 60001 about ref", {}, {}, ""},
        {"edit a locked draft opens read-only", 20312, 'F', 1, true, {}, "F 3 AB 60001 about ref",
         {}, {LockedReadOnly}, ""},
        {"send skips a locked form silently", 20330, 'R', 1, true, {}, "R 3 AB 60001 about ref",
         {}, {}, ""},
        {"send without a stored package", 20330, 'R', 1, false, {}, "R 3 AB 60001 about ref", {},
         {NoPackage}, ""},
        {"send of a package not signed for sending", 20330, 'R', 1, false, signedPackage,
         "R 3 AB 60001 about ref", {}, {}, ""},
        {"view a locked sent form", 20331, 'C', 1, true, {}, "C 3 AB 60001 about ref", {}, {},
         ""},
        {"sign without a stored package", 20324, 'S', 1, false, {}, "S 3 AB 60001 about ref", {},
         {NoPackage}, ""},
        {"ready to sign, recent build, no package", 20315, 'F', 1, false, {},
         "F 3 AB 60001 about ref", {}, {NoPackage}, ""},
        {"ready to sign, older build", 20315, 'F', 2, false, {}, "F 3 AB 60001 about ref", {},
         {}, ""},
        {"ready to sign with red messages", 20315, 'F', 1, false, {}, "F 3 AB 60001 about ref",
         {}, {}, "", "", 0, 2},
        // Signing again on the diskette route needs no signature: ready to send at once.
        {"ready to send, signed, its zip unreadable: back to signing", 20326, 'S', 1, false,
         signedPackage, "R 0 <null> 60001 about ref", {"pkg.log:1004", "pkg.zip:1001"}, {}, ""},
        {"ready to send, unsigned", 20326, 'S', 1, false, package, "S 3 AB 60001 about ref", {},
         {}, ""},
        {"attachments of a locked form, its zip unreadable", 20396, 'F', 1, true, package,
         "F 3 AB 60001 about ref", {}, {}, ""},
        {"attachments without a package", 20396, 'F', 1, false, {}, "F 3 AB 60001 about ref", {},
         {NoPackage}, ""},
        {"sign and send, signed, no online route", 20399, 'R', 1, false, signedPackage,
         "R 3 AB 60001 about ref", {}, {}, ""},
        {"sign and send, unsigned", 20399, 'R', 1, false, package, "R 3 AB 60001 about ref", {},
         {}, ""},
        {"copy", 20392, 'F', 1, false, {}, "F 3 AB 60001 about ref", {}, {}, "", "copied"},
        {"rename", 20394, 'F', 1, false, {}, "F 3 AB 60001 about ref", {}, {}, "", "renamed"},
        {"no command", 12345, 'F', 1, false, {}, "F 3 AB 60001 about ref", {}, {}, ""},
    };
    // Each case gets a fresh form, 101 onward, so no case sees another case's rows, files or lock.
    int formId = 100;
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++formId;
        AddForm(formId, c.status, c.formAppl);
        if (c.red)
            Exec("UPDATE Forms SET RedValidCount = :R WHERE FormID = :F",
                 {{"R", Variant(c.red)}, {"F", Variant(formId)}});
        // Structured binding over the case's (name, kind) pairs; the file name alone picks the
        // content.
        for (const auto& [name, kind] : c.files)
            Store(formId, name, kind,
                  name == "package-data.xml" ? PackageData("J. Smith") : "PK\x03\x04 data");
        // Snapshot taken before the lock and the command; it is the expected result whenever the
        // case's stored list is empty.
        const std::vector<std::string> seeded = StoredFiles(formId);
        if (c.locked)
            LockByOther(formId);
        // Show reloads the grid with this form current and clears the session output, so
        // TakeOutput below sees only this command's items.
        Show(formId);
        List().TargetFolder = c.target;
        State().DialogText = c.dialogText;
        // Counts matching log lines before the command, so the check afterwards demands exactly
        // one new line rather than any line at all.
        const int notAvailableBefore =
            c.notAvailable.empty() ? 0 : LogLines("ExecMain." + c.notAvailable + " not available");

        Executor().ExecCommand(*user, c.code);

        // Rows ending in "about ref" get the form id appended: for form 101, "F 3 AB 60001 about
        // ref" becomes "F 3 AB 60001 about ref101". Rows with another description, such as "new
        // words" or "tmpl", are compared as written.
        std::string expectedRow = c.row;
        if (expectedRow.size() >= 9 && expectedRow.compare(expectedRow.size() - 9, 9, "about ref") == 0)
            expectedRow += std::to_string(formId);
        EXPECT_EQ(Row(formId), expectedRow);
        // Delete for good (20391) must leave no files, so its empty list is taken literally
        // instead of meaning "as seeded".
        EXPECT_EQ(StoredFiles(formId), c.stored.empty() && c.code != 20391 ? seeded : c.stored);
        const std::vector<std::string> boxes = Boxes(TakeOutput());
        // ASSERT ends the test on a count mismatch, before the loop below could index past the
        // expected boxes.
        ASSERT_EQ(boxes.size(), c.boxes.size());
        for (std::size_t i = 0; i < boxes.size(); ++i)
            EXPECT_NE(boxes[i].find(c.boxes[i]), std::string::npos) << boxes[i];
        if (!c.notAvailable.empty()) {
            EXPECT_EQ(LogLines("ExecMain." + c.notAvailable + " not available"),
                      notAvailableBefore + 1);
        }
        // Holds for every case, refused, locked or not run alike.
        EXPECT_FALSE(user->Database->InTransaction());
        // Drops the second session, if any, so the next case starts without one.
        other.reset();
    }
}

TEST_F(ExecCommandTest, LoadSelectedFormCopiesTheRowAndTheRouteOfItsFormType) {
    struct Case {
        const char* name;
        int defaultSender;
        int code;
        bool firstPass;
        int kindBefore;
        std::string route;
    };
    // An empty route means the load keeps the sender the row already had, captured before the
    // call.
    const Case cases[] = {
        {"online", 3, 20321, true, 0, "CORvane"},
        {"CD-R", 4, 20321, false, 0, "CDR"},
        {"diskette", 0, 20321, true, 3, "Diskette"},
        {"send after the first pass keeps the kind", 4, 20330, false, 3, "CORvane"},
        {"send on the first pass takes it", 4, 20330, true, 3, "CDR"},
        {"another kind keeps the row's sender", 7, 20321, true, 0, ""},
    };
    AddForm(7, 'S', 1);
    // The form language is cleared, yet every case below expects "en" in FormLanguage.
    Exec("UPDATE Forms SET FilLang = '' WHERE FormID = 7");
    for (const Case& c : cases) {
        Show(7);
        // DefaultSender is set on the first form type item of the options before each load.
        user->Options->FormItems.front()->DefaultSender = c.defaultSender;
        State().TransmissionKind = c.kindBefore;
        State().FirstPass = c.firstPass;
        // These three are given non-empty values that the load must clear; the check at the end
        // expects their concatenation to be empty.
        State().Switch = "-sv";
        State().Customer = "123456";
        State().AccessRights = "si";
        const std::string sender = List().Sender;
        Executor().LoadSelectedForm(*user, c.code);
        EXPECT_EQ(State().RouteName, c.route.empty() ? sender : c.route) << c.name;
        EXPECT_EQ(List().Sender, State().RouteName) << c.name;
        EXPECT_EQ(State().FormID, 7) << c.name;
        EXPECT_EQ(State().ApplSeqNo, 1007) << c.name;
        EXPECT_EQ(State().FormKey, 101) << c.name;
        EXPECT_EQ(State().Reference, "ref7") << c.name;
        EXPECT_EQ(State().FormLanguage, "en") << c.name;
        EXPECT_EQ(State().FolderID, ExecFolder) << c.name;
        EXPECT_EQ(State().RetryCount, 3) << c.name;
        EXPECT_EQ(State().Switch + State().Customer + State().AccessRights, "") << c.name;
    }
}

TEST_F(ExecCommandTest, RightsAreCheckedAgainSilently) {
    struct Case {
        int code;
        char status;
        int target;
        std::vector<int> rights;
        bool runs;
    };
    // "runs" shows in the row: each of these commands changes it when it runs.
    const Case cases[] = {
        {20321, 'S', 0, {20321}, true},      {20321, 'S', 0, {20327}, false},
        {20327, 'R', 0, {20327}, true},      {20393, 'F', 0, {20342}, true},
        {20393, 'F', 0, {20312}, false},     {20395, 'F', OtherFolder, {20114}, true},
        {20395, 'F', OtherFolder, {20313}, false}, {20395, 'F', 50001, {20313}, true},
        {20395, 'F', 50001, {20114}, false}, {20398, 'F', OtherFolder, {20341}, true},
        {20398, 'F', OtherFolder, {20342}, false}, {20391, 'F', 0, {20313}, true},
        {20391, 'S', 0, {20313}, false},
    };
    int formId = 200;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.code) + " " + c.status + " with " +
                                 std::to_string(c.rights.front());
        ++formId;
        AddForm(formId, c.status);
        // A stored zip gives commands that need a package something to work on, so a command that
        // does not run is held back by the rights alone.
        Store(formId, "p.zip", 1001);
        Grant(c.rights);
        Show(formId);
        List().TargetFolder = c.target;
        // Gives properties and convert to template a new description, so they too change the row
        // when they run.
        State().DialogText = "changed";
        const std::string before = Row(formId);
        Executor().ExecCommand(*user, c.code);
        EXPECT_EQ(Row(formId) != before, c.runs) << name;
        // A missing right stops the command without any message box.
        EXPECT_TRUE(Boxes(TakeOutput()).empty()) << name;
    }
}

TEST_F(ExecCommandTest, NewDraftOpensTheNewDialog) {
    AddForm(9, 'T', 1, OtherFolder);
    // Shows OtherFolder in template mode with the template form current.
    Show(9, {}, OtherFolder, true);
    ASSERT_EQ(List().FormID, 9);
    // A different mode is set first, so the switch to NewDraftMode shows that the command changed
    // it.
    user->DialogMode = 13;
    Executor().ExecCommand(*user, 20311);
    const std::vector<std::string> output = TakeOutput();
    ASSERT_GE(output.size(), 3u);
    // The first three output items create the new-form dialog, show it modally and free it, in
    // that order.
    EXPECT_EQ(std::vector<std::string>(output.begin(), output.begin() + 3),
              (std::vector<std::string>{"Client._CreateFormModal=FMNew<|>FMFrmNew",
                                        "FMFrmNew._ShowModal=", "FMFrmNew._Free="}));
    EXPECT_EQ(user->DialogMode, NewDraftMode);
    EXPECT_EQ(State().AccessRights, "si");
}

TEST_F(ExecCommandTest, AFailedWriteStopsTheRunWithTheDatabaseText) {
    AddForm(11, 'F');
    ASSERT_TRUE(admin->ExecSQL("CREATE EXCEPTION E_TEST_DESCRIPTION 'description refused'"));
    // The trigger refuses only a description update to "bad" on form 11, so the properties command
    // fails inside its write.
    ASSERT_TRUE(admin->ExecSQL(
        "CREATE TRIGGER T_TEST_DESCRIPTION FOR Forms BEFORE UPDATE AS BEGIN "
        "IF (new.FormID = 11 AND new.Description = 'bad') THEN EXCEPTION E_TEST_DESCRIPTION; "
        "END"));
    Show(11);
    // A mass run is in progress with two forms left; the failure must stop it and empty the list.
    State().MassStop = false;
    State().MassList = "12,13";
    State().DialogText = "bad";
    Executor().ExecCommand(*user, 20393);
    // Row as seeded: the refused description did not change it.
    EXPECT_EQ(Row(11), "F 3 AB 60001 about ref11");
    const std::vector<std::string> boxes = Boxes(TakeOutput());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("Error<|>Database error: ", 0), 0u) << boxes[0];
    EXPECT_NE(boxes[0].find("description refused"), std::string::npos) << boxes[0];
    EXPECT_TRUE(State().MassStop);
    EXPECT_EQ(State().MassList, "");
    EXPECT_FALSE(user->Database->InTransaction());

    // Convert to template: folder, description and status go together or not at all.
    Show(11);
    List().TargetFolder = OtherFolder;
    Executor().ExecCommand(*user, 20398);
    EXPECT_EQ(Row(11), "F 3 AB 60001 about ref11");
    EXPECT_EQ(Boxes(TakeOutput()).size(), 1u);
}

// Ready to send falls back to signing again when preparing fails; a revert the database
// refuses leaves nothing to sign: the signed files, the status and the run stay as they were.
TEST_F(ExecCommandTest, ReadyToSendStopsWhenTheDatabaseRefusesTheRevert) {
    AddForm(11, 'S');
    const TFiles signedPackage = {
        {"pkg.zip", 1001}, {"pkg.log", 1004}, {"package-data.xml", 1005}, {"pkg.pdf", 1005}};
    for (const auto& [name, kind] : signedPackage)
        Store(11, name, kind,
              name == "package-data.xml" ? PackageData("J. Smith") : "PK\x03\x04 data");
    const std::vector<std::string> seeded = StoredFiles(11);
    ASSERT_TRUE(admin->ExecSQL("CREATE EXCEPTION E_TEST_REVERT 'revert refused'"));
    // Refuses any PatAppl update that sets status 'S', which is the revert to signing that ready
    // to send falls back on.
    ASSERT_TRUE(admin->ExecSQL(
        "CREATE TRIGGER T_TEST_REVERT FOR PatAppl BEFORE UPDATE AS BEGIN "
        "IF (new.AppStatus = 'S') THEN EXCEPTION E_TEST_REVERT; END"));
    Show(11);
    State().MassStop = false;
    State().MassList = "12,13";
    Executor().ExecCommand(*user, ExecCode::ToReadyToSend);
    // Status still 'S' and retry still 3: the revert did not happen and nothing else was written.
    EXPECT_EQ(Row(11), "S 3 AB 60001 about ref11") << "not made ready to send by a signing";
    EXPECT_EQ(StoredFiles(11), seeded);
    const std::vector<std::string> boxes = Boxes(TakeOutput());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("Error<|>Database error: ", 0), 0u) << boxes[0];
    EXPECT_NE(boxes[0].find("revert refused"), std::string::npos) << boxes[0];
    EXPECT_TRUE(State().MassStop);
    EXPECT_EQ(State().MassList, "");
    EXPECT_FALSE(user->Database->InTransaction());
}

TEST_F(ExecCommandTest, RegistrationMakesTheExecutorAndItsSequenceHandlers) {
    ASSERT_NE(dynamic_cast<TExecMain*>(user->Executor.get()), nullptr);
    // -1 means no form is locked yet; a mass stop and the first pass are both set from the start.
    EXPECT_EQ(State().LockedFormID, -1);
    EXPECT_TRUE(State().MassStop);
    EXPECT_TRUE(State().FirstPass);
    // The signing hand-overs answer a hand-over that did not say it copied every file.
    for (const char* event : {"SignForm_6", "SignForm_8"}) {
        const std::vector<TOutputItem> output = client->Send(event);
        ASSERT_FALSE(output.empty()) << event;
        EXPECT_EQ(output.back().Name, "Client._ShowMessage") << event;
        // The message value is an array whose second element is the text shown.
        EXPECT_EQ(SplitArray(output.back().Value)[1], "The signature could not be generated")
            << event;
    }
}

} // namespace
} // namespace eqir::test
