/*
 * Drives the package importer TUpdate against a temporary test database: language dictionaries,
 * fee schedules, structure sections and code-table maintenance files, plus the update lock, the
 * package comment and the checks that refuse stored statements. The UpdateTest fixture binds named
 * user handlers on a scripted session so that each progress-form event reaches the matching
 * importer member, and test::RunFormGauge plays the form loop while recording events, captions,
 * progress values and the final callback. An import ends by calling back "case_InsertUpdate",
 * which the fixture counts in nextSteps. Tests then compare rows read through Rows and lines in
 * the host's server log. Derived fixtures first seed fees, offices and tables, or whole code
 * tables with their statements and columns.
 */
#include "data/update.h"

#include "data/field_stream.h"
#include "data/fq_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "data/view_definition.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "multilang/language_table.h"
#include "platform/sysutils.h"
#include "platform/value_stream.h"
#include "server/session/server_user.h"
#include "support/database/test_database.h"
#include "support/database/update_files.h"
#include "support/form_gauge_runner.h"
#include "support/run_program.h"
#include "support/scripted_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace eqir {
namespace {

using Strings = std::vector<std::string>;

using test::FeeFile;
using test::FeeRecord;
using test::WriteHeader;
using test::WriteValue;

// Builds a language file in memory: the shared header carrying `version`, then the English words,
// then their translations, as two string lists in that order. Entry i of one list pairs with entry
// i of the other, so the tests pass lists of equal length.
std::string DicFile(int version, const Strings& english, const Strings& translations) {
    TValueWriter w;
    WriteHeader(w, version);
    // `a` collects the English words and `b` the translations; each goes out as one string list.
    TStringList a, b;
    for (const auto& s : english)
        a.Add(s);
    for (const auto& s : translations)
        b.Add(s);
    WriteStringList(w, a);
    WriteStringList(w, b);
    // The accumulated bytes become the file content that the tests write to disk.
    return w.Release();
}

// Fixture for the importer tests. `root` plays the program's home and `dir` holds the test
// database and the input files. The session's handlers stand in for the update screen and for the
// controller's next step.
class UpdateTest : public ::testing::Test {
protected:
    // The bin, log and data/temp folders are created under root before the program path is pointed
    // there, so the importer finds its home laid out. The language test later expects its file to
    // have been copied into that home.
    UpdateTest() {
        root.Write("bin/.keep", "");
        root.Write("log/.keep", "");
        root.Write("data/temp/.keep", "");
        // Points the program's own path into root; the language import copies its file beside it
        // (see the de.dic comparison below).
        OverrideProgramPath(root.File("bin/eqir3-server"));
        DefaultLogger().SetFileName(root.File("log/default.log"));
        // The lock test expects the importer's lock connection to carry this label with "L"
        // appended, so "S1" becomes "S1L".
        db->Label = "S1";
        // The dictionary is built over db for the maintenance date 2024-06-01. CodeTableImportTest
        // rebuilds both it and the importer after seeding its tables.
        dictionary = std::make_unique<TFQDataBase>(EncodeDate(2024, 6, 1), db.get());
        update = std::make_unique<TUpdate>(db.get(), dictionary.get());
        session = std::make_unique<TServerUser>(&host);
        // The session is marked as logged in before the scripted client is built over it.
        session->IsLoggedIn = true;
        client = std::make_unique<test::TScriptedClient>(*session);
        // The update screen: forwards its events to the session's importer.
        const std::pair<const char*, void (TUpdate::*)(TServerUser&)> events[] = {
            {"OnProgress_DicLoad", &TUpdate::OnProgress_DicLoad},
            {"OnMaxValue_DicLoad", &TUpdate::OnMaxValue_DicLoad},
            {"OnProgress_DicSave", &TUpdate::OnProgress_DicSave},
            {"OnMaxValue_DicSave", &TUpdate::OnMaxValue_DicSave},
            {"OnProgress_FeeImp", &TUpdate::OnProgress_FeeImp},
            {"OnMaxValue_FeeImp", &TUpdate::OnMaxValue_FeeImp},
            {"ModalResult_FeeImp", &TUpdate::ModalResult_FeeImp},
            {"OnProgress_Table", &TUpdate::OnProgress_Table},
            {"OnMaxValue_Table", &TUpdate::OnMaxValue_Table},
            {"case_Mainten", &TUpdate::NextMaintenTable},
            {"OnProgress_Structure", &TUpdate::OnProgress_Structure},
            {"OnMaxValue_Structure", &TUpdate::OnMaxValue_Structure},
            {"case_Structure", &TUpdate::NextStructureTable},
        };
        // A lambda cannot capture a structured binding in C++17, so `op` is copied through an
        // init-capture. `update` is read at call time through `this`, so a fixture that replaces
        // the importer (as CodeTableImportTest does) still has events reach the new one.
        for (const auto& [name, op] : events)
            session->SetUserHandler(name,
                                    [this, op = op](TServerUser& u) { (update.get()->*op)(u); });
        // "Lang" arrives as text and is narrowed to one byte, so a value above 255 would wrap
        // around.
        session->SetUserHandler("StartDic", [this](TServerUser& u) {
            update->UpdateDic(u, u.GetInputStr("File"),
                              static_cast<std::uint8_t>(u.GetInputInt("Lang")));
        });
        // The caption text given here is exactly what run.Captions later holds for fee imports.
        session->SetUserHandler("StartFees", [this](TServerUser& u) {
            update->ImportFees(u, u.GetInputStr("File"), "Fees ...");
        });
        // "Structure " is a prefix: the form caption becomes it followed by the section name, e.g.
        // "Structure LOCALIZE".
        session->SetUserHandler("StartStructure", [this](TServerUser& u) {
            update->UpdateStructure(u, u.GetInputStr("File"), "Structure ");
        });
        // "Tables " is likewise followed by each table's name, giving "Tables Country", "Tables
        // CtryCur" and so on.
        session->SetUserHandler("StartMainten", [this](TServerUser& u) {
            update->UpdateMainten(u, u.GetInputStr("File"), "Tables ");
        });
        // The controller's next step.
        session->SetUserHandler("case_InsertUpdate", [this](TServerUser&) { ++nextSteps; });
    }
    // The importer is released first, then the client before the session it drives. The program
    // path override is then cleared so that it does not outlive the temporary root. Without these
    // resets the members would be destroyed in reverse order of declaration, which would put the
    // client and session before the importer.
    ~UpdateTest() override {
        update.reset();
        client.reset();
        session.reset();
        OverrideProgramPath({});
    }

