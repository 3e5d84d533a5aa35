/*
 * Tests the states list and its container. Reading XML joins checked CH and LI states into one
 * "CH/LI" entry, and writing splits it again. Group lists read as values are filled from the base
 * list and raise its per-state select counts, which SetAllChecked also adjusts. The states date
 * notifies without being written. Each test registers the form-object classes and builds its
 * objects under a TTestRoot or standalone.
 */
#include "formobjects/states.h"

#include "test_objects.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

using test::AddNamed;
using test::ReadXmlText;
using test::TTestRoot;
using test::WriteXmlText;

class StatesTest : public ::testing::Test {
protected:
    void SetUp() override { test::RegisterFormObjectTestClasses(); }

    /// The states of a direct-child list as "code:checked:selectcount".
    static std::vector<std::string> StatesOf(const To3Object& list) {
        std::vector<std::string> out;
        // Only direct children that are To3State objects are listed; other children are skipped,
        // so a list without states gives an empty vector.
        for (int i = 0; i < list.GetChildCount(); ++i)
            if (auto* state = dynamic_cast<const To3State*>(list.GetChild(i)))
                out.push_back(state->GetStateCode() + ":" + (state->GetChecked() ? "1" : "0") +
                              ":" + std::to_string(state->GetSelectCount()));
        return out;
    }

    TTestRoot root;
};

TEST_F(StatesTest, SwitzerlandAndLiechtensteinAreJoinedOnceWhenRead) {
    auto* list = AddNamed<To3StatesList>(root, "stateslist");
    ReadXmlText(*list,
                R"(<stateslist name="stateslist" statesid="0" statestype="1">)"
                R"(<state name="state" statecode="DE" checked="true" id="1"/>)"
                R"(<state name="state" statecode="CH" checked="true" id="2"/>)"
                R"(<state name="state" statecode="LI" checked="true" id="3"/></stateslist>)",
                false);
    // Three states are read but two result: CH and LI, both checked, become one "CH/LI" state
    // after DE and keep their checked flag.
    EXPECT_EQ(StatesOf(*list), (std::vector<std::string>{"DE:1:0", "CH/LI:1:0"}));
    // GetCodes puts a space before each code, while GetCheckedCodes wraps each checked code in
    // spaces, so two checked codes leave a double space between them.
    EXPECT_EQ(list->GetCodes(), " DE CH/LI");
    EXPECT_EQ(list->GetCheckedCodes(), " DE  CH/LI ");
    EXPECT_EQ(list->GetCheckedCount(), 2);

    // Written back as two states, the second with the list's next id plus one.
    const std::string xml = WriteXmlText(*list, false, "stateslist");
    const auto ch = xml.find(R"(statecode="CH")");
    const auto li = xml.find(R"(statecode="LI")");
    ASSERT_NE(ch, std::string::npos) << xml;
    ASSERT_NE(li, std::string::npos) << xml;
    EXPECT_LT(ch, li);
    EXPECT_EQ(xml.find("CH/LI"), std::string::npos);
    // Searching back from the LI match finds the start of the state element that holds it, so the
    // id search below skips CH's element.
    const std::string liElement = xml.substr(xml.rfind("<state ", li));
    EXPECT_NE(liElement.find("id=\"" + std::to_string(list->GetNextChildID() + 1) + "\""),
              std::string::npos)
        << liElement;
}

TEST_F(StatesTest, LoneSwitzerlandCountsAsAnOrdinaryState) {
    for (const char* code : {"CH", "LI"}) {
        To3StatesList list;
        ReadXmlText(list,
                    std::string(R"(<stateslist statesid="1"><state name="state" statecode=")") +
                        code + R"(" checked="true"/></stateslist>)",
                    false);
        // A single CH or LI is not joined: it keeps its own code, and when checked in a standalone
        // list its select count is 1.
        EXPECT_EQ(list.GetCodes(), std::string(" ") + code);
        EXPECT_EQ(list.GetCheckedCodes(), std::string(" ") + code + " ");
        EXPECT_EQ(list.GetCheckedCount(), 1);
        EXPECT_EQ(StatesOf(list), (std::vector<std::string>{std::string(code) + ":1:1"}));
    }
}

const char* const BaseStates =
    R"(<states name="states"><statestemplate name="stateslist"/>)"
    R"(<stateslist name="stateslist" statesid="0" statestype="1">)"
    R"(<state name="state" statecode="DE"/><state name="state" statecode="FR"/>)"
    R"(<state name="state" statecode="CH"/><state name="state" statecode="LI"/>)"
    R"(</stateslist></states>)";

