/*
 * These tests load the main window's form template resource and parse it into control classes,
 * parents, event bindings and per-event input lists. They then check it against the window's
 * server events and handlers. Parse walks a line-based grammar: a fixed header, a block of
 * bracketed control records, a block of binding triples, and a block of named input lists, each
 * closed by "}" and followed by ";". The fixture loads and parses the text anew for every test, so
 * a grammar break fails each test when its fixture is built. The tests cover translation keys,
 * declaration order, bound events, the values each handler reads, and the controls the handlers
 * address.
 */
#include "app/main_window/main_form.h"
#include "controls/form_templates.h"
#include "controls/resources.h"
#include "controls/translatable_registry.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// One event binding of a template: the control event, the server event and its type.
struct Binding {
    // Control name and event joined by a dot, such as "sgdFileList.OnDLClick"; the part before the
    // first dot is looked up as a declared control.
    std::string ControlEvent;
    std::string ServerEvent;
    // Delegate type name, checked by the binding test to start with "T" and end in "Event".
    std::string Type;
};

/// The blocks of a template after its header.
struct Template {
    std::map<std::string, std::string> ClassOf; ///< control name -> class
    // Control name -> parent name; the top-level form's parent is "snil".
    std::map<std::string, std::string> ParentOf;
    // Kept in template order; Parse does not reject a server event bound twice, the binding test
    // does.
    std::vector<Binding> Bindings;
    // Server event -> value paths sent with it, in template order; an event listed with no values
    // is still present with an empty vector.
    std::map<std::string, std::vector<std::string>> Inputs;
};

/// Reads the four blocks; raises on a text that breaks the grammar.
Template Parse(const std::string& text) {
    // Lines are indexed from zero; only expect compares an index against Count, and it throws
    // naming the index and the text it wanted.
    const TStringList lines(text);
    Template result;
    auto expect = [&](int i, const char* line) {
        if (i >= lines.Count() || lines[i] != line)
            throw std::runtime_error("line " + std::to_string(i) + " is not " + line);
    };
    // The header is exactly these six lines, the last "{" opening the controls block, so control
    // records start at index 6.
    for (int i = 0; const char* line : {"{", "Version", "0.80", "}", ";", "{"})
        expect(i++, line);
    int i = 6;
    // A control record is "[", ClassName, class, Parent, parent, Name, name, then property
    // name/value pairs up to "]"; the loop stops on the "}" closing the block.
    while (lines[i] != "}") {
        expect(i, "[");
        expect(i + 1, "ClassName");
        expect(i + 3, "Parent");
        expect(i + 5, "Name");
        const std::string name = lines[i + 6];
        // emplace leaves the map unchanged and returns false for a name already declared, so a
        // duplicate control throws instead of being overwritten.
        if (!result.ClassOf.emplace(name, lines[i + 2]).second)
            throw std::runtime_error("control twice: " + name);
        result.ParentOf[name] = lines[i + 4];
        // Properties are skipped two lines at a time, name then value; with two properties the
        // name lines sit at offsets 7 and 9 and "]" at 11, where the loop stops.
        for (i += 7; lines[i] != "]"; i += 2) {
        }
        // Steps past "]" onto the next record's "[" or the block's "}".
        ++i;
    }
    // After the controls block's "}" at i must come ";" and the "{" opening the bindings block.
    expect(i + 1, ";");
    expect(i + 2, "{");
    // Each binding is three lines: control event, server event, type.
    for (i += 3; lines[i] != "}"; i += 3)
        result.Bindings.push_back({lines[i], lines[i + 1], lines[i + 2]});
    expect(i + 1, ";");
    expect(i + 2, "{");
    // Each input entry is an event name, then its values between "[" and "]".
    for (i += 3; lines[i] != "}";) {
        const std::string event = lines[i];
        expect(i + 1, "[");
        // operator[] creates the entry before any value is read, so "X [ ]" still records X with
        // no values; a repeated event name appends to the same list.
        std::vector<std::string>& values = result.Inputs[event];
        for (i += 2; lines[i] != "]"; ++i)
            values.push_back(lines[i]);
        ++i;
    }
    // The "}" closing the inputs block must be the last line.
    if (i != lines.Count() - 1)
        throw std::runtime_error("text after the inputs block");
    return result;
}

