/*
 * Tests a validation pane that groups a form's fired validation rules by page and severity level
 * into a six-column grid and reports grid state to the client as OUTPUT entries. The fixture
 * builds a session that owns the pane, loads form XML written under the test root, and reads the
 * grid back cell by cell or the OUTPUT as "name=value" lines. Tests drive the pane either directly
 * (ToggleRow, Update, SetFileGrid) or through dispatched client events. NewPane clears OUTPUT
 * after construction, so each assertion sees only what the call under test sent.
 */
#include "app/panes/validation_grid.h"
#include "app/panes/validation_pane.h"

#include "app/app_session_fixture.h"
#include "controls/control_descriptors.h"
#include "formobjects/application.h"
#include "formobjects/object_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace eqir {
namespace {

using test::AppSessionTest;

/// A session holding a validation pane, as the file manager's session does.
class TPaneUser : public TServerUser, public IValidPaneHolder {
public:
    using TServerUser::TServerUser;
    // Pane is released in the body while both bases are still intact; its teardown writes "_Free"
    // entries to this session's Output and unregisters its data list.
    ~TPaneUser() override { Pane.reset(); }
    // Returns null while no pane exists; EventsWithoutAPaneDoNothing relies on dispatched events
    // doing nothing in that case.
    TFormValidManager* ValidManager() override { return Pane.get(); }
    std::unique_ptr<TFormValidManager> Pane;
};

/// Pages "General" and "Parties" (both with rules), "Fees"; General has 2 red and 3 yellow
/// fired rules and one yellow and one green that have not fired; Parties has none fired.
const char* const FormXml =
    "<form name=\"f\">"
    "<pages name=\"pages\"><page name=\"General\" content=\"General information\"/><page "
    "name=\"Parties\"/><page name=\"Fees\"/>"
    "</pages>"
    "<validations name=\"validations\">"
    "<validation name=\"y1\" pagename=\"General\" level=\"vlYellow\" message=\"Y1\" "
    "value=\"TRUE\"/>"
    "<validation name=\"r1\" pagename=\"General\" level=\"vlRed\" message=\"R1\" value=\"1\"/>"
    "<validation name=\"y2\" pagename=\"General\" level=\"vlYellow\" message=\"Y2\" "
    "value=\"true\"/>"
    "<validation name=\"g1\" pagename=\"General\" level=\"vlGreen\" message=\"G1\" "
    "value=\"false\"/>"
    "<validation name=\"r2\" pagename=\"General\" level=\"vlRed\" message=\"R2\" value=\"True\"/>"
    "<validation name=\"y3\" pagename=\"General\" level=\"vlYellow\" message=\"Y3\" value=\"1\"/>"
    "<validation name=\"y4\" pagename=\"General\" level=\"vlYellow\" message=\"Y4\" value=\"0\"/>"
    "<validation name=\"p1\" pagename=\"Parties\" level=\"vlRed\" message=\"P1\" value=\"yes\"/>"
    "</validations></form>";

class ValidationPaneTest : public AppSessionTest {
protected:
    ValidationPaneTest() {
        // The static lambda runs only on the first fixture construction, so the control and
        // form-object classes are registered once per process, not once per test.
        static const bool registered = [] {
            RegisterControlClasses();
            RegisterFormObjectClasses();
            return true;
        }();
        (void)registered;
        user = std::make_unique<TPaneUser>(&host);
        user->IsLoggedIn = true;
    }
    // The session and its pane are destroyed here, before the base fixture that owns the host the
    // session was built on.
    ~ValidationPaneTest() override { user.reset(); }

    // A non-empty load error fails the test, but the application is still returned, so later
    // assertions run against whatever was loaded.
    std::unique_ptr<To3Application> LoadForm(const std::string& xml = FormXml) {
        auto app = std::make_unique<To3Application>();
        std::string errorText;
        app->LoadFromXmlFile(root.Write("form.xml", xml), false, errorText);
        EXPECT_EQ(errorText, "");
        return app;
    }

