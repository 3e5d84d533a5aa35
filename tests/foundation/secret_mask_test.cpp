/*
 * Tests MaskSecretValues, which replaces secret values with eight asterisks in two formats. The
 * first is brace lists, where a name line and its value lines sit between ";" separator lines. The
 * second is key=value pairs split by "||", line breaks, blanks or tabs. Whether a name or key is
 * secret is decided by matching it against upper-case name parts regardless of case, as
 * IsSecretName shows.
 */
#include "foundation/secret_mask.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

TEST(SecretMaskTest, MasksOnlyTheValueLinesOfSecretItems) {
    const std::vector<std::string> parts = {"PASSWORD", "PIN"};
    // Each case pairs an input with its expected output. Only a value line that follows a secret
    // name is masked. So "Password" as the value of name A stays, a secret name with no value
    // stays, and newPwd stays because PWD is not among the given parts.
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"{\r\n;\r\nUser\r\nbob\r\n;\r\nuserPassword\r\nx\r\n;\r\n}",
         "{\r\n;\r\nUser\r\nbob\r\n;\r\nuserPassword\r\n********\r\n;\r\n}"},
        {"{\n;\nPIN\n1234\n;\n}\n", "{\n;\nPIN\n********\n;\n}\n"},
        {"{\r\n;\r\nA\r\nPassword\r\n;\r\n}", "{\r\n;\r\nA\r\nPassword\r\n;\r\n}"},
        {"{\r\n;\r\nPassword", "{\r\n;\r\nPassword"},
        {"", ""},
        {"{\r\n;\r\nnewPwd\r\nx\r\n;\r\n}", "{\r\n;\r\nnewPwd\r\nx\r\n;\r\n}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskSecretValues(c.text, parts), c.masked) << c.text;
    // A part matches anywhere inside the name, regardless of case: PWD is found in edtPwd.
    EXPECT_TRUE(IsSecretName("edtPwd", {"PWD"}));
    EXPECT_FALSE(IsSecretName("edtName", SecretNameParts()));
    EXPECT_TRUE(IsSecretName("ClientSecret", SecretNameParts()));
    // Password confirmations carry none of the other parts in their names.
    EXPECT_TRUE(IsSecretName("edtConfirm.Text", SecretNameParts()));
    // The default list from SecretNameParts also covers words such as Verification and Secret.
    EXPECT_TRUE(IsSecretName("edtUsersVerification.Text", SecretNameParts()));
}

// Each case carries a description that is printed when it fails. Broken lists must still hide
// their secret values, and pair texts are masked wherever they appear, even inside a list value.
TEST(SecretMaskTest, MalformedListsAndPairTextsHideTheirSecretsWherever) {
    const std::vector<std::string> parts = {"PASSWORD", "PIN"};
    const struct {
        const char* what;
        const char* text;
        // A lone CR splits a value into two masked pieces. With LF only, a value runs over several
        // lines up to the separator, and each line is masked. A separator right after a secret
        // name is never taken as its value. An empty value is masked too. A quoted value with
        // blanks is masked up to and including its closing quote, so "a b c" becomes eight
        // asterisks.
        const char* masked;
    } cases[] = {
        {"no closing brace", "{\r\n;\r\nedtPassword\r\ns3cret\r\n;\r\n",
         "{\r\n;\r\nedtPassword\r\n********\r\n;\r\n"},
        {"cut after the value", "{\r\n;\r\nedtPassword\r\ns3cret",
         "{\r\n;\r\nedtPassword\r\n********"},
        {"a missing separator line before the secret",
         "{\r\n;\r\nUser\r\nanna\r\nedtPassword\r\ns3cret\r\n;\r\n}",
         "{\r\n;\r\nUser\r\nanna\r\nedtPassword\r\n********\r\n;\r\n}"},
        {"a leading empty line", "\r\n{\r\n;\r\nedtPIN\r\n1234\r\n;\r\n}",
         "\r\n{\r\n;\r\nedtPIN\r\n********\r\n;\r\n}"},
        {"a lone CR inside the value", "{\r\n;\r\nedtPassword\r\ns3c\rret\r\n;\r\n}",
         "{\r\n;\r\nedtPassword\r\n********\r********\r\n;\r\n}"},
        {"LF only, the value runs to the separator", "{\n;\nPIN\n12\n34\n;\nA\nb\n;\n}",
         "{\n;\nPIN\n********\n********\n;\nA\nb\n;\n}"},
        {"the separator stays", "{\r\n;\r\nPIN\r\n;\r\n}", "{\r\n;\r\nPIN\r\n;\r\n}"},
        {"init text", "user=a||password=s3cret||pin=1234||ref=R1",
         "user=a||password=********||pin=********||ref=R1"},
        {"init text lines", "user=a\r\npassword=s3cret\r\nref=R1",
         "user=a\r\npassword=********\r\nref=R1"},
        {"pairs inside a value", "{\r\n;\r\nInit\r\nuser=a||pin=1234\r\n;\r\n}",
         "{\r\n;\r\nInit\r\nuser=a||pin=********\r\n;\r\n}"},
        {"empty secret value", "password=||x=1", "password=********||x=1"},
        {"no secret", "user=a||x=1", "user=a||x=1"},
        {"command line value",
         "{\r\n;\r\nCommandLine\r\nc:\\qir\\client.exe -silent username=bob password=s3cret "
         "mode=demo\r\n;\r\n}",
         "{\r\n;\r\nCommandLine\r\nc:\\qir\\client.exe -silent username=bob password=******** "
         "mode=demo\r\n;\r\n}"},
        {"command line password in quotes with blanks",
         "app.exe \"PASSWORD=a b c\" mode=prod", "app.exe \"PASSWORD=******** mode=prod"},
        {"command line password last and empty", "app.exe user=x password=",
         "app.exe user=x password=********"},
        {"command line pair inside init text", "CommandLine=app.exe pin=12 -xml||ref=R1",
         "CommandLine=app.exe pin=******** -xml||ref=R1"},
        {"command line whose words before the password have blanks",
         "c:\\qir\\client.exe password=x mode=demo", "c:\\qir\\client.exe password=******** mode=demo"},
        {"command line without a secret", "app.exe username=bob mode=demo -xml",
         "app.exe username=bob mode=demo -xml"},
        {"tabs separate words", "app.exe\tpassword=x\tmode=demo",
         "app.exe\tpassword=********\tmode=demo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskSecretValues(c.text, parts), c.masked) << c.what;
}

} // namespace
} // namespace eqir