std::string MainTemplateText() {
    std::string text;
    // EXPECT rather than ASSERT because the helper returns a value; on a failed load text stays
    // empty and Parse then throws at the first header line.
    EXPECT_TRUE(LoadResourceText("FMMain_tfm", text));
    return text;
}

class MainWindowTemplateTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any fixture is constructed.
    static void SetUpTestSuite() { InitTranslatableRegistry(); }
    // Members initialize in declaration order, so text is loaded before tfm parses it; reversing
    // the two would parse an empty string.
    const std::string text = MainTemplateText();
    const Template tfm = Parse(text);
};

TEST_F(MainWindowTemplateTest, ParsesAndTranslatesUnderTheFormsKeys) {
    EXPECT_EQ(tfm.ClassOf.at("FMFrmMain"), "Te3_ClientForm");
    EXPECT_EQ(tfm.ParentOf.at("FMFrmMain"), "snil");
    std::set<std::string> keys;
    // The callback records every key asked for and returns "&Sair" only for the quit item's
    // caption, the given default otherwise.
    const TFormTranslator translator{7, 2, [&keys](const std::string& key, const std::string& def) {
                                         keys.insert(key);
                                         return key == "FMFrmMain.mmnMain.mniFile.mniQuit.Caption"
                                                    ? std::string("&Sair")
                                                    : def;
                                     }};
    std::string translated;
    ASSERT_NO_THROW(translated = TranslateForm(translator, text, ""));
    // Every key starts with the form's name; the lblApp1Cap key shows it is the dotted path
    // through each ancestor, from pnlSplitHor down to pnlAppSum.
    for (const std::string& key : keys)
        EXPECT_TRUE(StartsStr("FMFrmMain.", key)) << key;
    for (const char* key :
         {"FMFrmMain.Caption", "FMFrmMain.mmnMain.mniFile.mniQuit.Caption",
          "FMFrmMain.mmnMain.mniView.mniStatus.mniStatus2.Caption",
          "FMFrmMain.pmiApp.pmiAppDelete.Caption", "FMFrmMain.pmiFolder.pmiEmptyTrash.Caption",
          "FMFrmMain.pnlToolBar.btnHelp.Hint",
          "FMFrmMain.pnlSplitHor.pnlApp.scbFilePreview.pnlAppSummary.pnlAppSum."
          "lblApp1Cap.Caption"})
        EXPECT_TRUE(keys.count(key)) << key;
    // The returned caption replaces the value line after Caption in the mniQuit record, and lines
    // stay CRLF-separated.
    EXPECT_NE(translated.find("\r\nName\r\nmniQuit\r\nCaption\r\n&Sair\r\n"), std::string::npos);
    // The class name comes back upper-cased while Parent and Name keep their template text.
    EXPECT_NE(translated.find("\r\nClassName\r\nTE3_CLIENTFORM\r\nParent\r\nsnil\r\nName\r\n"
                              "FMFrmMain\r\n"),
              std::string::npos);
}

TEST_F(MainWindowTemplateTest, EveryParentIsDeclaredBeforeItsChildren) {
    const TStringList lines(text);
    std::set<std::string> seen;
    // Scans raw lines rather than the parsed maps so that order is seen; i + 6 < Count keeps the
    // Name value line in range.
    for (int i = 0; i + 6 < lines.Count(); ++i) {
        if (lines[i] != "[" || lines[i + 1] != "ClassName")
            continue;
        const std::string parent = lines[i + 4];
        // A parent must be "snil" or a name met earlier in the file.
        EXPECT_TRUE(parent == "snil" || seen.count(parent)) << lines[i + 6] << " under " << parent;
        seen.insert(lines[i + 6]);
    }
    // The raw scan and Parse must agree on the number of controls, so none escaped the order
    // check.
    EXPECT_EQ(seen.size(), tfm.ClassOf.size());
}

