#pragma once
/// Panels and auxiliary objects of the form-editing applications: the country and region panel,
/// grid columns and rows, combo boxes fed from a collection, database relations and subsets.

#include "formobjects/collection.h"
#include "formobjects/field.h"
#include "platform/string_list.h"

#include <utility>
#include <vector>

namespace eqir {

/// A panel driving a country, a region and the region's caption control.
class To3CountryPanel : public To3ControlPanel {
public:
    To3CountryPanel();
    static const TClassInfo& StaticClass();

    const std::string& GetCountryControl() const { return CountryControl; }
    const std::string& GetRegionControl() const { return RegionControl; }
    const std::string& GetRegionCaptionControl() const { return RegionCaptionControl; }
    void SetCountryControl(const std::string& text) { CountryControl = text; }
    void SetRegionControl(const std::string& text) { RegionControl = text; }
    void SetRegionCaptionControl(const std::string& text) { RegionCaptionControl = text; }

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string CountryControl;
    std::string RegionControl;
    std::string RegionCaptionControl;
};

/// A column template of a grid; its rows' cells are fields. Renaming clears its ControlName.
class To3GridColumn : public To3CustomTemplate {
public:
    To3GridColumn();
    static const TClassInfo& StaticClass();
    void SetName(const std::string& text) override;
    const TClassInfo& GetInstanceClass() const override;
};

/// A grid: a collection of rows made from column templates.
class To3GridCollection : public To3CustomCollection {
public:
    To3GridCollection();
    static const TClassInfo& StaticClass();
};

/// One row of a grid.
class To3Row : public To3Object {
public:
    To3Row();
    static const TClassInfo& StaticClass();
};

/// A combo box listing the contents of a collection's entities. It registers in the
/// collection's BoundCombos under its Name and a Suffix ("0", "1", ...) that makes the key
/// unique, and leaves it when destroyed or bound elsewhere.
class To3Combobox : public To3Field {
public:
    To3Combobox();
    ~To3Combobox() override;
    static const TClassInfo& StaticClass();

    const std::string& GetSuffix() const { return Suffix; }
    const std::string& GetCollectionName() const { return CollectionName; }
    To3Collection* GetCollection() const;
    To3Collection* GetRegisteredIn() const;
    const TStringList& GetItems() const { return Items; }

    /// Binds the combo box to the collection of that name (searched from the root, templates
    /// included); a name of no collection keeps the previous one.
    void SetCollectionName(const std::string& text);
    /// Items := the contents of the collection's entities, nested collections in their place.
    void RefreshItems();

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string Suffix;
    std::string CollectionName;
    TObjectRef Collection;
    TObjectRef RegisteredIn;
    TStringList Items;

private:
    void Unregister();
};

/// A database relation: the codes and table a group of fields is bound to, and the fields
/// bound to it (kept by the fields themselves).
class To3DBRelation : public To3Object, public IRelatedFields {
public:
    To3DBRelation();
    ~To3DBRelation() override;
    static const TClassInfo& StaticClass();
    /// A new relation of that kind under `owner`.
    static To3DBRelation* CreateWithKind(To3Object& owner, int kind);

    const std::string& GetCode1() const { return Code1; }
    const std::string& GetCode2() const { return Code2; }
    const std::string& GetCode3() const { return Code3; }
    const std::string& GetTable() const { return Table; }
    int GetKind() const { return Kind; }
    void SetCode1(const std::string& text) { Code1 = text; }
    void SetCode2(const std::string& text) { Code2 = text; }
    void SetCode3(const std::string& text) { Code3 = text; }
    void SetTable(const std::string& text);
    /// The bound fields: (relation name, field).
    const std::vector<std::pair<std::string, To3Field*>>& GetRelatedCombobexes() const {
        return RelatedCombobexes;
    }
    /// The relation names of the bound fields, one per line.
    std::string GetRelatedCombobexesText() const;
    TStringList& GetValuesList() { return ValuesList; }

    void AddRelatedField(const std::string& relationName, To3Field& field) override;
    void RemoveRelatedField(To3Field& field) override;

protected:
    std::string Code1 = "nil";
    std::string Code2 = "nil";
    std::string Code3 = "nil";
    std::string Table;
    int Kind = 0;
    std::vector<std::pair<std::string, To3Field*>> RelatedCombobexes;
    TStringList ValuesList;
};

/// A subset of a collection's elements; the collection and the element tell it of their
/// changes through their SubSetLink.
class To3SubSet : public To3Object {
public:
    To3SubSet();
    ~To3SubSet() override;
    static const TClassInfo& StaticClass();

    const std::string& GetCollectionName() const { return CollectionName; }
    const std::string& GetElementName() const { return ElementName; }
    To3Object* GetCollection() const { return Collection.Get(); }
    To3Object* GetTemptateObject() const { return TemptateObject.Get(); }
    /// Names of the elements, each with a TObjectRef as its object.
    TStringList& GetElementList() { return ElementList; }
    TStringList& GetElementSeterPropNamesList() { return ElementSeterPropNamesList; }
    int GetCount() const { return Count; }
    int GetSum() const { return Sum; }
    void SetSum(int value) { Sum = value; }
    void SetTemptateObject(To3Object* object) { TemptateObject = object; }

    void SetCollectionName(const std::string& text);
    void SetElementName(const std::string& text);
    void WriteToStream(TValueWriter& writer) override;

protected:
    std::string CollectionName;
    std::string ElementName;
    TObjectRef Collection;
    TObjectRef TemptateObject;
    TStringList ElementList;
    TStringList ElementSeterPropNamesList;
    int Count = 0;
    int Sum = 0;

private:
    /// A link that calls this subset's Notify while it exists.
    TNotifyHandler Link();
};

} // namespace eqir
