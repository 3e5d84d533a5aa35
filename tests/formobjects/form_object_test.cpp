/*
 * Checks the form object tree with gtest: how children are added, moved, removed, freed and
 * cloned, how objects are found by name, class and property values, and how trees are written and
 * read. Three written forms are covered: full XML with attributes, values-only XML with element
 * text, and the numbered stream form. Each test builds its own small tree on the stack with
 * AddNamed, after the fixture has registered the test classes. Table-driven tests keep their
 * inputs in a local Case or ReadCase and attach the case label to each failure. Full-mode reading
 * goes into a TTestRoot, values-mode reading into a tree of already named objects, and one test
 * also runs xmllint on written files.
 */
#include "formobjects/form_object.h"
#include "formobjects/published_property.h"
#include "formobjects/test_objects.h"
#include "platform/value_stream.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace eqir::test {
namespace {

// Fixture whose only work is the registration before each test, so that objects read from XML or
// cloned can be created as the test classes.
class FormObjectTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterFormObjectTestClasses(); }
};

// Collects child names in GetChild order, with zero-based positions 0 to GetChildCount()-1, so one
// assertion checks both membership and order.
std::vector<std::string> ObjectChildNames(const To3Object& parent) {
    std::vector<std::string> names;
    for (int i = 0; i < parent.GetChildCount(); ++i)
        names.push_back(parent.GetChild(i)->GetName());
    return names;
}

TEST_F(FormObjectTest, NewObjectHasTheInitialValuesAndReadsThemAsPublishedProperties) {
    // A free-standing object has no parent, root or item root, and its child counter starts at 0,
    // so its first child gets ID 1.
    To3Object object;
    EXPECT_EQ(object.GetParent(), nullptr);
    EXPECT_EQ(object.GetRoot(), nullptr);
    EXPECT_EQ(object.GetItemRoot(), nullptr);
    EXPECT_EQ(object.GetNextChildID(), 0);
    // A fresh object already reports itself modified; later tests call SetModified(false) first so
    // they can see a change set it again.
    EXPECT_TRUE(object.GetModified());
    EXPECT_FALSE(object.GetHandlerSet());
    struct Case {
        const char* Property;
        const char* Text;
    };
    // Outside any tree, Index and ID read -1 and ChildCount reads 0; Booleans read as "true" or
    // "false" text.
    const Case cases[] = {{"Name", ""},           {"Content", ""},     {"ReadOnly", "false"},
                          {"Enabled", "true"},    {"Visible", "true"}, {"ChildCount", "0"},
                          {"Index", "-1"},        {"AnnexF", ""},      {"ID", "-1"},
                          {"UniqueTreeID", "-1"}, {"Value", ""},       {"Exists", "true"},
                          {"controltype", ""} /* only controls publish it */};
    // GetPropertyText yields "" for a property the object does not publish, as the controltype row
    // shows; TryGetPropText tells that case apart by returning false.
    for (const Case& c : cases)
        EXPECT_EQ(GetPropertyText(&object, c.Property), c.Text) << c.Property;
    std::string text;
    EXPECT_FALSE(TryGetPropText(&object, "ControlType", text));
    // Property names are matched without regard to case: "visible" finds Visible.
    EXPECT_TRUE(TryGetPropText(&object, "visible", text));
    EXPECT_EQ(text, "true");
}

TEST_F(FormObjectTest, AddChildNumbersFromNextChildIdAndMovesAnExistingChildToTheEnd) {
    To3Object parent;
    std::vector<std::pair<std::string, int>> events;
    // Records (object name, notification code) pairs; the handler is set before any child is
    // added, so each new child inherits it.
    parent.SetNotifyHandler(
        [&](To3Object* object, int code) { events.emplace_back(object->GetName(), code); });
    To3Object* a = AddNamed(parent, "a");
    To3Object* b = AddNamed(parent, "b");
    To3Object* c = AddNamed(parent, "c");
    // IDs come from the parent's counter: it starts at 0 and each added child takes counter+1, so
    // a, b and c get 1, 2 and 3.
    EXPECT_EQ(a->GetID(), 1);
    EXPECT_EQ(b->GetID(), 2);
    EXPECT_EQ(c->GetID(), 3);
    EXPECT_TRUE(c->GetHandlerSet()) << "the parent's handler passes to new children";
    events.clear();

    parent.AddChild(b); // the last-but-one child
    // Adding a child that is already present is a move: it is detached and appended, so a,b,c
    // becomes a,c,b; b takes the fresh ID 4, and its one-based index becomes 3.
    EXPECT_EQ(ObjectChildNames(parent), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(b->GetID(), 4);
    EXPECT_EQ(b->GetIndex(), 3);
    // The counter holds the last ID handed out, here 4, so the next new child would get 5.
    EXPECT_EQ(parent.GetNextChildID(), 4);
    // The move reports b's removal pair and then its adding pair, in this order, and nothing for a
    // or c.
    const std::vector<std::pair<std::string, int>> expected = {
        {"b", ncChildRemoving}, {"b", ncChildRemoved}, {"b", ncChildAdding}, {"b", ncChildAdded}};
    EXPECT_EQ(events, expected);
}

TEST_F(FormObjectTest, ClearChildrenRemovesTheChildrenFromTheLastToTheFirst) {
    To3Object parent;
    AddNamed(parent, "a");
    AddNamed(*AddNamed(parent, "b"), "inner");
    std::vector<std::pair<std::string, int>> events;
    parent.SetNotifyHandler([&](To3Object* object, int code) {
        // The filter passes events for direct children and any ncChildRemoved, so a removal of
        // "inner" would be caught as well; the expected list shows that none reaches this handler.
        if (object->GetParent() == &parent || code == ncChildRemoved)
            events.emplace_back(object->GetName(), code);
    });
    parent.ClearChildren();
    EXPECT_EQ(parent.GetChildCount(), 0);
    // Children are cleared in reverse order, and each is reported as removing before removed.
    const std::vector<std::pair<std::string, int>> expected = {{"b", ncChildRemoving},
                                                               {"b", ncChildRemoved},
                                                               {"a", ncChildRemoving},
                                                               {"a", ncChildRemoved}};
    EXPECT_EQ(events, expected);
    // ClearChildren leaves the counter at 2 (a got 1, b got 2, and inner was numbered by b), so c
    // gets 3.
    EXPECT_EQ(AddNamed(parent, "c")->GetID(), 3) << "numbering goes on";
}

TEST_F(FormObjectTest, FindAllByNameCollectsPreOrderAndFileEntitiesUnderTheirEntityName) {
    // Stands in for the file entity of the documents, which arrives with the documents.
    static const TClassInfo fileEntity(
        "To3FileEntity", &To3Entity::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3Object>(); });
    // Built with the class info above, so its class is To3FileEntity while its behaviour is that
    // of To3Object.
    struct TFileEntity : To3Object {
        TFileEntity() : To3Object(fileEntity) {}
    };
    To3Object root;
    root.SetName("doc");
    To3Object* group = AddNamed(root, "group");
    To3Object* inner = AddNamed(*group, "doc");
    To3Object* entity = AddNamed<TFileEntity>(root, "doc_entity");
    AddNamed(root, "doc_entity"); // only file entities answer to the entity name
    std::vector<To3Object*> found;
    // The result is in pre-order: root first, then inner under group, then entity. group and the
    // plain "doc_entity" object are left out.
    root.FindAllByName("doc", false, &found);
    EXPECT_EQ(found, (std::vector<To3Object*>{&root, inner, entity}));
    root.FindAllByName("doc", false, nullptr); // no list: nothing to do
}

