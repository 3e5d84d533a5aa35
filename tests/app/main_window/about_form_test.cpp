/*
 * Tests the about box on a logged-in session. The build grid's rows come from the configuration
 * file's version block, its registered form types and its patch section, and the grid's setup and
 * page answers go to the client. The tests also cover registering and freeing the session's build
 * list, the contact labels built for each country block, where the about box places those blocks
 * when shown, and the screen table entry with its form template. Each test writes the
 * configuration file through `Conf` and the form types through `FormType` before it reads the grid
 * or sends an event.
 */
#include "app/main_window/about_form.h"

#include "app/app_session_fixture.h"
#include "app/session/example_application.h"
#include "controls/resources.h"
#include "server/session/server_user.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// "name|column 1|column 2" for every row of the build grid.
using Rows = std::vector<std::string>;

// Fixture with the about screen on the host and a logged-in user. It keeps the build list it may
// create so that the destructor can free it.
class AboutFormTest : public AppSessionTest {
protected:
    // The order matters: the user is built on the host that holds the about screen, and the
    // scripted client sends its events through that user.
    AboutFormTest() {
        host.AddScreen(std::make_unique<TFormAbout>());
        user = std::make_unique<TServerUser>(&host);
        user->IsLoggedIn = true;
        client = std::make_unique<TScriptedClient>(*user);
    }
    // Frees the list only when a test created it, so its session registration is also removed.
    ~AboutFormTest() override {
        if (list)
            FreeBuildAboutList(*user, list);
    }

    /// The program's configuration file with the given text after a version block.
    void Conf(const std::string& text) {
        root.Write("config/eqir3-server.conf", "[VersionInfo]\nFileDescription=eQIR Server\n"
                                               "FileVersion=3.1.0.7\n" +
                                                   text);
    }
    /// A form type's ini file under config/forms; returns its path.
    std::string FormType(const std::string& name, const std::string& text) {
        // Form types are referenced from the configuration file by this returned path, for example
        // in its "[eQIR Applications]" section.
        return root.Write("config/forms/" + name + ".ini", text);
    }

    // Creates the list once and then reuses it. Calling OnInitGrid again rebuilds the lines from
    // the file as it is now, which the looped cases rely on after each `Conf`.
    Rows InitAndReadRows() {
        if (!list)
            list = CreateBuildAboutList(*user);
        list->OnInitGrid();
        Rows rows;
        for (int row = 0; row < list->Lines.Count(); ++row)
            rows.push_back(Cell(0, row) + "|" + Cell(1, row) + "|" + Cell(2, row));
        return rows;
    }
    // Only the text is read; the three attribute outputs start as GridAttrUnset and are ignored.
    std::string Cell(int column, int row) {
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string text;
        list->GetCell(column, row, a1, a2, a3, text);
        return text;
    }

    // Owns the session that the client and the list both work on.
    std::unique_ptr<TServerUser> user;
    std::unique_ptr<TScriptedClient> client;
    // Stays null until a test creates the list; the destructor and `InitAndReadRows` check it.
    std::unique_ptr<TDGBuildList> list;
};

/// The OUTPUT names and values from the first item named `first` on, `count` of them.
std::vector<std::string> Slice(const std::vector<TOutputItem>& output, const std::string& first,
                               std::size_t count) {
    // Starts collecting at the first item with that name only, and stops at `count` items or at
    // the end of the output. If the name never appears, the result is empty. In the grid-init
    // test, a count of 10 returns nine items because the output ends there.
    std::vector<std::string> items;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i].Name != first)
            continue;
        for (std::size_t j = i; j < output.size() && items.size() < count; ++j)
            items.push_back(output[j].Name + "=" + output[j].Value);
        break;
    }
    return items;
}

