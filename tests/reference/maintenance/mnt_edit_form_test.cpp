// The code-table viewer screen driven by the scripted client over a real database: opening and
// closing, the grid's row clicks, the date field, the bars, and the template the screen ships.

#include "app/session/user.h"
#include "data/local_data_set.h"
#include "foundation/date_texts.h"
#include "reference/maintenance/mnt_edit_form.h"
#include "reference/maintenance/mnt_fixture.h"
#include "reference/tfm_template.h"

#include <algorithm>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;

// Each test gets a new TFormMntEdit added to the host, so every client.Send below reaches a screen
// in its initial state.
class MntEditFormTest : public MntViewerTest {
protected:
    MntEditFormTest() { form = &host.AddScreen(std::make_unique<TFormMntEdit>()); }

    /// OUTPUT of one answer as "name=value".
    static Strings Items(const std::vector<TOutputItem>& output) {
        // Flattens each output item to "name=value". An empty value leaves a trailing "=", as in
        // "ddgGrid._SetFocus=".
        Strings items;
        for (const auto& item : output)
            items.push_back(item.Name + "=" + item.Value);
        return items;
    }
    // Matches whole strings only, so "edtCode.Text=" finds an emptied code but not
    // "edtCode.Text=G".
    static bool Contains(const Strings& items, const std::string& item) {
        return std::find(items.begin(), items.end(), item) != items.end();
    }

    /// Create and show, then a click on the first table's node.
    void OpenOnColours() {
        // Create must come before Show, because Show builds the tree. A click on node ID 2 then
        // selects the colours table. A failing ASSERT here ends only this helper, not the test
        // that called it.
        client.Send("FMFrmMnt_OnCreate");
        client.Send("FMFrmMnt_OnShow");
        ASSERT_NE(state->Tree, nullptr);
        client.Send("FMFrmMnt.tvTree_OnChangeNode", {{"ID", "2"}});
        ASSERT_NE(state->ShownTable(), nullptr);
        ASSERT_EQ(state->CurrentTable->PrgName, "fmColors");
    }

    // Non-owning: the unique_ptr goes to the host, and AddScreen returns a reference to the screen
    // it now holds.
    TFormMntEdit* form = nullptr;
};

