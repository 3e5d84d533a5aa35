/*
 * Checks the class registry. Classes are described by TClassInfo with a name, a parent, a factory
 * and a property table. Registered classes are found by name whatever the case, then created and
 * inspected. The two test classes are function statics, so each TClassInfo keeps one address for
 * the whole process, and the identity checks compare against those addresses. Registering a class
 * also brings in its ancestors. A different class under a name already in use is refused.
 */
#include "controls/class_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir {
namespace {

/// A class with one property of its own, as the form objects declare theirs.
class TNamed : public TComponent {
public:
    using TComponent::TComponent;
    std::string Caption = "initial";
};

const TClassInfo& NamedClass() {
    static const TClassInfo info(
        "TNamedThing", &ComponentClass(),
        [](const TClassInfo& c) { return std::make_unique<TNamed>(c); },
        {{"Caption", TPropertyKind::Text, {},
          [](const TComponent& o) { return static_cast<const TNamed&>(o).Caption; },
          [](TComponent& o, std::string_view v) { static_cast<TNamed&>(o).Caption = v; }}});
    return info;
}

const TClassInfo& DerivedClass() {
    // The factory builds a TNamed but passes it this class's info, so the object reports
    // TDerivedThing as its class name. Count has no setter, which leaves its Set empty.
    static const TClassInfo info(
        "TDerivedThing", &NamedClass(),
        [](const TClassInfo& c) { return std::make_unique<TNamed>(c); },
        {{"Count", TPropertyKind::Integer, {}, [](const TComponent&) { return "3"; }, {}}});
    return info;
}

TEST(ClassRegistryTest, PropertiesAreFoundByNameThroughAncestors) {
    TClassRegistry registry;
    registry.RegisterClass(DerivedClass());
    // The lowercase spelling still finds TDerivedThing, so class names match without regard to
    // case.
    const TClassInfo& found = registry.FindClass("tderivedthing");
    std::unique_ptr<TComponent> object = found.Create();
    EXPECT_EQ(object->ClassName(), "TDerivedThing");

    // Caption is declared by the parent class, so the lookup both ignores case and searches
    // inherited properties.
    const TPropertyInfo* caption = found.FindProperty("CAPTION");
    ASSERT_NE(caption, nullptr);
    caption->Set(*object, "changed");
    EXPECT_EQ(caption->Get(*object), "changed");
    const TPropertyInfo* count = found.FindProperty("Count");
    ASSERT_NE(count, nullptr);
    EXPECT_FALSE(count->Set); // read-only
    EXPECT_EQ(found.FindProperty("Missing"), nullptr);
    // Properties flow only from ancestor to descendant: the parent class cannot see Count.
    EXPECT_EQ(NamedClass().FindProperty("Count"), nullptr);
}

TEST(ClassRegistryTest, AncestorsComeWithTheClassAndUnknownNamesFail) {
    TClassRegistry registry;
    registry.RegisterClass(DerivedClass());
    // The derived class comes first, followed by each ancestor up to TComponent. TPersistent is
    // not added, as the next lines confirm.
    EXPECT_EQ(registry.RegisteredNames(),
              (std::vector<std::string>{"TDerivedThing", "TNamedThing", "TComponent"}));
    EXPECT_TRUE(registry.InheritsFromName("TDERIVEDTHING", "TNamedThing"));
    EXPECT_EQ(registry.GetClass("TPersistent"), nullptr);
    // FindClass throws for an unknown name, while GetClass answers nullptr.
    EXPECT_THROW(registry.FindClass("TOther"), EClassNotFound);
    EXPECT_THROW(PersistentClass().Create(), Exception);
}

TEST(ClassRegistryTest, AnotherClassOfARegisteredNameIsRefused) {
    TClassRegistry registry;
    registry.RegisterClass(NamedClass());
    // The impostor differs from the registered name only in case. The error message keeps the
    // impostor's own spelling.
    static const TClassInfo impostor("TNAMEDTHING", &ComponentClass());
    try {
        registry.RegisterClass(impostor);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "A class named TNAMEDTHING already exists");
    }
    // The refused registration leaves the first class in place.
    EXPECT_EQ(registry.GetClass("TNamedThing"), &NamedClass());
    registry.UnregisterClass(NamedClass());
    EXPECT_EQ(registry.GetClass("TNamedThing"), nullptr);
    // Unregistering a class leaves the ancestors it brought in.
    EXPECT_NE(registry.GetClass("TComponent"), nullptr);
}

} // namespace
} // namespace eqir
