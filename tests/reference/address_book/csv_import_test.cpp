/*
 * Drives the address book's CSV import through its dialog as a client would. A TScriptedClient
 * sends the form's create, show and OK events, answers every repeated OK callback and any message
 * boxes in order, and the tests then inspect the Contact and CRegInfo rows, the boxes shown and
 * the dialog's close and cursor commands. The fixture registers TFormImportA, writes each test's
 * bytes to data/temp/import.csv and points reference->Import at that file. Cases cover the export
 * round trip, header mapping, duplicate answers, rights, transactions on error or logout, size and
 * column limits, quoting, encodings and role parsing.
 */
#include "reference/address_book/csv_import.h"

#include "app/session/user.h"
#include "platform/encoding.h"
#include "platform/sysutils.h"
#include "reference/address_book/csv_export.h"
#include "reference/address_book/csv_text.h"
#include "reference/reference_fixture.h"
#include "reference/tfm_template.h"
#include "support/run_program.h"
#include "support/scripted_client.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace eqir::test {
namespace {

// The OK button's event. The import also asks the client to call it back between steps.
constexpr const char* Continue = "FMFrmImportA_BtnOk_OnClick";

class CsvImportTest : public ReferenceSessionTest {
protected:
    CsvImportTest() {
        host.AddScreen(std::make_unique<TFormImportA>());
        reference->CreateAddressLists();
    }

    // Import.FileName takes the path root.Write returns, which later tests resize or overwrite.
    void File(const std::string& bytes) {
        reference->Import.FileName = root.Write("data/temp/import.csv", bytes);
    }

    /// Opens the dialog on the file and presses OK; box answers in order.
    TScriptedClient& Import(const std::string& bytes, std::vector<TValues> answers = {},
                            const TValues& ok = {{"chkFirst.Checked", "False"},
                                                 {"DrawGrid.RowSelectList", ""}}) {
        // A fresh client per import keeps History and MessageBoxes to this run. Fifty queued OK
        // answers cover every step callback of a long import, and surplus answers stay unused. Box
        // answers are consumed in the order the boxes appear. The OnShow output is kept in `shown`
        // for the chkFirst and _Close checks.
        File(bytes);
        client = std::make_unique<TScriptedClient>(*user);
        for (int i = 0; i < 50; ++i)
            client->AnswerCallback(Continue, ok);
        for (TValues& answer : answers)
            client->AnswerMessageBox(std::move(answer));
        client->Send("FMFrmImportA_OnCreate");
        shown = client->Send("FMFrmImportA_OnShow");
        client->Send(Continue, ok);
        return *client;
    }

