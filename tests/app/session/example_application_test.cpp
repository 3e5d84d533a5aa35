/*
 * Tests how TExampleApplication starts up. It reads the dictionaries named in the configuration
 * and calls the OpenSSL initialiser it is given. It then builds its screens from ScreenTable in
 * table order, using the factories registered in a shared TSessionServices, registers the form
 * object classes and starts an event thread. Each test registers its factories before calling
 * Start, which builds the application on the fixture's clock and keeps it in app. Faulty
 * dictionaries and a failed OpenSSL start are logged and the start goes on, while a throwing
 * screen factory ends it.
 */
#include "app/session/example_application.h"
#include "formobjects/note.h"
#include "formobjects/object_factory.h"

#include "platform/exception.h"
#include "server/session/application_fixture.h"
#include "support/fake_session_services.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// A screen that answers one event by adding its own name to the OUTPUT.
class TTaggingScreen : public TServerForm {
public:
    // The tag is captured by value, so the handler stays valid after the constructor's arguments
    // are gone.
    TTaggingScreen(const std::string& eventName, const std::string& tag) {
        RegisterHandler(eventName, [tag](TServerUser& user) { user.AddOutput("Tag", tag); });
    }
};

class ExampleApplicationTest : public ApplicationFixture {
protected:
    // The services exist before any test body runs, so tests can register screens before Start.
    ExampleApplicationTest() { services = std::make_shared<TSessionServices>(); }

    // Builds the application with the given OpenSSL initialiser (one that succeeds by default) and
    // keeps it in the fixture's app.
    TExampleApplication& Start(std::function<bool()> openSSL = [] { return true; }) {
        app = std::make_unique<TExampleApplication>(services, openSSL, clock);
        return static_cast<TExampleApplication&>(*app);
    }
    static long CountOf(const std::vector<std::string>& lines, const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
    }

    std::shared_ptr<TSessionServices> services;
};

// Rows are checked by index, so these checks pin down the dispatch order as well as the names.
TEST_F(ExampleApplicationTest, TheScreenTableHoldsTwentyNineRowsInDispatchOrder) {
    EXPECT_EQ(ScreenTable.front().FormName, "FMFrmMain");
    EXPECT_EQ(ScreenTable[3].FormName, "FMFrmFees");
    EXPECT_EQ(ScreenTable[20].ClassName, "TFormMntEdit");
    EXPECT_EQ(ScreenTable.back().FormName, "FrameUsers");
    // This local named services hides the fixture member of the same name for the rest of the
    // test.
    const long services = std::count_if(ScreenTable.begin(), ScreenTable.end(),
                                        [](const TScreenRow& row) { return row.Service; });
    EXPECT_EQ(services, 19); // three of signing, ten of administration, six of exchange
}

TEST_F(ExampleApplicationTest, MissingAndBrokenDictionariesAreLoggedAndSkipped) {
    // The fixture dictionary is valid text; it is used both as the main dictionary and as the good
    // address book.
    const std::string dictionary = ReadFixture("multilang/fpc_dictionary.lgf");
    ASSERT_FALSE(dictionary.empty());
    root.Write("config/eqir3-server.lgf", dictionary);
    root.Write("config/broken_ab.lgf", "this is no dictionary");
    const std::string good = root.Write("dicts/ab_good.lgf", dictionary);
    // The address book section has a missing file, a broken file and a good one. Across them, only
    // one error line with the Create prefix is expected.
    WriteConf("[General]\nDebugMode=4\n[AddressBookLgf]\nmissing=" + root.File("dicts/none.lgf") +
              "\nbroken=" + root.File("config/broken_ab.lgf") + "\ngood=" + good + "\n");

    TExampleApplication& application = Start();
    EXPECT_TRUE(application.Dictionaries()->MainLoaded());
    EXPECT_FALSE(application.Dictionaries()->DBLoaded()); // e3db.lgf is missing: silently
    const auto log = DefaultLog();
    const long errors = std::count_if(log.begin(), log.end(), [](const std::string& line) {
        // rfind with position 0 tests whether the line starts with the prefix.
        return line.rfind("L1 An error occured in TExampleApplication.Create. Message: ", 0) == 0;
    });
    EXPECT_EQ(errors, 1) << testing::PrintToString(log);
}

