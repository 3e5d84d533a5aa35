/*
 * Tests for the form-object classes: page order and visibility, true-text parsing, validation
 * levels, notes and their date property, combo boxes bound to collections, relations, grid
 * columns, subsets, and creation by class name. Each test builds its objects under the fixture's
 * root with AddNamed, then reads or writes XML through ReadXmlText and WriteXmlText. In
 * ReadXmlText the last argument is the values-only flag: with true, full-mode attributes such as
 * "pageindex" are skipped. Several tests free an object with FreeObject and then check that notify
 * handlers, bound-combo lists and subset links no longer refer to it.
 */
#include "formobjects/note.h"
#include "formobjects/page.h"
#include "formobjects/panels.h"
#include "formobjects/published_property.h"
#include "formobjects/validation.h"

#include "platform/exception.h"
#include "test_objects.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

using test::AddNamed;
using test::ReadXmlText;
using test::TTestRoot;
using test::WriteXmlText;

// gtest creates a new fixture object for every test, so each test gets an empty TTestRoot, and
// SetUp registers the test classes before the test body runs.
class PagePanelTest : public ::testing::Test {
protected:
    void SetUp() override { test::RegisterFormObjectTestClasses(); }
    TTestRoot root;
};

// Of the four children, B is hidden and "other" is a plain To3Object rather than a page, so only A
// and C count.
TEST_F(PagePanelTest, VisiblePageCountCountsVisiblePagesOnly) {
    auto* pages = AddNamed<To3Pages>(root, "pages");
    AddNamed<To3Page>(*pages, "A");
    AddNamed<To3Page>(*pages, "B")->SetVisible(false);
    AddNamed<To3Page>(*pages, "C");
    AddNamed<To3Object>(*pages, "other");
    EXPECT_EQ(VisiblePageCount(*pages), 2);
}

