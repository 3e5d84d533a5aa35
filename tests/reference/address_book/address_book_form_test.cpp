// The address book window on a real database, driven by the scripted GUI engine through the
// events its template binds: row clicks, field changes, saving, searching, keys, closing,
// deleting, the CSV export and import flows and the rights of every command.

#include "reference/address_book/address_book_form.h"

#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/fq_database.h"
#include "platform/datetime.h"
#include "controls/resources.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "reference/address_book/csv_export.h"
#include "reference/address_book/csv_import.h"
#include "reference/reference_fixture.h"
#include "support/scripted_client.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;

// The exact text of the box shown when a command is refused. Tests compare whole box texts against
// it, so any change in the form's wording breaks them.
constexpr const char* NoRights = "You do not have appropriate rights to perform this operation";

// Fixture: one logged-in session with the address book form and the import dialog registered on
// the host. A scripted client sends events to the form and records each answer, message box and
// history entry for the tests to inspect.
class AddressBookFormTest : public ReferenceSessionTest {
protected:
    // The form pointer is kept from AddScreen so tests can look up its handlers. The work folder
    // is where uploads land. The import test expects C:\in\..\in.csv to arrive as
    // data/temp/session/work/in.csv.
    AddressBookFormTest() {
        form = &host.AddScreen(std::make_unique<TFormAddressBook>());
        host.AddScreen(std::make_unique<TFormImportA>());
        user->Options->WorkFolder = root.File("data/temp/session/work");
        // The placeholder file makes the client folder exist. ClientDisk then serves client-side
        // files from it by name, so an export to C:\out\book.csv shows up as client/book.csv.
        root.Write("client/.keep", "");
        client.ClientDisk = root.File("client");
    }

    /// Creates and shows the window.
    void Open() {
        // OnCreate must come before OnShow, because creation makes AddrList and RoleList
        // (CreationAndShow checks both). The show output is kept in shown.
        client.Send("FMFrmAddrBook_OnCreate");
        shown = client.Send("FMFrmAddrBook_OnShow");
    }

    // Valid only between OnCreate and OnDestroy. OnDestroy sets AddrList back to null, so calling
    // this afterwards dereferences a null pointer.
    TAddrDataList& List() { return *reference->AddrList; }

    /// A row click; the client's "CanChange" answer only when asked for.
    std::vector<TOutputItem> Click(int row, bool answer = true) {
        // The form answers a click with the row's controls and ends with a callback asking for
        // FMFrmAddrBook_CanChange. Until that event comes back, field changes are ignored. Passing
        // answer=false lets a test look at that in-between state.
        auto out = client.Send("FMFrmAddrBook_ddgAddr_OnDLClick",
                               {{"ddgAddr._Row", std::to_string(row)}, {"ddgAddr.RowSelectList", ""}});
        if (answer)
            client.Send("FMFrmAddrBook_CanChange");
        return out;
    }

    // Sends the control as Sender together with its new property value. Pass "Code" for the
    // country and nation boxes, because those are changed by code, not by text.
    std::vector<TOutputItem> Change(const std::string& control, const std::string& value,
                                    const std::string& property = "Text") {
        return client.Send("FMFrmAddrBook_" + control + "_OnChange",
                           {{"Sender", control}, {control + "." + property, value}});
    }

    /// The texts of the message boxes shown so far.
    Strings Boxes() const {
        // Each recorded box value is a split array whose second element is the text. MessageBoxes
        // accumulates over the whole test, so counts include earlier boxes.
        Strings texts;
        for (const auto& box : client.MessageBoxes())
            texts.push_back(SplitArray(box.Value)[1]);
        return texts;
    }

    // Flattens the answer to "Name=Value" strings and keeps order and duplicates. This lets tests
    // compare exact sequences and find positions.
    static Strings Items(const std::vector<TOutputItem>& output) {
        Strings items;
        for (const auto& item : output)
            items.push_back(item.Name + "=" + item.Value);
        return items;
    }
    /// The value of the last item of that name; "<none>" without one.
    static std::string ValueOf(const std::vector<TOutputItem>& output, const std::string& name) {
        std::string value = "<none>";
        for (const auto& item : output)
            if (item.Name == name)
                value = item.Value;
        return value;
    }

    // One string per contact, ordered by id: type, legal name and qualifier. COALESCE turns NULLs
    // into empty parts, so company "Acme" gives "1:Acme:" and person Smith/Ann gives
    // "2:Smith:Ann".
    Strings Names() {
        return Column("SELECT CNamTyp || ':' || COALESCE(CNamLegl, '') || ':' || "
                      "COALESCE(CNamQual, '') FROM Contact ORDER BY CPers_ID");
    }

    // Owned by the host, which keeps the screen alive for the fixture's lifetime.
    TFormAddressBook* form = nullptr;
    // Bound to the fixture's user, so every event runs in that session's state.
    TScriptedClient client{*user};
    std::vector<TOutputItem> shown;
};

// A template binding is read as two lines: an event name starting with FMFrmAddrBook_, followed by
// a line ending in "Event". Every event found that way must have a registered handler.
TEST_F(AddressBookFormTest, RegistersItsEventsAndTheTemplateBindsOnlyThose) {
    std::string text;
    // The template text is stored as a resource under the template name plus "_tfm".
    ASSERT_TRUE(LoadResourceText(std::string(AddressBookTemplate) + "_tfm", text));
    const TStringList lines(text);
    std::set<std::string> bound;
    // The bound i + 2 < Count keeps lines[i + 2] inside the list.
    for (int i = 0; i + 2 < lines.Count(); ++i)
        if (StartsStr("FMFrmAddrBook_", lines[i + 1]) && EndsStr("Event", lines[i + 2]))
            bound.insert(lines[i + 1]);
    // Guards the parse itself: if the template format changed and nothing matched, the handler
    // loop below would pass with no checks at all.
    EXPECT_GT(bound.size(), 40u);
    for (const std::string& event : bound) {
        // The menu's delete item has no server event of its own; the button deletes.
        if (event == "FMFrmAddrBook_mniDelete_OnClick")
            continue;
        EXPECT_TRUE(form->Handlers.Find(event)) << event;
    }
    // Events the server itself names as callbacks or modal results. They are never bound in the
    // template, but they still need handlers.
    const Strings continuations = {
        "FMFrmAddrBook_OnCloseQuery2",        "FMFrmAddrBook_CanChange",
        "FMFrmAddrBook_ddgAddr_Update",       "FMFrmAddrBook_mniABExport2_OnClick",
        "FMFrmAddrBook_mniABExport3_OnClick", "FMFrmAddrBook_mniABImport1_OnClick",
        "FMFrmAddrBook_mniABImport2_OnClick", "FMFrmAddrBook_mniABImport3_OnClick",
        "FMFrmAddrBook_spbDelete2_OnClick",   "FMFrmAddrBook_Editor_OnChange",
        "FMFrmAddrBook_Editor_OnInvalidRegNo", "FMFrmAddrBook_colRoleDrawGrid_OnBeginEditorClick",
        "FMFrmAddrBook_colRoleDrawGrid_OnEndEditorClick",
        "FMFrmAddrBook_colRoleDrawGrid_OnDeleteClick"};
    for (const std::string& event : continuations)
        EXPECT_TRUE(form->Handlers.Find(event)) << event;
    // The 64 of the window: what the template binds (less the menu's delete), the
    // continuations, and the events of the template's controls that only the server sets.
    std::set<std::string> all(bound.begin(), bound.end());
    all.erase("FMFrmAddrBook_mniDelete_OnClick");
    all.insert(continuations.begin(), continuations.end());
    // The set counts an event listed both as bound and as a continuation only once. Adding a
    // handler or a binding changes this expected total.
    EXPECT_EQ(all.size(), 64u);
    // Field lookup ignores case: "EDTPCODE" and "cnpj" are found, while the find box is no address
    // field and gives -1.
    EXPECT_EQ(AddressFieldIndex("EDTPCODE"), 10);
    EXPECT_EQ(AddressFieldIndex("cnpj"), 22);
    EXPECT_EQ(AddressFieldIndex("edtABFind"), -1);
}