    /// Import, except that a dialog closed at its showing is not pressed, as on a client.
    void ImportIfShown(const std::string& bytes) {
        File(bytes);
        client = std::make_unique<TScriptedClient>(*user);
        const TValues ok{{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", ""}};
        for (int i = 0; i < 10; ++i)
            client->AnswerCallback(Continue, ok);
        client->Send("FMFrmImportA_OnCreate");
        shown = client->Send("FMFrmImportA_OnShow");
        if (Closed(shown) == "<none>")
            client->Send(Continue, ok);
    }

    // Each contact appears as kind:last:first:city with NULL as empty, ordered by id. For example,
    // "1:Acme::" is a legal contact Acme with no first name or city.
    std::vector<std::string> Contacts() {
        return Column("SELECT CAST(CNamTyp AS VARCHAR(2)) || ':' || COALESCE(CNamLegl, '') || ':' "
                      "|| COALESCE(CNamQual, '') || ':' || COALESCE(CCity, '') FROM Contact "
                      "ORDER BY CPers_ID");
    }

    // A box value is "title<|>text<|>...", so element 1 of the split is the message text.
    std::vector<std::string> Boxes() const {
        std::vector<std::string> texts;
        for (const auto& box : client->MessageBoxes())
            texts.push_back(SplitArray(box.Value)[1]);
        return texts;
    }

    /// The value of the dialog's "._Close" in an answer; "<none>" without one.
    static std::string Closed(const std::vector<TOutputItem>& output) {
        std::string value = "<none>";
        for (const auto& item : output)
            if (item.Name == std::string(ImportFormName) + "._Close")
                value = item.Value;
        return value;
    }

    std::unique_ptr<TScriptedClient> client;
    std::vector<TOutputItem> shown;
};

// A four-column header: the type, both names and the city.
const char* const Head = "Person Type;Last Name;First Name;City\r\n";

// Two contacts with separators, quotes and CR LF are exported, the tables are emptied, and the
// text is imported. The compared columns must match exactly. Address1 and Address2 are rejoined
// into CKeyWord with a CR LF after each, so "\r\nOnly second" returns as "\r\nOnly second\r\n".
// CNATIONALDATA is not exported, so it comes back NULL. The roles are renumbered in their written
// order.
TEST_F(CsvImportTest, ExportThenImportIntoAnEmptyBookGivesEveryFieldBack) {
    Exec("INSERT INTO Contact (CPers_ID, CNamTyp, CNamLegl, CNamQual, CNameMiddle, CNamPref, "
         "CCountry, CRegion, CKeyWord, CStreetDtls, CCity, CPCode, JNamLast, JNamFirst, CNatio, "
         "CResid, CCountryInc, CStateInc, CPhoNo, CFaxNo, CEMail, CAdd3, CNATIONALDATA) VALUES "
         "(1, 2, 'Smith; Jr', 'Ann', 'M', 'Ms.', 'GB', 'LND', 'PO Box 1\r\nTower', "
         "'1 Main St\r\nFlat 2', 'Leeds', 'LS1', 'Acme', 'Dept', 'FR', 'DE', 'XX', 'Kent', "
         "'+44 1', '+44 2', 'ann@example.org', 'Hyde', '<controls/>')");
    Exec("INSERT INTO Contact (CPers_ID, CNamTyp, CNamLegl, CCountry, CRegion, CKeyWord) VALUES "
         "(2, 1, 'Acme \"Big\" Ltd', 'FR', 'Alsace', '\r\nOnly second')");
    Exec("INSERT INTO CRegInfo VALUES (1, 0, 1, 2, 'B-1')");
    Exec("INSERT INTO CRegInfo VALUES (1, 1, 2, 1, 'A;1')");
    const std::string exported = ExportText(*user, *reference->RoleList, ';');
    const auto before = Column(
        "SELECT CNamTyp || '|' || CNamLegl || '|' || COALESCE(CNamQual, '') || '|' || "
        "COALESCE(CNameMiddle, '') || '|' || COALESCE(CCountry, '') || '|' || COALESCE(CRegion, "
        "'') || '|' || COALESCE(CStreetDtls, '') || '|' || COALESCE(CNatio, '') || '|' || "
        "COALESCE(CResid, '') || '|' || COALESCE(CEMail, '') || '|' || COALESCE(CAdd3, '') "
        "FROM Contact ORDER BY CPers_ID");
    Exec("DELETE FROM CRegInfo");
    Exec("DELETE FROM Contact");

    Import(exported);
    EXPECT_TRUE(reference->Import.Succeeded);
    EXPECT_EQ(Column("SELECT CNamTyp || '|' || CNamLegl || '|' || COALESCE(CNamQual, '') || '|' "
                     "|| COALESCE(CNameMiddle, '') || '|' || COALESCE(CCountry, '') || '|' || "
                     "COALESCE(CRegion, '') || '|' || COALESCE(CStreetDtls, '') || '|' || "
                     "COALESCE(CNatio, '') || '|' || COALESCE(CResid, '') || '|' || "
                     "COALESCE(CEMail, '') || '|' || COALESCE(CAdd3, '') FROM Contact ORDER BY "
                     "CPers_ID"),
              before);
    EXPECT_EQ(Column("SELECT CKeyWord FROM Contact ORDER BY CPers_ID"),
              (std::vector<std::string>{"PO Box 1\r\nTower\r\n", "\r\nOnly second\r\n"}));
    EXPECT_EQ(Column("SELECT CRegCount FROM Contact ORDER BY CPers_ID"),
              (std::vector<std::string>{"2", "0"}));
    EXPECT_EQ(Column("SELECT COALESCE(CNATIONALDATA, '<none>') FROM Contact"),
              (std::vector<std::string>{"<none>", "<none>"}));
    EXPECT_EQ(Column("SELECT r.CRoute || '|' || r.CRole || '|' || r.CRegNo FROM CRegInfo r "
                     "ORDER BY r.CPers_ID, r.CRegNo_ID"),
              (std::vector<std::string>{"1|2|B-1", "2|1|A;1"}));
}

// The grid lists "  None" and then " n-name" for each file column. ColumnOf(row) gives the file
// column mapped to a book field, where 0 means none. Here "LAST NAME" maps to row 2 despite its
// case, e-mail maps to row 24, and row 1 stays unmapped.
TEST_F(CsvImportTest, HeaderMappingAndTheFirstLineCheckBox) {
    Import("Person Type;LAST NAME;;e-mail;x\r\n");
    const TImportAGridList& grid = *reference->Import.Grid;
    EXPECT_EQ(grid.CsvFields.ToVector(),
              (std::vector<std::string>{"  None", " 1-Person Type", " 2-LAST NAME", " 3-",
                                        " 4-e-mail", " 5-x"}));
    EXPECT_EQ(grid.ColumnOf(0), 1);
    EXPECT_EQ(grid.ColumnOf(2), 2);
    EXPECT_EQ(grid.ColumnOf(24), 4);
    EXPECT_EQ(grid.ColumnOf(1), 0);
    std::string checked;
    for (const auto& item : shown)
        if (item.Name == "chkFirst.Checked")
            checked = item.Value;
    EXPECT_EQ(checked, "1");
}

// An explicit type decides the kind even when both names are given. An empty type gives natural
// (2) only when a first name is present. "Nat" reads as natural, and unrecognised text falls back
// to legal (1).
TEST_F(CsvImportTest, KindFromPersonTypeOrNames) {
    Import(std::string(Head) + "Legal;Both;Names;\r\n;Only;;\r\n;Two;Names;\r\nNat;Short;;\r\n"
                               "junk;Junk;;\r\n");
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"1:Both:Names:", "1:Only::", "2:Two:Names:",
                                                    "2:Short::", "1:Junk::"}));
}