// The table expects only "true" in any letter case, or exactly "1", to count as true. A leading
// blank, a repeated digit, a longer word, "yes" and the empty string are all false.
TEST_F(PagePanelTest, IsTrueTextTable) {
    struct Case {
        const char* Text;
        bool True;
    };
    const Case cases[] = {{"true", true}, {"True", true},  {"TRUE", true}, {"1", true},
                          {"yes", false}, {"0", false},    {" 1", false},  {"", false},
                          {"11", false},  {"truee", false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsTrueText(c.Text), c.True) << '"' << c.Text << '"';
}

// A page starts with index -1, is visible, and takes its resource name from its own name. After
// the indexes are set to 2 for A and 1 for B, the children sort as B, A, and the non-page "other"
// stays last.
TEST_F(PagePanelTest, PagesSortByPageIndexAndNameTheirResource) {
    auto* pages = AddNamed<To3Pages>(root, "pages");
    auto* a = AddNamed<To3Page>(*pages, "A");
    auto* other = AddNamed<To3Object>(*pages, "other");
    auto* b = AddNamed<To3Page>(*pages, "B");
    EXPECT_EQ(a->GetPageIndex(), -1);
    EXPECT_TRUE(a->GetVisible());
    EXPECT_EQ(b->GetResourceName(), "B");
    a->SetPageIndex(2);
    b->SetPageIndex(1);
    ASSERT_EQ(pages->GetChildCount(), 3);
    EXPECT_EQ(pages->GetChild(0), b);
    EXPECT_EQ(pages->GetChild(1), a);
    EXPECT_EQ(pages->GetChild(2), other);

    // "pageindex" is read in full mode only, and stored without sorting.
    ReadXmlText(*a, R"(<page name="A" pageindex="7" resourcename="R"/>)", true);
    // Values-only mode skips "pageindex", so the 7 in the XML is ignored and the index stays 2.
    EXPECT_EQ(a->GetPageIndex(), 2);
    // Full mode does apply "pageindex".
    ReadXmlText(*a, R"(<page name="A" pageindex="0" resourcename="R"/>)", false);
    EXPECT_EQ(a->GetPageIndex(), 0);
    EXPECT_EQ(a->GetResourceName(), "R");
    EXPECT_EQ(pages->GetChild(1), a);
    // The full-mode write carries the index that the read set.
    EXPECT_NE(WriteXmlText(*a, true).find(R"(pageindex="0")"), std::string::npos);
}

// Unlike pages, forms start hidden. "resourcename" is read even in values-only mode, and the
// written XML carries the value that was read.
TEST_F(PagePanelTest, FormsStartHiddenAndReadTheirResourceInBothModes) {
    auto* form = AddNamed<To3Form>(*AddNamed<To3Forms>(root, "forms"), "F");
    EXPECT_FALSE(form->GetVisible());
    EXPECT_EQ(form->GetResourceName(), "F");
    ReadXmlText(*form, R"(<F resourcename="X"/>)", true);
    EXPECT_EQ(form->GetResourceName(), "X");
    EXPECT_NE(WriteXmlText(*form, true).find(R"(resourcename="X")"), std::string::npos);
}

// A level can be given by its enum name in any letter case or by its number, where "1" is yellow
// and "2" is red. Unknown names, the empty string, and the numbers 3 and -1 all fall back to
// vlGreen. Every other attribute is read the same way in both modes.
TEST_F(PagePanelTest, ValidationLevelByNameOrNumber) {
    struct Case {
        const char* Level;
        TValidationLevel Expected;
    };
    const Case cases[] = {{"2", vlRed},    {"vlRed", vlRed}, {"VLYELLOW", vlYellow},
                          {"1", vlYellow}, {"red", vlGreen}, {"", vlGreen},
                          {"3", vlGreen},  {"-1", vlGreen}};
    for (const auto& c : cases) {
        for (bool valuesOnly : {false, true}) {
            To3Validation validation;
            ReadXmlText(validation,
                        std::string("<v level=\"") + c.Level +
                            "\" message=\"M\" pagename=\"P\" validationid=\"7\" "
                            "gui-validation=\"true\"/>",
                        valuesOnly);
            EXPECT_EQ(validation.GetLevel(), c.Expected) << c.Level;
            EXPECT_EQ(validation.GetMessage(), "M");
            EXPECT_EQ(validation.GetPageName(), "P");
            EXPECT_EQ(validation.GetValidationId(), "7");
            EXPECT_TRUE(validation.GetGUIValidation());
        }
    }
    // A fresh validation has the value "false" and the level vlGreen. A write gives the level by
    // its enum name, not its number, and gives gui-validation as "false".
    To3Validation validation;
    EXPECT_EQ(validation.GetValue(), "false");
    EXPECT_EQ(validation.GetLevel(), vlGreen);
    validation.SetLevel(vlRed);
    const std::string xml = WriteXmlText(validation, true, "v");
    EXPECT_NE(xml.find(R"(level="vlRed")"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(gui-validation="false")"), std::string::npos) << xml;
}

// The validation sits under a page, not under the list, yet freeing it sends the validations list
// exactly one notification, with code 4.
TEST_F(PagePanelTest, FreedValidationTellsItsList) {
    auto* validations = AddNamed<To3Validations>(root, "validations");
    auto* validation = AddNamed<To3Validation>(*AddNamed<To3Object>(root, "page"), "v1");
    std::vector<std::pair<To3Object*, int>> told;
    validations->SetNotifyHandler(
        [&](To3Object* object, int code) { told.emplace_back(object, code); });
    To3Object::FreeObject(validation);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, validations);
    EXPECT_EQ(told[0].second, 4);
}

// Elements are matched by name in any letter case ("NOTE" counts), and each one appends a note
// after the existing child: 1 + 3 = 4 children, with the first note read at index 1. An empty
// notedate does not stop the read, because S3 still arrives.
TEST_F(PagePanelTest, NotesAppendOneNotePerElement) {
    auto* notes = AddNamed<To3Notes>(root, "notes");
    AddNamed<To3Note>(*notes, "note");
    ReadXmlText(*notes,
                R"(<notes><note subject="S1" author="A1" notetext="T1" notedate="20240229"/>)"
                R"(<NOTE subject="S2"/><note subject="S3" notedate=""/></notes>)",
                true);
    ASSERT_EQ(notes->GetChildCount(), 4);
    auto* first = dynamic_cast<To3Note*>(notes->GetChild(1));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetName(), "note");
    EXPECT_EQ(first->GetSubject(), "S1");
    EXPECT_EQ(first->GetAuthor(), "A1");
    EXPECT_EQ(first->GetNoteText(), "T1");
    // The eight-digit notedate text becomes the date value that EncodeDate gives for the same
    // year, month and day. A write turns it back into the same eight digits.
    EXPECT_EQ(first->GetNoteDate(), EncodeDate(2024, 2, 29));
    EXPECT_EQ(dynamic_cast<To3Note*>(notes->GetChild(3))->GetSubject(), "S3");
    EXPECT_NE(WriteXmlText(*first, true).find(R"(notedate="20240229")"), std::string::npos);
}

// Looking up "notedate" in lower case finds the published property "NoteDate" of kind Float. The
// property is set from decimal day-number text, AsString gives that same text back, and the
// written attribute is always an eight-digit calendar date.
TEST_F(PagePanelTest, NoteDateIsAPublishedDatePropertyThatCopiesAndWrites) {
    To3Note note;
    const TPropertyInfo* prop = FindPublishedProperty(&note, "notedate");
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->Name, "NoteDate");
    EXPECT_EQ(prop->Kind, TPropertyKind::Float);
    const struct {
        const char* set;
        double date;
        // The third case, 0, shows the calendar date that day zero maps to. The second case shows
        // that the .75 fraction does not reach the eight-digit attribute.
        const char* xml; // the "notedate" attribute written
    } cases[] = {
        {"45351", 45351, "20240229"},
        {"45352.75", 45352.75, "20240301"},
        {"0", 0, "18991230"},
    };
    for (const auto& c : cases) {
        prop->Set(note, c.set);
        EXPECT_EQ(note.GetNoteDate(), c.date) << c.set;
        EXPECT_EQ(note.ReadPublishedProperty("NoteDate")->AsString(), c.set) << c.set;
        EXPECT_NE(WriteXmlText(note, true).find(std::string("notedate=\"") + c.xml + "\""),
                  std::string::npos)
            << c.set;
        // Copying an object's properties carries the date with the other three.
        To3Note copy;
        // The subject changes on every pass, so the equality check below proves that
        // CopyProperties took the current value rather than one left from an earlier pass.
        note.SetSubject(std::string("subject ") + c.set);
        copy.CopyProperties(note);
        EXPECT_EQ(copy.GetNoteDate(), c.date) << c.set;
        EXPECT_EQ(copy.GetSubject(), note.GetSubject()) << c.set;
    }
    // Text that is not a number throws EConvertError instead of leaving the old date in place.
    EXPECT_THROW(prop->Set(note, "tomorrow"), EConvertError);
}