// Every name an answer addresses (the part before the first dot) must be a control named in the
// template, Client, or an object made or renamed by an earlier answer.
TEST_F(AddressBookFormTest, EveryNameTheWindowAddressesIsOneOfItsControlsOrAnObjectItMade) {
    Grant({RightCreateContact, RightEditContact});
    AddContact(1, 2, "Smith", "Ann");
    std::string text;
    ASSERT_TRUE(LoadResourceText(std::string(AddressBookTemplate) + "_tfm", text));
    const TStringList lines(text);
    std::set<std::string, TextLess> placed = {"Client"};
    // In the template a "Name" line is followed by the value line, which gives the control's name.
    for (int i = 0; i + 1 < lines.Count(); ++i)
        if (lines[i] == "Name")
            placed.insert(lines[i + 1]);
    // The window itself must be among the template's names, or every form-level item would count
    // as unplaced.
    ASSERT_EQ(placed.count(AddressBookForm), 1u);
    // The window made and shown, its grids set up, a contact clicked, as the engine does it.
    std::vector<TOutputItem> all = client.Send("FMFrmAddrBook_OnCreate");
    // Appends one answer to the running list of everything the client was sent.
    const auto add = [&all](const std::vector<TOutputItem>& out) {
        all.insert(all.end(), out.begin(), out.end());
    };
    add(client.Send("FMFrmAddrBook_OnShow"));
    // Indexed rather than range-for, because add appends to all inside the loop. Grid-init answers
    // that name further data lists are visited in turn.
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].Name.ends_with(".DataList") && !all[i].Value.empty())
            add(client.Send("DLS_" + all[i].Value + "_OnInitGrid"));
    add(Click(0));
    Strings unplaced;
    for (const TOutputItem& item : all) {
        // Objects the answers make or rename become names of their own.
        if (item.Name == "Client._Create" && SplitArray(item.Value).size() == 3)
            placed.insert(SplitArray(item.Value)[2]);
        else if (item.Name.ends_with(".Name"))
            placed.insert(item.Value);
        // Items are checked in order against the names placed so far, so an object used before its
        // creation counts as unplaced. Names without a dot are not checked.
        const std::size_t dot = item.Name.find('.');
        if (dot != std::string::npos && placed.count(item.Name.substr(0, dot)) == 0)
            unplaced.push_back(item.Name);
    }
    EXPECT_EQ(unplaced, Strings{});
}

TEST_F(AddressBookFormTest, CreationAndShow) {
    Grant({RightCreateContact});
    user->UserName = "Ann";
    // RightCreateContact alone is enough for creation to run; the last five items of its answer
    // are compared exactly.
    const auto created = client.Send("FMFrmAddrBook_OnCreate");
    ASSERT_NE(reference->AddrList, nullptr);
    ASSERT_NE(reference->RoleList, nullptr);
    const Strings createdItems = Items(created);
    // Takes the last five items. This needs at least five, otherwise the iterator arithmetic is
    // undefined.
    const Strings tail(createdItems.end() - 5, createdItems.end());
    // The key filter lists the keys the client reports to OnKeyDown. The role sheet and the
    // middle-name controls start hidden.
    EXPECT_EQ(tail, (Strings{"FMFrmAddrBook.Position=2",
                             "FMFrmAddrBook._KeyFilter=Enter\r\nDelete\r\nCtrl+A",
                             "tsRole.TabVisible=0", "edtMiddle.Visible=0",
                             "lblMiddle.Visible=0"}));
    shown = client.Send("FMFrmAddrBook_OnShow");
    const Strings items = Items(shown);
    // Editing on then off: every enabled state is sent.
    EXPECT_EQ(items[0], "ddgAddr._ClearSelect=");
    // Exactly one of each: the editing state is switched once each way during show, so both
    // enabled states appear.
    EXPECT_EQ(std::count(items.begin(), items.end(), "spbSaveAll.Enabled=0"), 1);
    EXPECT_EQ(std::count(items.begin(), items.end(), "spbSaveAll.Enabled=1"), 1);
    // The status caption is built from UserName, set to "Ann" above.
    EXPECT_EQ(ValueOf(shown, "lblStatusLbl.Caption"), "Logged in as Ann");
    EXPECT_EQ(ValueOf(shown, "spbRevertAll.Glyph"), "RevertAll");
    EXPECT_EQ(ValueOf(shown, "spbAdd.Glyph"), "Add");
    EXPECT_EQ(ValueOf(shown, "cmbResid.AutoHint"), "1");
    EXPECT_EQ(ValueOf(shown, "colRole.ButtonsPanelHeight"), "20");
    EXPECT_EQ(ValueOf(shown, "tsAdditionla.TabVisible"),
              "<none>"); // the template has no such sheet
    EXPECT_EQ(ValueOf(shown, "cmbCountry.ItemsString"), ValueOf(shown, "cmbResid.ItemsString"));
    // The nation list carries codes followed by the "<|>" separator, so AT must appear as "AT<|>".
    EXPECT_NE(ValueOf(shown, "cmbNation.ItemsString").find("AT<|>"), std::string::npos);
    EXPECT_EQ(ValueOf(shown, "cmbFind.ItemsString"), "Full name\r\nCompany");
    EXPECT_EQ(ValueOf(shown, "ddgAddr.DataList"), "AddrDataList");
    EXPECT_EQ(ValueOf(shown, "colRoleDrawGrid.OnEndEditorClick"),
              "FMFrmAddrBook_colRoleDrawGrid_OnEndEditorClick");
    // The grid last: an empty book shows its placeholder row.
    EXPECT_EQ(ValueOf(shown, "ddgAddr._RowCount"), "1");
    EXPECT_EQ(shown.back().Name, "ddgAddr._ClearSelect");

    user->Options->UserManagement = false;
    // With user management off the caption is still sent, but empty.
    EXPECT_EQ(ValueOf(client.Send("FMFrmAddrBook_OnShow"), "lblStatusLbl.Caption"), "");

    // Destroying the window frees both lists and nulls the pointers that List() relies on.
    client.Send("FMFrmAddrBook_OnDestroy");
    EXPECT_EQ(reference->AddrList, nullptr);
    EXPECT_EQ(reference->RoleList, nullptr);
}