    // Sends one start command with the file and language and plays a single progress form to its
    // callback. Section callbacks are not followed, so this suits the dictionary and fee imports,
    // which run in one form.
    test::TGaugeRun Run(const std::string& start, const std::string& file, int lang = 0) {
        return test::RunFormGauge(
            *client, client->Send(start, {{"File", file}, {"Lang", std::to_string(lang)}}));
    }
    /// Runs the progress form and follows the callbacks to the next section of the same file.
    test::TGaugeRun RunFile(const std::string& start, const std::string& file) {
        // Gathers events, captions and progress from every form played for the file. Cancelled
        // stays true once any form reports it.
        test::TGaugeRun all;
        auto output = client->Send(start, {{"File", file}});
        // Each pass plays one form to its callback. A structure or maintenance callback is
        // recorded as an event and sent back, which yields the next section's form. Any other
        // callback ends the loop.
        for (;;) {
            const test::TGaugeRun run = test::RunFormGauge(*client, output);
            all.Events.insert(all.Events.end(), run.Events.begin(), run.Events.end());
            all.Captions.insert(all.Captions.end(), run.Captions.begin(), run.Captions.end());
            all.Progress.insert(all.Progress.end(), run.Progress.begin(), run.Progress.end());
            all.Cancelled = all.Cancelled || run.Cancelled;
            all.Callback = run.Callback;
            // Sending the controller's step through the session runs its handler, which is how
            // nextSteps counts the end of an import.
            if (run.Callback == "case_InsertUpdate")
                client->Send(run.Callback);
            // Only the two section callbacks continue the loop; "case_InsertUpdate" and any other
            // callback return the gathered run.
            if (run.Callback != "case_Structure" && run.Callback != "case_Mainten")
                return all;
            all.Events.push_back(run.Callback);
            output = client->Send(run.Callback);
        }
    }
    /// Imports a bad file (`content` named `name`; no file at all unless `exists`) by `start`
    /// from controller step `step`: the controller is called back once, `logged` (when given)
    /// stands in the log and no transaction stays open.
    test::TGaugeRun RunBadFile(const std::string& start, const std::string& name,
                               const std::string& content, bool exists, int step,
                               const char* logged) {
        // When `exists` is false only the path is formed and nothing is written, so the importer
        // meets a file that is not there.
        const std::string path = exists ? dir.Write(name, content) : dir.File(name);
        // The step is set beforehand so that callers can tell whether the importer advanced it
        // (structure, to step 5) or left it for the controller (maintenance, still step 7).
        update->Step = step;
        // Reset so that the check below proves exactly one call of the controller's step for this
        // file alone.
        nextSteps = 0;
        const test::TGaugeRun run = RunFile(start, path);
        EXPECT_EQ(run.Callback, "case_InsertUpdate");
        EXPECT_EQ(nextSteps, 1);
        if (logged) {
            EXPECT_TRUE(ServerLogHas(logged));
        }
        // A bad file must leave no transaction open, whichever way it failed.
        EXPECT_FALSE(db->InTransaction());
        return run;
    }
    // Returns one string per row with the fields joined by "|". A null field reads as empty text,
    // so a row with a null last column looks like "7|EP|European office|0|".
    Strings Rows(const std::string& sql) {
        auto q = db->NewQuery();
        q->SetSQL(sql);
        q->Open();
        Strings out;
        for (; !q->Eof(); q->Next()) {
            std::string row;
            for (int i = 0; i < q->FieldCount(); ++i)
                row += (i ? "|" : "") + q->Fields(i).AsString();
            out.push_back(row);
        }
        return out;
    }
    // Plain substring search over every line the host has logged, so callers may pass just the
    // start of a message.
    bool ServerLogHas(const std::string& text) const {
        for (const auto& line : host.ServerLog())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Members are constructed in declaration order. `dir` must come before `db`, whose initializer
    // creates the test database inside it.
    test::TempDir root;
    test::TempDir dir;
    // The test database is created in `dir` and connected once per test, so each test starts from
    // freshly made tables.
    std::unique_ptr<TLocalDataSet> db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    std::unique_ptr<TFQDataBase> dictionary;
    std::unique_ptr<TUpdate> update;
    // `host` is declared before `session`, which is constructed over its address in the fixture's
    // constructor.
    test::TScriptedHost host;
    std::unique_ptr<TServerUser> session;
    std::unique_ptr<test::TScriptedClient> client;
    // Incremented by the "case_InsertUpdate" handler; RunBadFile resets it before each file.
    int nextSteps = 0;
};

// The zip comment must begin with PackageSignature. The maintenance ID is the text after
// "MaintenanceID=" up to the next space, or empty when absent. Any other comment, a bare prefix of
// the signature, or no comment at all throws EImportException.
TEST_F(UpdateTest, PackageCommentSignatureAndMaintenanceID) {
    struct Case {
        std::string comment;
        const char* id;
        bool refused;
    };
    const std::string sig(PackageSignature);
    // Worked cases: "MaintenanceID=A1 and more text" yields "A1" because the ID stops at the
    // space. The marker glued to the signature with nothing after it is still accepted, with an
    // empty ID.
    const Case cases[] = {
        {sig, "", false},
        {sig + " MaintenanceID=2024-07", "2024-07", false},
        {sig + " MaintenanceID=A1 and more text", "A1", false},
        {sig + "MaintenanceID=", "", false},
        {"Someone else's package MaintenanceID=X", "", true},
        {sig.substr(0, 14), "", true},
        {"", "", true},
    };
    // The same one-file content goes into every archive; only the comment differs between cases.
    root.Write("content.txt", "x");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        // A fresh archive name per case keeps an earlier case's comment from carrying over.
        const std::string zip = root.File("p" + std::to_string(n++) + ".zip");
        // -j stores the file without its folder path; the archive content itself plays no part in
        // the check.
        ASSERT_EQ(test::RunProgram({"zip", "-q", "-j", zip, root.File("content.txt")}), 0);
        // The empty-comment case leaves the archive with no comment at all.
        if (!c.comment.empty()) {
            root.Write("comment.txt", c.comment + "\n");
            // zip -z reads the new comment from standard input, so the comment goes in through a
            // shell redirection from the written file.
            ASSERT_EQ(
                test::RunProgram(
                    {"sh", "-c", "zip -q -z '" + zip + "' < '" + root.File("comment.txt") + "'"}),
                0);
        }
        // Starting from "stale" shows that the ID is always overwritten: even refused packages
        // leave it empty.
        std::string id = "stale";
        try {
            TUpdate::GetMaintenanceID(zip, id);
            EXPECT_FALSE(c.refused);
        } catch (const EImportException& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(std::string(e.what()), "Zip signature is incorrect!");
        }
        EXPECT_EQ(id, c.id);
    }
}

// The lock lives on a connection of its own, opened by AcquireLock and kept in LockConnection. A
// second importer over the same database is refused while the first holds it and gets no
// connection. After ReleaseLock the roles can swap, and the first importer is then refused in
// turn.
TEST_F(UpdateTest, TheLockIsRefusedWhileAnotherConnectionHoldsIt) {
    TUpdate other(db.get(), dictionary.get());
    ASSERT_TRUE(update->AcquireLock());
    ASSERT_NE(update->LockConnection, nullptr);
    EXPECT_EQ(update->LockConnection->Label, "S1L");
    EXPECT_FALSE(other.AcquireLock());
    EXPECT_EQ(other.LockConnection, nullptr);
    update->ReleaseLock();
    EXPECT_EQ(update->LockConnection, nullptr);
    EXPECT_TRUE(other.AcquireLock());
    EXPECT_FALSE(update->AcquireLock());
}

TEST_F(UpdateTest, ShowCommentsSendsTheTextOrNothing) {
    root.Write("comments.txt", "line 1\nline 2\n");
    // Registered here only, since no other test shows comments.
    session->SetUserHandler(
        "Show", [this](TServerUser& u) { update->ShowComments(u, u.GetInputStr("File")); });
    struct Case {
        const char* file;
        const char* text;
    };
    // The second case names a file that was never written.
    for (const Case& c : {Case{"comments.txt", "line 1\r\nline 2\r\n"}, Case{"none.txt", ""}}) {
        SCOPED_TRACE(c.file);
        const auto out = client->Send("Show", {{"File", root.File(c.file)}});
        EXPECT_EQ(out, (std::vector<test::TOutputItem>{{"FormGauge.Memo.LinesString", c.text},
                                                       {"FormGauge.Comentarios.Caption", c.text}}));
    }
}

// Language 2 holds the English words and language 3 the translations being loaded. "Apple" and
// "Cherry" match existing pairs and take new translations. "Pear" matches the stored "Pear "
// despite its trailing space, keeps that stored spelling, and gains "Birne" beside the untouched
// language-4 row. "Plum" is new and takes index 11, the generator's next value after 10, for both
// of its rows.
TEST_F(UpdateTest, LanguageFileUpdatesPairsAddsTranslationsAndNewWords) {
    for (const char* row : {
             "INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (2, 1, 'Apple')",
             "INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (3, 1, 'Apfel')",
             "INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (2, 2, 'Pear ')",
             "INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (4, 2, 'Grusha')",
             "INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (2, 5, 'Cherry')",
             "INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (3, 5, 'Kirsche')",
             "SET GENERATOR GEN_DIC TO 10",
         })
        ASSERT_TRUE(db->ExecSQL(row)) << row;
    const std::string file =
        dir.Write("de.dic", DicFile(3, {"Apple", "Pear", "Plum", "Cherry"},
                                    {"Apfel2", "Birne", "Pflaume", "Kirsche2"}));
    // After a successful load the importer advances Step from 2 to 3 before calling the
    // controller.
    update->Step = 2;
    // Only the rows of languages 2 and 3 are loaded, which makes five rows: three English and two
    // German. The language-4 row is neither read nor changed.
    const test::TGaugeRun run = Run("StartDic", file, 3);

    // The captions use the language's name without its last character.
    std::string name(LanguageNames[3]);
    name.pop_back();
    EXPECT_EQ(run.Captions, (Strings{"Loading " + name + " Language ...  ",
                                     "Updating " + name + " Language ...  "}));
    EXPECT_EQ(run.Callback, "case_InsertUpdate");
    EXPECT_EQ(update->Step, 3);
    EXPECT_FALSE(run.Cancelled);
    // Five rows loaded one per event, then four words saved one per event.
    EXPECT_EQ(run.Events, (Strings{"OnProgress_DicLoad", "OnProgress_DicLoad", "OnProgress_DicLoad",
                                   "OnProgress_DicLoad", "OnProgress_DicLoad", "OnMaxValue_DicLoad",
                                   "OnProgress_DicSave", "OnProgress_DicSave", "OnProgress_DicSave",
                                   "OnProgress_DicSave", "OnMaxValue_DicSave"}));
    EXPECT_EQ(Rows("SELECT DLANG, DIND, DWORD FROM DIC ORDER BY DIND, DLANG"),
              (Strings{"2|1|Apple", "3|1|Apfel2", "2|2|Pear ", "3|2|Birne", "4|2|Grusha",
                       "2|5|Cherry", "3|5|Kirsche2", "2|11|Plum", "3|11|Pflaume"}));
    EXPECT_FALSE(db->InTransaction());
    // The input file ends up copied into root, the program's home.
    EXPECT_EQ(root.Read("de.dic"), dir.Read("de.dic")); // copied into the program's home
}

// The whole save runs in one transaction. When the oversized word fails to store, the changed pair
// "Apfel"→"Apfel2" and the rows already written for "Plum" are rolled back with it. The form
// reports Cancelled, a message is logged and the table matches its earlier snapshot.
TEST_F(UpdateTest, ALanguageUpdateFailingHalfWayChangesNothing) {
    for (const char* row : {
             "INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (2, 1, 'Apple')",
             "INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (3, 1, 'Apfel')",
             "SET GENERATOR GEN_DIC TO 10",
         })
        ASSERT_TRUE(db->ExecSQL(row)) << row;
    // Snapshot taken before the import to compare against afterwards.
    const Strings before = Rows("SELECT DLANG, DIND, DWORD FROM DIC ORDER BY DIND, DLANG");
    // The first new word saves; the second is longer than its column, so its save fails
    // after the first one's rows and a changed pair are written.
    const std::string file = dir.Write(
        "de.dic", DicFile(3, {"Apple", "Plum", std::string(4001, 'w'), "Cherry"},
                          {"Apfel2", "Pflaume", "Lang", "Kirsche"}));
    update->Step = 2;
    const test::TGaugeRun run = Run("StartDic", file, 3);
    EXPECT_TRUE(run.Cancelled);
    EXPECT_EQ(run.Callback, "case_InsertUpdate");
    EXPECT_TRUE(ServerLogHas("An update package failed while storing a dictionary: "));
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(Rows("SELECT DLANG, DIND, DWORD FROM DIC ORDER BY DIND, DLANG"), before);
}

// The only stored group has index 0. It is still matched and updated in place: its translation
// becomes "Nix" and no new index is drawn, so a zero index does not mean "no group".
TEST_F(UpdateTest, TheLastGroupIsKeptAlsoWithIndexZero) {
    ASSERT_TRUE(db->ExecSQL("INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (2, 0, 'Zero')"));
    ASSERT_TRUE(db->ExecSQL("INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (3, 0, 'Null')"));
    const std::string file = dir.Write("de.dic", DicFile(3, {"Zero"}, {"Nix"}));
    const test::TGaugeRun run = Run("StartDic", file, 3);
    EXPECT_EQ(run.Callback, "case_InsertUpdate");
    EXPECT_EQ(Rows("SELECT DLANG, DIND, DWORD FROM DIC ORDER BY DIND, DLANG"),
              (Strings{"2|0|Zero", "3|0|Nix"}));
}

// Each bad file ends the step at once. No progress event fires, Step goes from 4 to 5, the
// controller is called back, and the single seeded row is all the table still holds. Only the
// too-old and truncated files leave a log line to check.
TEST_F(UpdateTest, BadLanguageFilesEndTheStepAndChangeNothing) {
    ASSERT_TRUE(db->ExecSQL("INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (2, 1, 'Apple')"));
    std::string truncated = DicFile(3, {"Apple"}, {"Apfel"});
    // Dropping the last 4 bytes cuts into the last list, so reading stops partway through the
    // file.
    truncated.resize(truncated.size() - 4);
    struct Case {
        const char* name;
        std::string content;
        bool exists;
        const char* logged;
    };
    const Case cases[] = {
        {"missing", "", false, nullptr},
        {"version 2", DicFile(2, {"Apple"}, {"Apfel"}), true, "too old"},
        {"truncated", truncated, true, "An update package failed while updating a dictionary: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.exists ? dir.Write("x.dic", c.content) : dir.File("missing.dic");
        update->Step = 4;
        const test::TGaugeRun run = Run("StartDic", file, 3);
        EXPECT_TRUE(run.Events.empty());
        EXPECT_EQ(run.Callback, "case_InsertUpdate");
        EXPECT_EQ(update->Step, 5);
        if (c.logged) {
            EXPECT_TRUE(ServerLogHas(c.logged));
        }
        EXPECT_FALSE(db->InTransaction());
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM DIC"), (Strings{"1"}));
    }
}

// Each listed generator is raised to the highest key of its table, and one already above that is
// left alone (GEN_TABLEITEM keeps 2500 over key 2000). For LOCALIZE only the row without a parent
// counts, so the value is 1040 rather than 1900. The generators of the empty tables read 1000
// after the call.
TEST_F(UpdateTest, FixGeneratorsLiftsEachGeneratorToItsHighestKey) {
    for (const char* row : {
             "INSERT INTO LOCALIZE (ID_LOCALIZE, ID_PARENT) VALUES (1040, NULL)",
             "INSERT INTO LOCALIZE (ID_LOCALIZE, ID_PARENT) VALUES (1900, 1040)", // not counted
             "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME) VALUES (1077, 'T')",
             "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME) VALUES (2000, 1077)",
             "SET GENERATOR GEN_TABLEITEM TO 2500", // above its highest key: kept
         })
        ASSERT_TRUE(db->ExecSQL(row)) << row;
    // Runs directly on the connection, outside any import.
    FixGenerators(*db);
    struct Case {
        const char* generator;
        const char* value;
    };
    const Case cases[] = {{"GEN_LOCALIZE", "1040"},  {"GEN_TABLENAME3", "1077"},
                          {"GEN_RELATITEM", "1000"}, {"GEN_TABLECOLUMN", "1000"},
                          {"GEN_TABLEITEM", "2500"}, {"GEN_QUERYSTATEMENT", "1000"}};
    for (const Case& c : cases)
        EXPECT_EQ(Rows(std::string("SELECT GEN_ID(") + c.generator + ", 0) FROM RDB$DATABASE"),
                  (Strings{c.value}))
            << c.generator;
}

// LocalTableID finds a table by its short name. CheckOffice needs a LOCALIZE row with that code,
// of type '0', carrying the given id. ResolveTableID walks to the table that owns the items: an
// item table resolves to itself, an alias follows ID_RELATNAME, and a relation follows its
// column's ID_TABLENAME2 and then continues from there. Unknown tables or columns give -1.
TEST_F(UpdateTest, LocalIdsOfTablesAndOffices) {
    for (const char* row : {
             "INSERT INTO LOCALIZE (ID_LOCALIZE, LO_CODE, LO_TYPE) VALUES (7, 'EP', '0')",
             "INSERT INTO LOCALIZE (ID_LOCALIZE, LO_CODE, LO_TYPE) VALUES (8, 'FORM', '1')",
             "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (101, "
             "'Country', '2020-01-01', '2100-01-01')",
             "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, ID_RELATNAME, DATEB, DATEE) "
             "VALUES (102, 'CtryAlias', 101, '2020-01-01', '2100-01-01')",
             "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, TNTYPE, DATEB, DATEE) VALUES "
             "(103, 'CtryRel', 'R', '2020-01-01', '2100-01-01')",
             "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, FQSELECT, DATEB, DATEE) VALUES "
             "(1, 101, 'SELECT TICODE AS Code FROM TABLEITEM', '2020-01-01', '2100-01-01')",
             "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, FQSELECT, DATEB, DATEE) VALUES "
             "(2, 102, 'SELECT TICODE AS Code FROM TABLEITEM', '2020-01-01', '2100-01-01')",
             "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, FQSELECT, DATEB, DATEE) VALUES "
             "(3, 103, 'SELECT TICODE1 AS Country FROM RELATITEM', '2020-01-01', "
             "'2100-01-01')",
             "INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, ID_TABLENAME2, "
             "TCNAMEKEY, DATEB, DATEE) VALUES (1, 103, 'Country', 102, 'Code', '2020-01-01', "
             "'2100-01-01')",
         })
        ASSERT_TRUE(db->ExecSQL(row)) << row;
    // Built after the rows are inserted, so this dictionary includes them; the fixture's own
    // dictionary was built before them.
    TFQDataBase local(EncodeDate(2024, 6, 1), db.get());
    TUpdate importer(db.get(), &local);

    EXPECT_EQ(importer.LocalTableID("Country"), 101);
    EXPECT_EQ(importer.LocalTableID("CtryRel"), 103);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* error;
    };
    // The calls capture the importer by reference; each must throw EImportException with exactly
    // the listed text.
    const Case cases[] = {
        {"table", [&] { importer.LocalTableID("Nope"); }, "Table with code Nope doesn't exist!"},
        {"office missing", [&] { importer.CheckOffice("US", 7); },
         "Office with code US doesn't exists!"},
        {"form kind is no office", [&] { importer.CheckOffice("FORM", 8); },
         "Office with code FORM doesn't exists!"},
        {"office id", [&] { importer.CheckOffice("EP", 9); },
         "Office EP has incorrect identifier!"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Reached only when the call returned normally, which counts as a failure for that
            // case.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EImportException& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
    }
    EXPECT_NO_THROW(importer.CheckOffice("EP", 7));

    struct Resolve {
        int table;
        const char* name;
        int expected;
    };
    // Worked path: 103 with "country" reaches column Country, whose ID_TABLENAME2 is 102. Table
    // 102 is an alias of 101, giving 101. The column name matches regardless of case.
    const Resolve resolves[] = {
        {101, "Code", 101},    // an item table: itself
        {102, "Code", 101},    // a table over another one's items
        {103, "country", 101}, // a relation: its column's table, followed on
        {103, "Other", -1},    // no such column
        {999, "Code", -1},     // no such table
    };
    for (const Resolve& r : resolves)
        EXPECT_EQ(importer.ResolveTableID(r.table, r.name), r.expected) << r.table << " " << r.name;
    // Answers are cached under "table_column" with the column spelled as asked, here
    // "103_country".
    EXPECT_EQ(importer.IdCache.Values("103_country"), "101");
    // Answered from the cache from now on.
    importer.IdCache.Delete(importer.IdCache.IndexOfName("101_Code"));
    importer.IdCache.Add("101_Code=55");
    EXPECT_EQ(importer.ResolveTableID(101, "Code"), 55);
}

// Exactly five section names are accepted, compared as given: lower case, trailing spaces and
// other table names are refused. The message is "Unknown section " followed by the name, so the
// empty name leaves a trailing space.
TEST(StructureSectionTest, OnlyTheFiveSectionsAreKnown) {
    for (const char* known :
         {"LOCALIZE", "LOCALIZEFORM", "TABLENAME3", "TABLECOLUMN", "QUERYSTATEMENT"})
        EXPECT_NO_THROW(CheckStructureSection(known)) << known;
    for (const char* unknown : {"", "localize", "EUSERS", "TABLENAME3 ", "TABLEITEM"}) {
        try {
            CheckStructureSection(unknown);
            ADD_FAILURE() << unknown << ": no error";
        } catch (const EImportException& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown section " + std::string(unknown));
        }
    }
}

// Seeds schedule 1 (PCT, 2024-01-01, structure S1) with one line F1 and sets GEN_FEE to 100.
// EXPECT is used because gtest's fatal assertions cannot appear in a constructor.
class FeeImportTest : public UpdateTest {
protected:
    FeeImportTest() {
        for (const char* row : {
                 "INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (1, 'PCT', "
                 "'2024-01-01', 'S1')",
                 "INSERT INTO FDETAIL (FSCHED_ID, FCURR, FSEQNO, FSUM, FDISPLAY, FMODE) VALUES "
                 "(1, 'EUR', 'F1', 10, 1, 1)",
                 "SET GENERATOR GEN_FEE TO 100",
             })
            EXPECT_TRUE(db->ExecSQL(row)) << row;
    }
    const TDateTime jan = EncodeDate(2024, 1, 1);
    const TDateTime mar = EncodeDate(2024, 3, 1);
};

// Records join a schedule by application, date and structure. The two PCT records land on schedule
// 1: F2 is added and the existing F1 is updated to 15/3/4. The NAT records open schedule 101, the
// generator's next value after 100. Updating the existing line costs an extra call, hence five
// progress events for four records.
TEST_F(FeeImportTest, RecordsMakeSchedulesAndLinesAndUpdateExistingLinesOneCallLater) {
    const std::string file =
        dir.Write("fees.fee", FeeFile(3, {
                                             {"PCT", jan, "S1", "F2", "EUR", 20.5, 2, 0},
                                             {"PCT", jan, "S1", "F1", "EUR", 15, 3, 4},
                                             {"NAT", mar, "N", "N1", "SEK", 5, 0, 0},
                                             {"NAT", mar, "N", "N2", "SEK", 6.25, 0, 0},
                                         }));
    // Fee imports leave Step as it was; the controller moves on to the next fee file.
    update->Step = 11;
    const test::TGaugeRun run = Run("StartFees", file);
    EXPECT_EQ(run.Captions, (Strings{"Fees ..."}));
    // The existing line takes two calls; the progress moves once per record.
    EXPECT_EQ(run.Events, (Strings{"OnProgress_FeeImp", "OnProgress_FeeImp", "OnProgress_FeeImp",
                                   "OnProgress_FeeImp", "OnProgress_FeeImp", "OnMaxValue_FeeImp"}));
    EXPECT_EQ(run.Progress, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(run.Callback, "case_InsertUpdate");
    EXPECT_EQ(update->Step, 11); // the controller takes the next fee file
    // Both schedules end with FREMARK "remark", including the seeded one, which had none before.
    EXPECT_EQ(Rows("SELECT FSCHED_ID, FAPP, FSTRUCT, FREMARK FROM FEE ORDER BY FSCHED_ID"),
              (Strings{"1|PCT|S1|remark", "101|NAT|N|remark"}));
    EXPECT_EQ(Rows("SELECT FSCHED_ID, FCURR, FSEQNO, FSUM, FDISPLAY, FMODE FROM FDETAIL ORDER BY "
                   "FSCHED_ID, FSEQNO"),
              (Strings{"1|EUR|F1|15|3|4", "1|EUR|F2|20.5|2|0", "101|SEK|N1|5|0|0",
                       "101|SEK|N2|6.25|0|0"}));
    EXPECT_FALSE(db->InTransaction());
}

// Answer 3 is sent after the start command but before the form is played, so it is already set
// when the existing line F1 comes up. F1 keeps 10/1 while the new line F3 goes in. Progress then
// moves once per record with no extra call, giving 0, 1, 2.
TEST_F(FeeImportTest, AnswerNoneGivenDuringTheRunLeavesExistingLines) {
    const std::string file =
        dir.Write("fees.fee", FeeFile(3, {{"PCT", jan, "S1", "F1", "EUR", 15, 3, 4},
                                          {"PCT", jan, "S1", "F3", "EUR", 7, 3, 4}}));
    auto start = client->Send("StartFees", {{"File", file}});
    client->Send("ModalResult_FeeImp", {{"ModalResult", "3"}});
    const test::TGaugeRun run = test::RunFormGauge(*client, start);
    EXPECT_EQ(run.Callback, "case_InsertUpdate");
    EXPECT_EQ(run.Progress, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(Rows("SELECT FSEQNO, FSUM, FDISPLAY FROM FDETAIL ORDER BY FSEQNO"),
              (Strings{"F1|10|1", "F3|7|3"}));
}

// The handler stores the number in FeeAnswer and sets one flag: 0 for one, 1 for all, 3 for none.
// 2 sets none of them. The flags are cleared before each case so that only the flag that case's
// answer sets shows up.
TEST_F(FeeImportTest, ModalResultAnswers) {
    struct Case {
        const char* value;
        bool one, all, none;
    };
    for (const Case& c : {Case{"0", true, false, false}, Case{"1", false, true, false},
                          Case{"3", false, false, true}, Case{"2", false, false, false}}) {
        SCOPED_TRACE(c.value);
        update->AnswerOne = update->AnswerAll = update->AnswerNone = false;
        client->Send("ModalResult_FeeImp", {{"ModalResult", c.value}});
        EXPECT_EQ(update->FeeAnswer, std::stoi(c.value));
        EXPECT_EQ(update->AnswerOne, c.one);
        EXPECT_EQ(update->AnswerAll, c.all);
        EXPECT_EQ(update->AnswerNone, c.none);
    }
}

// A missing file, a too-old version and a bare header end quietly. A truncated record ends with
// Cancelled after part of the file was read. In every case the controller is called back, Step
// stays 11, no transaction is left open and the seeded schedule and line are the only rows.
TEST_F(FeeImportTest, MissingCorruptAndOldFilesEndWithTheCallbackAndChangeNothing) {
    std::string truncated = FeeFile(
        3, {{"NAT", mar, "N", "N1", "SEK", 5, 0, 0}, {"NAT", mar, "N", "N2", "SEK", 6, 0, 0}});
    // Cutting 10 bytes breaks the second record after the first one was read, so the rollback must
    // also undo the first record's new schedule.
    truncated.resize(truncated.size() - 10);
    struct Case {
        const char* name;
        std::string content;
        bool exists;
        bool cancelled;
    };
    const Case cases[] = {
        {"missing", "", false, false},
        {"version 2", FeeFile(2, {{"NAT", mar, "N", "N1", "SEK", 5, 0, 0}}), true, false},
        {"header only", std::string(FeeFile(3, {}).substr(0, 10)), true, false},
        {"truncated record", truncated, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.exists ? dir.Write("x.fee", c.content) : dir.File("none.fee");
        update->Step = 11;
        const test::TGaugeRun run = Run("StartFees", file);
        EXPECT_EQ(run.Callback, "case_InsertUpdate");
        EXPECT_EQ(run.Cancelled, c.cancelled);
        EXPECT_EQ(update->Step, 11);
        EXPECT_FALSE(db->InTransaction());
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM FEE"), (Strings{"1"}));
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM FDETAIL"), (Strings{"1"}));
    }
}

} // namespace
} // namespace eqir

namespace eqir {
namespace {

using Record = test::Record;

using test::MaintenFile;
using test::Section;
using test::StructureFile;

// A date value for a file cell; month and day default to the first of January.
Variant D(int year, int month = 1, int day = 1) {
    return Variant::FromDateTime(EncodeDate(year, month, day));
}
// Stands for an empty cell in the file records.
const Variant Null = Variant::Null();

// Seeds office EP (id 7), form kind FA (id 8, under office 7) and the tables Country (101) and
// Currency (120) of office 7.
class StructureImportTest : public UpdateTest {
protected:
    StructureImportTest() {
        for (const char* row : {
                 "INSERT INTO LOCALIZE (ID_LOCALIZE, LO_CODE, LO_NAME, LO_TYPE) VALUES (7, 'EP', "
                 "'Office EP', '0')",
                 "INSERT INTO LOCALIZE (ID_LOCALIZE, LO_CODE, LO_NAME, LO_TYPE, ID_PARENT) VALUES "
                 "(8, 'FA', 'Form A', '1', 7)",
                 "INSERT INTO TABLENAME3 (ID_TABLENAME, ID_LOCALIZE, TNSMALLNAME, DATEB, DATEE) "
                 "VALUES (101, 7, 'Country', '2020-01-01', '2100-01-01')",
                 "INSERT INTO TABLENAME3 (ID_TABLENAME, ID_LOCALIZE, TNSMALLNAME, DATEB, DATEE) "
                 "VALUES (120, 7, 'Currency', '2020-01-01', '2100-01-01')",
             })
            EXPECT_TRUE(db->ExecSQL(row)) << row;
    }
    // GEN_ID with step 0 reads a generator's current value without moving it; at(0) throws if the
    // query returns no row.
    std::string Generator(const char* name) {
        return Rows(std::string("SELECT GEN_ID(") + name + ", 0) FROM RDB$DATABASE").at(0);
    }
};

// Offices match by code: EP keeps id 7 and takes the new name, while the unknown column is
// ignored. US is new and keeps id 20. Tables match by short name: Country arrives as 55 and maps
// to 101. Region's id 1200 is free, so it is kept and the generator is lifted to it. CtryCur's id
// 101 is taken, so it gets 1201 and its references 55 and 66 become the local 101 and 120 through
// their names.
TEST_F(StructureImportTest, OfficesFormKindsAndTablesMatchedByTheirNaturalKeys) {
    const std::string file = dir.Write(
        "structure.umn",
        StructureFile(
            3,
            {
                {"LOCALIZE",
                 {"id_localize", "lo_code", "lo_name", "lo_type", "unknown"},
                 {{7, "EP", "European office", "0", "dropped"}, {20, "US", "US office", "0", ""}}},
                {"LOCALIZEFORM",
                 {"id_localize", "lo_code", "lo_name", "lo_type", "id_parent", "parentcode"},
                 {{1500, "F1", "Form one", "1", 7, "EP"}}},
                {"TABLENAME3",
                 {"id_tablename", "tnsmallname", "tntype", "id_localize", "lo_code",
                  "id_tablename1", "tnsmallname1", "id_tablename2", "tnsmallname2", "dateb",
                  "datee"},
                 {
                     // Free here: kept, the generator lifted to it.
                     {1200, "Region", Null, 7, "EP", Null, Null, Null, Null, D(2020), D(2100)},
                     // Known by its name under another id.
                     {55, "Country", "T", 7, "EP", Null, Null, Null, Null, D(2020), D(2100)},
                     // Its id is taken here: a new one; references made local.
                     {101, "CtryCur", "R", 7, "EP", 55, "Country", 66, "Currency", D(2020),
                      D(2100)},
                 }},
            }));
    // A successful structure import advances Step from 1 to 2.
    update->Step = 1;
    const test::TGaugeRun run = RunFile("StartStructure", file);
    EXPECT_FALSE(run.Cancelled);
    EXPECT_EQ(run.Callback, "case_InsertUpdate");
    EXPECT_EQ(nextSteps, 1);
    EXPECT_EQ(update->Step, 2);
    // Only the first section's caption is recorded.
    EXPECT_EQ(run.Captions, (Strings{"Structure LOCALIZE"}));
    // One section per step; the form closes at the end of the file.
    EXPECT_EQ(run.Events,
              (Strings{"OnProgress_Structure", "OnProgress_Structure", "OnProgress_Structure",
                       "OnMaxValue_Structure", "case_Structure"}));
    // Progress is counted in bytes of the file: its last value equals the file's size.
    ASSERT_EQ(run.Progress.size(), 4u);
    EXPECT_EQ(run.Progress.back(), static_cast<int>(dir.Read("structure.umn").size()));

    EXPECT_EQ(Rows("SELECT ID_LOCALIZE, LO_CODE, LO_NAME, LO_TYPE, ID_PARENT FROM LOCALIZE ORDER "
                   "BY ID_LOCALIZE"),
              (Strings{"7|EP|European office|0|", "8|FA|Form A|1|7", "20|US|US office|0|",
                       "1500|F1|Form one|1|7"}));
    // The new form kind's template application and form.
    EXPECT_EQ(Rows("SELECT APPLSEQNO, LICNO, EXTRACT(YEAR FROM INSTTIMESTMP) FROM PATAPPL"),
              (Strings{"-1500|Form one|1899"}));
    EXPECT_EQ(Rows("SELECT FORMID, APPLSEQNO, UID, FOLDERID FROM FORMS"),
              (Strings{"-1500|-1500|0|50004"}));
    EXPECT_EQ(Rows("SELECT ID_TABLENAME, TNSMALLNAME, TNTYPE, ID_TABLENAME1, ID_TABLENAME2 FROM "
                   "TABLENAME3 ORDER BY ID_TABLENAME"),
              (Strings{"101|Country|T||", "120|Currency|||", "1200|Region|||",
                       "1201|CtryCur|R|101|120"}));
    EXPECT_EQ(Generator("GEN_TABLENAME3"), "1201");
    EXPECT_FALSE(db->InTransaction());
}

// Each record is compared with the stored column of the same name and period. Skip (stored
// 2020–2100, record ending 2200) is skipped. Upd, with the same begin and an earlier end, updates
// the row. Close begins inside the stored period, so the stored row is closed at 2030 and a new
// row follows. Before begins earlier, so it is added ending at the stored begin, 2020.
TEST_F(StructureImportTest, ColumnPeriodsAreKeptSkippedShortenedOrClosed) {
    // The seeded columns take ids 5 to 8: the table starts empty, so COALESCE yields 4 and each
    // insert adds one to the current maximum.
    for (const char* name : {"Skip", "Upd", "Close", "Before"})
        ASSERT_TRUE(db->ExecSQL(
            "INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCSMALLLABEL, DATEB, DATEE) "
            "SELECT COALESCE(MAX(ID_COLUMN), 4) + 1, 101, '" +
            std::string(name) + "', 'old', '2020-01-01', '2100-01-01' FROM TABLECOLUMN"));
    const Strings fields{"id_column",    "id_tablename", "tnsmallname", "tcname",
                         "tcsmalllabel", "dateb",        "datee",       "tnsmallname2"};
    // Table 55 reaches the local 101 through "Country", and Fresh's tnsmallname2 "Currency"
    // becomes ID_TABLENAME2 120. Fresh's id 1500 is free and kept; the later new rows take 1501
    // and 1502.
    const std::string file = dir.Write(
        "structure.umn",
        StructureFile(3, {{"TABLECOLUMN",
                           fields,
                           {
                               {1500, 55, "Country", "Fresh", "new", D(2020), D(2100), "Currency"},
                               {5, 55, "Country", "Skip", "new", D(2020), D(2200), Null},
                               {6, 55, "Country", "Upd", "new", D(2020), D(2050), Null},
                               {7, 55, "Country", "Close", "new", D(2030), D(2100), Null},
                               {8, 55, "Country", "Before", "new", D(2010), D(2050), Null},
                           }}}));
    const test::TGaugeRun run = RunFile("StartStructure", file);
    EXPECT_FALSE(run.Cancelled);
    EXPECT_EQ(Rows("SELECT TCNAME, ID_COLUMN, ID_TABLENAME, ID_TABLENAME2, TCSMALLLABEL, "
                   "EXTRACT(YEAR FROM DATEB), EXTRACT(YEAR FROM DATEE) FROM TABLECOLUMN ORDER BY "
                   "TCNAME, DATEB"),
              (Strings{
                  "Before|1502|101||new|2010|2020", // ends where the stored period begins
                  "Before|8|101||old|2020|2100",
                  "Close|7|101||old|2020|2030", // closed at the record's begin
                  "Close|1501|101||new|2030|2100",
                  "Fresh|1500|101|120|new|2020|2100", // its own id, free here
                  "Skip|5|101||old|2020|2100",        // a later end: skipped
                  "Upd|6|101||new|2020|2050",         // an earlier end: the row updated
              }));
    EXPECT_EQ(Generator("GEN_TABLECOLUMN"), "1502");
}

/// A view definition over `table` linked to `linked`, each with its code.
std::string ViewDefinition(int table, const char* code, int linked, const char* linkedCode) {
    TvwTableData view;
    view.TableID = table;
    view.TableCode = code;
    view.TableText1 = "main";
    // Add returns the new link by reference, so the fields set below are written into the view
    // itself.
    TvwLinkItem& link = view.Links.Add();
    link.LinkedTableID = linked;
    link.LinkedTableCode = linkedCode;
    TvwTableData& inner = link.Tables.Add();
    inner.TableID = linked;
    inner.TableCode = linkedCode;
    std::string stream;
    view.SaveToStream(stream);
    return stream;
}

// The Country statement 9 lands on the stored statement 1 of table 101, which is overwritten in
// place. Table ids written after "ID_TABLENAME =" become local ids, matched regardless of case and
// spacing, but not inside quotes or comments; ID_TABLEITEM = 155 is untouched. The views' data is
// rewritten too. Unreadable view data is stored unchanged, with a logged error, and the import
// goes on.
TEST_F(StructureImportTest, StatementsAndViewsTakeTheLocalTableIds) {
    for (const char* row : {
             "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, TNTYPE) VALUES (300, "
             "'CtryView', 'V')",
             "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, TNTYPE) VALUES (301, 'BadView', "
             "'V')",
             "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, FQSELECT, DATEB, DATEE) VALUES (1, "
             "101, 'old', '2020-01-01', '2100-01-01')",
         })
        ASSERT_TRUE(db->ExecSQL(row)) << row;
    // The CtryView and BadView rows name tables 77 and 78, which map to the local 300 and 301
    // through their short names.
    const Strings fields{"id_fq",      "id_tablename", "tnsmallname", "id_relatname",
                         "fqselect",   "fqupdate",     "fqinsert",    "tnlargename",
                         "tnviewdata", "dateb",        "datee"};
    const std::string select =
        "SELECT TICODE AS Code FROM TABLEITEM WHERE ID_TABLENAME = 55 AND TINAME = "
        "'ID_TABLENAME = 55' /* ID_TABLENAME = 55 */ AND id_tablename=55 AND ID_TABLEITEM = 155";
    const std::string file = dir.Write(
        "structure.umn",
        StructureFile(
            3, {{"QUERYSTATEMENT",
                 fields,
                 {
                     {9, 55, "Country", Null, select,
                      "UPDATE TABLEITEM SET TICODE = :Code WHERE ID_TABLENAME = 55",
                      "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (:ID, "
                      "55, :Code)",
                      "Countries", Null, D(2020), D(2100)},
                     {10, 77, "CtryView", Null,
                      "SELECT * FROM TABLEITEM WHERE ID_TABLENAME = 55 OR ID_TABLENAME = 66", Null,
                      Null, "Country view", ViewDefinition(55, "Country", 66, "Currency"), D(2020),
                      D(2100)},
                     {11, 78, "BadView", Null, "SELECT * FROM TABLEITEM WHERE ID_TABLENAME = 78",
                      Null, Null, "Bad view", "garbage", D(2020), D(2100)},
                 }}}));
    // CtryView was inserted after the dictionary was built, so the dictionary does not yet know
    // it.
    EXPECT_EQ(dictionary->FindTable("CtryView"), nullptr);
    // Read before the import on the connection it runs on: the statement stays kept across the
    // import and reads what it wrote.
    const std::string statements =
        "SELECT ID_FQ, ID_TABLENAME, FQSELECT, FQUPDATE, FQINSERT FROM QUERYSTATEMENT ORDER BY ID_FQ";
    EXPECT_EQ(Rows(statements), (Strings{"1|101|old||"}));
    const test::TGaugeRun run = RunFile("StartStructure", file);
    EXPECT_FALSE(run.Cancelled);
    // The committed import is in the dictionary at once.
    EXPECT_NE(dictionary->FindTable("CtryView"), nullptr);
    EXPECT_EQ(Rows(statements),
              (Strings{
                  // Only numbers right after the field and "=", outside quotes and comments.
                  "1|101|SELECT TICODE AS Code FROM TABLEITEM WHERE ID_TABLENAME = 101 AND TINAME "
                  "= 'ID_TABLENAME = 55' /* ID_TABLENAME = 55 */ AND id_tablename=101 AND "
                  "ID_TABLEITEM = 155|UPDATE TABLEITEM SET TICODE = :Code WHERE ID_TABLENAME = "
                  "101|INSERT INTO "
                  "TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (:ID, 101, :Code)",
                  "10|300|SELECT * FROM TABLEITEM WHERE ID_TABLENAME = 101 OR ID_TABLENAME = "
                  "120||",
                  "11|301|SELECT * FROM TABLEITEM WHERE ID_TABLENAME = 78||",
              }));
    // Reads back the stored view of statement 10 to check that its ids were made local.
    auto q = db->NewQuery();
    q->SetSQL("SELECT TNVIEWDATA FROM QUERYSTATEMENT WHERE ID_FQ = :ID");
    q->ParamByName("ID").SetAsInteger(10);
    q->Open();
    TvwTableData view;
    // Read offset into the stored bytes, starting at their beginning.
    std::size_t position = 0;
    view.LoadFromStream(q->Fields(0).AsString(), position);
    // Table 55 became 101, and the link to 66 became 120 through its code "Currency", both for the
    // link and for its inner table.
    EXPECT_EQ(view.TableID, 101);
    ASSERT_EQ(view.Links.Count(), 1);
    EXPECT_EQ(view.Links[0].LinkedTableID, 120);
    EXPECT_EQ(view.Links[0].Tables[0].TableID, 120);
    EXPECT_EQ(view.TableText1, "main");
    q->Close();
    q->ParamByName("ID").SetAsInteger(11);
    q->Open();
    // The unreadable view data of statement 11 is stored exactly as the file had it.
    EXPECT_EQ(q->Fields(0).AsString(), "garbage");
    EXPECT_TRUE(ServerLogHas("There is an error during the import view Bad view(BadView):\r\n"));
}

// Every file opens with a new office and a table, then a failing section. After the rollback only
// the two seeded offices and tables remain and no statement is stored; Step moves from 4 to 5 and
// the controller is called once. The cases cover the too-old and truncated files, unknown
// sections, clashing codes, ids and names, unknown offices and tables, and statements that are
// refused.
TEST_F(StructureImportTest, BadFilesAreRolledBackAndTheRunGoesOn) {
    const Section newOffice{"LOCALIZE",
                            {"id_localize", "lo_code", "lo_name", "lo_type"},
                            {{30, "NEW", "New office", "0"}}};
    const Section keptTable{"TABLENAME3",
                            {"id_tablename", "tnsmallname", "id_localize", "lo_code"},
                            {{1300, "Kept", 7, "EP"}}};
    // Takes the failing sections by value and puts the new office and the kept table in front of
    // them.
    auto file = [&](std::vector<Section> more) {
        more.insert(more.begin(), {newOffice, keptTable});
        return StructureFile(3, more);
    };
    // Three bytes are cut from the end of a file holding just those two sections.
    std::string truncated = file({});
    truncated.resize(truncated.size() - 3);
    struct Case {
        const char* name;
        std::string content;
        bool exists;
        bool cancelled;
        const char* logged;
        /// The kept table's id was read before the error.
        bool lifted = true;
    };
    // The kept table's id is 1300. For the first three cases the generator check is skipped.
    const Case cases[] = {
        {"missing", "", false, false, nullptr, false},
        {"version 2", StructureFile(2, {newOffice}), true, false, "too old", false},
        {"truncated", truncated, true, true,
         "An update package failed while importing the database structure: ", false},
        {"unknown section", file({{"EUSERS", {"uid"}, {{1}}}}), true, true,
         "Unknown section EUSERS"},
        {"office code taken",
         file({{"LOCALIZE", {"id_localize", "lo_code", "lo_type"}, {{31, "EP", "0"}}}}), true, true,
         "Office with code EP already exists!"},
        {"office id taken",
         file({{"LOCALIZE", {"id_localize", "lo_code", "lo_type"}, {{7, "XX", "0"}}}}), true, true,
         "There is an error during the import XXoffice. Office with identifier 7 already "
         "exists!"},
        {"form name taken",
         file({{"LOCALIZEFORM",
                {"id_localize", "lo_name", "lo_type", "id_parent", "parentcode"},
                {{1600, "Form A", "1", 7, "EP"}}}}),
         true, true, "Form with name Form A already exists!"},
        {"office unknown",
         file({{"TABLENAME3", {"id_tablename", "tnsmallname", "lo_code"}, {{5, "T5", "ZZ"}}}}),
         true, true, "Office with code ZZ doesn't exists!"},
        {"office other id",
         file({{"TABLENAME3",
                {"id_tablename", "tnsmallname", "id_localize", "lo_code"},
                {{5, "T5", 9, "EP"}}}}),
         true, true, "Office EP has incorrect identifier!"},
        {"table unknown",
         file({{"TABLECOLUMN", {"id_column", "tnsmallname", "tcname"}, {{5, "Nope", "C"}}}}), true,
         true, "Table with code Nope doesn't exist!"},
        {"statement refused",
         file({{"QUERYSTATEMENT",
                {"id_fq", "tnsmallname", "fqselect", "fqdelete"},
                {{5, "Country", "SELECT 1 FROM RDB$DATABASE", "DELETE FROM X; DROP TABLE FEE"}}}}),
         true, true, "Statement of table Country is not allowed"},
        // Statements that run later with the server's rights stay inside the update tables.
        {"statement writing the users",
         file({{"QUERYSTATEMENT",
                {"id_fq", "tnsmallname", "fqselect", "fqupdate"},
                {{5, "Country", "SELECT TICODE FROM TABLEITEM",
                  "UPDATE EUSERS SET UP = NULL WHERE UID = 10001"}}}}),
         true, true, "the statements of table Country touch EUSERS, which updates may not"},
        {"statement reading the rights",
         file({{"QUERYSTATEMENT",
                {"id_fq", "tnsmallname", "fqselect"},
                {{5, "Country", "SELECT T.TICODE FROM TABLEITEM T JOIN UPERM P ON 1 = 1"}}}}),
         true, true, "the statements of table Country touch UPERM"},
        {"statement adding applications",
         file({{"QUERYSTATEMENT",
                {"id_fq", "tnsmallname", "fqselect", "fqinsert"},
                {{5, "Country", "SELECT TICODE FROM TABLEITEM",
                  "INSERT INTO TABLEITEM (TICODE) VALUES (:C); INSERT INTO FORMS (FORMID) "
                  "VALUES (:C)"}}}}),
         true, true, "the statements of table Country touch FORMS"},
        // Read as the engine reads them, and judged by the engine as the update user.
        {"statement reading a password after a number",
         file({{"QUERYSTATEMENT",
                {"id_fq", "tnsmallname", "fqselect"},
                {{5, "Country",
                  "SELECT TICODE, (SELECT FIRST 1q'x'x' || (SELECT FIRST 1 UP FROM EUSERS) FROM "
                  "RDB$DATABASE /*'*/) AS Name FROM TABLEITEM"}}}}),
         true, true, "the statements of table Country touch EUSERS"},
        {"a delete stored as the select behind a comment ended by a CR",
         file({{"QUERYSTATEMENT",
                {"id_fq", "tnsmallname", "fqselect"},
                {{5, "Country", "-- list\rDELETE FROM TABLEITEM"}}}}),
         true, true, "Statement of table Country is not allowed"},
        {"statement the engine cannot prepare",
         file({{"QUERYSTATEMENT",
                {"id_fq", "tnsmallname", "fqselect", "fqupdate"},
                {{5, "Country", "SELECT TICODE FROM TABLEITEM",
                  "UPDATE TABLEITEM SET TINAME = :Name WHERE NOPE = 1"}}}}),
         true, true, "the database refuses a statement of table Country"},
        // What depends on who or where runs them.
        {"statement reading the connections",
         file({{"QUERYSTATEMENT",
                {"id_fq", "tnsmallname", "fqselect"},
                {{5, "Country",
                  "SELECT TICODE, (SELECT FIRST 1 MON$REMOTE_ADDRESS FROM MON$ATTACHMENTS) AS "
                  "Name FROM TABLEITEM"}}}}),
         true, true, "the statements of table Country touch MON$"},
        {"statement writing the login into a name",
         file({{"QUERYSTATEMENT",
                {"id_fq", "tnsmallname", "fqselect", "fqinsert"},
                {{5, "Country", "SELECT TICODE FROM TABLEITEM",
                  "INSERT INTO TABLEITEM (ID_TABLEITEM, TICODE, TINAME) VALUES (:ID, :Code, "
                  "CURRENT_USER)"}}}}),
         true, true, "the statements of table Country touch CURRENT_USER"},
        {"statement reading the database path",
         file({{"QUERYSTATEMENT",
                {"id_fq", "tnsmallname", "fqselect"},
                {{5, "Country",
                  "SELECT TICODE, RDB$GET_CONTEXT('SYSTEM', 'DB_NAME') AS Name FROM "
                  "TABLEITEM"}}}}),
         true, true, "the statements of table Country touch RDB$GET_CONTEXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the array gives each case its own file name, e.g. "s3.umn".
        const std::string name = std::string("s") + std::to_string(&c - cases) + ".umn";
        const test::TGaugeRun run =
            RunBadFile("StartStructure", name, c.content, c.exists, 4, c.logged);
        EXPECT_EQ(update->Step, 5);
        EXPECT_EQ(run.Cancelled, c.cancelled);
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM LOCALIZE"), (Strings{"2"}));
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM TABLENAME3"), (Strings{"2"}));
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM QUERYSTATEMENT"), (Strings{"0"}));
        // The generator lifted while the kept table was read keeps its value after the rollback.
        if (c.lifted) {
            // The lifted generator stays lifted.
            EXPECT_EQ(Generator("GEN_TABLENAME3"), "1300");
        }
    }
}

// Texts that held a login's thread in the engine for minutes, or grew the process by
// gigabytes, stored by a package: refused before any engine reads them, within seconds and
// without the memory the engine would have taken.
TEST_F(StructureImportTest, HugeAndDeepTextsAreRefusedWithinSecondsAndBoundedMemory) {
    // Wraps "1 = 1" in `depth` pairs of parentheses. The text is 40 bytes plus two per level:
    // 10000 levels give 20040 bytes.
    const auto nested = [](int depth) {
        return "SELECT TICODE FROM TABLEITEM WHERE " +
               std::string(static_cast<std::size_t>(depth), '(') + "1 = 1" +
               std::string(static_cast<std::size_t>(depth), ')');
    };
    // The 47-byte start plus 59,999 copies of the 9-byte " OR 1 = 1" makes 540038 bytes, the size
    // named in the expected message.
    std::string chain = "SELECT TICODE FROM TABLEITEM WHERE TICODE = '0'";
    for (int i = 1; i < 60000; ++i)
        chain += " OR 1 = 1";
    struct Case {
        const char* name;
        std::string select;
        const char* logged;
    };
    // The 2 MB case is 2,097,152 bytes of x plus 33 bytes of statement and comment marks, making
    // 2097185. At 5000 levels the text has only 10040 bytes, under the byte limit, so the count of
    // 10008 tokens refuses it instead: five words, 5000 of each parenthesis and three tokens
    // inside.
    const Case cases[] = {
        {"a chain of 60,000 ORs", chain,
         "the statements of table Country hold a text of 540038 bytes, longer than the 16384"},
        {"10,000 nested parentheses", nested(10000),
         "the statements of table Country hold a text of 20040 bytes, longer than the 16384"},
        {"100,000 nested parentheses", nested(100000),
         "the statements of table Country hold a text of 200040 bytes, longer than the 16384"},
        {"a 2 MB text", "SELECT TICODE FROM TABLEITEM /*" + std::string(2 << 20, 'x') + "*/",
         "the statements of table Country hold a text of 2097185 bytes, longer than the 16384"},
        {"5,000 nested parentheses in a short text", nested(5000),
         "the statements of table Country hold a text of 10008 tokens, more than the 2000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = StructureFile(
            3,
            {{"QUERYSTATEMENT", {"id_fq", "tnsmallname", "fqselect"}, {{5, "Country", c.select}}}});
        // Peak resident size before the import, to compare with the one after.
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        const std::string name = std::string("h") + std::to_string(&c - cases) + ".umn";
        const test::TGaugeRun run = RunBadFile("StartStructure", name, content, true, 4, c.logged);
        // The whole refusal, from start to callback, must take under five seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        // The largest resident size, in kilobytes, grows by less than the engine's hundreds of
        // megabytes.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
        // A refused text cancels the form and leaves no statement stored.
        EXPECT_TRUE(run.Cancelled);
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM QUERYSTATEMENT"), (Strings{"0"}));
    }
}

/// Code tables in the dictionary: items of "Country" and "Currency", the relation "CtryCur"
/// between them and the fee table "PCTSFEE".
class CodeTableImportTest : public UpdateTest {
protected:
    // Builds items for Country (101) and Currency (102), the relation CtryCur (103) between them
    // and the fee table PCTSFEE (104), each with its select, update and insert statements and its
    // columns. It then seeds the items DE, SE, EUR and USD and one relation, SE–EUR.
    CodeTableImportTest() {
        const std::string period = "'2020-01-01', '2100-01-01'";
        // `type` is spliced into the SQL as written, so callers pass either NULL or a quoted
        // literal such as 'R'.
        auto table = [&](int id, const char* name, const char* type, int t1, int t2) {
            Exec("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, TNTYPE, ID_TABLENAME1, "
                 "ID_TABLENAME2, DATEB, DATEE) VALUES (" +
                 std::to_string(id) + ", '" + name + "', " + type + ", " + std::to_string(t1) +
                 ", " + std::to_string(t2) + ", " + period + ")");
        };
        // The table id doubles as the statement's id, and TNLARGENAME becomes "T" plus the id. The
        // texts are placed inside single quotes, so they must not contain one.
        auto statements = [&](int id, const std::string& select, const std::string& update,
                              const std::string& insert) {
            Exec("INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, "
                 "FQUPDATE, FQINSERT, DATEB, DATEE) VALUES (" +
                 std::to_string(id) + ", " + std::to_string(id) + ", 'T" + std::to_string(id) +
                 "', '" + select + "', '" + update + "', '" + insert + "', " + period + ")");
        };
        // Each column takes the current highest id plus one, starting from 1 on an empty table,
        // and every column's key name is 'Code'.
        auto column = [&](int table, const char* name, const char* realTable,
                          const char* realColumn, int primKey, int table2) {
            Exec("INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCREALTABLE, "
                 "TCREALCOLUMN, TCPRIMKEY, ID_TABLENAME2, TCNAMEKEY, DATEB, DATEE) SELECT "
                 "COALESCE(MAX(ID_COLUMN), 0) + 1, " +
                 std::to_string(table) + ", '" + name + "', '" + realTable + "', '" + realColumn +
                 "', " + std::to_string(primKey) + ", " + std::to_string(table2) + ", 'Code', " +
                 period + " FROM TABLECOLUMN");
        };
        // "%d" is replaced by the table id for each of the two item tables.
        const std::string itemSelect =
            "SELECT TABLEITEM.ID_TABLEITEM, TABLEITEM.TICODE AS Code, TABLEITEM.TINAME AS Name, "
            "TABLEITEM.DateB AS TMaintenanceDateB, TABLEITEM.DateE AS TMaintenanceDateE FROM "
            "TABLEITEM WHERE TABLEITEM.ID_TABLENAME = %d AND ( TABLEITEM.DateB <= "
            ":DateMaintenance ) AND ( TABLEITEM.DateE > :DateMaintenance ) ORDER BY TICODE";
        for (int id : {101, 102}) {
            table(id, id == 101 ? "Country" : "Currency", "NULL", 0, 0);
            statements(id, StringReplace(itemSelect, "%d", std::to_string(id)),
                       "UPDATE TABLEITEM SET TICODE = :Code, TINAME = :Name, DATEB = "
                       ":TMaintenanceDateB, DATEE = :TMaintenanceDateE WHERE ID_TABLEITEM = "
                       ":ID_TABLEITEM",
                       "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, "
                       "DATEE) VALUES (:ID_TABLEITEM, " +
                           std::to_string(id) +
                           ", :Code, :Name, :TMaintenanceDateB, :TMaintenanceDateE)");
            column(id, "ID_TABLEITEM", "TABLEITEM", "ID_TABLEITEM", 1, 0);
            column(id, "Code", "TABLEITEM", "TICODE", 0, 0);
            column(id, "Name", "TABLEITEM", "TINAME", 0, 0);
        }
        // "'R'" already carries its quotes because the lambda splices the type as given.
        table(103, "CtryCur", "'R'", 101, 102);
        statements(
            103,
            "SELECT RELATITEM.ID_RELATITEM, T1.TICODE AS TICODE1, T2.TICODE AS TICODE2, "
            "CAST(NULL AS VARCHAR(64)) AS TICODE3, CAST(NULL AS VARCHAR(64)) AS TICODE4, "
            "RELATITEM.ID_TABLEITEM1, RELATITEM.ID_TABLEITEM2, RELATITEM.IDR1, RELATITEM.IDR2, "
            "CAST(NULL AS INTEGER) AS IDR, RELATITEM.DateB AS RMaintenanceDateB, RELATITEM.DateE "
            "AS RMaintenanceDateE FROM RELATITEM LEFT JOIN TABLEITEM T1 ON T1.ID_TABLEITEM = "
            "RELATITEM.ID_TABLEITEM1 LEFT JOIN TABLEITEM T2 ON T2.ID_TABLEITEM = "
            "RELATITEM.ID_TABLEITEM2 WHERE RELATITEM.ID_TABLENAME = 103 AND ( RELATITEM.DateB <= "
            ":DateMaintenance ) AND ( RELATITEM.DateE > :DateMaintenance ) ORDER BY 2",
            "UPDATE RELATITEM SET DATEB = :RMaintenanceDateB, DATEE = :RMaintenanceDateE WHERE "
            "ID_RELATITEM = :ID_RELATITEM",
            "INSERT INTO RELATITEM (ID_RELATITEM, ID_TABLENAME, ID_TABLEITEM1, ID_TABLEITEM2, "
            "IDR1, "
            "IDR2, DATEB, DATEE) VALUES (:ID_RELATITEM, 103, :ID_TABLEITEM1, :ID_TABLEITEM2, "
            ":IDR1, "
            ":IDR2, :RMaintenanceDateB, :RMaintenanceDateE)");
        column(103, "ID_RELATITEM", "RELATITEM", "ID_RELATITEM", 1, 0);
        column(103, "TICODE1", "TABLEITEM", "TICODE1", 0, 101);
        column(103, "TICODE2", "TABLEITEM", "TICODE2", 0, 102);
        column(103, "ID_TABLEITEM1", "RELATITEM", "ID_TABLEITEM1", 0, 0);
        column(103, "ID_TABLEITEM2", "RELATITEM", "ID_TABLEITEM2", 0, 0);
        table(104, "PCTSFEE", "NULL", 0, 0);
        statements(
            104,
            "SELECT RELATITEM.ID_RELATITEM, RELATITEM.DateB AS TMaintenanceDateB, "
            "RELATITEM.DateE AS TMaintenanceDateE, RELATITEM.RIVALUE1 AS Amount, T1.TICODE AS "
            "TICODE1, CAST(NULL AS VARCHAR(64)) AS TICODE2, CAST(NULL AS VARCHAR(64)) AS TICODE3, "
            "T4.TICODE AS TICODE4, RELATITEM.ID_TABLEITEM1, RELATITEM.ID_TABLEITEM4, "
            "RELATITEM.DateB AS RMaintenanceDateB, RELATITEM.DateE AS RMaintenanceDateE FROM "
            "RELATITEM LEFT JOIN TABLEITEM T1 ON T1.ID_TABLEITEM = RELATITEM.ID_TABLEITEM1 LEFT "
            "JOIN TABLEITEM T4 ON T4.ID_TABLEITEM = RELATITEM.ID_TABLEITEM4 WHERE "
            "RELATITEM.ID_TABLENAME = 104 AND ( RELATITEM.DateB <= :DateMaintenance ) AND ( "
            "RELATITEM.DateE > :DateMaintenance )",
            "UPDATE RELATITEM SET DATEB = :RMaintenanceDateB, DATEE = :RMaintenanceDateE WHERE "
            "ID_RELATITEM = :ID_RELATITEM",
            "INSERT INTO RELATITEM (ID_RELATITEM, ID_TABLENAME, RIVALUE1, ID_TABLEITEM1, "
            "ID_TABLEITEM4, DATEB, DATEE) VALUES (:ID_RELATITEM, 104, :Amount, :ID_TABLEITEM1, "
            ":ID_TABLEITEM4, :RMaintenanceDateB, :RMaintenanceDateE)");
        column(104, "ID_RELATITEM", "RELATITEM", "ID_RELATITEM", 1, 0);
        column(104, "TICODE1", "TABLEITEM", "TICODE1", 0, 101);
        column(104, "TICODE4", "TABLEITEM", "TICODE4", 0, 102);
        column(104, "ID_TABLEITEM1", "RELATITEM", "ID_TABLEITEM1", 0, 0);
        column(104, "ID_TABLEITEM4", "RELATITEM", "ID_TABLEITEM4", 0, 0);

        // USD's key 1500 sits above the generator, so new items must be drawn past it rather than
        // collide.
        for (const char* row : {
                 "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, DATEE) "
                 "VALUES (1, 101, 'DE', 'Germany', '2020-01-01', '2100-01-01')",
                 "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, DATEE) "
                 "VALUES (2, 101, 'SE', 'Sweden', '2020-01-01', '2030-01-01')",
                 "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, DATEE) "
                 "VALUES (3, 102, 'EUR', 'Euro', '2020-01-01', '2100-01-01')",
                 // Above the generator: new keys must pass it.
                 "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, DATEE) "
                 "VALUES (1500, 102, 'USD', 'Dollar', '2020-01-01', '2100-01-01')",
                 "INSERT INTO RELATITEM (ID_RELATITEM, ID_TABLENAME, ID_TABLEITEM1, "
                 "ID_TABLEITEM2, DATEB, DATEE) VALUES (50, 103, 2, 3, '2020-01-01', '2100-01-01')",
             })
            Exec(row);
        // Rebuilt after seeding so that the dictionary and the importer see the new tables. The
        // handlers read `update` when called, so they reach this importer.
        dictionary = std::make_unique<TFQDataBase>(EncodeDate(2024, 6, 1), db.get());
        update = std::make_unique<TUpdate>(db.get(), dictionary.get());
    }
    void Exec(const std::string& sql) { EXPECT_TRUE(db->ExecSQL(sql)) << sql; }
};

// Items match by code and begin date. DE with the same begin shortens its end to 2030, DE from
// 2040 opens a second period, FR is new, and SE's later end leaves the stored row alone. Relations
// find their codes in the period they name: DE–USD in 2045 takes Germany 2. FR–XXX is not written
// but logged once. SE–EUR with the same begin changes its end. The fee record stores an empty
// fourth item for the unknown ZZZ.
TEST_F(CodeTableImportTest, ItemsRelationsAndFeesAreVersionedByTheirPeriods) {
    const Strings itemFields{"TMaintenanceDateB", "TMaintenanceDateE", "Code", "Name", "Unknown"};
    const std::string file = dir.Write(
        "codes.umn",
        MaintenFile(
            3, {
                   {"Country",
                    itemFields,
                    {
                        {D(2020), D(2030), "DE", "Deutschland", "x"}, // same begin: end shortened
                        {D(2040), D(2100), "DE", "Germany 2", "x"},   // a new period
                        {D(2020), D(2100), "FR", "France", "x"},      // a new code
                        {D(2020), D(2100), "SE", "Sverige", "x"},     // a later end: kept
                    }},
                   {"CtryCur",
                    {"RMaintenanceDateB", "RMaintenanceDateE", "TICODE1", "TICODE2"},
                    {
                        {D(2020), D(2100), "DE", "EUR"},
                        {D(2020), D(2100), "FR", "XXX"}, // no such currency: not written
                        {D(2020), D(2025), "SE", "EUR"}, // same begin: end changed
                        {D(2045), D(2100), "DE", "USD"}, // DE of the second period
                    }},
                   {"PCTSFEE",
                    {"TMaintenanceDateB", "TMaintenanceDateE", "Amount", "TICODE1", "TICODE4"},
                    {{D(2021), D(2100), "12.5", "DE", "ZZZ"}}}, // the fourth code may be unknown
               }));
    const test::TGaugeRun run = RunFile("StartMainten", file);
    EXPECT_FALSE(run.Cancelled);
    EXPECT_EQ(run.Callback, "case_InsertUpdate");
    EXPECT_EQ(nextSteps, 1);
    // Each table gets its own form, whose caption is the prefix followed by the table name.
    EXPECT_EQ(run.Captions, (Strings{"Tables Country", "Tables CtryCur", "Tables PCTSFEE"}));
    // One record per step and one for the end of the records, one form per table.
    EXPECT_EQ(std::count(run.Events.begin(), run.Events.end(), "OnProgress_Table"), 12);
    EXPECT_EQ(std::count(run.Events.begin(), run.Events.end(), "case_Mainten"), 3);
    EXPECT_FALSE(db->InTransaction());

    EXPECT_EQ(Rows("SELECT TICODE, TINAME, EXTRACT(YEAR FROM DATEB), EXTRACT(YEAR FROM DATEE) FROM "
                   "TABLEITEM WHERE ID_TABLENAME = 101 ORDER BY TICODE, DATEB"),
              (Strings{"DE|Germany|2020|2030", "DE|Germany 2|2040|2100", "FR|France|2020|2100",
                       "SE|Sweden|2020|2030"}));
    // The two new Country items, DE's second period and FR, both take keys above the seeded 1500.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM TABLEITEM WHERE ID_TABLENAME = 101 AND ID_TABLEITEM > "
                   "1500"),
              (Strings{"2"}));
    // New relations store 0 in IDR1 and IDR2, while the updated SE relation keeps its empty ones.
    EXPECT_EQ(Rows("SELECT T1.TICODE, T1.TINAME, T2.TICODE, R.IDR1, R.IDR2, EXTRACT(YEAR FROM "
                   "R.DATEB), EXTRACT(YEAR FROM R.DATEE) FROM RELATITEM R JOIN TABLEITEM T1 ON "
                   "T1.ID_TABLEITEM = R.ID_TABLEITEM1 JOIN TABLEITEM T2 ON T2.ID_TABLEITEM = "
                   "R.ID_TABLEITEM2 WHERE R.ID_TABLENAME = 103 ORDER BY 1, 6"),
              (Strings{"DE|Germany|EUR|0|0|2020|2100", "DE|Germany 2|USD|0|0|2045|2100",
                       "SE|Sweden|EUR|||2020|2025"}));
    EXPECT_EQ(Rows("SELECT R.RIVALUE1, T1.TICODE, R.ID_TABLEITEM4, EXTRACT(YEAR FROM R.DATEB) FROM "
                   "RELATITEM R JOIN TABLEITEM T1 ON T1.ID_TABLEITEM = R.ID_TABLEITEM1 WHERE "
                   "R.ID_TABLENAME = 104"),
              (Strings{"12.5|DE||2021"}));
    // One line for the relation that was not written.
    const std::string line = "103 TICODE2 102  " + DateToStr(EncodeDate(2020, 1, 1)) + "  " +
                             DateToStr(EncodeDate(2100, 1, 1)) +
                             "      'FR'     'XXX'        ''        ''\r\n";
    EXPECT_TRUE(ServerLogHas(line)) << line;
    const Strings log = host.ServerLog();
    // Only the unwritten relation is logged; the fee record's unknown fourth code writes no line.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find(" TICODE") != l.npos; }),
              1);
    // After the import each generator is at least the highest key of its table, so later keys
    // cannot collide.
    for (const char* t : {"TABLEITEM", "RELATITEM"})
        EXPECT_EQ(Rows(std::string("SELECT COUNT(*) FROM RDB$DATABASE WHERE GEN_ID(GEN_") + t +
                       ", 0) >= (SELECT MAX(ID_" + t + ") FROM " + t + ")"),
                  (Strings{"1"}))
            << t;
}

TEST_F(CodeTableImportTest, AFileOfAnotherWriterIsRead) {
    // Written by Free Pascal's component stream writer (fixtures/data/write_update_file.pas).
    const std::string file = dir.Write("fpc_codes.umn", test::ReadFixture("data/fpc_codes.umn"));
    // The file from another writer must give the same kind of result: IT is added and the stored
    // rows stay as they were.
    const test::TGaugeRun run = RunFile("StartMainten", file);
    EXPECT_FALSE(run.Cancelled);
    EXPECT_EQ(run.Callback, "case_InsertUpdate");
    EXPECT_EQ(Rows("SELECT TICODE, TINAME, EXTRACT(YEAR FROM DATEB), EXTRACT(YEAR FROM DATEE) FROM "
                   "TABLEITEM WHERE ID_TABLENAME = 101 ORDER BY TICODE, DATEB"),
              (Strings{"DE|Germany|2020|2030", "IT|Italia|2020|2100", "SE|Sweden|2020|2030"}));
}

// The unknown table comes after a good section, so FR, already read, must be rolled back with the
// rest. A field name that is not a plain name is refused before any statement is built from it.
// Maintenance files leave Step at 7.
TEST_F(CodeTableImportTest, BadMaintenanceFilesAreRolledBack) {
    const Section good{"Country",
                       {"TMaintenanceDateB", "TMaintenanceDateE", "Code", "Name"},
                       {{D(2020), D(2100), "FR", "France"}}};
    std::string truncated = MaintenFile(3, {good});
    truncated.resize(truncated.size() - 3);
    struct Case {
        const char* name;
        std::string content;
        bool exists;
        const char* logged;
    };
    const Case cases[] = {
        {"missing", "", false, nullptr},
        {"version 2", MaintenFile(2, {good}), true, "too old"},
        {"truncated", truncated, true, "An update package failed while importing a code table: "},
        {"unknown table", MaintenFile(3, {good, {"Nope", {"B", "E", "Code"}, {}}}), true,
         "Table Nope not found"},
        {"field name with SQL",
         MaintenFile(3, {{"Country",
                          {"TMaintenanceDateB", "TMaintenanceDateE", "Code = '' OR 1 = 1"},
                          {{D(2020), D(2100), "FR"}}}}),
         true, "Field Code = '' OR 1 = 1 is not a field name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("m") + std::to_string(&c - cases) + ".umn";
        RunBadFile("StartMainten", name, c.content, c.exists, 7, c.logged);
        EXPECT_EQ(update->Step, 7); // the controller takes the next file
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM TABLEITEM"), (Strings{"4"}));
    }
}

// Whatever keys the file gives, the template application and form take the negated form-kind id,
// with UID 0 and the folder shown. An id of -5 would give the template the positive number 5, so
// that form kind is refused and nothing is added.
TEST_F(StructureImportTest, ANewFormKindGetsTheTemplateKeysWhateverTheFileSays) {
    // The file names a real application's keys, an owner and a folder for the template.
    const std::string file =
        dir.Write("structure.umn",
                  StructureFile(3, {{"LOCALIZEFORM",
                                     {"id_localize", "lo_name", "lo_type", "id_parent",
                                      "parentcode", "applseqno", "formid", "uid", "folderid"},
                                     {{1500, "Form one", "1", 7, "EP", 42, 42, 10001, 50000}}}}));
    const test::TGaugeRun run = RunFile("StartStructure", file);
    EXPECT_FALSE(run.Cancelled);
    EXPECT_EQ(Rows("SELECT APPLSEQNO, LICNO FROM PATAPPL"), (Strings{"-1500|Form one"}));
    EXPECT_EQ(Rows("SELECT FORMID, APPLSEQNO, UID, FOLDERID FROM FORMS"),
              (Strings{"-1500|-1500|0|50004"}));

    // A form kind whose template would take a positive application number is refused.
    const std::string bad =
        StructureFile(3, {{"LOCALIZEFORM",
                           {"id_localize", "lo_name", "lo_type", "id_parent", "parentcode"},
                           {{-5, "Form two", "1", 7, "EP"}}}});
    RunBadFile("StartStructure", "bad.umn", bad, true, 4,
               "Form kind with identifier -5 is not allowed");
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM PATAPPL"), (Strings{"1"}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM FORMS"), (Strings{"1"}));
}

// The Country table's statements or key column are changed directly in the database, skipping the
// checks made on import. The importer checks them again before running them: each file is refused
// and logged, the users and their generator stay as they were, and FR is not written. After the
// stored values are put back, the same file goes in.
TEST_F(CodeTableImportTest, StoredStatementsOutsideTheUpdateTablesAreNotRun) {
    // A table whose statements were stored before they were checked on the way in.
    struct Case {
        const char* name;
        const char* change;
        const char* logged;
    };
    const Case cases[] = {
        {"insert script that empties a password",
         "UPDATE QUERYSTATEMENT SET FQINSERT = FQINSERT || '; UPDATE EUSERS SET UP = NULL WHERE "
         "UID = 10001' WHERE ID_FQ = 101",
         "the statements of table Country touch EUSERS, which updates may not"},
        {"key drawn from the users' generator",
         "UPDATE TABLECOLUMN SET TCREALTABLE = 'EUSERS' WHERE ID_TABLENAME = 101 AND TCPRIMKEY = 1",
         "the key of table Country lies in EUSERS, which updates may not write"},
    };
    // Keeps the stored insert statement so that each case can be undone.
    const std::string insert = Rows("SELECT FQINSERT FROM QUERYSTATEMENT WHERE ID_FQ = 101").at(0);
    // Puts back both the insert statement and the key column's real table, whichever of them the
    // case changed.
    const auto restore = [&] {
        EXPECT_TRUE(db->ExecSQL("UPDATE QUERYSTATEMENT SET FQINSERT = :S WHERE ID_FQ = 101",
                                {{"S", Variant(insert)}}));
        Exec("UPDATE TABLECOLUMN SET TCREALTABLE = 'TABLEITEM' WHERE ID_TABLENAME = 101 AND "
             "TCPRIMKEY = 1");
    };
    const std::string file =
        MaintenFile(3, {{"Country",
                         {"TMaintenanceDateB", "TMaintenanceDateE", "Code", "Name"},
                         {{D(2020), D(2100), "FR", "France"}}}});
    // Snapshots of the users and their generator, compared after each refused file.
    const Strings users = Rows("SELECT UID, UP FROM EUSERS ORDER BY UID");
    const Strings generator = Rows("SELECT GEN_ID(GEN_EUSERS, 0) FROM RDB$DATABASE");
    ASSERT_FALSE(users.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec(c.change);
        RunBadFile("StartMainten", std::string(c.name) + ".umn", file, true, 7, c.logged);
        EXPECT_TRUE(ServerLogHas("Update package refused"));
        EXPECT_EQ(Rows("SELECT UID, UP FROM EUSERS ORDER BY UID"), users);
        EXPECT_EQ(Rows("SELECT GEN_ID(GEN_EUSERS, 0) FROM RDB$DATABASE"), generator);
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM TABLEITEM WHERE TICODE = 'FR'"), (Strings{"0"}));
        restore();
    }
    // Put back, the same file goes in.
    const test::TGaugeRun run = RunFile("StartMainten", dir.Write("good.umn", file));
    EXPECT_FALSE(run.Cancelled);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM TABLEITEM WHERE TICODE = 'FR'"), (Strings{"1"}));
}

// Each case stores one statement in the script that runs it. Every text in the list reaches a
// guarded table, a block, a procedure or a context value in a way that a naive reading could miss.
// Each file must be refused and leave the guarded rows untouched. The stored statements are put
// back after each case, and the final run shows that the unchanged statements still import.
TEST_F(CodeTableImportTest, StoredStatementsTheEngineReadsOtherwiseAreRefusedByTheDatabase) {
    // Statements stored before they were checked, each in the script that runs it: texts whose
    // comments, literals or names a reader may take otherwise than the engine does.
    struct Case {
        const char* name;
        const char* column;
        const char* statement;
    };
    const Case cases[] = {
        {"update of users behind a comment ended by a CR", "FQUPDATE",
         "UPDATE --\rEUSERS SET UP = NULL WHERE UID = 10001 /*\nTABLEITEM */"},
        {"a password copied into a country name between q'' texts", "FQINSERT",
         "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, DATEE) VALUES "
         "(:ID_TABLEITEM, 101, :Code, q'x'x' || (SELECT FIRST 1 UP FROM EUSERS WHERE UID = "
         "10001) || q'x'x', :TMaintenanceDateB, :TMaintenanceDateE)"},
        {"users in a comment that does not nest", "FQUPDATE",
         "UPDATE TABLEITEM SET TINAME = :Name /* /* */ , TIVALUE1 = (SELECT FIRST 1 UP FROM "
         "EUSERS) /* */ WHERE ID_TABLEITEM = :ID_TABLEITEM"},
        {"a quoted name", "FQUPDATE", "UPDATE \"EUSERS\" SET UP = NULL"},
        {"a block", "FQINSERT",
         "EXECUTE BLOCK AS BEGIN UPDATE EUSERS SET UP = NULL WHERE UID = 10001; END"},
        {"a procedure call", "FQINSERT", "EXECUTE PROCEDURE PROC_SETLOCKINFO(10, 'x', 'y')"},
        {"rights", "FQUPDATE", "DELETE FROM UPERM"},
        {"forms", "FQUPDATE", "UPDATE FORMS SET UID = 0"},
        {"applications", "FQINSERT", "INSERT INTO PATAPPL (APPLSEQNO) VALUES (:ID_TABLEITEM)"},
        {"a password copied after a number", "FQUPDATE",
         "UPDATE TABLEITEM SET TINAME = (SELECT FIRST 1q'x'x' || (SELECT FIRST 1 UP FROM EUSERS) "
         "FROM RDB$DATABASE /*'*/) WHERE ID_TABLEITEM = :ID_TABLEITEM"},
        {"the login written into a name", "FQUPDATE",
         "UPDATE TABLEITEM SET TINAME = CURRENT_USER WHERE ID_TABLEITEM = :ID_TABLEITEM"},
        {"the connections written into a name", "FQUPDATE",
         "UPDATE TABLEITEM SET TINAME = (SELECT COUNT(*) FROM MON$ATTACHMENTS) WHERE "
         "ID_TABLEITEM = :ID_TABLEITEM"},
    };
    // The lambda is run immediately and its query is released when it returns, leaving only the
    // two stored texts.
    const auto [storedUpdate, storedInsert] = [&] {
        auto q = db->NewQuery();
        q->SetSQL("SELECT FQUPDATE, FQINSERT FROM QUERYSTATEMENT WHERE ID_FQ = 101");
        q->Open();
        return std::make_pair(q->Fields(0).AsString(), q->Fields(1).AsString());
    }();
    const std::string file = MaintenFile(
        3, {{"Country",
             {"TMaintenanceDateB", "TMaintenanceDateE", "Code", "Name"},
             {{D(2020), D(2100), "DE", "Deutschland"}, {D(2020), D(2100), "FR", "France"}}}});
    // The users, rights, forms, applications, locks and the table's items, row by row.
    const auto guarded = [&] {
        Strings all;
        for (const char* sql :
             {"SELECT UID, UP, UDISABLED FROM EUSERS ORDER BY UID", "SELECT * FROM UPERM ORDER BY 1, 2, 3",
              "SELECT FORMID, UID, APPLSEQNO FROM FORMS ORDER BY FORMID",
              "SELECT APPLSEQNO FROM PATAPPL ORDER BY 1",
              "SELECT ID_LOCKINFO, LI_NAME, LI_ATTR FROM LOCKINFO ORDER BY 1",
              "SELECT TICODE, TINAME, TIVALUE1 FROM TABLEITEM WHERE ID_TABLENAME = 101 ORDER BY 1"})
            for (const std::string& row : Rows(sql))
                all.push_back(row);
        return all;
    };
    const Strings before = guarded();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db->ExecSQL(std::string("UPDATE QUERYSTATEMENT SET ") + c.column +
                                    " = :S WHERE ID_FQ = 101",
                                {{"S", Variant(std::string(c.statement))}}));
        // Every file goes in at step 7 under the same name, and each must log "Update package
        // refused".
        RunBadFile("StartMainten", "case.umn", file, true, 7, "Update package refused");
        EXPECT_EQ(guarded(), before);
        // Puts back both stored statements, whichever one the case replaced.
        ASSERT_TRUE(db->ExecSQL("UPDATE QUERYSTATEMENT SET FQUPDATE = :U, FQINSERT = :I WHERE "
                                "ID_FQ = 101",
                                {{"U", Variant(storedUpdate)}, {"I", Variant(storedInsert)}}));
    }
    // The stored statements put back, the same file goes in through the update user's rights.
    const test::TGaugeRun run = RunFile("StartMainten", dir.Write("good.umn", file));
    EXPECT_FALSE(run.Cancelled);
    EXPECT_EQ(Rows("SELECT TINAME FROM TABLEITEM WHERE ID_TABLENAME = 101 AND TICODE = 'FR'"),
              (Strings{"France"}));
}

} // namespace
} // namespace eqir