TEST_F(MainWindowTemplateTest, EveryBoundEventIsAnEventOfTheMainWindow) {
    std::set<std::string> serverEvents;
    for (const Binding& binding : tfm.Bindings) {
        // Null means the main window has no handler row for that server event name.
        const TMainEventRow* row = FindMainEvent(binding.ServerEvent);
        EXPECT_NE(row, nullptr) << binding.ServerEvent;
        // insert returns false on a repeat, so two controls bound to one server event fail here.
        EXPECT_TRUE(serverEvents.insert(binding.ServerEvent).second)
            << "bound twice: " << binding.ServerEvent;
        // For "sgdFileList.OnDLClick" this gives "sgdFileList"; with no dot, find returns npos and
        // the whole text is taken as the control name.
        const std::string control = binding.ControlEvent.substr(0, binding.ControlEvent.find('.'));
        EXPECT_TRUE(tfm.ClassOf.count(control)) << binding.ControlEvent;
        EXPECT_TRUE(StartsStr("T", binding.Type) && EndsStr("Event", binding.Type)) << binding.Type;
        EXPECT_TRUE(tfm.Inputs.count(binding.ServerEvent))
            << "no input list: " << binding.ServerEvent;
    }
    // The count of distinct bound server events; adding or removing a binding must change it.
    EXPECT_EQ(serverEvents.size(), 139u);
    // Input lists may also name events no control binds, but each must still be a main-window
    // event.
    for (const auto& [event, values] : tfm.Inputs) {
        EXPECT_NE(FindMainEvent(event), nullptr) << event;
        for (const std::string& value : values) {
            // The two panes are forms of their own that dock into the window.
            const std::string control = value.substr(0, value.find('.'));
            EXPECT_TRUE(tfm.ClassOf.count(control) || control == "FormValid" ||
                        control == "FormIntNotes")
                << value;
        }
    }
}