// The first duplicate answered "2" is skipped. The second, answered "4", is added as a new contact
// carrying city Two.
TEST_F(CsvImportTest, SkipThenAddAsNew) {
    AddContact(1, 2, "Smith", "Ann");
    Import(std::string(Head) + "Natural;Smith;Ann;One\r\nNatural;Smith;Ann;Two\r\n",
           {{{"ModalResult", "2"}}, {{"ModalResult", "4"}}});
    EXPECT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(Boxes()[0], "An Address Book entry Smith Ann with the same display Name/Type "
                          "appears to exist already. Do you wish to create another entry with "
                          "the same display Name/Type?");
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"2:Smith:Ann:", "2:Smith:Ann:Two"}));
}

// "1" overwrites this and every later duplicate without asking again, so Smith ends with city Two
// after one box. "3" skips every duplicate but still adds the new legal contact.
TEST_F(CsvImportTest, OverwriteAllAndSkipAll) {
    AddContact(1, 2, "Smith", "Ann");
    Import(std::string(Head) + "Natural;Smith;Ann;One\r\nNatural;Smith;Ann;Two\r\n",
           {{{"ModalResult", "1"}}});
    EXPECT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"2:Smith:Ann:Two"}));

    Import(std::string(Head) + "Natural;Smith;Ann;Three\r\nNatural;Smith;Ann;Four\r\n"
                               "Legal;New;;Five\r\n",
           {{{"ModalResult", "3"}}});
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"2:Smith:Ann:Two", "1:New::Five"}));
}

// Without the edit right the duplicate answer overwrites nothing, yet the import still counts as
// succeeded.
TEST_F(CsvImportTest, OverwriteNeedsTheRightToEditContacts) {
    AddContact(1, 2, "Smith", "Ann");
    Grant({RightImportAddressBook, RightCreateContact});
    Import(std::string(Head) + "Natural;Smith;Ann;One\r\n", {{{"ModalResult", "0"}}});
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"2:Smith:Ann:"}));
    EXPECT_TRUE(reference->Import.Succeeded);
}

// Either right alone closes the dialog at its showing with "0", before any grid is built or any
// row is stored.
TEST_F(CsvImportTest, TheDialogNeedsTheImportAndCreateRights) {
    for (const std::vector<int>& rights :
         {std::vector<int>{RightCreateContact}, std::vector<int>{RightImportAddressBook}}) {
        Grant(rights);
        Import(std::string(Head) + "Legal;New;;\r\n");
        EXPECT_EQ(Closed(shown), "0");
        EXPECT_EQ(reference->Import.Grid, nullptr);
        EXPECT_EQ(Contacts(), std::vector<std::string>{});
    }
}

// The commands are matched by suffix, so a dialog addressed under any other name would show up in
// the collected list. The expectations name only the template's form. A duplicate question sets
// the cursor to -11 around the box and restores it to 0 afterwards.
TEST_F(CsvImportTest, TheDialogIsWaitedOnAndClosedUnderTheNameItWasMadeUnder) {
    // The address book makes the dialog under its template's form name.
    const TTemplateNames names =
        ReadTemplateNames(std::string(EQIR_SOURCE_DIR) + "/deploy/tfm/FMImportA.tfm");
    ASSERT_FALSE(names.Controls.empty());
    const std::string form = names.Controls.front();
    ASSERT_EQ(form, "FMFrmImportA");
    const struct {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> commands;
    } cases[] = {
        {"an import",
         [&] { Import(std::string(Head) + "Legal;New;;\r\n"); },
         {form + ".Cursor=0", form + "._Close="}},
        {"a question about a duplicate",
         [&] {
             AddContact(1, 2, "Smith", "Ann");
             Import(std::string(Head) + "Natural;Smith;Ann;One\r\n", {{{"ModalResult", "2"}}});
         },
         {form + ".Cursor=0", form + ".Cursor=-11", form + ".Cursor=0", form + "._Close="}},
        {"a file refused at the showing",
         [&] {
             // MaxImportColumns separators make MaxImportColumns + 1 fields, one over the limit,
             // so the file is refused at showing.
             ImportIfShown(std::string(static_cast<std::size_t>(MaxImportColumns), ';') + "\r\n");
         },
         {form + "._Close=0"}},
        {"no right to import",
         [&] {
             Grant({RightCreateContact});
             Import(std::string(Head) + "Legal;Other;;\r\n");
         },
         {form + "._Close=0"}},
    };
    for (const auto& c : cases) {
        // A case's run replaces `client`, so this History belongs only to that case.
        c.run();
        // The commands to the import dialog, by whatever name, of every event of the import,
        // follow-ups included (the main window's cursor is not the dialog's).
        std::vector<std::string> commands;
        for (const TScriptedClient::TExchange& exchange : client->History())
            for (const TOutputItem& item : exchange.Output)
                if (item.Name.ends_with("ImportA.Cursor") || item.Name.ends_with("ImportA._Close"))
                    commands.push_back(item.Name + "=" + item.Value);
        EXPECT_EQ(commands, c.commands) << c.what;
    }
}

