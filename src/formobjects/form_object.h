#pragma once
/// The base of every node of an application form's tree: a named node with a value, a content
/// text, three flags, an ID, an ordered list of children and a reference to the root of its
/// tree. It finds objects in its subtree, copies itself for repeating groups, writes itself
/// into an XML element and reads itself back (full mode and values-only mode), and writes
/// itself into a component stream.
///
/// Ownership: a parent owns its children. A free-standing object is owned by whoever holds its
/// unique_ptr and enters a tree through Attach (or CreateWithParent); RemoveChild hands the
/// removed object back to the caller. An object that leaves its parent through
/// SetParent(nullptr) stays owned by that parent until the parent is destroyed, as the
/// component owner of the object would keep it.

#include "controls/class_registry.h"
#include "formobjects/object_ref.h"
#include "foundation/string_utils.h"
#include "platform/string_list.h"
#include "platform/variant.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TValueWriter;
class TXMLTag;
class TXmlElement;
class To3Object;

/// The second argument of Notify.
enum TNotifyCode : int {
    ncChildAdding = 0,   ///< sent by the parent before a child is added
    ncChildAdded = 1,    ///< after a child is added
    ncChildRemoving = 2, ///< before a child is removed (or a document about itself when destroyed)
    ncChildRemoved = 3,  ///< after a child is removed
    ncChanged = 4,       ///< the object itself after a rename or a visible change
    ncDataBinding = 5,   ///< its database cursor or field changed
    ncRelation = 6,      ///< a field's database relation changed
};

/// A change handler of a user interface bound to the tree: (object concerned, code).
using TNotifyHandler = std::function<void(To3Object* object, int code)>;

/// Numbers the objects of a tree while its stream form is written; the application at the
/// root of a tree provides it.
class ITreeCounter {
public:
    /// The next number, counting on from there.
    virtual int TakeTreeCounter() = 0;

protected:
    ~ITreeCounter() = default;
};

/// A node of a form's object tree.
class To3Object : public TComponent, public IPublishedProperties {
public:
    To3Object();
    ~To3Object() override;

    /// The class record: name "To3Object", published properties, constructor.
    static const TClassInfo& StaticClass();

    /// A new object of class T named `name` whose parent (and owner) is `parent`.
    template <class T = To3Object>
    static T* CreateWithParent(std::string_view name, To3Object& parent) {
        auto object = std::make_unique<T>();
        object->SetName(std::string(name));
        return static_cast<T*>(parent.Attach(std::move(object)));
    }
    /// Hands a free-standing object over and makes it a child of this object the way its
    /// SetParent does; returns it.
    To3Object* Attach(std::unique_ptr<To3Object> child);
    /// Takes back an object that Clone made without a parent.
    std::unique_ptr<To3Object> TakeOwnership();
    /// Frees an object that its parent owns: it leaves its parent (RemoveChild, with its
    /// notifications) and is destroyed with its subtree. An object without parent belongs to
    /// whoever holds its unique_ptr and is left alone.
    static void FreeObject(To3Object* object);

    // ---- fields read from outside ----
    const std::string& GetName() const { return Name; }
    const std::string& GetContent() const { return Content; }
    To3Object* GetParent() const { return Parent; }
    const std::string& GetControlType() const { return ControlType; }
    const std::string& GetControlName() const { return ControlName; }
    bool GetReadOnly() const { return ReadOnly; }
    bool GetEnabled() const { return Enabled; }
    bool GetVisible() const { return Visible; }
    int GetID() const { return ID; }
    int GetUniqueTreeID() const { return UniqueTreeID; }
    bool GetHandlerSet() const { return HandlerSet; }
    bool GetExists() const { return Exists; }
    const std::string& GetAnnexF() const { return AnnexF; }
    TStringList& GetVariables() { return Variables; }
    const TStringList& GetVariables() const { return Variables; }
    To3Object* GetItemRoot() const { return ItemRoot.Get(); }
    To3Object* GetRoot() const { return Root.Get(); }
    int GetNextChildID() const { return NextChildID; }
    const TNotifyHandler& GetNotifyHandler() const { return NotifyHandler; }
    const TNotifyHandler& GetSubSetLink() const { return SubSetLink; }

