/*
 * Implements the base form object: a tree in which each parent owns its children through
 * unique_ptr, with a side list (owned_) that keeps objects alive while they are outside the tree.
 * Ownership moves through handover_: Attach, Clone and SetParent park an object there, AddChild
 * takes it through TakeFromOwner, and what no parent takes goes to a holder's owned_ list.
 * TObjectRef pairs a raw pointer with the object's life token. Around the tree sit setters that
 * mirror values into script variables, post-order searches, property copying for clones, XML in
 * full and values-only form, and a stream form that writes each object once and refers to it later
 * by tree ID.
 */
#include "formobjects/form_object.h"

#include "formobjects/object_factory.h"
#include "formobjects/published_property.h"
#include "formobjects/xml_element.h"
#include "foundation/xml_simple.h"
#include "multilang/string_value.h"
#include "platform/sysutils.h"
#include "platform/value_stream.h"

#include <algorithm>

namespace eqir {

// ---- references ----

TObjectRef::TObjectRef(To3Object* object) : object_(object) {
    // A null object leaves the reference without a token.
    if (object)
        life_ = object->LifeToken();
}

const std::shared_ptr<const void>& To3Object::LifeToken() const {
    // The token is made on first request, and every reference to one object then shares it.
    if (!life_)
        life_ = std::make_shared<int>(0);
    return life_;
}

// ---- class record ----

const TClassInfo& To3Object::StaticClass() {
    // Properties given only a getter (ChildCount, Index, Exists) are read-only.
    static const TClassInfo info(
        "To3Object", &ComponentClass(),
        [](const TClassInfo&) { return std::make_unique<To3Object>(); },
        {
            TextProperty<To3Object>("Name", &To3Object::GetName, &To3Object::SetName),
            TextProperty<To3Object>("Content", &To3Object::GetContent, &To3Object::SetContent),
            BoolProperty<To3Object>("ReadOnly", &To3Object::GetReadOnly, &To3Object::SetReadOnly),
            BoolProperty<To3Object>("Enabled", &To3Object::GetEnabled, &To3Object::SetEnabled),
            BoolProperty<To3Object>("Visible", &To3Object::GetVisible, &To3Object::SetVisible),
            IntProperty<To3Object>("ChildCount", &To3Object::GetChildCount),
            IntProperty<To3Object>("Index", &To3Object::GetIndex),
            TextProperty<To3Object>("AnnexF", &To3Object::GetAnnexF, &To3Object::SetAnnexF),
            IntProperty<To3Object>("ID", &To3Object::GetID, &To3Object::SetID),
            IntProperty<To3Object>("UniqueTreeID", &To3Object::GetUniqueTreeID,
                                   &To3Object::SetUniqueTreeID),
            TextProperty<To3Object>("Value", &To3Object::GetValue, &To3Object::SetValue),
            BoolProperty<To3Object>("Exists", &To3Object::GetExists),
        });
    return info;
}

const TClassInfo* FindFormObjectClass(std::string_view name) {
    const TClassInfo* cls = ClassRegistry().GetClass(name);
    // A registered class that does not derive from To3Object gives nullptr as if unknown.
    return cls && cls->InheritsFrom(To3Object::StaticClass()) ? cls : nullptr;
}

To3Object::To3Object() : To3Object(StaticClass()) {}

To3Object::To3Object(const TClassInfo& cls) : TComponent(cls) {}

To3Object::~To3Object() {
    ExpireReferences();
    // With the handler cleared, any Notify this object reaches during teardown calls nothing.
    NotifyHandler = nullptr;
    SubSetLink = nullptr;
    // Children go quietly, last first: a half-destroyed parent takes no calls from them.
    while (!Children.empty()) {
        std::unique_ptr<To3Object> child = std::move(Children.back());
        Children.pop_back();
        // Parent is cleared before the child is destroyed, so its destructor runs with no parent.
        child->Parent = nullptr;
    }
    // Objects held outside the tree are freed last first in the same way.
    while (!owned_.empty()) {
        std::unique_ptr<To3Object> object = std::move(owned_.back());
        owned_.pop_back();
        object->Parent = nullptr;
    }
    // A parent still set here never lists this object (a parent clears the reference of
    // every child it frees), so there is nothing to remove.
}

// ---- ownership ----

To3Object* To3Object::Attach(std::unique_ptr<To3Object> child) {
    if (!child)
        return nullptr;
    // The child is parked in its own handover_, so the AddChild that SetParent calls finds it
    // through TakeFromOwner.
    To3Object* raw = child.get();
    raw->handover_ = std::move(child);
    raw->SetParent(this);
    if (raw->handover_)
        KeepOwned(std::move(raw->handover_));
    return raw;
}

std::unique_ptr<To3Object> To3Object::TakeOwnership() {
    // Empty when nothing is parked.
    return std::move(handover_);
}

void To3Object::FreeObject(To3Object* object) {
    if (object && object->Parent)
        object->Parent->RemoveChild(object); // the object handed back is destroyed here
}

std::unique_ptr<To3Object> To3Object::TakeFromOwner(To3Object* child) {
    // Owners are asked in order: the parent's child list, the object's own handover_, then the
    // keeper's owned_ list; empty when none holds it.
    std::unique_ptr<To3Object> owned;
    if (child->Parent)
        owned = child->Parent->RemoveChild(child);
    if (!owned)
        owned = std::move(child->handover_);
    if (!owned && child->keeper_)
        owned = child->keeper_->ReleaseOwned(child);
    return owned;
}

std::unique_ptr<To3Object> To3Object::ReleaseOwned(To3Object* object) {
    for (auto it = owned_.begin(); it != owned_.end(); ++it) {
        if (it->get() == object) {
            std::unique_ptr<To3Object> found = std::move(*it);
            owned_.erase(it);
            // The keeper is cleared so a later TakeFromOwner does not ask this object again.
            found->keeper_ = nullptr;
            return found;
        }
    }
    return nullptr;
}

void To3Object::KeepOwned(std::unique_ptr<To3Object> object) {
    if (!object)
        return;
    object->keeper_ = this;
    owned_.push_back(std::move(object));
}

// ---- tree maintenance ----

void To3Object::AddChild(To3Object* child) {
    if (!child)
        return;
    std::unique_ptr<To3Object> owned = TakeFromOwner(child);
    if (!owned) {
        // Without an owner, an object already in this list is left alone; any other throws.
        if (IndexOfChild(child) >= 0)
            return;
        throw Exception("The object " + child->Name + " has no owner to take it from");
    }
    // The handler is only passed on when one was set on this object through SetNotifyHandler.
    if (HandlerSet)
        child->SetNotifyHandler(NotifyHandler);
    // ncChildAdding goes out before the child joins the list and ncChildAdded after.
    Notify(child, ncChildAdding);
    Children.push_back(std::move(owned));
    child->Parent = this;
    // Pre-increment: with NextChildID at 4 the child gets ID 5 and the counter stays at 5.
    child->ID = ++NextChildID;
    Notify(child, ncChildAdded);
    SetModified(true);
}

std::unique_ptr<To3Object> To3Object::RemoveChild(To3Object* child) {
    const int index = IndexOfChild(child);
    // A non-child gives nullptr and sends no notification.
    if (index < 0)
        return nullptr;
    Notify(child, ncChildRemoving);
    child->Parent = nullptr;
    // The index is found again: a handler may have changed the list.
    const int at = IndexOfChild(child);
    std::unique_ptr<To3Object> owned;
    // When a handler already took the child out of the list, owned stays empty and the caller gets
    // nullptr.
    if (at >= 0) {
        owned = std::move(Children[static_cast<std::size_t>(at)]);
        Children.erase(Children.begin() + at);
    }
    Notify(child, ncChildRemoved);
    SetModified(true);
    return owned;
}

void To3Object::SetParent(To3Object* newParent) {
    if (newParent == Parent)
        return;
    To3Object* oldParent = Parent;
    if (oldParent) {
        // Leaving the old parent moves the owning pointer into handover_.
        std::unique_ptr<To3Object> owned = oldParent->RemoveChild(this);
        if (owned)
            handover_ = std::move(owned);
    }
    To3Object* keeper = keeper_;
    // An object outside the tree is taken from the object that keeps it.
    if (!handover_ && keeper)
        handover_ = keeper->ReleaseOwned(this);
    // Joining a parent needs an owning pointer; detaching with a null parent does not.
    if (newParent && !handover_)
        throw Exception("The object " + Name + " has no owner to take it from");
    // Parent is set before AddChild, so AddChild's TakeFromOwner finds nothing in newParent's list
    // and takes handover_.
    Parent = newParent;
    if (newParent) {
        newParent->AddChild(this);
        // Root is copied from the new parent for this object.
        Root = newParent->Root;
        if (handover_) // the new parent did not take it: it stays its owner's
            newParent->KeepOwned(std::move(handover_));
    } else if (handover_) {
        // Out of the tree, alive until the object that held it is freed.
        if (To3Object* holder = oldParent ? oldParent : keeper)
            holder->KeepOwned(std::move(handover_));
    }
}

void To3Object::AssignParent(To3Object* parent) {
    // Only the pointer changes: no list entry, no ownership move, no notification.
    Parent = parent;
}

void To3Object::ClearChildren() {
    while (!Children.empty()) {
        To3Object* last = Children.back().get();
        // Removing last first through RemoveChild sends the notifications for each child.
        std::unique_ptr<To3Object> child = RemoveChild(last);
        if (!child && !Children.empty() && Children.back().get() == last) {
            // an override kept it in the list: free it quietly
            child = std::move(Children.back());
            Children.pop_back();
            child->Parent = nullptr;
        }
    }
}

void To3Object::ApplyToTree() {
    // The base does nothing for itself and only walks the children, so overrides anywhere in the
    // subtree act.
    for (const auto& child : Children)
        child->ApplyToTree();
}

// ---- setters ----

std::string To3Object::GetValue() const {
    return Value;
}

void To3Object::SetValue(const std::string& text) {
    // Unchanged text does nothing; Modified is only set for an object with a parent.
    if (text == Value)
        return;
    Value = text;
    SetVariable("value", Variant(text));
    if (Parent)
        SetModified(true);
}

void To3Object::SetName(const std::string& text) {
    if (text == Name)
        return;
    Name = text; // the parent's list names each child by its Name
    // ncChanged goes out before the variable is updated.
    Notify(this, ncChanged);
    SetVariable("name", Variant(Name));
}

void To3Object::SetContent(const std::string& text) {
    if (text == Content)
        return;
    Content = text;
    SetVariable("content", Variant(text));
}

void To3Object::SetEnabled(bool flag) {
    if (flag == Enabled)
        return;
    Enabled = flag;
    SetVariable("enable", Variant(flag));
}

void To3Object::SetVisible(bool flag) {
    if (flag == Visible)
        return;
    Visible = flag;
    SetVariable("visible", Variant(flag));
}

void To3Object::SetReadOnly(bool flag) {
    if (flag == ReadOnly)
        return;
    ReadOnly = flag;
    SetVariable("readonly", Variant(flag));
}

void To3Object::SetControlType(const std::string& text) {
    // No change test and no notification here.
    ControlType = text;
}

void To3Object::SetControlName(const std::string& text) {
    if (text == ControlName)
        return;
    ControlName = text;
    Notify(this, ncChanged);
}

void To3Object::UpdateControlName() {}

bool To3Object::GetModified() const {
    return Modified;
}

void To3Object::SetModified(bool flag) {
    // Only this object's flag changes; nothing propagates to the parent.
    Modified = flag;
}

// The base keeps no variables; SetVariable only has an effect where overridden.
void To3Object::SetVariable(std::string_view, const Variant&) {}

void To3Object::AfterClone(To3Object*) {}

void To3Object::Notify(To3Object* object, int code) {
    // Without a handler a notification goes nowhere.
    if (NotifyHandler)
        NotifyHandler(object, code);
}

void To3Object::SetNotifyHandler(const TNotifyHandler& handler) {
    // HandlerSet lets AddChild pass the handler on to children added later; the whole current
    // subtree gets it now.
    HandlerSet = true;
    NotifyHandler = handler;
    for (const auto& child : Children)
        child->SetNotifyHandler(handler);
}

// ---- children and searches ----

To3Object* To3Object::GetChild(int index) const {
    // Out-of-range indexes give nullptr.
    if (index < 0 || index >= GetChildCount())
        return nullptr;
    return Children[static_cast<std::size_t>(index)].get();
}

int To3Object::IndexOfChild(const To3Object* child) const {
    // From the end: the child just added or just read is the one looked for most often.
    for (int i = GetChildCount() - 1; i >= 0; --i)
        if (Children[static_cast<std::size_t>(i)].get() == child)
            return i;
    return -1;
}

int To3Object::GetIndex() const {
    // The position is 1-based: the third child gives 3; no parent gives -1.
    if (!Parent)
        return -1;
    const int index = Parent->IndexOfChild(this);
    return index < 0 ? -1 : index + 1;
}

void To3Object::StableSortChildren(
    const std::function<bool(const To3Object*, const To3Object*)>& less) {
    // Stable sorting keeps children that compare equal in their old order.
    std::stable_sort(Children.begin(), Children.end(),
                     [&](const std::unique_ptr<To3Object>& a, const std::unique_ptr<To3Object>& b) {
                         return less(a.get(), b.get());
                     });
}

int To3Object::CountChildrenOfClass(const TClassInfo& cls) const {
    return static_cast<int>(std::count_if(Children.begin(), Children.end(), [&cls](const auto& c) {
        // InheritsFrom makes subclasses count too.
        return c->ClassType().InheritsFrom(cls);
    }));
}

To3Object* To3Object::GetChildOfClass(int n, const TClassInfo& cls) const {
    for (const auto& child : Children) {
        // n is zero-based among matching children and only drops on a match: n = 1 gives the
        // second match.
        if (child->ClassType().InheritsFrom(cls) && n-- == 0)
            return child.get();
    }
    return nullptr;
}

bool To3Object::ObjectMatches(const To3Object* object, const TClassInfo& cls,
                              const std::vector<std::string>& names,
                              const std::vector<Variant>& values, int high) {
    // A null object or one of another class never matches.
    if (!object || !object->ClassType().InheritsFrom(cls))
        return false;
    // high is the last index checked, inclusive.
    for (int i = 0; i <= high; ++i) {
        const auto at = static_cast<std::size_t>(i);
        // Names beyond the list or empty names are skipped, so they match anything.
        if (at >= names.size() || names[at].empty())
            continue;
        // A missing value compares as empty text; the comparison of texts ignores case.
        const std::string wanted = at < values.size() ? VariantToText(values[at]) : std::string();
        if (!SameText(GetPropertyText(object, names[at]), wanted))
            return false;
    }
    return true;
}

To3Object* To3Object::FindObject(const TClassInfo& cls, const std::vector<std::string>& names,
                                 const std::vector<Variant>& values, int high) {
    // Post-order: every descendant is tried before the object itself.
    for (const auto& child : Children)
        if (To3Object* found = child->FindObject(cls, names, values, high))
            return found;
    return ObjectMatches(this, cls, names, values, high) ? this : nullptr;
}

To3Object* To3Object::FindNextObject(To3Object* start, To3Object* current, const TClassInfo& cls,
                                     const std::vector<Variant>& values, int high,
                                     const std::vector<std::string>& names) {
    // Climbs from current towards start; at each level it searches the later siblings' subtrees,
    // then the parent itself, which continues the post-order walk past current. A null current or
    // one equal to start gives nullptr.
    for (To3Object* at = current; at && at != start;) {
        To3Object* parent = at->Parent;
        if (!parent)
            return nullptr;
        for (int i = parent->IndexOfChild(at) + 1; i < parent->GetChildCount(); ++i)
            if (To3Object* found = parent->GetChild(i)->FindObject(cls, names, values, high))
                return found;
        if (ObjectMatches(parent, cls, names, values, high))
            return parent;
        at = parent;
    }
    return nullptr;
}

To3Object* To3Object::FindByClass(const TClassInfo& cls) {
    // Pre-order and by exact class record, not by inheritance.
    if (&ClassType() == &cls)
        return this;
    for (const auto& child : Children)
        if (To3Object* found = child->FindByClass(cls))
            return found;
    return nullptr;
}

To3Object* To3Object::FindAncestorOfClass(const TClassInfo& cls) {
    for (To3Object* at = this; at; at = at->Parent)
        if (at->ClassType().InheritsFrom(cls))
            return at;
    return nullptr;
}

To3Object* To3Object::FindByName(std::string_view name, bool withTemplates) {
    // This object's name must match exactly; direct children are tried in any case before any
    // deeper level.
    if (Name == name)
        return this;
    for (const auto& child : Children)
        if (SameText(child->Name, name))
            return child.get();
    for (const auto& child : Children)
        if (To3Object* found = child->FindByName(name, withTemplates))
            return found;
    return nullptr;
}

void To3Object::FindAllByName(std::string_view name, bool withTemplates,
                              std::vector<To3Object*>* list) {
    if (!list)
        return;
    // A To3FileEntity also matches the name with "_entity" appended; every match of the subtree is
    // collected, pre-order.
    if (Name == name || (InheritsFrom("To3FileEntity") && Name == std::string(name) + "_entity"))
        list->push_back(this);
    for (const auto& child : Children)
        child->FindAllByName(name, withTemplates, list);
}

To3Object* To3Object::FindByControlName(std::string_view name) {
    // Pre-order, in any case.
    if (SameText(ControlName, name))
        return this;
    for (const auto& child : Children)
        if (To3Object* found = child->FindByControlName(name))
            return found;
    return nullptr;
}

namespace {

// FindObject (To3Object, ["Name"], [name]) without reading the property by name: values-only
// reading asks it once per element.
To3Object* FindNamedPostOrder(To3Object& object, std::string_view name) {
    for (int i = 0; i < object.GetChildCount(); ++i)
        if (To3Object* found = FindNamedPostOrder(*object.GetChild(i), name))
            return found;
    return SameText(object.GetName(), name) ? &object : nullptr;
}

} // namespace

To3Object* To3Object::GetObjectForTag(const TXMLTag& element) {
    // The element's name is searched in this subtree post-order, this object included.
    return FindNamedPostOrder(*this, element.GetName());
}

// ---- copying ----

void To3Object::CopyProperties(const To3Object& source) {
    std::vector<const TClassInfo*> chain;
    // The chain runs from the source's class up to the root class.
    for (const TClassInfo* c = &source.ClassType(); c; c = c->ClassParent())
        chain.push_back(c);
    // Ancestors' properties first, in the order each class declares them.
    for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
        for (const TPropertyInfo& from : (*c)->OwnProperties()) {
            const TPropertyInfo* to = ClassType().FindProperty(from.Name);
            // Skipped when this class lacks the property, it is read-only, the source cannot read
            // it, or it is of class, method or interface kind; the rest pass as text.
            if (!to || !to->Set || !from.Get || to->Kind == TPropertyKind::Class ||
                to->Kind == TPropertyKind::Method || to->Kind == TPropertyKind::Interface)
                continue;
            try {
                to->Set(*this, from.Get(source));
            } catch (const Exception&) {
                // one failing assignment leaves the others to be copied
            }
        }
    }
}

