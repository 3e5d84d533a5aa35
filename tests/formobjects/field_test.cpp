/*
 * Tests the form-object layer beneath the fees. It covers creating objects from class names after
 * control names are rewritten, and date, combo and label fields converting their values to and
 * from XML in values and full mode. It also covers radio buttons clearing their siblings, entities
 * writing their position among siblings, properties read and written by name, relations keeping
 * their lists of bound fields, and the schema tables of allowed children and bindable controls.
 * Most cases build a small tree with AddNamed, write it with WriteXmlText and read it back with
 * ReadXmlText.
 */
#include "formobjects/field.h"
#include "formobjects/object_factory.h"
#include "formobjects/published_property.h"
#include "formobjects/schema_registry.h"
#include "formobjects/test_objects.h"
#include "multilang/validation_level.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace eqir::test {
namespace {

class FieldTest : public ::testing::Test {
protected:
    // Registers the test classes before each test, so lookups by class name and XML reading can
    // create them.
    void SetUp() override { RegisterFormObjectTestClasses(); }
};

TEST_F(FieldTest, CreateObjectByClassNameRewritesControlNamesAndCreatesOnlyRegisteredClasses) {
    struct Case {
        const char* Asked;
        const char* Looked;  // after the rewrite
        const char* Created; // class made, or nullptr
    };
    // Looked is the result of RewriteControlClassName: some Te3/TE3 names gain an underscore,
    // while others such as Te3TabSheet stay as given. Creation then matches class names without
    // regard to case, so TE3EDIT still makes Te3_Edit and To3field makes To3Field. The other
    // listed names, the empty name and the bare Te3_ all give nullptr.
    const Case cases[] = {
        {"TE3EDIT", "Te3_EDIT", "Te3_Edit"},
        {"Te3Label", "Te3_Label", "Te3_Label"},
        {"TE3_Edit", "TE3_Edit", "Te3_Edit"},
        {"Te3TabSheet", "Te3TabSheet", "Te3TabSheet"},
        {"te3tabsheet", "te3tabsheet", "Te3TabSheet"},
        {"To3field", "To3field", "To3Field"},
        {"TO3COLLECTIONITEM", "TO3COLLECTIONITEM", "To3CollectionItem"},
        {"To3Control", "To3Control", nullptr},
        {"To3ControlPanel", "To3ControlPanel", nullptr},
        {"To3CustomTemplate", "To3CustomTemplate", nullptr},
        {"To3CustomCollection", "To3CustomCollection", nullptr},
        {"To3MenuSeparator", "To3MenuSeparator", nullptr},
        {"To3Nothing", "To3Nothing", nullptr},
        {"", "", nullptr},
        {"TE3", "Te3_", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Asked);
        EXPECT_EQ(RewriteControlClassName(c.Asked), c.Looked);
        std::unique_ptr<TComponent> made = CreateObjectByClassName(c.Asked);
        if (c.Created) {
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(made->ClassName(), c.Created);
        } else {
            EXPECT_EQ(made, nullptr);
        }
    }
    EXPECT_EQ(CreateFormObjectByClassName("TE3EDIT"), nullptr)
        << "a control descriptor is no form object";
}

TEST_F(FieldTest, ThisLibraryRegistersItsClassesInTheirCreationOrder) {
    const std::vector<std::string> names = FormObjectClassNames();
    const std::vector<std::string> ours = {"To3Object",          "To3Field",  "To3Collection",
                                           "To3CollectionPanel", "To3Entity", "To3CollectionItem",
                                           "To3RadioButton"};
    std::vector<std::string> seen;
    // The full registry is filtered down to this library's seven names, so classes registered
    // elsewhere don't disturb the comparison; only their relative order must match.
    for (const std::string& n : names)
        if (std::find(ours.begin(), ours.end(), n) != ours.end())
            seen.push_back(n);
    EXPECT_EQ(seen, ours);
}

// ---- date fields ----

TEST_F(FieldTest, DateFieldsConvertBetweenDisplayAndFileForm) {
    struct Case {
        const char* ControlType;
        const char* Value;    // in the tree
        const char* Written;  // values-mode element text
        const char* ReadBack; // after reading Written
    };
    // Values mode writes date fields as YYYYMMDD and reads them back as DD.MM.YYYY with leading
    // zeros, so 5.3.2024 returns as 05.03.2024. Text that is not a date is written as 18991230 and
    // returns as 30.12.1899, while an empty value becomes an empty element. Control types match in
    // any case, and a non-date control writes its text unchanged.
    const Case cases[] = {
        {"Te3_DateEdit", "05.03.2024", "20240305", "05.03.2024"},
        {"Te3_DateEdit", "29.02.2024", "20240229", "29.02.2024"},
        {"Te3_DateEdit", "5.3.2024", "20240305", "05.03.2024"},
        {"Te3_DateEdit", "not a date", "18991230", "30.12.1899"},
        {"Te3_DateEdit", "", "", ""},
        {"te3_dateedit", "05.03.2024", "20240305", "05.03.2024"}, // any case both ways
        {"TE3_DATEEDIT", "31.12.1999", "19991231", "31.12.1999"},
        {"Te3_Edit", "05.03.2024", "05.03.2024", "05.03.2024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ControlType) + " " + c.Value);
        To3Object form;
        auto* field = AddNamed<To3Field>(form, "d");
        field->SetControlType(c.ControlType);
        field->SetValue(c.Value);
        const std::string written = WriteXmlText(form, true);
        const std::string expected =
            *c.Written ? "<form><d>" + std::string(c.Written) + "</d></form>" : "<form><d/></form>";
        EXPECT_EQ(written, expected);
        // Overwriting the value before the read shows that the read really sets it.
        field->SetValue("stale");
        ReadXmlText(form, written, true);
        EXPECT_EQ(field->GetValue(), c.ReadBack);
        EXPECT_EQ(WriteXmlText(form, true), expected) << "a second round trip changes nothing";
    }
}

TEST_F(FieldTest, DateFieldsReadFileTextsByTheDateRule) {
    struct Case {
        const char* Text;
        const char* Value;
    };
    // Only eight-digit YYYYMMDD text is read as a date. The dashed form and month 13 give
    // 30.12.1899, empty or newline-only text gives an empty value, and year 0001 comes back as
    // 01.01.01.
    const Case cases[] = {{"20240305", "05.03.2024"},
                          {"2024-03-05", "30.12.1899"},
                          {"20241305", "30.12.1899"},
                          {"\n", ""},
                          {"", ""},
                          {"00010101", "01.01.01"} /* "%.2d" of the year */};
    for (const Case& c : cases)
        EXPECT_EQ(DateFieldValueFromFile(c.Text), c.Value) << c.Text;
}

TEST_F(FieldTest, ComboAndLabelFieldsWriteAndReadTheirContentInValuesMode) {
    struct Case {
        const char* ControlType;
        bool WritesContent;
    };
    // In values mode, only Te3_CComboBox and Te3_Label (in any case) write their content as an
    // attribute; Te3_ComboBox and Te3_Edit write only the value.
    const Case cases[] = {
        {"Te3_CComboBox", true}, {"te3_label", true}, {"Te3_ComboBox", false}, {"Te3_Edit", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ControlType);
        To3Object form;
        auto* field = AddNamed<To3Field>(form, "f");
        field->SetControlType(c.ControlType);
        field->SetContent("Germany");
        field->SetValue("DE");
        const std::string written = WriteXmlText(form, true);
        EXPECT_EQ(written, c.WritesContent ? "<form><f content=\"Germany\">DE</f></form>"
                                           : "<form><f>DE</f></form>");
    }
    To3Object form;
    auto* field = AddNamed<To3Field>(form, "f");
    field->SetContent("kept");
    // When reading, a non-empty content attribute is taken for a field of any control type, while
    // an empty one leaves the content as it was.
    ReadXmlText(form, R"(<form><f content="">x</f></form>)", true);
    EXPECT_EQ(field->GetContent(), "kept") << "an empty content attribute changes nothing";
    ReadXmlText(form, R"(<form><f content="new">x</f></form>)", true);
    EXPECT_EQ(field->GetContent(), "new") << "read for every field";
}

TEST_F(FieldTest, FullModeWritesTheCursorAndForCombosTheRefreshFlag) {
    struct Case {
        const char* ControlType;
        bool WritesRefresh;
    };
    // Full mode always writes dbcursor as the eleventh attribute (index 10) and adds
    // refreshonchangeitem as a twelfth only for the two combo box types, matched in any case.
    const Case cases[] = {
        {"Te3_CComboBox", true}, {"te3_combobox", true}, {"Te3_Edit", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ControlType);
        To3Field field;
        field.SetControlType(c.ControlType);
        field.SetDBCursor("ADDRESS");
        field.SetRefreshOnChangeItem(true);
        TXmlElement element("field");
        field.WriteXml(element, false);
        ASSERT_GE(element.Attributes().size(), 11u);
        EXPECT_EQ(element.Attributes()[10].first, "dbcursor");
        EXPECT_EQ(element.GetAttribute("dbcursor"), "ADDRESS");
        EXPECT_EQ(element.Attributes().size(), c.WritesRefresh ? 12u : 11u);
    }
    TTestRoot root;
    // Reading full-mode XML into a root creates one field per element. refreshonchangeitem="TRUE"
    // is read for a Te3_Edit too, and a field without the attribute reads false.
    ReadXmlText(
        root,
        R"(<f><field name="a" controltype="Te3_Edit" dbcursor="T1" refreshonchangeitem="TRUE"/><field name="b"/></f>)",
        false);
    auto* a = dynamic_cast<To3Field*>(root.GetChild(0));
    auto* b = dynamic_cast<To3Field*>(root.GetChild(1));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetDBCursor(), "T1");
    EXPECT_TRUE(a->GetRefreshOnChangeItem()) << "read for every field";
    EXPECT_FALSE(b->GetRefreshOnChangeItem());
}

TEST_F(FieldTest, ListOrDateFollowsTheControlType) {
    struct Case {
        const char* ControlType;
        bool ListOrDate;
    };
    // Both kinds of combo box and the date edit count as list-or-date; any other type, or none,
    // does not.
    const Case cases[] = {{"Te3_CComboBox", true},
                          {"te3_combobox", true},
                          {"Te3_DateEdit", true},
                          {"Te3_Edit", false},
                          {"", false},
                          {"Te3_Memo", false}};
    for (const Case& c : cases) {
        To3Field field;
        field.SetControlType(c.ControlType);
        EXPECT_EQ(field.GetListOrDate(), c.ListOrDate) << c.ControlType;
    }
}

// ---- radio buttons and entities ----

TEST_F(FieldTest, SettingTrueOnARadioButtonClearsItsSiblingRadioButtons) {
    To3Object group;
    auto* one = AddNamed<To3RadioButton>(group, "one");
    auto* two = AddNamed<To3RadioButton>(group, "two");
    auto* three = AddNamed<To3RadioButton>(group, "three");
    auto* field = AddNamed<To3Field>(group, "field");
    // Setting exactly "true" on a radio button sets every sibling radio button to "false", so
    // after two and then three are set, only three stays true. A plain field among the siblings
    // keeps its value.
    two->SetValue("true");
    three->SetValue("true");
    field->SetValue("true");
    EXPECT_EQ(two->GetValue(), "false");
    EXPECT_EQ(three->GetValue(), "true");
    EXPECT_EQ(field->GetValue(), "true") << "only radio buttons are cleared";

    one->SetValue("TRUE");
    EXPECT_EQ(three->GetValue(), "true") << "\"TRUE\" is not the text that clears";
    one->SetValue("true");
    EXPECT_EQ(three->GetValue(), "false");
    EXPECT_EQ(one->GetValue(), "true");

    // A radio button with no parent has no siblings to clear, so it keeps its value.
    To3RadioButton alone;
    alone.SetValue("true");
    EXPECT_EQ(alone.GetValue(), "true");
}

TEST_F(FieldTest, AnEntityWritesItsSequenceAmongEntitiesAndItsIdInValuesMode) {
    To3Object parent;
    AddNamed<To3Field>(parent, "field");
    AddNamed<To3Entity>(parent, "e1");
    AddNamed<To3Entity>(parent, "e2");
    auto* third = AddNamed<To3Entity>(parent, "e3");
    // In values mode an entity writes exactly two attributes. sequence is its 1-based position
    // among entity siblings only, skipping the field before it, so e3 is 3. id is here 4.
    TXmlElement element("e3");
    third->WriteXml(element, true);
    ASSERT_EQ(element.Attributes().size(), 2u);
    EXPECT_EQ(element.Attributes()[0], (std::pair<std::string, std::string>{"sequence", "3"}));
    EXPECT_EQ(element.Attributes()[1], (std::pair<std::string, std::string>{"id", "4"}));

    TXmlElement full("entity");
    third->WriteXml(full, false);
    EXPECT_EQ(full.GetAttribute("sequence"), "") << "full mode writes as the base";

    // Reading in values mode sets the ID from the id attribute when it is an integer: e3 takes 12,
    // while e2's "abc" leaves its ID at 3.
    ReadXmlText(parent, R"(<p><e3 id="12">x</e3><e2 id="abc">y</e2></p>)", true);
    EXPECT_EQ(third->GetID(), 12);
    EXPECT_EQ(parent.FindByName("e2", false)->GetID(), 3)
        << "a text that is no integer leaves the ID";
}

// ---- properties by name ----

class TLevelObject : public To3Object {
public:
    TLevelObject() : To3Object(StaticClass()) {}
    // Registers the class with one enumeration property, Level, whose value names vlGreen,
    // vlYellow and vlRed follow the ordinals 0 to 2. The property is read and written through
    // GetLevel and SetLevel, and the name-based property functions in the test below work through
    // this table.
    static const TClassInfo& StaticClass() {
        static const TClassInfo info(
            "TLevelObject", &To3Object::StaticClass(),
            [](const TClassInfo&) { return std::make_unique<TLevelObject>(); },
            {EnumProperty<TLevelObject, TValidationLevel>("Level", {"vlGreen", "vlYellow", "vlRed"},
                                                          &TLevelObject::GetLevel,
                                                          &TLevelObject::SetLevel)});
        return info;
    }
    TValidationLevel GetLevel() const { return level_; }
    void SetLevel(TValidationLevel level) { level_ = level; }

private:
    // Starts at vlYellow, which the test reads back as the default text.
    TValidationLevel level_ = vlYellow;
};

TEST_F(FieldTest, EnumerationPropertiesReadAsNamesAndAcceptNamesOrNumbers) {
    TLevelObject object;
    struct Case {
        const char* Text;
        int Expected;
    };
    // An enumeration text may be the ordinal or the value name in any case. A shortened name, a
    // negative number or empty text gives the default -7, as do an unknown property and a null
    // object.
    const Case cases[] = {{"2", 2},    {"vlRed", 2}, {"VLRED", 2}, {"0", 0},
                          {"red", -7}, {"-1", -7},   {"", -7}};
    for (const Case& c : cases)
        EXPECT_EQ(PropOrdinalFromTextDef(&object, "Level", c.Text, -7), c.Expected) << c.Text;
    EXPECT_EQ(PropOrdinalFromTextDef(&object, "NoSuch", "2", -7), -7);
    EXPECT_EQ(PropOrdinalFromTextDef(nullptr, "Level", "2", -7), -7);

    // GetPropTextDef writes the value's name into text, or the given default when the property is
    // missing; GetPropertyText finds the property name without regard to case.
    std::string text;
    GetPropTextDef(&object, "Level", "none", text);
    EXPECT_EQ(text, "vlYellow");
    GetPropTextDef(&object, "Missing", "none", text);
    EXPECT_EQ(text, "none");
    EXPECT_EQ(GetPropertyText(&object, "level"), "vlYellow");

    TLevelObject copy;
    object.SetLevel(vlRed);
    copy.CopyProperties(object);
    EXPECT_EQ(copy.GetLevel(), vlRed) << "copied by name";
}

TEST_F(FieldTest, FieldSettersReportTheirChanges) {
    TReportLog log;
    // The field overrides both hooks: SetVariable records each report with the field's name (empty
    // here, since the field is unnamed), and Notify collects the notification codes.
    struct TRecordingField : To3Field {
        TReportLog* Log = nullptr;
        std::vector<int> Codes;
        void SetVariable(std::string_view name, const Variant& value) override {
            Log->push_back({GetName(), std::string(name), VariantToText(value)});
        }
        void Notify(To3Object*, int code) override { Codes.push_back(code); }
    } field;
    field.Log = &log;
    field.SetDBCursor("T");
    field.SetDBCursor("T");
    field.SetDBField("F");
    field.SetAllEvents(false);
    field.SetAllEvents(false);
    field.SetInputMode("num");
    field.SetMandatory(true);
    field.SetMaxLength(10);
    field.SetMask("99");
    field.SetDBRelation("REL");
    // Report names differ from the setters: SetDBCursor reports table, SetDBField field and
    // SetDBRelation relation. A repeated SetDBCursor with the same value is not reported, while
    // the repeated SetAllEvents is.
    const TReportLog expected = {
        {"", "table", "T"},          {"", "field", "F"},       {"", "all_events", "false"},
        {"", "all_events", "false"}, {"", "inputmode", "num"}, {"", "mandatory", "true"},
        {"", "maxlength", "10"},     {"", "mask", "99"},       {"", "relation", "REL"}};
    EXPECT_EQ(log, expected);
    // The cursor and field setters each notify ncDataBinding and the relation setter notifies
    // ncRelation; the unchanged second SetDBCursor notifies nothing.
    EXPECT_EQ(field.Codes, (std::vector<int>{ncDataBinding, ncDataBinding, ncRelation}));
    EXPECT_EQ(field.GetDBCursor(), "") << "a new relation clears the cursor";
}

// A relation object that lists the fields bound to it.
class TTestRelation : public To3Object, public IRelatedFields {
public:
    TTestRelation() : To3Object(StaticClass()) {}
    // Expires references when destroyed; the end of the DBRelation test relies on this when a
    // relation is removed before its field.
    ~TTestRelation() override { ExpireReferences(); }
    static const TClassInfo& StaticClass() {
        static const TClassInfo info(
            "TTestRelation", &To3Object::StaticClass(),
            [](const TClassInfo&) { return std::make_unique<TTestRelation>(); });
        return info;
    }
    void AddRelatedField(const std::string& relationName, To3Field& field) override {
        // Keeps the relation name exactly as the field gave it, case and all, paired with the
        // field.
        Fields.emplace_back(relationName, &field);
    }
    void RemoveRelatedField(To3Field& field) override {
        // Removes every entry for this field, whatever relation name it was stored under.
        std::erase_if(Fields, [&field](const auto& entry) { return entry.second == &field; });
    }
    std::vector<std::pair<std::string, To3Field*>> Fields;
};

TEST_F(FieldTest, DBRelationMovesTheFieldBetweenRelationsAndEitherSideMayGoFirst) {
    TTestRoot root;
    auto* first = AddNamed<TTestRelation>(root, "rel1");
    auto* second = AddNamed<TTestRelation>(root, "rel2");
    auto* field = AddNamed<To3Field>(root, "f");
    // Relations are found by name without regard to case: REL1 binds to rel1, which stores the
    // name as REL1.
    field->SetDBRelation("REL1");
    ASSERT_EQ(first->Fields.size(), 1u);
    EXPECT_EQ(first->Fields[0], (std::pair<std::string, To3Field*>{"REL1", field}));
    // Moving to rel2 removes the field from rel1 before adding it to rel2.
    field->SetDBRelation("rel2");
    EXPECT_TRUE(first->Fields.empty());
    ASSERT_EQ(second->Fields.size(), 1u);

    root.RemoveChild(field); // the field is freed: the relation forgets it
    EXPECT_TRUE(second->Fields.empty());

    auto* other = AddNamed<To3Field>(root, "g");
    other->SetDBRelation("rel1");
    EXPECT_EQ(first->Fields.size(), 1u);
    root.RemoveChild(first); // the relation goes first: the field is not called back into it
    other->SetDBRelation("none");
    EXPECT_EQ(other->GetDBRelation(), "none");
}

// ---- schema registry ----

std::vector<std::string> EntryNames(const std::vector<TSchemaClass>& entries) {
    // Collects the entry names in table order, so a whole table compares as one vector.
    std::vector<std::string> names;
    for (const TSchemaClass& e : entries)
        names.push_back(e.Name);
    return names;
}

TEST_F(FieldTest, SchemaRegistryHoldsTheTablesInOrderWithTheBuiltClassesResolved) {
    // Builds the schema tables before they are read; every check below depends on this call.
    BuildFormObjectSchema();
    const To3ClassType& field = GetClassType(To3Field::StaticClass());
    // Field's bindable controls hold 27 entries, from Te3_Label to Te3_UnicodeEdit, and a name
    // with a registered class resolves to that class.
    ASSERT_EQ(field.BindableControls.size(), 27u);
    EXPECT_EQ(field.BindableControls.front().Name, "Te3_Label");
    EXPECT_EQ(field.BindableControls.back().Name, "Te3_UnicodeEdit");
    ASSERT_NE(field.BindableControls.front().Class, nullptr);
    EXPECT_EQ(field.BindableControls.front().Class->ClassName(), "Te3_Label");

    const To3ClassType& collection = GetClassType(To3Collection::StaticClass());
    EXPECT_EQ(EntryNames(collection.AllowedChildren),
              (std::vector<std::string>{"To3CollectionPanel", "To3CollectionItem"}));
    EXPECT_EQ(collection.AllowedChildren[1].Class, &To3CollectionItem::StaticClass());
    EXPECT_EQ(EntryNames(collection.BindableControls),
              (std::vector<std::string>{"Te3_Collection", "Te3_Panel"}));

    // FindClassType matches names without regard to case. The page's eighth allowed child is the
    // separator named "-", which resolves to To3MenuSeparator.
    const To3ClassType* page = FindClassType("to3page");
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->AllowedChildren.size(), 12u);
    EXPECT_EQ(page->AllowedChildren[7].Name, "-");
    EXPECT_EQ(page->AllowedChildren[7].Class, &To3MenuSeparator::StaticClass());
    EXPECT_EQ(EntryNames(FindClassType("To3StatesPanel")->AllowedChildren),
              (std::vector<std::string>{"To3Entity", "To3Field", "To3RadioButton", "To3Combobox"}));
    EXPECT_EQ(FindClassType("To3Entity")->BindableControls.back().Name, "Te3TabSheet");