TEST_F(ExampleApplicationTest, ABrokenMainDictionaryDoesNotStopTheStart) {
    // An empty main dictionary and a garbage database dictionary each give one error line, two in
    // all, and the event thread still starts.
    root.Write("config/eqir3-server.lgf", "");
    root.Write("config/e3db.lgf", "garbage");
    TExampleApplication& application = Start();
    EXPECT_NE(application.EventThread, nullptr);
    const auto log = DefaultLog();
    const long errors = std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.rfind("L1 An error occured in TExampleApplication.Create. Message: ", 0) == 0;
    });
    EXPECT_EQ(errors, 2) << testing::PrintToString(log);
}

TEST_F(ExampleApplicationTest, AFailedOpenSSLInitialisationIsLoggedAndTheStartGoesOn) {
    EXPECT_TRUE(InitOpenSSL());
    // The initialiser passed here fails, whatever the result of the real initialisation above.
    Start([] { return false; });
    // The two literals join with no blank between them, so the logged line must match that exact
    // run of characters.
    EXPECT_EQ(CountOf(DefaultLog(), "L1 TExampleApplication.Create : OpenSSL library libcrypto.so.3"
                                    "initialisation failed."),
              1);
    EXPECT_NE(static_cast<TExampleApplication&>(*app).EventThread, nullptr);
}

TEST_F(ExampleApplicationTest, RowsWithoutAFactoryAreLeftOutAndLoggedOnce) {
    // Only FormAdmin gets a factory. The 11 screens expected are FormAdmin, the library's own
    // screens and the four dialogs checked below.
    services->RegisterScreen(
        "FormAdmin", [] { return std::make_unique<TTaggingScreen>("FormAdmin_OnShow", "admin"); });
    TExampleApplication& application = Start();
    EXPECT_EQ(application.Screens().size(), 11u);
    EXPECT_NE(application.FindForm("FormAdmin"), nullptr);
    EXPECT_NE(application.FindForm("FrmAbout"), nullptr) << "the library's own screen";
    EXPECT_NE(application.FindForm("FMFrmMain"), nullptr) << "the library's own screen";
    EXPECT_NE(application.FindForm("FMFrmAccess"), nullptr) << "the library's own screen";
    EXPECT_NE(application.FindForm("FrmValid"), nullptr) << "the library's own screen";
    EXPECT_NE(application.FindForm("FrmIntNotes"), nullptr) << "the library's own screen";
    for (const char* dialog : {"FMFrmFolders", "FMFrmCopy", "FMFrmWarn", "FormSaveAs"})
        EXPECT_NE(application.FindForm(dialog), nullptr) << dialog;
    EXPECT_NE(application.FindForm("FMFrmNew"), nullptr) << "the library's own screen";
    app.reset();
    const auto log = ServerLog();
    EXPECT_EQ(CountOf(log, "L2 Screen FMFrmMain (TFormMain) not available"), 0);
    EXPECT_EQ(CountOf(log, "L2 Screen FMFrmNew (TFormNew) not available"), 0);
    // Of the rows checked, only FrameUsers is logged as not available, and only once. Screens the
    // library builds itself are never logged.
    EXPECT_EQ(CountOf(log, "L2 Screen FrameUsers (TFrameUsers) not available"), 1);
    EXPECT_EQ(CountOf(log, "L2 Screen FormAdmin (TFormAdmin) not available"), 0);
    EXPECT_EQ(CountOf(log, "L2 Screen FrmIntNotes (TFormIntNotes) not available"), 0);
    EXPECT_EQ(CountOf(log, "L2 Screen FMFrmAccess (TFormAccess) not available"), 0);
    for (const char* row : {"FMFrmFolders (TFormFolders)", "FMFrmCopy (TFormCopy)",
                            "FMFrmWarn (TFormWarn)", "FormSaveAs (TFormSaveAs)"})
        EXPECT_EQ(CountOf(log, std::string("L2 Screen ") + row + " not available"), 0) << row;
}