TEST_F(FormObjectTest, IndexIsMinusOneForARootAndOneBasedForChildren) {
    To3Object root;
    // A root has no position among siblings, so it reads -1.
    EXPECT_EQ(root.GetIndex(), -1);
    To3Object* first = AddNamed(root, "first");
    To3Object* second = AddNamed(root, "second");
    // Index is one-based while GetChild takes zero-based positions, so first is GetChild(0) and
    // has index 1.
    EXPECT_EQ(first->GetIndex(), 1);
    EXPECT_EQ(second->GetIndex(), 2);
    EXPECT_EQ(GetPropertyText(&root, "ChildCount"), "2");
    // Out-of-range positions on either side give nullptr rather than throwing.
    EXPECT_EQ(root.GetChild(-1), nullptr);
    EXPECT_EQ(root.GetChild(2), nullptr);
}

TEST_F(FormObjectTest, SetParentMovesTheObjectAndTakesTheRootOfTheNewParent) {
    // Under a TTestRoot, GetRoot reports that root; under a plain To3Object it stays nullptr, as
    // the check before the move shows.
    TTestRoot root;
    To3Object other;
    To3Object* moving = AddNamed(other, "moving");
    AddNamed(*moving, "inner");
    EXPECT_EQ(moving->GetRoot(), nullptr);

    // The move detaches moving from other and appends it under root. It is numbered from root's
    // counter (here 1) and takes root as its root.
    moving->SetParent(&root);
    EXPECT_EQ(other.GetChildCount(), 0);
    ASSERT_EQ(root.GetChildCount(), 1);
    EXPECT_EQ(root.GetChild(0), moving);
    EXPECT_EQ(moving->GetRoot(), &root);
    EXPECT_EQ(moving->GetID(), 1);
    EXPECT_EQ(moving->GetChildCount(), 1) << "its subtree moves with it";

    moving->SetParent(nullptr); // leaves the tree; its old parent still keeps it alive
    EXPECT_EQ(root.GetChildCount(), 0);
    EXPECT_EQ(moving->GetParent(), nullptr);
    EXPECT_EQ(moving->GetName(), "moving");
    moving->SetParent(&other); // and can come back into a tree from there
    ASSERT_EQ(other.GetChildCount(), 1);
    EXPECT_EQ(other.GetChild(0), moving);
    EXPECT_EQ(moving->GetChildCount(), 1);

    To3Object stranger; // nobody can hand it over: refused, nothing changed
    EXPECT_THROW(stranger.SetParent(&other), Exception);
    EXPECT_EQ(stranger.GetParent(), nullptr);
    EXPECT_EQ(other.GetChildCount(), 1);
}

TEST_F(FormObjectTest, RemoveChildHandsTheChildBackAndFreeingItLeavesNothingBehind) {
    To3Object parent;
    To3Object* child = AddNamed(parent, "child");
    // Cleared so the next checks show that RemoveChild itself marks the parent modified.
    parent.SetModified(false);
    // Ownership passes to the caller through the unique_ptr; the child is detached and lives until
    // removed goes out of scope.
    std::unique_ptr<To3Object> removed = parent.RemoveChild(child);
    ASSERT_EQ(removed.get(), child);
    EXPECT_EQ(child->GetParent(), nullptr);
    EXPECT_EQ(parent.GetChildCount(), 0);
    EXPECT_TRUE(parent.GetModified());
    EXPECT_EQ(parent.RemoveChild(child), nullptr) << "no longer a child";
    To3Object stranger;
    EXPECT_THROW(parent.AddChild(&stranger), Exception) << "an object nobody hands over";

    To3Object* note = AddNamed(parent, "note");
    AddNamed(*note, "text");
    // TObjectRef watches the grandchild and tests false once that object is gone, which shows
    // FreeObject destroys the whole subtree.
    const TObjectRef watch = note->GetChild(0);
    To3Object::FreeObject(note);
    EXPECT_EQ(parent.GetChildCount(), 0) << "a freed child leaves its parent";
    EXPECT_FALSE(watch) << "and takes its subtree with it";
    To3Object::FreeObject(&stranger); // without parent: left to its owner
    EXPECT_EQ(stranger.GetParent(), nullptr);
}

