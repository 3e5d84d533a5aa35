/*
 * Exercises TVROUser against a fresh test database: a new session and its export-completion boxes,
 * opening, loading and closing the session database, journal writes inside and outside a caller's
 * transaction, form locks shared between two sessions, the locked-form message with translations,
 * FormatDictionaryText with directives that do not fit their arguments, group links, and
 * SelectDatabase switching between the production and demonstration aliases. OutputOf and PrintTo
 * turn the session's Output queue into Items that tests compare as whole vectors. CommittedJournal
 * and CountRows read through a second connection, so they see only committed rows. Within a test
 * the steps depend on the transactions opened or committed before them.
 */
#include "app/session/vro_user.h"

#include "app/settings/shared_settings.h"
#include "app/settings/user_options.h"
#include "app/app_session_fixture.h"
#include "data/database_setup.h"
#include "data/local_query.h"
#include "platform/sysutils.h"

#include <optional>

namespace eqir::test {
namespace {

/// One OUTPUT item with its value, or the elements of an array value, as texts.
struct Item {
    // The Output entry's Name, such as "Client._ShowMessage".
    std::string name;
    // One text for a scalar value, or one text per element for an array.
    std::vector<std::string> values;
    // Defaulted equality lets EXPECT_EQ compare whole vectors of Items.
    bool operator==(const Item&) const = default;
};

// Keeps the queue order of Output, so a test states the entire expected output as one vector
// literal.
std::vector<Item> OutputOf(TServerUser& user) {
    std::vector<Item> items;
    for (const auto& e : user.Output) {
        Item item{e.Name, {}};
        // Message boxes arrive as arrays (title, text, then further fields), so each element
        // becomes its own string.
        if (e.Object.Value.IsArray()) {
            for (const Variant& v : e.Object.Value.AsArray())
                item.values.push_back(v.AsString());
        } else {
            item.values.push_back(e.Object.Value.AsString());
        }
        items.push_back(item);
    }
    return items;
}

// gtest finds this overload by argument-dependent lookup and prints a failing Item as, for
// example, Client._ShowMessage = ["Warning" "text" ].
void PrintTo(const Item& item, std::ostream* os) {
    *os << item.name << " = [";
    for (const auto& v : item.values)
        *os << "\"" << v << "\" ";
    *os << "]";
}

class VROUserTest : public AppSessionTest {
protected:
    // The result of OpenDatabase is not checked here; tests that need the connection assert on
    // Database themselves.
    std::unique_ptr<TVROUser> NewUser(const std::string& path) {
        auto user = std::make_unique<TVROUser>(&host);
        user->OpenDatabase(path, TestLogin());
        return user;
    }
    /// The journal rows as another connection sees them: "UID|ID_LOCALIZE|JNTYPE|JNDESCRIPTION"
    /// with "<null>" for a null description.
    std::vector<std::string> CommittedJournal() {
        // A separate connection sees only committed rows, so a row still inside the session's open
        // transaction is absent from the result.
        auto other = ConnectTestDatabase(path);
        auto q = other->NewQuery();
        q->SetSQL("SELECT UID, ID_LOCALIZE, JNTYPE, JNDESCRIPTION FROM JOURNAL ORDER BY JNID");
        q->Open();
        std::vector<std::string> rows;
        for (; !q->Eof(); q->Next()) {
            TField& d = q->FieldByName("JNDESCRIPTION");
            rows.push_back(q->FieldByName("UID").AsString() + "|" +
                           q->FieldByName("ID_LOCALIZE").AsString() + "|" +
                           q->FieldByName("JNTYPE").AsString() + "|" +
                           (d.IsNull() ? std::string("<null>") : d.AsString()));
        }
        return rows;
    }
    int CountRows(const std::string& sql) {
        auto other = ConnectTestDatabase(path);
        auto q = other->NewQuery();
        q->SetSQL(sql);
        q->Open();
        // Expects a query whose first column holds the count, such as SELECT COUNT(*); like
        // CommittedJournal it reads only committed data.
        return q->Fields(0).AsInteger();
    }

