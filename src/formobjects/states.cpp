/*
 * Form objects for choosing states: a panel with its settings, a single state with a code and a
 * checked flag, a list of states, a template that produces such lists, and a collection holding
 * base lists and their groups. A list with StatesID 0 is a base list, and the other lists are
 * groups of the same StatesType; a base state's SelectCount counts how many groups have it
 * checked. In memory "CH" and "LI" are one state coded "CH/LI", but XML holds them as two.
 * To3States::GetObjectForTag splits the joined state before its elements are read,
 * To3StatesList::ReadXml joins it again, and To3StatesList::WriteXml splits it in the output.
 * To3States::ReadXml runs after its lists have read and recounts the base selections from the
 * groups' checked codes.
 */
#include "formobjects/states.h"

#include "formobjects/object_factory.h"
#include "formobjects/published_property.h"
#include "formobjects/stream_values.h"
#include "formobjects/xml_element.h"
#include "foundation/xml_simple.h"
#include "multilang/string_value.h"
#include "platform/value_stream.h"

#include <algorithm>
#include <map>

namespace eqir {

namespace {

// Code of the joined state; compared exactly, so "ch/li" does not match.
const char* const JoinedCode = "CH/LI";

// A missing or unparsable attribute reads as false here and as 0 in StateAttributeInt.
bool StateAttributeBool(const TXMLTag& element, std::string_view name) {
    return TryStrToBool(element.GetAttribute(name)).value_or(false);
}

int StateAttributeInt(const TXMLTag& element, std::string_view name) {
    return TryStrToInt(element.GetAttribute(name)).value_or(0);
}

/// Every object of the subtree of `object` that is a T, in post-order (children first).
template <class T> void CollectPostOrder(To3Object& object, std::vector<T*>& out) {
    // Post-order: the object itself, when it is a T, comes after its whole subtree, and searches
    // reach nested objects at any depth, not just direct children.
    for (int i = 0; i < object.GetChildCount(); ++i)
        CollectPostOrder(*object.GetChild(i), out);
    if (auto* found = dynamic_cast<T*>(&object))
        out.push_back(found);
}

template <class T> std::vector<T*> PostOrder(To3Object& object) {
    std::vector<T*> out;
    CollectPostOrder(object, out);
    return out;
}

// Splits on single spaces and drops empty tokens, so " DE  FR " gives "DE" and "FR"; the appended
// space flushes the last token. Only the space character separates tokens.
std::vector<std::string> Tokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::string token;
    for (char c : text + ' ') {
        if (c == ' ') {
            if (!token.empty())
                tokens.push_back(token);
            token.clear();
        } else {
            token += c;
        }
    }
    return tokens;
}

} // namespace

// ---- To3StatesPanel ----

const TClassInfo& To3StatesPanel::StaticClass() {
    using P = To3StatesPanel;
    static const TClassInfo info(
        "To3StatesPanel", &To3ControlPanel::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3StatesPanel>(); },
        {
            TextProperty<P>("DBCursor", &P::GetDBCursor, &P::SetDBCursor),
            IntProperty<P>("StatesType", &P::GetStatesType, &P::SetStatesType),
            IntProperty<P>("StatesMaxCount", &P::GetStatesMaxCount, &P::SetStatesMaxCount),
            IntProperty<P>("MinItemsCount", &P::GetMinItemsCount, &P::SetMinItemsCount),
            BoolProperty<P>("AllStates", &P::GetAllStates, &P::SetAllStates),
            BoolProperty<P>("DefaultChecked", &P::GetDefaultChecked, &P::SetDefaultChecked),
            TextProperty<P>("StatesControl", &P::GetStatesControl, &P::SetStatesControl),
            TextProperty<P>("SelectedControl", &P::GetSelectedControl, &P::SetSelectedControl),
            TextProperty<P>("FewStatesControl", &P::GetFewStatesControl, &P::SetFewStatesControl),
            TextProperty<P>("AllStatesControl", &P::GetAllStatesControl, &P::SetAllStatesControl),
            TextProperty<P>("SummaryControl", &P::GetSummaryControl, &P::SetSummaryControl),
            TextProperty<P>("ListControl", &P::GetListControl, &P::SetListControl),
            TextProperty<P>("DistributionControl", &P::GetDistributionControl,
                            &P::SetDistributionControl),
            TextProperty<P>("RelatedCollection", &P::GetRelatedCollection,
                            &P::SetRelatedCollection),
        });
    return info;
}

