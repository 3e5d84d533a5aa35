/*
 * Exercises the address book grid list against a real session and database. Each test inserts
 * contacts directly, calls OnInitGrid to load the grid and simulates client clicks through the
 * ddgAddr._Row input. It then checks both the list's fields and the keys sent to the client, and
 * reads stored rows back through Column on another connection. The cases cover duplicate rules,
 * ordering and paging, row selection, saving with rollback and rights, deletion, edit-mode
 * controls, find, another session's reload and country lists.
 */
#include "reference/address_book/addr_data_list.h"

#include "app/session/user.h"
#include "data/local_data_set.h"
#include "platform/sysutils.h"
#include "reference/reference_fixture.h"
#include "support/scripted_client.h"

#include <algorithm>
#include <random>

namespace eqir::test {
namespace {

// Each test starts with English texts and freshly created address lists. The helpers read cells,
// click rows and read stored roles.
class AddrDataListTest : public ReferenceSessionTest {
protected:
    AddrDataListTest() {
        user->Options->Language = "en";
        reference->CreateAddressLists();
    }

    TAddrDataList& List() { return *reference->AddrList; }

    // GetCell fills three attribute outputs besides the text; they start as GridAttrUnset and are
    // ignored, so only the text is returned.
    std::string Cell(int column, int row) {
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string text;
        List().GetCell(column, row, a1, a2, a3, text);
        return text;
    }

    // Column 1 is the shown name, first name before last name, e.g. "Zoe adams" for last name
    // adams and first name Zoe.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (int row = 0; row < List().ContactCount; ++row)
            names.push_back(Cell(1, row));
        return names;
    }

    // The row goes in as text, as the client sends it, so tests can also pass negative, oversized
    // or non-numeric rows.
    void ClickRow(const std::string& row) {
        user->SetInput("ddgAddr._Row", Variant(row));
        List().SelectRow();
    }