TEST_F(FormObjectTest, SettersStoreChangesAndReportThemOnce) {
    // TRecordingEntity appends (name at report time, property, text) to Log for each reported
    // change.
    TReportLog log;
    To3Object parent;
    auto* entity = AddNamed<TRecordingEntity>(parent, "e");
    entity->Log = &log;
    entity->SetValue("v");
    // Setting the same value again is not reported, so "v" appears once.
    entity->SetValue("v");
    // The rename is reported under the new name, and every later entry carries "f".
    entity->SetName("f");
    entity->SetContent("c");
    entity->SetEnabled(false);
    entity->SetVisible(false);
    entity->SetReadOnly(true);
    // Control type and control name changes produce no log entry, so the expected list ends with
    // readonly.
    entity->SetControlType("Te3_Panel");
    entity->SetControlName("pnl");
    const TReportLog expected = {{"e", "value", "v"},       {"f", "name", "f"},
                                 {"f", "content", "c"},     {"f", "enable", "false"},
                                 {"f", "visible", "false"}, {"f", "readonly", "true"}};
    EXPECT_EQ(log, expected);
    // The lookup of "F" also shows that children are matched without regard to case.
    EXPECT_EQ(parent.FindByName("F", false), entity) << "the parent's list follows the new name";
}

TEST_F(FormObjectTest, SetValueMarksModifiedOnlyWhenTheObjectHasAParent) {
    // Without a parent, SetValue stores the value but leaves Modified false.
    To3Object free;
    free.SetModified(false);
    free.SetValue("x");
    EXPECT_FALSE(free.GetModified());
    To3Object parent;
    To3Object* child = AddNamed(parent, "c");
    child->SetModified(false);
    child->SetValue("x");
    EXPECT_TRUE(child->GetModified());
}

TEST_F(FormObjectTest, FindByNameMatchesItselfCaseSensitivelyAndChildrenWithoutRegardToCase) {
    // The object searched is itself named "x", and so is its first child.
    To3Object x;
    x.SetName("x");
    To3Object* child = AddNamed(x, "x");
    To3Object* deep = AddNamed(*AddNamed(x, "group"), "Street");
    struct Case {
        const char* Name;
        To3Object* Expected;
    };
    // "x" matches the object itself exactly. "X" fails that case-sensitive self test and falls
    // through to the children, where case is ignored. "street" reaches a grandchild, and no match
    // gives nullptr.
    const Case cases[] = {{"x", &x}, {"X", child}, {"street", deep}, {"nothing", nullptr}};
    for (const Case& c : cases)
        EXPECT_EQ(x.FindByName(c.Name, false), c.Expected) << c.Name;
}

// A tree of random shape whose objects hold "hit" or "miss".
void GrowTree(To3Object& parent, std::mt19937& rng, int depth, int& counter) {
    // Width is 0 to 4 up to depth 3 and 0 beyond, so at most 4+16+64+256 = 340 objects are added
    // below the root; a width of 0 ends a branch early.
    std::uniform_int_distribution<int> width(0, depth > 3 ? 0 : 4);
    const int n = width(rng);
    for (int i = 0; i < n; ++i) {
        // The shared counter makes every name unique (n0, n1, ...) across the whole tree.
        To3Object* child = AddNamed(parent, "n" + std::to_string(counter++));
        // About one value in three is "HIT" in capitals, which still counts as a hit because
        // matching ignores case.
        child->SetValue(rng() % 3 == 0 ? "HIT" : "miss");
        GrowTree(*child, rng, depth + 1, counter);
    }
}

// Builds the reference sequence: children first, then the object itself, keeping values equal to
// "hit" without regard to case.
void PostOrderHits(To3Object& object, std::vector<To3Object*>& hits) {
    for (int i = 0; i < object.GetChildCount(); ++i)
        PostOrderHits(*object.GetChild(i), hits);
    if (SameText(object.GetValue(), "hit"))
        hits.push_back(&object);
}

TEST_F(FormObjectTest, FindObjectThenFindNextObjectVisitEveryMatchOnceInPostOrder) {
    // Fixed seeds keep the 60 random trees repeatable; odd seeds make the root itself a hit, so it
    // must come last.
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        To3Object root;
        root.SetValue(seed % 2 ? "hit" : "miss");
        int counter = 0;
        GrowTree(root, rng, 0, counter);
        // Start anywhere: the root, or an inner object.
        To3Object* start = &root;
        // Every third seed starts at the first child, so the walk must stay inside that subtree
        // and never return the root or the root's other children.
        if (seed % 3 == 0 && root.GetChildCount() > 0)
            start = root.GetChild(0);
        std::vector<To3Object*> expected;
        PostOrderHits(*start, expected);

        const std::vector<std::string> names = {"Value"};
        const std::vector<Variant> values = {Variant("hit")};
        std::vector<To3Object*> visited;
        // FindObject gives the first post-order match and FindNextObject the one after found
        // within start, ending with nullptr. Note that FindNextObject takes values before names;
        // High 0 means only the first pair is checked.
        for (To3Object* found = start->FindObject(To3Object::StaticClass(), names, values, 0);
             found; found = To3Object::FindNextObject(start, found, To3Object::StaticClass(),
                                                      values, 0, names))
            visited.push_back(found);
        EXPECT_EQ(visited, expected) << "seed " << seed;
    }
}

