// The shipped templates of the reference screens make the form the program creates from them:
// the engine names the form as the program asks and binds the form's own events by that name,
// so a template whose root carries another name never reports its OnCreate or OnShow.

#include "reference/tfm_template.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// The lines of a template of deploy/tfm.
std::vector<std::string> TemplateLines(const std::string& name) {
    std::ifstream in(std::string(EQIR_SOURCE_DIR) + "/deploy/tfm/" + name + ".tfm");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ShippedFormsTest, EachTemplatesRootIsTheFormTheProgramCreatesAndBindsItsEvents) {
    const struct {
        const char* Template;
        const char* Form; // as the program's "Client._CreateFormModal" names it
    } cases[] = {
        {"FMFees", "FMFrmFees"},
        {"FMImportA", "FMFrmImportA"},
        {"FMMnt", "FMFrmMnt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Template);
        const TTemplateNames names =
            ReadTemplateNames(std::string(EQIR_SOURCE_DIR) + "/deploy/tfm/" + c.Template + ".tfm");
        ASSERT_TRUE(names.Read);
        ASSERT_FALSE(names.Controls.empty());
        EXPECT_EQ(names.Controls.front(), c.Form);
        // Every form event of the template is bound on the form's name.
        const std::string prefix = std::string(c.Form) + ".";
        int formEvents = 0;
        const std::vector<std::string> lines = TemplateLines(c.Template);
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const std::string& event = lines[i + 1];
            if (event.rfind(std::string(c.Form) + "_On", 0) != 0 ||
                lines[i].find('.') == std::string::npos)
                continue;
            ++formEvents;
            EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i] << " -> " << event;
        }
        EXPECT_GE(formEvents, 3);
    }
}

} // namespace
} // namespace eqir::test