    // Gives one "route|role|regno;" entry per stored role in insertion order, e.g. "1|2|R-1;".
    // Route and role are cast to text so they can be concatenated.
    std::string Roles(int id) {
        std::string text;
        for (const auto& r :
             Column("SELECT CAST(CRoute AS VARCHAR(11)) || '|' || CAST(CRole AS VARCHAR(11)) || "
                    "'|' || CRegNo FROM CRegInfo WHERE CPers_ID = " +
                    std::to_string(id) + " ORDER BY CRegNo_ID"))
            text += r + ";";
        return text;
    }
};

// A duplicate needs kind, both names and the whole roles text to match a stored contact exactly,
// case included, but a company's first name is not compared. Each role is one
// "route<|>role<|>regno\r\n" line, e.g. the stored {"1","2","R1"}.
TEST_F(AddrDataListTest, DuplicatesNeedKindNamesAndRolesAllEqual) {
    AddContact(1, 2, "Smith", "Ann", {{"1", "2", "R1"}});
    AddContact(2, 1, "Acme", "", {});
    struct Case {
        const char* Shows;
        int Kind;
        const char* Last;
        const char* First;
        const char* Roles;
        bool Duplicate;
    };
    const Case cases[] = {
        {"all equal", 2, "Smith", "Ann", "1<|>2<|>R1\r\n", true},
        {"kind differs", 1, "Smith", "Ann", "1<|>2<|>R1\r\n", false},
        {"first name differs in case", 2, "Smith", "ann", "1<|>2<|>R1\r\n", false},
        {"roles differ", 2, "Smith", "Ann", "1<|>2<|>R2\r\n", false},
        {"no roles against one", 2, "Smith", "Ann", "", false},
        {"last name differs in case", 2, "SMITH", "Ann", "1<|>2<|>R1\r\n", false},
        {"a company's first name does not count", 1, "Acme", "Other", "", true},
    };
    for (const Case& c : cases) {
        TPerson p(user.get());
        p.NameType = c.Kind;
        p.LastName = c.Last;
        p.FirstName = c.First;
        p.Roles = c.Roles;
        EXPECT_EQ(List().IsDuplicate(p), c.Duplicate) << c.Shows;
    }
}

// If the name were spliced into SQL or matched with LIKE, "O'Brien%" would match through the
// wildcard and "' OR ''='" would match anything. Only the exact stored name may count.
TEST_F(AddrDataListTest, QuotesAndPercentInNamesAreValuesNotSql) {
    AddContact(1, 1, "O'Brien % Co", "");
    for (const char* name : {"O'Brien % Co", "O'Brien%", "' OR ''='"}) {
        TPerson p(user.get());
        p.NameType = 1;
        p.LastName = name;
        EXPECT_EQ(List().IsDuplicate(p), std::string(name) == "O'Brien % Co") << name;
    }
}

// The person gets "Unnamed 2" because a person named "Unnamed 1" with an empty last name exists. A
// name counts as taken only when it would be a duplicate, so the company below can reuse "Unnamed
// 1".
TEST_F(AddrDataListTest, NewContactTakesTheFirstFreeUnnamedName) {
    AddContact(1, 2, "", "Unnamed 1");
    AddContact(2, 1, "Unnamed 1", "", {{"1", "1", "x"}});
    List().OnInitGrid();
    user->Output.Clear();
    List().AddContact(2);
    EXPECT_EQ(List().NewContact.FirstName, "Unnamed 2");
    EXPECT_EQ(List().NewContact.LastName, "");
    // Two stored rows plus the appended new one give a count of 3, and the new row at index 2 is
    // selected.
    EXPECT_EQ(Last("ddgAddr._RowCount"), "3");
    EXPECT_EQ(Last("ddgAddr._Row"), "2");
    EXPECT_TRUE(List().Editing);
    // A company "Unnamed 1" with roles is no duplicate of one without.
    List().AddContact(1);
    EXPECT_EQ(List().NewContact.LastName, "Unnamed 1");
}

// Trace of the expected order: companies (kind 1) come before persons, and Alpha before zeta by
// upper-cased last name. Among persons ADAMS precedes SMITH, "Smith" precedes "smith" by the
// case-sensitive tie-break, ALICE precedes BOB, and the two identical Bob Smith rows go by id, 2
// then 7.
TEST_F(AddrDataListTest, OrderIsKindThenNamesWithoutAndWithCaseAsTheEngineOrders) {
    AddContact(1, 2, "smith", "bob");
    AddContact(2, 2, "Smith", "Bob");
    AddContact(3, 2, "Smith", "alice");
    AddContact(4, 1, "zeta GmbH", "");
    AddContact(5, 2, "adams", "Zoe");
    AddContact(6, 1, "Alpha", "");
    AddContact(7, 2, "Smith", "Bob");
    List().OnInitGrid();
    // The engine's own ORDER BY, with the id as the last tie-breaker.
    const auto engine =
        Column("SELECT CPers_ID FROM Contact ORDER BY CNamTyp, Upper(CNamLegl), CNamLegl, "
               "Upper(CNamQual), CNamQual, CPers_ID");
    std::vector<std::string> listed;
    // MoveTo loads the contact at a row into RowContact; the ids read this way must follow the
    // engine's order.
    for (int row = 0; row < List().ContactCount; ++row) {
        List().MoveTo(row);
        listed.push_back(std::to_string(List().RowContact.Id));
    }
    EXPECT_EQ(listed, engine);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "zeta GmbH", "Zoe adams", "alice Smith",
                                                 "Bob Smith", "Bob Smith", "bob smith"}));
    EXPECT_EQ(Cell(0, 0), "Company");
    EXPECT_EQ(Cell(0, 2), "Person");
}