    void SetReadOnly(bool flag);
    void SetAnnexF(const std::string& text) { AnnexF = text; }
    void SetID(int id) { ID = id; }
    void SetUniqueTreeID(int id) { UniqueTreeID = id; }
    void SetItemRoot(To3Object* object) { ItemRoot = object; }
    void SetRoot(To3Object* object) { Root = object; }
    void SetNextChildID(int id) { NextChildID = id; }
    void SetSubSetLink(TNotifyHandler link) { SubSetLink = std::move(link); }

    // ---- virtual operations ----
    virtual void SetParent(To3Object* newParent);
    virtual std::string GetValue() const;
    virtual void SetValue(const std::string& text);
    /// The object that reads a child element in values-only reading.
    virtual To3Object* GetObjectForTag(const TXMLTag& element);
    virtual void SetEnabled(bool flag);
    virtual void SetVisible(bool flag);
    virtual void SetName(const std::string& text);
    virtual void SetControlName(const std::string& text);
    virtual void SetContent(const std::string& text);
    virtual bool GetModified() const;
    virtual void SetModified(bool flag);
    virtual void SetControlType(const std::string& text);
    /// Takes the control name from the bound control; no control is ever bound here.
    virtual void UpdateControlName();
    /// Appends the child, taking it from its current parent first (so a child of this
    /// object moves to the end). A child without parent must come through Attach.
    virtual void AddChild(To3Object* child);
    /// Removes the child and hands it back; nullptr when it is not a child.
    virtual std::unique_ptr<To3Object> RemoveChild(To3Object* child);
    /// Sets the Parent reference only.
    virtual void AssignParent(To3Object* parent);
    virtual To3Object* FindByName(std::string_view name, bool withTemplates);
    virtual void FindAllByName(std::string_view name, bool withTemplates,
                               std::vector<To3Object*>* list);
    virtual void ApplyToTree();
    virtual void CopyProperties(const To3Object& source);
    virtual void Notify(To3Object* object, int code);
    virtual void ClearChildren();
    /// A copy of this object and its children under `newParent` (see the nine steps in the
    /// implementation). With `newParent` nullptr the caller takes the copy with TakeOwnership.
    virtual To3Object* Clone(To3Object* newParent, To3Object* itemRoot);
    virtual void WriteToStream(TValueWriter& writer);
    virtual To3Object* FindByControlName(std::string_view name);
    virtual void WriteXml(TXmlElement& element, bool valuesOnly);
    /// Raises what the setters and number conversions raise; the load reports it.
    virtual void ReadXml(const TXMLTag& element, bool valuesOnly);
    /// Reports a changed property to a bound user interface; none is bound here.
    virtual void SetVariable(std::string_view name, const Variant& value);
    /// Called by a template's Clone with the object just made.
    virtual void AfterClone(To3Object* newObject);

    // ---- non-virtual operations ----
    /// The child at a 0-based index; nullptr outside the list.
    To3Object* GetChild(int index) const;
    int GetChildCount() const { return static_cast<int>(Children.size()); }
    /// 1-based position in the parent's children, -1 without a parent.
    int GetIndex() const;
    /// 0-based position of a direct child, -1 when it is none.
    int IndexOfChild(const To3Object* child) const;
    int CountChildrenOfClass(const TClassInfo& cls) const;
    /// Reorders the children by `less`, keeping the order of equal ones.
    void StableSortChildren(const std::function<bool(const To3Object*, const To3Object*)>& less);
    /// The n-th (0-based) direct child that is an instance of `cls`, nullptr if fewer.
    To3Object* GetChildOfClass(int n, const TClassInfo& cls) const;
    /// The first object of the subtree, in post-order (this object last), that ObjectMatches.
    To3Object* FindObject(const TClassInfo& cls, const std::vector<std::string>& names,
                          const std::vector<Variant>& values, int high);
    /// Continues a FindObject search of `start`'s subtree after `current`; nullptr at the end.
    static To3Object* FindNextObject(To3Object* start, To3Object* current, const TClassInfo& cls,
                                     const std::vector<Variant>& values, int high,
                                     const std::vector<std::string>& names);
    /// True when `object` is an instance of `cls` and each named property (indexes 0..high)
    /// reads as the wanted value, compared without regard to case.
    static bool ObjectMatches(const To3Object* object, const TClassInfo& cls,
                              const std::vector<std::string>& names,
                              const std::vector<Variant>& values, int high);
    /// The first object of exactly class `cls`, in pre-order.
    To3Object* FindByClass(const TClassInfo& cls);
    /// This object or its nearest ancestor that is an instance of `cls`.
    To3Object* FindAncestorOfClass(const TClassInfo& cls);
    void SetNotifyHandler(const TNotifyHandler& handler);
    /// Writes nothing-or-a-reference for the stream form; numbers the object at its first
    /// reference from the root's tree counter.
    static void WriteObjectRef(To3Object* object, TValueWriter& writer);
    /// True when the class of this object is `name` or derives from it.
    bool InheritsFrom(std::string_view name) const { return ClassType().InheritsFrom(name); }