To3StatesPanel::To3StatesPanel() : To3ControlPanel(StaticClass()) {}

// The flag is also published as the variable "defaultchecked" on every call, even when it is
// unchanged.
void To3StatesPanel::SetDefaultChecked(bool flag) {
    DefaultChecked = flag;
    SetVariable("defaultchecked", Variant(flag));
}

// Values are written without names, so a reader of this stream depends on this exact order: the
// eight texts start with RelatedCollection, unlike the property order, and DefaultChecked comes
// last.
void To3StatesPanel::WriteToStream(TValueWriter& writer) {
    To3ControlPanel::WriteToStream(writer);
    WriteStringValue(writer, DBCursor);
    writer.WriteInteger(StatesType);
    writer.WriteInteger(StatesMaxCount);
    writer.WriteInteger(MinItemsCount);
    writer.WriteBoolean(AllStates);
    for (const std::string* text :
         {&RelatedCollection, &StatesControl, &SelectedControl, &FewStatesControl,
          &AllStatesControl, &DistributionControl, &SummaryControl, &ListControl})
        WriteStringValue(writer, *text);
    writer.WriteBoolean(DefaultChecked);
}

void To3StatesPanel::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3ControlPanel::WriteXml(element, valuesOnly);
    element.SetAttribute("dbcursor", DBCursor);
    element.SetAttribute("statestype", IntToStr(StatesType));
    element.SetAttribute("statesmaxcount", IntToStr(StatesMaxCount));
    element.SetAttribute("minitemscount", IntToStr(MinItemsCount));
    element.SetAttribute("allstates", BoolToText(AllStates));
    element.SetAttribute("relatedcollection", RelatedCollection);
    // Control names pass through ResolveControlName here and again in ReadXml.
    element.SetAttribute("statescontrol", ResolveControlName(StatesControl));
    element.SetAttribute("selectedcontrol", ResolveControlName(SelectedControl));
    element.SetAttribute("fewstatescontrol", ResolveControlName(FewStatesControl));
    element.SetAttribute("allstatescontrol", ResolveControlName(AllStatesControl));
    element.SetAttribute("distributioncontrol", ResolveControlName(DistributionControl));
    element.SetAttribute("summarycontrol", ResolveControlName(SummaryControl));
    element.SetAttribute("listcontrol", ResolveControlName(ListControl));
}

void To3StatesPanel::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3ControlPanel::ReadXml(element, valuesOnly);
    DBCursor = element.GetAttribute("dbcursor");
    StatesType = StateAttributeInt(element, "statestype");
    StatesMaxCount = StateAttributeInt(element, "statesmaxcount");
    MinItemsCount = StateAttributeInt(element, "minitemscount");
    AllStates = StateAttributeBool(element, "allstates");
    RelatedCollection = element.GetAttribute("relatedcollection");
    StatesControl = ResolveControlName(element.GetAttribute("statescontrol"));
    SelectedControl = ResolveControlName(element.GetAttribute("selectedcontrol"));
    FewStatesControl = ResolveControlName(element.GetAttribute("fewstatescontrol"));
    AllStatesControl = ResolveControlName(element.GetAttribute("allstatescontrol"));
    DistributionControl = ResolveControlName(element.GetAttribute("distributioncontrol"));
    SummaryControl = ResolveControlName(element.GetAttribute("summarycontrol"));
    ListControl = ResolveControlName(element.GetAttribute("listcontrol"));
}

