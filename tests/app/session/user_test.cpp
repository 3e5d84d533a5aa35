/*
 * Tests of the per-session user object that an example application builds over the application
 * fixture. They cover when a session makes its parts, how its temporary folder is removed at its
 * end, which paths it may open, how broadcasts and incoming messages turn into client outputs, and
 * where form and image files are found. Each test makes sessions through NewUser and removes every
 * one of them through app->RemoveUser before the test ends. Executors built from the fixture's
 * services write their calls into execCalls, so a test can compare that log with the calls it
 * expects.
 */
#include "app/session/user.h"

#include "app/session/example_application.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/session/application_fixture.h"
#include "support/fake_folder_grid.h"
#include "support/fake_session_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

class UserTest : public ApplicationFixture {
protected:
    // A placeholder is written under config before the application is built. The form and image
    // lookups below resolve names inside that folder.
    UserTest() {
        root.Write("config/.keep", "");
        app = std::make_unique<TExampleApplication>(
            fakes, [] { return true; }, clock);
    }
    // The cast checks that the application hands out TUser sessions. Each session is marked logged
    // in, which is the state every test works with.
    std::shared_ptr<TUser> NewUser() {
        auto user = std::dynamic_pointer_cast<TUser>(app->AddUser());
        EXPECT_NE(user, nullptr);
        user->IsLoggedIn = true;
        return user;
    }
    // Counts Output entries whose name and string value both match exactly. For example, two
    // identical callbacks give 2, and the same name with another value gives 0.
    static int CountOutputs(const TServerUser& user, const std::string& name,
                            const std::string& value) {
        int n = 0;
        for (int i = 0; i < user.Output.Count(); ++i)
            if (user.Output.Names(i) == name && user.Output.Objects(i).Value.AsString() == value)
                ++n;
        return n;
    }

    // Built by a lambda that runs at once. It may name execCalls even though execCalls is declared
    // later, because the executor factory only reads it when a session asks for an executor, long
    // after construction.
    std::shared_ptr<TSessionServices> fakes = [this] {
        auto services = std::make_shared<TSessionServices>();
        // Every executor the services make shares the fixture's execCalls log, so calls from any
        // session end up in one place.
        services->CreateExecMain = [this](TServerUser&, TExecMainState&) {
            return std::make_unique<TRecordingExecMain>(execCalls);
        };
        return services;
    }();
    TCallLog execCalls;
};

TEST_F(UserTest, AConnectedSessionMakesItsPartsAtItsFirstEvent) {
    auto user = NewUser();
    EXPECT_EQ(user->RightsUserID, -1);
    EXPECT_EQ(user->FailedCount, 0);
    // The qualified name reads the UserID of the TVROUser base as it stands.
    EXPECT_EQ(user->TVROUser::UserID, NoLoggedInUser);
    // Only connected: none of the parts, no "db" or "work" folder, yet each reads as there.
    EXPECT_EQ(user->Options.IfMade(), nullptr);
    EXPECT_EQ(user->EditOptions.IfMade(), nullptr);
    EXPECT_EQ(user->FormColumns.IfMade(), nullptr);
    EXPECT_EQ(user->TemplateColumns.IfMade(), nullptr);
    EXPECT_EQ(user->Executor.IfMade(), nullptr);
    EXPECT_EQ(user->Constants.IfMade(), nullptr);
    EXPECT_EQ(user->ExportConstants.IfMade(), nullptr);
    // Each part reads as present while IfMade is still null for all of them. Contrast the test
    // without an executor service, where Executor reads false.
    EXPECT_TRUE(user->Options && user->EditOptions && user->Executor && user->Constants &&
                user->ExportConstants);
    EXPECT_TRUE(fs::is_directory(user->TempDir));
    EXPECT_FALSE(fs::exists(user->TempDir + "db"));
    EXPECT_FALSE(fs::exists(user->TempDir + "work"));

    // Client.OnClientIdle is the session's first event. After it, every part exists and the db and
    // work folders are made.
    user->IExecuteEvent("", "", "", "Client.OnClientIdle", std::string(EmptyAnswer));
    ASSERT_NE(user->Options.IfMade(), nullptr);
    ASSERT_NE(user->EditOptions.IfMade(), nullptr);
    ASSERT_NE(user->Executor.IfMade(), nullptr);
    ASSERT_NE(user->Constants.IfMade(), nullptr);
    ASSERT_NE(user->ExportConstants.IfMade(), nullptr);
    EXPECT_EQ(user->Options->DatabaseFolder, user->TempDir + "db");
    EXPECT_TRUE(fs::is_directory(user->Options->DatabaseFolder));
    EXPECT_TRUE(fs::is_directory(user->Options->WorkFolder));
    ASSERT_NE(user->FormColumns.IfMade(), nullptr);
    ASSERT_NE(user->TemplateColumns.IfMade(), nullptr);
    // Over the first ten columns, the form grid fixes columns 1, 3, 4 and 5, while the template
    // grid fixes only column 0.
    for (int column = 0; column < 10; ++column) {
        const bool fixed = column == 1 || column == 3 || column == 4 || column == 5;
        EXPECT_EQ(user->FormColumns->IsFixed(column), fixed) << column;
        EXPECT_EQ(user->TemplateColumns->IsFixed(column), column == 0) << column;
    }
    // The form columns hold a pointer back to the session that owns them.
    EXPECT_EQ(user->FormColumns->Session, user.get());
    app->RemoveUser(*user);
}