To3Object* To3Object::Clone(To3Object* newParent, To3Object* itemRoot) {
    // The copy is made of CloneClass, which may be another class than this one.
    const TClassInfo& cls = CloneClass();
    std::unique_ptr<TComponent> made = cls.Create();
    auto* object = dynamic_cast<To3Object*>(made.get());
    if (!object)
        throw Exception("Class " + cls.ClassName() + " is no form object class");
    // The check above made sure the made component is a To3Object; it is parked in its own
    // handover_ for Attach.
    object->handover_.reset(static_cast<To3Object*>(made.release()));
    // A template becomes the item root of its own copy; any other object takes the item root
    // handed down.
    object->ItemRoot = InheritsFrom("To3CustomTemplate") ? object : itemRoot;
    if (newParent)
        newParent->Attach(object->TakeOwnership());
    for (const auto& child : Children)
        child->Clone(object, object->ItemRoot.Get());
    object->Variables.SetText(Variables.Text());
    object->CopyProperties(*this);
    if (newParent)
        object->ID = newParent->NextChildID;
    object->NotifyHandler = NotifyHandler;
    object->SubSetLink = SubSetLink;
    return object;
}

// ---- XML ----

std::string To3Object::ChildElementName(const To3Object& child, bool valuesOnly) {
    // Unnamed children and document templates get no element. Values mode names the element by the
    // object's name; full mode by the class name without its first three letters, lower-cased:
    // "To3Field" gives "field".
    if (child.Name.empty() || child.InheritsFrom("To3DocumentTemplate"))
        return {};
    if (valuesOnly)
        return child.Name;
    return LowerCase(std::string_view(child.ClassName())
                         .substr(std::min<std::size_t>(3, child.ClassName().size())));
}

