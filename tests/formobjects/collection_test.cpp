/*
 * Exercises collections of form objects, which keep templates in a list of their own beside the
 * ordinary children. Values-mode XML reading clones a template into a new item for each element
 * named like it, and full-mode reading and writing carry the templates ahead of the items. The
 * tests also cover name lookups through templates and the current item, and how the current item
 * is cleared when its object is removed or freed. They check what hiding a collection or a
 * template frees, the reports sent as items come and go, and the stream form. Each test builds its
 * own tree, usually through Applicants.
 */
#include "formobjects/collection.h"
#include "formobjects/test_objects.h"
#include "platform/value_stream.h"

#include <gtest/gtest.h>

namespace eqir::test {
namespace {

class CollectionTest : public ::testing::Test {
protected:
    // Runs before every test, so the test classes are registered before any tree is built or any
    // XML is read.
    void SetUp() override { RegisterFormObjectTestClasses(); }
};

// A collection of applicants whose template holds a street field.
struct Applicants {
    // Owns the whole tree, so the raw pointers below point into it and stay valid only while this
    // object lives.
    TTestRoot Root;
    To3Collection* Collection;
    To3CollectionItem* Template;

    // Builds root, then the applicants collection, then the applicant template, then its street
    // field. Because the template is added to a collection, it goes into the template list rather
    // than among the children, as the first test checks.
    Applicants() {
        Collection = AddNamed<To3Collection>(Root, "applicants");
        Template = AddNamed<To3CollectionItem>(*Collection, "applicant");
        AddNamed<To3Field>(*Template, "street");
    }
};

// GetChildCount and GetChild cover only the ordinary children, so templates never show up in this
// list.
std::vector<std::string> ChildNames(const To3Object& parent) {
    std::vector<std::string> names;
    for (int i = 0; i < parent.GetChildCount(); ++i)
        names.push_back(parent.GetChild(i)->GetName());
    return names;
}

TEST_F(CollectionTest, TemplatesStayBesideTheChildren) {
    Applicants a;
    EXPECT_EQ(a.Collection->GetChildCount(), 0);
    ASSERT_EQ(a.Collection->GetTemplateCount(), 1);
    EXPECT_EQ(a.Collection->GetTemplate(0), a.Template);
    EXPECT_EQ(a.Template->GetParent(), a.Collection);
    // Index -1 marks an object that has a parent but sits outside that parent's children list.
    EXPECT_EQ(a.Template->GetIndex(), -1) << "a template is not among the children";
    EXPECT_EQ(a.Collection->GetNextChildID(), 0) << "a template takes no ID";
    // TemplateNames gives one template name per line, each line ended by CR LF, and it is built
    // from the current names, so a rename shows at once.
    EXPECT_EQ(GetPropertyText(a.Collection, "TemplateNames"), "applicant\r\n");
    a.Template->SetName("person");
    EXPECT_EQ(a.Collection->GetTemplateNames().Text(), "person\r\n") << "the list follows a rename";
}

TEST_F(CollectionTest, ATemplateMovesBetweenCollectionsAndRemovingItHandsItBack) {
    Applicants a;
    auto* other = AddNamed<To3Collection>(a.Root, "other");
    // SetParent takes the template out of the first collection's template list and puts it into
    // the other's, so each template belongs to exactly one collection.
    a.Template->SetParent(other);
    EXPECT_EQ(a.Collection->GetTemplateCount(), 0);
    ASSERT_EQ(other->GetTemplateCount(), 1);
    EXPECT_EQ(a.Template->GetParent(), other);
    other->AddChild(a.Template); // already there: it stays the only one
    EXPECT_EQ(other->GetTemplateCount(), 1);
    // RemoveChild hands ownership back to the caller as a unique_ptr and clears the template's
    // parent.
    std::unique_ptr<To3Object> back = other->RemoveChild(a.Template);
    EXPECT_EQ(back.get(), a.Template);
    EXPECT_EQ(a.Template->GetParent(), nullptr);
    EXPECT_EQ(other->GetTemplateCount(), 0);
}

TEST_F(CollectionTest, ValuesReadingMakesOneItemPerElementNamedLikeATemplate) {
    Applicants a;
    // The true argument selects values-mode reading. The middle element carries the template name
    // plus _entity and still yields an item named applicant.
    ReadXmlText(a.Root, R"(<r><applicants>
        <applicant><street>One Road</street></applicant>
        <applicant_entity><street>Two Road</street></applicant_entity>
        <applicant><street>Three Road</street></applicant>
      </applicants></r>)",
                true);
    ASSERT_EQ(a.Collection->GetChildCount(), 3);
    const char* streets[] = {"One Road", "Two Road", "Three Road"};
    for (int i = 0; i < 3; ++i) {
        To3Object* item = a.Collection->GetChild(i);
        SCOPED_TRACE(i);
        // Items are made of the instance class, To3Entity, not of the template's class. They take
        // IDs 1, 2 and 3 in element order. Each item is its own item root, while GetRoot still
        // reaches the test root.
        EXPECT_EQ(item->ClassName(), "To3Entity");
        EXPECT_EQ(item->GetName(), "applicant");
        EXPECT_EQ(item->GetID(), i + 1);
        EXPECT_EQ(item->GetItemRoot(), item);
        EXPECT_EQ(item->GetRoot(), &a.Root);
        ASSERT_EQ(item->GetChildCount(), 1);
        EXPECT_EQ(item->GetChild(0)->GetValue(), streets[i]);
        EXPECT_EQ(item->GetChild(0)->GetItemRoot(), item);
    }
    // Every item holds its own copy of the street field, so reading values into the items leaves
    // the template's field empty.
    EXPECT_EQ(a.Template->GetChild(0)->GetValue(), "") << "the template itself is untouched";
}

TEST_F(CollectionTest, ElementsNamedLikeNoTemplateFillExistingObjects) {
    Applicants a;
    To3Object* note = AddNamed(*a.Collection, "note");
    ReadXmlText(a.Root,
                "<r><applicants><note>first</note><note>second</note><Applicant>x</Applicant></"
                "applicants></r>",
                true);
    // Both note elements fill the one existing note child, so the later value wins. Template names
    // are matched with case, so Applicant makes no item.
    EXPECT_EQ(a.Collection->GetChildCount(), 1)
        << "no template named note; Applicant differs in case";
    EXPECT_EQ(note->GetValue(), "second");

    To3Collection bare; // without templates every element fills by name
    To3Object* only = AddNamed(bare, "applicant");
    // With no templates, both elements fill the single applicant child in turn, leaving the value
    // 2.
    ReadXmlText(bare, "<c><applicant>1</applicant><applicant>2</applicant></c>", true);
    EXPECT_EQ(bare.GetChildCount(), 1);
    EXPECT_EQ(only->GetValue(), "2");
}

TEST_F(CollectionTest, FindByNameSearchesTemplatesOnlyWhenAskedButAlwaysTheCurrentItem) {
    Applicants a;
    // Cloning the template with the collection as parent makes a new item that holds its own
    // street field.
    To3Object* item = a.Template->Clone(a.Collection, nullptr);
    To3Object* itemStreet = item->GetChild(0);
    To3Object* templateStreet = a.Template->GetChild(0);
    // Passing true searches the templates before the children, so the template's field is found
    // even though an item also has one.
    EXPECT_EQ(a.Collection->FindByName("street", true), templateStreet) << "templates first";
    a.Collection->SetCurrentItem(nullptr);
    EXPECT_EQ(a.Collection->FindByName("street", false), itemStreet) << "through the children";
    AddNamed(*a.Collection, "x");
    To3Object* currentX = AddNamed(*item, "x");
    // With no current item, another x is found before the one inside the item.
    EXPECT_NE(a.Collection->FindByName("x", false), currentX);
    a.Collection->SetCurrentItem(item);
    // Once the item is current, it is searched before the collection's direct children.
    EXPECT_EQ(a.Collection->FindByName("x", false), currentX)
        << "the current item before the children";

    std::vector<To3Object*> all;
    a.Collection->FindAllByName("street", true, &all);
    // FindAllByName lists template matches ahead of child matches when templates are included, and
    // leaves them out otherwise.
    EXPECT_EQ(all, (std::vector<To3Object*>{templateStreet, itemStreet}));
    all.clear();
    a.Collection->FindAllByName("street", false, &all);
    EXPECT_EQ(all, (std::vector<To3Object*>{itemStreet}));

    itemStreet->SetControlName("edStreet");
    templateStreet->SetControlName("edStreet");
    // The control name is matched without regard to case, and the current item's field is found
    // before the template's field.
    EXPECT_EQ(a.Root.FindByControlName("EDSTREET"), itemStreet) << "the current item first";
}

TEST_F(CollectionTest, FullModeWritesTemplatesFirstAndValuesModeLeavesThemOut) {
    Applicants a;
    a.Template->SetImageName("person.png");
    a.Template->SetShortCut("Ctrl+A");
    a.Template->Clone(a.Collection, nullptr)->GetChild(0)->SetValue("Road");

    TXmlElement full("collection");
    // False selects full mode. Templates are written first as collectionitem elements carrying
    // multiple, imagename and ShortCut, and the items follow as entity elements.
    a.Collection->WriteXml(full, false);
    const auto elements = full.ChildElements();
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0]->Name(), "collectionitem");
    EXPECT_EQ(elements[0]->GetAttribute("multiple"), "true");
    EXPECT_EQ(elements[0]->GetAttribute("imagename"), "person.png");
    EXPECT_EQ(elements[0]->GetAttribute("ShortCut"), "Ctrl+A");
    EXPECT_EQ(elements[1]->Name(), "entity");
    EXPECT_EQ(full.GetAttribute("name"), "applicants");

    // Values mode leaves the template out. It writes each item under the template name with its
    // sequence and id attributes.
    EXPECT_EQ(WriteXmlText(*a.Collection, true, "applicants"),
              "<applicants><applicant sequence=\"1\" "
              "id=\"1\"><street>Road</street></applicant></applicants>");
}

