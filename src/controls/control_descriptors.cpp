/*
 * Builds the remote-control descriptor classes once per process from a table of families, then
 * registers them in the class registry by name. Families() lists each family as a chain of class
 * names, with its translation rule and the plain class its answering members report.
 * TDescriptorClasses turns each row into a TClassInfo stored in a deque and indexed by upper-cased
 * name. A class whose family answers gets a factory that creates a TTranslatableDescriptor; every
 * other class creates a bare TComponent. RegisterControlClasses hands chosen classes to the
 * registry, which also registers their ancestors.
 */
#include "controls/control_descriptors.h"

#include "platform/sysutils.h"

#include <deque>
#include <unordered_map>

namespace eqir {

// Treats any Pos result above zero as found. The list is taken as already upper case; only the
// property name is upper-cased.
bool MatchesTranslatedRule(TTranslatedRule rule, std::string_view list,
                           std::string_view propertyName) {
    switch (rule) {
    case TTranslatedRule::PartOfList:
        // An empty name is refused before any search. Otherwise any substring counts: with the
        // list "CAPTION HINT", both "Capt" and "ON HI" match, while "TEXT" does not.
        return !propertyName.empty() && Pos(UpperCase(propertyName), list) > 0;
    case TTranslatedRule::WholeName:
        // Padding both the name and the list with one blank on each side lets only whole words
        // match. In "UNICODECAPTION HINT", "hint" matches as " HINT ", but "Caption" does not,
        // since " CAPTION " is absent from " UNICODECAPTION HINT ".
        return Pos(" " + UpperCase(propertyName) + " ", " " + std::string(list) + " ") > 0;
    case TTranslatedRule::Never:
        return false;
    }
    // Reached only for a value outside the three enumerators.
    return false;
}

namespace {

/// A descriptor that answers through ITranslatableControl.
class TTranslatableDescriptor : public TComponent, public ITranslatableControl {
public:
    // The rule, list and plain class all come from the family row; the list is viewed, not copied.
    TTranslatableDescriptor(const TClassInfo& info, TTranslatedRule rule, std::string_view list,
                            const TClassInfo& simpleClass)
        : TComponent(info), rule_(rule), list_(list), simpleClass_(simpleClass) {}