TEST_F(FormObjectTest, ObjectMatchesComparesPropertyTextsWithoutRegardToCase) {
    To3Object parent;
    auto* field = AddNamed<To3Field>(parent, "Street");
    field->SetValue("Main Road");
    field->SetVisible(false);
    struct Case {
        const char* What;
        const TClassInfo* Class;
        std::vector<std::string> Names;
        std::vector<Variant> Values;
        int High;
        bool Expected;
    };
    // High is the index of the last name/value pair checked: -1 checks the class only, 0 the first
    // pair, 1 both. Class checks accept subclasses, so a To3Field passes as To3Control. Values
    // compare as text, so false matches Visible's "false" and 1 matches the ID of the first child.
    // An empty name is skipped, and an unpublished property reads as "".
    const Case cases[] = {
        {"class only", &To3Control::StaticClass(), {}, {}, -1, true},
        {"not of that class", &To3Entity::StaticClass(), {}, {}, -1, false},
        {"name in other case", &To3Object::StaticClass(), {"name"}, {Variant("STREET")}, 0, true},
        {"Boolean as text", &To3Object::StaticClass(), {"Visible"}, {Variant(false)}, 0, true},
        {"two properties",
         &To3Object::StaticClass(),
         {"Name", "Value"},
         {Variant("street"), Variant("main road")},
         1,
         true},
        {"second differs",
         &To3Object::StaticClass(),
         {"Name", "Value"},
         {Variant("street"), Variant("x")},
         1,
         false},
        {"beyond high ignored",
         &To3Object::StaticClass(),
         {"Name", "Value"},
         {Variant("street"), Variant("x")},
         0,
         true},
        {"empty name skipped",
         &To3Object::StaticClass(),
         {"", "Name"},
         {Variant("x"), Variant("street")},
         1,
         true},
        {"missing property reads empty",
         &To3Object::StaticClass(),
         {"NoSuch"},
         {Variant("")},
         0,
         true},
        {"integer property", &To3Object::StaticClass(), {"ID"}, {Variant(1)}, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(To3Object::ObjectMatches(field, *c.Class, c.Names, c.Values, c.High), c.Expected)
            << c.What;
}

TEST_F(FormObjectTest, ClassSearchesFollowTheirOrderAndClassRule) {
    To3Object root;
    To3Object* group = AddNamed(root, "group");
    auto* deepField = AddNamed<To3Field>(*group, "deep");
    auto* radio = AddNamed<To3RadioButton>(root, "radio");
    auto* field = AddNamed<To3Field>(root, "field");
    // Pre-order meets deepField under group before field; FindByClass wants the exact class, so
    // To3Control finds nothing.
    EXPECT_EQ(root.FindByClass(To3Field::StaticClass()), deepField) << "pre-order";
    EXPECT_EQ(root.FindByClass(To3Control::StaticClass()), nullptr) << "exact class only";
    // Only direct children are counted, subclasses included: radio and field give 2, while
    // deepField sits under group.
    EXPECT_EQ(root.CountChildrenOfClass(To3Control::StaticClass()), 2) << "subclasses count";
    // The position is zero-based among matching children only: 0 is radio, 1 is field, and 2 is
    // past the end.
    EXPECT_EQ(root.GetChildOfClass(1, To3Control::StaticClass()), field);
    EXPECT_EQ(root.GetChildOfClass(2, To3Control::StaticClass()), nullptr);
    // The search starts at the object itself and accepts subclasses, so deepField is its own
    // To3Object ancestor; no TTestRoot lies above it.
    EXPECT_EQ(deepField->FindAncestorOfClass(To3Object::StaticClass()), deepField);
    EXPECT_EQ(deepField->FindAncestorOfClass(TTestRoot::StaticClass()), nullptr);
    radio->SetControlName("RB1");
    // Control names are matched without regard to case.
    EXPECT_EQ(root.FindByControlName("rb1"), radio);
}

TEST_F(FormObjectTest, CopyPropertiesCopiesWritablePropertiesOnly) {
    To3Object parent;
    auto* source = AddNamed<To3Field>(parent, "src");
    source->SetValue("v");
    source->SetContent("c");
    source->SetVisible(false);
    source->SetID(42);
    source->SetUniqueTreeID(7);
    source->SetMask("99");
    source->SetControlType("Te3_Edit");
    AddNamed(*source, "kid");

    To3Object plain;
    // A plain To3Object takes the writable properties it publishes, so name, value, content,
    // visibility, ID and UniqueTreeID come across; children are not copied.
    plain.CopyProperties(*source);
    EXPECT_EQ(plain.GetName(), "src");
    EXPECT_EQ(plain.GetValue(), "v");
    EXPECT_EQ(plain.GetContent(), "c");
    EXPECT_FALSE(plain.GetVisible());
    EXPECT_EQ(plain.GetID(), 42);
    EXPECT_EQ(plain.GetUniqueTreeID(), 7);
    EXPECT_EQ(plain.GetChildCount(), 0) << "ChildCount is read-only";
    EXPECT_EQ(plain.GetControlType(), "") << "the base publishes no ControlType";

    To3Field field;
    // To3Field also publishes Mask and ControlType, so both arrive; ListOrDate keeps its default.
    field.CopyProperties(*source);
    EXPECT_EQ(field.GetMask(), "99");
    EXPECT_EQ(field.GetControlType(), "Te3_Edit");
    EXPECT_TRUE(field.GetListOrDate() == false);
}

TEST_F(FormObjectTest, CloneCopiesTheSubtreeUnderTheNewParentInNineSteps) {
    TTestRoot target;
    // target already holds "existing" with ID 1, so the copy added next gets 2.
    AddNamed(target, "existing");
    To3Object source;
    source.SetName("group");
    source.SetValue("gv");
    source.SetID(9);
    source.GetVariables().Add("x=1");
    auto* street = AddNamed<To3Field>(source, "street");
    street->SetValue("Main");
    AddNamed(source, "town");
    int calls = 0;
    // The handler only counts calls; a later check shows the copy has a handler too.
    source.SetNotifyHandler([&](To3Object*, int) { ++calls; });
    To3Object itemRoot;

    // The copy is appended under target and numbered there. Its copied children keep their order,
    // class, values and the item root, and the source keeps its own children.
    To3Object* copy = source.Clone(&target, &itemRoot);
    ASSERT_EQ(target.GetChildCount(), 2);
    EXPECT_EQ(target.GetChild(1), copy);
    EXPECT_EQ(copy->GetName(), "group");
    EXPECT_EQ(copy->GetValue(), "gv");
    EXPECT_EQ(copy->GetID(), 2) << "the number AddChild gave, not the copied 9";
    EXPECT_EQ(copy->GetRoot(), &target);
    EXPECT_EQ(copy->GetItemRoot(), &itemRoot);
    EXPECT_EQ(copy->GetVariables().Text(), source.GetVariables().Text());
    EXPECT_EQ(ObjectChildNames(*copy), (std::vector<std::string>{"street", "town"}));
    auto* streetCopy = dynamic_cast<To3Field*>(copy->GetChild(0));
    ASSERT_NE(streetCopy, nullptr) << "children keep their class";
    EXPECT_EQ(streetCopy->GetValue(), "Main");
    EXPECT_EQ(streetCopy->GetItemRoot(), &itemRoot);
    ASSERT_TRUE(copy->GetNotifyHandler());
    EXPECT_EQ(source.GetChildCount(), 2) << "the source is unchanged";

    // With no parent the copy has no owner until TakeOwnership hands it over as a unique_ptr; with
    // no AddChild involved, the copied ID 9 stays.
    To3Object* loose = source.Clone(nullptr, nullptr);
    std::unique_ptr<To3Object> owned = loose->TakeOwnership();
    EXPECT_EQ(owned.get(), loose);
    EXPECT_EQ(owned->GetID(), 9) << "without a parent the copied ID stays";
}

// ---- XML ----

TEST_F(FormObjectTest, FullModeWritesTheTenAttributesInOrderAndChildElementsByClass) {
    To3Object form;
    form.SetName("form1");
    form.SetContent("c & <d>");
    form.SetReadOnly(true);
    form.SetValue("say \"hi\"");
    form.SetAnnexF("F");
    auto* field = AddNamed<To3Field>(form, "street");
    field->SetControlType("Te3_Edit");
    AddNamed(form, ""); // not written
    AddNamed<To3CollectionPanel>(form, "panel");
    TXmlElement root("form");
    // false selects full mode: attributes for the object's properties, and one child element per
    // named child.
    form.WriteXml(root, false);
    std::vector<std::string> names;
    // Attributes come back in written order, so this checks the fixed order of all ten.
    for (const auto& [n, v] : root.Attributes())
        names.push_back(n);
    EXPECT_EQ(names,
              (std::vector<std::string>{"name", "content", "controlname", "controltype", "readonly",
                                        "visible", "enabled", "value", "id", "annexf"}));
    EXPECT_EQ(root.GetAttribute("readonly"), "true");
    // An object outside a tree writes its ID of -1 as it is.
    EXPECT_EQ(root.GetAttribute("id"), "-1");
    const auto children = root.ChildElements();
    // The unnamed child is skipped, leaving two elements named after their classes in lower case
    // without To3, as field and collectionpanel show.
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]->Name(), "field");
    EXPECT_EQ(children[0]->GetAttribute("name"), "street");
    EXPECT_EQ(children[0]->GetAttribute("dbcursor"), "");
    EXPECT_EQ(children[1]->Name(), "collectionpanel");
    std::string text;
    root.WriteTo(text);
    // The searched substrings show &, < and > escaped in content and " escaped in value.
    EXPECT_NE(text.find("content=\"c &amp; &lt;d&gt;\""), std::string::npos) << text;
    EXPECT_NE(text.find("value=\"say &quot;hi&quot;\""), std::string::npos) << text;
}