    // Set for each test object, so every test starts with a database of its own.
    std::string path = NewDatabase();
};

TEST_F(VROUserTest, NewSessionHasNoUserAndAnswersExportCompletion) {
    TVROUser user(&host);
    EXPECT_EQ(user.UserID, NoLoggedInUser);
    EXPECT_EQ(user.UserID, -1000);
    EXPECT_EQ(user.UserName, "");
    EXPECT_EQ(user.FullName, "");
    EXPECT_EQ(user.Database, nullptr);
    // With no user loaded, the TVROUser override returns the same text as the base class.
    EXPECT_EQ(user.GetUserInfo(), user.TServerUser::GetUserInfo());

    struct Case {
        const char* modalResult;
        Item expected;
    };
    const Case cases[] = {
        {"true", {"Client._ShowMessage", {"Information", "Export complete", "0", "&OK", ""}}},
        {"false",
         {"Client._ShowMessage",
          {"Information", "Export failed. Disk full or write-protected.", "0", "&OK", ""}}},
    };
    user.IsLoggedIn = true;
    for (const auto& c : cases) {
        user.Output.Clear();
        // "true" gives the "Export complete" box and "false" the disk-full box, each with the
        // title "Information" and "&OK".
        user.SetInput("MODALRESULT", Variant(std::string(c.modalResult)));
        user.DispatchEvent("ExportXmlToFileComplete");
        EXPECT_EQ(OutputOf(user), std::vector<Item>{c.expected}) << c.modalResult;
    }
}

TEST_F(VROUserTest, OpenLoadAndCloseTheSessionDatabase) {
    auto user = NewUser(path);
    ASSERT_NE(user->Database, nullptr);
    ASSERT_NE(user->DataDictionary, nullptr);
    EXPECT_TRUE(user->Database->Connected()); // loading the dictionary connected it
    EXPECT_EQ(user->Database->Label, user->TServerUser::UserID);
    EXPECT_EQ(user->Database->DatabasePath, path);
    EXPECT_EQ(user->DataDictionary->Connection, user->Database.get());

    // The settings' view of the session.
    TOptionsSession& options = *user;
    EXPECT_EQ(options.DatabasePath(), path);
    EXPECT_EQ(options.UserFilesConnection(), user->Database.get());
    EXPECT_EQ(options.UserId(), -1000);

    user->LoadUser(69999); // no row: nothing changes
    EXPECT_EQ(user->UserID, -1000);
    EXPECT_EQ(user->FullName, "");

    const std::string base = user->TServerUser::GetUserInfo();
    user->LoadUser(10001);
    EXPECT_EQ(user->UserID, 10001);
    EXPECT_EQ(user->UserName, "Administrator");
    EXPECT_EQ(user->FullName, " Administrator");
    EXPECT_EQ(options.UserId(), 10001);
    // The override appends " (QIR login: " + FullName + ")" to the base text, here giving base + "
    // (QIR login:  Administrator)".
    EXPECT_EQ(user->GetUserInfo(), base + " (QIR login:  Administrator)");

    user->LoadUser(69999); // the logged-in user stays
    EXPECT_EQ(user->UserID, 10001);

    // LoggedOut releases the connection and the dictionary and clears the options' path, while
    // UserID stays as it was.
    user->LoggedOut();
    EXPECT_EQ(user->Database, nullptr);
    EXPECT_EQ(user->DataDictionary, nullptr);
    EXPECT_EQ(options.DatabasePath(), "");
    EXPECT_EQ(user->UserID, 10001); // kept after log-off until the next login
    user->LoadUser(20000);          // without a database nothing is read
    EXPECT_EQ(user->UserID, 10001);
}

TEST_F(VROUserTest, JournalRowsCommitOnlyWhatTheyStarted) {
    auto user = NewUser(path);
    user->LoadUser(10001);
    const std::string info = user->GetUserInfo();

    // Outside a transaction: the row is committed. (A login writes it: the session's own log
    // takes the lines from its login on.)
    user->IsLoggedIn = true;
    // Writes a row with localize id 0, type 0 and the user info as its description; it is
    // committed because no transaction was open.
    user->WriteLoginJournal("3.1.7");
    EXPECT_EQ(CommittedJournal(), std::vector<std::string>{"10001|0|0|" + info});
    EXPECT_FALSE(user->Database->InTransaction());

    // Inside the caller's Edit transaction: the row waits for the caller.
    user->Database->StartTransaction();
    // The committed row reads "10001|17|1|<null>": the first argument becomes JNTYPE, the second
    // ID_LOCALIZE, and the description stays null.
    user->WriteJournalRecord(1, 17);
    EXPECT_TRUE(user->Database->InTransaction());
    EXPECT_EQ(CommittedJournal().size(), 1u);
    // Rolling back drops the uncommitted row, so only the login row remains.
    user->Database->Rollback();
    EXPECT_EQ(CommittedJournal().size(), 1u);

    user->Database->StartTransaction();
    user->WriteJournalRecord(1, 17);
    user->Database->Commit();
    EXPECT_EQ(CommittedJournal(),
              (std::vector<std::string>{"10001|0|0|" + info, "10001|17|1|<null>"}));

    // log[1] is the line of the rolled-back write; log[2] is the committed one, where type 1 is
    // logged as a logout and 17 as the form type.
    const auto log = DefaultLog();
    ASSERT_GE(log.size(), 3u);
    // Inside a log entry its lines end with LF alone.
    const std::string logged = StringReplace(info, "\r\n", "\n");
    EXPECT_EQ(log[0], "L1 Journal: login of user 10001, form type 0, user info: " + logged + " \n");
    EXPECT_EQ(log[2],
              "L1 Journal: logout of user 10001, form type 17, user info: " + logged + " \n");

    // The session's own log file records the login with UserName, FullName and the version passed
    // to WriteLoginJournal.
    const std::string session = ReadFileBytes(user->GetLogFileName());
    EXPECT_NE(session.find("User login - Administrator, user name -  Administrator."),
              std::string::npos)
        << session;
    EXPECT_NE(session.find("software-version: 3.1.7."), std::string::npos);
}

TEST_F(VROUserTest, JournalErrorIsLoggedAndRollsBackOnlyItsOwnTransaction) {
    auto user = NewUser(path);
    // With the table gone, every journal insert fails.
    ASSERT_TRUE(user->Database->ExecSQL("DROP TABLE JOURNAL"));
    user->WriteJournalRecord(0, 0); // does not raise
    // The failed write's own transaction is rolled back, so none is left open.
    EXPECT_FALSE(user->Database->InTransaction());
    const auto log = DefaultLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("L1 An error occured in TVROUser.WriteJournalRecord. Message: ", 0),
              0u)
        << log.back();