    // SetAllPages is called before SetApplication, so the refresh done on binding already sees it.
    // OUTPUT is then cleared, and the returned reference stays valid only while user->Pane holds
    // this pane.
    TFormValidManager& NewPane(To3Application* app = nullptr) {
        user->Pane = std::make_unique<TFormValidManager>(*user, nullptr);
        user->Pane->SetAllPages(true);
        if (app)
            user->Pane->SetApplication(app);
        user->Output.Clear();
        return *user->Pane;
    }

    /// Row texts as "col0|col1|col2|col3|col4|col5".
    std::vector<std::string> Rows() {
        // Walks every row the model reports. Collapsed levels therefore contribute only their
        // header rows.
        std::vector<std::string> rows;
        TFormValidManager& pane = *user->Pane;
        for (int row = 0; row < pane.Model->RowCount(); ++row)
            rows.push_back(RowText(row));
        return rows;
    }
    // Attributes start unset on each call. A row past the end yields five separators and no text,
    // "|||||".
    std::string RowText(int row) {
        std::string line;
        for (int column = 0; column < 6; ++column) {
            std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
            std::string text;
            user->Pane->GetCell(column, row, a1, a2, a3, text);
            line += (column ? "|" : "") + text;
        }
        return line;
    }

    /// OUTPUT as "name=value" lines, arrays joined by ",".
    std::vector<std::string> Outputs() const {
        // An array value is joined with commas; for example, a _RefreshData array holding 0 and -1
        // becomes "0,-1".
        std::vector<std::string> lines;
        for (const auto& entry : user->Output) {
            std::string value;
            if (entry.Object.Value.IsArray()) {
                for (const Variant& v : entry.Object.Value.AsArray())
                    value += (value.empty() ? "" : ",") + v.AsString();
            } else {
                value = entry.Object.Value.AsString();
            }
            lines.push_back(entry.Name + "=" + value);
        }
        return lines;
    }
    std::string OutputOf(const std::string& name) const {
        for (const std::string& line : Outputs()) {
            if (line.rfind(name + "=", 0) == 0)
                return line.substr(name.size() + 1);
        }
        return "<none>";
    }