// Kind alternates with id parity, and only 37 last names and 5 first names are shared, so many
// rows tie on names and rest on the id tie-break.
TEST_F(AddrDataListTest, PagesEqualAPlainOrderedSelectAtRandomRows) {
    for (int id = 1; id <= 260; ++id)
        AddContact(id, 1 + id % 2, "Name" + std::to_string(id % 37), "F" + std::to_string(id % 5),
                   {{"1", std::to_string(id % 3), "R" + std::to_string(id)}});
    List().OnInitGrid();
    ASSERT_EQ(List().ContactCount, 260);
    const auto engine =
        Column("SELECT CPers_ID FROM Contact ORDER BY CNamTyp, Upper(CNamLegl), CNamLegl, "
               "Upper(CNamQual), CNamQual, CPers_ID");
    // A fixed seed keeps the 40 sampled rows the same on every run. Each must match the engine's
    // row and carry its own roles, e.g. id 10 gives "1<|>1<|>R10\r\n".
    std::mt19937 random(7);
    for (int i = 0; i < 40; ++i) {
        const int row = static_cast<int>(random() % 260);
        List().MoveTo(row);
        const int id = List().RowContact.Id;
        EXPECT_EQ(std::to_string(id), engine[static_cast<std::size_t>(row)]) << row;
        EXPECT_EQ(List().RowContact.Roles,
                  "1<|>" + std::to_string(id % 3) + "<|>R" + std::to_string(id) + "\r\n");
    }
    // A page is read once; its neighbours come from what was read.
    const int reads = List().PageReads();
    List().MoveTo(100);
    List().MoveTo(101);
    List().MoveTo(102);
    // Three neighbouring rows may straddle one page boundary, so up to two reads are allowed.
    EXPECT_LE(List().PageReads() - reads, 2);
}

// With no contacts the client is still told one row, and EmptyGrid=true flags that this row is
// empty. Its cell text is blank, and the column title is sent regardless.
TEST_F(AddrDataListTest, EmptyTableAnnouncesOneRowAndTheEmptyFlag) {
    List().OnInitGrid();
    EXPECT_EQ(List().ContactCount, 0);
    EXPECT_EQ(Last("ddgAddr._RowCount"), "1");
    EXPECT_EQ(Last("AddrDataList.EmptyGrid"), "true");
    EXPECT_EQ(Cell(1, 0), "");
    EXPECT_EQ(Last("ddgAddr.Columns[1].Title.Caption"), "Name");
}

TEST_F(AddrDataListTest, RowClicksTakeTheContactOrNothingForBadRows) {
    AddContact(1, 2, "Smith", "Ann", {{"1", "1", "A"}});
    List().OnInitGrid();
    struct Case {
        const char* Row;
        bool Holds;
        int Id;
    };
    // Only row 0 exists. A row past the end, a negative row, one beyond the int range, non-numeric
    // text or empty text all make SelectRow return false and reset Edited to ClearedContact.
    const Case cases[] = {{"0", true, 1},
                          {"1", false, ClearedContact},
                          {"-5", false, ClearedContact},
                          {"99999999999", false, ClearedContact},
                          {"abc", false, ClearedContact},
                          {"", false, ClearedContact}};
    for (const Case& c : cases) {
        user->SetInput("ddgAddr._Row", Variant(c.Row));
        EXPECT_EQ(List().SelectRow(), c.Holds) << c.Row;
        EXPECT_EQ(List().Edited.Id, c.Id) << c.Row;
    }
    ClickRow("0");
    EXPECT_EQ(List().Edited.Roles, "1<|>1<|>A\r\n");
}

TEST_F(AddrDataListTest, SavingANewContactStoresItsRolesAndLocatesItsRow) {
    AddContact(1, 2, "Zed", "Zoe");
    List().OnInitGrid();
    // The new person is appended as row 1 and keeps a negative id until saved; clicking that row
    // makes it the edited contact.
    List().AddContact(2);
    ClickRow("1");
    List().Edited.LastName = "Adams";
    List().Edited.AddressLine1 = "PO Box 1";
    List().Edited.AddressLine2 = "Tower";
    // A non-numeric route or role is stored as 0 and a missing registration number as empty, so
    // these three lines become "1|2|R-1;0|5|;2|0|R3;".
    List().Edited.Roles = "1<|>2<|>R-1\r\nx<|>5<|>\r\n2<|>y<|>R3\r\n";
    user->Output.Clear();
    ASSERT_TRUE(List().SaveEdited());
    const int id = List().Edited.Id;
    EXPECT_GT(id, 0);
    EXPECT_EQ(Roles(id), "1|2|R-1;0|5|;2|0|R3;");
    // Both address lines are joined with CRLF into CKeyWord.
    EXPECT_EQ(Column("SELECT CKeyWord FROM Contact WHERE CPers_ID = " + std::to_string(id)),
              (std::vector<std::string>{"PO Box 1\r\nTower"}));
    EXPECT_EQ(List().SavedIds, (std::vector<std::int32_t>{id}));
    // "Unnamed 1 Adams" sorts before "Zoe Zed".
    EXPECT_EQ(List().LocatedRow, 0);
    // Having located its new row, the list selects row 0 on the client and sends an empty
    // _ClearSelect.
    EXPECT_EQ(Last("ddgAddr._Row"), "0");
    EXPECT_EQ(Last("ddgAddr._ClearSelect"), "");
}

