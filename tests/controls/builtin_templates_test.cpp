/*
 * Checks the form templates built into the resources. Each must start with the version header and
 * translate through TranslateForm using only keys under its form name. Its event and input blocks
 * may name only controls the template declares. Parse walks a template's lines at fixed offsets:
 * the control blocks in [ ], then event triples, then input lists, and it must end on the last
 * line. LoadResourceText is called with "_TFM", "_tfm" and a mixed-case name, and each test
 * expects it to succeed.
 */
#include "controls/form_templates.h"
#include "controls/resources.h"
#include "controls/translatable_registry.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace eqir {
namespace {

struct BuiltIn {
    const char* Name;
    const char* Form;
};

// Resource name paired with the form name that translator keys and server event names must start
// with; two resources share FMFrmAccess.
const std::vector<BuiltIn> BuiltIns = {
    {"FMACCESSOI", "FMFrmAccess"},   {"FMACCESS", "FMFrmAccess"},
    {"FMADDRESSBOOK", "FMFrmAddrBook"}, {"FMEXPORTSXML", "FormExportsXml"},
    {"FMFOLDERS", "FMFrmFolders"},   {"FRMABOUT", "FormAbout"},
    {"FRMINTNOTES", "FormIntNotes"}, {"FRMSAVEAS", "FormSaveAs"},
    {"FRMSPLASH", "FormSplash"},     {"FRMVALID", "FormValid"},
};

/// The blocks of a template after its header: control names, event triples, input lists.
struct Blocks {
    std::set<std::string> Controls;
    std::vector<std::vector<std::string>> Events;
    std::vector<std::pair<std::string, std::vector<std::string>>> Inputs;
};

Blocks Parse(const TStringList& lines) {
    Blocks blocks;
    // The header is "Version" and "0.80" per the check below, so six lines come before the first
    // control "[" at index 6.
    int i = 6; // "{", header, "}", ";", "{"
    while (lines[i] != "}") {
        EXPECT_EQ(lines[i], "[");
        // In each control block the fifth line after "[" is "Name" and the line after it holds the
        // control's name.
        EXPECT_EQ(lines[i + 5], "Name");
        blocks.Controls.insert(lines[i + 6]);
        while (lines[i] != "]") {
            ++i;
        }
        ++i;
    }
    EXPECT_EQ(lines[i + 1], ";");
    // The closing "}" of the controls is followed by ";" and "{", so adding 3 lands on the first
    // event line.
    i += 3;
    while (lines[i] != "}") {
        blocks.Events.push_back({lines[i], lines[i + 1], lines[i + 2]});
        i += 3;
    }
    i += 3;
    while (lines[i] != "}") {
        std::pair<std::string, std::vector<std::string>> entry{lines[i], {}};
        EXPECT_EQ(lines[i + 1], "[");
        // Each input entry is its event name, then "[", the values, and "]".
        for (i += 2; lines[i] != "]"; ++i) {
            entry.second.push_back(lines[i]);
        }
        blocks.Inputs.push_back(entry);
        ++i;
    }
    // The final "}" must be the last line, so nothing trails the input block.
    EXPECT_EQ(i, lines.Count() - 1);
    return blocks;
}

class BuiltInTemplatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitTranslatableRegistry(); }
};