TEST_F(FormObjectTest, DocumentTemplatesAreNeverWrittenAsChildren) {
    // Stands in for the application's document template, which arrives with the application.
    static const TClassInfo documentTemplate(
        "To3DocumentTemplate", &To3Object::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3Object>(); });
    struct TDocumentTemplate : To3Object {
        TDocumentTemplate() : To3Object(documentTemplate) {}
    };
    To3Object form;
    AddNamed<TDocumentTemplate>(form, "document");
    AddNamed(form, "kept");
    // true selects values mode: each named child becomes an element, and an empty value writes an
    // empty element such as <kept/>.
    EXPECT_EQ(WriteXmlText(form, true), "<form><kept/></form>");
}

// One reading case: a label for SCOPED_TRACE, the document, and a check run on the tree read from
// it.
struct ReadCase {
    const char* What;
    const char* Xml;
    std::function<void(To3Object&)> Check;
};

TEST_F(FormObjectTest, FullModeReadingFollowsTheElementRules) {
    const ReadCase cases[] = {
        {"radio control types in any case become radio buttons",
         R"(<f><field name="a" controltype="te3_radiobutton"/><field name="b" controltype="TE3_NONCYCLICRADIOBUTTON"/><field name="c" controltype="Te3_Edit"/></f>)",
         [](To3Object& o) {
             // A field whose controltype names either radio type, in any case, becomes
             // To3RadioButton; other control types stay To3Field.
             EXPECT_EQ(o.GetChild(0)->ClassName(), "To3RadioButton");
             EXPECT_EQ(o.GetChild(1)->ClassName(), "To3RadioButton");
             EXPECT_EQ(o.GetChild(2)->ClassName(), "To3Field");
         }},
        {"element names match classes in any case", R"(<f><FIELD name="a"/><Entity name="b"/></f>)",
         [](To3Object& o) {
             EXPECT_EQ(o.GetChild(0)->ClassName(), "To3Field");
             EXPECT_EQ(o.GetChild(1)->ClassName(), "To3Entity");
         }},
        {"collection inside exactly To3Collection is a panel; inside a subclass a collection",
         R"(<f><collection name="outer"><collection name="inner"><collection name="third"/></collection></collection></f>)",
         [](To3Object& o) {
             // The outer collection sits in the TTestRoot and stays To3Collection. The next sits
             // in exactly To3Collection and becomes a panel. The third sits in the panel and is a
             // To3Collection again.
             To3Object* outer = o.GetChild(0);
             EXPECT_EQ(outer->ClassName(), "To3Collection");
             EXPECT_EQ(outer->GetChild(0)->ClassName(), "To3CollectionPanel");
             EXPECT_EQ(outer->GetChild(0)->GetChild(0)->ClassName(), "To3Collection");
         }},
        {"unknown and unregistered elements are skipped with their subtree, siblings read on",
         R"(<f><bogus name="x"><field name="inside"/></bogus><control name="c"/><menuseparator name="m"/><documentcollectioncomboitem name="d"/><!-- note --><field name="after"/></f>)",
         [](To3Object& o) {
             // Unknown elements, and those named control, menuseparator or
             // documentcollectioncomboitem, are dropped with their subtree. Comments are ignored,
             // and reading carries on with the next sibling.
             EXPECT_EQ(ObjectChildNames(o), (std::vector<std::string>{"after"}));
             EXPECT_EQ(o.FindByName("inside", true), nullptr);
         }},
        {"runs of one class and changes of class: each element read as its own class",
         R"(<f><field name="a"/><field name="b"/><entity name="c"/><bogus name="x"/><bogus name="y"/><field name="d" controltype="Te3_RadioButton"/><Field name="e"/><FIELD name="g"/></f>)",
         [](To3Object& o) {
             EXPECT_EQ(ObjectChildNames(o),
                       (std::vector<std::string>{"a", "b", "c", "d", "e", "g"}));
             // The class is decided per element: a radio controltype after a skipped pair and
             // element names in mixed case still give the right classes.
             const char* classes[] = {"To3Field", "To3Field", "To3Entity", "To3RadioButton", "To3Field", "To3Field"};
             for (int i = 0; i < 6; ++i)
                 EXPECT_EQ(o.GetChild(i)->ClassName(), classes[i]) << i;
         }},
        {"readonly is written but not read; flags and texts are",
         R"(<f><field name="a" readonly="true" visible="FALSE" enabled="0" content="c" controlname="cn" value="v" annexf="af"/></f>)",
         [](To3Object& o) {
             To3Object* a = o.GetChild(0);
             // readonly="true" is not read back, so ReadOnly keeps its default of false; "FALSE"
             // and "0" both read as false.
             EXPECT_FALSE(a->GetReadOnly());
             EXPECT_FALSE(a->GetVisible());
             EXPECT_FALSE(a->GetEnabled());
             EXPECT_EQ(a->GetContent(), "c");
             EXPECT_EQ(a->GetControlName(), "cn");
             EXPECT_EQ(a->GetValue(), "v");
             EXPECT_EQ(a->GetAnnexF(), "af");
         }},
        {"an unreadable Boolean keeps its default",
         R"(<f><field name="a" visible="yes" enabled=""/></f>)",
         [](To3Object& o) {
             // "yes" and an empty string are not read as Booleans, so both defaults of true stay.
             EXPECT_TRUE(o.GetChild(0)->GetVisible());
             EXPECT_TRUE(o.GetChild(0)->GetEnabled());
         }},
        {"id 7 raises the parent's counter to 8, so the next child gets 9",
         R"(<f><field name="a" id="7"/></f>)",
         [](To3Object& o) {
             // A read ID raises the parent's counter to ID+1 = 8, and AddChild then gives 8+1 = 9.
             EXPECT_EQ(o.GetChild(0)->GetID(), 7);
             EXPECT_EQ(o.GetNextChildID(), 8);
             EXPECT_EQ(AddNamed(o, "next")->GetID(), 9);
         }},
        {"a missing id reads as 0", R"(<f><field name="a"/></f>)",
         [](To3Object& o) { EXPECT_EQ(o.GetChild(0)->GetID(), 0); }},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.What);
        // A fresh TTestRoot per case keeps counters and children from leaking between cases.
        TTestRoot root;
        // false selects full mode, which creates objects from elements.
        ReadXmlText(root, c.Xml, false);
        c.Check(root);
    }
}