// A nameless line answered "2" ends the import. Lines already read are kept, so Doe stays and
// Succeeded is true. Answered "1", every later nameless line is skipped without another box.
TEST_F(CsvImportTest, CancelAtAMissingLastNameKeepsTheLinesBefore) {
    Import(std::string(Head) + "Legal;Doe;;\r\nLegal;;;\r\nLegal;Roe;;\r\n",
           {{{"ModalResult", "2"}}});
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"The record cannot be imported as it does not "
                                                 "include the last name field data."}));
    EXPECT_TRUE(reference->Import.Succeeded);
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"1:Doe::"}));

    Import(std::string(Head) + "Legal;;;\r\nLegal;Roe;;\r\nLegal;;;\r\n", {{{"ModalResult", "1"}}});
    EXPECT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"1:Doe::", "1:Roe::"}));
}

// The 200-character city fails in the database on the second line. The whole import, the first
// line included, is rolled back, and the dialog is closed with an empty value.
TEST_F(CsvImportTest, ADatabaseErrorHalfwayCommitsNothing) {
    Import(std::string(Head) + "Legal;Good;;\r\nLegal;Bad;;" + std::string(200, 'c') + "\r\n");
    EXPECT_FALSE(reference->Import.Succeeded);
    EXPECT_EQ(Contacts(), std::vector<std::string>{});
    EXPECT_FALSE(user->Database->InTransaction());
    EXPECT_EQ(Closed(client->History().back().Output), "");
}

// While the box waits, the import holds its open transaction in state 1. The new legal contact is
// not visible outside it. Logging out and destroying the user leaves only the earlier Smith.
TEST_F(CsvImportTest, NothingIsSeenBeforeTheCommitAndAnEndedSessionRollsBack) {
    AddContact(1, 2, "Smith", "Ann");
    // The duplicate question stays unanswered: the import waits in its transaction.
    Import(std::string(Head) + "Legal;New;;\r\nNatural;Smith;Ann;\r\n");
    EXPECT_EQ(reference->Import.State, 1);
    EXPECT_TRUE(user->Database->InTransaction());
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"2:Smith:Ann:"}));
    user->LoggedOut();
    user.reset();
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"2:Smith:Ann:"}));
}

// Without a mapped last name the import shows the box and stays in state 0 with nothing stored.
TEST_F(CsvImportTest, TheLastNameMustBeMapped) {
    Import("Person Type;Name\r\nLegal;X\r\n");
    EXPECT_EQ(Boxes(), (std::vector<std::string>{
                           "The last name field should be mapped as a minimum to enable import."}));
    EXPECT_EQ(reference->Import.State, 0);
    EXPECT_EQ(Contacts(), std::vector<std::string>{});
}

// RowSelectList "2" keeps only grid row 2 (the last name). The city's row 11 loses its column, so
// Leeds is not stored.
TEST_F(CsvImportTest, SelectedRowsRestrictTheFields) {
    Import(std::string(Head) + "Legal;Acme;;Leeds\r\n", {},
           {{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", "2"}});
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"1:Acme::"}));
    // Rows not selected lost their column.
    EXPECT_EQ(reference->Import.Grid->ColumnOf(11), 0);
}

