/*
 * Builds the class records and behaviour for country panels, grid columns, collections and rows,
 * comboboxes bound to a collection, database relations and subsets. A combobox enters itself in
 * its collection's bound-combo list under its name plus a number, leaves that list when rebound or
 * destroyed, and fills Items from the collection's entities. A relation keeps named entries for
 * its related fields. A subset hands a notification link to the collection or element it names,
 * and the link checks the subset's lifetime through a TObjectRef. Names are looked up from
 * GetRoot, so binding by name has an effect only once the object sits in a tree that holds its
 * target.
 */
#include "formobjects/panels.h"

#include "formobjects/published_property.h"
#include "formobjects/xml_element.h"
#include "foundation/xml_simple.h"
#include "multilang/string_value.h"
#include "platform/value_stream.h"

#include <algorithm>

namespace eqir {

// ---- To3CountryPanel ----

const TClassInfo& To3CountryPanel::StaticClass() {
    static const TClassInfo info(
        "To3CountryPanel", &To3ControlPanel::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3CountryPanel>(); },
        {
            TextProperty<To3CountryPanel>("CountryControl", &To3CountryPanel::GetCountryControl,
                                          &To3CountryPanel::SetCountryControl),
            TextProperty<To3CountryPanel>("RegionControl", &To3CountryPanel::GetRegionControl,
                                          &To3CountryPanel::SetRegionControl),
            TextProperty<To3CountryPanel>("RegionCaptionControl",
                                          &To3CountryPanel::GetRegionCaptionControl,
                                          &To3CountryPanel::SetRegionCaptionControl),
        });
    return info;
}

To3CountryPanel::To3CountryPanel() : To3ControlPanel(StaticClass()) {}

void To3CountryPanel::WriteToStream(TValueWriter& writer) {
    To3ControlPanel::WriteToStream(writer);
    // The stream gets the stored names as they are; only the XML paths pass them through
    // ResolveControlName.
    WriteStringValue(writer, CountryControl);
    WriteStringValue(writer, RegionControl);
    WriteStringValue(writer, RegionCaptionControl);
}

void To3CountryPanel::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3ControlPanel::WriteXml(element, valuesOnly);
    element.SetAttribute("countrycontrol", ResolveControlName(CountryControl));
    element.SetAttribute("regioncontrol", ResolveControlName(RegionControl));
    element.SetAttribute("regioncaptioncontrol", ResolveControlName(RegionCaptionControl));
}

void To3CountryPanel::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3ControlPanel::ReadXml(element, valuesOnly);
    // A values-only read keeps the three control names.
    if (valuesOnly)
        return;
    CountryControl = ResolveControlName(element.GetAttribute("countrycontrol"));
    RegionControl = ResolveControlName(element.GetAttribute("regioncontrol"));
    RegionCaptionControl = ResolveControlName(element.GetAttribute("regioncaptioncontrol"));
}

// ---- grid ----

const TClassInfo& To3GridColumn::StaticClass() {
    static const TClassInfo info(
        "To3GridColumn", &To3CustomTemplate::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3GridColumn>(); });
    return info;
}

To3GridColumn::To3GridColumn() : To3CustomTemplate(StaticClass()) {}

void To3GridColumn::SetName(const std::string& text) {
    To3CustomTemplate::SetName(text);
    // ControlName is emptied on every rename, after the base class's SetName has run.
    ControlName.clear();
}

const TClassInfo& To3GridColumn::GetInstanceClass() const {
    // A grid column builds To3Field instances.
    return To3Field::StaticClass();
}

const TClassInfo& To3GridCollection::StaticClass() {
    static const TClassInfo info(
        "To3GridCollection", &To3CustomCollection::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3GridCollection>(); });
    return info;
}

To3GridCollection::To3GridCollection() : To3CustomCollection(StaticClass()) {}

const TClassInfo& To3Row::StaticClass() {
    static const TClassInfo info("To3Row", &To3Object::StaticClass(),
                                 [](const TClassInfo&) { return std::make_unique<To3Row>(); });
    return info;
}

To3Row::To3Row() : To3Object(StaticClass()) {}

// ---- To3Combobox ----

const TClassInfo& To3Combobox::StaticClass() {
    static const TClassInfo info(
        "To3Combobox", &To3Field::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3Combobox>(); },
        {TextProperty<To3Combobox>("CollectionName", &To3Combobox::GetCollectionName,
                                   &To3Combobox::SetCollectionName)});
    return info;
}

To3Combobox::To3Combobox() : To3Field(StaticClass()) {}