TEST_F(FormObjectTest, ABadNumberInAnAttributeRaisesTheConversionError) {
    TTestRoot root;
    // "12abc" fails integer conversion when b's id is read.
    EXPECT_THROW(
        ReadXmlText(root,
                    R"(<f><field name="a"/><field name="b" id="12abc"/><field name="c"/></f>)",
                    false),
        EConvertError);
    // b was added before its id attribute failed, so a and b stay and c is never reached.
    EXPECT_EQ(ObjectChildNames(root), (std::vector<std::string>{"a", "b"}))
        << "what was read so far stays";
}

TEST_F(FormObjectTest, FullModeRoundTripKeepsTheTree) {
    TTestRoot root;
    root.SetName("app");
    To3Object* page = AddNamed<To3Entity>(root, "page");
    auto* field = AddNamed<To3Field>(*page, "memo");
    field->SetValue("line one\r\nline two");
    field->SetControlType("Te3_Memo");
    field->SetEnabled(false);
    auto* radio = AddNamed<To3RadioButton>(*page, "yes");
    radio->SetControlType("Te3_RadioButton");
    // Full-mode text of the whole tree, to be compared byte for byte after reading it back.
    const std::string written = WriteXmlText(root, false);

    TTestRoot back;
    ReadXmlText(back, written, false);
    EXPECT_EQ(back.GetName(), "app");
    // Writing the read tree again gives the same text, so names, classes, attributes and order all
    // survived.
    EXPECT_EQ(WriteXmlText(back, false), written);
    auto* memo = dynamic_cast<To3Field*>(back.FindByName("memo", false));
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(memo->GetValue(), "line one\r\nline two") << "line breaks survive in attributes";
    EXPECT_EQ(back.FindByName("yes", false)->ClassName(), "To3RadioButton");
    // Objects read into a tree take that tree's root.
    EXPECT_EQ(memo->GetRoot(), &back);
}