void To3Object::WriteXmlAttributes(TXmlElement& element) const {
    // Every attribute is written, empty ones too.
    element.SetAttribute("name", Name);
    element.SetAttribute("content", Content);
    element.SetAttribute("controlname", ControlName);
    element.SetAttribute("controltype", ControlType);
    element.SetAttribute("readonly", BoolToText(ReadOnly));
    element.SetAttribute("visible", BoolToText(Visible));
    element.SetAttribute("enabled", BoolToText(Enabled));
    element.SetAttribute("value", GetValue());
    element.SetAttribute("id", IntToStr(ID));
    element.SetAttribute("annexf", AnnexF);
}

void To3Object::WriteXmlValueText(TXmlElement& element) const {
    const std::string value = GetValue();
    if (value.empty())
        return;
    std::string text;
    text.reserve(value.size());
    // CR and CRLF both become LF: "a\r\nb\rc" gives "a\nb\nc"; ReadXmlValues turns LF back into
    // CRLF.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r') {
            text += '\n';
            if (i + 1 < value.size() && value[i + 1] == '\n')
                ++i;
        } else {
            text += value[i];
        }
    }
    element.AppendText(text);
}

void To3Object::WriteXmlChildren(TXmlElement& element, bool valuesOnly) {
    for (const auto& child : Children) {
        const std::string name = ChildElementName(*child, valuesOnly);
        if (!name.empty())
            child->WriteXml(element.AppendElement(name), valuesOnly);
    }
}