    bool IsTranslatedProperty(std::string_view propertyName) const override {
        return MatchesTranslatedRule(rule_, list_, propertyName);
    }
    const TClassInfo& GetSimpleClassName() const override { return simpleClass_; }

private:
    TTranslatedRule rule_;
    // Views the family's list, which is constant text held for the whole process by the static
    // family table.
    std::string_view list_;
    // Refers to a TClassInfo held in the deque of the process-wide TDescriptorClasses, whose
    // elements never move.
    const TClassInfo& simpleClass_;
};

/// One class of a family: its parent is the class before it unless named here.
struct ClassRow {
    std::string_view Name;
    // When set, this must name a class that is already defined, either by an earlier row or among
    // the classes added in the constructor, because it is looked up while this row is being
    // defined. It also breaks the chain: Te3_SaveDialog derives straight from Te3CustomOpenDialog,
    // not from Te3_OpenDialog.
    std::string_view Parent = {};
    // True keeps this class on the plain factory even in a family that answers. So Te3CustomLabel
    // creates a bare TComponent, while Te3Label below it answers through the interface.
    bool NoInterface = false;
};

/// A family of descriptor classes sharing one answer.
struct FamilyRow {
    // Listed from base to leaf; a first row without a Parent derives from the component class.
    std::vector<ClassRow> Classes;
    /// Empty when no class of the family implements the interface.
    std::string_view SimpleClass;
    // Never still gives the interface when SimpleClass is set. The main menu family answers false
    // for every property, yet reports Te3MainMenu as its plain class.
    TTranslatedRule Rule = TTranslatedRule::PartOfList;
    // Upper-case names separated by single blanks, matched as MatchesTranslatedRule describes.
    std::string_view List;
};

constexpr std::string_view CaptionHint = "CAPTION HINT";
constexpr std::string_view Hint = "HINT";
// Under PartOfList, both "ITEMS" and "ITEMSSTRING" of a combo box match this list.
constexpr std::string_view ComboItems = "CAPTION HINT ITEMSSTRING";
// Used with the Never rule, which returns false without consulting the list.
constexpr std::string_view None = "";
using R = TTranslatedRule;

// Families in declaration order; a first class without a parent derives from TComponent.
const std::vector<FamilyRow>& Families() {
    // Built on the first call and kept for the process. Factories capture references into these
    // rows, so the vector must not change after construction. Row order matters, because a named
    // Parent must come from an earlier family.
    static const std::vector<FamilyRow> families = {
        {{{"Te3CustomCheckBox"}, {"Te3CheckBox"}, {"Te3_CheckBox"}}, "Te3CheckBox", R::PartOfList,
         CaptionHint},
        {{{"Te3CustomRadioButton"},
          {"Te3RadioButton"},
          {"Te3_RadioButton"},
          {"Te3_NonCyclicRadioButton"}},
         "Te3RadioButton",
         R::PartOfList,
         CaptionHint},
        {{{"TAlignEdit"}, {"Te3CustomEdit"}, {"Te3Edit"}, {"Te3_Edit"}}, "Te3Edit", R::PartOfList,
         Hint},
        {{{"Te3CustomComboBox"}, {"Te3ComboBox"}, {"Te3_ComboBox"}}, "Te3ComboBox", R::PartOfList,
         ComboItems},
        {{{"Te3CustomCComboBox"}, {"Te3CComboBox"}, {"Te3_CComboBox"}}, "Te3CComboBox",
         R::PartOfList, ComboItems},
        {{{"TCustomLangDateEdit"},
          {"TLangDateEdit"},
          {"Te3CustomDateEdit"},
          {"Te3DateEdit"},
          {"Te3_DateEdit"}},
         "Te3DateEdit",
         R::PartOfList,
         Hint},
        {{{"TRegNoEdit"}, {"Te3CustomRegNoEdit"}, {"Te3RegNoEdit"}, {"Te3_RegNoEdit"}}, None,
         R::Never, None},
        {{{"Te3CustomMemo"}, {"Te3Memo"}, {"Te3_Memo"}}, "Te3Memo", R::PartOfList, CaptionHint},
        {{{"Te3CustomLabel", {}, true}, {"Te3Label"}, {"Te3_Label"}}, "Te3Label", R::PartOfList,
         CaptionHint},
        {{{"Te3CustomUnicodeLabel", {}, true}, {"Te3UnicodeLabel"}, {"Te3_UnicodeLabel"}},
         "Te3UnicodeLabel",
         R::WholeName,
         "UNICODECAPTION HINT"},
        {{{"Te3CustomListBox"}, {"Te3ListBox"}, {"Te3_ListBox"}}, "Te3ListBox", R::PartOfList,
         Hint},
        {{{"Te3CustomRadioGroup"}, {"Te3RadioGroup"}, {"Te3_RadioGroup"}}, "Te3RadioGroup",
         R::PartOfList, Hint},
        {{{"Te3CustomSpeedButton"},
          {"Te3SpeedButton"},
          {"Te3_SpeedButton"},
          {"Te3_CollSpeedButton"}},
         "Te3SpeedButton",
         R::PartOfList,
         CaptionHint},
        {{{"Te3CustomBevel"}, {"Te3Bevel"}, {"Te3_Bevel"}}, "Te3Bevel", R::PartOfList, Hint},
        {{{"Te3CustomSplitterPanel"}, {"Te3SplitterPanel"}, {"Te3_SplitterPanel"}},
         "Te3SplitterPanel",
         R::PartOfList,
         CaptionHint},
        {{{"Te3CustomHeaderControl"}, {"Te3HeaderControl"}, {"Te3_HeaderControl"}},
         "Te3HeaderControl",
         R::PartOfList,
         Hint},
        {{{"Te3CustomNotebook"}, {"Te3Notebook"}, {"Te3_Notebook"}}, "Te3Notebook", R::PartOfList,
         Hint},
        {{{"Te3TabSheet"}, {"Te3_TabSheet"}}, "Te3TabSheet", R::PartOfList, CaptionHint},
        {{{"Te3CustomPageControl"}, {"Te3PageControl"}, {"Te3_PageControl"}}, "Te3PageControl",
         R::PartOfList, Hint},
        {{{"Te3CustomTreeView"}, {"Te3TreeView"}, {"Te3_TreeView"}}, "Te3TreeView", R::PartOfList,
         Hint},
        {{{"Te3CustomTabControl"}, {"Te3TabControl"}, {"Te3_TabControl"}}, None, R::Never, None},
        {{{"Te3CustomScrollBox"}, {"Te3ScrollBox"}, {"Te3_ScrollBox"}}, "Te3ScrollBox",
         R::PartOfList, Hint},
        {{{"Te3CustomCheckScrollBox", "Te3CustomScrollBox"},
          {"Te3CheckScrollBox"},
          {"Te3_CheckScrollBox"}},
         "Te3CheckScrollBox",
         R::PartOfList,
         Hint},
        {{{"Te3CustomPanel"}, {"Te3Panel"}, {"Te3_Panel"}}, "Te3Panel", R::PartOfList, CaptionHint},
        {{{"Te3BaseCollection", "Te3CustomPanel"},
          {"Te3CustomCollection"},
          {"Te3Collection"},
          {"Te3_Collection"}},
         "Te3Collection",
         R::PartOfList,
         Hint},
        {{{"Te3MenuForm", "TCustomForm"}, {"Te3ClientForm"}, {"Te3_ClientForm"}},
         "Te3ClientForm",
         R::PartOfList,
         CaptionHint},
        {{{"Te3ClientFrame", "TCustomFrame"}, {"Te3_ClientFrame"}}, "Te3ClientFrame", R::PartOfList,
         CaptionHint},
        {{{"Te3CustomGauge"}, {"Te3Gauge"}, {"Te3_Gauge"}}, "Te3Gauge", R::PartOfList, Hint},
        {{{"Te3DrawGrid"}, {"Te3CustomDLDrawGrid"}, {"Te3DLDrawGrid"}, {"Te3_DLDrawGrid"}},
         "Te3DLDrawGrid",
         R::PartOfList,
         Hint},
        {{{"TDGDataListClient"}}, None, R::Never, None},
        {{{"TDLColumnTitle"}}, None, R::Never, None},
        {{{"TDLColumn", "TCollectionItem"}}, None, R::Never, None},
        {{{"Te3CustomImage"}, {"Te3Image"}, {"Te3_Image"}}, "Te3Image", R::PartOfList, Hint},
        {{{"Te3CustomCheckListBox"}, {"Te3CheckListBox"}, {"Te3_CheckListBox"}},
         "Te3CheckListBox",
         R::PartOfList,
         Hint},
        {{{"Te3CustomGroupBox"}, {"Te3GroupBox"}, {"Te3_GroupBox"}}, "Te3GroupBox", R::PartOfList,
         CaptionHint},
        {{{"Te3CustomUnicodeEdit", {}, true}, {"Te3UnicodeEdit"}, {"Te3_UnicodeEdit"}},
         "Te3UnicodeEdit",
         R::WholeName,
         "TEXT HINT"},
        {{{"Te3ProgressLabel", "Te3_Label"}, {"Te3_ProgressLabel"}}, "Te3Label", R::PartOfList,
         CaptionHint},
        {{{"Te3CustomDBGrid"}, {"Te3DBGrid"}, {"Te3_DBGrid"}}, "Te3DBGrid", R::PartOfList, Hint},
        {{{"Te3MenuItem"}}, None, R::Never, None},
        {{{"Te3CustomMainMenu"}, {"Te3MainMenu"}, {"Te3_MainMenu"}}, "Te3MainMenu", R::Never,
         None},
        {{{"Te3CustomPopupMenu"}, {"Te3PopupMenu"}, {"Te3_PopupMenu"}}, "Te3PopupMenu",
         R::PartOfList, CaptionHint},
        {{{"Te3CustomNavigationBar"}, {"Te3NavigationBar"}, {"Te3_NavigationBar"}},
         "Te3NavigationBar",
         R::PartOfList,
         Hint},
        {{{"Te3CustomOpenDialog"},
          {"Te3OpenDialog"},
          {"Te3_OpenDialog"},
          {"Te3_SaveDialog", "Te3CustomOpenDialog"}},
         None,
         R::Never,
         None},
        {{{"Te3CustomBrowseDirectory"}, {"Te3BrowseDirectory"}, {"Te3_BrowseDirectory"}}, None,
         R::Never, None},
    };
    return families;
}

/// Every class of the descriptors' world by upper-cased name, with stable addresses.
class TDescriptorClasses {
public:
    // Framework classes are indexed first so that family rows can name them as parents.
    TDescriptorClasses() {
        Add(PersistentClass());
        Add(ComponentClass());
        Add(CollectionItemClass());
        Add(CustomFormClass());
        Add(CustomFrameClass());
        // TMenu is defined only as the parent of TMainMenu; it reaches the registry as an ancestor
        // when TMainMenu is registered.
        const TClassInfo& menu = Define("TMenu", &ComponentClass(), Plain());
        Define("TMainMenu", &menu, Plain());
        Define("TMenuItem", &ComponentClass(), Plain());
        // Families are defined in table order, so a named Parent resolves only against the
        // constructor's classes, earlier families or earlier rows.
        for (const FamilyRow& family : Families()) {
            DefineFamily(family);
        }
    }

