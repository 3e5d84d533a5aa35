/*
 * Implements the input field control: its class record, its database binding, its relation
 * registration and its XML and stream forms. Most setters return early on unchanged input, so the
 * script variable and any notification only follow a real change. SetDBRelation finds relation
 * objects by name from the tree root and keeps the one it registered with in relation_, which the
 * destructor uses to withdraw the field's entry. XML has a full mode (structure attributes) and a
 * values-only mode, where date edits convert between the tree's day.month.year text and the file's
 * "YYYYMMDD" text.
 */
#include "formobjects/field.h"

#include "formobjects/published_property.h"
#include "formobjects/xml_element.h"
#include "foundation/date_texts.h"
#include "foundation/xml_simple.h"
#include "multilang/string_value.h"
#include "platform/value_stream.h"

#include <cstdio>

namespace eqir {

const TClassInfo& To3Field::StaticClass() {
    // The static local builds the class record once, on the first call; the property list is what
    // name-based access and CopyProperties use to reach each getter and setter.
    static const TClassInfo info(
        "To3Field", &To3Control::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3Field>(); },
        {
            TextProperty<To3Field>("DBCursor", &To3Field::GetDBCursor, &To3Field::SetDBCursor),
            TextProperty<To3Field>("DBField", &To3Field::GetDBField, &To3Field::SetDBField),
            TextProperty<To3Field>("DBRelation", &To3Field::GetDBRelation,
                                   &To3Field::SetDBRelation),
            BoolProperty<To3Field>("RefreshOnChangeItem", &To3Field::GetRefreshOnChangeItem,
                                   &To3Field::SetRefreshOnChangeItem),
            BoolProperty<To3Field>("AllEvents", &To3Field::GetAllEvents, &To3Field::SetAllEvents),
            TextProperty<To3Field>("InputMode", &To3Field::GetInputMode, &To3Field::SetInputMode),
            BoolProperty<To3Field>("Mandatory", &To3Field::GetMandatory, &To3Field::SetMandatory),
            IntProperty<To3Field>("MaxLength", &To3Field::GetMaxLength, &To3Field::SetMaxLength),
            TextProperty<To3Field>("Mask", &To3Field::GetMask, &To3Field::SetMask),
        });
    return info;
}

To3Field::To3Field() : To3Field(StaticClass()) {}
To3Field::To3Field(const TClassInfo& cls) : To3Control(cls) {}

To3Field::~To3Field() {
    // A relation that is already gone yields no object here, so only a live relation is asked to
    // drop this field's entry.
    if (auto* relation = dynamic_cast<IRelatedFields*>(relation_.Get()))
        relation->RemoveRelatedField(*this);
}

void To3Field::SetControlType(const std::string& text) {
    To3Control::SetControlType(text);
    // The upper-cased type is searched for inside the space-separated list, so "Te3_ComboBox"
    // becomes "TE3_COMBOBOX", is found, and gives true; an empty type gives false before any
    // search.
    ListOrDate =
        !text.empty() && Pos(UpperCase(text), "TE3_CCOMBOBOX TE3_COMBOBOX TE3_DATEEDIT") > 0;
}

void To3Field::SetDBCursor(const std::string& text) {
    // Returning on equal text keeps a no-op from touching the variable or sending ncDataBinding.
    if (text == DBCursor)
        return;
    DBCursor = text;
    SetVariable("table", Variant(text));
    Notify(this, ncDataBinding);
}

void To3Field::SetDBField(const std::string& text) {
    if (text == DBField)
        return;
    DBField = text;
    SetVariable("field", Variant(text));
    Notify(this, ncDataBinding);
}

namespace {

// Post-order, as the object searches go: the first relation object of that name (any case).
IRelatedFields* FindRelationIn(To3Object& object, const std::string& name) {
    // Children are searched before the object itself, so a matching descendant wins over a
    // matching ancestor.
    for (int i = 0; i < object.GetChildCount(); ++i)
        if (IRelatedFields* found = FindRelationIn(*object.GetChild(i), name))
            return found;
    auto* relation = dynamic_cast<IRelatedFields*>(&object);
    return relation && SameText(object.GetName(), name) ? relation : nullptr;
}

} // namespace

IRelatedFields* To3Field::FindRelation(const std::string& name) {
    To3Object* root = GetRoot();
    // A field outside any tree has no root and finds no relation.
    return root ? FindRelationIn(*root, name) : nullptr;
}

void To3Field::SetDBRelation(const std::string& text) {
    if (text == DBRelation)
        return;
    DBCursor.clear();
    // The old relation is looked up by the old name, before DBRelation changes.
    IRelatedFields* oldRelation = FindRelation(DBRelation);
    if (oldRelation)
        oldRelation->RemoveRelatedField(*this);
    // The relation this field registered with may have been renamed since.
    auto* registered = dynamic_cast<IRelatedFields*>(relation_.Get());
    // Skipped when it is the relation already handled above, so one relation is not asked twice.
    if (registered && registered != oldRelation)
        registered->RemoveRelatedField(*this);
    // Cleared before the new look-up, so a name that matches no relation leaves no reference
    // behind.
    relation_ = nullptr;
    DBRelation = text;
    if (IRelatedFields* newRelation = FindRelation(DBRelation)) {
        newRelation->AddRelatedField(DBRelation, *this);
        // Kept as a To3Object reference so its end can be detected; a relation that is no
        // To3Object leaves relation_ empty.
        relation_ = dynamic_cast<To3Object*>(newRelation);
    }
    SetVariable("relation", Variant(text));
    Notify(this, ncRelation);
}