TEST_F(AddrDataListTest, SaveRefusesANewDuplicateButNeverChecksAStoredContact) {
    AddContact(1, 2, "Smith", "Ann");
    List().OnInitGrid();
    List().AddContact(2);
    ClickRow("1");
    List().Edited.FirstName = "Ann";
    List().Edited.LastName = "Smith";
    user->Output.Clear();
    // A new contact equal to a stored one is refused. It stays in edit mode with its negative id,
    // a warning is shown, nothing is written and no transaction stays open.
    EXPECT_FALSE(List().SaveEdited());
    EXPECT_TRUE(List().Editing);
    EXPECT_LT(List().Edited.Id, 0);
    EXPECT_EQ(Last("Client._ShowMessage"),
              "Warning<|>Record already exists in the Address Book<|>0<|>&OK<|>");
    EXPECT_EQ(Column("SELECT COUNT(*) FROM Contact"), (std::vector<std::string>{"1"}));
    EXPECT_FALSE(admin->InTransaction());

    // The stored one saved unchanged is no duplicate of itself.
    AddContact(2, 2, "Smith", "Ann", {});
    List().OnInitGrid();
    ClickRow("0");
    // Row 0 is id 1, which has an identical twin id 2, yet the save succeeds because the duplicate
    // check applies only to new contacts.
    EXPECT_TRUE(List().SaveEdited());
}

TEST_F(AddrDataListTest, ATooLongValueRollsTheWholeSaveBack) {
    AddContact(1, 2, "Smith", "Ann", {{"1", "1", "old"}});
    List().OnInitGrid();
    ClickRow("0");
    List().SetEditing(true);
    List().Edited.Roles = "2<|>5<|>new\r\n";
    List().Edited.City = std::string(200, 'c');
    // The 200-character city makes the save fail, and the role change from the same save is undone
    // too. "1|1|old;" and the null city remain, no transaction stays open, and editing continues.
    EXPECT_FALSE(List().SaveEdited());
    EXPECT_TRUE(List().Editing);
    EXPECT_FALSE(user->Database->InTransaction());
    EXPECT_EQ(Roles(1), "1|1|old;");
    EXPECT_EQ(Column("SELECT CCity FROM Contact"), (std::vector<std::string>{"<null>"}));

    // A new contact that fails keeps no key, so the next try is a new contact again.
    List().AddContact(1);
    ClickRow("1");
    List().Edited.Street = std::string(300, 's');
    EXPECT_FALSE(List().SaveEdited());
    EXPECT_LT(List().Edited.Id, 0);
    List().Edited.Street = "Main Street";
    // The failed save left the id negative, so the corrected save inserts a fresh row; two
    // contacts result.
    EXPECT_TRUE(List().SaveEdited());
    EXPECT_EQ(Column("SELECT COUNT(*) FROM Contact"), (std::vector<std::string>{"2"}));
}

