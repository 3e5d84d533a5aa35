/*
 * Tests the role grid of the address book. It covers the lookups loaded from code tables, the cell
 * texts, the commands that register the grid and its data list, and the edit cycle of BeginEdit,
 * EditorChange and EndEdit, which writes into the edited contact's Roles text. The output count is
 * taken before CreateAddressLists so that its registration commands can be checked. Inputs are set
 * on the session before each step, as a client would send them, and Edit returns only the output
 * of that step. Each role line holds a route code, a role code and a number, separated by "<|>".
 */
#include "reference/address_book/role_data_list.h"

#include "app/session/user.h"
#include "reference/reference_fixture.h"
#include "support/scripted_client.h"

#include <algorithm>

namespace eqir::test {
namespace {

class RoleDataListTest : public ReferenceSessionTest {
protected:
    RoleDataListTest() {
        // Taken before the lists are created, so that RegistersItsListAndHandlers sees the
        // commands CreateAddressLists sends.
        startOutput = user->Output.Count();
        reference->CreateAddressLists();
        Edited().Id = 5;
        Edited().NameType = 2;
    }

    TRoleDataList& Roles() { return *reference->RoleList; }
    TPerson& Edited() { return reference->AddrList->Edited; }

    std::vector<std::string> Items(const TStringList& list) { return list.ToVector(); }

    void Input(const TValues& values) {
        for (const auto& [name, value] : values)
            user->SetInput(name, Variant(value));
    }

    // Takes a pointer to any parameterless step of TRoleDataList, so the same helper runs
    // BeginEdit, CollectionButton and DeleteRoleAnswer with their inputs.
    std::vector<std::string> Edit(void (TRoleDataList::*step)(), const TValues& values) {
        Input(values);
        const int from = user->Output.Count();
        (Roles().*step)();
        return OutputFrom(from);
    }