TEST_F(CollectionTest, FullModeReadingPutsTemplatesBackAndMultipleDefaultsToFalse) {
    // A newly built template is multiple, yet full-mode reading sets multiple to false when the
    // attribute is absent.
    EXPECT_TRUE(To3CollectionItem().GetMultiple()) << "a new template is multiple";
    TTestRoot root;
    ReadXmlText(root, R"(<r><collection name="applicants">
        <collectionitem name="applicant" imagename="p.png" ShortCut="F2"><field name="street"/></collectionitem>
        <collectionitem name="other" multiple="true"/>
        <entity name="applicant" id="4"><field name="street" value="Road"/></entity>
      </collection></r>)",
                false);
    auto* collection = dynamic_cast<To3Collection*>(root.GetChild(0));
    ASSERT_NE(collection, nullptr);
    ASSERT_EQ(collection->GetTemplateCount(), 2);
    auto* first = dynamic_cast<To3CollectionItem*>(collection->GetTemplate(0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetName(), "applicant");
    EXPECT_FALSE(first->GetMultiple()) << "read without the attribute";
    EXPECT_EQ(first->GetImageName(), "p.png");
    EXPECT_EQ(first->GetShortCut(), "F2");
    EXPECT_EQ(first->GetChildCount(), 1);
    EXPECT_TRUE(dynamic_cast<To3CollectionItem*>(collection->GetTemplate(1))->GetMultiple());
    EXPECT_EQ(ChildNames(*collection), (std::vector<std::string>{"applicant"}));
    // The entity was read with id 4, so the next child ID becomes 5.
    EXPECT_EQ(collection->GetNextChildID(), 5);

    // Writing, reading the result back and writing again must give the same text, so full mode
    // loses nothing in a round trip.
    const std::string written = WriteXmlText(root, false);
    TTestRoot again;
    ReadXmlText(again, written, false);
    EXPECT_EQ(WriteXmlText(again, false), written);
}