To3Combobox::~To3Combobox() {
    // Removes this combo's key from its collection's bound-combo list before the combo goes.
    Unregister();
}

To3Collection* To3Combobox::GetCollection() const {
    // The static_cast holds because Collection is set only from a To3Collection in
    // SetCollectionName.
    return static_cast<To3Collection*>(Collection.Get());
}

To3Collection* To3Combobox::GetRegisteredIn() const {
    return static_cast<To3Collection*>(RegisteredIn.Get());
}

void To3Combobox::Unregister() {
    To3Collection* registered = GetRegisteredIn();
    if (!registered)
        return;
    auto& combos = registered->GetBoundCombos();
    const std::string key = Name + Suffix;
    combos.erase(std::remove_if(combos.begin(), combos.end(),
                                [&](const std::pair<std::string, TObjectRef>& entry) {
                                    // An entry is removed only when both its key and its object
                                    // match this combo.
                                    return SameText(entry.first, key) && entry.second == this;
                                }),
                 combos.end());
}

void To3Combobox::SetCollectionName(const std::string& text) {
    // The old key is freed first, so the suffix search below does not count this combo against
    // itself.
    Unregister();
    CollectionName = text;
    To3Object* root = GetRoot();
    // When no root exists, the name is empty or no collection of that name is found, Collection
    // keeps its earlier value, and that earlier binding is registered again below.
    To3Object* found = root && !text.empty() ? root->FindByName(text, true) : nullptr;
    if (auto* collection = dynamic_cast<To3Collection*>(found))
        Collection = collection;
    To3Collection* collection = GetCollection();
    if (!collection)
        return;
    auto& combos = collection->GetBoundCombos();
    auto taken = [&](const std::string& key) {
        return std::any_of(combos.begin(), combos.end(),
                           [&](const auto& entry) { return SameText(entry.first, key); });
    };
    // The lowest free number from 0 is taken. With "city0" and "city1" taken, a combo named "city"
    // gets key "city2"; with only "city1" taken, it gets "city0".
    int suffix = 0;
    while (taken(Name + IntToStr(suffix)))
        ++suffix;
    Suffix = IntToStr(suffix);
    combos.emplace_back(Name + Suffix, TObjectRef(this));
    RegisteredIn = collection;
    // The cursor is cleared and the items rebuilt only after the combo is registered in the new
    // collection.
    SetDBCursor("");
    RefreshItems();
}

namespace {

// Depth first: entities add their content, nested collections are descended into, and other
// children are skipped.
void AddEntityContents(const To3Object& collection, TStringList& items) {
    for (int i = 0; i < collection.GetChildCount(); ++i) {
        const To3Object* child = collection.GetChild(i);
        if (dynamic_cast<const To3Entity*>(child))
            items.Add(child->GetContent());
        else if (dynamic_cast<const To3Collection*>(child))
            AddEntityContents(*child, items);
    }
}

} // namespace

void To3Combobox::RefreshItems() {
    Items.Clear();
    if (To3Collection* collection = GetCollection())
        AddEntityContents(*collection, Items);
    // Listeners are notified after every refresh, even when no items were found.
    Notify(this, ncChildAdded);
}

void To3Combobox::WriteToStream(TValueWriter& writer) {
    To3Field::WriteToStream(writer);
    // The stream holds the suffix and then the collection name.
    WriteStringValue(writer, Suffix);
    WriteStringValue(writer, CollectionName);
}

void To3Combobox::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3Field::WriteXml(element, valuesOnly);
    element.SetAttribute("collectionname", CollectionName);
}

void To3Combobox::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3Field::ReadXml(element, valuesOnly);
    // Reading always rebinds, even for a values-only read, and registers the combo under a fresh
    // suffix.
    SetCollectionName(element.GetAttribute("collectionname"));
}

// ---- To3DBRelation ----

const TClassInfo& To3DBRelation::StaticClass() {
    // RelatedCombobexes has only a getter, so it is a read-only property.
    static const TClassInfo info(
        "To3DBRelation", &To3Object::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3DBRelation>(); },
        {
            TextProperty<To3DBRelation>("Code1", &To3DBRelation::GetCode1,
                                        &To3DBRelation::SetCode1),
            TextProperty<To3DBRelation>("Code2", &To3DBRelation::GetCode2,
                                        &To3DBRelation::SetCode2),
            TextProperty<To3DBRelation>("Code3", &To3DBRelation::GetCode3,
                                        &To3DBRelation::SetCode3),
            TextProperty<To3DBRelation>("Table", &To3DBRelation::GetTable,
                                        &To3DBRelation::SetTable),
            TextProperty<To3DBRelation>("RelatedCombobexes",
                                        &To3DBRelation::GetRelatedCombobexesText),
        });
    return info;
}