TEST_F(AddressBookFormTest, RowClicksForALegalAndANaturalPerson) {
    // Contact 1 is a company with one registration row and national name "Akme". Contact 2 is a
    // person with national name "Schmidt".
    AddContact(1, 1, "Acme", "", {{"1", "2", "R-1"}}, "Akme");
    AddContact(2, 2, "Smith", "Ann", {}, "Schmidt");
    // Filling these columns makes the click send the postal code and both country codes, so their
    // order can be checked.
    Exec("UPDATE Contact SET CCountry = 'BR', CRegion = 'SP', CCountryInc = 'BR', CPCode = '123' "
         "WHERE CPers_ID = 1");
    Open();
    const Strings legal = Items(Click(0, false));
    // The first fifteen items are exact: the enabled states, then the name fields. For a company,
    // the national name goes to edtLastName and the legal name to edtCompany.
    const Strings legalHead(legal.begin(), legal.begin() + 15);
    EXPECT_EQ(legalHead, (Strings{"spbAdd.Enabled=1", "mniAddPerson.Enabled=1",
                                  "mniAddCompany.Enabled=1", "mniABImport.Enabled=1",
                                  "mniABExport.Enabled=1", "pnlAddr.Enabled=1",
                                  "tsRole.Enabled=1", "spbDelete.Enabled=1",
                                  "mniDelete.Enabled=1", "edtLastName.Text=Akme",
                                  "edtFirstName.Text=", "cmbTitle.Text=",
                                  "edtCompany.Text=Acme", "edtMiddle.Text=",
                                  "edtDepartment.Text="}));
    // Returns the item's index, or the list size when it is absent. "Less than size" therefore
    // means "present".
    const auto at = [](const Strings& items, const std::string& item) {
        return std::find(items.begin(), items.end(), item) - items.begin();
    };
    // The postal code is applied before the country, and the country before the country of
    // incorporation.
    EXPECT_LT(at(legal, "edtPCode.Text=123"), at(legal, "cmbCountry.Code=BR"));
    EXPECT_LT(at(legal, "cmbCountry.Code=BR"), at(legal, "cmbCountryInc.Code=BR"));
    for (const char* item :
         {"edtFirstName.Enabled=0", "cmbNation.Enabled=0",
          "lblResid.Caption=Principal place of business:", "cmbCountryInc.Enabled=1",
          "cmbCounty.Enabled=1", "edtDistrict.Enabled=0", "cmbStateInc.Enabled=1"})
        EXPECT_LT(at(legal, item), static_cast<long>(legal.size())) << item;
    // Roles, then the national data, then the callback that lets changes in.
    EXPECT_LT(at(legal, "colRoleDrawGrid._RowCount=1"), at(legal, "Client._Callback=FMFrmAddrBook_CanChange"));
    EXPECT_EQ(legal.back(), "Client._Callback=FMFrmAddrBook_CanChange");

    const Strings natural = Items(Click(1, false));
    // For a person, items 9 to 12 put the first name before the last name, and the national name
    // goes to edtCompany.
    const Strings naturalFields(natural.begin() + 9, natural.begin() + 13);
    EXPECT_EQ(naturalFields, (Strings{"edtFirstName.Text=Ann", "edtLastName.Text=Smith",
                                      "cmbTitle.Text=", "edtCompany.Text=Schmidt"}));
    for (const char* item : {"edtFirstName.Enabled=1", "edtMiddle.Enabled=1",
                             "lblResid.Caption=Residence:", "cmbCountryInc.Enabled=0",
                             "cmbCounty.Enabled=0", "edtDistrict.Enabled=1"})
        EXPECT_LT(at(natural, item), static_cast<long>(natural.size())) << item;
    EXPECT_EQ(natural.back(), "Client._Callback=FMFrmAddrBook_CanChange");

    // The placeholder row past the contacts selects nothing.
    const auto none = Click(5, false);
    EXPECT_EQ(ValueOf(none, "pnlAddr.Enabled"), "0");
    EXPECT_EQ(ValueOf(none, "spbDelete.Enabled"), "0");
}

// With only the create right, the panel opens disabled, but delete stays enabled; rights are
// checked when a command runs.
TEST_F(AddressBookFormTest, AStoredContactIsEditableOnlyWithTheEditRight) {
    AddContact(1, 1, "Acme", "");
    Grant({RightCreateContact});
    Open();
    const auto clicked = Click(0);
    EXPECT_EQ(ValueOf(clicked, "pnlAddr.Enabled"), "0");
    EXPECT_EQ(ValueOf(clicked, "spbDelete.Enabled"), "1");
    EXPECT_TRUE(Boxes().empty());
    // A change sent anyway is not stored by the save.
    Change("edtCompany", "Changed");
    client.Send("FMFrmAddrBook_spbSaveAll_OnClick");
    EXPECT_EQ(Names(), (Strings{"1:Acme:"}));
    EXPECT_EQ(Boxes(), (Strings{NoRights}));
    EXPECT_TRUE(List().Editing);
}