    int startOutput = 0;
};

// Route names keep their loaded order, including the non-numeric code "x". DefaultRole gives "0"
// for a route with no default, such as "3". RoleEditorItems gives the role names offered for one
// route, and RouteEditorItems gives the route names without their codes.
TEST_F(RoleDataListTest, LookupsFromTheCodeTable) {
    EXPECT_EQ(
        Items(Roles().RouteNames),
        (std::vector<std::string>{"1=EP route", "2=PCT route", "10=Tenth route", "x=Odd route"}));
    EXPECT_EQ(Items(Roles().RoleFlags),
              (std::vector<std::string>{"1=A", "2=AS", "5=A", "6=S", "8=A", "9=A"}));
    EXPECT_EQ(Items(Roles().RoleMasks), (std::vector<std::string>{"1=rnmUKAN,8", "5=rnmcds,10,2"}));
    EXPECT_EQ(Roles().RoleNames.Count(), 7);
    EXPECT_EQ(Roles().DefaultRole("2"), "5");
    EXPECT_EQ(Roles().DefaultRole("3"), "0");
    EXPECT_EQ(Roles().DefaultRole("x"), "9");
    TStringList items;
    Roles().RoleEditorItems(items, "1");
    EXPECT_EQ(Items(items), (std::vector<std::string>{"Applicant", "Representative"}));
    Roles().RouteEditorItems(items);
    EXPECT_EQ(Items(items),
              (std::vector<std::string>{"EP route", "PCT route", "Tenth route", "Odd route"}));
}

// An unknown role gives an empty text, whatever the route. RoleTextWithRoute also gives an empty
// text for an index out of range at either end.
TEST_F(RoleDataListTest, RoleTextsForTheCsvFiles) {
    struct Case {
        const char* Route;
        const char* Role;
        const char* Text;
    };
    const Case cases[] = {{"1", "1", "Applicant"},
                          {"2", "1", "Applicant (EP route)"},
                          {"1", "5", "Agent (PCT route)"},
                          {"1", "99", ""},
                          {"junk", "9", "Odd"}};
    for (const Case& c : cases)
        EXPECT_EQ(Roles().RoleTextForRoute(c.Route, c.Role), c.Text) << c.Route << "/" << c.Role;
    EXPECT_EQ(Roles().RoleTextWithRoute(-1), "");
    EXPECT_EQ(Roles().RoleTextWithRoute(99), "");
}

// The route query is replaced by one without the flag and default columns. The caches are then
// cleared and the data dictionary rebuilt before CreateAddressLists, so the changed query is read
// rather than earlier lookups. The missing columns give an empty route name, no flags and default
// role "0", while role names still load.
TEST_F(RoleDataListTest, ARouteTableWithoutSomeColumnsGivesEmptyTextsNotACrash) {
    Exec("UPDATE QUERYSTATEMENT SET FQSELECT = 'SELECT TICODE AS Code, TIVALUE1 AS Route, "
         "TINAME AS Name FROM TABLEITEM WHERE ID_TABLENAME = 301' WHERE ID_FQ = 301");
    ClearCodeListCaches();
    user->DataDictionary = std::make_unique<TFQDataBase>(Now(), user->Database.get());
    reference->CreateAddressLists();
    EXPECT_EQ(Roles().RouteNames.Values("2"), "");
    EXPECT_EQ(Roles().RoleNames.Values("5"), "Agent");
    EXPECT_EQ(Roles().RoleFlags.Count(), 0);
    EXPECT_EQ(Roles().DefaultRole("1"), "0");
}

// The grid is named first, then the data list client is created with no parent; after the grid is
// linked to the list, three handlers are hooked. FreeAddressLists unregisters the list without
// sending a _Free command for it.
TEST_F(RoleDataListTest, RegistersItsListAndHandlers) {
    const std::vector<std::string> output = OutputFrom(startOutput);
    ASSERT_GE(output.size(), 3u);
    EXPECT_EQ(output[0], "colRole.DrawGrid.Name=colRoleDrawGrid");
    EXPECT_EQ(output[1], "Client._Create=TDGDataListClient<|>nil<|>colRoleDataList");
    const auto at =
        std::find(output.begin(), output.end(), "colRoleDrawGrid.DataList=colRoleDataList");
    // Keeps the four-item slice inside the output before it is copied.
    ASSERT_LE(at + 4, output.end());
    const std::vector<std::string> tail(at, at + 4);
    EXPECT_EQ(tail, (std::vector<std::string>{"colRoleDrawGrid.DataList=colRoleDataList",
                                              "colRole.OnCollButtonClick=colRole_OnCollButtonClick",
                                              "colRole.OnNewClick=colRole_OnNewClick",
                                              "colRole.OnDeleteClick=colRole_OnDeleteClick"}));
    EXPECT_NE(user->FindDataList("colRoleDataList"), nullptr);
    reference->FreeAddressLists();
    EXPECT_EQ(user->FindDataList("colRoleDataList"), nullptr);
    EXPECT_EQ(Last("colRoleDataList._Free"), "");
}

// Columns 0, 1 and 2 show the route name, the role name and the number. Codes missing from the
// tables (7 and 77) give empty texts, as do rows outside the two lines. Every call sets the first
// attribute to RoleCellColour, and RefreshRoles sends the row count, 2.
TEST_F(RoleDataListTest, CellsShowRouteAndRoleNamesOnTheWindowColour) {
    Edited().Roles = "2<|>5<|>P-7\r\n7<|>77<|>\r\n";
    Roles().RefreshRoles();
    auto cell = [&](int column, int row) {
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string text;
        Roles().GetCell(column, row, a1, a2, a3, text);
        EXPECT_EQ(a1, RoleCellColour);
        return text;
    };
    EXPECT_EQ(cell(0, 0), "PCT route");
    EXPECT_EQ(cell(1, 0), "Agent");
    EXPECT_EQ(cell(2, 0), "P-7");
    EXPECT_EQ(cell(0, 1), "");
    EXPECT_EQ(cell(1, 1), "");
    EXPECT_EQ(cell(0, 2), "");
    EXPECT_EQ(cell(0, -1), "");
    EXPECT_EQ(Last("colRoleDrawGrid._RowCount"), "2");
}

// For column 0 the route items are sent with DropDownCount equal to their count, 4, and the
// current route "2" at index 1. Column 1 offers the roles of the line's route. In column 2, role
// 5's mask "rnmcds,10,2" gives mode 1, length 10 and decimals 2 with Verify on. Role 2 has no
// mask, so it gets mode 14, no length or decimals, and Verify off. Junk rows with column 7 send
// nothing.
TEST_F(RoleDataListTest, BeginEditOffersTheItemsAndTheCurrentOneByCode) {
    Edited().Roles = "2<|>5<|>P1\r\n1<|>2<|>\r\n";
    EXPECT_EQ(Edit(&TRoleDataList::BeginEdit, {{"Row", "0"}, {"Col", "0"}, {"Text", ""}}),
              (std::vector<std::string>{
                  "colRoleDrawGrid.Columns[0].Editor.ItemsString=EP route\r\nPCT route\r\nTenth "
                  "route\r\nOdd route\r\n",
                  "colRoleDrawGrid.Columns[0].Editor.DropDownCount=4",
                  "colRoleDrawGrid.Columns[0].Editor.ItemIndex=1"}));
    EXPECT_EQ(Edit(&TRoleDataList::BeginEdit, {{"Row", "1"}, {"Col", "1"}}),
              (std::vector<std::string>{
                  "colRoleDrawGrid.Columns[1].Editor.ItemsString=Applicant\r\nRepresentative\r\n",
                  "colRoleDrawGrid.Columns[1].Editor.ItemIndex=1"}));
    EXPECT_EQ(Edit(&TRoleDataList::BeginEdit, {{"Row", "0"}, {"Col", "2"}}),
              (std::vector<std::string>{"colRoleDrawGrid.Columns[2].Editor.InputMode=1",
                                        "colRoleDrawGrid.Columns[2].Editor.VisibleCheckDigit=True",
                                        "colRoleDrawGrid.Columns[2].Editor.RegNoLength=10",
                                        "colRoleDrawGrid.Columns[2].Editor.DecimalPlaces=2",
                                        "colRoleDrawGrid.Columns[2].Editor.Verify=True",
                                        "colRoleDrawGrid.Columns[2].Editor.Text=P1"}));
    EXPECT_EQ(Edit(&TRoleDataList::BeginEdit, {{"Row", "1"}, {"Col", "2"}}),
              (std::vector<std::string>{"colRoleDrawGrid.Columns[2].Editor.InputMode=14",
                                        "colRoleDrawGrid.Columns[2].Editor.VisibleCheckDigit=True",
                                        "colRoleDrawGrid.Columns[2].Editor.Verify=False",
                                        "colRoleDrawGrid.Columns[2].Editor.Text="}));
    for (const char* junk : {"x", "", "-1", "99999999999"})
        EXPECT_TRUE(Edit(&TRoleDataList::BeginEdit, {{"Row", junk}, {"Col", "7"}}).empty()) << junk;
}

// The cases run in turn on the same Roles text, so each starts from the previous result. After "EP
// route" the line is "1<|>1<|>P1"; "Tenth route" then makes it "10<|>8<|>P1", and "Late" keeps
// role 8. Editing turns true at the first real change and stays true afterwards.
TEST_F(RoleDataListTest, EndEditChangesALineOnlyAfterAnEditorChange) {
    Edited().Roles = "2<|>5<|>P1\r\n";
    struct Case {
        const char* Shows;
        bool Changed;
        const char* Col;
        const char* Text;
        const char* Roles;
        bool Editing;
    };
    const Case cases[] = {
        {"no change event: unchanged", false, "0", "EP route", "2<|>5<|>P1\r\n", false},
        {"a text of no item: unchanged", true, "0", "Nowhere", "2<|>5<|>P1\r\n", false},
        {"the same route: unchanged", true, "0", "PCT route", "2<|>5<|>P1\r\n", false},
        {"a new route resets the role", true, "0", "EP route", "1<|>1<|>P1\r\n", true},
        {"a route without offered roles gives role 0", true, "0", "Tenth route", "10<|>8<|>P1\r\n",
         true},
        {"a role of the route", true, "1", "Late", "10<|>8<|>P1\r\n", true},
        {"the number needs no change event", false, "2", "N-2", "10<|>8<|>N-2\r\n", true},
    };
    for (const Case& c : cases) {
        Roles().BeginEdit();
        Input({{"Row", "0"}, {"Col", c.Col}, {"Text", c.Text}});
        Roles().BeginEdit();
        if (c.Changed)
            Roles().EditorChange();
        Roles().EndEdit();
        EXPECT_EQ(Edited().Roles, c.Roles) << c.Shows;
        EXPECT_EQ(reference->AddrList->Editing, c.Editing) << c.Shows;
    }
}

// A change flagged before a new BeginEdit is discarded, so this EndEdit leaves the line as it was.
TEST_F(RoleDataListTest, AnEditorChangeCountsOnlyForTheEditItHappenedIn) {
    Edited().Roles = "2<|>5<|>P1\r\n";
    Input({{"Row", "0"}, {"Col", "0"}, {"Text", "EP route"}});
    Roles().BeginEdit();
    Roles().EditorChange();
    Roles().BeginEdit();
    Roles().EndEdit();
    EXPECT_EQ(Edited().Roles, "2<|>5<|>P1\r\n");
}

// Row 3 does not exist, so EndEdit writes nothing and editing does not start.
TEST_F(RoleDataListTest, EndEditOnAMissingRowChangesNothing) {
    Edited().Roles = "2<|>5<|>P1\r\n";
    Input({{"Row", "3"}, {"Col", "2"}, {"Text", "N"}});
    Roles().EndEdit();
    EXPECT_EQ(Edited().Roles, "2<|>5<|>P1\r\n");
    EXPECT_FALSE(reference->AddrList->Editing);
}

// Button 0 answers through the colRole_OnNewClick callback. That adds the line "1<|>1<|>0.0",
// selects row 0 and starts editing. Deleting asks first, and only ModalResult "0" goes on to the
// colRole_OnDeleteClick2 callback, which removes the row given in _Row if it exists. Rows "1",
// "-1" and "x" keep the count at 1. With no roles left, no question is asked.
TEST_F(RoleDataListTest, NewAndDeleteThroughTheSessionHandlers) {
    TScriptedClient client(*user);
    client.AnswerCallback("colRole_OnNewClick", {});
    client.Send("colRole_OnCollButtonClick", {{"ButtonIndex", "0"}});
    EXPECT_EQ(Edited().Roles, "1<|>1<|>0.0\r\n");
    ASSERT_EQ(client.History().back().Event, "colRole_OnNewClick");
    EXPECT_EQ(client.History().back().Output.back(), (TOutputItem{"colRoleDrawGrid._Row", "0"}));
    EXPECT_TRUE(reference->AddrList->Editing);

    // Junk answers and other buttons do nothing.
    for (const char* button : {"2", "-1", "x", ""})
        EXPECT_EQ(Edit(&TRoleDataList::CollectionButton, {{"ButtonIndex", button}}),
                  std::vector<std::string>{})
            << button;

    const auto asked = client.Send("colRole_OnDeleteClick");
    ASSERT_EQ(client.MessageBoxes().size(), 1u);
    EXPECT_EQ(client.MessageBoxes()[0].Value,
              "Warning<|>Do you really want to delete the selected line ?<|>0<|>&OK,&Cancel<|>"
              "FMFrmAddrBook_colRoleDrawGrid_OnDeleteClick");
    for (const char* answer : {"1", "x", ""})
        EXPECT_TRUE(Edit(&TRoleDataList::DeleteRoleAnswer, {{"ModalResult", answer}}).empty())
            << answer;
    EXPECT_EQ(Edit(&TRoleDataList::DeleteRoleAnswer, {{"ModalResult", "0"}}),
              (std::vector<std::string>{"Client._Callback=colRole_OnDeleteClick2"}));

    for (const char* row : {"1", "-1", "x"}) {
        client.Send("colRole_OnDeleteClick2", {{"colRoleDrawGrid._Row", row}});
        EXPECT_EQ(RoleCount(Edited()), 1) << row;
    }
    client.Send("colRole_OnDeleteClick2", {{"colRoleDrawGrid._Row", "0"}});
    EXPECT_EQ(Edited().Roles, "");

    // No roles: no question.
    const std::size_t boxes = client.MessageBoxes().size();
    client.Send("colRole_OnDeleteClick");
    EXPECT_EQ(client.MessageBoxes().size(), boxes);
}

} // namespace
} // namespace eqir::test
