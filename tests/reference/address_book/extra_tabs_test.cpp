/*
 * Tests for the extra address-book tabs that come from XML files named in the [AddressBook]
 * section of the server config. They check the GUI commands sent to the client, the list of extra
 * control names kept on the address list, and the national data that goes out and back as a
 * <controls> XML document. The fixture creates the address lists and writes one tab file. Each
 * test then writes its config section and calls Shown, which returns only the commands
 * ShowExtraTabs adds. National data is collected from the session's inputs for those controls and
 * shown back by ShowNationalData, so inputs and stored data are set only after Shown has run.
 */
#include "reference/address_book/extra_tabs.h"

#include "app/session/user.h"
#include "foundation/xml_simple.h"
#include "reference/address_book/address_book_state.h"
#include "reference/reference_fixture.h"
#include "support/scripted_client.h"

#include <algorithm>

namespace eqir::test {
namespace {

// A tab with a caption, a label and two edits. The fourth control's name holds a blank, and the
// tests expect it never to reach the output or ExtraControls.
const char* const BrazilTab =
    "<?xml version=\"1.0\"?>\r\n"
    "<tab tabname=\"BR\" tabcaption=\"Brazil\">\r\n"
    "  <control type=\"Te3_Label\" name=\"lblCPF\"><top>8</top><left>8</left><height>16</height>"
    "<width>60</width><caption>Tax number</caption></control>\r\n"
    "  <control type=\"Te3_Edit\" name=\"CPF\"><top>8</top><left>80</left><height>21</height>"
    "<width>120</width></control>\r\n"
    "  <control type=\"Te3_Edit\" name=\"CNPJ\"><top>40</top><left>80</left><height>21</height>"
    "<width>120</width></control>\r\n"
    "  <control type=\"Te3_Edit\" name=\"bad name\"><top>1</top></control>\r\n"
    "</tab>\r\n";

class ExtraTabsTest : public ReferenceSessionTest {
protected:
    // The address lists must exist before List() dereferences reference->AddrList. brazil.xml is
    // written for every test but is read only where a section names it.
    ExtraTabsTest() {
        reference->CreateAddressLists();
        root.Write("config/brazil.xml", BrazilTab);
    }

    // Replaces the whole config file. Each entry is a "key=file" line ending in a newline, and the
    // file is looked up under config.
    void Section(const std::string& entries) {
        root.Write("config/eqir3-server.conf", "[AddressBook]\n" + entries);
    }

    TAddrDataList& List() { return *reference->AddrList; }

    // The output count is taken first, so only what ShowExtraTabs sends is returned.
    std::vector<std::string> Shown() {
        const int from = user->Output.Count();
        ShowExtraTabs(List());
        return OutputFrom(from);
    }

    static bool Has(const std::vector<std::string>& items, const std::string& item) {
        return std::find(items.begin(), items.end(), item) != items.end();
    }
};

TEST_F(ExtraTabsTest, ATabWithALabelAndTwoEdits) {
    // missing.xml is never written. The test still expects exactly the Brazil controls and no
    // throw, so a missing file adds nothing and does not stop the later entries.
    Section("Brazil=brazil.xml\nGone=missing.xml\n");
    const auto shown = Shown();
    // Controls are kept in file order, and the one with the invalid name is left out.
    EXPECT_EQ(List().ExtraControls, (std::vector<std::string>{"lblCPF", "CPF", "CNPJ"}));
    // The first eight commands reset the page control to index 0 and then free and create the tab
    // sheet ("ts" plus the tab name) and its scroll box ("sb" plus the tab name). Each is freed
    // before it is created, so showing the tabs again does not leave duplicates.
    const std::vector<std::string> head(shown.begin(), shown.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "pcRole_Adiitional.ActivePageIndex=0",
                        "tsBR._Free=", "Client._Create=Te3_TabSheet<|>pcRole_Adiitional<|>tsBR",
                        "tsBR.Align=alClient", "tsBR.PageControl=pcRole_Adiitional",
                        "tsBR.Caption=" + user->TranslateUnitext("Brazil"),
                        "sbBR._Free=", "Client._Create=Te3_ScrollBox<|>tsBR<|>sbBR"}));
    // Label captions go through the user's translation, as tab captions do.
    const std::string caption = "lblCPF.Caption=" + user->TranslateUnitext("Tax number");
    // Only edits get an OnChange handler with an event function that sends their Text. The two
    // save-all event functions list every extra control's Text, labels included, each followed by
    // CRLF.
    for (const std::string& item : std::vector<std::string>{
             "Client._Create=Te3_Label<|>sbBR<|>lblCPF", caption, "lblCPF.Enabled=True",
             "CPF.Top=8", "CPF.Width=120", "CPF.OnChange=CPF_OnChange",
             "Client._EventFunction=CPF_OnChange<|>CPF.Text", "CNPJ.OnChange=CNPJ_OnChange",
             "FMFrmAddrBook_spbSaveAll_OnClick=nat_data_OnChange",
             "Client._EventFunction=FMFrmAddrBook_spbSaveAll_OnClick<|>lblCPF.Text\r\nCPF.Text\r\n"
             "CNPJ.Text\r\n",
             "Client._EventFunction=FMFrmAddrBook_mniSaveAll_OnClick<|>lblCPF.Text\r\nCPF.Text\r\n"
             "CNPJ.Text\r\n"})
        EXPECT_TRUE(Has(shown, item)) << item;
    // Labels get no change handler.
    EXPECT_FALSE(Has(shown, "lblCPF.OnChange=lblCPF_OnChange"));
    // With a tab present, the tsAdditionla sheet is not hidden.
    EXPECT_FALSE(Has(shown, "tsAdditionla.TabVisible=False"));
    for (const auto& item : shown)
        EXPECT_EQ(item.find("bad name"), std::string::npos) << item;
}