// ---- To3State ----

const TClassInfo& To3State::StaticClass() {
    static const TClassInfo info(
        "To3State", &To3Object::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3State>(); },
        {
            TextProperty<To3State>("StateCode", &To3State::GetStateCode, &To3State::SetStateCode),
            BoolProperty<To3State>("Checked", &To3State::GetChecked, &To3State::SetChecked),
        });
    return info;
}

To3State::To3State() : To3Object(StaticClass()) {}

void To3State::WriteToStream(TValueWriter& writer) {
    To3Object::WriteToStream(writer);
    WriteStringValue(writer, StateCode);
    writer.WriteBoolean(Checked);
}

void To3State::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3Object::WriteXml(element, valuesOnly);
    element.SetAttribute("statecode", StateCode);
    element.SetAttribute("checked", BoolToText(Checked));
}

void To3State::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3Object::ReadXml(element, valuesOnly);
    StateCode = element.GetAttribute("statecode");
    // Goes through SetChecked rather than the field, so whatever SetChecked does beyond storing
    // the flag also happens on load.
    SetChecked(StateAttributeBool(element, "checked"));
}

// ---- To3StatesTemplate ----

const TClassInfo& To3StatesTemplate::StaticClass() {
    static const TClassInfo info(
        "To3StatesTemplate", &To3CustomTemplate::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3StatesTemplate>(); });
    return info;
}

To3StatesTemplate::To3StatesTemplate() : To3CustomTemplate(StaticClass()) {}

// Objects made from this template are states lists; To3States::GetObjectForTag clones the first
// template when no base list of a type exists yet.
const TClassInfo& To3StatesTemplate::GetInstanceClass() const {
    return To3StatesList::StaticClass();
}

// AfterClone runs on the new object once the base clone is done, here and in To3StatesList::Clone.
To3Object* To3StatesTemplate::Clone(To3Object* newParent, To3Object* itemRoot) {
    To3Object* made = To3CustomTemplate::Clone(newParent, itemRoot);
    AfterClone(made);
    return made;
}

// ---- To3StatesList ----

const TClassInfo& To3StatesList::StaticClass() {
    using L = To3StatesList;
    // CheckedCount is registered with a getter only, so the property can be read but not set.
    static const TClassInfo info(
        "To3StatesList", &To3Object::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3StatesList>(); },
        {
            IntProperty<L>("CheckedCount", &L::GetCheckedCount),
            IntProperty<L>("StatesID", &L::GetStatesID, &L::SetStatesID),
            BoolProperty<L>("Overlaps", &L::GetOverlaps, &L::SetOverlaps),
            BoolProperty<L>("IsStatesListEmpty", &L::GetIsStatesListEmpty,
                            &L::SetIsStatesListEmpty),
            TextProperty<L>("IsNonExisitingState", &L::GetIsNonExisitingState,
                            &L::SetIsNonExisitingState),
            IntProperty<L>("StatesType", &L::GetStatesType, &L::SetStatesType),
            BoolProperty<L>("AllStates", &L::GetAllStates, &L::SetAllStates),
            BoolProperty<L>("DifferentApplicants", &L::GetDifferentApplicants,
                            &L::SetDifferentApplicants),
            BoolProperty<L>("AllStatesChecked", &L::GetAllStatesChecked, &L::SetAllStatesChecked),
        });
    return info;
}

To3StatesList::To3StatesList() : To3Object(StaticClass()) {}

namespace {

// Assigns and publishes only when the value differs, so setting an equal value publishes nothing.
// Variable names differ from property names; StatesType, for instance, is published as
// "states_type".
template <class V> void Store(To3Object& object, V& field, const V& value, const char* name) {
    if (field == value)
        return;
    field = value;
    object.SetVariable(name, Variant(value));
}

} // namespace