// Each case starts from empty tables. Every case must leave no transaction open, whether it stored
// rows or not. CR-only line ends are accepted as line breaks. A role field with too many bars
// still stores its contact.
TEST_F(CsvImportTest, BadFiles) {
    struct Case {
        const char* Shows;
        std::string Bytes;
        std::vector<std::string> Contacts;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"header only", Head, {}},
        {"mark only", "\xEF\xBB\xBF", {}},
        {"a quoted value that never closes",
         std::string(Head) + "Legal;\"Open;;\r\nLegal;Next;;\r\n",
         {}},
        {"CR-only line ends", "Person Type;Last Name\rLegal;A\rLegal;B\r", {"1:A::", "1:B::"}},
        {"a Role field with too many bars", "Last Name;Role\r\nA;x|y|z|w|v|u|t\r\n", {"1:A::"}},
    };
    for (const Case& c : cases) {
        Exec("DELETE FROM CRegInfo");
        Exec("DELETE FROM Contact");
        Import(c.Bytes);
        EXPECT_EQ(Contacts(), c.Contacts) << c.Shows;
        EXPECT_FALSE(user->Database->InTransaction()) << c.Shows;
    }
    // Neither UTF-8 nor the legacy code page (0x81 has no character in CP1252).
    SetLegacyCodePage("WINDOWS-1252");
    Exec("DELETE FROM Contact");
    ImportIfShown(std::string(Head) + "Legal;M\xFCller;;\r\nLegal;Bad\x81;;\r\n");
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"The source file cannot be imported: its text "
                                                 "is neither UTF-8 nor WINDOWS-1252."}));
    EXPECT_EQ(Contacts(), std::vector<std::string>{});
    // NUL bytes: the line is stored whole or the import stores nothing.
    Exec("DELETE FROM Contact");
    // The length 13 keeps the NUL inside the literal.
    Import(std::string(Head) + "Legal;First;;\r\n" + std::string("Legal;A\0b;;\r\n", 13));
    EXPECT_EQ(Contacts().size(), reference->Import.Succeeded ? 2u : 0u);
    // The roles beyond whole groups count as one more.
    Exec("DELETE FROM Contact");
    // Four parts make one whole group of three plus a leftover, counted as a second role, which
    // agrees with RoleFieldCount("a|b|c|d") == 2.
    Import("Last Name;Role\r\nA;x|y|z|w\r\n");
    EXPECT_EQ(Column("SELECT CRegCount FROM Contact"), (std::vector<std::string>{"2"}));
}

// A quote in the middle of an unquoted value stays data. Quoted values with CR LF or doubled
// quotes still open and close normally, so all three records keep their own street, city and
// postal code.
TEST_F(CsvImportTest, AQuoteInsideAFieldIsDataAndKeepsEveryRecordAndField) {
    // The stray quote once opened a value that ran to the next quoted field: Doe became part
    // of Acme's street and the fields after it were emptied.
    Import("Person Type;Last Name;Street;City;Postal Code\r\n"
           "Legal;Acme;5\" floppy road;Natal;59000\r\n"
           "Natural;Doe;\"1 Main St\r\nFlat 2\";York;Y01\r\n"
           "Legal;Tail;\"say \"\"hi\"\"\";Bath;B1\r\n");
    EXPECT_TRUE(reference->Import.Succeeded);
    EXPECT_EQ(
        Column("SELECT CNamLegl || '|' || CStreetDtls || '|' || CCity || '|' || CPCode "
               "FROM Contact ORDER BY CPers_ID"),
        (std::vector<std::string>{"Acme|5\" floppy road|Natal|59000",
                                  "Doe|1 Main St\r\nFlat 2|York|Y01", "Tail|say \"hi\"|Bath|B1"}));
}

TEST_F(CsvImportTest, AQuotedValueThatNeverClosesIsRefusedNamingItsLine) {
    AddContact(1, 2, "Smith", "Ann");
    struct Case {
        const char* Shows;
        std::string Bytes;
        const char* Line;
    };
    const Case cases[] = {
        {"in a record", std::string(Head) + "Legal;Doe;;\r\nLegal;\"Open;;\r\nLegal;Next;;\r\n",
         "3"},
        {"after a value over two lines",
         std::string(Head) + "Legal;\"Two\r\nLines\";;\r\nLegal;Roe;\"Open\r\n", "4"},
        {"in the header", "Person Type;\"Last Name\r\nLegal;Doe\r\n", "1"},
    };
    for (const Case& c : cases) {
        ImportIfShown(c.Bytes);
        EXPECT_EQ(Boxes(), (std::vector<std::string>{
                               "The source file cannot be imported: the quoted value that starts "
                               "on line " +
                               std::string(c.Line) + " is never closed."}))
            << c.Shows;
        EXPECT_EQ(Closed(shown), "0") << c.Shows;
        EXPECT_EQ(Contacts(), (std::vector<std::string>{"2:Smith:Ann:"})) << c.Shows;
        EXPECT_FALSE(user->Database->InTransaction()) << c.Shows;
    }
}

// A limit equal to the file's size reads it, and one byte less refuses it with a message giving
// both numbers.
TEST_F(CsvImportTest, TheSizeLimitIsKeptAtItsBoundaryWithItsReason) {
    const std::string bytes = std::string(Head) + "Legal;Acme;;\r\n";
    struct Case {
        std::uintmax_t Limit;
        bool Read;
    };
    for (const Case& c : {Case{bytes.size(), true}, Case{bytes.size() - 1, false}}) {
        Exec("DELETE FROM Contact");
        reference->Import.MaxFileBytes = c.Limit;
        ImportIfShown(bytes);
        EXPECT_EQ(Contacts(),
                  c.Read ? std::vector<std::string>{"1:Acme::"} : std::vector<std::string>{})
            << c.Limit;
        const std::vector<std::string> refused{
            "The source file is too large to import: " + std::to_string(bytes.size()) +
            " bytes, at most " + std::to_string(c.Limit) + " bytes."};
        EXPECT_EQ(Boxes(), c.Read ? std::vector<std::string>{} : refused) << c.Limit;
    }
    // A 1 GiB file (sparse: nothing is written) is refused by its size, before it is read.
    reference->Import.MaxFileBytes = MaxImportFileBytes;
    File(bytes);
    // Resizing makes a sparse 1 GiB file, which is refused by its size. The message shows 67108864
    // as the MaxImportFileBytes limit.
    std::filesystem::resize_file(reference->Import.FileName, std::uintmax_t{1} << 30);
    client = std::make_unique<TScriptedClient>(*user);
    client->Send("FMFrmImportA_OnCreate");
    shown = client->Send("FMFrmImportA_OnShow");
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"The source file is too large to import: "
                                                 "1073741824 bytes, at most 67108864 bytes."}));
    EXPECT_EQ(Closed(shown), "0");
}