    user->Database->StartTransaction();
    user->WriteJournalRecord(0, 0);
    EXPECT_TRUE(user->Database->InTransaction()); // the caller's, left to the caller
    user->Database->Rollback();
}

TEST_F(VROUserTest, NegativeFormIdLocksAndUnlocksWithoutTouchingTheDatabase) {
    auto user = NewUser(path);
    const int before = CountRows("SELECT COUNT(*) FROM LOCKINFO");
    user->LockHolderText = "unchanged";
    // A negative form id returns true without writing LOCKINFO, opening a transaction or changing
    // LockHolderText.
    EXPECT_TRUE(user->LockForm(-1, 2));
    EXPECT_TRUE(user->UnlockForm(-1));
    EXPECT_EQ(user->LockHolderText, "unchanged");
    EXPECT_FALSE(user->Database->InTransaction());
    EXPECT_EQ(CountRows("SELECT COUNT(*) FROM LOCKINFO"), before);
    // Even without a database.
    TVROUser bare(&host);
    // This session has no Database at all.
    EXPECT_TRUE(bare.LockForm(-1, 0));
    EXPECT_TRUE(bare.UnlockForm(-1));
}

TEST_F(VROUserTest, LockHeldByOneSessionIsRefusedToAnotherWithItsHolder) {
    auto a = NewUser(path);
    auto b = NewUser(path);
    a->LoadUser(10001);
    a->IPAddress = "10.0.0.5";

    EXPECT_TRUE(b->IsFormFree(7));
    // Writes and commits a LOCKINFO row with ID_LOCKINFO 7, LI_NAME 'FORMS' and LI_ATTR
    // "OpType=2\r\n" followed by the holder's user info.
    ASSERT_TRUE(a->LockForm(7, 2));
    EXPECT_FALSE(a->Database->InTransaction());
    // The locking session records its own info as the holder.
    EXPECT_EQ(a->LockHolderText, a->GetUserInfo());
    {
        auto other = ConnectTestDatabase(path);
        auto q = other->NewQuery();
        q->SetSQL("SELECT LI_ATTR FROM LOCKINFO WHERE ID_LOCKINFO = 7 AND LI_NAME = 'FORMS'");
        q->Open();
        ASSERT_FALSE(q->Eof());
        EXPECT_EQ(q->FieldByName("LI_ATTR").AsString(), "OpType=2\r\n" + a->GetUserInfo());
    }

    // A failed check fills LockHolderText from the holder's stored info.
    EXPECT_FALSE(b->IsFormFree(7));
    // The holder's first line (session number and configuration file) is dropped.
    const std::string info = a->GetUserInfo();
    // find returns the first CRLF and +2 skips it; for "a\r\nb" the holder part is "b".
    const std::string holder = info.substr(info.find("\r\n") + 2);
    EXPECT_EQ(b->LockHolderText.find(holder), 0u) << b->LockHolderText;
    // The refused attempt also leaves no transaction open in b.
    EXPECT_FALSE(b->LockForm(7, 1));
    EXPECT_FALSE(b->Database->InTransaction());

    // Re-reads the holder, so LockHolderText is current before the message is built.
    EXPECT_FALSE(b->IsFormFree(7));
    b->Output.Clear();
    b->ShowFormLockedMessage(false);
    // The holder text is trimmed and placed between the two locked-message sentences.
    const std::string expected = "The requested document/form is locked by another user " +
                                 Trim(b->LockHolderText) + ". Please, try opening it later.";
    EXPECT_EQ(OutputOf(*b),
              (std::vector<Item>{{"Client._ShowMessage", {"Warning", expected, "0", "&OK", ""}}}));

    b->Output.Clear();
    // With this error text, the holder part of the message comes out empty.
    b->LockHolderText = "Dynamic SQL Error\r\nSQL error code = -901";
    // true swaps "Please, try opening it later." for the read-only sentence.
    b->ShowFormLockedMessage(true);
    EXPECT_EQ(OutputOf(*b),
              (std::vector<Item>{{"Client._ShowMessage",
                                  {"Warning",
                                   "The requested document/form is locked by another user . The "
                                   "form is opened read-only.",
                                   "0", "&OK", ""}}}));

    // Once a releases the form, b can take it, and a then sees it as held.
    EXPECT_TRUE(a->UnlockForm(7));
    EXPECT_TRUE(b->IsFormFree(7));
    EXPECT_TRUE(b->LockForm(7, 1));
    EXPECT_FALSE(a->IsFormFree(7));
}

TEST_F(VROUserTest, LockMessageTakesTranslationsAndSurvivesBadDirectives) {
    // Gives German texts only for language id 3 and these keys. "%d" with the argument "Anna"
    // prints Anna, the second "%s" has no argument and prints nothing, the Locked.3 text gets no
    // argument and "%%" prints "%", so the result is "Gesperrt von Anna (). Später %.".
    dicts.OnTranslateKey = [](const std::string& key, const std::string& def, int,
                              int toId) -> std::string {
        if (toId != 3)
            return def;
        if (key == "SRC.DL3DB.ShowMessage.Locked.1")
            return "Gesperrt von %d (%s).";
        if (key == "SRC.DL3DB.ShowMessage.Locked.3")
            return "Später %s%%.";
        if (key == "SRC.MSG.Title.Warning")
            return "Warnung";
        return def;
    };
    TVROUser user(&host);
    // Makes 3 the toId passed to the translator.
    user.SetLanguage(3);
    // The spaces are trimmed before the text goes into the message.
    user.LockHolderText = "  Anna  ";
    user.ShowFormLockedMessage(false);
    EXPECT_EQ(
        OutputOf(user),
        (std::vector<Item>{{"Client._ShowMessage",
                            {"Warnung", "Gesperrt von Anna (). Später %.", "0", "&OK", ""}}}));
}

// Each directive takes the next argument as text, whatever its type letter, flags or width:
// "%-10.3x" with "x" gives "x". A missing argument gives empty text, "%%" gives "%", a trailing
// lone "%" still takes an argument, and with no directive the arguments are ignored.
TEST(FormatDictionaryText, DirectivesThatDoNotFitGiveReadableText) {
    struct Case {
        const char* format;
        std::vector<Variant> args;
        const char* expected;
    };
    const Case cases[] = {
        {"locked by %s.", {Variant(std::string("Anna"))}, "locked by Anna."},
        {"locked by %d.", {Variant(std::string("Anna"))}, "locked by Anna."},
        {"by %s and %s.", {Variant(std::string("Anna"))}, "by Anna and ."},
        {"no directive", {Variant(std::string("Anna"))}, "no directive"},
        {"100%% %s", {Variant(std::string("x"))}, "100% x"},
        {"%-10.3x!", {Variant(std::string("x"))}, "x!"},
        {"ends with %", {Variant(std::string("x"))}, "ends with x"},
        {"%s", {}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDictionaryText(c.format, c.args), c.expected) << c.format;
}

TEST_F(VROUserTest, GroupLinksKeepTheCallersTransaction) {
    auto user = NewUser(path);
    ASSERT_TRUE(
        user->Database->ExecSQL("INSERT INTO EUSERS (UID, UNAME, UTYPE) VALUES (60101, 'g1', 20)"));
    ASSERT_TRUE(
        user->Database->ExecSQL("INSERT INTO EUSERS (UID, UNAME, UTYPE) VALUES (60102, 'g2', 20)"));
    // Counts committed links only, since CountRows reads through another connection.
    const auto linksOf = [&](int uid) {
        return CountRows("SELECT COUNT(*) FROM UINHERIT WHERE UID = " + std::to_string(uid));
    };

    // Own transaction: committed at once.
    user->InsertUInherit(70001, 60101);
    user->InsertUInherit(70001, 60102);
    EXPECT_EQ(linksOf(70001), 2);
    EXPECT_FALSE(user->Database->InTransaction());

    // The caller's transaction: nothing committed until the caller commits.
    user->Database->StartTransaction();
    user->CopyGroupLinks(70001, 70002);
    EXPECT_TRUE(user->Database->InTransaction());
    EXPECT_EQ(linksOf(70002), 0);
    user->Database->Commit();
    EXPECT_EQ(linksOf(70002), 2);

    // A failing insert (the link exists) is logged and swallowed; the caller's transaction
    // stays open with its earlier work.
    user->Database->StartTransaction();
    user->InsertUInherit(70003, 60101);
    user->CopyGroupLinks(70001, 70002);
    EXPECT_TRUE(user->Database->InTransaction());
    user->Database->Commit();
    EXPECT_EQ(linksOf(70003), 1);
    const auto log = DefaultLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("L1 An error occured in TVROUser.CopyGroupLinks. Message: ", 0), 0u)
        << log.back();

    user->InsertUInherit(70001, 60101); // own transaction, fails, rolled back
    EXPECT_FALSE(user->Database->InTransaction());
    EXPECT_EQ(DefaultLog().back().rfind("L1 An error occured in TVROUser.InsertUInherit.", 0), 0u);
}

// Registers production and demo as the two aliases, and the destructor restores the earlier
// aliases so other tests see them unchanged.
class SelectDatabaseTest : public AppSessionTest {
protected:
    SelectDatabaseTest() {
        saved = DatabaseAliases();
        SetDatabaseAliases({production, demo});
        // The demonstration database has user and folder management on.
        auto d = ConnectTestDatabase(demo);
        // Only the demonstration database has both managers on; the cases expect a switch to demo
        // to set both options true and a switch to production to set them false.
        d->SetUserManagerEnabled(true);
        d->SetFolderManagerEnabled(true);
    }
    ~SelectDatabaseTest() override { SetDatabaseAliases(saved); }