/// An OUTPUT value as text, array elements joined by "<|>" as the client receives them.
std::string Text(const Variant& value) {
    // Array values such as {"Te3_Label", "BR_lblTel"} become "Te3_Label<|>BR_lblTel"; any other
    // value is its plain string.
    if (!value.IsArray())
        return value.AsString();
    std::string text;
    for (const Variant& element : value.AsArray())
        text += (text.empty() ? "" : "<|>") + element.AsString();
    return text;
}

// Keeps only the item names; the tests use it to count how many items an event produced.
std::vector<std::string> AboutNamesOf(const std::vector<TOutputItem>& output) {
    std::vector<std::string> names;
    for (const TOutputItem& item : output)
        names.push_back(item.Name);
    return names;
}

// Each patch value is split on ';' into pairs. The first pair goes on the entry's own row, and
// each further pair goes on a row named by one more space. An odd piece count leaves the last
// second column empty; for example, "a;b;c;d;e" gives P1|a|b, " |c|d", "  |e|". The "||" separator
// row appears only when there is at least one entry.
TEST_F(AboutFormTest, PatchEntriesExpandIntoIndentedPairs) {
    struct Case {
        const char* name;
        const char* patch; // the section's text; empty for no section
        Rows patchRows;    // the rows after the program's own line
    };
    const Case cases[] = {
        {"no section, no separator line", "", {}},
        {"empty section, no separator line", "[Patch]\n", {}},
        {"six pieces give three lines",
         "[Patch]\nP1=a;b;c;d;e;f\n",
         {"||", "P1|a|b", " |c|d", "  |e|f"}},
        {"five pieces: the last pair has an empty second piece",
         "[Patch]\nP1=a;b;c;d;e\n",
         {"||", "P1|a|b", " |c|d", "  |e|"}},
        {"two pieces give one line", "[Patch]\nP1=a;b\n", {"||", "P1|a|b"}},
        {"three pieces: one indented line", "[Patch]\nP1=a;b;c\n", {"||", "P1|a|b", " |c|"}},
        {"a value without ';' is the raw entry",
         "[Patch]\nHotfix=KB 12\n",
         {"||", "Hotfix|KB 12|"}},
        {"the indentation starts again for every entry",
         "[Patch]\nP1=a;b;c;d\nP2=x;y;z;w\nP3=plain\n",
         {"||", "P1|a|b", " |c|d", "P2|x|y", " |z|w", "P3|plain|"}},
    };
    // Every case rewrites the file and re-initialises the same list, so the expected rows also
    // prove that nothing from the previous case survives.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conf(c.patch);
        // With no Location section, row zero ends in the local installation text.
        Rows expected = {"eQIR Server|Versão 3.1.0.7|Local Installation"};
        expected.insert(expected.end(), c.patchRows.begin(), c.patchRows.end());
        EXPECT_EQ(InitAndReadRows(), expected);
    }
}

// Form types a and c have the same name in different case. The later one, c, replaces both the
// name and the version at a's place, so PATENT 1.1 comes before Design. The "2.0;beta" version
// splits into its second and third columns, and the patch rows follow all form types.
TEST_F(AboutFormTest, FormTypesAddTheirVersionsAndALaterSameNameReplacesTheValue) {
    const std::string a = FormType("a", "[General]\nTemplateName=Patent\n[VersionInfo]\n"
                                        "FileVersion=1.0\n");
    const std::string b = FormType("b", "[General]\nTemplateName=Design\n[VersionInfo]\n"
                                        "FileVersion=2.0;beta\n");
    const std::string c = FormType("c", "[General]\nTemplateName=PATENT\n[VersionInfo]\n"
                                        "FileVersion=1.1\n");
    Conf("[eQIR Applications]\nA=" + a + "\nB=" + b + "\nC=" + c + "\n[Patch]\nP=x;y\n");
    EXPECT_EQ(InitAndReadRows(),
              (Rows{"eQIR Server|Versão 3.1.0.7|Local Installation", "PATENT|Versão 1.1|",
                    "Design|Versão 2.0|beta", "||", "P|x|y"}));
    // rows past the list and columns past the third give nothing
    EXPECT_EQ(Cell(0, 5), "");
    EXPECT_EQ(Cell(2, 5), "");
    EXPECT_EQ(Cell(3, 1), "");
}