TEST_F(CsvImportTest, AHeaderIsCutOnceAndOneWiderThanASheetIsRefused) {
    // Builds "Last Name;c2;...;cN" followed by one record "Acme". Reserving 8 bytes a column
    // avoids repeated growth for the million-column case.
    const auto header = [](int columns) {
        std::string line = "Last Name";
        line.reserve(static_cast<std::size_t>(columns) * 8);
        for (int n = 2; n <= columns; ++n)
            line += ";c" + std::to_string(n);
        return line + "\r\nAcme\r\n";
    };
    const std::string refused = "The source file cannot be imported: its first line has more "
                                "than 16384 columns.";
    struct Case {
        int Columns;
        bool Read;
    };
    // Exactly MaxImportColumns columns are accepted. One more, and a million, are both refused
    // with the same message and a dialog closed at showing.
    for (const Case& c : {Case{MaxImportColumns, true}, Case{MaxImportColumns + 1, false},
                          Case{1'000'000, false}}) {
        Exec("DELETE FROM Contact");
        ImportIfShown(header(c.Columns));
        EXPECT_EQ(Contacts(),
                  c.Read ? std::vector<std::string>{"1:Acme::"} : std::vector<std::string>{})
            << c.Columns;
        EXPECT_EQ(Boxes(), c.Read ? std::vector<std::string>{} : std::vector<std::string>{refused})
            << c.Columns;
        if (c.Read) {
            const TStringList& items = reference->Import.Grid->CsvFields;
            // The grid's list holds "  None" plus one item per column, so the last item is the
            // 16384th column.
            ASSERT_EQ(items.Count(), MaxImportColumns + 1);
            EXPECT_EQ(items[MaxImportColumns], "16384-c16384");
        } else {
            EXPECT_EQ(Closed(shown), "0") << c.Columns;
        }
    }
}

TEST_F(CsvImportTest, ALongImportRunsInStepsAndAStopBetweenThemLeavesNothing) {
    std::string bytes = Head;
    for (int i = 1; i <= 5; ++i)
        bytes += "Legal;Name" + std::to_string(i) + ";;\r\n";
    const TValues ok{{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", ""}};

    // Two records a step: the start, three steps, then the end.
    reference->Import.StepLines = 2;
    Import(bytes);
    EXPECT_TRUE(reference->Import.Succeeded);
    EXPECT_EQ(Contacts().size(), 5u);
    std::size_t continued = 0;
    for (const auto& exchange : client->History())
        continued += exchange.Event == Continue;
    EXPECT_EQ(continued, 5u);

    // The client stops calling back after the first step: the import waits in its own
    // transaction, and an ended session leaves nothing of it.
    Exec("DELETE FROM Contact");
    File(bytes);
    client = std::make_unique<TScriptedClient>(*user);
    // Only one OK answer is queued, so the client stops after the first step. The import is left
    // in state 1 at NextLine 3, inside its transaction. The last exchange still asks for a
    // Continue callback that nobody answers.
    client->AnswerCallback(Continue, ok);
    client->Send("FMFrmImportA_OnCreate");
    client->Send("FMFrmImportA_OnShow");
    client->Send(Continue, ok);
    EXPECT_EQ(reference->Import.State, 1);
    EXPECT_EQ(reference->Import.NextLine, 3u);
    EXPECT_TRUE(user->Database->InTransaction());
    const std::vector<TOutputItem>& last = client->History().back().Output;
    EXPECT_NE(std::find(last.begin(), last.end(), TOutputItem{"Client._Callback", Continue}),
              last.end());
    EXPECT_EQ(Contacts(), std::vector<std::string>{});
    user->LoggedOut();
    user.reset();
    EXPECT_EQ(Contacts(), std::vector<std::string>{});
}

TEST_F(CsvImportTest, ASpreadsheetFileWrittenByPythonIsImportedAsWritten) {
    // Values with what a spreadsheet quotes: separators, quotes, CR LF, a lone LF, a comma.
    const std::vector<std::vector<std::string>> rows{
        {"Person Type", "Last Name", "First Name", "Street", "City"},
        {"Legal", "Acme; Ltd", "", "1 Main St\r\nFlat 2", "Leeds"},
        {"Natural", "Say \"hi\"", "Ann", "5\" floppy road", "Natal"},
        {"Natural", "Doe", "John", "line\nfeed", "a,b"},
        {"Legal", "\"Quoted\"", "", "", ""},
        {"Legal", "M\xC3\xBCller", "", "\r\n", "York"},
    };
    // Each value goes to Python as lower-case hex, and "-" stands for an empty value. Line breaks
    // and separators inside values therefore cannot break the row file.
    std::string hex;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            hex += i ? " " : "";
            for (unsigned char ch : row[i]) {
                static const char digits[] = "0123456789abcdef";
                hex += digits[ch >> 4];
                hex += digits[ch & 15];
            }
            hex += row[i].empty() ? "-" : "";
        }
        hex += "\n";
    }
    const std::string in = root.Write("rows.hex", hex);
    const std::string out = root.File("data/temp/python.csv");
    // Python's csv.writer quotes the values that need it and ends rows with CR LF, as a
    // spreadsheet would.
    const char* const script =
        "import csv,sys\n"
        "rows=[[bytes.fromhex('' if f=='-' else f).decode('utf-8') for f in l.split(' ')]"
        " for l in open(sys.argv[1]).read().splitlines()]\n"
        "with open(sys.argv[2],'w',newline='',encoding='utf-8') as f:\n"
        "    csv.writer(f,delimiter=';',lineterminator='\\r\\n').writerows(rows)\n";
    ASSERT_EQ(RunProgram({"/usr/bin/python3", "-c", script, in, out}), 0);
    const std::string written = ReadFileBytes(out);
    // The writer quoted the cells with line breaks: the file is a spreadsheet's.
    ASSERT_NE(written.find("\"1 Main St\r\nFlat 2\""), std::string::npos);

    Import(written);
    EXPECT_TRUE(reference->Import.Succeeded);
    std::vector<std::string> expected;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        std::string street;
        // The import keeps line breaks as CR LF.
        for (char ch : rows[r][3])
            street += ch == '\n' && (street.empty() || street.back() != '\r') ? "\r\n"
                                                                              : std::string(1, ch);
        expected.push_back(rows[r][1] + "|" + rows[r][2] + "|" + street + "|" + rows[r][4]);
    }
    EXPECT_EQ(Column("SELECT CNamLegl || '|' || COALESCE(CNamQual, '') || '|' || "
                     "COALESCE(CStreetDtls, '') || '|' || COALESCE(CCity, '') FROM Contact "
                     "ORDER BY CPers_ID"),
              expected);
}