    std::string production = NewDatabase("prod.fdb");
    std::string demo = NewDatabase("demo.fdb");
    // Not an alias, so selecting from it keeps its path.
    std::string third = NewDatabase("third.fdb");
    TDatabaseAliases saved;
};

TEST_F(SelectDatabaseTest, OnlyProductionAndDemoSwitchAndAnOpenConnectionReconnects) {
    struct Case {
        const char* what;
        std::string from;
        bool open;
        bool demo;
        std::string to;
        bool connected;
        std::optional<bool> management; // nullopt: the options keep their values
    };
    const Case cases[] = {
        {"production to demo", production, true, true, demo, true, true},
        {"demo to production", demo, true, false, production, true, false},
        {"demo to demo", demo, true, true, demo, true, std::nullopt},
        {"production to production", production, true, false, production, true, std::nullopt},
        {"third alias to demo", third, true, true, third, true, std::nullopt},
        {"third alias to production", third, true, false, third, true, std::nullopt},
        {"closed, production to demo", production, false, true, demo, false, std::nullopt},
        {"closed, demo to demo", demo, false, true, demo, false, std::nullopt},
    };
    for (const auto& c : cases) {
        TLocalDataSet db(TestLogin());
        db.DatabasePath = c.from;
        if (c.open) {
            ASSERT_TRUE(db.Connect()) << c.what;
        }
        const TFbAttachment* attachment = db.Attachment();
        TUserOptions options(nullptr);
        // Options start as the opposite of the expected value, so a switch that sets them is
        // visible; for nullopt, value_or(true) makes them start false.
        options.UserManagement = !c.management.value_or(true);
        options.FolderManager = options.UserManagement;
        const bool before = options.UserManagement;

        // An open dataset moves between the two aliases and reconnects; a closed one takes the new
        // path but stays closed.
        SelectDatabase(db, c.demo, options);
        EXPECT_EQ(db.DatabasePath, c.to) << c.what;
        EXPECT_EQ(db.Connected(), c.connected) << c.what;
        if (c.management) {
            EXPECT_EQ(options.UserManagement, *c.management) << c.what;
            EXPECT_EQ(options.FolderManager, *c.management) << c.what;
        } else {
            EXPECT_EQ(options.UserManagement, before) << c.what;
            // The same attachment shows that selecting the current database did not reconnect.
            if (c.open && c.to == c.from) {
                EXPECT_EQ(db.Attachment(), attachment) << c.what << ": connection kept";
            }
        }
    }
}

TEST_F(SelectDatabaseTest, AliasesResolvedIntoTheDataFolderSwitchInTheirResolvedForm) {
    const std::string p = MakeTestDatabase(root, "data/p.fdb");
    const std::string d = MakeTestDatabase(root, "data/d.fdb");
    SetDatabaseAliases({"p.fdb", "d.fdb"});
    // The alias resolves to the full path of p, and SelectDatabase has to compare the dataset's
    // path with this resolved form.
    ASSERT_EQ(ResolveDataPath("p.fdb", "eVAM.fdb"), p);
    TLocalDataSet db(TestLogin());
    db.DatabasePath = p;
    ASSERT_TRUE(db.Connect());
    TUserOptions options(nullptr);
    SelectDatabase(db, true, options);
    EXPECT_EQ(db.DatabasePath, d);
    EXPECT_TRUE(db.Connected());
    SelectDatabase(db, false, options);
    EXPECT_EQ(db.DatabasePath, p);
    EXPECT_TRUE(db.Connected());
    // Case counts: a path differing in case is a third database.
    db.Disconnect();
    // Path comparison is case-sensitive, so "DATA/p.fdb" matches neither alias and stays as it is.
    db.DatabasePath = root.File("DATA/p.fdb");
    SelectDatabase(db, true, options);
    EXPECT_EQ(db.DatabasePath, root.File("DATA/p.fdb"));
}

} // namespace
} // namespace eqir::test

namespace eqir::test {
namespace {

// Over the client wire format, ModalResult "1" and "0" give the success and failure boxes, and an
// array value arrives as its fields joined by "<|>", ending with an empty field.
TEST_F(VROUserTest, ScriptedClientGetsTheExportBoxOverTheWire) {
    TVROUser user(&host);
    user.IsLoggedIn = true;
    TScriptedClient client(user);
    client.Send("ExportXmlToFileComplete", {{"ModalResult", "1"}});
    client.Send("ExportXmlToFileComplete", {{"ModalResult", "0"}});
    ASSERT_EQ(client.MessageBoxes().size(), 2u);
    EXPECT_EQ(client.MessageBoxes()[0].Name, "Client._ShowMessage");
    EXPECT_EQ(client.MessageBoxes()[0].Value, "Information<|>Export complete<|>0<|>&OK<|>");
    EXPECT_EQ(client.MessageBoxes()[1].Value,
              "Information<|>Export failed. Disk full or write-protected.<|>0<|>&OK<|>");
}

} // namespace
} // namespace eqir::test