void To3StatesList::SetStatesID(int value) {
    Store(*this, StatesID, value, "statesid");
}
void To3StatesList::SetStatesType(int value) {
    Store(*this, StatesType, value, "states_type");
}
void To3StatesList::SetAllStates(bool flag) {
    Store(*this, AllStates, flag, "allstates");
}
void To3StatesList::SetIsStatesListEmpty(bool flag) {
    Store(*this, IsStatesListEmpty, flag, "is_states_list_empty");
}
void To3StatesList::SetOverlaps(bool flag) {
    Store(*this, Overlaps, flag, "is_overlaps");
}
void To3StatesList::SetDifferentApplicants(bool flag) {
    Store(*this, DifferentApplicants, flag, "different_applicants");
}
void To3StatesList::SetAllStatesChecked(bool flag) {
    Store(*this, AllStatesChecked, flag, "allstateschecked");
}
void To3StatesList::SetIsNonExisitingState(const std::string& text) {
    Store(*this, IsNonExisitingState, text, "is_non_existing_state");
}

// Checks or unchecks every state in the subtree and rebuilds CheckedCodes from scratch.
// CheckedCount is judged before each flag is set: it rises for each unchecked state when checking,
// and falls, never below zero, for each checked state when unchecking. previousCodes is searched
// as plain text for each code. When checking, a state not found there gains a selection; when
// unchecking, a state found there loses one.
void To3StatesList::SetAllChecked(bool value, const std::string& previousCodes) {
    CheckedCodes.clear();
    for (To3State* state : PostOrder<To3State>(*this)) {
        if (value && !state->GetChecked())
            ++CheckedCount;
        else if (!value && state->GetChecked() && CheckedCount > 0)
            --CheckedCount;
        const bool wasSelected = previousCodes.find(state->GetStateCode()) != std::string::npos;
        if (value && !wasSelected)
            state->SetSelectCount(state->GetSelectCount() + 1);
        else if (!value && state->GetSelectCount() > 0 && wasSelected)
            state->SetSelectCount(state->GetSelectCount() - 1);
        // A group follows the requested value, while a base list keeps a state checked as long as
        // any group selects it. Example: a base state "DE" with SelectCount 2, found in
        // previousCodes and then unchecked, drops to SelectCount 1, stays checked and is written
        // back to CheckedCodes.
        state->SetChecked(StatesID != 0 ? value : state->GetSelectCount() > 0);
        // Each selected code is wrapped in spaces, giving text such as " DE  FR ", which Tokens
        // splits back.
        if (state->GetSelectCount() > 0)
            CheckedCodes += " " + state->GetStateCode() + " ";
    }
    SetVariable("checked_count", Variant(CheckedCount));
}

// For a "state" element, returns the state anywhere in the list with the same code, case ignored,
// so reading values updates existing states; an unmatched code gets a new To3State attached and
// named "state". Other elements fall back to the base lookup.
To3Object* To3StatesList::GetObjectForTag(const TXMLTag& element) {
    if (!SameText(element.GetName(), "state"))
        return To3Object::GetObjectForTag(element);
    const std::string code = element.GetAttribute("statecode");
    for (To3State* state : PostOrder<To3State>(*this))
        if (SameText(state->GetStateCode(), code))
            return state;
    To3Object* state = Attach(CreateFormObjectByClassName("To3State"));
    state->SetName("state");
    return state;
}

To3Object* To3StatesList::Clone(To3Object* newParent, To3Object* itemRoot) {
    To3Object* made = To3Object::Clone(newParent, itemRoot);
    AfterClone(made);
    return made;
}

void To3StatesList::WriteToStream(TValueWriter& writer) {
    To3Object::WriteToStream(writer);
    writer.WriteInteger(StatesID);
    writer.WriteInteger(StatesType);
    writer.WriteBoolean(AllStates);
}