TEST_F(MainWindowTemplateTest, BindingsSendTheValuesTheirHandlersRead) {
    struct Case {
        const char* controlEvent;
        const char* serverEvent;
        const char* type;
        std::vector<std::string> values;
    };
    // The two grid values shared by the row-based handlers below.
    const std::vector<std::string> rows = {"sgdFileList._Row", "sgdFileList.RowSelectList"};
    const Case cases[] = {
        {"FMFrmMain.OnKeyDown",
         "FMFrmMain_OnKeyDown",
         "TKeyEvent",
         {"FMFrmMain.ActiveControl.Name"}},
        {"FMFrmMain.OnCloseQuery", "FMFrmMain_OnCloseQuery", "TCloseQueryEvent", {}},
        {"FMFrmMain.OnClose", "FMFrmMain_OnClose", "TCloseEvent", {}},
        {"mniSummary.OnClick",
         "FMFrmMain_mniSummary_OnClick",
         "TNotifyEvent",
         {"mniSummary.Checked"}},
        {"mniStatusBar.OnClick",
         "FMFrmMain_mniStatusBar_OnClick",
         "TNotifyEvent",
         {"mniStatusBar.Checked"}},
        {"sgdFileList.OnDLClick", "FMFrmMain_sgdFileList_OnDLClick", "TNotifyEvent", rows},
        {"trvFolders.OnEnter",
         "FMFrmMain_trvFolders_OnEnter",
         "TNotifyEvent",
         {"FMFrmMain.ActiveControl.Name"}},
        {"pmiApp.OnPopup",
         "FMFrmMain_pmiApp_OnPopup",
         "TNotifyEvent",
         {"btnForward.Enabled", "btnForward.Hint", "btnBackward.Enabled", "btnBackward.Hint"}},
        {"btnSearch.OnClick",
         "FMFrmMain_btnSearch_OnClick",
         "TNotifyEvent",
         {"edtSearch.Text", "cmbSearch.ItemIndex"}},
        {"pmiAppConvert.OnClick", "FMFrmMain_pmiAppConvert_OnClick", "TNotifyEvent", rows},
        {"nvbMain.OnClickLookBar", "FMFrmMain_nvbMain_OnClickLookBar", "TLookBarClickEvent", {}},
        {"mniCol7.OnClick", "FMFrmMain_mniCol7_OnClick", "TNotifyEvent", {}},
        {"mniView.OnClick",
         "FMFrmMain_mniView_OnClick",
         "TNotifyEvent",
         {"FormValid.Floating", "FormIntNotes.Floating"}},
        {"mniMntC.OnClick", "FMFrmMain_mniMntC_OnClick", "TNotifyEvent", {}},
        {"mniCadastramento.OnClick", "FMFrmMain_mniCadastramento_OnClick", "TNotifyEvent", {}},
        {"btnLegalInfo.OnClick", "FMFrmMain_btnLegalInfo_OnClick", "TNotifyEvent", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.controlEvent);
        const Binding* found = nullptr;
        // If one control event were bound twice, the last binding in template order would be the
        // one checked.
        for (const Binding& binding : tfm.Bindings)
            if (binding.ControlEvent == c.controlEvent)
                found = &binding;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->ServerEvent, c.serverEvent);
        EXPECT_EQ(found->Type, c.type);
        // at throws if the server event has no input list; the vectors compare element by element,
        // so value order matters.
        EXPECT_EQ(tfm.Inputs.at(c.serverEvent), c.values);
    }
    // Follow-up events the server asks for by name get their values by name too.
    EXPECT_EQ(tfm.Inputs.at("FMFrmMain_mniMoveToFolder0_OnClick"), rows);
    // mniDelete1 sends only the selection list, while mniDelete2 sends the current row as well.
    EXPECT_EQ(tfm.Inputs.at("FMFrmMain_mniDelete1_OnClick"),
              std::vector<std::string>{"sgdFileList.RowSelectList"});
    EXPECT_EQ(tfm.Inputs.at("FMFrmMain_mniDelete2_OnClick"), rows);
}