    // AddAllowedChild skips a name that is already present, so the first entry's nullptr class is
    // kept rather than the later one.
    To3ClassType scratch;
    scratch.AddAllowedChild("To3Field", nullptr);
    scratch.AddAllowedChild("To3Field", &To3Field::StaticClass());
    ASSERT_EQ(scratch.AllowedChildren.size(), 1u) << "an entry already present is not added again";
    EXPECT_EQ(scratch.AllowedChildren[0].Class, nullptr);

    // A class absent from the tables still gets an entry under its name, with no allowed children.
    const To3ClassType& unlisted = GetClassType(TTestRoot::StaticClass());
    EXPECT_EQ(unlisted.ClassName, "TTestRoot");
    EXPECT_TRUE(unlisted.AllowedChildren.empty());

    // Each control binding lists its property mappings as Name=Property lines; the combo box maps
    // Text to Content and Code to Value.
    const auto& bindings = ControlPropertyBindings();
    auto combo =
        std::find_if(bindings.begin(), bindings.end(), [](const TControlPropertyBinding& b) {
            return b.ControlClass == "Te3_CComboBox";
        });
    ASSERT_NE(combo, bindings.end());
    EXPECT_EQ(combo->Lines, (std::vector<std::string>{"Text=Content", "Code=Value"}));
    // There are seven content properties, the sixth being FileExtension, and four properties
    // passed on to fields, in the order shown.
    EXPECT_EQ(ContentProperties().size(), 7u);
    EXPECT_EQ(ContentProperties()[5].PropertyName, "FileExtension");
    EXPECT_EQ(FieldPassProperties(),
              (std::vector<std::string>{"Mask", "InputMode", "AllEvents", "MaxLength"}));
}

} // namespace
} // namespace eqir::test