void To3StatesList::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3Object::WriteXml(element, valuesOnly);
    element.SetAttribute("statesid", IntToStr(StatesID));
    element.SetAttribute("statestype", IntToStr(StatesType));
    element.SetAttribute("allstates", BoolToText(AllStates));
    // Files hold Switzerland and Liechtenstein as two states.
    for (TXmlElement* child : element.MutableChildElements()) {
        // The joined element becomes "CH", and an appended copy becomes "LI" with id NextChildID +
        // 1. The copy keeps the other attributes, checked included, so both are written with the
        // same flag.
        if (!SameText(child->Name(), "state") || child->GetAttribute("statecode") != JoinedCode)
            continue;
        TXmlElement& copy = element.AppendCopy(*child);
        child->SetAttribute("statecode", "CH");
        copy.SetAttribute("statecode", "LI");
        copy.SetAttribute("id", IntToStr(NextChildID + 1));
    }
}

void To3StatesList::ReadXml(const TXMLTag& element, bool valuesOnly) {
    // When only values are read, every state is first unchecked through SetAllChecked before the
    // element is read.
    if (valuesOnly)
        SetAllChecked(false, CheckedCodes);
    To3Object::ReadXml(element, valuesOnly);
    // The setters publish only on change; absent attributes give 0 and false, so a list without
    // statesid reads as a base list.
    SetStatesID(StateAttributeInt(element, "statesid"));
    SetStatesType(StateAttributeInt(element, "statestype"));
    SetAllStates(StateAttributeBool(element, "allstates"));

    // Only direct children are considered here, unlike the subtree searches elsewhere; the first
    // "CH" and the first "LI", compared exactly, form the pair.
    std::vector<To3State*> states;
    for (int i = 0; i < GetChildCount(); ++i)
        if (auto* state = dynamic_cast<To3State*>(GetChild(i)))
            states.push_back(state);
    To3State* ch = nullptr;
    To3State* li = nullptr;
    for (To3State* state : states) {
        if (!ch && state->GetStateCode() == "CH")
            ch = state;
        if (!li && state->GetStateCode() == "LI")
            li = state;
    }
    // Only a pair is joined; a lone "CH" or "LI" is an ordinary state.
    const bool join = ch && li;
    // Adds the code to the space-separated Codes once. For a checked state it also appends the
    // code to CheckedCodes, counts it, and in a group sets its SelectCount to 1.
    auto count = [&](To3State& state) {
        const std::string& code = state.GetStateCode();
        const std::vector<std::string> known = Tokens(Codes);
        if (std::find(known.begin(), known.end(), code) == known.end())
            Codes += " " + code;
        if (state.GetChecked()) {
            CheckedCodes += " " + code + " ";
            if (StatesID != 0)
                state.SetSelectCount(1);
            ++CheckedCount;
        }
    };
    for (To3State* state : states)
        if (!join || (state != ch && state != li))
            count(*state);
    // The pair is counted once, as the joined state, after the others: CH is renamed "CH/LI" and
    // keeps its own checked flag, and LI is freed. Example: DE checked, CH, and LI checked leave
    // Codes ending in " DE CH/LI", add " DE " to CheckedCodes and raise CheckedCount by one.
    if (join) {
        ch->SetStateCode(JoinedCode);
        FreeObject(li);
        count(*ch);
    }
    SetVariable("checked_count", Variant(CheckedCount));
}

// ---- To3States ----

const TClassInfo& To3States::StaticClass() {
    static const TClassInfo info("To3States", &To3CustomCollection::StaticClass(),
                                 [](const TClassInfo&) { return std::make_unique<To3States>(); });
    return info;
}

To3States::To3States() : To3CustomCollection(StaticClass()) {}

// Only a real change notifies ncDataBinding and publishes "states_date"; the field is set first,
// so both steps see the new date.
void To3States::SetStatesDate(TDateTime date) {
    if (date == StatesDate)
        return;
    StatesDate = date;
    Notify(this, ncDataBinding);
    SetVariable("states_date", Variant(date));
}

