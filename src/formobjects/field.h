#pragma once
/// A single input control of a form: its value, its database binding (cursor, field,
/// relation) and its input rules. Date fields carry their value as day.month.year in the tree
/// and as "YYYYMMDD" in values-only files.

#include "formobjects/form_control.h"

namespace eqir {

class To3Field;

/// The side of a database relation object (To3DBRelation) that lists the fields bound to it. A
/// field adds and removes its own entry, also when it is destroyed, so the list never holds a freed
/// field; the field's reference to the relation expires with the relation.
class IRelatedFields {
public:
    /// Adds the entry (relation name, field).
    virtual void AddRelatedField(const std::string& relationName, To3Field& field) = 0;
    /// Removes the field's entry; nothing when there is none.
    virtual void RemoveRelatedField(To3Field& field) = 0;

protected:
    ~IRelatedFields() = default;
};

/// An input control bound to a value (edit, memo, check box, combo box, date edit ...).
class To3Field : public To3Control {
public:
    To3Field();
    ~To3Field() override;
    static const TClassInfo& StaticClass();

    const std::string& GetDBCursor() const { return DBCursor; }
    const std::string& GetDBField() const { return DBField; }
    const std::string& GetDBRelation() const { return DBRelation; }
    bool GetRefreshOnChangeItem() const { return RefreshOnChangeItem; }
    bool GetAllEvents() const { return AllEvents; }
    const std::string& GetInputMode() const { return InputMode; }
    bool GetMandatory() const { return Mandatory; }
    int GetMaxLength() const { return MaxLength; }
    const std::string& GetMask() const { return Mask; }
    /// True when the control type is a combo box or a date edit.
    bool GetListOrDate() const { return ListOrDate; }

    void SetDBCursor(const std::string& text);
    void SetDBField(const std::string& text);
    /// Moves the field's entry from the relation of the old name to the one of the new name.
    void SetDBRelation(const std::string& text);
    void SetRefreshOnChangeItem(bool flag) { RefreshOnChangeItem = flag; }
    void SetAllEvents(bool flag);
    void SetInputMode(const std::string& text);
    void SetMandatory(bool flag);
    void SetMaxLength(int length);
    void SetMask(const std::string& text);

    void SetControlType(const std::string& text) override;
    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    explicit To3Field(const TClassInfo& cls);

    std::string DBCursor;
    std::string DBField;
    std::string DBRelation;
    bool RefreshOnChangeItem = false;
    bool AllEvents = false;
    std::string InputMode;
    bool Mandatory = false;
    int MaxLength = 0;
    std::string Mask;
    bool ListOrDate = false;

private:
    /// The relation object of that name in this field's tree (searched from the root), or
    /// nullptr.
    IRelatedFields* FindRelation(const std::string& name);
    bool IsDateEdit() const;
    TObjectRef relation_;
};

/// The value of a date field as a values-only file holds it: "YYYYMMDD" of a day.month.year
/// text (a text that is no such date counts as 30.12.1899); empty for an empty value.
std::string DateFieldValueToFile(std::string_view displayDate);
/// The tree value of a date field read from a values-only file: empty for an empty text (or a
/// lone line break), the day.month.year form of a valid "YYYYMMDD" date, else "30.12.1899".
std::string DateFieldValueFromFile(std::string_view fileText);

} // namespace eqir