TEST_F(AddrDataListTest, SaveInsideACallersTransactionLeavesItOpen) {
    List().OnInitGrid();
    List().AddContact(1);
    ClickRow("0");
    // The caller's transaction is already open, so SaveEdited must neither commit nor roll it
    // back.
    user->Database->StartTransaction();
    EXPECT_TRUE(List().SaveEdited());
    EXPECT_TRUE(user->Database->InTransaction());
    // Another connection sees nothing before the caller commits.
    EXPECT_EQ(Column("SELECT COUNT(*) FROM Contact"), (std::vector<std::string>{"0"}));
    user->Database->Commit();
    EXPECT_EQ(Column("SELECT COUNT(*) FROM Contact"), (std::vector<std::string>{"1"}));
}

TEST_F(AddrDataListTest, DeleteTheSelectionOrTheEditedContact) {
    for (int id = 1; id <= 4; ++id)
        AddContact(id, 1, "C" + std::to_string(id), "", {{"1", "1", "r"}});
    AddContact(0, 1, "Zero", "");
    List().OnInitGrid();
    // Rows 1 and 3 (ids 1 and 3 after "C..." ordering: C1 C2 C3 C4 Zero); junk pieces ignored.
    List().SelectedRows = "1,x,3,-1,77,";
    // With the order C1 C2 C3 C4 Zero, rows 1 and 3 hold ids 2 and 4. The pieces "x", "-1", "77"
    // and the empty piece after the last comma yield nothing.
    EXPECT_EQ(List().SelectedIds(), "2,4");
    List().DeleteSelected();
    EXPECT_EQ(Column("SELECT CPers_ID FROM Contact ORDER BY 1"),
              (std::vector<std::string>{"0", "1", "3"}));
    // Deleting contacts removes their roles too: ids 1 and 3 keep one role each, and id 0 had
    // none.
    EXPECT_EQ(Column("SELECT COUNT(*) FROM CRegInfo"), (std::vector<std::string>{"2"}));
    EXPECT_FALSE(List().Editing);

    // Without a selection the edited contact goes.
    List().SelectedRows.clear();
    ClickRow("0");
    List().DeleteSelected();
    EXPECT_EQ(Column("SELECT CPers_ID FROM Contact ORDER BY 1"),
              (std::vector<std::string>{"0", "3"}));

    // A contact never stored deletes nothing, nor does the row of id 0.
    List().AddContact(1);
    // Row ContactCount is the appended unsaved contact, which has no stored row, so deleting it
    // changes nothing.
    ClickRow(std::to_string(List().ContactCount));
    List().DeleteSelected();
    List().SelectedRows = "1";
    List().DeleteSelected();
    EXPECT_EQ(Column("SELECT CPers_ID FROM Contact ORDER BY 1"),
              (std::vector<std::string>{"0", "3"}));
}

TEST_F(AddrDataListTest, RightsAreCheckedWhereTheWriteHappens) {
    AddContact(1, 2, "Smith", "Ann");
    List().OnInitGrid();
    struct Case {
        const char* Shows;
        std::vector<int> Rights;
        bool NewSaved, StoredSaved, Deleted;
    };
    // Each right allows only its own write: create for new contacts, edit for stored ones, delete
    // for deletion. With no rights every write is refused.
    const Case cases[] = {
        {"none", {}, false, false, false},
        {"create only", {RightCreateContact}, true, false, false},
        {"edit only", {RightEditContact}, false, true, false},
        {"delete only", {RightDeleteContact}, false, false, true},
    };
    for (const Case& c : cases) {
        // Each case starts from contact 1 alone, dropping any new contact the previous case saved.
        Exec("DELETE FROM Contact WHERE CPers_ID <> 1");
        Grant(c.Rights);
        List().OnInitGrid();
        ClickRow("0");
        List().Edited.City = "Changed";
        user->Output.Clear();
        EXPECT_EQ(List().SaveEdited(), c.StoredSaved) << c.Shows;
        // A refused save shows a message, and an allowed one shows none.
        EXPECT_EQ(Last("Client._ShowMessage") != "<none>", !c.StoredSaved) << c.Shows;
        EXPECT_EQ(Column("SELECT CCity FROM Contact WHERE CPers_ID = 1")[0],
                  c.StoredSaved ? "Changed" : "<null>")
            << c.Shows;
        Exec("UPDATE Contact SET CCity = NULL");

        List().AddContact(1);
        ClickRow(std::to_string(List().ContactCount));
        EXPECT_EQ(List().SaveEdited(), c.NewSaved) << c.Shows;
        EXPECT_EQ(Column("SELECT COUNT(*) FROM Contact")[0], c.NewSaved ? "2" : "1") << c.Shows;

        List().SelectedRows.clear();
        List().OnInitGrid();
        // With no selection, DeleteSelected falls back to the edited contact, set here to id 1
        // directly.
        List().Edited.Id = 1;
        List().DeleteSelected();
        EXPECT_EQ(Column("SELECT COUNT(*) FROM Contact WHERE CPers_ID = 1")[0],
                  c.Deleted ? "0" : "1")
            << c.Shows;
        if (c.Deleted)
            AddContact(1, 2, "Smith", "Ann");
    }
}