TEST_F(StatesTest, GroupListsAreCopiesOfTheBaseListAndCountedInIt) {
    auto* states = AddNamed<To3States>(root, "states");
    ReadXmlText(*states, BaseStates, false);
    ASSERT_EQ(states->GetChildCount(), 1);
    ASSERT_EQ(states->GetTemplateCount(), 1);
    auto* base = dynamic_cast<To3StatesList*>(states->GetChild(0));
    ASSERT_NE(base, nullptr);
    // The template is not counted as a child, and the base list's four states read as three
    // because CH and LI are joined even when unchecked.
    EXPECT_EQ(StatesOf(*base), (std::vector<std::string>{"DE:0:0", "FR:0:0", "CH/LI:0:0"}));

    // Read with valuesOnly true, each stateslist element adds a group list that copies all base
    // states and checks only the codes it names.
    ReadXmlText(*states,
                R"(<states><stateslist statesid="2" statestype="1">)"
                R"(<state statecode="DE" checked="true"/><state statecode="CH" checked="true"/>)"
                R"(<state statecode="LI" checked="true"/></stateslist>)"
                R"(<stateslist statesid="3" statestype="1"><state statecode="de" checked="true"/>)"
                R"(</stateslist></states>)",
                true);
    ASSERT_EQ(states->GetChildCount(), 3);
    auto* first = dynamic_cast<To3StatesList*>(states->GetChild(1));
    auto* second = dynamic_cast<To3StatesList*>(states->GetChild(2));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->GetStatesID(), 2);
    EXPECT_EQ(first->GetStatesType(), 1);
    EXPECT_EQ(StatesOf(*first), (std::vector<std::string>{"DE:1:1", "FR:0:0", "CH/LI:1:1"}));
    EXPECT_EQ(first->GetCheckedCount(), 2);
    // The second group names "de" and takes the DE slot with the code as written; the base count
    // for DE below becomes 2, so the match ignores case.
    EXPECT_EQ(StatesOf(*second), (std::vector<std::string>{"de:1:1", "FR:0:0", "CH/LI:0:0"}));
    // The base list learns how many groups selected each state.
    EXPECT_EQ(StatesOf(*base), (std::vector<std::string>{"DE:0:2", "FR:0:0", "CH/LI:0:1"}));
}

TEST_F(StatesTest, WithoutGroupsCheckedBaseStatesCountOnce) {
    auto* states = AddNamed<To3States>(root, "states");
    ReadXmlText(*states,
                R"(<states name="states"><stateslist name="stateslist" statesid="0">)"
                R"(<state name="state" statecode="DE" checked="true"/>)"
                R"(<state name="state" statecode="FR"/></stateslist></states>)",
                false);
    auto* base = dynamic_cast<To3StatesList*>(states->GetChild(0));
    ASSERT_NE(base, nullptr);
    // With no group lists, a checked base state counts as selected once (DE:1:1), and an unchecked
    // one stays at zero.
    EXPECT_EQ(StatesOf(*base), (std::vector<std::string>{"DE:1:1", "FR:0:0"}));
}

TEST_F(StatesTest, UncheckingABaseListLowersTheGroupCount) {
    To3StatesList list;
    auto* de = AddNamed<To3State>(list, "state");
    de->SetStateCode("DE");
    de->SetChecked(true);
    de->SetSelectCount(2);
    auto* fr = AddNamed<To3State>(list, "state");
    fr->SetStateCode("FR");
    // Unchecking with " DE " as the kept codes leaves DE checked but lowers its count from 2 to 1;
    // FR, already unchecked, stays at 0.
    list.SetAllChecked(false, " DE ");
    EXPECT_EQ(StatesOf(list), (std::vector<std::string>{"DE:1:1", "FR:0:0"}));
    EXPECT_EQ(list.GetCheckedCodes(), " DE ");
    // Checking all with no kept codes raises each count by one: DE goes from 1 to 2 and FR from 0
    // to 1.
    list.SetAllChecked(true, "");
    EXPECT_EQ(StatesOf(list), (std::vector<std::string>{"DE:1:2", "FR:1:1"}));
    EXPECT_EQ(list.GetCheckedCodes(), " DE  FR ");
}

TEST_F(StatesTest, StatesDateNotifiesAndIsNotWritten) {
    auto* states = AddNamed<To3States>(root, "states");
    std::vector<int> codes;
    states->SetNotifyHandler([&](To3Object*, int code) { codes.push_back(code); });
    states->SetStatesDate(EncodeDate(2024, 5, 1));
    // The second call sets the same date, so only one notification, code 5, is recorded.
    states->SetStatesDate(EncodeDate(2024, 5, 1));
    EXPECT_EQ(codes, (std::vector<int>{5}));
    EXPECT_EQ(WriteXmlText(*states, false).find("statesdate"), std::string::npos);
}

} // namespace
} // namespace eqir
