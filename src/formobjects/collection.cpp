/*
 * Repeating groups keep two lists: the children the base panel owns, and a Templates vector of
 * unique_ptrs that stay out of the child list but take the collection as parent. AddChild sorts
 * incoming objects between the two. RemoveChild hands ownership back from either list and keeps
 * each item's "index" variable and the collection's "count" variable current. Items come from a
 * template's Clone, for example when a values file names a template in
 * To3Collection::GetObjectForTag, and hiding a template or a collection removes and frees them.
 * Name searches look at the templates first, then the current item, then the ordinary children.
 */
#include "formobjects/collection.h"

#include "formobjects/published_property.h"
#include "formobjects/xml_element.h"
#include "foundation/xml_simple.h"
#include "multilang/string_value.h"
#include "platform/value_stream.h"

namespace eqir {

// ---- To3CustomTemplate ----

const TClassInfo& To3CustomTemplate::StaticClass() {
    static const TClassInfo info("To3CustomTemplate", &To3ControlPanel::StaticClass());
    return info;
}

To3CustomTemplate::To3CustomTemplate(const TClassInfo& cls) : To3ControlPanel(cls) {}

const TClassInfo& To3CustomTemplate::GetInstanceClass() const {
    // ClassType() is the object's own class, so by default a custom template clones into its own
    // kind; To3CollectionItem, To3FileCollectionItem and To3DocumentTemplate return other classes.
    return ClassType();
}

// ---- To3CustomCollection ----

const TClassInfo& To3CustomCollection::StaticClass() {
    // TemplateNames is published without a setter: the getter rebuilds the list from Templates on
    // each read and hands out its text.
    static const TClassInfo info("To3CustomCollection", &To3ControlPanel::StaticClass(), {}, [] {
        TPropertyInfo names; // a list object: read as its lines, never copied
        names.Name = "TemplateNames";
        names.Kind = TPropertyKind::Class;
        names.Get = [](const TComponent& c) {
            return static_cast<const To3CustomCollection&>(c).GetTemplateNames().Text();
        };
        return std::vector<TPropertyInfo>{names};
    }());
    return info;
}

To3CustomCollection::To3CustomCollection(const TClassInfo& cls) : To3ControlPanel(cls) {}

To3CustomCollection::~To3CustomCollection() {
    // This runs first, while every template still hangs from this collection.
    ExpireReferences();
    // Templates are released from the back. Each is detached from this collection before its
    // unique_ptr destroys it at the end of the iteration.
    while (!Templates.empty()) {
        std::unique_ptr<To3Object> last = std::move(Templates.back());
        Templates.pop_back();
        last->AssignParent(nullptr);
    }
}

TStringList To3CustomCollection::GetTemplateNames() const {
    TStringList names;
    for (const auto& t : Templates)
        names.Add(t->GetName());
    return names;
}

To3Object* To3CustomCollection::GetTemplate(int index) const {
    // Both ends are checked, so -1 or GetTemplateCount() gives nullptr rather than reading outside
    // the vector.
    if (index < 0 || index >= GetTemplateCount())
        return nullptr;
    return Templates[static_cast<std::size_t>(index)].get();
}

int To3CustomCollection::IndexOfTemplate(const To3Object* object) const {
    // A linear scan by identity; nullptr, or an object that is a child rather than a template,
    // gives -1.
    for (int i = 0; i < GetTemplateCount(); ++i)
        if (Templates[static_cast<std::size_t>(i)].get() == object)
            return i;
    return -1;
}

To3Object* To3CustomCollection::FindInCurrentItem(std::string_view, bool) {
    // The base has no current item. FindByName calls this between the templates and the children,
    // and To3Collection overrides it to search its current item.
    return nullptr;
}

void To3CustomCollection::AddChild(To3Object* child) {
    if (!child)
        return;
    // Only To3CustomTemplate objects become templates; every other object goes to the base child
    // list.
    if (!dynamic_cast<To3CustomTemplate*>(child)) {
        To3ControlPanel::AddChild(child);
        return;
    }
    // Ownership moves from the template's current owner into Templates; the pointer is empty when
    // no owner gives it up.
    std::unique_ptr<To3Object> owned = TakeFromOwner(child);
    if (!owned) {
        // A second AddChild of an object already in Templates is ignored; an ownerless template
        // that is not already here raises.
        if (IndexOfTemplate(child) >= 0)
            return;
        throw Exception("The template " + child->GetName() + " has no owner to take it from");
    }
    Templates.push_back(std::move(owned));
    // The template takes this collection as parent without joining the child list, so it counts in
    // neither GetChildCount nor the item indexes.
    child->AssignParent(this);
}

std::unique_ptr<To3Object> To3CustomCollection::RemoveChild(To3Object* child) {
    std::unique_ptr<To3Object> owned;
    // Templates are checked first: a template is detached and its unique_ptr leaves the vector and
    // goes to the caller.
    const int templateIndex = IndexOfTemplate(child);
    if (templateIndex >= 0) {
        child->AssignParent(nullptr);
        owned = std::move(Templates[static_cast<std::size_t>(templateIndex)]);
        Templates.erase(Templates.begin() + templateIndex);
    } else if (child && child->GetParent() == this) {
        // The position is read before removal, because afterwards the child no longer has one
        // here.
        const int index = child->GetIndex();
        owned = To3ControlPanel::RemoveChild(child);
        // The later items shift down one place, so each item from index - 1 on gets its "index"
        // variable rewritten from GetIndex. Example: removing the item at 2 of five renumbers the
        // items now at positions 1 to 3.
        if (owned && index > 0)
            for (int i = index - 1; i < GetChildCount(); ++i)
                GetChild(i)->SetVariable("index", Variant(GetChild(i)->GetIndex()));
    }
    // "count" is rewritten on every call, even when `child` was neither a template nor a child and
    // nothing is returned.
    SetVariable("count", Variant(GetChildCount()));
    return owned;
}

To3Object* To3CustomCollection::FindByName(std::string_view name, bool withTemplates) {
    // With templates included, each template's subtree is searched first, so a template's object
    // wins over a same-named object in an item.
    if (withTemplates)
        for (const auto& t : Templates)
            if (To3Object* found = t->FindByName(name, true))
                return found;
    if (To3Object* found = FindInCurrentItem(name, withTemplates))
        return found;
    return To3ControlPanel::FindByName(name, withTemplates);
}

void To3CustomCollection::FindAllByName(std::string_view name, bool withTemplates,
                                        std::vector<To3Object*>* list) {
    if (!list)
        return;
    // Unlike FindByName, this collects every match: the template subtrees first, then the
    // children.
    if (withTemplates)
        for (const auto& t : Templates)
            t->FindAllByName(name, withTemplates, list);
    To3ControlPanel::FindAllByName(name, withTemplates, list);
}

void To3CustomCollection::WriteXml(TXmlElement& element, bool valuesOnly) {
    // Templates are written only in full files. Each becomes an element named after its class
    // without the first three characters, lowercased, so To3CollectionItem becomes
    // "collectionitem". They come before the children the base writes.
    if (!valuesOnly)
        for (const auto& t : Templates)
            t->WriteXml(element.AppendElement(LowerCase(t->ClassName().substr(3))), false);
    To3ControlPanel::WriteXml(element, valuesOnly);
}

void To3CustomCollection::WriteToStream(TValueWriter& writer) {
    // The templates go out as a list of object references ahead of the base fields, and a reader
    // must take them in that order.
    writer.WriteListBegin();
    for (const auto& t : Templates)
        WriteObjectRef(t.get(), writer);
    writer.WriteListEnd();
    To3ControlPanel::WriteToStream(writer);
}

// ---- To3CollectionItem ----

const TClassInfo& To3CollectionItem::StaticClass() {
    static const TClassInfo info(
        "To3CollectionItem", &To3CustomTemplate::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3CollectionItem>(); },
        {
            BoolProperty<To3CollectionItem>("Multiple", &To3CollectionItem::GetMultiple,
                                            &To3CollectionItem::SetMultiple),
            TextProperty<To3CollectionItem>("ImageName", &To3CollectionItem::GetImageName,
                                            &To3CollectionItem::SetImageName),
            TextProperty<To3CollectionItem>("ShortCut", &To3CollectionItem::GetShortCut,
                                            &To3CollectionItem::SetShortCut),
        });
    return info;
}