TEST_F(AddressBookFormTest, ChangesCountOnlyAfterTheClientAppliedTheRow) {
    AddContact(1, 2, "Smith", "Ann");
    Open();
    Click(0, false);
    // Before CanChange arrives the change yields no output, and Edited keeps the loaded value.
    EXPECT_TRUE(Change("edtLastName", "Echo").empty());
    EXPECT_FALSE(List().Editing);
    EXPECT_EQ(List().Edited.LastName, "Smith");
    client.Send("FMFrmAddrBook_CanChange");
    const auto changed = Change("edtLastName", "Smyth");
    EXPECT_TRUE(List().Editing);
    EXPECT_EQ(List().Edited.LastName, "Smyth");
    // The grid row shows the new name.
    EXPECT_EQ(ValueOf(changed, "AddrDataList._RefreshData"), "0<|>1");
    EXPECT_EQ(ValueOf(changed, "spbSaveAll.Enabled"), "1");
    // The grid is disabled while a change is pending, and the save button is enabled.
    EXPECT_EQ(ValueOf(changed, "ddgAddr.Enabled"), "0");
    // A sender outside the list changes nothing more.
    const TPerson before = List().Edited;
    // pnlAddr is not an address field, so the change yields no output and leaves Edited as it was.
    EXPECT_EQ(Items(Change("pnlAddr", "x")), Strings{});
    EXPECT_EQ(List().Edited.LastName, before.LastName);
    client.Send("FMFrmAddrBook_spbSaveAll_OnClick");
    EXPECT_EQ(Names(), (Strings{"2:Smyth:Ann"}));
    EXPECT_FALSE(List().Editing);
    // The next click stops changes again until the client answers.
    Click(0, false);
    Change("edtFirstName", "Bob");
    EXPECT_EQ(List().Edited.FirstName, "Ann");
}

// Each case picks a row by Kind (1 = the company, 2 = the person) and types into one control. The
// typed value is stored in the named TPerson field, possibly cleaned.
TEST_F(AddressBookFormTest, EachFieldControlWritesItsField) {
    struct Case {
        std::string Control, Property, Typed, Stored, SentBack;
        int Kind;
        std::string TPerson::*Field;
    };
    const std::vector<Case> cases = {
        {"edtLastName", "Text", "Nat", "Nat", "", 1, &TPerson::NationalLastName},
        {"edtLastName", "Text", "Doe", "Doe", "", 2, &TPerson::LastName},
        {"edtCompany", "Text", "Acme", "Acme", "", 1, &TPerson::LastName},
        {"edtCompany", "Text", "Firm", "Firm", "", 2, &TPerson::NationalLastName},
        {"edtFirstName", "Text", "Bo", "Bo", "", 2, &TPerson::FirstName},
        {"cmbTitle", "Text", "Ms.", "Ms.", "", 2, &TPerson::Title},
        {"edtMiddle", "Text", "Q", "Q", "", 2, &TPerson::MiddleName},
        {"edtDepartment", "Text", "Sales", "Sales", "", 1, &TPerson::NationalFirstName},
        {"edtPOBox", "Text", "PO 1", "PO 1", "", 1, &TPerson::AddressLine1},
        {"edtBuilding", "Text", "Tower", "Tower", "", 1, &TPerson::AddressLine2},
        {"memAddress", "Text", "1 Main\r\nSt", "1 Main\r\nSt", "", 1, &TPerson::Street},
        {"edtDistrict", "Text", "Hyde", "Hyde", "", 1, &TPerson::District},
        {"edtPCode", "Text", "12-34 A5", "12345", "12345", 1, &TPerson::PostalCode},
        {"edtCity", "Text", "Leeds", "Leeds", "", 1, &TPerson::City},
        {"cmbCounty", "Text", "SP", "SP", "", 1, &TPerson::Region},
        {"edtPhoneNo", "Text", "+44 (1) 2", "4412", "4412", 1, &TPerson::Phone},
        {"edtFaxNo", "Text", "fax", "", "", 1, &TPerson::Fax},
        {"edtEMail", "Text", "a@b.c", "a@b.c", "", 1, &TPerson::EMail},
        {"cmbNation", "Code", "FR", "FR", "", 2, &TPerson::Nationality},
        {"cmbResid", "Code", "DE", "DE", "", 2, &TPerson::Residence},
        {"cmbStateInc", "Text", "MG", "MG", "", 1, &TPerson::StateOfIncorporation},
    };
    AddContact(1, 1, "Co", "");
    AddContact(2, 2, "Pe", "Ann");
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Control + " " + c.Typed);
        // Kind 1 picks row 0 (company "Co"), any other kind picks row 1 (person "Pe").
        Click(c.Kind == 1 ? 0 : 1);
        const auto out = Change(c.Control, c.Typed, c.Property);
        EXPECT_EQ(List().Edited.*c.Field, c.Stored);
        // When cleaning changed the value, the cleaned text is sent back with the caret at its
        // end. "12-34 A5" is stored as "12345" with SelStart 5, and "fax" typed into the fax box
        // is stored as "" with SelStart 0.
        if (!c.SentBack.empty() || c.Typed != c.Stored) {
            EXPECT_EQ(ValueOf(out, c.Control + ".Text"), c.SentBack);
            EXPECT_EQ(ValueOf(out, c.Control + ".SelStart"), std::to_string(c.SentBack.size()));
        } else {
            EXPECT_EQ(ValueOf(out, c.Control + ".SelStart"), "<none>");
        }
        // Reverting lets every case start from the stored row, not from the previous case's edit.
        client.Send("FMFrmAddrBook_spbRevertAll_OnClick");
    }
}

TEST_F(AddressBookFormTest, ACountryChangeEmptiesTheRegionAndBrazilSwitchesTheBoxes) {
    AddContact(1, 1, "Acme", "");
    Exec("UPDATE Contact SET CCountry = 'DE', CRegion = 'Bayern', CCountryInc = 'DE', "
         "CStateInc = 'X' WHERE CPers_ID = 1");
    Open();
    Click(0);
    // Changing the country empties the region. For BR the district is cleared and disabled, and
    // the county box is enabled with the Brazilian states and nothing selected.
    const auto brazil = Change("cmbCountry", "BR", "Code");
    EXPECT_EQ(List().Edited.Country, "BR");
    EXPECT_EQ(List().Edited.Region, "");
    EXPECT_EQ(ValueOf(brazil, "edtDistrict.Text"), "");
    EXPECT_EQ(ValueOf(brazil, "edtDistrict.Enabled"), "0");
    EXPECT_EQ(ValueOf(brazil, "cmbCounty.Enabled"), "1");
    EXPECT_NE(ValueOf(brazil, "cmbCounty.ItemsString").find("SP Sao Paulo"), std::string::npos);
    EXPECT_EQ(ValueOf(brazil, "cmbCounty.ItemIndex"), "-1");

    // The country of incorporation works the same way on the state of incorporation.
    const auto inc = Change("cmbCountryInc", "BR", "Code");
    EXPECT_EQ(List().Edited.StateOfIncorporation, "");
    EXPECT_EQ(ValueOf(inc, "cmbStateInc.Enabled"), "1");
    EXPECT_EQ(ValueOf(inc, "cmbStateInc.Text"), "");
}