TEST_F(UserTest, APartUsedBeforeTheFirstEventIsMadeAloneAndOnce) {
    auto user = NewUser();
    // Calling get() makes Options alone, and its work folder with it, while the executor and
    // column parts stay unmade.
    TUserOptions* options = user->Options.get();
    ASSERT_NE(options, nullptr);
    EXPECT_TRUE(fs::is_directory(options->WorkFolder));
    EXPECT_EQ(user->Executor.IfMade(), nullptr);
    EXPECT_EQ(user->FormColumns.IfMade(), nullptr);
    // The first event makes the rest and keeps the settings already made.
    user->IExecuteEvent("", "", "", "Client.OnClientIdle", std::string(EmptyAnswer));
    // The first event keeps the Options object that already exists rather than replacing it.
    EXPECT_EQ(user->Options.get(), options);
    EXPECT_NE(user->Executor.IfMade(), nullptr);
    EXPECT_NE(user->FormColumns.IfMade(), nullptr);
    app->RemoveUser(*user);
}

TEST_F(UserTest, WithoutAnExecutorServiceTheSessionHasNoExecutor) {
    app.reset();
    // These session services set no CreateExecMain, so no executor can ever be made for the
    // session.
    app = std::make_unique<TExampleApplication>(
        std::make_shared<TSessionServices>(), [] { return true; }, clock);
    auto user = NewUser();
    EXPECT_FALSE(user->Executor);
    user->IExecuteEvent("", "", "", "Client.OnClientIdle", std::string(EmptyAnswer));
    EXPECT_FALSE(user->Executor);
    EXPECT_EQ(user->Executor.get(), nullptr);
    // Even with no executor, the first event still makes the settings.
    EXPECT_NE(user->Options.IfMade(), nullptr);
    app->RemoveUser(*user);
}

TEST_F(UserTest, AnEndedSessionThatNeverHadAnEventLeavesNoFolder) {
    auto user = NewUser();
    const std::string tempDir = ExcludeTrailingPathDelimiter(user->TempDir);
    ASSERT_TRUE(fs::is_directory(tempDir));
    // Its end makes nothing: no settings are read and no "db" or "work" folder is made.
    user->IExecuteEvent("", "", "", "Client.OnDestroy", std::string(EmptyAnswer));
    EXPECT_EQ(user->Options.IfMade(), nullptr);
    EXPECT_EQ(user->Executor.IfMade(), nullptr);
    EXPECT_FALSE(fs::exists(user->TempDir + "work"));
    app->RemoveUser(*user);
    // Dropping the last reference after RemoveUser is what must leave the session folder gone.
    user.reset();
    EXPECT_FALSE(fs::exists(tempDir));
    for (const std::string& entry : DefaultLog())
        EXPECT_EQ(entry.find("Cannot delete"), std::string::npos) << entry;
}