To3CollectionItem::To3CollectionItem() : To3CollectionItem(StaticClass()) {}
To3CollectionItem::To3CollectionItem(const TClassInfo& cls) : To3CustomTemplate(cls) {}

const TClassInfo& To3CollectionItem::GetInstanceClass() const {
    // Items made from a plain collection template are To3Entity objects, whatever the template's
    // own class.
    return To3Entity::StaticClass();
}

void To3CollectionItem::SetVisible(bool flag) {
    To3CustomTemplate::SetVisible(flag);
    // Only hiding does anything, and only for a template that has children and sits in a
    // collection; showing a template creates nothing.
    if (Visible || GetChildCount() == 0 || !Parent)
        return;
    To3Object* collection = Parent;
    auto* plain = dynamic_cast<To3Collection*>(collection);
    const TClassInfo& instanceClass = GetInstanceClass();
    // The walk is backwards, so each removal leaves the positions still to visit unchanged.
    for (int i = collection->GetChildCount() - 1; i >= 0; --i) {
        To3Object* item = collection->GetChild(i);
        // An item must be of the instance class and carry the template's name, or that name with
        // "_entity", which is the name To3FileCollectionItem::Clone gives its items.
        if (!item || !item->ClassType().InheritsFrom(instanceClass))
            continue;
        if (item->GetName() != Name && item->GetName() != Name + "_entity")
            continue;
        // The current item is cleared first, so the collection never keeps pointing at an item
        // that is about to be freed.
        if (plain && plain->GetCurrentItem() == item)
            plain->SetCurrentItem(nullptr);
        collection->RemoveChild(item); // freed here
    }
}