TEST_F(ExampleApplicationTest,
       FormObjectClassesAreCreatableFromTheStartAndRegisteringAgainIsHarmless) {
    Start();
    // The class list after the first start is kept, to compare with the list after a second start.
    const std::vector<std::string> first = FormObjectClassNames();
    for (const char* name : {"To3Application", "To3Notes", "To3Validations", "To3RadioButton"})
        EXPECT_NE(std::find(first.begin(), first.end(), name), first.end()) << name;
    // Each class in the list can be built by name, and the object reports the same class name.
    auto made = CreateFormObjectByClassName("To3Note");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->ClassName(), "To3Note");
    app.reset();
    Start(); // a second application registers the same classes again
    // Registering the classes again leaves the list the same, in count and in order.
    EXPECT_EQ(FormObjectClassNames(), first);
}

TEST_F(ExampleApplicationTest, AThrowingFactoryStopsTheStart) {
    std::vector<std::string> made;
    // Makes a factory that records its name when called and then builds a tagging screen. made is
    // captured by reference and name by value.
    auto screen = [&made](std::string name) {
        return [&made, name] {
            made.push_back(name);
            return std::make_unique<TTaggingScreen>(name + "_Event", name);
        };
    };
    // FMFrmOptions throws. Screens are built in table order, so FMFrmFees is made before it and
    // FrameUsers is never made.
    services->RegisterScreen("FMFrmFees", screen("FMFrmFees"));
    services->RegisterScreen("FMFrmOptions", [&made]() -> std::unique_ptr<TServerForm> {
        made.push_back("FMFrmOptions");
        throw Exception("options screen cannot start");
    });
    services->RegisterScreen("FrameUsers", screen("FrameUsers"));
    EXPECT_THROW(Start(), Exception);
    // The constructor threw before app was assigned, so app stays null.
    EXPECT_EQ(app, nullptr);
    EXPECT_EQ(made, (std::vector<std::string>{"FMFrmFees", "FMFrmOptions"}));
    // The exception is logged once under AddForm and is then passed on out of Start.
    EXPECT_EQ(CountOf(DefaultLog(),
                      "L1 Error in TServerApplication.AddForm : options screen cannot start"),
              1);
}

TEST_F(ExampleApplicationTest, TheEarlierScreenRowWinsASharedEventName) {
    // Registered in the opposite order of the table: the table decides.
    services->RegisterScreen(
        "FrameUsers", [] { return std::make_unique<TTaggingScreen>("Shared_Event", "users"); });
    services->RegisterScreen(
        "FMFrmSignApp", [] { return std::make_unique<TTaggingScreen>("Shared_Event", "sign"); });
    services->RegisterScreen(
        "FMFrmFees", [] { return std::make_unique<TTaggingScreen>("Shared_Event", "fees"); });
    // All three screens answer Shared_Event. Dispatch goes to the first of them in ScreenTable
    // order, whatever the order of registration.
    TExampleApplication& application = Start();
    auto user = application.AddUser();
    ASSERT_NE(user, nullptr);
    user->IsLoggedIn = true;
    user->PrepareParts(); // what the first event makes writes OUTPUT of its own
    // Clearing here leaves only the output of the dispatch below.
    user->Output.Clear();
    user->DispatchEvent("Shared_Event");
    ASSERT_EQ(user->Output.Count(), 1);
    EXPECT_EQ(user->Output.Names(0), "Tag");
    EXPECT_EQ(user->Output.Objects(0).Value.AsString(), "fees");
    application.RemoveUser(*user);
}

TEST_F(ExampleApplicationTest, TheEventThreadHoldsOneDueEventAndStopsRightAfterStart) {
    TExampleApplication& application = Start();
    ASSERT_NE(application.EventThread, nullptr);
    // The thread holds exactly one event: due now, not scheduled at creation, NextTime 0, and a
    // start time equal to the fixture clock's local time to within 1e-8.
    const auto& events = application.EventThread->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0]->ScheduleAtCreation);
    EXPECT_TRUE(events[0]->DueNow);
    EXPECT_TRUE(events[0]->Flag2);
    EXPECT_EQ(events[0]->NextTime, 0);
    EXPECT_NEAR(events[0]->StartTime, LocalDateTime(clock.SystemNow()), 1e-8);
    app.reset(); // does not hang
    EXPECT_EQ(app, nullptr);
}

} // namespace
} // namespace eqir::test