// RoleFieldCount counts groups of three parts, and a partial last group counts as one more, so 4
// parts give 2 and 7 give 3. ImportRoles matches route and role names regardless of case. Unknown
// names give -1, and the trailing "Tenth route|Late" gives route 10, role -1 and an empty number.
TEST_F(CsvImportTest, RoleFieldsAndLookups) {
    EXPECT_EQ(RoleFieldCount(""), 0);
    EXPECT_EQ(RoleFieldCount("a|b|c"), 1);
    EXPECT_EQ(RoleFieldCount("a|b|c|d"), 2);
    EXPECT_EQ(RoleFieldCount("a|b|c|d|e|f|g"), 3);
    AddContact(1, 1, "Acme", "");
    user->Database->StartTransaction();
    ImportRoles(*user, *reference->RoleList, 1,
                "ep ROUTE|applicant|N1|PCT route|Applicant (EP route)|N2|Nowhere|None|N3|"
                "Tenth route|Late");
    user->Database->Commit();
    EXPECT_EQ(Column("SELECT CRoute || '|' || CRole || '|' || CRegNo FROM CRegInfo ORDER BY "
                     "CRegNo_ID"),
              (std::vector<std::string>{"1|1|N1", "2|1|N2", "-1|-1|N3", "10|-1|"}));
}

} // namespace
} // namespace eqir::test

