#include "reference/address_book/csv_import.h"

#include "app/session/user.h"
#include "platform/sysutils.h"
#include "reference/address_book/csv_export.h"
#include "reference/address_book/csv_text.h"
#include "reference/reference_fixture.h"
#include "reference/tfm_template.h"
#include "support/scripted_client.h"

#include <algorithm>
#include <fstream>

namespace eqir::test {
namespace {

constexpr const char* Continue = "FMFrmImportA_BtnOk_OnClick";

class CsvImportTest : public ReferenceSessionTest {
protected:
    CsvImportTest() {
        host.AddScreen(std::make_unique<TFormImportA>());
        reference->CreateAddressLists();
    }

    void File(const std::string& bytes) {
        reference->Import.FileName = root.Write("data/temp/import.csv", bytes);
    }

    /// Opens the dialog on the file and presses OK; box answers in order.
    TScriptedClient& Import(const std::string& bytes, std::vector<TValues> answers = {},
                            const TValues& ok = {{"chkFirst.Checked", "False"},
                                                 {"DrawGrid.RowSelectList", ""}}) {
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

    std::vector<std::string> Contacts() {
        return Column("SELECT CAST(CNamTyp AS VARCHAR(2)) || ':' || COALESCE(CNamLegl, '') || ':' "
                      "|| COALESCE(CNamQual, '') || ':' || COALESCE(CCity, '') FROM Contact "
                      "ORDER BY CPers_ID");
    }

    std::vector<std::string> Boxes() const {
        std::vector<std::string> texts;
        for (const auto& box : client->MessageBoxes())
            texts.push_back(SplitArray(box.Value)[1]);
        return texts;
    }

    /// The value of "FormImportA._Close" in an answer; "<none>" without one.
    static std::string Closed(const std::vector<TOutputItem>& output) {
        std::string value = "<none>";
        for (const auto& item : output)
            if (item.Name == "FormImportA._Close")
                value = item.Value;
        return value;
    }

    std::unique_ptr<TScriptedClient> client;
    std::vector<TOutputItem> shown;
};

const char* const Head = "Person Type;Last Name;First Name;City\r\n";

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

TEST_F(CsvImportTest, KindFromPersonTypeOrNames) {
    Import(std::string(Head) + "Legal;Both;Names;\r\n;Only;;\r\n;Two;Names;\r\nNat;Short;;\r\n"
                               "junk;Junk;;\r\n");
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"1:Both:Names:", "1:Only::", "2:Two:Names:",
                                                    "2:Short::", "1:Junk::"}));
}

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

TEST_F(CsvImportTest, OverwriteNeedsTheRightToEditContacts) {
    AddContact(1, 2, "Smith", "Ann");
    Grant({RightImportAddressBook, RightCreateContact});
    Import(std::string(Head) + "Natural;Smith;Ann;One\r\n", {{{"ModalResult", "0"}}});
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"2:Smith:Ann:"}));
    EXPECT_TRUE(reference->Import.Succeeded);
}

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

TEST_F(CsvImportTest, ADatabaseErrorHalfwayCommitsNothing) {
    Import(std::string(Head) + "Legal;Good;;\r\nLegal;Bad;;" + std::string(200, 'c') + "\r\n");
    EXPECT_FALSE(reference->Import.Succeeded);
    EXPECT_EQ(Contacts(), std::vector<std::string>{});
    EXPECT_FALSE(user->Database->InTransaction());
    EXPECT_EQ(Closed(client->History().back().Output), "");
}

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

TEST_F(CsvImportTest, TheLastNameMustBeMapped) {
    Import("Person Type;Name\r\nLegal;X\r\n");
    EXPECT_EQ(Boxes(), (std::vector<std::string>{
                           "The last name field should be mapped as a minimum to enable import."}));
    EXPECT_EQ(reference->Import.State, 0);
    EXPECT_EQ(Contacts(), std::vector<std::string>{});
}

TEST_F(CsvImportTest, SelectedRowsRestrictTheFields) {
    Import(std::string(Head) + "Legal;Acme;;Leeds\r\n", {},
           {{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", "2"}});
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"1:Acme::"}));
    // Rows not selected lost their column.
    EXPECT_EQ(reference->Import.Grid->ColumnOf(11), 0);
}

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
        {"unbalanced quote",
         std::string(Head) + "Legal;\"Open;;\r\nLegal;Next;;\r\n",
         {"1:Open;;::", "1:Next::"}},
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
    // NUL bytes: the line is stored whole or the import stores nothing.
    Exec("DELETE FROM Contact");
    Import(std::string(Head) + "Legal;First;;\r\n" + std::string("Legal;A\0b;;\r\n", 13));
    EXPECT_EQ(Contacts().size(), reference->Import.Succeeded ? 2u : 0u);
    // The roles beyond whole groups count as one more.
    Exec("DELETE FROM Contact");
    Import("Last Name;Role\r\nA;x|y|z|w\r\n");
    EXPECT_EQ(Column("SELECT CRegCount FROM Contact"), (std::vector<std::string>{"2"}));
}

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
    for (const char* control : {"FormImportA", "DrawGrid", "chkFirst", "BtnOk"})
        EXPECT_NE(std::find(controls.begin(), controls.end(), control), controls.end()) << control;
}

TEST_F(CsvImportTest, LargeFilesAndFields) {
    const std::string inUse = "The source file is in use by an external program.";
    // A file over the limit is not read: the dialog closes and nothing is imported.
    reference->Import.MaxFileBytes = 64;
    Import(std::string(Head) + "Legal;Acme;;" + std::string(40, 'c') + "\r\n");
    ASSERT_FALSE(Boxes().empty());
    EXPECT_EQ(Boxes()[0], inUse);
    EXPECT_EQ(Closed(shown), "0");
    EXPECT_EQ(Contacts(), std::vector<std::string>{});
    EXPECT_FALSE(user->Database->InTransaction());
    reference->Import.MaxFileBytes = MaxImportFileBytes;

    // A 1 MiB value: too long for its column, so the whole file fails; in a column that is
    // not mapped it is never stored.
    const std::string huge(1 << 20, 'v');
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
    for (const char* row : {"-1", "27", "x", ""}) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(client->Send("FMFrmImportA_DrawGrid_OnBeginEditorClick", {{"Row", row}})
                        .empty());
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