TEST_F(CollectionTest, RemovingTheCurrentItemClearsItUpTheChain) {
    TTestRoot root;
    auto* outer = AddNamed<To3Collection>(root, "outer");
    auto* inner = AddNamed<To3CollectionPanel>(*outer, "inner");
    To3Object* item = AddNamed<To3Entity>(*inner, "item");
    To3Object* elsewhere = AddNamed<To3Entity>(*outer, "elsewhere");
    // The outer collection's current item is an object elsewhere, so setting the inner one's
    // current item leaves the outer one as it was.
    outer->SetCurrentItem(elsewhere);
    inner->SetCurrentItem(item);
    EXPECT_EQ(outer->GetCurrentItem(), elsewhere) << "the outer one had another current item";
    outer->SetCurrentItem(item);
    To3Object* second = AddNamed<To3Entity>(*inner, "second");
    // Now that both point at the same item, changing the inner current item moves the outer one
    // with it.
    inner->SetCurrentItem(second);
    EXPECT_EQ(outer->GetCurrentItem(), second) << "shared current items move together";

    inner->RemoveChild(second);
    EXPECT_EQ(inner->GetCurrentItem(), nullptr);
    EXPECT_EQ(outer->GetCurrentItem(), nullptr);

    inner->SetCurrentItem(item);
    EXPECT_EQ(outer->GetCurrentItem(), item);
    // Removing the inner panel frees it along with its items, and the outer reference to one of
    // those items is cleared rather than left dangling.
    outer->RemoveChild(inner); // frees the inner collection and its items another way
    EXPECT_EQ(outer->GetCurrentItem(), nullptr) << "a reference never outlives its object";
}