void To3Field::SetAllEvents(bool flag) {
    // No early return here: the variable is written on every call.
    AllEvents = flag;
    SetVariable("all_events", Variant(flag));
}

void To3Field::SetInputMode(const std::string& text) {
    if (text == InputMode)
        return;
    InputMode = text;
    SetVariable("inputmode", Variant(text));
}

void To3Field::SetMandatory(bool flag) {
    if (flag == Mandatory)
        return;
    Mandatory = flag;
    SetVariable("mandatory", Variant(flag));
}

void To3Field::SetMaxLength(int length) {
    if (length == MaxLength)
        return;
    MaxLength = length;
    SetVariable("maxlength", Variant(length));
}

void To3Field::SetMask(const std::string& text) {
    if (text == Mask)
        return;
    Mask = text;
    SetVariable("mask", Variant(text));
}

bool To3Field::IsDateEdit() const {
    // SameText makes this an exact match of one type in any case, unlike the substring test behind
    // ListOrDate.
    return SameText(ControlType, "Te3_DateEdit");
}

std::string DateFieldValueToFile(std::string_view displayDate) {
    if (displayDate.empty())
        return {};
    // Empty input gives empty output; any other text is parsed as day.month.year and written back
    // as "YYYYMMDD".
    return DateToYMDText(DMYTextToDate(displayDate));
}

std::string DateFieldValueFromFile(std::string_view fileText) {
    // Trimming makes a text of only blanks or a line break count as empty.
    if (Trim(fileText).empty())
        return {};
    // Text that is not a valid "YYYYMMDD" date falls back to the date of value 0.
    const TDateTime date = IsValidYMDText(fileText) ? YMDTextToDate(fileText) : TDateTime(0);
    const DateParts parts = DecodeDate(date);
    char text[40];
    // "%.2d" pads day and month to at least two digits and prints the year in full; 40 bytes hold
    // three ints with the dots.
    std::snprintf(text, sizeof text, "%.2d.%.2d.%.2d", parts.Day, parts.Month, parts.Year);
    return text;
}

void To3Field::WriteXml(TXmlElement& element, bool valuesOnly) {
    // Full mode writes the base attributes plus the cursor, adds refreshonchangeitem only for the
    // two combo box types, and returns before any value handling.
    if (!valuesOnly) {
        To3Control::WriteXml(element, false);
        element.SetAttribute("dbcursor", DBCursor);
        const std::string upper = UpperCase(ControlType);
        if (upper == "TE3_CCOMBOBOX" || upper == "TE3_COMBOBOX")
            element.SetAttribute("refreshonchangeitem", BoolToText(RefreshOnChangeItem));
        return;
    }
    // A date edit writes its converted value instead of the base value text, then its children in
    // values mode.
    if (IsDateEdit()) {
        const std::string text = DateFieldValueToFile(GetValue());
        if (!text.empty())
            element.AppendText(text);
        WriteXmlChildren(element, true);
    } else {
        To3Control::WriteXml(element, true);
    }
    // In values mode the content also travels for a CComboBox or a label.
    if (SameText(ControlType, "Te3_CComboBox") || SameText(ControlType, "Te3_Label"))
        element.SetAttribute("content", Content);
}

void To3Field::ReadXml(const TXMLTag& element, bool valuesOnly) {
    if (!valuesOnly) {
        To3Control::ReadXml(element, false);
        SetDBCursor(element.GetAttribute("dbcursor"));
        // A missing or unreadable attribute reads as false.
        RefreshOnChangeItem =
            TryStrToBool(element.GetAttribute("refreshonchangeitem")).value_or(false);
        return;
    }
    // Recognised in any case, as when writing, so a value read is never converted twice.
    if (IsDateEdit())
        SetValue(DateFieldValueFromFile(element.GetValue()));
    else
        To3Control::ReadXml(element, true);
    const std::string content = element.GetAttribute("content");
    // An empty or missing attribute keeps the content the field already has.
    if (!content.empty())
        SetContent(content);
}

void To3Field::WriteToStream(TValueWriter& writer) {
    // The base record comes first; then five texts, three flags and the maximum length, in this
    // order.
    To3Control::WriteToStream(writer);
    WriteStringValue(writer, DBCursor);
    WriteStringValue(writer, DBField);
    WriteStringValue(writer, DBRelation);
    WriteStringValue(writer, InputMode);
    WriteStringValue(writer, Mask);
    writer.WriteBoolean(RefreshOnChangeItem);
    writer.WriteBoolean(AllEvents);
    writer.WriteBoolean(Mandatory);
    writer.WriteInteger(MaxLength);
}

} // namespace eqir