// CollectNationalData makes one child of <controls> per extra control, in file order. The
// characters < & > and " survive the escaping and parsing. ShowNationalData first clears the Text
// of each control and then sets the stored values, which is why six items come out.
TEST_F(ExtraTabsTest, NationalDataInFileOrderAndBack) {
    Section("Brazil=brazil.xml\n");
    Shown();
    // An empty input still gives an element, with an empty value.
    user->SetInput("lblCPF.Text", Variant(""));
    user->SetInput("CPF.Text", Variant("123"));
    user->SetInput("CNPJ.Text", Variant("a<&>\"b"));
    const std::string data = CollectNationalData(List());
    const auto doc = ParseXMLText(data);
    ASSERT_TRUE(doc && doc->Root);
    EXPECT_EQ(doc->Root->GetQName(), "controls");
    std::vector<std::string> children;
    for (int i = 0; i < doc->Root->GetChildCount(); ++i)
        children.push_back(doc->Root->GetChild(i)->GetQName() + "=" +
                           doc->Root->GetChild(i)->GetValue());
    EXPECT_EQ(children, (std::vector<std::string>{"lblCPF=", "CPF=123", "CNPJ=a<&>\"b"}));

    // The collected XML is stored as the edited contact's national data and then shown back.
    List().Edited.NationalData = data;
    const int from = user->Output.Count();
    ShowNationalData(List());
    EXPECT_EQ(OutputFrom(from),
              (std::vector<std::string>{"lblCPF.Text=", "CPF.Text=", "CNPJ.Text=", "lblCPF.Text=",
                                        "CPF.Text=123", "CNPJ.Text=a<&>\"b"}));
}

// Stored data that does not parse only clears the controls: a mismatched tag, plain text or an
// empty string. An element that parses is shown even when no extra control has its name, as
// "Other" shows.
TEST_F(ExtraTabsTest, StoredDataThatDoesNotParseOrNamesNoControl) {
    Section("Brazil=brazil.xml\n");
    Shown();
    struct Case {
        const char* Data;
        std::vector<std::string> Output;
    };
    const Case cases[] = {
        {"<controls><CPF>1</Other></controls>", {"lblCPF.Text=", "CPF.Text=", "CNPJ.Text="}},
        {"no xml", {"lblCPF.Text=", "CPF.Text=", "CNPJ.Text="}},
        {"<controls><Other>x</Other></controls>",
         {"lblCPF.Text=", "CPF.Text=", "CNPJ.Text=", "Other.Text=x"}},
        {"", {"lblCPF.Text=", "CPF.Text=", "CNPJ.Text="}},
    };
    for (const Case& c : cases) {
        List().Edited.NationalData = c.Data;
        const int from = user->Output.Count();
        ShowNationalData(List());
        EXPECT_EQ(OutputFrom(from), c.Output) << c.Data;
    }
}