namespace eqir::test {
namespace {

// The six events named in the installed FMImportA.tfm must all have handlers. So must the two
// OK-answer events and the four named controls.
TEST(ImportTemplateTest, TheInstalledTemplateReportsTheRegisteredEvents) {
    const TTemplateNames names =
        ReadTemplateNames(std::string(EQIR_SOURCE_DIR) + "/deploy/tfm/FMImportA.tfm");
    ASSERT_TRUE(names.Read);
    const std::vector<std::string>& events = names.Events;
    const std::vector<std::string>& controls = names.Controls;
    const TFormImportA form;
    ASSERT_EQ(events.size(), 6u);
    for (const std::string& event : events)
        EXPECT_TRUE(form.Handlers.Contains(event)) << event;
    for (const char* answer : {"FMFrmImportA_BtnOk_OnClick1", "FMFrmImportA_BtnOk_OnClick2"})
        EXPECT_TRUE(form.Handlers.Contains(answer)) << answer;
    for (const char* control : {"FMFrmImportA", "DrawGrid", "chkFirst", "BtnOk"})
        EXPECT_NE(std::find(controls.begin(), controls.end(), control), controls.end()) << control;
}

TEST_F(CsvImportTest, LargeFilesAndFields) {
    // A file over the limit is not read: the dialog closes and nothing is imported.
    reference->Import.MaxFileBytes = 64;
    Import(std::string(Head) + "Legal;Acme;;" + std::string(40, 'c') + "\r\n");
    ASSERT_FALSE(Boxes().empty());
    EXPECT_EQ(Boxes()[0], "The source file is too large to import: 93 bytes, at most 64 bytes.");
    EXPECT_EQ(Closed(shown), "0");
    EXPECT_EQ(Contacts(), std::vector<std::string>{});
    EXPECT_FALSE(user->Database->InTransaction());
    reference->Import.MaxFileBytes = MaxImportFileBytes;

    // A 1 MiB value: too long for its column, so the whole file fails; in a column that is
    // not mapped it is never stored.
    const std::string huge(1 << 20, 'v');
    // The huge value sits in the mapped City column and fails the whole file. Under the unmapped
    // "Notes" column it is never stored, so Acme imports.
    Import(std::string(Head) + "Legal;Before;;Rome\r\nLegal;Huge;;" + huge + "\r\n");
    EXPECT_FALSE(reference->Import.Succeeded);
    EXPECT_EQ(Contacts(), std::vector<std::string>{});
    Import("Last Name;Notes\r\nAcme;" + huge + "\r\n");
    EXPECT_TRUE(reference->Import.Succeeded);
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"1:Acme::"}));
}

TEST_F(CsvImportTest, AHundredThousandLinesWithoutNamesAreSkippedAtOnce) {
    std::string bytes = Head;
    bytes.reserve(2'000'000);
    for (int i = 0; i < 100'000; ++i)
        bytes += "Legal;;;City " + std::to_string(i) + "\r\n";
    bytes += "Legal;Last;;End\r\n";
    // The single answer "1" skips all 100,000 nameless lines after one box, and only the last line
    // is stored.
    Import(bytes, {{{"ModalResult", "1"}}});
    EXPECT_EQ(Boxes().size(), 1u);
    EXPECT_TRUE(reference->Import.Succeeded);
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"1:Last::End"}));
}

TEST_F(CsvImportTest, HeadersWithRepeatedOrBlankNamesAndLegacyText) {
    // The later of two equal names takes the row; a blank name checks "chkFirst".
    Import("Last Name;City;last name; \r\nM\xFCller;K\xF6ln;Wei\xDF;\r\n");
    EXPECT_EQ(reference->Import.Grid->ColumnOf(2), 3);
    EXPECT_EQ(reference->Import.Grid->ColumnOf(11), 2);
    std::string checked;
    for (const auto& item : shown)
        if (item.Name == "chkFirst.Checked")
            checked = item.Value;
    EXPECT_EQ(checked, "1");
    // Not UTF-8: read in the legacy code page.
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"1:Wei\xC3\x9F::K\xC3\xB6ln"}));
}

TEST_F(CsvImportTest, JunkFromTheClientChangesNothing) {
    AddContact(1, 2, "Smith", "Ann");
    // An answer of no known button skips the duplicate.
    Import(std::string(Head) + "Natural;Smith;Ann;One\r\nLegal;New;;\r\n",
           {{{"ModalResult", "x"}}});
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"2:Smith:Ann:", "1:New::"}));

    File(std::string(Head) + "Legal;Acme;;\r\n");
    client = std::make_unique<TScriptedClient>(*user);
    client->Send("FMFrmImportA_OnCreate");
    client->Send("FMFrmImportA_OnShow");
    TImportAGridList& grid = *reference->Import.Grid;
    const std::vector<std::string> before = grid.Selection;
    // Rows out of range, non-numeric or empty produce no output from either editor event and leave
    // the selection unchanged.
    for (const char* row : {"-1", "27", "x", ""}) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(
            client->Send("FMFrmImportA_DrawGrid_OnBeginEditorClick", {{"Row", row}}).empty());
        EXPECT_TRUE(client
                        ->Send("FMFrmImportA_DrawGrid_OnEndEditorClick",
                               {{"Row", row}, {"Text", " 1-Person Type"}})
                        .empty());
        EXPECT_EQ(grid.Selection, before);
    }
    // A text that is none of the file's columns leaves the row without one.
    client->Send("FMFrmImportA_DrawGrid_OnEndEditorClick", {{"Row", "2"}, {"Text", "  nonsense"}});
    EXPECT_EQ(grid.Selection[2], "-1");
    EXPECT_EQ(grid.ColumnOf(2), -1);
    std::int32_t a = 0, b = 0, c = 0;
    std::string text = "unset";
    grid.GetCell(1, 2, a, b, c, text);
    EXPECT_EQ(text, "unset");
    client->Send(Continue, {{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", ""}});
    EXPECT_EQ(Boxes(), (std::vector<std::string>{
                           "The last name field should be mapped as a minimum to enable import."}));
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"2:Smith:Ann:", "1:New::"}));
}

} // namespace
} // namespace eqir::test