    std::unique_ptr<TPaneUser> user;
};

// Row 0 is the page title, then each level with fired rules as a header plus one row per message,
// in XML order. General's green level is absent because g1 did not fire. That gives 1 + 3 + 4 = 8
// rows.
const std::vector<std::string> GeneralRows = {
    "|General information||||",
    "disclosure_open||errorSmall|Severity 1: 2 error(s)||",
    "||||bullet2|R1",
    "||||bullet2|R2",
    "disclosure_open||warningSmall|Severity 2: 3 warning(s)||",
    "||||bullet2|Y1",
    "||||bullet2|Y2",
    "||||bullet2|Y3",
};

TEST_F(ValidationPaneTest, FiredRulesAreListedByLevelUnderTheirPageTitle) {
    auto app = LoadForm();
    TFormValidManager& pane = NewPane(app.get());
    EXPECT_EQ(Rows(), GeneralRows) << "Parties and Fees have no fired rule: no row at all";
    // The model holds one block for each of the three pages, even though only General contributes
    // rows.
    EXPECT_EQ(pane.Model->Count(), 3);
    EXPECT_EQ(pane.Model->CurrentPage, "General");

    struct Case {
        int Row;
        int Column;
        std::int32_t Attr1;
        std::int32_t Attr2;
    };
    // Only Attr1 and Attr2 vary by case. The third attribute must be ValidCellBackground for every
    // cell, including the row past the end.
    const Case cases[] = {
        {0, 1, 5, ValidTitleColor},           // page title
        {1, 3, 3, GridAttrUnset},             // level caption
        {2, 3, GridAttrUnset, GridAttrUnset}, // message row: no caption
        {2, 1, GridAttrUnset, GridAttrUnset},
        {8, 1, GridAttrUnset, GridAttrUnset}, // past the end
    };
    for (const Case& c : cases) {
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string text;
        pane.GetCell(c.Column, c.Row, a1, a2, a3, text);
        EXPECT_EQ(a1, c.Attr1) << c.Row << "/" << c.Column;
        EXPECT_EQ(a2, c.Attr2) << c.Row << "/" << c.Column;
        EXPECT_EQ(a3, ValidCellBackground) << c.Row << "/" << c.Column;
    }
    // Row 8 is one past the last of the 8 rows, so every column reads empty.
    EXPECT_EQ(RowText(8), "|||||");
}

TEST_F(ValidationPaneTest, APageTitleShowsTheContentOfTheObjectItsNameDesignates) {
    auto app = LoadForm();
    // The object is created after loading and before the pane is bound. Its content replaces the
    // page's own content attribute, "General information", in the title row.
    To3Object::CreateWithParent<To3Object>("General", *app)->SetContent("General data");
    NewPane(app.get());
    EXPECT_EQ(RowText(0), "|General data||||");
}

TEST_F(ValidationPaneTest, CollapsedLevelStaysCollapsedThroughRefreshesAndNewMessages) {
    auto app = LoadForm();
    TFormValidManager& pane = NewPane(app.get());
    ASSERT_EQ(pane.Model->RowCount(), 8);

    // Collapsing the yellow header hides Y1 to Y3, so the row count goes from 8 to 5.
    pane.ToggleRow(4); // the yellow header
    EXPECT_EQ(pane.Model->RowCount(), 5) << "three message rows fewer";
    EXPECT_EQ(RowText(4), "disclosure_closed||warningSmall|Severity 2: 3 warning(s)||");
    EXPECT_EQ(OutputOf("DataListValid._RowCount"), "5");

    // A refresh with nothing changed must keep the collapsed state.
    pane.Update(); // nothing changed
    EXPECT_EQ(pane.Model->RowCount(), 5);

    app->FindObjectByPath(app.get(), "validations.y4", false)->SetValue("TRUE");
    // Cleared so that OutputOf below reads the _RowCount sent by this Update, not an earlier one.
    user->Output.Clear();
    pane.Update();
    // The header count rises from 3 to 4, but the collapsed level still shows no message rows.
    EXPECT_EQ(pane.Model->RowCount(), 5) << "a new yellow message while collapsed adds no row";
    EXPECT_EQ(RowText(4), "disclosure_closed||warningSmall|Severity 2: 4 warning(s)||");
    EXPECT_EQ(OutputOf("DataListValid._RowCount"), "5");

    pane.ToggleRow(4);
    // Expanding shows all four yellow messages: 5 + 4 = 9 rows, with Y4 last at row 8.
    EXPECT_EQ(pane.Model->RowCount(), 9);
    EXPECT_EQ(RowText(8), "||||bullet2|Y4");

    // Collapsing red removes R1 and R2, giving 9 - 2 = 7 rows, and the yellow header moves up from
    // row 4 to row 2.
    pane.ToggleRow(1); // red
    EXPECT_EQ(pane.Model->RowCount(), 7);
    EXPECT_EQ(RowText(2), "disclosure_open||warningSmall|Severity 2: 4 warning(s)||");
}

TEST_F(ValidationPaneTest, ColumnZeroClicksOffALevelHeaderChangeNothing) {
    auto app = LoadForm();
    // Events are dispatched through a TFormValidBase screen registered on the host.
    host.AddScreen(std::make_unique<TFormValidBase>());
    NewPane(app.get());
    struct Case {
        int Row;
        int MouseCol;
        int ExpectedRows;
    };
    // The cases run in order against the same pane, so the last two rows toggle the yellow level
    // closed and then open again.
    const Case cases[] = {
        {0, 0, 8},  // title row
        {2, 0, 8},  // message row
        {7, 0, 8},  // last message row
        {8, 0, 8},  // past the last row
        {-1, 0, 8}, // before the first row
        {1, 2, 8},  // header, but not column 0
        {4, 0, 5},  // the yellow header: collapses
        {4, 0, 8},  // and expands again
    };
    for (const Case& c : cases) {
        // Each click sets the sender, row and mouse column as inputs before the mouse-down event
        // is dispatched.
        user->SetInput("Sender", Variant("sgdValid"));
        user->SetInput("sgdValid._Row", Variant(c.Row));
        user->SetInput("sgdValid.MouseCol", Variant(c.MouseCol));
        user->DispatchEvent("FormValid_sgdValid_OnMouseDown");
        EXPECT_EQ(user->Pane->Model->RowCount(), c.ExpectedRows) << c.Row << "/" << c.MouseCol;
    }
}

TEST_F(ValidationPaneTest, ALevelsFirstMessageShowsItsHeaderExpanded) {
    // A page built without an application: it shows no rows, and ListIndex(0) reports -1.
    TValidationPage page(nullptr, "P");
    EXPECT_EQ(page.VisibleRowCount, 0);
    EXPECT_EQ(page.ListIndex(0), -1);
    // The first message of a level adds its header and itself (2 rows), and the level starts out
    // expanded. LevelState index 2 is the green level.
    page.AddMessage(vlGreen, "G1");
    EXPECT_EQ(page.VisibleRowCount, 2);
    EXPECT_EQ(page.LevelState[2], LevelExpanded);
    EXPECT_EQ(page.CellTextByRow(0, 0), "disclosure_open");
    EXPECT_EQ(page.CellTextByRow(0, 3), "Severity 3: 1 message(s)");
    EXPECT_EQ(page.CellTextByRow(1, 5), "G1");
    page.AddMessage(vlRed, "R1");
    // Lines keeps a header for every level, including the empty yellow one, with messages under
    // their own header. Red comes before green whatever order the messages were added in.
    EXPECT_EQ(page.Lines,
              (std::vector<std::string>{"errorSmall", "R1", "warningSmall", "infoSmall", "G1"}));
    EXPECT_EQ(page.CellTextByRow(0, 2), "errorSmall");
    // Visible row 2 is the green header because the empty yellow level takes no visible row.
    // Visible rows run 0 to 3, so row 4 reads empty.
    EXPECT_EQ(page.CellTextByRow(2, 2), "infoSmall");
    EXPECT_EQ(page.CellTextByRow(4, 5), "") << "beyond the visible rows";

    page.ToggleLevel(2); // collapse green, then refresh it away and back
    // ResetCounts clears the messages but keeps LevelState, so green stays collapsed when it gets
    // a message again.
    page.ResetCounts();
    EXPECT_EQ(page.LevelState[2], LevelCollapsed);
    page.AddMessage(vlGreen, "G2");
    EXPECT_EQ(page.VisibleRowCount, 1) << "header only: the level stays collapsed";
}

TEST_F(ValidationPaneTest, WithoutFiredRulesTheGridIsEmpty) {
    auto app = LoadForm(
        "<form><pages name=\"pages\"><page name=\"A\"/></pages>"
        "<validation name=\"v\" pagename=\"A\" level=\"vlRed\" message=\"M\" value=\"false\"/>"
        "</form>");
    // No SetAllPages here, and OUTPUT is cleared before binding so that everything binding sends
    // is captured.
    TFormValidManager& pane = *(user->Pane = std::make_unique<TFormValidManager>(*user, nullptr));
    user->Output.Clear();
    pane.SetApplication(app.get());
    EXPECT_EQ(pane.Model->RowCount(), 0);
    // With no file grid the caption ends in a bare "/". An empty grid still reports _RowCount 0
    // together with a refresh range of 0,-1.
    EXPECT_EQ(Outputs(), (std::vector<std::string>{
                             "FormValid.Caption=Validation Messages/",
                             "DataListValid.EmptyGrid=true",
                             "DataListValid._RowCount=0",
                             "DataListValid._RefreshData=0,-1",
                         }));
}

// The pages container holds A, a hidden H, and B. Only two pages are visible, so only the first
// two children get blocks; hidden H keeps its slot and B gets none.
TEST_F(ValidationPaneTest, OnlyTheFirstVisiblePageCountChildrenThatArePagesGetBlocks) {
    auto app = LoadForm(
        "<form><pages name=\"pages\"><page name=\"A\"/><page name=\"H\" visible=\"false\"/>"
        "<page name=\"B\"/></pages>"
        "<validation name=\"a\" pagename=\"A\" level=\"vlRed\" message=\"MA\" value=\"1\"/>"
        "<validation name=\"h\" pagename=\"H\" level=\"vlRed\" message=\"MH\" value=\"1\"/>"
        "<validation name=\"b\" pagename=\"B\" level=\"vlRed\" message=\"MB\" value=\"1\"/>"
        "</form>");
    TFormValidManager& pane = NewPane(app.get());
    ASSERT_EQ(pane.Model->Count(), 2);
    EXPECT_EQ(pane.Model->PageAt(0).PageName, "A");
    EXPECT_EQ(pane.Model->PageAt(1).PageName, "H");
    // FindPage matches "h" to H, so page lookup here ignores case.
    EXPECT_EQ(pane.Model->FindPage("h"), &pane.Model->PageAt(1));
    EXPECT_EQ(pane.Model->FindPage("B"), nullptr);
}

TEST_F(ValidationPaneTest, RulesComeInTreeOrderWithTheExactPageName) {
    auto app = LoadForm(
        "<form><pages name=\"pages\"><page name=\"A\">"
        "<validation name=\"inner\" pagename=\"A\" level=\"vlRed\" message=\"M2\" value=\"1\"/>"
        "</page></pages><validations name=\"validations\">"
        "<validation name=\"v1\" pagename=\"A\" level=\"vlRed\" message=\"M1\" value=\"1\">"
        "<validation name=\"v1b\" pagename=\"A\" level=\"vlRed\" message=\"M3\" value=\"1\"/>"
        "</validation>"
        "<validation name=\"low\" pagename=\"a\" level=\"vlRed\" message=\"M4\" value=\"1\"/>"
        "<validation name=\"g\" pagename=\"A\" level=\"vlGreen\" message=\"M5\" value=\"1\"/>"
        "</validations></form>");
    TFormValidManager& pane = NewPane(app.get());
    // Rules come in tree order: the one nested in page A (M2), then v1 (M1) and its child v1b
    // (M3). "low" is left out because its pagename "a" does not match "A" exactly.
    const std::vector<std::string> expected = {"errorSmall",   "M2",        "M1", "M3",
                                               "warningSmall", "infoSmall", "M5"};
    EXPECT_EQ(pane.Model->PageAt(0).Lines, expected);
    // RefreshPage and RefreshAll return false when the resulting lines are unchanged.
    EXPECT_FALSE(pane.Model->RefreshPage(pane.Model->PageAt(0))) << "a page alone: the same";
    EXPECT_EQ(pane.Model->PageAt(0).Lines, expected);
    EXPECT_FALSE(pane.Model->RefreshAll());
    app->FindObjectByPath(app.get(), "validations.v1", false)->SetValue("false");
    EXPECT_TRUE(pane.Model->RefreshAll());
    // Unfiring v1 leaves red with M2 and M3. The nested v1b still counts even though its parent no
    // longer fires.
    EXPECT_EQ(pane.Model->PageAt(0).MessageCount[0], 2);
}

TEST_F(ValidationPaneTest, LevelCaptionsFollowTheFilingLanguageAndTheSessionLanguageStays) {
    // The hook returns translations for language index 3 and the session's index 5, throws for
    // index 7, and otherwise returns the default text.
    dicts.OnTranslateKey = [](const std::string& key, const std::string& def, int, int to) {
        if (to == 3 && key == "SRC.FrmValidBase.FormLevelMessage")
            return std::string("Schwere %d: %d Fehler");
        if (to == 5 && key == "SRC.FrmValidBase.GetFormCaption.1")
            return std::string("Messages de validation");
        if (to == 5 && key == "SRC.FrmValidBase.FormLevelMessage")
            return std::string("Gravite %d: %d erreur(s)");
        if (to == 7)
            throw std::runtime_error("dictionary broken");
        return def;
    };
    user->SetLanguage(5);
    auto app = LoadForm();
    TFormValidManager& pane = NewPane(app.get());

    struct Case {
        const char* RefNo;
        const char* Code;
        const char* Caption;
        const char* RedCaption;
    };
    // The caption always uses the session language (5). Level captions follow the file's language
    // code: "de" reaches index 3, an empty code or "fr" falls back to index 5, and "en" keeps the
    // default English text.
    const Case cases[] = {
        {"EP-17", "de", "Messages de validation/EP-17", "Schwere 1: 2 Fehler"},
        {"EP-18", "", "Messages de validation/EP-18", "Gravite 1: 2 erreur(s)"},
        {"EP-19", "fr", "Messages de validation/EP-19", "Gravite 1: 2 erreur(s)"},
        {"EP-20", "en", "Messages de validation/EP-20", "Severity 1: 2 error(s)"},
    };
    for (const Case& c : cases) {
        // Copied into strings so the callback owns its captured values after the case's pointers
        // go out of scope.
        const std::string refNo = c.RefNo, code = c.Code;
        pane.SetFileGrid([refNo, code] { return TFileGridCurrent{refNo, code}; });
        EXPECT_EQ(pane.GetCaption(), c.Caption) << c.Code;
        EXPECT_EQ(RowText(1), std::string("disclosure_open||errorSmall|") + c.RedCaption + "||")
            << c.Code;
        // Looking up a filing-language caption must not switch the session's language.
        EXPECT_EQ(user->Language, 5) << c.Code;
    }

    // A failing dictionary in the filing language leaves the session language alone too.
    dicts.Codes[7] = "it";
    pane.SetFileGrid([] { return TFileGridCurrent{"EP-21", "it"}; });
    EXPECT_EQ(RowText(1), "disclosure_open||errorSmall|Severity 1: 2 error(s)||");
    EXPECT_EQ(user->Language, 5);
    EXPECT_EQ(user->DictionaryWord("FrmValidBase.GetFormCaption.1", "x"), "Messages de validation");

    // With the callback removed, the caption again ends in a bare "/".
    pane.SetFileGrid(nullptr);
    EXPECT_EQ(pane.GetCaption(), "Messages de validation/") << "no file grid yet";
}

TEST_F(ValidationPaneTest, ThePaneIsCreatedRegisteredAndFreedWithItsGrid) {
    user->Pane = std::make_unique<TFormValidManager>(*user, nullptr);
    EXPECT_TRUE(user->Pane->Ready);
    // Constructing the pane registers its data list with the session, so FindDataList returns the
    // pane's own list.
    EXPECT_EQ(user->FindDataList("DataListValid"), user->Pane->DataList.get());
    const auto made = Outputs();
    ASSERT_GE(made.size(), 3u);
    EXPECT_EQ(made.front(), "Client._CreateFormModal=FrmValid,FormValid");
    EXPECT_EQ(made[1], "Client._Create=TDGDataListClient,nil,DataListValid");
    // Creation sends the modal form first, then the data-list client, and finally binds the grid
    // to the data list.
    EXPECT_EQ(made.back(), "FormValid.sgdValid.DataList=DataListValid");

    user->Output.Clear();
    user->Pane->SetVisible(true);
    user->Pane->SetVisible(true);
    user->Pane->SetVisible(false);
    // A repeated SetVisible(true) sends nothing; only changes of visibility produce an entry.
    EXPECT_EQ(Outputs(),
              (std::vector<std::string>{"FormValid.Visible=True", "FormValid.Visible=False"}));

    user->Output.Clear();
    user->Pane.reset();
    EXPECT_EQ(user->FindDataList("DataListValid"), nullptr);
    // Teardown unbinds the grid before freeing the data list and then the form.
    EXPECT_EQ(Outputs(), (std::vector<std::string>{"FormValid.sgdValid.DataList=",
                                                   "DataListValid._Free=", "FormValid._Free="}));
}

TEST_F(ValidationPaneTest, TheGridIsSetUpWithItsColumns) {
    NewPane();
    user->DispatchEvent("DLS_DataListValid_OnInitGrid");
    const auto out = Outputs();
    // Spot checks against the fixed order of the 27 grid-setup entries. With no application bound,
    // the grid reports one row while flagged empty with an empty EmptyStr.
    ASSERT_EQ(out.size(), 27u);
    EXPECT_EQ(out[0], "DataListValid.DefaultRowHeight=18");
    EXPECT_EQ(out[1], "DataListValid.ColCount=6");
    EXPECT_EQ(out[3], "DataListValid.Columns[0].VertAlign=vaCenter");
    EXPECT_EQ(out[5], "DataListValid.Columns[0].ImageInvert=True");
    EXPECT_EQ(out[14], "DataListValid.Columns[3].FixedWidth=True");
    EXPECT_EQ(out[16], "DataListValid.Columns[3].FontStyle=[fsBold]");
    EXPECT_EQ(out[18], "DataListValid.Columns[4].VertAlign=vaTopJustify");
    EXPECT_EQ(out[22], "DataListValid.Columns[5].Width=375");
    EXPECT_EQ(out[23], "DataListValid._RowCount=1");
    EXPECT_EQ(out[24], "DataListValid._RedrawSize=");
    EXPECT_EQ(out[25], "DataListValid.EmptyGrid=true");
    EXPECT_EQ(out[26], "DataListValid.EmptyStr=");
}

TEST_F(ValidationPaneTest, ShowAndCloseEventsSetVisibilityAndShowRefreshesOnlyOnChange) {
    auto app = LoadForm();
    host.AddScreen(std::make_unique<TFormValidBase>());
    TFormValidManager& pane = NewPane(app.get());

    user->DispatchEvent("FormValid_OnShow");
    EXPECT_TRUE(pane.Visible);
    // The active page is unchanged since binding, so showing the pane sends nothing.
    EXPECT_EQ(Outputs(), std::vector<std::string>{}) << "nothing changed: nothing sent";

    app->SetActivePage(app->FindObjectByPath(app.get(), "pages.Parties", false));
    user->DispatchEvent("FormValid_OnShow");
    // A different active page triggers a refresh. All pages are shown, so the 8 General rows
    // remain even though Parties has no fired rule.
    EXPECT_EQ(OutputOf("DataListValid._RowCount"), "8") << "another active page refreshes";
    EXPECT_EQ(pane.Model->CurrentPage, "Parties");

    user->Output.Clear();
    user->DispatchEvent("FormValid_OnClose");
    EXPECT_FALSE(pane.Visible);
    // Closing marks the pane invisible without sending a Visible entry, unlike SetVisible(false).
    EXPECT_EQ(Outputs(), std::vector<std::string>{});
}

TEST_F(ValidationPaneTest, AFreedOrUnboundApplicationIsNeverReadAgain) {
    host.AddScreen(std::make_unique<TFormValidBase>());
    auto app = LoadForm();
    TFormValidManager& pane = NewPane(app.get());
    // Unbinding empties the rows and flags the grid empty. Later events then have nothing to read,
    // even after the application is freed.
    pane.ClearApplication();
    EXPECT_EQ(pane.Model->RowCount(), 0);
    EXPECT_EQ(OutputOf("DataListValid.EmptyGrid"), "true");
    app.reset();
    user->DispatchEvent("FormValid_OnShow");
    EXPECT_EQ(pane.Model->RowCount(), 0);

    auto second = LoadForm();
    pane.SetApplication(second.get());
    EXPECT_EQ(pane.Model->RowCount(), 8);
    // Freed while still bound: OnShow sends nothing, and the title can no longer read the page's
    // content, so it shows the page name.
    second.reset(); // freed while bound
    user->Output.Clear();
    user->DispatchEvent("FormValid_OnShow");
    EXPECT_EQ(Outputs(), std::vector<std::string>{});
    std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
    std::string text;
    pane.GetCell(1, 0, a1, a2, a3, text);
    EXPECT_EQ(text, "General") << "the title falls back to the page name";
}

TEST_F(ValidationPaneTest, EventsWithoutAPaneDoNothing) {
    host.AddScreen(std::make_unique<TFormValidBase>());
    // The sender is set so that the mouse-down event would reach the grid if a pane existed.
    user->SetInput("Sender", Variant("sgdValid"));
    for (const char* event :
         {"FormValid_OnShow", "FormValid_OnClose", "FormValid_sgdValid_OnMouseDown"})
        user->DispatchEvent(event);
    EXPECT_EQ(Outputs(), std::vector<std::string>{});
}

} // namespace
} // namespace eqir