void To3Object::WriteXml(TXmlElement& element, bool valuesOnly) {
    if (valuesOnly)
        WriteXmlValueText(element);
    else
        WriteXmlAttributes(element);
    WriteXmlChildren(element, valuesOnly);
}

namespace {

/// "true"/"false" in any case or a number; anything else gives the default.
bool ObjectAttributeBool(const TXMLTag& element, std::string_view name, bool def) {
    return TryStrToBool(element.GetAttribute(name)).value_or(def);
}

bool IsRadioControlType(std::string_view controlType) {
    return SameText(controlType, "Te3_NonCyclicRadioButton") || SameText(controlType, "Te3_RadioButton");
}

} // namespace

void To3Object::ReadXmlFull(const TXMLTag& element) {
    // Name, content, type and flags go through their setters; controlname and annexf are assigned
    // directly.
    SetName(element.GetAttribute("name"));
    SetContent(element.GetAttribute("content"));
    ControlName = element.GetAttribute("controlname");
    SetControlType(element.GetAttribute("controltype"));
    SetVisible(ObjectAttributeBool(element, "visible", true));
    SetEnabled(ObjectAttributeBool(element, "enabled", true));
    AnnexF = element.GetAttribute("annexf");
    const std::string idText = element.GetAttribute("id");
    // A missing id reads as 0.
    ID = idText.empty() ? 0 : StrToInt(idText);
    // The parent's counter moves past the read ID so later children do not reuse it: ID 7 sets the
    // counter to 8, and AddChild then gives 9.
    if (Parent && Parent->NextChildID < ID)
        Parent->NextChildID = ID + 1;
    // Assigned directly: no variable update and no Modified.
    Value = element.GetAttribute("value");

    // Only an object of exactly To3Collection applies the renaming below.
    const bool inCollection = ClassName() == "To3Collection";
    // Siblings mostly come in runs of one class: one look-up of the registry serves a run.
    std::string runClassName;
    const TClassInfo* runClass = nullptr;
    for (const auto& node : element.Children) {
        if (node->GetKind() != 4)
            continue;
        const auto& childElement = static_cast<const TXMLTag&>(*node);
        const std::string& tag = childElement.LocalName;
        if (SameText(tag, "documentcollectioncomboitem"))
            continue; // its owner reads it
        // The class name is the tag with "To3" in front: tag "field" gives "To3field", which the
        // case-insensitive tests below treat as To3Field.
        std::string className = "To3" + tag;
        // Inside a To3Collection a nested collection is read as To3CollectionPanel.
        if (inCollection && SameText(className, "To3Collection"))
            className = "To3CollectionPanel";
        // A field whose control type is a radio button type is read as To3RadioButton.
        if (SameText(className, "To3Field") &&
            IsRadioControlType(childElement.GetAttribute("controltype")))
            className = "To3RadioButton";
        // The registry is asked again only when the class name changes from the previous element.
        if (runClassName.empty() || className != runClassName) {
            runClass = FindCreatableClass(className);
            runClassName = className;
        }
        std::unique_ptr<To3Object> child = runClass ? CreateFormObjectOfClass(*runClass) : nullptr;
        if (!child)
            continue; // an unknown class is skipped with everything under it
        // Attached before reading, so the child has its parent, used by the ID update, when its
        // attributes are read.
        To3Object* added = Attach(std::move(child));
        added->ReadXml(childElement, false);
    }
}