TEST_F(AddressBookFormTest, SearchWrapsAndSaysWhenNothingMatches) {
    // With field 0, "anna" matches Annabel (row 0) and hANNah (row 2), so matching ignores case.
    AddContact(1, 2, "Adams", "Annabel");
    AddContact(2, 2, "Brown", "Bob");
    AddContact(3, 2, "Clark", "hANNah");
    Open();
    const auto find = [&](const std::string& text, const std::string& field = "0") {
        return ValueOf(client.Send("FMFrmAddrBook_spbFind_OnClick",
                                   {{"edtABFind.Text", text}, {"cmbFind.ItemIndex", field}}),
                       "ddgAddr._Row");
    };
    EXPECT_EQ(find("anna"), "0");
    EXPECT_EQ(find("anna"), "2");
    // Past the last match it starts again from the top.
    EXPECT_EQ(find("anna"), "0");
    // After a hit on row 0, FindFrom is 1, so the next search starts after the match.
    EXPECT_EQ(List().FindFrom, 1);
    // A changed text starts from the first row.
    client.Send("FMFrmAddrBook_edtABFind_OnChange");
    EXPECT_EQ(find("b"), "0");
    EXPECT_EQ(find("BROWN", "1"), "1");
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(find("zzz"), "<none>");
    EXPECT_EQ(Boxes(), (Strings{"No results matched"}));
    // A search without a match shows one box and resets FindFrom to 0.
    EXPECT_EQ(List().FindFrom, 0);
    // No text or no field: nothing at all.
    EXPECT_EQ(find(""), "<none>");
    // An empty text, a field of -1 or a field that is not a number yields no row and no box; the
    // box count stays at one.
    EXPECT_EQ(find("anna", "-1"), "<none>");
    EXPECT_EQ(find("anna", "x"), "<none>");
    EXPECT_EQ(Boxes().size(), 1u);
}