TEST_F(FormObjectTest, ValuesModeNormalisesLineBreaksAndReadsThemBackAsCrLf) {
    To3Object form;
    AddNamed(form, "crlf")->SetValue("one\r\ntwo");
    AddNamed(form, "cr")->SetValue("one\rtwo");
    AddNamed(form, "lf")->SetValue("one\ntwo");
    AddNamed(form, "empty");
    AddNamed(form, "")->SetValue("never written");
    const std::string written = WriteXmlText(form, true);
    // CRLF, a lone CR and a lone LF all become LF in element text; the empty value gives an empty
    // element, and the unnamed child is absent.
    EXPECT_EQ(written,
              "<form><crlf>one\ntwo</crlf><cr>one\ntwo</cr><lf>one\ntwo</lf><empty/></form>");

    // Values mode fills existing objects found by name rather than creating them, so the targets
    // are added first.
    To3Object back;
    for (const char* name : {"crlf", "cr", "lf", "empty"})
        AddNamed(back, name);
    ReadXmlText(back, written, true);
    // Each LF read back is stored as CRLF, so even "one\ntwo" returns as "one\r\ntwo".
    EXPECT_EQ(back.FindByName("crlf", false)->GetValue(), "one\r\ntwo");
    EXPECT_EQ(back.FindByName("cr", false)->GetValue(), "one\r\ntwo");
    EXPECT_EQ(back.FindByName("lf", false)->GetValue(), "one\r\ntwo");
    EXPECT_EQ(back.FindByName("empty", false)->GetValue(), "");
}

TEST_F(FormObjectTest, ValuesModeReadsChildElementsOnlyAndIgnoresTextBesideThem) {
    const ReadCase cases[] = {
        {"text beside a child element", "<r><g>stray<a>1</a></g></r>",
         [](To3Object& o) {
             // g holds element a, so the text beside it is ignored and g's value stays empty.
             EXPECT_EQ(o.FindByName("g", false)->GetValue(), "");
             EXPECT_EQ(o.FindByName("a", false)->GetValue(), "1");
         }},
        {"text beside a comment", "<r><g>stray<!-- c --></g></r>",
         [](To3Object& o) { EXPECT_EQ(o.FindByName("g", false)->GetValue(), ""); }},
        {"elements found by name in post-order, any case", "<r><A>deep</A><unknown>u</unknown></r>",
         [](To3Object& o) {
             // <A> at the top level still reaches a, nested under g, matched without regard to
             // case; unknown has no object to fill and none is created.
             EXPECT_EQ(o.FindByName("g", false)->FindByName("a", false)->GetValue(), "deep");
             EXPECT_EQ(o.FindByName("unknown", false), nullptr);
         }},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.What);
        To3Object root;
        // Every case reads into the same shape: root, then g, then a under g.
        To3Object* g = AddNamed(root, "g");
        AddNamed(*g, "a");
        ReadXmlText(root, c.Xml, true);
        c.Check(root);
    }
}

