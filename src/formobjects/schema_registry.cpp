/*
 * Turns two static name tables into per-class schema records and hands those records to readers.
 * BuildFormObjectSchema walks the bindable-control rows first and then the allowed-child rows. It
 * resolves each name to a class record where one is registered, and gathers both lists into one
 * record per form-object class, keyed by upper-case name. GetClassType and FindClassType work on
 * that same map under one mutex, and GetClassType creates a record when none exists. Each build
 * replaces the binding and content tables, which are then handed out by reference.
 */
#include "formobjects/schema_registry.h"

#include "controls/control_descriptors.h"
#include "formobjects/form_control.h"
#include "formobjects/form_object.h"
#include "platform/sysutils.h"

#include <map>
#include <memory>
#include <mutex>

namespace eqir {

namespace {

using TNames = std::vector<std::string_view>;

// One table row: every class named in Classes receives the whole Entries list, so the row naming
// To3FeesCollection, To3StatesPanel and To3CountryPanel gives each of the three the same four
// children.
struct TSchemaRow {
    TNames Classes;
    TNames Entries;
};

// Form-object class: the control classes it may stand for, in order.
const std::vector<TSchemaRow>& BindableControlRows() {
    // A function-local static, built on the first call and shared by later calls; the row order is
    // the order in which BuildFormObjectSchema meets the classes.
    static const std::vector<TSchemaRow> rows = {
        {{"To3Field"}, {"Te3_Label",         "Te3_UnicodeLabel",
                        "Te3_ProgressLabel", "Te3_Edit",
                        "Te3_Memo",          "Te3_CheckBox",
                        "Te3_RadioButton",   "Te3_NonCyclicRadioButton",
                        "Te3_ListBox",       "Te3_ComboBox",
                        "Te3_RadioGroup",    "Te3_SpeedButton",
                        "Te3_Bevel",         "Te3_SplitterPanel",
                        "Te3_CComboBox",     "Te3_DateEdit",
                        "Te3_HeaderControl", "Te3_Notebook",
                        "Te3_RegNoEdit",     "Te3_TreeView",
                        "Te3_TabControl",    "Te3_CheckScrollBox",
                        "Te3_Gauge",         "Te3_DLDrawGrid",
                        "Te3_Image",         "Te3_CheckListBox",
                        "Te3_UnicodeEdit"}},
        {{"To3RadioButton"}, {"Te3_RadioButton", "Te3_NonCyclicRadioButton"}},
        {{"To3Entity"},
         {"Te3_Panel", "Te3_GroupBox", "Te3_ScrollBox", "Te3_PageControl", "Te3TabSheet"}},
        {{"To3CollectionItem"}, {"Te3_Panel"}},
        {{"To3Combobox"}, {"Te3_ComboBox"}},
        {{"To3Collection"}, {"Te3_Collection", "Te3_Panel"}},
        {{"To3CollectionPanel"}, {"Te3_Panel"}},
        {{"To3Page"}, {"Te3_ClientFrame"}},
        {{"To3Form"}, {"Te3_ClientForm"}},
        {{"To3FeesCollection"}, {"Te3_Panel"}},
        {{"To3StatesPanel"}, {"Te3_Panel"}},
        {{"To3FileCollectionItem"}, {"Te3_Panel"}},
        {{"To3DocumentCollection"}, {"Te3_Collection", "Te3_Panel"}},
        {{"To3DocumentPanel"}, {"Te3_Panel"}},
        {{"To3CountryPanel"}, {"Te3_Panel"}},
        {{"To3GridCollection"}, {"Te3_Collection"}},
    };
    return rows;
}

// Form-object class: the classes it may contain, in order ("-" is the menu separator).
const std::vector<TSchemaRow>& AllowedChildRows() {
    // Shared by the row that names three classes at once; it is declared first, so it is
    // initialised before the rows below copy it.
    static const TNames simpleControls = {"To3Entity", "To3Field", "To3RadioButton", "To3Combobox"};
    static const std::vector<TSchemaRow> rows = {
        {{"To3Entity"},
         {"To3Collection", "To3FeesCollection", "To3DocumentPreviewButton", "To3DocumentCollection",
          "To3StatesPanel", "To3DocumentPanel", "To3CountryPanel", "To3Entity", "To3Field",
          "To3Combobox", "To3RadioButton", "To3GridCollection"}},
        {{"To3CollectionItem"},
         {"To3Entity", "To3Field", "To3RadioButton", "To3Combobox", "To3DocumentPanel",
          "To3CountryPanel", "To3GridCollection"}},
        {{"To3Collection"}, {"To3CollectionPanel", "To3CollectionItem"}},
        {{"To3CollectionPanel"}, {"To3CollectionItem"}},
        {{"To3Pages"}, {"To3Page"}},
        {{"To3Page"},
         {"To3Collection", "To3DocumentCollection", "To3GridCollection", "To3Entity", "To3Field",
          "To3RadioButton", "To3Combobox", "-", "To3FeesCollection", "To3StatesPanel",
          "To3DocumentPanel", "To3CountryPanel"}},
        {{"To3Forms"}, {"To3Form"}},
        {{"To3Form"},
         {"To3Collection", "To3Entity", "To3Field", "To3RadioButton", "To3Combobox", "-",
          "To3FeesCollection", "To3DocumentCollection", "To3StatesPanel", "To3DocumentPanel",
          "To3CountryPanel", "To3GridCollection"}},
        {{"To3FeesCollection", "To3StatesPanel", "To3CountryPanel"}, simpleControls},
        {{"To3FileCollectionItem"},
         {"To3DocumentCollectionPanel", "To3DocumentCollectionPatXML", "To3DocumentCollectionCombo",
          "To3DocumentPreviewButton", "To3Entity", "To3Field", "To3RadioButton", "To3Combobox"}},
        {{"To3DocumentCollection"},
         {"To3FileCollectionItem", "To3Field", "To3RadioButton", "To3Combobox"}},
        {{"To3DocumentCollectionPanel", "To3DocumentCollectionPatXML",
          "To3DocumentCollectionCombo"},
         {"To3DocumentPreviewButton", "To3Entity", "To3Field", "To3RadioButton", "To3Combobox"}},
        {{"To3DocumentPanel"},
         {"To3Entity", "To3Field", "To3RadioButton", "To3Combobox", "To3DocumentPreviewButton"}},
        {{"To3GridCollection"}, {"To3GridColumn"}},
    };
    return rows;
}

// Each record lives in its own heap object owned by the map, so a reference to it stays valid
// while other records are added.
struct TSchema {
    std::mutex Lock; // guards record creation on first use
    std::map<std::string, std::unique_ptr<To3ClassType>> Types; // by upper-case class name
    std::vector<TControlPropertyBinding> Bindings;
    std::vector<TContentProperty> Contents;
};

// Constructed on the first call from any function here, whatever order the globals of other files
// are set up in.
TSchema& Schema() {
    static TSchema schema;
    return schema;
}

// The separator has two spellings, "-" as used in the child tables and its class name; both
// resolve to the same class record. Every other name goes to the class registry, and its result is
// kept as is, null included.
const TClassInfo* ResolveFormObjectClass(std::string_view name) {
    if (name == "-" || name == "To3MenuSeparator")
        return &To3MenuSeparator::StaticClass();
    return FindFormObjectClass(name);
}

To3ClassType& RecordOf(TSchema& schema, std::string_view className, const TClassInfo* cls) {
    // operator[] inserts an empty slot for an unseen key, so lookup and creation are one step;
    // "To3Field" and "TO3FIELD" share one slot, and ClassName keeps the spelling seen first.
    std::unique_ptr<To3ClassType>& slot = schema.Types[UpperCase(className)];
    if (!slot) {
        slot = std::make_unique<To3ClassType>();
        slot->ClassName = std::string(className);
    }
    // A null lookup never clears a class found earlier, so a record created from a name alone can
    // still gain its class later through GetClassType.
    if (cls)
        slot->Class = cls;
    return *slot;
}

// Linear scan with exact, case-sensitive comparison, so "Te3_Panel" and "TE3_PANEL" count as
// different entries.
bool HasEntry(const std::vector<TSchemaClass>& list, std::string_view name) {
    for (const TSchemaClass& entry : list)
        if (entry.Name == name)
            return true;
    return false;
}

} // namespace

// Skipping a name already present keeps each entry at the position and with the class it was first
// given.
void To3ClassType::AddAllowedChild(std::string name, const TClassInfo* cls) {
    if (!HasEntry(AllowedChildren, name))
        AllowedChildren.push_back({std::move(name), cls});
}

// Same rule as AddAllowedChild, applied to the separate bindable-control list.
void To3ClassType::AddBindableControl(std::string name, const TClassInfo* cls) {
    if (!HasEntry(BindableControls, name))
        BindableControls.push_back({std::move(name), cls});
}

void BuildFormObjectSchema() {
    TSchema& schema = Schema();
    std::lock_guard guard(schema.Lock);
    // Clearing first makes a second run rebuild every record from the tables instead of appending
    // to the old lists.
    schema.Types.clear();
    // Bindable controls are resolved among the control descriptors, not the form-object registry;
    // To3Pages and To3Forms, absent from this table, get their records in the next loop.
    for (const TSchemaRow& row : BindableControlRows())
        for (std::string_view className : row.Classes) {
            To3ClassType& type = RecordOf(schema, className, ResolveFormObjectClass(className));
            for (std::string_view control : row.Entries)
                type.AddBindableControl(std::string(control), FindDescriptorClass(control));
        }
    // Both loops go through RecordOf, so a class in both tables, such as To3Collection, ends up
    // with one record holding both lists. Child names are only resolved here and get no records of
    // their own.
    for (const TSchemaRow& row : AllowedChildRows())
        for (std::string_view className : row.Classes) {
            To3ClassType& type = RecordOf(schema, className, ResolveFormObjectClass(className));
            for (std::string_view child : row.Entries)
                type.AddAllowedChild(std::string(child), ResolveFormObjectClass(child));
        }
    // Each line reads "control property=object property"; Te3_CComboBox is the only class with two
    // lines, carrying both Content and Value.
    schema.Bindings = {
        {"Te3_CheckBox", {"Checked=Value"}},
        {"Te3_RadioButton", {"Checked=Value"}},
        {"Te3_NonCyclicRadioButton", {"Checked=Value"}},
        {"Te3_Memo", {"LinesString=Value"}},
        {"Te3_Edit", {"Text=Value"}},
        {"Te3_RegNoEdit", {"Text=Value"}},
        {"Te3_ComboBox", {"Text=Value"}},
        {"Te3_CComboBox", {"Text=Content", "Code=Value"}},
        {"Te3_DateEdit", {"DateString=Value"}},
    };
    // Pairs a property name with a class; each class appears once, and all but the last two use
    // Content.
    schema.Contents = {
        {"Content", "To3Page"},
        {"Content", "To3Collection"},
        {"Content", "To3CollectionPanel"},
        {"Content", "To3CollectionItem"},
        {"Content", "To3DocumentCollection"},
        {"FileExtension", "To3DocumentPanel"},
        {"FilesFilter", "To3FileCollectionItem"},
    };
}

// Locks, then finds or creates the record under the class's own name and sets its class pointer;
// later calls with the same class return the same record.
const To3ClassType& GetClassType(const TClassInfo& cls) {
    TSchema& schema = Schema();
    std::lock_guard guard(schema.Lock);
    return RecordOf(schema, cls.ClassName(), &cls);
}

// Unlike GetClassType, this never creates a record; an unknown name gives nullptr.
const To3ClassType* FindClassType(std::string_view className) {
    TSchema& schema = Schema();
    std::lock_guard guard(schema.Lock);
    auto it = schema.Types.find(UpperCase(className));
    return it == schema.Types.end() ? nullptr : it->second.get();
}

// Empty until BuildFormObjectSchema has run; afterwards it is the vector that the last run
// assigned.
const std::vector<TControlPropertyBinding>& ControlPropertyBindings() {
    return Schema().Bindings;
}

const std::vector<TContentProperty>& ContentProperties() {
    return Schema().Contents;
}

const std::vector<std::string>& FieldPassProperties() {
    static const std::vector<std::string> names = {"Mask", "InputMode", "AllEvents", "MaxLength"};
    return names;
}

} // namespace eqir
