/*
 * Checks the descriptors of the application's control classes, as the translatable registry sees
 * them. IsTranslatable answers for a class and a property name by one of three rules: any part of
 * a property list, a whole property name, or never. Classes without the translatable interface
 * answer false. A name the registry does not know throws EClassNotFound instead. Further tests
 * check the ancestors registered with their descendants, the tab control family that is never
 * registered, form and frame ancestry by name, and that repeated registration changes nothing.
 */
#include "controls/control_descriptors.h"
#include "controls/translatable_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace eqir {
namespace {

class ControlDescriptorsTest : public ::testing::Test {
protected:
    // The registry is shared by the whole process and is filled once, before the first test of the
    // suite runs.
    static void SetUpTestSuite() { InitTranslatableRegistry(); }
};

struct PropertyCase {
    const char* ClassName;
    const char* Property;
    bool Translatable;
};

TEST_F(ControlDescriptorsTest, FamiliesAnswerForTheirProperties) {
    // Property names match without regard to case. The part rule treats the class's list as one
    // text, so "ion h" matches where Caption meets Hint. The empty name never matches under any
    // rule. Classes marked fixed false, and classes without the interface, answer false for every
    // property.
    const std::vector<PropertyCase> cases = {
        // caption and hint families
        {"Te3_CheckBox", "Caption", true},
        {"Te3_CheckBox", "Hint", true},
        {"Te3_CheckBox", "Text", false},
        {"Te3_CheckBox", "Name", false},
        {"Te3_RadioButton", "Caption", true},
        {"Te3_NonCyclicRadioButton", "Hint", true},
        {"Te3_RadioButton", "Name", false},
        {"Te3_Label", "Caption", true},
        {"Te3_Label", "Text", false},
        {"Te3_Panel", "Caption", true},
        {"Te3_Panel", "Name", false},
        {"Te3_Panel", "caption", true},
        {"Te3_ProgressLabel", "Caption", true},
        {"Te3_TabSheet", "Caption", true},
        {"Te3_ClientForm", "Caption", true},
        {"Te3_ClientFrame", "Hint", true},
        {"Te3_PopupMenu", "Caption", true},
        // part rule: any part of the list matches, the empty name never does
        {"Te3_CheckBox", "CAPT", true},
        {"Te3_CheckBox", "", false},
        {"Te3_Label", "ion h", true},
        // hint only
        {"Te3_Edit", "Hint", true},
        {"Te3_Edit", "Caption", false},
        {"Te3_Edit", "Text", false},
        {"TAlignEdit", "Hint", true},
        {"Te3_DateEdit", "Hint", true},
        {"Te3_Collection", "Caption", false},
        {"Te3_Collection", "Hint", true},
        {"Te3_CheckScrollBox", "Hint", true},
        {"Te3_DLDrawGrid", "Hint", true},
        {"Te3_DLDrawGrid", "Caption", false},
        // combo boxes carry their item lists
        {"Te3_ComboBox", "ItemsString", true},
        {"Te3_CComboBox", "itemsstring", true},
        {"Te3_ComboBox", "Items", true},
        {"Te3_ComboBox", "Text", false},
        // whole-name rule
        {"Te3_UnicodeEdit", "Text", true},
        {"Te3_UnicodeEdit", "Hint", true},
        {"Te3_UnicodeEdit", "Tex", false},
        {"Te3_UnicodeEdit", "", false},
        {"Te3_UnicodeLabel", "UnicodeCaption", true},
        {"Te3_UnicodeLabel", "Caption", false},
        // bases without the interface
        {"Te3CustomLabel", "Caption", false},
        {"Te3CustomUnicodeEdit", "Text", false},
        // fixed false and no interface
        {"Te3_MainMenu", "Caption", false},
        {"Te3_RegNoEdit", "Hint", false},
        {"Te3_RegNoEdit", "Caption", false},
        {"Te3_OpenDialog", "Caption", false},
        {"Te3_SaveDialog", "Hint", false},
        {"Te3_BrowseDirectory", "Caption", false},
        {"Te3MenuItem", "Caption", false},
        {"TDGDataListClient", "Hint", false},
        // the framework's menu item
        {"TMenuItem", "caption", true},
        {"TMenuItem", "HINT", true},
        {"TMenuItem", "Name", false},
        {"TMenuItem", "", false},
        {"TMainMenu", "Caption", false},
    };
    // The streamed class and property name identify which row failed.
    for (const PropertyCase& c : cases) {
        EXPECT_EQ(IsTranslatable(c.ClassName, c.Property), c.Translatable)
            << c.ClassName << "." << c.Property;
    }
}

TEST_F(ControlDescriptorsTest, AncestorsAreRegisteredWithTheirDescendants) {
    // None of these names appear in the property table above. Each one is expected only because a
    // descendant brought it in as an ancestor.
    for (const char* name : {"Te3CustomCheckBox", "TAlignEdit", "Te3MenuForm", "Te3DrawGrid",
                             "TCustomLangDateEdit", "Te3BaseCollection", "TComponent",
                             "TCustomForm", "Te3CustomOpenDialog", "Te3TabSheet"}) {
        EXPECT_NE(ClassRegistry().GetClass(name), nullptr) << name;
    }
    // ClassParent gives the direct parent. Te3_SaveDialog hangs straight under the custom open
    // dialog, not under an open dialog class.
    EXPECT_EQ(ClassRegistry().GetClass("Te3_CheckBox")->ClassParent()->ClassName(), "Te3CheckBox");
    EXPECT_EQ(ClassRegistry().GetClass("Te3_SaveDialog")->ClassParent()->ClassName(),
              "Te3CustomOpenDialog");
    EXPECT_EQ(ClassRegistry().GetClass("Te3_ProgressLabel")->ClassParent()->ClassName(),
              "Te3ProgressLabel");
}

TEST_F(ControlDescriptorsTest, TabControlIsNeverRegistered) {
    // For an unregistered class, IsTranslatable throws rather than answering false.
    for (const char* name : {"Te3CustomTabControl", "Te3TabControl", "Te3_TabControl"}) {
        EXPECT_EQ(ClassRegistry().GetClass(name), nullptr) << name;
        EXPECT_THROW(IsTranslatable(name, "Hint"), EClassNotFound) << name;
    }
    try {
        // Registering a translatable class by name needs that class in the registry first.
        // Otherwise the error names the class.
        RegisterTranslatableClass("Te3_TabControl");
        FAIL() << "no error";
    } catch (const EClassNotFound& e) {
        EXPECT_EQ(e.Message(), "Class Te3_TabControl not found");
    }
}

TEST_F(ControlDescriptorsTest, LookupIgnoresCaseAndAnswersFormsAndFrames) {
    struct Case {
        const char* Name;
        bool IsForm;
        bool IsFrame;
    };
    // The class name is looked up without regard to case. An unknown name answers false for both
    // questions rather than throwing.
    const std::vector<Case> cases = {
        {"Te3_ClientForm", true, false}, {"TE3_CLIENTFORM", true, false},
        {"te3menuform", true, false},    {"Te3_ClientFrame", false, true},
        {"Te3_Panel", false, false},     {"NoSuchClass", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassRegistry().InheritsFromName(c.Name, "TCustomForm"), c.IsForm) << c.Name;
        EXPECT_EQ(ClassRegistry().InheritsFromName(c.Name, "TCustomFrame"), c.IsFrame) << c.Name;
    }
    // ancestry by name compares exactly
    EXPECT_TRUE(ClassRegistry().InheritsFromName("Te3_ComboBox", "Te3CustomComboBox"));
    // Unlike the class name, the ancestor name must match exactly. The upper-case spelling of a
    // true ancestor therefore answers false.
    EXPECT_FALSE(ClassRegistry().InheritsFromName("Te3_ComboBox", "TE3CUSTOMCOMBOBOX"));
    // Te3CustomCComboBox is not an ancestor of Te3_ComboBox, even though both combo boxes are
    // translatable.
    EXPECT_FALSE(ClassRegistry().InheritsFromName("Te3_ComboBox", "Te3CustomCComboBox"));
}

TEST_F(ControlDescriptorsTest, FormDescriptorsAreCreatedWithoutAWindow) {
    // Creating a form from its descriptor must not need a window. The name is given in lower case.
    std::unique_ptr<TComponent> form = ClassRegistry().FindClass("te3_clientform").Create();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->ClassName(), "Te3_ClientForm");
    auto* translatable = dynamic_cast<ITranslatableControl*>(form.get());
    ASSERT_NE(translatable, nullptr);
    // The simple class name of Te3_ClientForm is the class without the underscore.
    EXPECT_EQ(translatable->GetSimpleClassName().ClassName(), "Te3ClientForm");
}