TEST_F(UserTest, SessionFoldersAreKeptOnlyForSilentXmlSessions) {
    struct Case {
        bool silent, xml, kept;
    };
    // The folders outlive the session only when Silent and XmlMode are both set; the other three
    // combinations remove them.
    const Case cases[] = {
        {false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const Case& c : cases) {
        auto user = NewUser();
        const std::string tempDir = ExcludeTrailingPathDelimiter(user->TempDir);
        const std::string db = user->Options->DatabaseFolder;
        const std::string work = user->Options->WorkFolder;
        root.Write(fs::path(db).lexically_relative(root.Path()).string() + "/file.xml", "x");
        // A link to a folder outside is removed, never followed.
        fs::create_directory_symlink(root.File("outside"), work + "/link");
        root.Write("outside/precious.txt", "keep");
        user->Silent = c.silent;
        user->XmlMode = c.xml;
        app->RemoveUser(*user);
        user.reset();
        EXPECT_EQ(fs::exists(db + "/file.xml"), c.kept) << c.silent << c.xml;
        EXPECT_EQ(fs::exists(work), c.kept) << c.silent << c.xml;
        EXPECT_EQ(fs::exists(tempDir), c.kept) << c.silent << c.xml;
        EXPECT_EQ(root.Read("outside/precious.txt"), "keep");
        // Kept folders are cleared by hand so that nothing remains after the test.
        fs::remove_all(tempDir);
    }
    // Each session folder was removed once: no failed second removal was logged.
    for (const std::string& entry : DefaultLog())
        EXPECT_EQ(entry.find("Cannot delete"), std::string::npos) << entry;
}

TEST_F(UserTest, ASessionEndRemovesItsFolderOnceAndLogsOnlyARealFailure) {
    const auto cannotDelete = [this] {
        int n = 0;
        for (const std::string& entry : DefaultLog())
            n += entry.find("Cannot delete") != std::string::npos;
        return n;
    };
    struct Case {
        const char* what;
        // When set, the session folder is moved away and a directory link is put at its old path.
        bool folderSwappedForALink; // the session folder cannot be removed safely
        int logged;
    };
    const Case cases[] = {
        {"an ordinary end", false, 0},
        {"a session folder that is a link", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto user = NewUser();
        const std::string tempDir = ExcludeTrailingPathDelimiter(user->TempDir);
        root.Write(fs::path(tempDir + "/own.txt").lexically_relative(root.Path()).string(), "x");
        if (c.folderSwappedForALink) {
            fs::rename(tempDir, root.File("moved"));
            fs::create_directory_symlink(root.File("moved"), tempDir);
        }
        const int before = cannotDelete();
        app->RemoveUser(*user);
        user.reset();
        // An ordinary end logs nothing. A folder replaced by a link logs exactly one Cannot delete
        // entry, which shows the folder was not removed by following the link.
        EXPECT_EQ(cannotDelete() - before, c.logged);
        if (c.folderSwappedForALink) {
            EXPECT_TRUE(fs::exists(root.File("moved/own.txt"))) << "a link is never followed";
            // fs::remove deletes only the link, not the moved folder it points to.
            fs::remove(tempDir);
        } else {
            EXPECT_FALSE(fs::exists(tempDir));
        }
    }
}

TEST_F(UserTest, CanAccessPathAllowsTheSessionFolderAndTheCADirOnly) {
    auto user = NewUser();
    root.Write("ca/cert.der", "c");
    root.Write("ca2/cert.der", "c");
    root.Write("outside/secret.der", "s");
    fs::create_directory_symlink(root.File("outside"), root.File("ca/link"));
    struct Case {
        const char* name;
        std::string caDir;
        std::string path;
        bool allowed;
    };
    const std::string ca = root.File("ca");
    // Access is granted inside the session folder or inside CADir. The ca2 case shows the
    // comparison stops at a folder boundary: ca2 starts with the text of ca yet is refused. Either
    // slash counts as a delimiter, case must match, and both dot-dot steps and links out of CADir
    // are refused.
    const Case cases[] = {
        {"inside the session folder", "", user->TempDir + "a.txt", true},
        {"empty CADir allows nothing else", "", ca + "/cert.der", false},
        {"inside CADir", ca, ca + "/cert.der", true},
        {"CADir with a trailing delimiter", ca + "/", ca + "/cert.der", true},
        {"backslashes count as delimiters", ca, StringReplace(ca + "/cert.der", "/", "\\"), true},
        {"CADir written with backslashes", StringReplace(ca, "/", "\\"), ca + "/cert.der", true},
        {"dot-dot out of CADir", ca, ca + "/../outside/secret.der", false},
        {"a link out of CADir", ca, ca + "/link/secret.der", false},
        {"the sibling CADir2", ca, root.File("ca2/cert.der"), false},
        {"case differs", ca, root.File("CA/cert.der"), false},
        {"empty path", ca, "", false},
    };
    for (const Case& c : cases) {
        user->Options->CADir = c.caDir;
        EXPECT_EQ(user->CanAccessPath(c.path), c.allowed) << c.name;
    }
    app->RemoveUser(*user);
}

TEST_F(UserTest, ABroadcastReachesEachSessionOnceSenderIncluded) {
    auto a = NewUser();
    auto b = NewUser();
    auto c = NewUser();
    {
        auto guard = a->Guard();
        // The sender gets its own callback at once, under its guard. Code 30 is the address-book
        // update.
        a->BroadcastEvent(30, "address book changed");
    }
    EXPECT_EQ(CountOutputs(*a, "Client._Callback", "FMFrmAddrBook_ddgAddr_Update"), 1);
    EXPECT_EQ(CountOutputs(*b, "Client._Callback", "FMFrmAddrBook_ddgAddr_Update"), 0);
    // The other sessions see the broadcast only after DeliverPendingMessages. Calling it a second
    // time still leaves one callback, so a message is delivered once.
    for (auto* user : {b.get(), c.get()}) {
        auto guard = user->Guard();
        user->DeliverPendingMessages();
        user->DeliverPendingMessages();
        EXPECT_EQ(CountOutputs(*user, "Client._Callback", "FMFrmAddrBook_ddgAddr_Update"), 1);
    }
    for (auto* user : {a.get(), b.get(), c.get()})
        app->RemoveUser(*user);
}

TEST_F(UserTest, ConcurrentBroadcastsOfEightSessionsAreAllDelivered) {
    constexpr int Sessions = 8;
    std::vector<std::shared_ptr<TUser>> users;
    for (int i = 0; i < Sessions; ++i)
        users.push_back(NewUser());
    std::vector<std::thread> threads;
    // Each thread delivers and then broadcasts under its own session's guard. Another thread's
    // message may land in either this delivery or the final one.
    for (int i = 0; i < Sessions; ++i)
        threads.emplace_back([&users, i] {
            auto guard = users[i]->Guard();
            users[i]->DeliverPendingMessages();
            users[i]->BroadcastEvent(30, "from " + std::to_string(i));
        });
    for (auto& t : threads)
        t.join();
    for (auto& user : users) {
        auto guard = user->Guard();
        user->DeliverPendingMessages();
        // Eight callbacks per session: one from the session itself, delivered at once, and seven
        // from the others.
        EXPECT_EQ(CountOutputs(*user, "Client._Callback", "FMFrmAddrBook_ddgAddr_Update"),
                  Sessions);
    }
    for (auto& user : users)
        app->RemoveUser(*user);
}

TEST_F(UserTest, MessagesAreHandledByTheirCodeModulo100) {
    struct Case {
        const char* code;
        bool fullRefresh;
        int addressCallbacks;
        TCallLog exec;
    };
    // Codes 3 and 103 give a full grid refresh, and 30 and 130 give the address-book callback.
    // Codes 20 and 21 go to the executor together with the text. Text that is not a number, or is
    // empty, gives none of these, although every case still resets the cursor and hides the info
    // message.
    const Case cases[] = {
        {"3", true, 0, {}},
        {"103", true, 0, {}},
        {"30", false, 1, {}},
        {"130", false, 1, {}},
        {"20", false, 0, {"HandleSigningMessage 20 text"}},
        {"21", false, 0, {"HandleSigningMessage 21 text"}},
        {"abc", false, 0, {}},
        {"", false, 0, {}},
    };
    for (const Case& c : cases) {
        auto user = NewUser();
        // The log is shared by every session, so it is cleared for each case.
        execCalls.clear();
        user->ReceiveMessage("", "10001", 0, c.code, "text", "3");
        EXPECT_EQ(CountOutputs(*user, "FMFrmMain.Cursor", "0"), 1) << c.code;
        EXPECT_EQ(CountOutputs(*user, "Client._HideInfoMessage", ""), 1) << c.code;
        EXPECT_EQ(user->GridFullRefresh, c.fullRefresh) << c.code;
        EXPECT_EQ(CountOutputs(*user, "Client._Callback", "FMFrmAddrBook_ddgAddr_Update"),
                  c.addressCallbacks)
            << c.code;
        EXPECT_EQ(execCalls, c.exec) << c.code;
        app->RemoveUser(*user);
    }
}

TEST_F(UserTest, EveryMessageRefreshesTheFileGridWhileTheSessionHasOne) {
    for (const char* code : {"3", "30", "34", "121", "abc", ""}) {
        auto user = NewUser();
        // With no FileGrid set, no file-list callback is sent, whatever the code.
        user->ReceiveMessage("", "10001", 0, code, "1||zap||0", "3");
        EXPECT_EQ(CountOutputs(*user, "Client._Callback", "FMFrmMain_GridUpdateFileList"), 0)
            << code;
        TRecordingFolderGrid grid;
        user->FileGrid = &grid;
        user->ReceiveMessage("", "10001", 0, code, "1||zap||0", "3");
        EXPECT_EQ(CountOutputs(*user, "Client._Callback", "FMFrmMain_GridUpdateFileList"), 1)
            << code;
        // The grid gets the callback only; none of its recorded modes are touched.
        EXPECT_TRUE(grid.Modes.empty());
        // The grid is a local, so it is detached before it goes out of scope.
        user->FileGrid = nullptr;
        app->RemoveUser(*user);
    }
}

TEST_F(UserTest, FormAndImageFilesComeFromTheConfigurationFolder) {
    auto user = NewUser();
    const std::string tfm = root.Write("config/tfm/FMMain.tfm", "t");
    const std::string png = root.Write("config/images/Folder.png", "p");
    // Form names resolve to config/tfm/<name>.tfm and image names to config/images/<name>.png. A
    // name with no file gives an empty result.
    EXPECT_EQ(user->GetFormFileName("FMMain"), tfm);
    EXPECT_EQ(user->GetFormFileName("FMNone"), "");
    // A name that climbs out with ../ is refused even though it names an existing file.
    EXPECT_EQ(user->GetFormFileName("../tfm/FMMain"), "");
    EXPECT_EQ(user->GetImageFileName("Folder"), png);
    EXPECT_EQ(user->GetImageFileName("../images/Folder"), "");
    app->RemoveUser(*user);
}

TEST_F(UserTest, AboutLogoutAndTheNetworkSeam) {
    auto user = NewUser();
    user->Output.Clear();
    user->ShowAbout();
    // The about box appears as exactly three outputs in this order: create, show modally, free.
    ASSERT_EQ(user->Output.Count(), 3);
    EXPECT_EQ(user->Output.Names(0), "Client._CreateFormModal");
    EXPECT_EQ(user->Output.Names(1), "FormAbout._ShowModal");
    EXPECT_EQ(user->Output.Names(2), "FormAbout._Free");
    // InternetCheck replaces the network test, so the result here comes only from the lambda.
    user->InternetCheck = [] { return false; };
    EXPECT_FALSE(user->IsInternetConnected());
    user->InternetCheck = [] { return true; };
    EXPECT_TRUE(user->IsInternetConnected());
    user->LoggedOut();
    EXPECT_EQ(CountOutputs(*user, "FormSplash._Free", ""), 1);
    // Logging out frees the splash form and drops the export constants.
    EXPECT_EQ(user->ExportConstants, nullptr);
    app->RemoveUser(*user);
}

} // namespace
} // namespace eqir::test