// A "stateslist" element first looks for a base list whose StatesType matches the statestype
// attribute as text, case ignored, so "03" does not match type 3. Failing that, it takes a clone
// of the first template.
To3Object* To3States::GetObjectForTag(const TXMLTag& element) {
    if (!SameText(element.GetName(), "stateslist"))
        return To3CustomCollection::GetObjectForTag(element);
    To3Object* list = nullptr;
    for (To3StatesList* candidate : PostOrder<To3StatesList>(*this)) {
        if (candidate->GetStatesID() == 0 &&
            SameText(IntToStr(candidate->GetStatesType()), element.GetAttribute("statestype"))) {
            list = candidate;
            break;
        }
    }
    if (!list && !Templates.empty())
        list = Templates.front()->Clone(this, nullptr);
    // Any statesid other than "0" makes a group: the base list found or just cloned stays in
    // place, and the group is a new clone of it, so it starts with every state of its base.
    if (list && element.GetAttribute("statesid") != "0")
        list = list->Clone(this, nullptr); // a group starts as a copy of its base list
    // With no base list and no template, the element is left to the base lookup.
    if (!list)
        return To3CustomCollection::GetObjectForTag(element);
    // The elements "CH" and "LI" each find their own state.
    for (To3State* state : PostOrder<To3State>(*list)) {
        // Only the first joined state is split. The copy is cloned into the same list, so
        // To3StatesList::GetObjectForTag finds "CH" and "LI" as separate states, and
        // To3StatesList::ReadXml later joins them again.
        if (state->GetStateCode() != JoinedCode)
            continue;
        auto* copy = static_cast<To3State*>(state->Clone(list, nullptr));
        state->SetStateCode("CH");
        copy->SetStateCode("LI");
        break;
    }
    return list;
}

// The date comes before the collection's own data, the reverse of the base-first order used by the
// other classes here.
void To3States::WriteToStream(TValueWriter& writer) {
    WriteDateValue(writer, StatesDate);
    To3CustomCollection::WriteToStream(writer);
}

// For each base list anywhere below, counters start at 0 for every code in its Codes, keyed
// upper-case. The groups are the direct children with the same StatesType and a positive StatesID;
// with no group, the base list's own checked codes are counted.
void To3States::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3CustomCollection::ReadXml(element, valuesOnly);
    for (To3StatesList* base : PostOrder<To3StatesList>(*this)) {
        if (base->GetStatesID() != 0)
            continue;
        std::map<std::string, int> counters; // upper-case code -> groups that selected it
        for (const std::string& code : Tokens(base->GetCodes()))
            counters.emplace(UpperCase(code), 0);
        std::string selected;
        bool groups = false;
        for (int i = 0; i < GetChildCount(); ++i) {
            auto* group = dynamic_cast<To3StatesList*>(GetChild(i));
            if (group && group->GetStatesType() == base->GetStatesType() &&
                group->GetStatesID() > 0) {
                selected += group->GetCheckedCodes();
                groups = true;
            }
        }
        if (!groups)
            selected = base->GetCheckedCodes();
        // Every occurrence counts, and codes outside Codes are ignored. Example: base codes " DE
        // FR" with groups " DE " and " DE  FR " give DE 2 and FR 1.
        for (const std::string& token : Tokens(selected))
            if (auto it = counters.find(UpperCase(token)); it != counters.end())
                ++it->second;
        // Only direct child states receive the count; a state whose code is not in Codes keeps its
        // SelectCount.
        for (int i = 0; i < base->GetChildCount(); ++i)
            if (auto* state = dynamic_cast<To3State*>(base->GetChild(i)))
                if (auto it = counters.find(UpperCase(state->GetStateCode())); it != counters.end())
                    state->SetSelectCount(it->second);
    }
}

} // namespace eqir