TEST_F(BuiltInTemplatesTest, EachParsesAndTranslates) {
    for (const BuiltIn& builtIn : BuiltIns) {
        SCOPED_TRACE(builtIn.Name);
        std::string text;
        ASSERT_TRUE(LoadResourceText(std::string(builtIn.Name) + "_TFM", text));
        EXPECT_EQ(text.substr(0, 21), "{\r\nVersion\r\n0.80\r\n}\r\n");

        std::vector<std::string> keys;
        // The callback records every key it is asked for and returns the default text, so the
        // dictionary itself changes nothing.
        const TFormTranslator translator{7, 2, [&keys](const std::string& key,
                                                       const std::string& def) {
                                             keys.push_back(key);
                                             return def;
                                         }};
        std::string translated;
        ASSERT_NO_THROW(translated = TranslateForm(translator, text, ""));
        EXPECT_FALSE(keys.empty());
        for (const std::string& key : keys) {
            EXPECT_TRUE(StartsStr(std::string(builtIn.Form) + ".", key)) << key;
        }
        // with the dictionary answering the defaults only the class names change
        EXPECT_EQ(translated.size(), text.size());
        EXPECT_EQ(UpperCase(translated), UpperCase(text));
        // The form's own entry must carry this exact CRLF sequence, with the class name, parent
        // and the form's name.
        EXPECT_NE(translated.find("\r\nClassName\r\nTE3_CLIENTFORM\r\nParent\r\nsnil\r\nName\r\n" +
                                  std::string(builtIn.Form) + "\r\n"),
                  std::string::npos);
    }
}

TEST_F(BuiltInTemplatesTest, EventsAndInputsNameDeclaredControls) {
    for (const BuiltIn& builtIn : BuiltIns) {
        SCOPED_TRACE(builtIn.Name);
        std::string text;
        ASSERT_TRUE(LoadResourceText(std::string(builtIn.Name) + "_tfm", text));
        const Blocks blocks = Parse(TStringList(text));
        std::set<std::string> serverEvents;
        for (const std::vector<std::string>& event : blocks.Events) {
            // The text before the first '.' names the control, so "FMFrmAccess.OnClose" needs
            // FMFrmAccess itself among the declared controls. Names starting with
            // clcnIntNotesDrawGrid are accepted without being declared.
            const std::string control = event[0].substr(0, event[0].find('.'));
            EXPECT_TRUE(blocks.Controls.count(control) || StartsStr(control, "clcnIntNotesDrawGrid"))
                << event[0];
            EXPECT_TRUE(StartsStr(std::string(builtIn.Form) + "_", event[1])) << event[1];
            EXPECT_TRUE(StartsStr("T", event[2]) && EndsStr("Event", event[2])) << event[2];
            // insert returns false on a repeat, so each server handler may be bound only once per
            // template.
            EXPECT_TRUE(serverEvents.insert(event[1]).second) << "twice: " << event[1];
        }
        for (const auto& [event, values] : blocks.Inputs) {
            // Inputs may only belong to events bound in the event block.
            EXPECT_TRUE(serverEvents.count(event)) << event;
            for (const std::string& value : values) {
                const std::string control = value.substr(0, value.find('.'));
                EXPECT_TRUE(blocks.Controls.count(control) ||
                            StartsStr(control, "clcnIntNotesDrawGrid"))
                    << value;
            }
        }
    }
}

TEST_F(BuiltInTemplatesTest, LoginDialogBindsTheEventsItsScreenHandles) {
    std::string text;
    ASSERT_TRUE(LoadResourceText("FMAccess_tfm", text));
    const Blocks blocks = Parse(TStringList(text));
    std::vector<std::string> events;
    for (const std::vector<std::string>& event : blocks.Events) {
        events.push_back(event[0] + " " + event[1]);
    }
    const std::vector<std::string> expected = {
        "FMFrmAccess.OnClose FMFrmAccess_OnClose",
        "FMFrmAccess.OnKeyDown FMFrmAccess_OnKeyDown",
        "FMFrmAccess.OnShow FMFrmAccess_OnShow",
        "rbnDemo.OnChange FMFrmAccess_rbnDemo_OnChange",
        "rbnProduction.OnChange FMFrmAccess_rbnProduction_OnChange",
        "btnOK.OnClick FMFrmAccess_btnOK_OnClick",
    };
    // Comparing vectors checks the order of the bindings as well as their names.
    EXPECT_EQ(events, expected);
    for (const auto& [event, values] : blocks.Inputs) {
        // Only the OK button's inputs are checked; the other handlers' inputs are not.
        if (event == "FMFrmAccess_btnOK_OnClick") {
            EXPECT_EQ(values, (std::vector<std::string>{"edtUsername.Text", "edtPassword.Text"}));
        }
    }
}

} // namespace
} // namespace eqir