    // Case-insensitive through the upper-cased key: "te3edit" and "TE3EDIT" both find Te3Edit. An
    // unknown name gives nullptr.
    const TClassInfo* Find(std::string_view name) const {
        auto it = byName_.find(UpperCase(name));
        return it == byName_.end() ? nullptr : it->second;
    }
    // Throws EClassNotFound. During construction this aborts building the table, and because the
    // throw happens inside a static initialiser, the next call of DescriptorClasses tries again.
    const TClassInfo& Get(std::string_view name) const {
        const TClassInfo* found = Find(name);
        if (found == nullptr) {
            throw EClassNotFound("Class " + std::string(name) + " not found");
        }
        return *found;
    }

private:
    // The factory of classes that do not answer: a bare TComponent that knows its class.
    static TClassInfo::TFactory Plain() {
        return [](const TClassInfo& info) { return std::make_unique<TComponent>(info); };
    }

    // Captures this and the row, both of which live for the process: the row in the static table,
    // this as the static TDescriptorClasses.
    TClassInfo::TFactory Translatable(const FamilyRow& family) {
        // The plain class is looked up when an instance is created, not when the class is defined.
        // So SimpleClass may name a class defined later in the same family, as Te3CheckBox follows
        // Te3CustomCheckBox.
        return [this, &family](const TClassInfo& info) -> std::unique_ptr<TComponent> {
            return std::make_unique<TTranslatableDescriptor>(info, family.Rule, family.List,
                                                             Get(family.SimpleClass));
        };
    }

