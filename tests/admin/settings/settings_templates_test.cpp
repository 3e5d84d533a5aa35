#include "admin/settings/change_password.h"
#include "controls/resources.h"
#include "platform/string_list.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// The control classes, the bindings (control event -> server event) and the INPUT names of
/// each server event of a template.
struct TemplateBlocks {
    std::map<std::string, std::string> ClassOf;
    std::map<std::string, std::string> Bindings;
    std::map<std::string, std::vector<std::string>> Inputs;
};

TemplateBlocks ReadTemplate(const char* resource) {
    std::string text;
    EXPECT_TRUE(LoadResourceText(resource, text)) << resource;
    const TStringList lines(text);
    TemplateBlocks blocks;
    int i = 6;
    while (i < lines.Count() && lines[i] == "[") {
        blocks.ClassOf[lines[i + 6]] = lines[i + 2];
        while (i < lines.Count() && lines[i] != "]")
            ++i;
        ++i;
    }
    for (i += 3; i + 2 < lines.Count() && lines[i] != "}"; i += 3)
        blocks.Bindings[lines[i]] = lines[i + 1];
    for (i += 3; i < lines.Count() && lines[i] != "}";) {
        std::vector<std::string>& values = blocks.Inputs[lines[i]];
        for (i += 2; i < lines.Count() && lines[i] != "]"; ++i)
            values.push_back(lines[i]);
        ++i;
    }
    return blocks;
}

TEST(SettingsTemplatesTest, EveryBindingReachesAHandlerWithTheValuesItReads) {
    struct Case {
        const char* resource;
        std::shared_ptr<TServerForm> screen;
        std::map<std::string, std::string> controls;
        std::map<std::string, std::vector<std::string>> inputs;
    };
    const std::vector<std::string> typed = {"edtPassword.Text", "edtNewPassword.Text",
                                            "edtConfirm.Text"};
    const Case cases[] = {
        {"FMChangePassword_tfm",
         std::make_shared<TFormChangePassword>(),
         {{"FMFrmChangePassword", "Te3_ClientForm"},
          {"edtUsername", "Te3_Edit"},
          {"edtPassword", "Te3_Edit"},
          {"edtNewPassword", "Te3_Edit"},
          {"edtConfirm", "Te3_Edit"},
          {"btnOK", "Te3_SpeedButton"}},
         {{"FMFrmChangePassword_btnOK_OnClick", typed},
          {"FMFrmChangePassword_OnKeyDown", typed}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        const TemplateBlocks blocks = ReadTemplate(c.resource);
        std::set<std::string> bound;
        for (const auto& [controlEvent, serverEvent] : blocks.Bindings) {
            EXPECT_TRUE(blocks.ClassOf.count(controlEvent.substr(0, controlEvent.find('.'))))
                << controlEvent;
            EXPECT_TRUE(c.screen->Handlers.Contains(serverEvent)) << serverEvent;
            EXPECT_TRUE(blocks.Inputs.count(serverEvent)) << serverEvent;
            bound.insert(serverEvent);
        }
        EXPECT_EQ(static_cast<int>(bound.size()), c.screen->Handlers.Count());
        for (const auto& [name, className] : c.controls) {
            ASSERT_TRUE(blocks.ClassOf.count(name)) << name;
            EXPECT_EQ(blocks.ClassOf.at(name), className) << name;
        }
        for (const auto& [event, inputs] : c.inputs) {
            ASSERT_TRUE(blocks.Inputs.count(event)) << event;
            EXPECT_EQ(blocks.Inputs.at(event), inputs) << event;
        }
    }
}

} // namespace
} // namespace eqir::test