// An impossible day, month 13, a short value and non-digits each abort the whole ReadXmlText with
// EConvertError. A fresh To3Notes is used on every pass, so no partial load carries over.
TEST_F(PagePanelTest, BadNoteDateStopsTheLoad) {
    for (const char* date : {"20230230", "20231301", "2023", "abcdefgh"}) {
        To3Notes notes;
        EXPECT_THROW(ReadXmlText(notes,
                                 std::string("<notes><note notedate=\"") + date + "\"/></notes>",
                                 true),
                     EConvertError)
            << date;
    }
}

// Two combos with the same name get the suffixes "0" and "1" in creation order, and each registers
// in the collection's bound-combo list under name plus suffix. Setting the collection name empties
// a DB cursor set earlier. The items gather entity contents in tree order, including e3 inside the
// nested collection panel.
TEST_F(PagePanelTest, CombosRegisterWithSuffixesAndListNestedEntities) {
    auto* list = AddNamed<To3Collection>(root, "list");
    AddNamed<To3Entity>(*list, "e1")->SetContent("E1");
    AddNamed<To3Entity>(*list, "e2")->SetContent("E2");
    AddNamed<To3Entity>(*AddNamed<To3CollectionPanel>(*list, "inner"), "e3")->SetContent("E3");
    auto* first = AddNamed<To3Combobox>(root, "cb");
    auto* second = AddNamed<To3Combobox>(root, "cb");
    first->SetDBCursor("cursor");
    first->SetCollectionName("list");
    second->SetCollectionName("list");
    EXPECT_EQ(first->GetSuffix(), "0");
    EXPECT_EQ(second->GetSuffix(), "1");
    EXPECT_EQ(first->GetDBCursor(), "");
    EXPECT_EQ(first->GetRegisteredIn(), list);
    EXPECT_EQ(first->GetItems().ToVector(), (std::vector<std::string>{"E1", "E2", "E3"}));
    ASSERT_EQ(list->GetBoundCombos().size(), 2u);
    EXPECT_EQ(list->GetBoundCombos()[0].first, "cb0");
    EXPECT_EQ(list->GetBoundCombos()[1].first, "cb1");

    // A name of no collection keeps the collection; freeing a combo removes its entry.
    AddNamed<To3Object>(root, "plain");
    // "plain" exists but is not a collection, so the second combo stays bound to list.
    second->SetCollectionName("plain");
    EXPECT_EQ(second->GetCollection(), list);
    // Freeing the first combo removes "cb0" and keeps "cb1".
    To3Object::FreeObject(first);
    ASSERT_EQ(list->GetBoundCombos().size(), 1u);
    EXPECT_EQ(list->GetBoundCombos()[0].first, "cb1");
}