void To3Object::ReadXmlValues(const TXMLTag& element) {
    // An element with content is read as a container: each child element goes to the object of its
    // name, and elements matching none are skipped.
    if (element.HasContent()) {
        for (const auto& node : element.Children) {
            if (node->GetKind() != 4)
                continue;
            const auto& childElement = static_cast<const TXMLTag&>(*node);
            if (To3Object* target = GetObjectForTag(childElement))
                target->ReadXml(childElement, true);
        }
        return;
    }
    SetValue(element.GetValue());
    // Value is converted after SetValue, so the change test and the variable saw the text as read.
    LFToCRLF(Value);
}

void To3Object::ReadXml(const TXMLTag& element, bool valuesOnly) {
    if (valuesOnly)
        ReadXmlValues(element);
    else
        ReadXmlFull(element);
}

// ---- stream form ----

void To3Object::WriteToStream(TValueWriter& writer) {
    // Each object's record starts with the text "1".
    WriteStringValue(writer, "1");
    writer.WriteBoolean(ReadOnly);
    writer.WriteBoolean(Visible);
    writer.WriteBoolean(Enabled);
    WriteStringValue(writer, Name);
    WriteStringValue(writer, Content);
    WriteStringValue(writer, ControlName);
    WriteStringValue(writer, ControlType);
    WriteStringValue(writer, GetValue());
    WriteObjectRef(ItemRoot.Get(), writer);
    writer.WriteListBegin();
    for (const auto& child : Children)
        WriteObjectRef(child.get(), writer);
    writer.WriteListEnd();
}