TEST_F(ControlDescriptorsTest, RegisteringTwiceChangesNothing) {
    // A second registration must leave the list, including its order, exactly as it was.
    const std::vector<std::string> before = ClassRegistry().RegisteredNames();
    RegisterControlClasses();
    EXPECT_EQ(ClassRegistry().RegisteredNames(), before);
    // each name once
    std::vector<std::string> sorted = before;
    // Once the names are sorted, any duplicate would sit next to itself, which adjacent_find would
    // report.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST_F(ControlDescriptorsTest, OneInstancePerClassWhateverTheCase) {
    // Each spelling returns the same number, so one instance is kept per class whatever the case.
    const int first = RegisterTranslatableClass("Te3_Edit");
    EXPECT_EQ(RegisterTranslatableClass("TE3_EDIT"), first);
    EXPECT_EQ(RegisterTranslatableClass("te3_edit"), first);
}

TEST(TranslatedRuleTest, RulesOnTheirLists) {
    // Here "n h" is the end of CAPTION, the space and the start of HINT. The part rule accepts it,
    // while the whole-name rule needs a full list entry such as "caption".
    EXPECT_TRUE(MatchesTranslatedRule(TTranslatedRule::PartOfList, "CAPTION HINT", "n h"));
    EXPECT_FALSE(MatchesTranslatedRule(TTranslatedRule::WholeName, "CAPTION HINT", "n h"));
    EXPECT_TRUE(MatchesTranslatedRule(TTranslatedRule::WholeName, "CAPTION HINT", "caption"));
    EXPECT_FALSE(MatchesTranslatedRule(TTranslatedRule::Never, "CAPTION HINT", "Caption"));
}

} // namespace
} // namespace eqir
