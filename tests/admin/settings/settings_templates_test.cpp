/*
 * Checks each settings screen's template resource against the server form that answers it. Every
 * control binding must name a declared control and a handler in the form's table, and that handler
 * must have an input list. The handlers the client raises without a binding must make up the rest
 * of the table. Chosen controls must have the expected classes, and chosen events the expected
 * input lists, in order. One table-driven test walks the change-password, user-preference and
 * options screens, reading each template through ReadTemplate.
 */
#include "admin/settings/change_password.h"
#include "admin/settings/options_form.h"
#include "admin/settings/user_pref.h"
#include "support/template_blocks.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

TEST(SettingsTemplatesTest, EveryBindingReachesAHandlerWithTheValuesItReads) {
    // One screen: its template resource, the form whose Handlers table is checked, the handlers
    // raised without a binding, expected control classes by name, and expected input lists by
    // server event.
    struct Case {
        const char* resource;
        std::shared_ptr<TServerForm> screen;
        /// Handlers the client raises without a control binding (callbacks, dialog answers).
        std::set<std::string> unbound;
        std::map<std::string, std::string> controls;
        std::map<std::string, std::vector<std::string>> inputs;
    };
    // Both password-screen events read these three edits in this order; EXPECT_EQ on vectors
    // compares order as well as content.
    const std::vector<std::string> typed = {"edtPassword.Text", "edtNewPassword.Text",
                                            "edtConfirm.Text"};
    // The change-password case lists no unbound handlers, so every handler of that form must be
    // reached by some binding.
    const Case cases[] = {
        {"FMChangePassword_tfm",
         std::make_shared<TFormChangePassword>(),
         {},
         {{"FMFrmChangePassword", "Te3_ClientForm"},
          {"edtUsername", "Te3_Edit"},
          {"edtPassword", "Te3_Edit"},
          {"edtNewPassword", "Te3_Edit"},
          {"edtConfirm", "Te3_Edit"},
          {"btnOK", "Te3_SpeedButton"}},
         {{"FMFrmChangePassword_btnOK_OnClick", typed}, {"FMFrmChangePassword_OnKeyDown", typed}}},
        {"FMUserPref_tfm",
         std::make_shared<TFormUserPref>(),
         {"FMFrmUserPref_spbSave2_OnClick", "FMFrmUserPref_OnCloseQuery1",
          "FMFrmUserPref_spbWorkDir2_OnClick", "FMFrmUserPref_Edited_False"},
         {{"FMFrmUserPref", "Te3_ClientForm"},
          {"pnlProxy", "Te3_Panel"},
          {"cmbSSLVersion", "Te3_ComboBox"},
          {"cmbStartupLang", "Te3_ComboBox"},
          {"edtProxyPassword", "Te3_Edit"},
          {"rbnSoft", "Te3_RadioButton"},
          {"lblCDR", "Te3_Label"},
          {"spbCDR", "Te3_SpeedButton"}},
         {{"FMFrmUserPref_chkUseDefaultProxy_OnChange", {"chkUseDefaultProxy.Checked"}},
          {"FMFrmUserPref_spbExport_OnClick", {"edtExport.Text"}}}},
        {"FMOptions_tfm",
         std::make_shared<TFormOptions>(),
         {"FMFrmOptions_OnCloseQuery1", "FMFrmOptions_spbSave0_OnClick",
          "FMFrmOptions_spbSave1_OnClick", "FMFrmOptions_spbSave2_OnClick",
          "FMFrmOptions_SaveChanges", "FMFrmOptions_Edited_False", "FMFrmOptions_spbCDR2_OnClick",
          "FMFrmOptions_sbSoftCertLocBrowse_OnClick2", "FMFrmOptions_spbCheck2_OnClick",
          "FMFrmOptions_sgdRuntime_OnBeginEditorClick", "FMFrmOptions_sgdRuntime_OnEndEditorClick"},
         {{"FMFrmOptions", "Te3_ClientForm"},
          {"trvPref", "Te3_TreeView"},
          {"ddgSign", "Te3_DLDrawGrid"},
          {"sgdRuntime", "Te3_DLDrawGrid"},
          {"csbStates", "Te3_CheckListBox"},
          {"pnlSend3", "Te3_Panel"},
          {"lblAgreementText", "Te3_Label"},
          {"edtPmsPin", "Te3_Edit"},
          {"chkSignImmed", "Te3_CheckBox"}},
         {{"FMFrmOptions_spbSave_OnClick", {"edtPmsPort.Text"}},
          {"FMFrmOptions_chkAgree_OnClick", {"chkAgree.Checked"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        const TemplateBlocks blocks = ReadTemplate(c.resource);
        std::set<std::string> bound;
        for (const auto& [controlEvent, serverEvent] : blocks.Bindings) {
            // Binding keys look like "control.event"; the part before the first dot must be a
            // declared control. A key without a dot makes find return npos, so substr takes the
            // whole key.
            EXPECT_TRUE(blocks.ClassOf.count(controlEvent.substr(0, controlEvent.find('.'))))
                << controlEvent;
            EXPECT_TRUE(c.screen->Handlers.Contains(serverEvent)) << serverEvent;
            EXPECT_TRUE(blocks.Inputs.count(serverEvent)) << serverEvent;
            bound.insert(serverEvent);
        }
        // With the loop below, this makes bound and unbound split Handlers exactly: the sizes add
        // up and no unbound name is bound. Since bound is a set, two controls bound to one handler
        // count once; the options form, with 11 unbound names, needs Handlers.Count() equal to the
        // distinct bound events plus 11.
        EXPECT_EQ(static_cast<int>(bound.size() + c.unbound.size()), c.screen->Handlers.Count());
        for (const std::string& event : c.unbound) {
            EXPECT_TRUE(c.screen->Handlers.Contains(event)) << event;
            EXPECT_FALSE(bound.count(event)) << event;
        }
        for (const auto& [name, className] : c.controls) {
            // ASSERT keeps the at() below from throwing on a missing name; a failure ends the
            // whole test, so later screens go unchecked.
            ASSERT_TRUE(blocks.ClassOf.count(name)) << name;
            EXPECT_EQ(blocks.ClassOf.at(name), className) << name;
        }
        // Inputs are compared as ordered vectors, so a reordered read list fails too.
        for (const auto& [event, inputs] : c.inputs) {
            ASSERT_TRUE(blocks.Inputs.count(event)) << event;
            EXPECT_EQ(blocks.Inputs.at(event), inputs) << event;
        }
    }
}

} // namespace
} // namespace eqir::test
