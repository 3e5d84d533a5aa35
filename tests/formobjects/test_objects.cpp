/*
 * Implements the test helpers. It registers the classes once and gives the root and the recording
 * entity and collection class infos that make them creatable. The recording classes append each
 * SetVariable call to an optional log, and two wrappers read and write XML text.
 */
#include "formobjects/test_objects.h"

#include "controls/control_descriptors.h"

namespace eqir::test {

void RegisterFormObjectTestClasses() {
    // A function-local static is initialised once, so every SetUp may call this while the four
    // registrations run only the first time.
    static const bool registered = [] {
        RegisterControlClasses();
        RegisterFormObjectClasses();
        RegisterBaseFormObjectClasses();
        RegisterPageAndPanelClasses();
        return true;
    }();
    (void)registered;
}

const TClassInfo& TTestRoot::StaticClass() {
    static const TClassInfo info("TTestRoot", &To3Object::StaticClass(),
                                 [](const TClassInfo&) { return std::make_unique<TTestRoot>(); });
    return info;
}

TTestRoot::TTestRoot() : To3Object(StaticClass()) {
    // The root refers to itself, so objects created under it find it as their root.
    SetRoot(this);
}

const TClassInfo& TRecordingEntity::StaticClass() {
    static const TClassInfo info(
        "TRecordingEntity", &To3Entity::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<TRecordingEntity>(); });
    return info;
}

TRecordingEntity::TRecordingEntity() : To3Entity(StaticClass()) {}

void TRecordingEntity::SetVariable(std::string_view name, const Variant& value) {
    // Without a Log the call records nothing; otherwise the value is stored as text via
    // VariantToText.
    if (Log)
        Log->push_back({GetName(), std::string(name), VariantToText(value)});
}

const TClassInfo& TRecordingCollection::StaticClass() {
    static const TClassInfo info(
        "TRecordingCollection", &To3Collection::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<TRecordingCollection>(); });
    return info;
}

TRecordingCollection::TRecordingCollection() : To3Collection(StaticClass()) {}

void TRecordingCollection::SetVariable(std::string_view name, const Variant& value) {
    if (Log)
        Log->push_back({GetName(), std::string(name), VariantToText(value)});
}

void ReadXmlText(To3Object& object, const std::string& xml, bool valuesOnly) {
    std::unique_ptr<TXMLSimpleDocument> doc = ParseXMLText(xml);
    object.ReadXml(*doc->Root, valuesOnly);
}

std::string WriteXmlText(To3Object& object, bool valuesOnly, const std::string& rootName) {
    // The object writes into a fresh element named rootName, and the whole element is returned as
    // text.
    TXmlElement root(rootName);
    object.WriteXml(root, valuesOnly);
    std::string text;
    root.WriteTo(text);
    return text;
}

} // namespace eqir::test
