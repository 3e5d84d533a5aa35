/*
 * Checks the executor's smart-card texts: a table of codes is looked up through
 * SmartcardErrorText, and a check-PIN event carrying error 160 must reach the client as a single
 * warning box that holds that message in its key form.
 */
#include "executor_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eqir::test {
namespace {

class SmartcardTextTest : public ExecutorTest {};

TEST_F(SmartcardTextTest, TheExecutorAnswersTheSmartCardTexts) {
    // The last code is an unsigned value cast to int32, so it enters the lookup as a negative
    // number; the table shows that negative code still finds its text.
    const struct {
        std::int32_t code;
        std::string text;
    } cases[] = {
        {0, "SmartCard error"},
        {160, "Incorrect PIN entered"},
        {164, "PIN Locked"},
        {224, "Please check that your SmartCard is correctly inserted into the reader"},
        {static_cast<std::int32_t>(0x80000001u),
         "User certificate appears to have expired. Please contact VRO customer services."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Executor().SmartcardErrorText(c.code), c.text) << c.code;
}

TEST_F(SmartcardTextTest, ARefusedPinIsShownWithItsTextInsteadOfTheNotAvailableBox) {
    const auto output = client->Send("FMFrmMain_Sign_OnCheckPin", {{"Error", "160"}});
    std::vector<std::string> boxes;
    for (const auto& item : output)
        if (item.Name == "Client._ShowMessage")
            boxes.push_back(item.Value);
    // Without a dictionary the text goes out in its key form.
    EXPECT_EQ(boxes, std::vector<std::string>{"Warning<|>Incorrect_PIN_entered<|>0<|>&OK<|>"});
}

} // namespace
} // namespace eqir::test