TEST_F(ExtraTabsTest, LettersTypedIntoCpfAreStripped) {
    Section("Brazil=brazil.xml\n");
    Shown();
    TScriptedClient client(*user);
    auto has = [](const std::vector<TOutputItem>& out, const std::string& name) {
        return std::any_of(out.begin(), out.end(),
                           [&](const TOutputItem& item) { return item.Name == name; });
    };
    // Changes the window makes itself, before it takes them over, change nothing.
    const auto ignored = client.Send("CPF_OnChange", {{"Sender", "CPF"}, {"CPF.Text", "1a"}});
    // While CanChange is false, the handler sends no text back and editing does not start.
    EXPECT_FALSE(has(ignored, "CPF.Text"));
    EXPECT_FALSE(List().Editing);
    List().CanChange = true;
    const auto out = client.Send("CPF_OnChange", {{"Sender", "CPF"}, {"CPF.Text", "12-34 A5"}});
    ASSERT_GE(out.size(), 2u);
    // From "12-34 A5" only the digits "12345" are kept. SelStart is then set to 5, their length,
    // which puts the caret at the end.
    EXPECT_EQ(out[out.size() - 2], (TOutputItem{"CPF.Text", "12345"}));
    EXPECT_EQ(out.back(), (TOutputItem{"CPF.SelStart", "5"}));
    EXPECT_TRUE(List().Editing);
    // Another control's change only starts the editing.
    const auto other = client.Send("CNPJ_OnChange", {{"Sender", "edtCity"}, {"edtCity.Text", "x"}});
    // A sender other than the handler's own control gets no text sent back.
    EXPECT_FALSE(has(other, "edtCity.Text"));
}

// An empty section gives no extra controls. The roles sheet is hidden, and the page index is still
// reset to 0.
TEST_F(ExtraTabsTest, NoEntriesHideTheTabs) {
    Section("");
    const auto shown = Shown();
    EXPECT_TRUE(List().ExtraControls.empty());
    // The roles tab is the template's only sheet: no other is there to hide.
    EXPECT_FALSE(Has(shown, "tsAdditionla.TabVisible=False"));
    EXPECT_TRUE(Has(shown, "tsRole.TabVisible=False"));
    EXPECT_TRUE(Has(shown, "pcRole_Adiitional.ActivePageIndex=0"));
}

// broken.xml has an unclosed control, so reading it throws. Entries are read in section order, so
// the controls from brazil.xml, read first, remain in ExtraControls.
TEST_F(ExtraTabsTest, AnUnparsableFileStopsAfterTheTabsBeforeIt) {
    root.Write("config/broken.xml", "<tab tabname=\"X\"><control></tab>");
    Section("A=brazil.xml\nB=broken.xml\n");
    EXPECT_ANY_THROW(ShowExtraTabs(List()));
    EXPECT_EQ(List().ExtraControls, (std::vector<std::string>{"lblCPF", "CPF", "CNPJ"}));
}

// A user granted only RightEditContact gets every extra control disabled.
TEST_F(ExtraTabsTest, EditOnlyUsersGetDisabledControls) {
    Section("Brazil=brazil.xml\n");
    Grant({RightEditContact});
    const auto shown = Shown();
    EXPECT_TRUE(Has(shown, "CPF.Enabled=False"));
    EXPECT_FALSE(Has(shown, "CPF.Enabled=True"));
}

// IsControlName accepts the plain names and rejects an empty name, a leading digit, a dot, a blank
// and "<". A tab whose name fails the check produces no output carrying that name.
TEST_F(ExtraTabsTest, TabAndControlNamesMustBePlain) {
    for (const char* name : {"CPF", "_x", "a1"})
        EXPECT_TRUE(IsControlName(name)) << name;
    for (const char* name : {"", "1a", "a.b", "a b", "a<b"})
        EXPECT_FALSE(IsControlName(name)) << name;
    root.Write("config/dotted.xml", "<tab tabname=\"a.b\" tabcaption=\"x\"></tab>");
    Section("D=dotted.xml\n");
    const auto shown = Shown();
    for (const auto& item : shown)
        EXPECT_EQ(item.find("a.b"), std::string::npos) << item;
}

} // namespace
} // namespace eqir::test
