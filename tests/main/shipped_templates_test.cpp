// Every form template the project lays out into the configuration's "tfm" folder, read as a
// GUI engine reads it: each control event it binds is a
// control's (a form's own events carry the form's name), each server event it raises is served
// by a screen the program registers, and each control value it sends is a control of its own.
// The signing dialogs' templates hold the controls their screens address.

#include "admin/admin_services.h"
#include "admin/screens/admin_screens.h"
#include "app/session/example_application.h"
#include "filing/executor/filing_services.h"
#include "reference/reference_services.h"
#include "server/session/server_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

/// What a GUI engine takes from a template: the declared controls (the form first), the
/// bindings of control events to server events, and the values sent per server event.
struct TShippedTemplate {
    // Used only as the trace label, so it holds the file's name without its folder.
    std::string File;
    // Each group's Name in the order the file declares them; the form's group comes first, so
    // front() is the form's name.
    std::vector<std::string> Controls;
    // Pairs of (control event, server event), taken three lines at a time from the bindings
    // section; the third line of each record is not read.
    std::vector<std::pair<std::string, std::string>> Bindings;
    // Values per server event. Values of an event that appears twice are appended to one vector,
    // because operator[] returns the existing entry.
    std::map<std::string, std::vector<std::string>> Inputs;
    // The first structural mismatch only; empty means the whole layout was read. Once it is set,
    // later sections stop reading.
    std::string Error;
};

// Walks the layout in fixed order: a header block, then the control groups, then the bindings,
// then the inputs. Each section is closed by "}", ";", "{". A file that cannot be opened gives no
// lines, so the first expect already sets Error.
TShippedTemplate ReadShippedTemplate(const fs::path& file) {
    TShippedTemplate t;
    t.File = file.filename().string();
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Drops a trailing carriage return so files saved with CRLF line ends compare equal to the
        // literals below.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    std::size_t i = 0;
    // Advances i even on a mismatch, so the section readers after it start past the expected line.
    // Error keeps the first mismatch, with its 1-based line number.
    const auto expect = [&](const std::string& line) {
        if (t.Error.empty() && (i >= lines.size() || lines[i] != line))
            t.Error = "line " + std::to_string(i + 1) + " is not \"" + line + "\"";
        ++i;
    };
    for (const char* line : {"{", "Version", "0.80", "}", ";", "{"})
        expect(line);
    // Each control group is a "[" ... "]" block; the loop ends at the first line that is not "[",
    // which must be the section's "}".
    while (t.Error.empty() && i < lines.size() && lines[i] == "[") {
        // ClassName, Parent, Name come first in every group.
        if (i + 6 >= lines.size() || lines[i + 1] != "ClassName" || lines[i + 3] != "Parent" ||
            lines[i + 5] != "Name") {
            t.Error = "control group at line " + std::to_string(i + 1);
            break;
        }
        const std::string& parent = lines[i + 4];
        // A parent must already be declared, or be "snil" for the form itself. A panel's button
        // therefore has to follow the panel's group. The control is still recorded after this
        // error.
        if (parent != "snil" &&
            std::find(t.Controls.begin(), t.Controls.end(), parent) == t.Controls.end())
            t.Error = lines[i + 6] + " comes before its parent " + parent;
        t.Controls.push_back(lines[i + 6]);
        // Other properties of the group are not read: this skips to its "]" and then past it.
        while (i < lines.size() && lines[i] != "]")
            ++i;
        ++i;
    }
    for (const char* line : {"}", ";", "{"})
        expect(line);
    // Stops at the section's "}" or when fewer than three lines remain. A truncated record is left
    // for the next expect to reject.
    for (; t.Error.empty() && i + 2 < lines.size() && lines[i] != "}"; i += 3)
        t.Bindings.emplace_back(lines[i], lines[i + 1]);
    for (const char* line : {"}", ";", "{"})
        expect(line);
    // An entry is the event's name, one line that is skipped (i += 2), then values up to "]". The
    // ++i below steps past that "]".
    while (t.Error.empty() && i + 1 < lines.size() && lines[i] != "}") {
        std::vector<std::string>& values = t.Inputs[lines[i]];
        for (i += 2; i < lines.size() && lines[i] != "]"; ++i)
            values.push_back(lines[i]);
        ++i;
    }
    // A template must end with the inputs section's "}"; lines after it are not checked.
    expect("}");
    return t;
}