    // emplace leaves an existing entry untouched, so of two classes whose names differ only in
    // case, the first stays findable.
    void Add(const TClassInfo& info) { byName_.emplace(UpperCase(info.ClassName()), &info); }

    const TClassInfo& Define(std::string_view name, const TClassInfo* parent,
                             TClassInfo::TFactory factory) {
        // A deque keeps earlier elements in place as it grows; parent pointers, byName_ and
        // descriptor references all rely on that.
        const TClassInfo& info = classes_.emplace_back(std::string(name), parent, std::move(factory));
        Add(info);
        return info;
    }

    // Walks the rows in order, and each defined class becomes the default parent of the next.
    void DefineFamily(const FamilyRow& family) {
        // This is why a family's first class without a Parent derives from the component class.
        const TClassInfo* previous = &ComponentClass();
        for (const ClassRow& row : family.Classes) {
            const TClassInfo* parent = row.Parent.empty() ? previous : &Get(row.Parent);
            // For example, every class of the TRegNoEdit family has an empty SimpleClass, so each
            // one gets Plain().
            const bool answers = !family.SimpleClass.empty() && !row.NoInterface;
            previous = &Define(row.Name, parent, answers ? Translatable(family) : Plain());
        }
    }

    // Owns every class defined here.
    std::deque<TClassInfo> classes_;
    // Maps each upper-cased name to its class, covering the added framework classes and every
    // defined one.
    std::unordered_map<std::string, const TClassInfo*> byName_;
};

// Built on the first call; C++ runs this initialisation only once, even when first calls race.
const TDescriptorClasses& DescriptorClasses() {
    static const TDescriptorClasses classes;
    return classes;
}

// Each name must be a descriptor class, or Get throws EClassNotFound. Registration then stops at
// that name, with the earlier names already registered.
void RegisterNamed(std::initializer_list<std::string_view> names) {
    const TDescriptorClasses& classes = DescriptorClasses();
    for (std::string_view name : names) {
        // RegisterClass also registers any ancestors not yet registered. Naming the leaf
        // Te3_CheckBox therefore registers Te3CheckBox and Te3CustomCheckBox as well.
        ClassRegistry().RegisterClass(classes.Get(name));
    }
}

} // namespace

// Answers from the full descriptor table, so classes that are never registered, such as the tab
// control family, are found too.
const TClassInfo* FindDescriptorClass(std::string_view name) {
    return DescriptorClasses().Find(name);
}

// Re-registering the same TClassInfo has no effect, so a second run changes nothing. A different
// class with an already registered name raises Exception.
void RegisterControlClasses() {
    // Registering TMainMenu also brings in TMenu as its ancestor.
    RegisterNamed({"TMainMenu", "TMenuItem", "TDGDataListClient", "TDLColumn", "TDLColumnTitle"});
    RegisterNamed({"Te3_OpenDialog", "Te3_SaveDialog", "Te3_BrowseDirectory"});
    RegisterNamed({"Te3_Bevel",         "Te3_CheckBox",      "Te3_CheckListBox",
                   "Te3_ClientForm",    "Te3_ClientFrame",   "Te3_Collection",
                   "Te3_ComboBox",      "Te3_CComboBox",     "Te3_DateEdit",
                   "Te3_DBGrid",        "Te3_DLDrawGrid",    "Te3_Edit",
                   "Te3_Gauge",         "Te3_GroupBox",      "Te3_HeaderControl",
                   "Te3_Image",         "Te3_Label",         "Te3_ListBox",
                   "Te3_MainMenu",      "Te3_Memo",          "Te3_NavigationBar",
                   "Te3_Notebook",      "Te3_PageControl",   "Te3_Panel",
                   "Te3_PopupMenu",     "Te3_RadioButton",   "Te3_NonCyclicRadioButton",
                   "Te3_RadioGroup",    "Te3_RegNoEdit",     "Te3_ScrollBox",
                   "Te3_SpeedButton",   "Te3_SplitterPanel", "Te3_TabSheet",
                   "Te3_TreeView",      "Te3_CheckScrollBox", "Te3_UnicodeLabel",
                   "Te3_UnicodeEdit",   "Te3_ProgressLabel", "Te3Bevel",
                   "Te3CheckBox",       "Te3CheckListBox",   "Te3ClientForm",
                   "Te3ClientFrame",    "Te3Collection",     "Te3ComboBox",
                   "Te3CComboBox",      "Te3DateEdit",       "Te3DBGrid",
                   "Te3DLDrawGrid",     "Te3Edit",           "Te3Gauge",
                   "Te3GroupBox",       "Te3HeaderControl",  "Te3Image",
                   "Te3Label",          "Te3ListBox",        "Te3MainMenu",
                   "Te3MenuItem",       "Te3Memo",           "Te3NavigationBar",
                   "Te3Notebook",       "Te3PageControl",    "Te3Panel",
                   "Te3PopupMenu",      "Te3RadioButton",    "Te3RadioGroup",
                   "Te3ScrollBox",      "Te3SpeedButton",    "Te3SplitterPanel",
                   "Te3TreeView",       "Te3CheckScrollBox", "Te3UnicodeLabel",
                   "Te3ProgressLabel"});
    // Registered last. The tab control family appears in no list and stays unregistered.
    RegisterNamed({"Te3TabSheet", "Te3_CollSpeedButton"});
}

} // namespace eqir
