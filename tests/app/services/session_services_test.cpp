/*
 * Tests the session service helpers. It covers how TExecMainState splits and searches a command
 * line, and how a missing service is reported to the client and the server log. It also covers how
 * screen factories are registered and found by name, and how installed form types are turned into
 * codes. The argument tests use a bare state. The service tests use the session fixture's
 * logged-in session and fake services that record each call as a line of text.
 */
#include "app/services/session_services.h"

#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "server/session/session_fixture.h"
#include "support/fake_session_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eqir::test {
namespace {

TEST(ExecMainStateTest, SetCommandLineSplitsOutsideQuotesAndDequotes) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"blanks separate", "-silent -xml", {"-silent", "-xml"}},
        {"runs of blanks give no empty argument", "  a   b ", {"a", "b"}},
        {"a quoted blank stays",
         R"(-file "C:\My Files\a.zip" x)",
         {"-file", R"(C:\My Files\a.zip)", "x"}},
        {"an empty quoted argument is dropped", R"(a "" b)", {"a", "b"}},
        {"doubled quotes inside quotes", R"("say ""hi""")", {R"(say "hi")"}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) {
        // Each state starts with a stale argument, so every case also shows that SetCommandLine
        // replaces the list and does not append to it.
        TExecMainState state;
        state.Arguments = {"old"};
        state.SetCommandLine(c.text);
        EXPECT_EQ(state.Arguments, c.arguments) << c.name;
    }
}

TEST(ExecMainStateTest, ArgumentsAreFoundByNameAndWholeEntryInAnyCase) {
    TExecMainState state;
    // Names match in any case, and the first matching entry wins: user=Anna is found and user=Bert
    // is not.
    state.SetCommandLine(R"(-XML user=Anna "password=a b" user=Bert -exporting)");
    EXPECT_EQ(state.ArgumentValue("USER"), "Anna");
    EXPECT_EQ(state.ArgumentValue("password"), "a b");
    // "pass" is not a whole name, so it finds nothing instead of matching "password".
    EXPECT_EQ(state.ArgumentValue("pass"), "");
    EXPECT_TRUE(state.HasArgument("-xml"));
    // HasArgument compares whole entries, so "-export" does not match "-exporting".
    EXPECT_FALSE(state.HasArgument("-export"));
    EXPECT_EQ(state.LockedFormID, -1);
    EXPECT_EQ(state.TemplateID, -1);
}

class NotAvailableTest : public SessionFixture {};

TEST_F(NotAvailableTest, AMissingServiceShowsOneBoxLogsAndChangesNothing) {
    // The debug level is raised to 2, the level of the log line this test expects.
    host.DebugLevel = 2;
    auto user = NewLoggedInSession();
    // An empty service set, so its Administration pointer is null; this is the missing case.
    TSessionServices services;
    TExecMainState state;
    state.FormID = 42;
    TExportConstants exports;
    exports.ExportList.Add("Draft=42");

    // A null service gives null back, sends one message box to the client and writes one log line
    // naming the service and the method.
    IAdministration* admin = ServiceOrNotAvailable(*user, services.Administration.get(),
                                                   "Administration", "CreateAdmin");
    EXPECT_EQ(admin, nullptr);
    ASSERT_EQ(user->Output.Count(), 1);
    EXPECT_EQ(user->Output.Names(0), "Client._ShowMessage");
    // The box arrives as an array of caption, text, a number, a button label and an empty item,
    // collected here as strings.
    std::vector<std::string> box;
    for (const Variant& v : user->Output.Objects(0).Value.AsArray())
        box.push_back(v.AsString());
    EXPECT_EQ(box, (std::vector<std::string>{"Information",
                                             "This function is not available on this server.", "0",
                                             "&OK", ""}));
    const auto log = host.ServerLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "L2 UID: " + user->UserID + " Administration.CreateAdmin not available");
    EXPECT_EQ(state.FormID, 42);
    EXPECT_EQ(exports.ExportList.Text(), "Draft=42\r\n");
}

TEST_F(NotAvailableTest, ARegisteredServiceIsCalledWithoutABox) {
    auto user = NewLoggedInSession();
    // The fakes record each call as one line of a TCallLog.
    TFakeSessionServices fakes;
    IExchange* exchange =
        ServiceOrNotAvailable(*user, fakes.Services.Exchange.get(), "Exchange", "ExportFormToFile");
    ASSERT_NE(exchange, nullptr);
    // The empty file argument shows up in the recorded line as the double blank between the method
    // name and 7.
    exchange->ExportFormToFile(*user, "", 7, "Done");
    TExecMainState state;
    auto exec = fakes.Services.CreateExecMain(*user, state);
    exec->ExecCommand(*user, 20311);
    // A registered service sends nothing to the client.
    EXPECT_EQ(user->Output.Count(), 0);
    EXPECT_EQ(fakes.Exchange->Calls, TCallLog{"ExportFormToFile  7 Done"});
    EXPECT_EQ(fakes.ExecCalls, TCallLog{"ExecCommand 20311"});
}

TEST(SessionServicesTest, ScreensAreFoundByNameInAnyCaseAndReplaced) {
    TSessionServices services;
    int made = 0;
    // The two names differ only in case, so the second registration replaces the first. One entry
    // remains, and only its factory runs, so made becomes 10, not 1 or 11.
    services.RegisterScreen("FormAdmin", [&] {
        ++made;
        return std::unique_ptr<TServerForm>();
    });
    services.RegisterScreen("formadmin", [&] {
        made += 10;
        return std::unique_ptr<TServerForm>();
    });
    ASSERT_EQ(services.Screens.size(), 1u);
    // A third casing of the name finds the same entry.
    const TScreenFactory* factory = services.FindScreen("FORMADMIN");
    ASSERT_NE(factory, nullptr);
    (*factory)();
    EXPECT_EQ(made, 10);
    // A name that was never registered gives null.
    EXPECT_EQ(services.FindScreen("FrameUsers"), nullptr);
}

class InstalledFormTypesTest : public SessionFixture {};

TEST_F(InstalledFormTypesTest, CodesJoinTheKeysOrGiveZero) {
    TUserOptions options(nullptr);
    // With no form items, the result is the single code 0.
    EXPECT_EQ(InstalledFormTypeCodes(options), "0");
    for (auto [localize, type] : {std::pair{1, 1}, std::pair{2, 10}, std::pair{12, 3}}) {
        auto item = std::make_unique<TOptionsItem>();
        item->Localize = localize;
        item->FormType = type;
        options.FormItems.push_back(std::move(item));
    }
    // The expected codes fit Localize * 100 + FormType, joined by a comma and a blank: 1*100+1 =
    // 101, 2*100+10 = 210, 12*100+3 = 1203.
    EXPECT_EQ(InstalledFormTypeCodes(options), "101, 210, 1203");
}

} // namespace
} // namespace eqir::test