/// The program's screens, made as the program makes them.
std::vector<std::unique_ptr<TServerForm>> ProgramScreens() {
    // Registers the same service sets the program does, so service screens are found by form name.
    TSessionServices services;
    RegisterFilingServices(services);
    RegisterAdminServices(services);
    RegisterAdministrationServices(services);
    RegisterReferenceServices(services);
    std::vector<std::unique_ptr<TServerForm>> screens;
    // Rows marked Service come from the registered services; the others come from
    // OwnScreenFactory. A null or empty factory is reported and skipped, so every missing screen
    // shows up in one run.
    for (const TScreenRow& row : ScreenTable) {
        const TScreenFactory* factory =
            row.Service ? services.FindScreen(row.FormName) : OwnScreenFactory(row.FormName);
        if (!factory || !*factory) {
            ADD_FAILURE() << "no screen for " << row.FormName;
            continue;
        }
        screens.push_back((*factory)());
    }
    return screens;
}

// True when any screen has a handler under exactly that server event name.
bool Served(const std::vector<std::unique_ptr<TServerForm>>& screens, const std::string& event) {
    return std::any_of(screens.begin(), screens.end(),
                       [&](const auto& screen) { return screen->Handlers.Contains(event); });
}

// Only .tfm files, sorted so the order and the traces do not depend on the directory's iteration
// order.
std::vector<fs::path> ShippedTemplateFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(EQIR_SOURCE_DIR) / "deploy/tfm"))
        if (entry.path().extension() == ".tfm")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

bool Declares(const TShippedTemplate& t, const std::string& control) {
    return std::find(t.Controls.begin(), t.Controls.end(), control) != t.Controls.end();
}

TEST(ShippedTemplatesTest, EveryBoundEventIsAControlsAndServedAndEverySentValueAControls) {
    const std::vector<std::unique_ptr<TServerForm>> screens = ProgramScreens();
    const std::vector<fs::path> files = ShippedTemplateFiles();
    // The signing dialogs, the certificate chooser, the maintenance, fee and import screens.
    ASSERT_EQ(files.size(), 6u);
    for (const fs::path& file : files) {
        const TShippedTemplate t = ReadShippedTemplate(file);
        SCOPED_TRACE(t.File);
        ASSERT_EQ(t.Error, "");
        ASSERT_FALSE(t.Controls.empty());
        // The control is the part before the last dot: "spbSign.OnClick" gives "spbSign". A form
        // event such as "FMFrmSignApp.OnShow" gives the form, which Declares finds as the first
        // control.
        for (const auto& [controlEvent, event] : t.Bindings) {
            const std::size_t dot = controlEvent.rfind('.');
            ASSERT_NE(dot, std::string::npos) << controlEvent << " names no control";
            EXPECT_TRUE(Declares(t, controlEvent.substr(0, dot))) << controlEvent;
            EXPECT_TRUE(Served(screens, event)) << event << " (" << controlEvent << ") is not served";
        }
        for (const auto& [event, values] : t.Inputs)
            for (const std::string& value : values) {
                // Values split at the first dot: "edtSignPin.Text" gives "edtSignPin", and
                // "sgdBrowse._Row" gives "sgdBrowse".
                const std::size_t dot = value.find('.');
                // Values of the engine itself ("ModalResult", "Client.…") name no control.
                if (dot == std::string::npos || value.rfind("Client.", 0) == 0)
                    continue;
                EXPECT_TRUE(Declares(t, value.substr(0, dot))) << event << " sends " << value;
            }
    }
}