TEST_F(MainWindowTemplateTest, ControlsTheHandlersAddressAreDeclared) {
    struct Case {
        const char* name;
        const char* className;
    };
    const Case cases[] = {
        {"mmnMain", "Te3_MainMenu"},
        {"pnlToolBar", "Te3_Panel"},
        {"nvbMain", "Te3_NavigationBar"},
        {"trvFolders", "Te3_TreeView"},
        {"sgdFileList", "Te3_DLDrawGrid"},
        {"pnlApp", "Te3_Panel"},
        {"pnlAppSummary", "Te3_Panel"},
        {"pnlTemplateSum", "Te3_Panel"},
        {"pnlAppSum", "Te3_Panel"},
        {"pnlAppName", "Te3_Panel"},
        {"pnlIndicationBar", "Te3_Panel"},
        {"lblIndicationLeft", "Te3_Label"},
        {"lblIndicationRight", "Te3_Label"},
        {"pnlStatusBar", "Te3_Panel"},
        {"pnlStatus1", "Te3_Panel"},
        {"pnlStatus2", "Te3_Panel"},
        {"lblStatusLbl", "Te3_Label"},
        {"lblStatusItems", "Te3_Label"},
        {"cmbSearch", "Te3_ComboBox"},
        {"edtSearch", "Te3_Edit"},
        {"btnSearch", "Te3_SpeedButton"},
        {"pmiApp", "Te3_PopupMenu"},
        {"pmiFolder", "Te3_PopupMenu"},
        {"pnlSplitHor", "Te3_SplitterPanel"},
        {"pnlValidation", "Te3_Panel"},
        {"scbFilePreview", "Te3_ScrollBox"},
        {"imgLogo", "Te3_Image"},
        {"imgGreenValid", "Te3_Image"},
        {"imgYellowValid", "Te3_Image"},
        {"imgRedValid", "Te3_Image"},
        {"imgNotes", "Te3_Image"},
        {"btnAttachOpen", "Te3_SpeedButton"},
    };
    for (const Case& c : cases) {
        // ASSERT ends the test at the first missing control, before at would throw on it.
        ASSERT_TRUE(tfm.ClassOf.count(c.name)) << c.name;
        EXPECT_EQ(tfm.ClassOf.at(c.name), c.className) << c.name;
    }
    // Names the set-up, enabling and summary rules send to.
    for (const char* name : {"btnNewDraft",
                             "btnDelete",
                             "btnBackward",
                             "btnForward",
                             "btnValidation",
                             "btnLegalInfo",
                             "btnIntNotes",
                             "btnAddressBook",
                             "btnPreferences",
                             "btnHelp",
                             "lblAppName",
                             "lblApp1",
                             "lblTitle",
                             "lblStatus",
                             "lblFormID",
                             "lblLastSave",
                             "lblCountGreenErrors",
                             "lblCountYellowErrors",
                             "lblCountRedErrors",
                             "lblAttach",
                             "lblNotes",
                             "lblTitle2",
                             "lblApp12",
                             "lblDate2",
                             "lblNotes2",
                             "mniChangepassword",
                             "mniFeeManage",
                             "mniMnt",
                             "mniCategories",
                             "mniMinMax",
                             "mniTutorial",
                             "mniOpenRecent",
                             "mniAdministration",
                             "mniSortA",
                             "mniSortD",
                             "mniEmptyTrash",
                             "pmiEmptyTrash",
                             "mniDeleteFolder",
                             "pmiDeleteFolder",
                             "mniRenameFolder",
                             "pmiRenameFolder",
                             "mniNewSubFolder",
                             "pmiNewSubFolder",
                             "mniNewFolder",
                             "pmiNewFolder",
                             "mniOpen",
                             "mniExportForms",
                             "mniImportForms",
                             "mniMoveToFolder",
                             "mniListAttached",
                             "mniValidation",
                             "mniLegalInfo",
                             "mniIntNotes",
                             "mniExportXmlFolder",
                             "mniExportXmlFile",
                             "mniNewTemplate",
                             "mniDelete0",
                             "mniSelect1",
                             "mniWorkRemove",
                             "mniWorkSend",
                             "mniWorkSign",
                             "mniWorkToDraft",
                             "mniWorkToSign",
                             "mniWorkToSend",
                             "mniValidation0",
                             "mniValidation2",
                             "mniIntNotes1",
                             "mniSummary",
                             "mniLocationIndicator",
                             "mniToolbar",
                             "mniStatusBar",
                             "mniStatus0",
                             "mniStatus4",
                             "mniSort0",
                             "mniSort9",
                             "mniCol0",
                             "mniCol9"})
        EXPECT_TRUE(tfm.ClassOf.count(name)) << name;
    // The popup's items, each of them answered by the popup rule.
    for (const char* item :
         {"pmiAppDelete",   "pmiAppMove",       "pmiAppEdit",     "pmiAppToDraft",
          "pmiAppBackward", "pmiAppForward",    "pmiAppSign",     "pmiAppRemove",
          "pmiAppReady",    "pmiAppSend",       "pmiAppConvert",  "pmiAppCopy",
          "pmiAppInstance", "pmiAppCreate",     "pmiAppRename",   "pmiAppChange",
          "pmiAppRequest",  "pmiAppProperties", "pmiAppNewDraft", "pmiAppNewTemplate"}) {
        // Checks the parent first so the class lookup below cannot throw; popup items are plain
        // TMenuItem, not Te3_ classes.
        ASSERT_TRUE(tfm.ParentOf.count(item)) << item;
        EXPECT_EQ(tfm.ParentOf.at(item), "pmiApp") << item;
        EXPECT_EQ(tfm.ClassOf.at(item), "TMenuItem") << item;
    }
}

} // namespace
} // namespace eqir::test