TEST_F(FormObjectTest, WrittenDocumentsAreWellFormedForXmllint) {
    TempDir dir;
    To3Object form;
    form.SetName("f");
    auto* field = AddNamed<To3Field>(form, "odd");
    // Covers the XML special characters, tab, CR and LF, a control character that XML 1.0 cannot
    // hold, and non-ASCII letters.
    field->SetValue("quote \" apos ' lt < amp & tab\t cr\r lf\n bell\x07 ünï");
    // Sequences that would end a CDATA section or break a comment if written raw.
    field->SetContent("]]> --");
    AddNamed(form, "plain")->SetValue("a\r\nb");
    // Each mode is saved to its own file and checked with xmllint --noout, which exits 0 only for
    // well-formed input; a failure prints the file bytes.
    for (bool valuesOnly : {false, true}) {
        TXmlElement root("form");
        form.WriteXml(root, valuesOnly);
        const std::string file = dir.File(valuesOnly ? "values.xml" : "full.xml");
        SaveXmlDocument(root, file);
        EXPECT_EQ(RunProgram({"xmllint", "--noout", file}), 0) << ReadFileBytes(file);
    }
    TTestRoot back;
    ReadXmlText(back, ReadFileBytes(dir.File("full.xml")), false);
    // Tab, CR and LF come back unchanged from the full-mode attribute, unlike values mode, which
    // would turn CR into LF.
    EXPECT_EQ(back.FindByName("odd", false)->GetValue(),
              "quote \" apos ' lt < amp & tab\t cr\r lf\n bell ünï")
        << "only the character XML cannot carry is lost";
}

TEST_F(FormObjectTest, AnElementNameThatIsNoXmlNameIsRefused) {
    To3Object form;
    // "1st place" starts with a digit and holds a space, so it cannot be an element name, and
    // writing in values mode throws Exception.
    AddNamed(form, "1st place")->SetValue("x");
    TXmlElement root("form");
    EXPECT_THROW(form.WriteXml(root, true), Exception);
}

std::string NestedEntities(int depth) {
    // Opens depth entity tags, e0 outermost, and then closes them all, so the elements nest depth
    // levels deep.
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<entity name=\"e" + std::to_string(i) + "\">";
    for (int i = 0; i < depth; ++i)
        xml += "</entity>";
    return xml;
}

TEST_F(FormObjectTest, DeepAndWideDocumentsAreReadWithinTheReadersBounds) {
    // 16 below the limit leaves room for the <f> wrapper; e(within-1) is the innermost element.
    const int within = MaxXMLNestingDepth - 16;
    TTestRoot root;
    ReadXmlText(root, "<f>" + NestedEntities(within) + "</f>", false);
    EXPECT_NE(root.FindByName("e" + std::to_string(within - 1), false), nullptr);

    TTestRoot tooDeep;
    // 16 above the limit: the reader throws EXMLSimpleException.
    EXPECT_THROW(
        ReadXmlText(tooDeep, "<f>" + NestedEntities(MaxXMLNestingDepth + 16) + "</f>", false),
        EXMLSimpleException);
    EXPECT_EQ(tooDeep.GetChildCount(), 0) << "nothing is read from a document the reader refuses";

    std::string wide = "<f>";
    // 20000 siblings show that width is not limited; the last keeps its name at position 19999.
    for (int i = 0; i < 20000; ++i)
        wide += "<field name=\"w" + std::to_string(i) + "\"/>";
    wide += "</f>";
    TTestRoot wideRoot;
    ReadXmlText(wideRoot, wide, false);
    EXPECT_EQ(wideRoot.GetChildCount(), 20000);
    EXPECT_EQ(wideRoot.GetChild(19999)->GetName(), "w19999");
}

// ---- stream form ----

TEST_F(FormObjectTest, StreamFormWritesEachObjectOnceAndRefersToItByNumberAfterwards) {
    TTestRoot root;
    root.SetName("r");
    root.SetUniqueTreeID(0);
    To3Object* a = AddNamed(root, "a");
    a->SetValue("va");
    a->SetItemRoot(a); // refers to itself: written at the first reference, a number at the second
    TValueWriter writer;
    // Writes root's head, its ItemRoot entry and its child list; objects are numbered from the
    // root's Counter at their first reference.
    root.WriteToStream(writer);

    TValueReader r(writer.Bytes());
    // Each object head holds, in order: the string "1", ReadOnly, Visible, Enabled, the name,
    // three empty strings and the value.
    auto expectObjectHead = [&r](bool ro, bool vis, bool en, const char* name, const char* value) {
        EXPECT_EQ(r.ReadString(), "1");
        EXPECT_EQ(r.ReadBoolean(), ro);
        EXPECT_EQ(r.ReadBoolean(), vis);
        EXPECT_EQ(r.ReadBoolean(), en);
        EXPECT_EQ(r.ReadString(), name);
        EXPECT_EQ(r.ReadString(), "");
        EXPECT_EQ(r.ReadString(), "");
        EXPECT_EQ(r.ReadString(), "");
        EXPECT_EQ(r.ReadString(), value);
    };
    expectObjectHead(false, true, true, "r", "");
    EXPECT_FALSE(r.ReadBoolean()) << "no ItemRoot";
    // Each child list entry is a true flag, the object's number, its class name at first
    // reference, and then its head.
    r.ReadListBegin();
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadInteger(), 1) << "numbered at its first reference";
    EXPECT_EQ(r.ReadString(), "To3Object");
    expectObjectHead(false, true, true, "a", "va");
    EXPECT_TRUE(r.ReadBoolean()) << "its ItemRoot is itself, already numbered";
    EXPECT_EQ(r.ReadInteger(), 1);
    // a's own child list is empty; the following ListEnd closes root's list.
    r.ReadListBegin();
    r.ReadListEnd();
    r.ReadListEnd();
    // Nothing follows these entries in the stream.
    EXPECT_TRUE(r.AtEnd());
    // One number (1) was handed out, leaving the root's Counter at 2.
    EXPECT_EQ(root.Counter, 2);

    To3Object loose;
    // loose is a plain To3Object with a child, so there is no root to hand out numbers.
    AddNamed(loose, "x");
    TValueWriter other;
    EXPECT_THROW(loose.WriteToStream(other), Exception) << "no application numbers the objects";
}

} // namespace
} // namespace eqir::test