TEST(ShippedTemplatesTest, TheSigningDialogsHoldTheControlsTheirScreensAddress) {
    // One template: its file, the form name expected first, controls it must declare, and server
    // events some binding must raise.
    struct Case {
        const char* file;
        const char* form;
        std::vector<std::string> controls;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"FMSignApp.tfm",
         "FMFrmSignApp",
         {"trvSign",      "rbnSmart",     "rbnSoft",     "rbnAlpha",    "rbnFax",
          "cbxBottom",    "cbxCompany",   "edtSignName", "edtAppName",  "edtCompany",
          "edtSignature", "edtSignPin",   "edtSignPlace", "lblDetails", "lblSignFull",
          "lblSignFile",  "lblSignCert",  "lblSignName", "lblSignPin",  "lblSignNotes",
          "pnlSign1",     "pnlSign2",     "pnlSign11",   "pnlSign22",   "spbSign",
          "spbSignFile",  "spbAtualizar", "spbClose",    "pnlCenter",   "lblCenter1",
          "lblSignNote1"},
         {"FMFrmSignApp_OnShow", "FMFrmSignApp_OnClose", "FMFrmSignApp_spbSign_OnClick",
          "FMFrmSignApp_edtSignName_OnChange", "FMFrmSignApp_rbnSmart_OnClick",
          "FMFrmSignApp_rbnSoft_OnClick", "FMFrmSignApp_spbSignFile_OnClick",
          "FMFrmSignApp_spbAtualizar_OnClick"}},
        {"FMSignNon.tfm",
         "FMFrmSignNon",
         {"rbnSmart", "rbnSoft", "rbnAlpha", "rbnFax", "edtSignPin", "edtSignName", "lblDetails",
          "lblSignFull", "lblSignFile", "lblSignCert", "pnlSign2", "pnlSign22", "spbSign",
          "spbSignFile"},
         {"FMFrmSignNon_OnShow", "FMFrmSignNon_OnClose", "FMFrmSignNon_spbSign_OnClick",
          "FMFrmSignNon_edtSignPin_OnChange", "FMFrmSignNon_rbnSmart_OnClick",
          "FMFrmSignNon_rbnSoft_OnClick", "FMFrmSignNon_spbSignFile_OnClick"}},
        {"FMCert.tfm",
         "FMFrmCert",
         {"sgdBrowse"},
         {"FMFrmCert_OnCreate", "FMFrmCert_OnDestroy", "FMFrmCert_OnShow",
          "FMFrmCert_sgdBrowse_OnDLClick"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const TShippedTemplate t =
            ReadShippedTemplate(fs::path(EQIR_SOURCE_DIR) / "deploy/tfm" / c.file);
        ASSERT_EQ(t.Error, "");
        // The form carries the name the server shows it under.
        ASSERT_FALSE(t.Controls.empty());
        EXPECT_EQ(t.Controls.front(), c.form);
        for (const std::string& control : c.controls)
            EXPECT_TRUE(Declares(t, control)) << control;
        // Each event is looked up on the server side of a binding (second), whatever control
        // raises it.
        for (const std::string& event : c.events)
            EXPECT_NE(std::find_if(t.Bindings.begin(), t.Bindings.end(),
                                   [&](const auto& b) { return b.second == event; }),
                      t.Bindings.end())
                << event;
    }
    // The signature's values reach the screen with the click that adds it.
    const TShippedTemplate app =
        ReadShippedTemplate(fs::path(EQIR_SOURCE_DIR) / "deploy/tfm/FMSignApp.tfm");
    // at() throws when the click sends no values at all, and gtest reports that throw as a failure
    // of this test.
    const std::vector<std::string>& click = app.Inputs.at("FMFrmSignApp_spbSign_OnClick");
    for (const char* value : {"rbnSmart.Checked", "rbnSoft.Checked", "edtSignPin.Text",
                              "lblSignFull.Caption", "edtSignName.Text", "edtSignPlace.Text"})
        EXPECT_NE(std::find(click.begin(), click.end(), value), click.end()) << value;
    const TShippedTemplate cert =
        ReadShippedTemplate(fs::path(EQIR_SOURCE_DIR) / "deploy/tfm/FMCert.tfm");
    // Exact equality: the double click must send the grid's row and nothing else.
    EXPECT_EQ(cert.Inputs.at("FMFrmCert_sgdBrowse_OnDLClick"),
              std::vector<std::string>{"sgdBrowse._Row"});
}

} // namespace
} // namespace eqir::test