TEST_F(CollectionTest, HidingACollectionFreesItsEntityItemsButKeepsTemplates) {
    Applicants a;
    a.Template->Clone(a.Collection, nullptr);
    To3Object* current = a.Template->Clone(a.Collection, nullptr);
    AddNamed(*a.Collection, "plain");
    a.Collection->SetCurrentItem(current);
    // Hiding the collection frees both cloned entities, including the current one, and clears the
    // current item. The plain child and the template stay.
    a.Collection->SetVisible(false);
    EXPECT_EQ(ChildNames(*a.Collection), (std::vector<std::string>{"plain"}));
    EXPECT_EQ(a.Collection->GetCurrentItem(), nullptr);
    EXPECT_EQ(a.Collection->GetTemplateCount(), 1);
}

TEST_F(CollectionTest, HidingATemplateFreesTheItemsMadeFromIt) {
    Applicants a;
    a.Template->Clone(a.Collection, nullptr);
    To3Object* entityNamed = a.Template->Clone(a.Collection, nullptr);
    entityNamed->SetName("applicant_entity");
    AddNamed<To3Entity>(*a.Collection, "other");
    AddNamed<To3Field>(*a.Collection, "applicant"); // not of the instance class
    a.Collection->SetCurrentItem(entityNamed);

    // Hiding the template frees the collection's children of its instance class whose name is the
    // template name, or that name plus _entity. The To3Entity named other and the field named
    // applicant remain.
    a.Template->SetVisible(false);
    EXPECT_EQ(ChildNames(*a.Collection), (std::vector<std::string>{"other", "applicant"}));
    EXPECT_EQ(a.Collection->GetCurrentItem(), nullptr);

    To3Collection empty; // a template without children removes nothing
    auto* bare = AddNamed<To3CollectionItem>(empty, "t");
    bare->Clone(&empty, nullptr);
    // The template has no children of its own here, and its clone is not freed.
    bare->SetVisible(false);
    EXPECT_EQ(empty.GetChildCount(), 1);

    To3CollectionItem loose; // nor one without a parent
    AddNamed(loose, "kid");
    // Without a parent there is no collection to clear, so only the visibility flag changes.
    loose.SetVisible(false);
    EXPECT_FALSE(loose.GetVisible());
}