TEST_F(AddrDataListTest, EditingSwitchesTheTwelveControlsInOrder) {
    const int from = user->Output.Count();
    List().SetEditing(true);
    List().SetEditing(true);
    // Both calls together yield a single ordered batch of thirteen keys. It starts with an empty
    // _ClearSelect, then enables the save and revert controls and disables add, find, grid, import
    // and export.
    EXPECT_EQ(OutputFrom(from),
              (std::vector<std::string>{
                  "ddgAddr._ClearSelect=", "spbRevertAll.Enabled=True", "mniRevertAll.Enabled=True",
                  "spbSaveAll.Enabled=True", "mniSaveAll.Enabled=True", "mniRevert.Enabled=True",
                  "mniAddPerson.Enabled=False", "mniAddCompany.Enabled=False",
                  "spbAdd.Enabled=False", "pnlFind.Enabled=False", "ddgAddr.Enabled=False",
                  "mniABImport.Enabled=False", "mniABExport.Enabled=False"}));
}

TEST_F(AddrDataListTest, FindValuesByFieldAndKind) {
    AddContact(1, 1, "Acme", "Dept", {}, "Boss");
    AddContact(2, 2, "Smith", "Ann", {}, "Acme");
    List().OnInitGrid();
    // Row 0 is the company Acme: field 1 gives the sixth AddContact argument, field 3 its last
    // name and field 9 nothing. Row 1 is the person Smith Ann: field 0 is the first name, 1 the
    // last name and 3 the sixth argument.
    const std::vector<std::string> legal{List().GetFindValue(0, 1), List().GetFindValue(0, 3),
                                         List().GetFindValue(0, 9)};
    EXPECT_EQ(legal, (std::vector<std::string>{"Boss", "Acme", ""}));
    const std::vector<std::string> natural{List().GetFindValue(1, 0), List().GetFindValue(1, 1),
                                           List().GetFindValue(1, 3)};
    EXPECT_EQ(natural, (std::vector<std::string>{"Ann", "Smith", "Acme"}));
}

TEST_F(AddrDataListTest, FindRowGivesTheRowAWalkOverTheFindValuesGives) {
    // Each value sits in a column the other kind reads for another field.
    AddContact(1, 1, "Acme", "Dept", {}, "Boss");
    AddContact(2, 2, "Smith", "Ann", {}, "Acme");
    AddContact(3, 2, "acmeson", "bOSSa", {}, "");
    AddContact(4, 1, "Boss Ltd", "", {}, "acme holdings");
    AddContact(5, 2, "Nulls", "Nobody");
    Exec("UPDATE Contact SET CNamPref = 'Dr Acme', JNamFirst = 'Anne' WHERE CPers_ID = 2");
    Exec("UPDATE Contact SET CNamPref = 'Boss', JNamFirst = 'ACME' WHERE CPers_ID = 4");
    // Contact 5 has null names and a null kind, which FindRow and GetFindValue must handle alike.
    Exec("UPDATE Contact SET CNamQual = NULL, JNamLast = NULL, CNamTyp = NULL WHERE CPers_ID = 5");
    List().OnInitGrid();
    const std::int32_t count = List().ContactCount;
    ASSERT_EQ(count, 5);
    // Reference search: starting at from and wrapping modulo count, it returns the first row whose
    // upper-cased find value contains the text, or -1. Starts of count and count+1 wrap to rows 0
    // and 1.
    const auto walk = [&](const std::string& text, std::int32_t field, std::int32_t from) {
        for (std::int32_t k = 0; k < count; ++k) {
            const std::int32_t row = (from + k) % count;
            if (UpperCase(List().GetFindValue(row, field)).find(text) != std::string::npos)
                return row;
        }
        return -1;
    };
    int hits = 0;
    for (const char* text : {"ACME", "BOSS", "ANN", "N", "ZZZ"})
        for (std::int32_t field : {0, 1, 2, 3, 4, 9})
            for (std::int32_t from = 0; from <= count + 1; ++from) {
                const std::int32_t expected = walk(text, field, from);
                EXPECT_EQ(List().FindRow(text, field, from), expected)
                    << text << " field " << field << " from " << from;
                hits += expected >= 0;
            }
    EXPECT_GT(hits, 40);
}