// Row zero's third column and the list's ServerInstallation flag depend on a Location section. The
// text changes only when FMConfigFile names this configuration file and GuardianExeName names a
// file that exists.
TEST_F(AboutFormTest, RowZeroSaysWhetherTheGuardianProgramIsInstalled) {
    struct Case {
        const char* name;
        bool pointToConf;     // "FMConfigFile" names the configuration file itself
        const char* guardian; // the Location entry; "" for none
        bool createIt;
        const char* text;
    };
    const Case cases[] = {
        {"no file named", false, "", false, "Local Installation"},
        {"no program named", true, "", false, "Local Installation"},
        {"named but missing", true, "bin/guardian", false, "Local Installation"},
        {"named and present", true, "bin/guardian", true, "Server Installation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This only builds the path; the file itself is written later by `Conf`.
        const std::string conf = root.File("config/eqir3-server.conf");
        std::string location = "[Location]\n";
        if (c.pointToConf)
            location += "FMConfigFile=" + conf + "\n";
        if (*c.guardian)
            location += "GuardianExeName=" + root.File(c.guardian) + "\n";
        // Only the last case creates the program file, so the earlier cases, which share the same
        // root folder, never see it.
        if (c.createIt)
            root.Write(c.guardian, "#!/bin/sh\n");
        Conf(location);
        InitAndReadRows();
        EXPECT_EQ(Cell(2, 0), c.text);
        EXPECT_EQ(list->ServerInstallation, c.createIt);
    }
}

TEST_F(AboutFormTest, InstallationTextIsTranslated) {
    // The hook answers only the local-installation key; every other key keeps its default text.
    dicts.OnTranslateKey = [](const std::string& key, const std::string& def, int, int) {
        return key == "SRC.FrmAbout.sLocalInst" ? "Lokale Installation" : def;
    };
    user->SetLanguage(3);
    Conf("");
    InitAndReadRows();
    EXPECT_EQ(Cell(2, 0), "Lokale Installation");
}

// One patch entry with three pieces gives four rows: the program row, "||", "P|a|b" and " |c|".
// That is why "_RowCount" is 4. The setup items are checked in the order they are sent.
TEST_F(AboutFormTest, GridInitSetsUpTheClientGridInOrder) {
    Conf("[Patch]\nP=a;b;c\n");
    list = CreateBuildAboutList(*user);
    // The list is created first, so the event is handled by this list.
    const auto out = client->Send("DLS_BuildAboutList_OnInitGrid");
    EXPECT_EQ(Slice(out, "BuildAboutList.EmptyStr", 10),
              (std::vector<std::string>{
                  "BuildAboutList.EmptyStr=", "DGBuild.TwoColors=0", "DGBuild.ColCount=2",
                  "DGBuild._RowCount=4", "DGBuild.DrawLines=0", "DGBuild.Columns[0].Width=9",
                  "DGBuild.Columns[1].Width=2", "BuildAboutList._RefreshData=0<|>-1",
                  "DGBuild._ReDrawSize=1"}));
    // the page request is answered from the rebuilt lines
    const auto page = client->Send("DLS_BuildAboutList_OnGetData",
                                   {{"BeginRow", "2"}, {"Count", "1"}, {"Col", "2"}});
    // Row 2 is "P|a|b", and the single answer carries its first two cells, each followed by ">|<".
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].Name, "BuildAboutList.TempData");
    EXPECT_EQ(page[0].Value, "P>|<a>|<");
}

