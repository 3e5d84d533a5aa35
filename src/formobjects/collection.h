#pragma once
/// Repeating groups of a form (applicants, inventors, priorities ...): a collection keeps its
/// templates beside its children, and each item of the group is an object made from a
/// template by Clone. In values-only files the repeated records are elements named after a
/// template; reading them makes one new item per element.

#include "formobjects/form_control.h"
#include "platform/string_list.h"

#include <utility>

namespace eqir {

/// A template of a collection: not a child of the collection; its Clone makes an object of
/// its instance class.
class To3CustomTemplate : public To3ControlPanel {
public:
    static const TClassInfo& StaticClass();
    /// The class of the objects Clone makes.
    virtual const TClassInfo& GetInstanceClass() const;

protected:
    explicit To3CustomTemplate(const TClassInfo& cls);
    const TClassInfo& CloneClass() const override { return GetInstanceClass(); }
};

/// A collection: owns a list of templates beside its children.
class To3CustomCollection : public To3ControlPanel {
public:
    ~To3CustomCollection() override;
    static const TClassInfo& StaticClass();

    /// The template names in order (the `TemplateNames` property).
    TStringList GetTemplateNames() const;
    int GetTemplateCount() const { return static_cast<int>(Templates.size()); }
    /// The template at a 0-based index; nullptr outside the list.
    To3Object* GetTemplate(int index) const;
    /// 0-based position of a template, -1 when it is none.
    int IndexOfTemplate(const To3Object* object) const;

    /// A search within the collection's current item; nullptr here.
    virtual To3Object* FindInCurrentItem(std::string_view name, bool withTemplates);

    /// A template joins the templates; any other object the children.
    void AddChild(To3Object* child) override;
    std::unique_ptr<To3Object> RemoveChild(To3Object* child) override;
    To3Object* FindByName(std::string_view name, bool withTemplates) override;
    void FindAllByName(std::string_view name, bool withTemplates,
                       std::vector<To3Object*>* list) override;
    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;

protected:
    explicit To3CustomCollection(const TClassInfo& cls);

    std::vector<std::unique_ptr<To3Object>> Templates;
};

/// The template of a plain repeating group; its items are entities.
class To3CollectionItem : public To3CustomTemplate {
public:
    To3CollectionItem();
    static const TClassInfo& StaticClass();

    bool GetMultiple() const { return Multiple; }
    const std::string& GetImageName() const { return ImageName; }
    const std::string& GetShortCut() const { return ShortCut; }
    void SetMultiple(bool flag) { Multiple = flag; }
    void SetImageName(const std::string& text) { ImageName = text; }
    void SetShortCut(const std::string& text) { ShortCut = text; }

    const TClassInfo& GetInstanceClass() const override;
    /// Hiding a template that has children frees the items made from it.
    void SetVisible(bool flag) override;
    To3Object* Clone(To3Object* newParent, To3Object* itemRoot) override;
    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    explicit To3CollectionItem(const TClassInfo& cls);

    bool Multiple = true;
    std::string ImageName;
    std::string ShortCut;
};

/// A plain repeating group with a current item and the combo boxes that list its items.
class To3Collection : public To3CustomCollection {
public:
    To3Collection();
    static const TClassInfo& StaticClass();

    To3Object* GetCurrentItem() const { return CurrentItem.Get(); }
    /// Makes `item` current here and, while they share the current item, in the collections
    /// above.
    void SetCurrentItem(To3Object* item);
    /// The combo boxes listing this collection's items: (key, combo box).
    std::vector<std::pair<std::string, TObjectRef>>& GetBoundCombos() { return BoundCombos; }

    /// An element named like a template (or template + "_entity") makes a new item.
    To3Object* GetObjectForTag(const TXMLTag& element) override;
    /// Hiding the collection frees its entity items.
    void SetVisible(bool flag) override;
    std::unique_ptr<To3Object> RemoveChild(To3Object* child) override;
    To3Object* FindByControlName(std::string_view name) override;
    To3Object* FindInCurrentItem(std::string_view name, bool withTemplates) override;

protected:
    explicit To3Collection(const TClassInfo& cls);

    std::vector<std::pair<std::string, TObjectRef>> BoundCombos;
    TObjectRef CurrentItem;
};

/// A collection nested in a collection (the element "collection" inside a To3Collection).
class To3CollectionPanel : public To3Collection {
public:
    To3CollectionPanel();
    static const TClassInfo& StaticClass();
};

} // namespace eqir