TEST_F(CollectionTest, CollectionsReportCountAndIndexWhenItemsComeAndGo) {
    TReportLog log;
    TTestRoot root;
    auto* collection = AddNamed<TRecordingCollection>(root, "c");
    collection->Log = &log;
    auto* t = AddNamed<To3CollectionItem>(*collection, "t");
    std::vector<TRecordingEntity*> items;
    for (const char* name : {"a", "b", "c"}) {
        auto* item = AddNamed<TRecordingEntity>(*collection, name);
        item->Log = &log;
        items.push_back(item);
    }
    log.clear();
    // Removing the first of three items makes the later items report new indices and a count is
    // reported, as the expected log below spells out.
    collection->RemoveChild(items[0]);
    const TReportLog removed = {{"b", "index", "1"}, {"c", "index", "2"}, {"c", "count", "2"}};
    EXPECT_EQ(log, removed);

    log.clear();
    // Cloning the template adds an item named after it, and the last report carries the new count
    // of 3.
    To3Object* made = t->Clone(collection, nullptr);
    EXPECT_EQ(made->GetName(), "t");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), (TReport{"c", "count", "3"})) << "the count after the new item";
    log.clear();
    // Removing a template leaves the children as they are, so only the unchanged count of 3 is
    // reported.
    collection->RemoveChild(t);
    EXPECT_EQ(log, (TReportLog{{"c", "count", "3"}})) << "a template leaves without index reports";
    EXPECT_EQ(collection->GetTemplateCount(), 0);
}

TEST_F(CollectionTest, TemplateCloneMakesAnItemOfTheInstanceClassAndNotifiesIt) {
    Applicants a;
    std::vector<std::pair<std::string, int>> events;
    a.Template->SetNotifyHandler(
        [&](To3Object* o, int code) { events.emplace_back(o->GetName(), code); });
    // The clone is made of To3Entity, and the template's notify handler receives ncChanged for an
    // object named applicant.
    To3Object* item = a.Template->Clone(a.Collection, nullptr);
    EXPECT_EQ(&item->ClassType(), &To3Entity::StaticClass());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (std::pair<std::string, int>{"applicant", ncChanged}));
    // The template took no ID, so the first item gets ID 1.
    EXPECT_EQ(item->GetID(), 1);
}

TEST_F(CollectionTest, StreamFormListsTheTemplatesBeforeTheObjectItself) {
    Applicants a;
    a.Root.SetUniqueTreeID(0);
    TValueWriter writer;
    a.Collection->SetUniqueTreeID(-1);
    // The collection is written as a flag, a number and its class name, then a list whose first
    // entry has the same shape for its template, followed by the template's own stream form.
    To3Object::WriteObjectRef(a.Collection, writer);
    TValueReader r(writer.Bytes());
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadInteger(), 1);
    EXPECT_EQ(r.ReadString(), "To3Collection");
    r.ReadListBegin();
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadInteger(), 2);
    EXPECT_EQ(r.ReadString(), "To3CollectionItem");
    EXPECT_EQ(r.ReadString(), "1") << "the template's own stream form follows";
}

TEST_F(CollectionTest, FreeingACollectionFreesItsTemplatesAndItems) {
    auto root = std::make_unique<TTestRoot>();
    auto* collection = AddNamed<To3Collection>(*root, "c");
    auto* t = AddNamed<To3CollectionItem>(*collection, "t");
    AddNamed<To3Field>(*t, "f");
    To3Object* item = t->Clone(collection, nullptr);
    collection->SetCurrentItem(item);
    // A TObjectRef turns false once its object is freed, which lets the test see every object of
    // the tree go without touching freed memory.
    const TObjectRef refs[] = {collection, t, t->GetChild(0), item, item->GetChild(0)};
    for (const TObjectRef& ref : refs)
        ASSERT_TRUE(ref);
    // Freeing the root frees the collection, and with it the templates, the items and their
    // fields.
    root.reset();
    for (const TObjectRef& ref : refs)
        EXPECT_FALSE(ref) << "every object of the tree is gone";
}

} // namespace
} // namespace eqir::test