// Create is expected to register the grid server in the user's data lists under MntGridServerName
// and to send the grid's settings. Show is then expected to send a fixed prefix in this exact
// order: button glyphs, every edit button and menu item disabled, the date field, and grid focus
// last. The tree-node output may follow that prefix.
TEST_F(MntEditFormTest, CreateAndShowRegisterTheGridDisableEditingAndBuildTheTree) {
    const Strings created = Items(client.Send("FMFrmMnt_OnCreate"));
    EXPECT_EQ(user->FindDataList(MntGridServerName), state->GridServer.get());
    for (const char* item : {"ddgGrid.DataList=FQTableList", "ddgGrid.OnEnter=FMFrmMnt_OnEnter",
                             "FMFrmMnt.Position=2"})
        EXPECT_TRUE(Contains(created, item)) << item;

    // Set before Show, this date must reach the field zero-padded as day.month.year ("05.03.2024")
    // and be copied into the dictionary's WorkDate.
    state->MaintenanceDate = EncodeDate(2024, 3, 5);
    const Strings shown = Items(client.Send("FMFrmMnt_OnShow"));
    const Strings expected = {
        "spbAdd.Glyph=Add",   "spbSave.Glyph=Save",       "spbDel.Glyph=Delete",
        "spbHelp.Glyph=Help", "spbAdd.Enabled=0",         "spbSave.Enabled=0",
        "spbDel.Enabled=0",   "mniAdd.Enabled=0",         "mniSave.Enabled=0",
        "mniCut.Enabled=0",   "mniCopy.Enabled=0",        "mniPaste.Enabled=0",
        "mniDel.Enabled=0",   "edtDate._PopupFontSize=8", "edtDate.Text=05.03.2024",
        "ddgGrid._SetFocus=",
    };
    // Checked first so that begin() + size stays inside shown; the cast gives the iterator's
    // signed difference type.
    ASSERT_GE(shown.size(), expected.size());
    EXPECT_EQ(Strings(shown.begin(), shown.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_TRUE(Contains(shown, "FMFrmMnt.tvTree._AddChild=0<|>1<|>Common<|>"));
    ASSERT_NE(state->Tree, nullptr);
    // Show is expected to load six table names.
    EXPECT_EQ(state->TableNames.Count(), 6);
    EXPECT_TRUE(state->Viewing());
    EXPECT_EQ(user->DataDictionary->WorkDate, EncodeDate(2024, 3, 5));
    // No table until a node is clicked.
    EXPECT_EQ(state->CurrentTable, nullptr);
}

// Rows 0, 1 and 8 exist, and row 9 is the first one past the end. A huge, negative, non-numeric or
// empty row text must clear the editors the same way row 9 does. Only the listed items are
// checked, so further output is allowed.
TEST_F(MntEditFormTest, GridClicksShowTheRowAndRowsThatAreNoRowEmptyTheEditors) {
    OpenOnColours();
    const struct {
        const char* Row;
        Strings Expected;
    } cases[] = {
        {"1", {"edtCode.Text=G", "edtActive.Checked=0", "edtNote.Lines="}},
        {"0", {"edtCode.Text=R", "edtName.Text=Rot!", "edtActive.Checked=1"}},
        {"8", {"edtCode.Text=C9", "edtName.Text=Colour 9"}},
        {"9", {"edtCode.Text=", "edtActive.Checked=0", "edtCountry.ItemIndex=-1"}},
        {"2147483647", {"edtCode.Text=", "edtNote.Lines="}},
        {"-5", {"edtCode.Text=", "edtNote.Lines="}},
        {"x", {"edtCode.Text=", "edtNote.Lines="}},
        {"", {"edtCode.Text=", "edtNote.Lines="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Row);
        const Strings out =
            Items(client.Send("FMFrmMnt_ddgGrid_OnDLClick", {{"ddgGrid._Row", c.Row}}));
        for (const std::string& item : c.Expected)
            EXPECT_TRUE(Contains(out, item)) << item;
    }
    // The last case sent "", so a click on a row that cannot be used leaves GridRow at -1.
    EXPECT_EQ(state->GridRow, -1);
}

// Each rejected text is no valid d.m.yyyy date: an impossible day, a short year, an empty text,
// zeros, year-first order, or day 32. Each must send nothing and leave both the date and the row
// count unchanged.
TEST_F(MntEditFormTest, AValidDateReopensTheSameTableAndOtherTextsChangeNothing) {
    OpenOnColours();
    const TDateTime opened = state->MaintenanceDate;
    for (const char* text : {"31.02.2006", "1.1.1", "", "00.00.0000", "2024-06-01", "32.1.2024"}) {
        SCOPED_TRACE(text);
        const auto out = client.Send("FMFrmMnt_edtDate_OnChange", {{"edtDate.DateString", text}});
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(state->MaintenanceDate, opened);
        EXPECT_EQ(state->GridServer->RowCount, ColorRows);
    }
    // An unpadded "1.6.2024" is accepted, and the same table is read again at that date.
    const Strings out =
        Items(client.Send("FMFrmMnt_edtDate_OnChange", {{"edtDate.DateString", "1.6.2024"}}));
    EXPECT_EQ(state->MaintenanceDate, EncodeDate(2024, 6, 1));
    EXPECT_EQ(user->DataDictionary->WorkDate, EncodeDate(2024, 6, 1));
    ASSERT_NE(state->ShownTable(), nullptr);
    EXPECT_EQ(state->CurrentTable->PrgName, "fmColors");
    EXPECT_TRUE(Contains(out, "FQTableList._RowCount=2"));
    // Rows(2) gives the grid's first two rows as "|"-joined fields; at this date only these two
    // colours are expected.
    EXPECT_EQ(Rows(2), (Strings{"O1|Old one|Checkmark2||", "O2|Old two|||"}));
    // A date with no rows: an empty grid, and a click empties the editors.
    const Strings empty =
        Items(client.Send("FMFrmMnt_edtDate_OnChange", {{"edtDate.DateString", "01.01.1990"}}));
    // With no rows, the answer is expected to carry EmptyGrid=true and not a row count of zero.
    EXPECT_TRUE(Contains(empty, "FQTableList.EmptyGrid=true"));
    EXPECT_FALSE(Contains(empty, "FQTableList._RowCount=0"));
    const Strings click = Items(client.Send("FMFrmMnt_ddgGrid_OnDLClick", {{"ddgGrid._Row", "0"}}));
    EXPECT_TRUE(Contains(click, "edtCode.Text="));
}

// A valid text must come back unchanged as DateString with no box. An invalid one must bring
// exactly one warning box and focus back on the field. The 29.02 pair checks leap years.
TEST_F(MntEditFormTest, LeavingTheDateFieldRefusesTextsThatAreNoDate) {
    client.Send("FMFrmMnt_OnCreate");
    client.Send("FMFrmMnt_OnShow");
    const struct {
        const char* Text;
        bool Valid;
    } cases[] = {{"01.06.2024", true},  {"1.6.2024", true},  {"31.02.2006", false},
                 {"1.1.1", false},      {"", false},         {"00.00.0000", false},
                 {"29.02.2023", false}, {"29.02.2024", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // Message boxes accumulate on the client, so each case compares against the count taken
        // just before it.
        const std::size_t boxes = client.MessageBoxes().size();
        const Strings out =
            Items(client.Send("FMFrmMnt_edtDate_OnExit", {{"edtDate.DateString", c.Text}}));
        if (c.Valid) {
            EXPECT_EQ(out, Strings{"edtDate.DateString=" + std::string(c.Text)});
            EXPECT_EQ(client.MessageBoxes().size(), boxes);
        } else {
            ASSERT_EQ(client.MessageBoxes().size(), boxes + 1);
            EXPECT_EQ(client.MessageBoxes().back().Value,
                      "Warning<|>Invalid format date.<|>0<|>&OK<|>");
            EXPECT_TRUE(Contains(out, "edtDate._SetFocus=0"));
        }
    }
}

// Closing must leave the session's open transaction and the row it holds untouched, and must
// restore the WorkDate that was set before opening.
TEST_F(MntEditFormTest, ClosingEndsOnlyTheViewersReadingAndPutsTheWorkDateBack) {
    TFQDataBase& dictionary = *user->DataDictionary;
    const TDateTime own = EncodeDate(2030, 1, 1);
    dictionary.WorkDate = own;
    // Another screen's unsaved work in the session's transaction.
    user->Database->StartTransaction();
    // If closing rolled back or committed the session transaction, the final SELECT would not find
    // 'keep' after the explicit Commit.
    ASSERT_TRUE(user->Database->ExecSQL(
        "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (9999, 1, 'keep')"));
    OpenOnColours();
    // While the screen is open, the dictionary works at the screen's date instead of its own.
    EXPECT_EQ(dictionary.WorkDate, state->MaintenanceDate);

    // CloseQuery alone must end viewing and restore the date, while the transaction stays open.
    const Strings query = Items(client.Send("FMFrmMnt_OnCloseQuery"));
    EXPECT_EQ(query, Strings{"CanClose=1"});
    EXPECT_FALSE(state->Viewing());
    EXPECT_EQ(dictionary.WorkDate, own);
    EXPECT_TRUE(user->Database->InTransaction());
    client.Send("FMFrmMnt_OnClose");
    EXPECT_EQ(state->Tree, nullptr);
    // Destroy is expected to remove the grid server from the user's lists and tell the client to
    // free FQTableList.
    const Strings destroyed = Items(client.Send("FMFrmMnt_OnDestroy"));
    EXPECT_EQ(user->FindDataList(MntGridServerName), nullptr);
    EXPECT_TRUE(Contains(destroyed, "FQTableList._Free="));
    // The grid server stays the session's: the screen opens again at the date chosen last.
    client.Send("FMFrmMnt_OnCreate");
    const Strings again = Items(client.Send("FMFrmMnt_OnShow"));
    // No date change was sent in this test, so the reopened field is expected to show today's
    // Date() in day.month.year text.
    EXPECT_TRUE(Contains(again, "edtDate.Text=" + DateToDMYText(Date())));
    EXPECT_NE(state->Tree, nullptr);
    client.Send("FMFrmMnt_OnDestroy");
    // Freed without its close events: the dictionary's date is back all the same.
    EXPECT_FALSE(state->Viewing());
    EXPECT_EQ(state->Tree, nullptr);
    EXPECT_EQ(dictionary.WorkDate, own);

    // The row inserted before opening survives only because no screen event ended the transaction.
    user->Database->Commit();
    EXPECT_EQ(Column("SELECT TICODE FROM TABLEITEM WHERE ID_TABLEITEM = 9999"), Strings{"keep"});
}

// ModalResult "0" and "1" close. "2", a negative, a non-numeric and an empty answer must send
// nothing and keep the screen viewing.
TEST_F(MntEditFormTest, TheCloseAnswerClosesOnOkOrNoOnly) {
    const struct {
        const char* Answer;
        bool Closes;
    } cases[] = {{"0", true}, {"1", true}, {"2", false}, {"-1", false}, {"x", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Answer);
        client.Send("FMFrmMnt_OnShow");
        ASSERT_TRUE(state->Viewing());
        const Strings out =
            Items(client.Send("FMFrmMnt_OnCloseQuery1", {{"ModalResult", c.Answer}}));
        if (c.Closes) {
            // On closing, the screen clears its own OnCloseQuery and asks the client to close the
            // form.
            EXPECT_EQ(out, (Strings{"FMFrmMnt.OnCloseQuery=nil", "FMFrmMnt._Close=0"}));
            EXPECT_FALSE(state->Viewing());
        } else {
            EXPECT_EQ(out, Strings{});
            EXPECT_TRUE(state->Viewing());
        }
        // OnClose after each case lets the next case's OnShow start viewing again.
        client.Send("FMFrmMnt_OnClose");
    }
}

// A menu item toggles only when Sender is that item's own name. The new state is the opposite of
// the Checked text sent ("True" gives 0), and the matching panel's visibility follows it.
TEST_F(MntEditFormTest, BarsToggleOnlyFromTheirOwnItems) {
    client.Send("FMFrmMnt_OnCreate"); // the session's first answer also sets its language
    const struct {
        const char* Event;
        const char* Sender;
        const char* Checked;
        Strings Expected;
    } cases[] = {
        {"FMFrmMnt_mniToolbar_OnClick",
         "mniToolbar",
         "True",
         {"mniToolbar.Checked=0", "pnlToolBar.Visible=0"}},
        {"FMFrmMnt_mniToolbar_OnClick",
         "mniToolbar",
         "False",
         {"mniToolbar.Checked=1", "pnlToolBar.Visible=1"}},
        {"FMFrmMnt_mniStatusBar_OnClick",
         "mniStatusBar",
         "True",
         {"mniStatusBar.Checked=0", "pnlStatusBar.Visible=0"}},
        {"FMFrmMnt_mniStatusBar_OnClick",
         "mniStatusBar",
         "False",
         {"mniStatusBar.Checked=1", "pnlStatusBar.Visible=1"}},
        {"FMFrmMnt_mniToolbar_OnClick", "mniStatusBar", "True", {}},
        {"FMFrmMnt_mniToolbar_OnClick", "Client._Create", "True", {}},
        {"FMFrmMnt_mniStatusBar_OnClick", "", "True", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Event) + " " + c.Sender + " " + c.Checked);
        // Both items' Checked fields are sent in every case, so a wrong-sender case yields no
        // output because of the sender check, not because a field is missing.
        const Strings out =
            Items(client.Send(c.Event, {{"Sender", c.Sender},
                                        {std::string(c.Sender) + ".Checked", c.Checked},
                                        {"mniToolbar.Checked", c.Checked},
                                        {"mniStatusBar.Checked", c.Checked}}));
        EXPECT_EQ(out, c.Expected);
    }
    // Exit asks for a close with an empty value, and About opens the about form modally.
    EXPECT_EQ(Items(client.Send("FMFrmMnt_mniExit_OnClick")), Strings{"FMFrmMnt._Close="});
    const Strings about = Items(client.Send("FMFrmMnt_mniAbout_OnClick"));
    EXPECT_TRUE(Contains(about, "Client._CreateFormModal=FrmAbout<|>FormAbout"));
}

TEST_F(MntEditFormTest, TheScreenServesItsEventsAndTheTemplateReportsThem) {
    TFormMntEdit screen;
    // The screen's handler table is expected to hold 41 events.
    EXPECT_EQ(screen.Handlers.Count(), 41);
    // The read-only screen's editing events change nothing.
    client.Send("FMFrmMnt_OnCreate");
    client.Send("FMFrmMnt_OnShow");
    for (const char* event :
         {"FMFrmMnt_spbAdd_OnClick", "FMFrmMnt_mniSave_OnClick", "FMFrmMnt_mniDelete_OnClick",
          "FMFrmMnt_RecordDelete", "FMFrmMnt_ChangeEdits", "FMFrmMnt_ddgGrid_OnKeyDown"})
        EXPECT_EQ(client.Send(event), std::vector<TOutputItem>{}) << event;

    // Reads the shipped template from the source tree. It must declare 18 events, each with a
    // handler on the screen, and must name every listed control.
    const TTemplateNames names =
        ReadTemplateNames(std::string(EQIR_SOURCE_DIR) + "/deploy/tfm/FMMnt.tfm");
    ASSERT_TRUE(names.Read);
    EXPECT_EQ(names.Events.size(), 18u);
    for (const std::string& event : names.Events)
        EXPECT_TRUE(screen.Handlers.Contains(event)) << event;
    for (const char* control :
         {"FMFrmMnt",  "tvTree",   "ddgGrid",    "pnlDetail",   "edtDate",    "spbAdd",
          "spbSave",   "spbDel",   "spbHelp",    "mniAdd",      "mniSave",    "mniCut",
          "mniCopy",   "mniPaste", "mniDel",     "mniExit",     "mniToolbar", "mniStatusBar",
          "mniTEHelp", "mniAbout", "pnlToolBar", "pnlStatusBar"})
        EXPECT_NE(std::find(names.Controls.begin(), names.Controls.end(), control),
                  names.Controls.end())
            << control;

    TSessionServices registry;
    RegisterReferenceServices(registry);
    // The reference services must map "FMFrmCountryInfo" to a factory that builds a TFormMntEdit.
    // The factory returns an owning pointer, so dynamic_cast on get() checks its concrete type.
    const TScreenFactory* factory = registry.FindScreen("FMFrmCountryInfo");
    ASSERT_NE(factory, nullptr);
    const auto made = (*factory)();
    EXPECT_NE(dynamic_cast<TFormMntEdit*>(made.get()), nullptr);
}

} // namespace
} // namespace eqir::test