// "collectionname" is read in values-only mode and written in full mode, and binding fills the
// items from the collection right away.
TEST_F(PagePanelTest, ComboReadsItsCollectionInBothModes) {
    auto* list = AddNamed<To3Collection>(root, "list");
    AddNamed<To3Entity>(*list, "e1")->SetContent("E1");
    auto* combo = AddNamed<To3Combobox>(root, "cb");
    ReadXmlText(*combo, R"(<cb collectionname="list"/>)", true);
    EXPECT_EQ(combo->GetCollection(), list);
    EXPECT_EQ(combo->GetItems().Count(), 1);
    EXPECT_NE(WriteXmlText(*combo, false).find(R"(collectionname="list")"), std::string::npos);
}

// CreateWithKind sets the kind (3 here). The three codes start as "nil" and the table starts
// empty.
TEST_F(PagePanelTest, RelationKeepsItsBoundFields) {
    auto* relation = To3DBRelation::CreateWithKind(root, 3);
    relation->SetName("rel");
    EXPECT_EQ(relation->GetKind(), 3);
    EXPECT_EQ(relation->GetCode1(), "nil");
    EXPECT_EQ(relation->GetCode2(), "nil");
    EXPECT_EQ(relation->GetCode3(), "nil");
    EXPECT_EQ(relation->GetTable(), "");
    auto* field = AddNamed<To3Field>(root, "f");
    // "REL" finds the relation named "rel", so the lookup ignores letter case. The field is stored
    // as the second element of the pair, and freeing the field empties the list.
    field->SetDBRelation("REL");
    ASSERT_EQ(relation->GetRelatedCombobexes().size(), 1u);
    EXPECT_EQ(relation->GetRelatedCombobexes()[0].second, field);
    To3Object::FreeObject(field);
    EXPECT_TRUE(relation->GetRelatedCombobexes().empty());
    // Creation by class name gives kind 0 with the same "nil" codes.
    auto made = CreateFormObjectByClassName("To3DBRelation");
    EXPECT_EQ(static_cast<To3DBRelation&>(*made).GetCode3(), "nil");
    EXPECT_EQ(static_cast<To3DBRelation&>(*made).GetKind(), 0);
}

// Renaming a column empties its control name. Its instance class is To3Field's class, not a class
// of its own.
TEST_F(PagePanelTest, GridColumnRenameClearsControlName) {
    To3GridColumn column;
    column.SetControlName("ctl");
    column.SetName("col");
    EXPECT_EQ(column.GetControlName(), "");
    EXPECT_EQ(&column.GetInstanceClass(), &To3Field::StaticClass());
}

// Binding the subset to "list" with element name "item_entity" gives both the collection and the
// entity named "item" a link. The link forwards each (object, code) call to the subset's notify
// handler.
TEST_F(PagePanelTest, SubSetLinksGoQuietWhenTheSubSetIsFreed) {
    auto* list = AddNamed<To3Collection>(root, "list");
    auto* item = AddNamed<To3Entity>(*list, "item");
    auto* subset = AddNamed<To3SubSet>(root, "subset");
    std::vector<int> told;
    subset->SetNotifyHandler([&](To3Object*, int code) { told.push_back(code); });
    subset->SetCollectionName("list");
    subset->SetElementName("item_entity");
    EXPECT_EQ(subset->GetCollection(), list);
    ASSERT_TRUE(list->GetSubSetLink());
    ASSERT_TRUE(item->GetSubSetLink());
    list->GetSubSetLink()(list, 1);
    item->GetSubSetLink()(item, 4);
    EXPECT_EQ(told, (std::vector<int>{1, 4}));
    // The link stays callable after the subset is freed, but it no longer forwards, so told keeps
    // its two codes.
    To3Object::FreeObject(subset);
    list->GetSubSetLink()(list, 1); // must not reach the freed subset
    EXPECT_EQ(told.size(), 2u);
}

// Each listed name must create an object whose ClassName equals that name, so every class is
// registered under its own name.
TEST_F(PagePanelTest, ClassesAreCreatableByName) {
    for (const char* name :
         {"To3Page", "To3CountryPanel", "To3Form", "To3Forms", "To3Pages", "To3Notes", "To3Note",
          "To3GridColumn", "To3GridCollection", "To3Row", "To3Validation", "To3Validations",
          "To3Combobox", "To3DBRelation", "To3SubSet"}) {
        auto object = CreateFormObjectByClassName(name);
        ASSERT_NE(object, nullptr) << name;
        EXPECT_EQ(object->ClassName(), name);
    }
}

} // namespace
} // namespace eqir