void To3Object::WriteObjectRef(To3Object* object, TValueWriter& writer) {
    if (!object) {
        // A null reference is a lone false.
        writer.WriteBoolean(false);
        return;
    }
    writer.WriteBoolean(true);
    // An object already written carries a tree ID and is written as that ID only; -1 means not yet
    // written.
    if (object->UniqueTreeID != -1) {
        writer.WriteInteger(object->UniqueTreeID);
        return;
    }
    auto* counter = dynamic_cast<ITreeCounter*>(object->GetRoot());
    // The root must hand out tree IDs; otherwise writing throws.
    if (!counter)
        throw Exception("The object " + object->Name + " belongs to no application tree");
    // The ID is set before the record is written, so a reference back to this object from inside
    // its own record writes only the ID.
    object->UniqueTreeID = counter->TakeTreeCounter();
    writer.WriteInteger(object->UniqueTreeID);
    WriteStringValue(writer, object->ClassName());
    object->WriteToStream(writer);
}

// ---- published properties ----

std::optional<Variant> To3Object::ReadPublishedProperty(std::string_view name) const {
    const TPropertyInfo* prop = ClassType().FindProperty(name);
    // An unknown property, one that cannot be read, or a method gives no value.
    if (!prop || !prop->Get || prop->Kind == TPropertyKind::Method)
        return std::nullopt;
    std::string text = prop->Get(*this);
    // A boolean property becomes a bool Variant, true only for "true"; other kinds stay text.
    if (prop->Kind == TPropertyKind::Boolean)
        return Variant(text == "true");
    return Variant(std::move(text));
}

} // namespace eqir