To3Object* To3CollectionItem::Clone(To3Object* newParent, To3Object* itemRoot) {
    // The base Clone builds the item; AfterClone and an ncChanged notification follow before the
    // collection's variables are touched.
    To3Object* item = To3CustomTemplate::Clone(newParent, itemRoot);
    AfterClone(item);
    item->Notify(item, ncChanged);
    // Parent is the template's collection. Its "count" and the new item's "index" are refreshed so
    // they take in the item just made.
    if (auto* collection = dynamic_cast<To3CustomCollection*>(Parent)) {
        collection->SetVariable("count", Variant(collection->GetChildCount()));
        item->SetVariable("index", Variant(item->GetIndex()));
    }
    return item;
}

void To3CollectionItem::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3CustomTemplate::WriteXml(element, valuesOnly);
    // The attribute names mix case: "ShortCut" is written and read with capitals, the others in
    // lower case.
    element.SetAttribute("multiple", BoolToText(Multiple));
    element.SetAttribute("imagename", ImageName);
    element.SetAttribute("ShortCut", ShortCut);
}

void To3CollectionItem::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3CustomTemplate::ReadXml(element, valuesOnly);
    // A missing or unreadable "multiple" attribute reads as false, though a new template starts
    // with Multiple true.
    Multiple = TryStrToBool(element.GetAttribute("multiple")).value_or(false);
    ImageName = element.GetAttribute("imagename");
    ShortCut = element.GetAttribute("ShortCut");
}

void To3CollectionItem::WriteToStream(TValueWriter& writer) {
    // The three fields follow the base fields in a fixed order that a reader must match.
    To3CustomTemplate::WriteToStream(writer);
    writer.WriteBoolean(Multiple);
    WriteStringValue(writer, ImageName);
    WriteStringValue(writer, ShortCut);
}

// ---- To3Collection ----

const TClassInfo& To3Collection::StaticClass() {
    static const TClassInfo info(
        "To3Collection", &To3CustomCollection::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3Collection>(); });
    return info;
}

To3Collection::To3Collection() : To3Collection(StaticClass()) {}
To3Collection::To3Collection(const TClassInfo& cls) : To3CustomCollection(cls) {}

void To3Collection::SetCurrentItem(To3Object* item) {
    // Setting the item that is already current does nothing, and this also ends the walk upward.
    if (CurrentItem.Get() == item)
        return;
    auto* above = dynamic_cast<To3Collection*>(Parent);
    // The collection above follows only while its current item equals this one's, compared before
    // CurrentItem changes. Example: outer and inner collections are both current on A; the inner
    // SetCurrentItem(B) first makes the outer current on B, then itself.
    if (above && above->CurrentItem.Get() == CurrentItem.Get())
        above->SetCurrentItem(item);
    CurrentItem = item;
}

To3Object* To3Collection::GetObjectForTag(const TXMLTag& element) {
    // An element named "applicant" or "applicant_entity" matches a template named "applicant". The
    // first matching template in order clones a new item under this collection.
    const std::string tag = element.GetName();
    for (const auto& t : Templates) {
        if (t->GetName() == tag || t->GetName() + "_entity" == tag)
            return t->Clone(this, nullptr);
    }
    return To3CustomCollection::GetObjectForTag(element);
}

void To3Collection::SetVisible(bool flag) {
    To3CustomCollection::SetVisible(flag);
    // Only hiding a collection that has children removes anything.
    if (Visible || GetChildCount() == 0)
        return;
    // The walk is backwards, so removals do not shift the children still to visit; only To3Entity
    // children go, and the other children stay.
    for (int i = GetChildCount() - 1; i >= 0; --i) {
        To3Object* child = GetChild(i);
        if (child && dynamic_cast<To3Entity*>(child))
            RemoveChild(child); // freed here
    }
    // This leaves no current item even when the current item was not among the children removed.
    SetCurrentItem(nullptr);
}

std::unique_ptr<To3Object> To3Collection::RemoveChild(To3Object* child) {
    // The current item is cleared before removal, so neither this collection nor the collections
    // above that share it keep the object being handed out.
    if (child && child == CurrentItem.Get())
        SetCurrentItem(nullptr);
    return To3CustomCollection::RemoveChild(child);
}

To3Object* To3Collection::FindByControlName(std::string_view name) {
    // The current item's controls are searched before the collection's own.
    if (To3Object* item = CurrentItem.Get())
        if (To3Object* found = item->FindByControlName(name))
            return found;
    return To3CustomCollection::FindByControlName(name);
}

To3Object* To3Collection::FindInCurrentItem(std::string_view name, bool withTemplates) {
    To3Object* item = CurrentItem.Get();
    // Without a current item this finds nothing, and FindByName goes on to the children.
    return item ? item->FindByName(name, withTemplates) : nullptr;
}

// ---- To3CollectionPanel ----

const TClassInfo& To3CollectionPanel::StaticClass() {
    static const TClassInfo info(
        "To3CollectionPanel", &To3Collection::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3CollectionPanel>(); });
    return info;
}

To3CollectionPanel::To3CollectionPanel() : To3Collection(StaticClass()) {}

} // namespace eqir