// Creating the list registers it under "BuildAboutList" and first sends a client creation item.
// Freeing it sends one "_Free" item, clears the caller's pointer and removes the registration.
TEST_F(AboutFormTest, TheListIsRegisteredForTheSessionAndFreedAgain) {
    user->Output.Clear();
    list = CreateBuildAboutList(*user);
    EXPECT_EQ(user->FindDataList("BuildAboutList"), list.get());
    EXPECT_EQ(list->ListName, "BuildAboutList");
    ASSERT_GE(user->Output.Count(), 1);
    EXPECT_EQ(user->Output.Names(0), "Client._Create");
    user->Output.Clear();
    FreeBuildAboutList(*user, list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(user->FindDataList("BuildAboutList"), nullptr);
    ASSERT_EQ(user->Output.Count(), 1);
    EXPECT_EQ(user->Output.Names(0), "BuildAboutList._Free");
    FreeBuildAboutList(*user, list); // a second call finds none and sends nothing
    EXPECT_EQ(user->Output.Count(), 1);
}

// `AddContactBlock` takes the entries, a label prefix and a vertical base. For a phone at base
// 320, the value label sits at top 368 (320 + 48) and left 372, and its caption label sits at left
// 316. The caption text falls back to its word key when the dictionary has no word for it.
TEST_F(AboutFormTest, AContactBlockCreatesTheLabelsOfItsKnownNonEmptyKeys) {
    struct Case {
        const char* name;
        const char* entries;
        int base;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a phone gives the value and the caption label",
         "Phone=+55 21 555",
         320,
         {"Client._Create=Te3_Label<|>BR_lblTel", "BR_lblTel.Parent=e3_ScrollBox1",
          "BR_lblTel.Top=368", "BR_lblTel.Left=372", "BR_lblTel.Height=16", "BR_lblTel.Width=160",
          "BR_lblTel.Font.Color=8421504", "BR_lblTel.Caption=+55 21 555",
          "Client._Create=Te3_Label<|>BR_lblTelCap", "BR_lblTelCap.Parent=e3_ScrollBox1",
          "BR_lblTelCap.Top=368", "BR_lblTelCap.Left=316", "BR_lblTelCap.Height=16",
          "BR_lblTelCap.Width=51", "BR_lblTelCap.Font.Color=8421504",
          // the word key of the fixed caption, as the dictionary has no word for it
          "BR_lblTelCap.Caption=_Tel:"}},
        {"unknown keys and empty values create nothing",
         "Web=http://x\r\nPhone=\r\nPostAddress6=Nowhere",
         0,
         {}},
        {"keys in any case, in file order, at their offsets",
         "mail=a@b.c\r\nPOSTADDRESS0=Office\r\nPostAddress5=City\r\nCustServContacts=Call "
         "us\r\nFax=9\r\nPostAddress1=Street 1",
         0,
         {"Client._Create=Te3_Label<|>BR_lblEMail", "Client._Create=Te3_Label<|>BR_lblEMailCap",
          "Client._Create=Te3_Label<|>BR_lblAddrCap", "Client._Create=Te3_Label<|>BR_lblAddr5",
          "Client._Create=Te3_Label<|>BR_lblCustServContacts",
          "Client._Create=Te3_Label<|>BR_lblFax", "Client._Create=Te3_Label<|>BR_lblFaxCap",
          "Client._Create=Te3_Label<|>BR_lblAddr1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user->Output.Clear();
        AddContactBlock(*user, TStringList(c.entries), "BR", c.base);
        std::vector<std::string> got;
        // Only the case whose name starts with "keys" is reduced to the label creations; the other
        // cases compare every output item.
        const bool creationsOnly = std::string(c.name).starts_with("keys");
        for (int i = 0; i < user->Output.Count(); ++i) {
            if (creationsOnly && user->Output.Names(i) != "Client._Create")
                continue;
            // Array values are joined with "<|>" so that they match the expected creation strings.
            got.push_back(user->Output.Names(i) + "=" + Text(user->Output.Objects(i).Value));
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(AboutFormTest, OffsetsAndWidthsFollowTheContactTable) {
    struct Case {
        const char* key;
        const char* label;
        int top, left, width;
    };
    const Case cases[] = {
        {"CustServContacts", "X_lblCustServContacts", 1004, 4, 466},
        {"PostAddress0", "X_lblAddrCap", 1032, 8, 288},
        {"PostAddress1", "X_lblAddr1", 1048, 8, 288},
        {"PostAddress2", "X_lblAddr2", 1064, 8, 288},
        {"PostAddress3", "X_lblAddr3", 1080, 8, 288},
        {"PostAddress4", "X_lblAddr4", 1096, 8, 288},
        {"PostAddress5", "X_lblAddr5", 1112, 8, 288},
        {"Phone", "X_lblTelCap", 1048, 316, 51},
        {"Fax", "X_lblFax", 1064, 372, 160},
        {"mail", "X_lblEMailCap", 1096, 316, 51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        user->Output.Clear();
        // Each case has a single known key with a non-empty value, so that key's labels are the
        // only ones created.
        AddContactBlock(*user, TStringList(std::string(c.key) + "=v"), "X", 1000);
        const std::string label(c.label);
        // Returns "missing" for an absent property, so a label that was not created fails with
        // readable text.
        auto value = [&](const std::string& name) {
            const int i = user->Output.IndexOf(name);
            return i < 0 ? std::string("missing") : user->Output.Objects(i).Value.AsString();
        };
        EXPECT_EQ(value(label + ".Top"), std::to_string(c.top));
        EXPECT_EQ(value(label + ".Left"), std::to_string(c.left));
        EXPECT_EQ(value(label + ".Width"), std::to_string(c.width));
    }
}

// The hook translates only the fixed e-mail caption. Contact values pass through unchanged, even
// text with spaces or accented letters.
TEST_F(AboutFormTest, FixedCaptionsAreTranslatedAndContactValuesShownAsTheyAre) {
    dicts.OnTranslateKey = [](const std::string& key, const std::string& def, int, int) {
        return key == "_e-Mail:" ? "E-Post:" : def;
    };
    user->SetLanguage(3);
    user->Output.Clear();
    AddContactBlock(*user, TStringList("mail=info at office\r\nPostAddress1=Rua das Flores 1"),
                    "PT", 0);
    auto caption = [&](const std::string& label) {
        const int i = user->Output.IndexOf(label + ".Caption");
        return i < 0 ? std::string("missing") : user->Output.Objects(i).Value.AsString();
    };
    EXPECT_EQ(caption("PT_lblEMailCap"), "E-Post:");
    EXPECT_EQ(caption("PT_lblEMail"), "info at office");
    EXPECT_EQ(caption("PT_lblAddr1"), "Rua das Flores 1");
}

// Showing the box sends the header items and then one contact block per country code. The own
// block (BR) is at 0. The br form type shares that code and adds nothing. AR has only an unknown
// key, yet it still takes a block's room. The later pt2 file replaces pt1, so PT shows only its
// mail labels, at 416 = 320 + 96. ES has no About section and takes no room.
TEST_F(AboutFormTest, ShowingPlacesOneBlockPerCountryInCodeOrder) {
    const std::string pt1 = FormType("pt1", "[General]\nCountryCode=PT\n[About]\nPhone=1\n");
    const std::string br = FormType("br", "[General]\nCountryCode=BR\n[About]\nFax=2\n");
    const std::string ar = FormType("ar", "[General]\nCountryCode=AR\n[About]\nWeb=x\n");
    const std::string none = FormType("none", "[About]\nPhone=3\n");
    const std::string pt2 = FormType("pt2", "[General]\nCountryCode=PT\n[About]\nmail=m\n");
    const std::string es = FormType("es", "[General]\nCountryCode=ES\n");
    Conf("[General]\nCountryCode=BR\n[About]\nCustServContacts=Help\n"
         "[eQIR Applications]\nP1=" +
         pt1 + "\nB=" + br + "\nA=" + ar + "\nN=" + none + "\nP2=" + pt2 + "\nE=" + es + "\n");
    const auto out = client->Send("FormAbout_OnShow");
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(
        Slice(out, "imgLogo.Picture", 5),
        (std::vector<std::string>{"imgLogo.Picture=corvaneLogoTransparent",
                                  "imgAboutHeader.Picture=AboutBox_graphic", "pnlLabels.Visible=1",
                                  "pnlPlugin.Visible=0", "DGBuild.DataList=BuildAboutList"}));
    // Collects every ".Top" item in output order, so both the positions and the order of the
    // blocks are checked.
    std::vector<std::string> tops;
    for (const TOutputItem& item : out)
        if (item.Name.ends_with(".Top"))
            tops.push_back(item.Name + "=" + item.Value);
    // Own block at 0; the form type of the own code adds none; AR has no known key yet moves
    // PT down; the later PT file wins; ES has no "About" entries and takes no room.
    EXPECT_EQ(tops, (std::vector<std::string>{"BR_lblCustServContacts.Top=4", "PT_lblEMail.Top=416",
                                              "PT_lblEMailCap.Top=416"}));
}

// With no own contacts, DE's block starts at base 0 and Phone's value label is at top 48. The
// output is the five header items plus two labels of eight items each: creation, parent, top,
// left, height, width, font colour and caption.
TEST_F(AboutFormTest, WithoutOwnContactsTheFirstFormTypeBlockStartsAtTheTop) {
    const std::string de = FormType("de", "[General]\nCountryCode=DE\n[About]\nPhone=1\n");
    Conf("[eQIR Applications]\nD=" + de + "\n");
    const auto out = client->Send("FormAbout_OnShow");
    std::optional<std::string> top;
    for (const TOutputItem& item : out)
        if (item.Name == "DE_lblTel.Top")
            top = item.Value;
    EXPECT_EQ(top, "48");
    EXPECT_EQ(AboutNamesOf(out).size(), 5u + 2u * 8u);
}

// The screen table builds a `TFormAbout`, and only its show event gets a handler. The compiled
// template must still contain both event bindings and the named components. Its entries are
// separated by CRLF pairs, with each property name followed by its value.
TEST(AboutScreenTest, TheScreenTableBuildsTheAboutBoxAndItsTemplateBindsItsEvents) {
    const TScreenFactory* factory = OwnScreenFactory("FrmAbout");
    ASSERT_NE(factory, nullptr);
    const std::unique_ptr<TServerForm> screen = (*factory)();
    ASSERT_NE(dynamic_cast<TFormAbout*>(screen.get()), nullptr);
    EXPECT_TRUE(screen->Handlers.Contains("FormAbout_OnShow"));
    // The creation event is bound by the template but served by nobody.
    EXPECT_FALSE(screen->Handlers.Contains("FormAbout_OnCreate"));
    EXPECT_EQ(screen->Handlers.Count(), 1);

    std::string text;
    ASSERT_TRUE(LoadResourceText("FrmAbout_tfm", text));
    // Each piece is searched for separately, and any piece that is not found is named in the
    // failure message.
    for (const char* piece :
         {"\r\nFormAbout.OnCreate\r\nFormAbout_OnCreate\r\nTNotifyEvent\r\n",
          "\r\nFormAbout.OnShow\r\nFormAbout_OnShow\r\nTNotifyEvent\r\n",
          "\r\nName\r\nFormAbout\r\n", "\r\nClientWidth\r\n565\r\nClientHeight\r\n396\r\n",
          "\r\nName\r\nimgAboutHeader\r\n", "\r\nName\r\npnlLabels\r\n",
          "\r\nName\r\npnlPlugin\r\n", "\r\nName\r\nlblCopyright\r\n", "\r\nName\r\nsbBuilds\r\n",
          "\r\nName\r\nDGBuild\r\n", "\r\nName\r\ne3_ScrollBox1\r\n", "\r\nName\r\nlblVersion\r\n",
          "\r\nName\r\nlblApplication\r\n", "\r\nName\r\nspbOk\r\nCaption\r\nClose\r\n"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
}

} // namespace
} // namespace eqir::test
