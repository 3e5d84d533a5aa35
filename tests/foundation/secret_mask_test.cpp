#include "foundation/secret_mask.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

TEST(SecretMaskTest, MasksOnlyTheValueLinesOfSecretItems) {
    const std::vector<std::string> parts = {"PASSWORD", "PIN"};
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"{\r\n;\r\nUser\r\nbob\r\n;\r\nuserPassword\r\nx\r\n;\r\n}", "{\r\n;\r\nUser\r\nbob\r\n;\r\nuserPassword\r\n********\r\n;\r\n}"},
        {"{\n;\nPIN\n1234\n;\n}\n", "{\n;\nPIN\n********\n;\n}\n"},
        {"{\r\n;\r\nA\r\nPassword\r\n;\r\n}", "{\r\n;\r\nA\r\nPassword\r\n;\r\n}"},
        {"{\r\n;\r\nPassword", "{\r\n;\r\nPassword"},
        {"", ""},
        {"{\r\n;\r\nnewPwd\r\nx\r\n;\r\n}", "{\r\n;\r\nnewPwd\r\nx\r\n;\r\n}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskSecretValues(c.text, parts), c.masked) << c.text;
    EXPECT_TRUE(IsSecretName("edtPwd", {"PWD"}));
    EXPECT_FALSE(IsSecretName("edtName", SecretNameParts()));
    EXPECT_TRUE(IsSecretName("ClientSecret", SecretNameParts()));
}

} // namespace
} // namespace eqir