To3DBRelation::To3DBRelation() : To3Object(StaticClass()) {}

To3DBRelation::~To3DBRelation() {
    // Bound fields see their relation reference expire before the lists go.
    ExpireReferences();
}

To3DBRelation* To3DBRelation::CreateWithKind(To3Object& owner, int kind) {
    auto relation = std::make_unique<To3DBRelation>();
    relation->Kind = kind;
    // Kind is set before Attach; the returned pointer is owned by `owner`.
    return static_cast<To3DBRelation*>(owner.Attach(std::move(relation)));
}

void To3DBRelation::SetTable(const std::string& text) {
    if (text != Table)
        Table = text;
}

std::string To3DBRelation::GetRelatedCombobexesText() const {
    TStringList names;
    for (const auto& entry : RelatedCombobexes)
        names.Add(entry.first);
    return names.Text();
}

void To3DBRelation::AddRelatedField(const std::string& relationName, To3Field& field) {
    // Nothing checks for repeats, so one field can appear under several names.
    RelatedCombobexes.emplace_back(relationName, &field);
}

void To3DBRelation::RemoveRelatedField(To3Field& field) {
    // Every entry for the field is removed, whatever its name.
    RelatedCombobexes.erase(
        std::remove_if(RelatedCombobexes.begin(), RelatedCombobexes.end(),
                       [&](const auto& entry) { return entry.second == &field; }),
        RelatedCombobexes.end());
}

// ---- To3SubSet ----

const TClassInfo& To3SubSet::StaticClass() {
    static const TClassInfo info(
        "To3SubSet", &To3Object::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3SubSet>(); },
        {
            TextProperty<To3SubSet>("CollectionName", &To3SubSet::GetCollectionName,
                                    &To3SubSet::SetCollectionName),
            TextProperty<To3SubSet>("ElementName", &To3SubSet::GetElementName,
                                    &To3SubSet::SetElementName),
            IntProperty<To3SubSet>("Count", &To3SubSet::GetCount),
            IntProperty<To3SubSet>("Sum", &To3SubSet::GetSum, &To3SubSet::SetSum),
        });
    return info;
}

To3SubSet::To3SubSet() : To3Object(StaticClass()) {}

To3SubSet::~To3SubSet() {
    Collection = nullptr;
    NotifyHandler = nullptr;
}

TNotifyHandler To3SubSet::Link() {
    // The linked objects may outlive the subset: the link goes quiet once it is destroyed.
    return [self = TObjectRef(this)](To3Object* object, int code) {
        if (To3Object* subset = self.Get())
            subset->Notify(object, code);
    };
}

void To3SubSet::SetCollectionName(const std::string& text) {
    // An unchanged name returns early, so setting the same name again does not relink.
    if (text == CollectionName)
        return;
    CollectionName = text;
    To3Object* root = GetRoot();
    // Any object of that name is taken, not only a collection. With no root, Collection becomes
    // nullptr.
    Collection = root ? root->FindByName(text, true) : nullptr;
    if (To3Object* collection = Collection.Get())
        collection->SetSubSetLink(Link());
}

void To3SubSet::SetElementName(const std::string& text) {
    if (text == ElementName)
        return;
    ElementName = text;
    To3Object* root = GetRoot();
    if (!root)
        return;
    To3Object* element = root->FindByName(text, true);
    // A name holding "_entity" that is not found is tried again without its last seven characters:
    // "addr_entity" falls back to "addr".
    if (!element && text.find("_entity") != std::string::npos && text.size() >= 7)
        element = root->FindByName(text.substr(0, text.size() - 7), true);
    if (element)
        element->SetSubSetLink(Link());
}

void To3SubSet::WriteToStream(TValueWriter& writer) {
    To3Object::WriteToStream(writer);
    // Each ElementList slot is written as an object reference. A slot that holds no TObjectRef, or
    // whose object is gone, is written as nullptr.
    writer.WriteListBegin();
    for (int i = 0; i < ElementList.Count(); ++i) {
        const auto* ref = std::any_cast<TObjectRef>(&ElementList.Objects(i));
        WriteObjectRef(ref ? ref->Get() : nullptr, writer);
    }
    writer.WriteListEnd();
}

} // namespace eqir