TEST_F(AddrDataListTest, ASaveIsSeenByAnotherSessionAtItsNextReload) {
    auto other = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(fakes.Services));
    other->IsLoggedIn = true;
    other->OpenDatabase(databasePath, TestLogin());
    other->TVROUser::UserID = AdministratorUserId;
    // A second user with its own connection and list loaded before the save; it keeps a count of 0
    // until Reload reads the table again.
    TAddrDataList otherList(*other);
    otherList.OnInitGrid();
    EXPECT_EQ(otherList.ContactCount, 0);

    List().OnInitGrid();
    List().AddContact(1);
    ClickRow("0");
    ASSERT_TRUE(List().SaveEdited());
    EXPECT_EQ(otherList.ContactCount, 0);
    otherList.Reload();
    EXPECT_EQ(otherList.ContactCount, 1);
}

TEST_F(AddrDataListTest, CountryAndRegionLists) {
    EXPECT_EQ(CountryItems(*user, "vroAddress"),
              "AT<|>Oesterreich||XA<|>austria||BR<|>Brazil||DE<|>Germany");
    TPerson brazil(user.get());
    brazil.Country = "br";
    brazil.NameType = 1;
    brazil.CountryOfIncorporation = "BR";
    brazil.StateOfIncorporation = "MG";
    const int from = user->Output.Count();
    // For a Brazilian company, given as lower-case "br", the state combo lists Brazil's states
    // after a blank item with nothing selected, and the state of incorporation MG is shown.
    ShowRegionList(*user, brazil);
    ShowStateIncList(*user, brazil);
    EXPECT_EQ(OutputFrom(from),
              (std::vector<std::string>{
                  "cmbCounty.Enabled=True", "edtDistrict.Enabled=False",
                  "edtDistrict.Text=", "cmbCounty.Style=2", "lblCounty.Caption=US State:",
                  "cmbCounty.ItemsString= ||RJ Rio de Janeiro||SP Sao Paulo",
                  "cmbCounty.ItemIndex=-1", "cmbStateInc.Enabled=True",
                  "cmbStateInc.ItemsString= ||BA Bahia||MG Minas Gerais", "cmbStateInc.Text=MG"}));
    TPerson other(user.get());
    other.Country = "DE";
    other.Region = "Bavaria";
    other.NameType = 2;
    const int next = user->Output.Count();
    // For a German person the county combo is disabled and the free-text district holds the
    // region, while the state-of-incorporation combo is disabled and cleared.
    ShowRegionList(*user, other);
    ShowStateIncList(*user, other);
    EXPECT_EQ(OutputFrom(next),
              (std::vector<std::string>{"cmbCounty.Enabled=False", "edtDistrict.Enabled=True",
                                        "cmbCounty.Style=2",
                                        "lblCounty.Caption=Region:", "cmbCounty._Text=Bavaria",
                                        "cmbStateInc.Enabled=False", "cmbStateInc.Text="}));
}

} // namespace
} // namespace eqir::test