    // IPublishedProperties
    std::optional<Variant> ReadPublishedProperty(std::string_view name) const override;

protected:
    explicit To3Object(const TClassInfo& cls);

    /// Makes every TObjectRef to this object read nullptr. A class whose descendants call into
    /// it while they are destroyed calls this first in its destructor.
    void ExpireReferences() { life_.reset(); }

    /// The class a Clone of this object makes: its own, or a template's instance class.
    virtual const TClassInfo& CloneClass() const { return ClassType(); }
    /// The ten attributes of full mode.
    void WriteXmlAttributes(TXmlElement& element) const;
    /// The value text node of values mode.
    void WriteXmlValueText(TXmlElement& element) const;
    /// One element per written child, in order.
    void WriteXmlChildren(TXmlElement& element, bool valuesOnly);
    /// The element name of a child, or empty when the child is not written.
    static std::string ChildElementName(const To3Object& child, bool valuesOnly);
    /// Full-mode attributes and child elements.
    void ReadXmlFull(const TXMLTag& element);
    /// Values mode: child elements through GetObjectForTag, or the element's text.
    void ReadXmlValues(const TXMLTag& element);
    /// The owner-less object that AddChild takes: from its parent or from its handover.
    std::unique_ptr<To3Object> TakeFromOwner(To3Object* child);
    /// Keeps an object that left the tree without a new owner.
    void KeepOwned(std::unique_ptr<To3Object> object);
    /// Hands back an object kept by KeepOwned; nullptr when it is not kept here.
    std::unique_ptr<To3Object> ReleaseOwned(To3Object* object);

    std::string Name;
    std::string Content;
    To3Object* Parent = nullptr;
    std::vector<std::unique_ptr<To3Object>> Children;
    std::string ControlType;
    std::string ControlName;
    bool ReadOnly = false;
    bool Enabled = true;
    bool Visible = true;
    std::string Value;
    int ID = -1;
    int UniqueTreeID = -1;
    TNotifyHandler NotifyHandler;
    TNotifyHandler SubSetLink;
    bool HandlerSet = false;
    bool Modified = true;
    bool Exists = true;
    std::string AnnexF;
    TStringList Variables;
    TObjectRef ItemRoot;
    TObjectRef Root;
    int NextChildID = 0;
    /// A live control; none is ever bound in this server.
    TComponent* BoundControl = nullptr;

private:
    friend class TObjectRef;
    const std::shared_ptr<const void>& LifeToken() const;

    /// The object itself while it passes from one owner to the next.
    std::unique_ptr<To3Object> handover_;
    /// Objects that left this object's children without a new owner.
    std::vector<std::unique_ptr<To3Object>> owned_;
    /// The object whose owned_ holds this one, or nullptr.
    To3Object* keeper_ = nullptr;
    mutable std::shared_ptr<const void> life_;
};

/// The class record of a form-object class name (any case) registered in the class registry,
/// or nullptr.
const TClassInfo* FindFormObjectClass(std::string_view name);

} // namespace eqir