// Keys arrive as numbers: 13, 46 and 65 are the standard codes for Enter, Delete and A. Each acts
// only on the active control listed, and the control name is matched without regard to case.
TEST_F(AddressBookFormTest, KeysActOnTheirControlsOnly) {
    Open();
    struct Case {
        std::string Control, Key, Item;
    };
    // Enter on the find box or find field clicks find, Delete on the grid clicks delete and A on
    // the grid selects all. Any other pair, including a key that is not a number, sends nothing.
    const std::vector<Case> cases = {
        {"edtABFind", "13", "spbFind._Click"},   {"cmbFind", "13", "spbFind._Click"},
        {"ddgAddr", "13", ""},                   {"ddgAddr", "46", "spbDelete._Click"},
        {"DDGADDR", "65", "ddgAddr._SelectAll"}, {"edtABFind", "46", ""},
        {"edtLastName", "65", ""},               {"ddgAddr", "x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Control + " " + c.Key);
        const Strings out = Items(client.Send(
            "FMFrmAddrBook_OnKeyDown",
            {{"FMFrmAddrBook.ActiveControl.Name", c.Control}, {"Key", c.Key}}));
        EXPECT_EQ(out, c.Item.empty() ? Strings{} : Strings{c.Item + "="});
    }
}

TEST_F(AddressBookFormTest, ClosingWithChangesAsksAndAFailingSaveKeepsTheWindowOpen) {
    AddContact(1, 1, "Acme", "");
    Open();
    // Without pending changes closing is not questioned and nothing is sent.
    EXPECT_TRUE(client.Send("FMFrmAddrBook_OnCloseQuery").empty());
    // A new company named like a stored one: the save is refused as a duplicate.
    client.Send("FMFrmAddrBook_mniAddCompany_OnClick");
    Click(1);
    Change("edtCompany", "Acme");
    // In this flow ModalResult 0 answers Yes, 1 No and 2 Cancel. The answer is queued for the next
    // box.
    client.AnswerMessageBox({{"ModalResult", "0"}});
    const auto asked = client.Send("FMFrmAddrBook_OnCloseQuery");
    // The save ran and failed as a duplicate, so the window refuses to close and editing
    // continues.
    EXPECT_EQ(ValueOf(asked, "CanClose"), "0");
    ASSERT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(Boxes()[0], "Do you wish to save changes?");
    EXPECT_EQ(Boxes()[1], "Record already exists in the Address Book");
    EXPECT_EQ(ValueOf(client.History().back().Output, "FMFrmAddrBook._Close"), "<none>");
    EXPECT_TRUE(List().Editing);

    // Cancel: nothing; No: closes unsaved.
    client.AnswerMessageBox({{"ModalResult", "2"}});
    client.Send("FMFrmAddrBook_OnCloseQuery");
    EXPECT_EQ(client.History().back().Output, std::vector<TOutputItem>{});
    // No closes the window and drops the change, so only Acme remains.
    client.AnswerMessageBox({{"ModalResult", "1"}});
    client.Send("FMFrmAddrBook_OnCloseQuery");
    EXPECT_EQ(ValueOf(client.History().back().Output, "FMFrmAddrBook._Close"), "");
    EXPECT_FALSE(List().Editing);
    EXPECT_EQ(Names(), (Strings{"1:Acme:"}));

    // Yes with a save that works closes.
    client.Send("FMFrmAddrBook_mniAddCompany_OnClick");
    Click(1);
    Change("edtCompany", "Beta");
    client.AnswerMessageBox({{"ModalResult", "0"}});
    client.Send("FMFrmAddrBook_OnCloseQuery");
    EXPECT_EQ(ValueOf(client.History().back().Output, "FMFrmAddrBook._Close"), "");
    EXPECT_EQ(Names(), (Strings{"1:Acme:", "1:Beta:"}));

    // OnClose leaves the edited record with the Id checked below.
    client.Send("FMFrmAddrBook_OnClose");
    EXPECT_EQ(List().Edited.Id, -4);
}

TEST_F(AddressBookFormTest, SaveKeepsNationalDataAndRevertRestoresTheRow) {
    AddContact(1, 2, "Smith", "Ann");
    Open();
    // A new person starts editing at once; the new row is row 1.
    client.Send("FMFrmAddrBook_mniNewPerson_OnClick");
    EXPECT_TRUE(List().Editing);
    Click(1);
    Change("edtLastName", "Young");
    client.Send("FMFrmAddrBook_mniSaveAll_OnClick");
    // A new person without a first name is saved with the generated "Unnamed 1".
    EXPECT_EQ(Names(), (Strings{"2:Smith:Ann", "2:Young:Unnamed 1"}));
    // Without additional tabs the national data is a root without children.
    EXPECT_EQ(Column("SELECT CAST(CNATIONALDATA AS VARCHAR(200)) FROM Contact WHERE CNamLegl = "
                     "'Young'"),
              Strings{"<controls></controls>"});

    Click(0);
    Change("edtFirstName", "Anne");
    EXPECT_EQ(List().Edited.FirstName, "Anne");
    // Revert drops the change, ends editing and disables save, so the database keeps both rows as
    // saved.
    const auto reverted = client.Send("FMFrmAddrBook_mniRevert_OnClick");
    EXPECT_FALSE(List().Editing);
    EXPECT_EQ(ValueOf(reverted, "spbSaveAll.Enabled"), "0");
    EXPECT_EQ(Names(), (Strings{"2:Smith:Ann", "2:Young:Unnamed 1"}));
}

TEST_F(AddressBookFormTest, DeleteAsksWithTheRightTextAndDeletesOnYes) {
    AddContact(1, 1, "Acme", "");
    AddContact(2, 1, "Beta", "");
    AddContact(3, 1, "Core", "", {{"1", "1", "x"}});
    Open();
    Click(0);
    // ModalResult 1 (No) keeps the record; 0 (Yes) deletes the clicked row, Acme.
    client.AnswerMessageBox({{"ModalResult", "1"}});
    client.Send("FMFrmAddrBook_spbDelete_OnClick", {{"ddgAddr.RowSelectList", ""}});
    EXPECT_EQ(Names().size(), 3u);
    client.AnswerMessageBox({{"ModalResult", "0"}});
    client.Send("FMFrmAddrBook_spbDelete_OnClick", {{"ddgAddr.RowSelectList", ""}});
    EXPECT_EQ(Names(), (Strings{"1:Beta:", "1:Core:"}));
    client.AnswerMessageBox({{"ModalResult", "0"}});
    // With two rows selected the plural question is asked, and the registration rows of Core go
    // with it.
    client.Send("FMFrmAddrBook_spbDelete_OnClick", {{"ddgAddr.RowSelectList", "0,1"}});
    EXPECT_EQ(Names(), Strings{});
    EXPECT_EQ(Column("SELECT COUNT(*) FROM CRegInfo"), Strings{"0"});
    EXPECT_EQ(Boxes(), (Strings{"Are you sure you want to delete this record now?",
                                "Are you sure you want to delete this record now?",
                                "Are you sure you want to delete these records now?"}));
    // The answer alone, without its question, deletes nothing.
    AddContact(4, 1, "Dune", "");
    // Dune was inserted behind the form's back, so the grid list is reloaded before clicking it.
    client.Send("FMFrmAddrBook_ddgAddr_Update");
    Click(0);
    // A delete answer that arrives without a preceding question deletes nothing.
    client.Send("FMFrmAddrBook_spbDelete2_OnClick", {{"ModalResult", "0"}});
    EXPECT_EQ(Names(), (Strings{"1:Dune:"}));
}

TEST_F(AddressBookFormTest, ExportThroughTheWindowEndsWithItsMessage) {
    AddContact(1, 1, "Acme", "");
    Open();
    // The save dialog's answer is queued. The exported file lands under the client folder by name
    // part and equals ExportText with ';'.
    client.AnswerDialog("SaveDialog", {{"ModalResult", "True"}, {"Files", "C:\\out\\book.csv"}});
    client.Send("FMFrmAddrBook_mniABExport_OnClick");
    EXPECT_EQ(root.Read("client/book.csv"), ExportText(*user, *reference->RoleList, ';'));
    EXPECT_EQ(Boxes(), (Strings{"Export complete"}));
    // A copy that failed says nothing.
    client.Send("FMFrmAddrBook_mniABExport_OnClick");
    EXPECT_EQ(Boxes().size(), 1u);
}

TEST_F(AddressBookFormTest, ImportThroughTheWindowUploadsRunsTheDialogAndReports) {
    AddContact(1, 1, "Acme", "");
    Open();
    root.Write("client/in.csv", "Last Name;City\r\nZeta;Rome\r\n");
    // The chosen path holds "..". The client reads in.csv, and the server stores it by name part
    // in the work folder.
    client.AnswerDialog("OpenDialogImportAddressBook",
                        {{"ModalResult", "True"}, {"Files", "C:\\in\\..\\in.csv"}});
    // Choosing runs mniABImport, then mniABImport1 uploads the file, then mniABImport2 opens the
    // modal dialog, whose result arrives at mniABImport3.
    const auto started = client.Send("FMFrmAddrBook_mniABImport_OnClick");
    EXPECT_EQ(ValueOf(started, "Client._Create"), "Te3_OpenDialog<|>nil<|>OpenDialogImportAddressBook");
    EXPECT_EQ(ValueOf(started, "OpenDialogImportAddressBook.Filter"), "CSV files (*.csv)|*.csv");
    EXPECT_EQ(ValueOf(started, "OpenDialogImportAddressBook.DefaultExt"), "csv");
    // The upload landed in the work folder under its name part only, and the dialog opens.
    const std::string server = root.File("data/temp/session/work/in.csv");
    EXPECT_EQ(reference->Import.FileName, server);
    EXPECT_EQ(root.Read("data/temp/session/work/in.csv"), "Last Name;City\r\nZeta;Rome\r\n");
    const auto& sent = client.History().back();
    EXPECT_EQ(sent.Event, "FMFrmAddrBook_mniABImport2_OnClick");
    EXPECT_EQ(ValueOf(sent.Output, "Client._CreateFormModal"), "FMImportA<|>FMFrmImportA");
    EXPECT_EQ(ValueOf(sent.Output, "FMFrmImportA._ShowModal"),
              "FMFrmAddrBook_mniABImport3_OnClick");

    // The dialog: shown, then OK until it closes itself.
    client.Send("FMFrmImportA_OnCreate");
    client.Send("FMFrmImportA_OnShow");
    // Two queued answers serve the OK callbacks the dialog sends itself before the final OK click
    // below.
    client.AnswerCallback("FMFrmImportA_BtnOk_OnClick",
                          {{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", ""}});
    client.AnswerCallback("FMFrmImportA_BtnOk_OnClick",
                          {{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", ""}});
    client.Send("FMFrmImportA_BtnOk_OnClick",
                {{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", ""}});
    client.Send("FMFrmImportA_OnDestroy");
    // The dialog's result triggers the report: one new contact, a two-row grid and the success
    // box.
    const auto closed = client.Send("FMFrmAddrBook_mniABImport3_OnClick");
    EXPECT_EQ(Names(), (Strings{"1:Acme:", "1:Zeta:"}));
    EXPECT_EQ(ValueOf(closed, "ddgAddr._RowCount"), "2");
    EXPECT_EQ(Boxes(), (Strings{"Import complete."}));

    // A file that cannot be imported reports the error.
    root.Write("client/bad.csv", "Last Name\r\nBad;\r\n");
    client.AnswerDialog("OpenDialogImportAddressBook",
                        {{"ModalResult", "True"}, {"Files", "C:\\in\\bad.csv"}});
    client.Send("FMFrmAddrBook_mniABImport_OnClick");
    client.Send("FMFrmImportA_OnCreate");
    client.Send("FMFrmImportA_OnShow");
    // Setting State to 2 makes mniABImport3 report an error instead of success.
    reference->Import.State = 2;
    client.Send("FMFrmAddrBook_mniABImport3_OnClick");
    EXPECT_EQ(Boxes().back(), "Import error.");

    // A closed dialog that never started says nothing.
    client.AnswerDialog("OpenDialogImportAddressBook",
                        {{"ModalResult", "True"}, {"Files", "C:\\in\\in.csv"}});
    client.Send("FMFrmAddrBook_mniABImport_OnClick");
    client.Send("FMFrmImportA_OnCreate");
    // The dialog was created but never shown, so closing it adds no box.
    client.Send("FMFrmAddrBook_mniABImport3_OnClick");
    EXPECT_EQ(Boxes().size(), 2u);
}

TEST_F(AddressBookFormTest, OtherSessionsSeeAnImportWhenTheirGridRefreshes) {
    AddContact(1, 1, "Acme", "");
    // A second session of the same book, with the window open.
    auto other = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(fakes.Services));
    other->IsLoggedIn = true;
    other->OpenDatabase(databasePath, TestLogin());
    other->TVROUser::UserID = AdministratorUserId;
    other->DataDictionary = std::make_unique<TFQDataBase>(Now(), other->Database.get());
    other->ReferenceState = services.CreateSessionState(*other);
    TScriptedClient second{*other};
    second.Send("FMFrmAddrBook_OnCreate");
    EXPECT_EQ(ValueOf(second.Send("FMFrmAddrBook_OnShow"), "ddgAddr._RowCount"), "1");

    Open();
    // The upload is written straight into the work folder, which skips the open dialog.
    reference->Import.FileName = root.Write("data/temp/session/work/in.csv", "Last Name\r\nZeta\r\n");
    client.AnswerCallback("FMFrmImportA_BtnOk_OnClick",
                          {{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", ""}});
    client.AnswerCallback("FMFrmImportA_BtnOk_OnClick",
                          {{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", ""}});
    // Queues the grid-refresh answer this session receives when the import finishes.
    client.AnswerCallback("FMFrmAddrBook_ddgAddr_Update", {});
    client.Send("FMFrmImportA_OnCreate");
    client.Send("FMFrmImportA_OnShow");
    client.Send("FMFrmImportA_BtnOk_OnClick",
                {{"chkFirst.Checked", "False"}, {"DrawGrid.RowSelectList", ""}});
    // The import's end asks every session, this one included, to refresh its grid.
    EXPECT_EQ(client.History().back().Event, "FMFrmAddrBook_ddgAddr_Update");
    EXPECT_EQ(ValueOf(client.History().back().Output, "ddgAddr._RowCount"), "2");
    // The second session sees both contacts once it reloads its grid.
    EXPECT_EQ(ValueOf(second.Send("FMFrmAddrBook_ddgAddr_Update"), "ddgAddr._RowCount"), "2");
    // Logs the second session out so it does not outlive the test.
    other->LoggedOut();
}

TEST_F(AddressBookFormTest, AnUploadNameWithoutAFileStopsTheImport) {
    Open();
    // A folder path, ".." and an empty name have no file part. The flow stops at mniABImport1 and
    // nothing is uploaded.
    for (const char* files : {"C:\\in\\", "..", ""}) {
        SCOPED_TRACE(files);
        client.AnswerDialog("OpenDialogImportAddressBook",
                            {{"ModalResult", "True"}, {"Files", files}});
        client.Send("FMFrmAddrBook_mniABImport_OnClick");
        EXPECT_EQ(client.History().back().Event, "FMFrmAddrBook_mniABImport1_OnClick");
        EXPECT_EQ(ValueOf(client.History().back().Output, "Client._SendFile"), "<none>");
    }
    // A cancelled dialog gives an empty answer from mniABImport1.
    client.AnswerDialog("OpenDialogImportAddressBook",
                        {{"ModalResult", "False"}, {"Files", "C:\\a.csv"}});
    client.Send("FMFrmAddrBook_mniABImport_OnClick");
    EXPECT_EQ(client.History().back().Output, std::vector<TOutputItem>{});
}

TEST_F(AddressBookFormTest, EveryCommandNeedsItsRight) {
    struct Case {
        std::string Event;
        int Right;
        std::string Item; // what the command sends when allowed
    };
    // Each command is sent once with its one right withheld and once with all rights. Import
    // appears twice because it needs both the import and the create right.
    const std::vector<Case> cases = {
        {"FMFrmAddrBook_mniABExport_OnClick", RightExportAddressBook, "SaveDialog._Execute"},
        {"FMFrmAddrBook_mniABImport_OnClick", RightImportAddressBook,
         "OpenDialogImportAddressBook._Execute"},
        {"FMFrmAddrBook_mniABImport_OnClick", RightCreateContact,
         "OpenDialogImportAddressBook._Execute"},
        {"FMFrmAddrBook_mniAddPerson_OnClick", RightCreateContact, "ddgAddr._Row"},
        {"FMFrmAddrBook_mniNewPerson_OnClick", RightCreateContact, "ddgAddr._Row"},
        {"FMFrmAddrBook_mniAddCompany_OnClick", RightCreateContact, "ddgAddr._Row"},
        {"FMFrmAddrBook_mniNewCompany_OnClick", RightCreateContact, "ddgAddr._Row"},
        {"FMFrmAddrBook_spbDelete_OnClick", RightDeleteContact, "Client._ShowMessage"},
    };
    const std::vector<int> all = {RightExportAddressBook, RightImportAddressBook,
                                  RightCreateContact, RightEditContact, RightDeleteContact};
    AddContact(1, 1, "Acme", "");
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Event + " " + std::to_string(c.Right));
        std::vector<int> without;
        std::copy_if(all.begin(), all.end(), std::back_inserter(without),
                     [&](int r) { return r != c.Right; });
        // Granting all rights but one means a refusal can only come from that right.
        Grant(without);
        const auto denied = client.Send(c.Event, {{"ddgAddr.RowSelectList", ""}});
        EXPECT_EQ(SplitArray(ValueOf(denied, "Client._ShowMessage"))[1], NoRights);
        // Nothing else: the no-rights box is the only box.
        EXPECT_EQ(std::count_if(denied.begin(), denied.end(),
                                [&](const TOutputItem& item) { return item.Name == c.Item; }),
                  c.Item == "Client._ShowMessage" ? 1 : 0);
        Grant(all);
        const auto allowed = client.Send(c.Event, {{"ddgAddr.RowSelectList", ""}});
        EXPECT_NE(ValueOf(allowed, c.Item), "<none>");
        EXPECT_EQ(ValueOf(allowed, "Client._ShowMessage").find(NoRights), std::string::npos);
        // Reverting after each case discards a row an add command started, so the next case begins
        // with nothing being edited.
        client.Send("FMFrmAddrBook_spbRevertAll_OnClick");
    }
}

TEST_F(AddressBookFormTest, ContinuationsCheckTheirRightsAgain) {
    AddContact(1, 1, "Acme", "");
    root.Write("client/in.csv", "Last Name\r\nZeta\r\n");
    Open();
    Click(0);
    const std::vector<int> all = {RightExportAddressBook, RightImportAddressBook,
                                  RightCreateContact, RightEditContact, RightDeleteContact};
    // Replaces the session's rights with every right except the one given.
    const auto grantAllBut = [&](int right) {
        std::vector<int> rights;
        for (int r : all)
            if (r != right)
                rights.push_back(r);
        Grant(rights);
    };

    // Export: the right went away while the save dialog was open.
    Grant(all);
    client.Send("FMFrmAddrBook_mniABExport_OnClick");
    grantAllBut(RightExportAddressBook);
    // The dialog answer arrives after the right was withdrawn, so nothing is fetched from the
    // client and no file appears in the work folder.
    const auto exported = client.Send("FMFrmAddrBook_mniABExport2_OnClick",
                                      {{"ModalResult", "True"}, {"Files", "C:\\out\\b.csv"}});
    EXPECT_EQ(ValueOf(exported, "Client._ReceiveFile"), "<none>");
    EXPECT_FALSE(std::filesystem::exists(root.File("data/temp/session/work/b.csv")));

    // Import: the open dialog's answer and the upload's end each ask for both rights.
    for (int right : {RightImportAddressBook, RightCreateContact}) {
        SCOPED_TRACE(right);
        Grant(all);
        client.Send("FMFrmAddrBook_mniABImport_OnClick");
        grantAllBut(right);
        // The open dialog's answer checks both rights again; without either one, no upload is
        // requested.
        const auto chosen = client.Send("FMFrmAddrBook_mniABImport1_OnClick",
                                        {{"ModalResult", "True"}, {"Files", "C:\\in\\in.csv"}});
        EXPECT_EQ(ValueOf(chosen, "Client._SendFile"), "<none>");

        Grant(all);
        client.AnswerDialog("OpenDialogImportAddressBook",
                            {{"ModalResult", "True"}, {"Files", "C:\\in\\in.csv"}});
        client.ClientDisk.clear(); // the upload is answered by hand below
        client.Send("FMFrmAddrBook_mniABImport_OnClick");
        // Restored so the next iteration's upload is answered from the client folder again.
        client.ClientDisk = root.File("client");
        grantAllBut(right);
        // The upload's end checks both rights again; without either one, the import dialog is not
        // opened.
        const auto sent = client.Send("FMFrmAddrBook_mniABImport2_OnClick", {{"ModalResult", "True"}});
        EXPECT_EQ(ValueOf(sent, "Client._CreateFormModal"), "<none>");
    }

    // Delete: the question was asked with the right, the answer comes without it.
    Grant(all);
    client.Send("FMFrmAddrBook_spbDelete_OnClick", {{"ddgAddr.RowSelectList", ""}});
    grantAllBut(RightDeleteContact);
    // The Yes answer arrives after the delete right was withdrawn. Acme stays, and the no-rights
    // box is shown.
    client.Send("FMFrmAddrBook_spbDelete2_OnClick", {{"ModalResult", "0"}});
    EXPECT_EQ(Names(), (Strings{"1:Acme:"}));
    EXPECT_EQ(Boxes().back(), NoRights);
}

TEST_F(AddressBookFormTest, BarsHelpAboutAndClose) {
    Open();
    // The bar items invert the Checked value sent with them and set their panel's visibility to
    // match: True gives 0, False gives 1.
    const auto bar = client.Send("FMFrmAddrBook_mniABToolbar_OnClick",
                                 {{"Sender", "mniABToolbar"}, {"mniABToolbar.Checked", "True"}});
    EXPECT_EQ(Items(bar), (Strings{"mniABToolbar.Checked=0", "pnlToolBar.Visible=0"}));
    const auto status = client.Send("FMFrmAddrBook_mniStatusBar_OnClick",
                                    {{"Sender", "mniStatusBar"}, {"mniStatusBar.Checked", "False"}});
    EXPECT_EQ(Items(status), (Strings{"mniStatusBar.Checked=1", "pnlABStatus.Visible=1"}));
    // Reset only clears the find text; Exit and the from-address-book button both just close the
    // window.
    EXPECT_EQ(Items(client.Send("FMFrmAddrBook_mniReset_OnClick")), Strings{"edtABFind.Text="});
    EXPECT_EQ(Items(client.Send("FMFrmAddrBook_mniExit_OnClick")), Strings{"FMFrmAddrBook._Close="});
    EXPECT_EQ(Items(client.Send("FMFrmAddrBook_spbFromAddressBook_OnClick")),
              Strings{"FMFrmAddrBook._Close="});
    EXPECT_EQ(Items(client.Send("FMFrmAddrBook_mniAboutAddrBook_OnClick")),
              (Strings{"Client._CreateFormModal=FrmAbout<|>FormAbout", "FormAbout._ShowModal=",
                       "FormAbout._Free="}));

    user->Options->IPAddress = "10.0.0.5";
    user->Options->WebPort = "8080";
    struct Case {
        std::string Entry, Url;
    };
    for (const Case& c : std::vector<Case>{{"", "<none>"},
                                           {"manual.chm", "<none>"},
                                           {"  docs/WebHelp/index.htm ",
                                            "http://10.0.0.5:8080/WebHelp/index.htm"},
                                           {"x/webhelp/a.htm", "http://10.0.0.5:8080/webhelp/a.htm"}}) {
        SCOPED_TRACE(c.Entry);
        root.Write("config/eqir3-server.conf", "[Help]\npt=" + c.Entry + "\n");
        EXPECT_EQ(ValueOf(client.Send("FMFrmAddrBook_spbHelp_OnClick"), "Client._StartURL"), c.Url);
        // The help button and the help menu item must start the same URL.
        EXPECT_EQ(ValueOf(client.Send("FMFrmAddrBook_mniAddrBookHelp_OnClick"), "Client._StartURL"),
                  c.Url);
    }
}

} // namespace
} // namespace eqir::test
