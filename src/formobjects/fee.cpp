/*
 * Models a fee sheet: a panel that names the controls for searching and totalling fees, templates
 * that clone fee items, the fee items, and the sheet collection that holds them. A fee computes
 * its amount from its fee schedule, quantity and reduction, where the reduction is either a fixed
 * amount per unit or a fraction. Each fee setter that changes a value recomputes the amount and
 * then publishes the value as a variable, so the order of setter calls decides which values end up
 * in the amount. The sheet sums the amounts of its checked fees and can push its edit and uncheck
 * flags down to them. Every class reads and writes its fields as XML attributes and writes them to
 * a value stream in a fixed order.
 */
#include "formobjects/fee.h"

#include "formobjects/application.h"
#include "formobjects/published_property.h"
#include "formobjects/stream_values.h"
#include "formobjects/xml_element.h"
#include "foundation/date_texts.h"
#include "foundation/number_texts.h"
#include "foundation/xml_simple.h"
#include "multilang/string_value.h"
#include "platform/sysutils.h"
#include "platform/value_stream.h"

#include <cfenv>
#include <cmath>

namespace eqir {

namespace {

/// Largest difference between the computed and the stored amount of a valid fee.
constexpr TFeeAmount AmountTolerance = 0.0001L;

// The order must match the TFeeFilter ordinals, because WriteToStream indexes this list with the
// enum value cast to an index.
const std::vector<std::string>& FeeFilterNames() {
    static const std::vector<std::string> names = {"ffAll", "ffInitial", "ffSelected"};
    return names;
}

// The order must match the TFeeSearchType ordinals for the same reason as FeeFilterNames.
const std::vector<std::string>& FeeSearchTypeNames() {
    static const std::vector<std::string> names = {"fstCode", "fstDescription", "fstNone"};
    return names;
}

// A missing attribute, or one that does not parse as a boolean, yields `def`.
bool FeeAttributeBool(const TXMLTag& element, std::string_view name, bool def) {
    return TryStrToBool(element.GetAttribute(name)).value_or(def);
}

/// A number attribute: 0 when empty; raises EConvertError when it is no number.
TFeeAmount AttributeAmount(const TXMLTag& element, std::string_view name) {
    return TextToFloat(element.GetAttribute(name));
}

/// An amount property: read as its text, set from a number text.
template <class T>
TPropertyInfo AmountProperty(std::string name, TFeeAmount (T::*get)() const,
                             void (T::*set)(TFeeAmount) = nullptr) {
    // The getter formats through FeeAmountText. When `set` is null, Set stays empty, so the
    // property can only be read (RealAmountTotal uses this).
    TPropertyInfo p;
    p.Name = std::move(name);
    p.Kind = TPropertyKind::Float;
    p.Get = [get](const TComponent& c) { return FeeAmountText((static_cast<const T&>(c).*get)()); };
    if (set)
        p.Set = [set](TComponent& c, std::string_view v) {
            (static_cast<T&>(c).*set)(TextToFloat(v));
        };
    return p;
}

} // namespace

TFeeAmount RoundFeeReduction(TFeeAmount value) {
    // The rounding mode belongs to the shared floating-point environment, so it is saved here and
    // restored afterwards to leave other arithmetic unaffected.
    const int previous = std::fegetround();
    std::fesetround(FE_TONEAREST); // ties to even
    const TFeeAmount rounded = std::nearbyintl(value * 10000.0L) / 10000.0L;
    std::fesetround(previous);
    return rounded;
}

// Narrows the amount to double before formatting, so the text carries at most double precision.
std::string FeeAmountText(TFeeAmount value) {
    return FloatToPointText(static_cast<double>(value));
}

// ---- To3FeesCollection ----

const TClassInfo& To3FeesCollection::StaticClass() {
    using C = To3FeesCollection;
    static const TClassInfo info(
        "To3FeesCollection", &To3ControlPanel::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3FeesCollection>(); },
        {
            EnumProperty<C>("FeesFilter", FeeFilterNames(), &C::GetFeesFilter, &C::SetFeesFilter),
            EnumProperty<C>("FeeSearchType", FeeSearchTypeNames(), &C::GetFeeSearchType,
                            &C::SetFeeSearchType),
            TextProperty<C>("DBCursor", &C::GetDBCursor, &C::SetDBCursor),
            TextProperty<C>("Currency", &C::GetCurrency, &C::SetCurrency),
            TextProperty<C>("CollectionControl", &C::GetCollectionControl,
                            &C::SetCollectionControl),
            TextProperty<C>("FilterControl", &C::GetFilterControl, &C::SetFilterControl),
            TextProperty<C>("DateControl", &C::GetDateControl, &C::SetDateControl),
            TextProperty<C>("SearchComboControl", &C::GetSearchComboControl,
                            &C::SetSearchComboControl),
            TextProperty<C>("SearchEditControl", &C::GetSearchEditControl,
                            &C::SetSearchEditControl),
            TextProperty<C>("SearchButtonControl", &C::GetSearchButtonControl,
                            &C::SetSearchButtonControl),
            TextProperty<C>("TotalControl", &C::GetTotalControl, &C::SetTotalControl),
        });
    return info;
}

To3FeesCollection::To3FeesCollection() : To3ControlPanel(StaticClass()) {}

// Control names are written through ResolveControlName, while ReadXml stores the attribute text as
// it stands.
void To3FeesCollection::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3ControlPanel::WriteXml(element, valuesOnly);
    element.SetAttribute("collectioncontrol", ResolveControlName(CollectionControl));
    element.SetAttribute("filtercontrol", ResolveControlName(FilterControl));
    element.SetAttribute("datecontrol", ResolveControlName(DateControl));
    element.SetAttribute("searchcombocontrol", ResolveControlName(SearchComboControl));
    element.SetAttribute("searcheditcontrol", ResolveControlName(SearchEditControl));
    element.SetAttribute("searchbuttoncontrol", ResolveControlName(SearchButtonControl));
    element.SetAttribute("totalcontrol", ResolveControlName(TotalControl));
    std::string text;
    // An enum value with no text falls back to the first name of its list.
    GetPropTextDef(this, "FeesFilter", "ffAll", text);
    element.SetAttribute("feesfilter", text);
    GetPropTextDef(this, "FeeSearchType", "fstCode", text);
    element.SetAttribute("feesearchtype", text);
    element.SetAttribute("dbcursor", DBCursor);
    element.SetAttribute("currency", Currency);
}

void To3FeesCollection::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3ControlPanel::ReadXml(element, valuesOnly);
    // A values-only read keeps the panel's configuration and takes only what the base class reads.
    if (valuesOnly)
        return;
    CollectionControl = element.GetAttribute("collectioncontrol");
    FilterControl = element.GetAttribute("filtercontrol");
    DateControl = element.GetAttribute("datecontrol");
    SearchComboControl = element.GetAttribute("searchcombocontrol");
    SearchEditControl = element.GetAttribute("searcheditcontrol");
    SearchButtonControl = element.GetAttribute("searchbuttoncontrol");
    TotalControl = element.GetAttribute("totalcontrol");
    // Unknown or empty text maps to ordinal 0, which is ffAll and fstCode.
    FeesFilter = static_cast<TFeeFilter>(
        PropOrdinalFromTextDef(this, "FeesFilter", element.GetAttribute("feesfilter"), 0));
    FeeSearchType = static_cast<TFeeSearchType>(
        PropOrdinalFromTextDef(this, "FeeSearchType", element.GetAttribute("feesearchtype"), 0));
    DBCursor = element.GetAttribute("dbcursor");
    Currency = element.GetAttribute("currency");
}

// The sequence of writes is the stream layout. The enums are stored by name, not by ordinal.
void To3FeesCollection::WriteToStream(TValueWriter& writer) {
    To3ControlPanel::WriteToStream(writer);
    WriteStringValue(writer, CollectionControl);
    WriteStringValue(writer, FilterControl);
    WriteStringValue(writer, DateControl);
    WriteStringValue(writer, SearchComboControl);
    WriteStringValue(writer, SearchEditControl);
    WriteStringValue(writer, SearchButtonControl);
    WriteStringValue(writer, TotalControl);
    WriteStringValue(writer, FeeFilterNames()[static_cast<std::size_t>(FeesFilter)]);
    WriteStringValue(writer, FeeSearchTypeNames()[static_cast<std::size_t>(FeeSearchType)]);
    WriteStringValue(writer, DBCursor);
    WriteStringValue(writer, Currency);
}

// ---- To3FeeTemplate ----

const TClassInfo& To3FeeTemplate::StaticClass() {
    static const TClassInfo info(
        "To3FeeTemplate", &To3CustomTemplate::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3FeeTemplate>(); },
        {BoolProperty<To3FeeTemplate>("Checked", &To3FeeTemplate::GetChecked,
                                      &To3FeeTemplate::SetChecked)});
    return info;
}

To3FeeTemplate::To3FeeTemplate() : To3CustomTemplate(StaticClass()) {}

const TClassInfo& To3FeeTemplate::GetInstanceClass() const {
    return To3Fee::StaticClass();
}

// The clone is linked back to this template before AfterClone runs, so the fee knows its template
// from then on.
To3Object* To3FeeTemplate::Clone(To3Object* newParent, To3Object* itemRoot) {
    To3Object* made = To3CustomTemplate::Clone(newParent, itemRoot);
    if (auto* fee = dynamic_cast<To3Fee*>(made))
        fee->SetTemplate(this);
    AfterClone(made);
    return made;
}

// ---- To3Fee ----

const TClassInfo& To3Fee::StaticClass() {
    using F = To3Fee;
    // Amounts are published as number texts. ValidAmount has no setter because it is derived.
    static const TClassInfo info(
        "To3Fee", &To3Object::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<F>(); },
        {
            BoolProperty<F>("Checked", &F::GetChecked, &F::SetChecked),
            TextProperty<F>("Code", &F::GetCode, &F::SetCode),
            TextProperty<F>("Description", &F::GetDescription, &F::SetDescription),
            BoolProperty<F>("FixedReduction", &F::GetFixedReduction, &F::SetFixedReduction),
            AmountProperty<F>("Reduction", &F::GetReduction, &F::SetReduction),
            AmountProperty<F>("Quantity", &F::GetQuantity, &F::SetQuantity),
            AmountProperty<F>("FeeSchedule", &F::GetFeeSchedule, &F::SetFeeSchedule),
            AmountProperty<F>("Amount", &F::GetAmount, &F::SetAmount),
            BoolProperty<F>("ValidAmount", &F::GetValidAmount),
            BoolProperty<F>("ReadOnly", &F::GetFeeReadOnly, &F::SetFeeReadOnly),
            BoolProperty<F>("CheckEditable", &F::GetCheckEditable, &F::SetCheckEditable),
            BoolProperty<F>("AmountEditable", &F::GetAmountEditable, &F::SetAmountEditable),
            BoolProperty<F>("Initial", &F::GetInitial, &F::SetInitial),
            BoolProperty<F>("Excluded", &F::GetExcluded, &F::SetExcluded),
        });
    return info;
}

To3Fee::To3Fee() : To3Object(StaticClass()) {}

// The static_cast relies on Template holding a To3FeeTemplate, which SetTemplate guarantees for
// links made here.
To3FeeTemplate* To3Fee::GetTemplate() const {
    return static_cast<To3FeeTemplate*>(Template.Get());
}

void To3Fee::SetTemplate(To3FeeTemplate* feeTemplate) {
    Template = feeTemplate;
}

// An unchecked fee costs 0. With a fixed reduction, schedule 100, reduction 30 and quantity 2 give
// (100 - 30) * 2 = 140. Otherwise the reduction is a fraction: 0.25 gives 100 * 2 * 0.75 = 150,
// and a reduction of -1 counts as 0.
void To3Fee::Recalculate() {
    if (!Checked) {
        ComputedAmount = 0;
    } else if (FixedReduction) {
        ComputedAmount = (FeeSchedule - Reduction) * Quantity;
    } else {
        const TFeeAmount r = Reduction == -1 ? 0 : Reduction;
        ComputedAmount = FeeSchedule * Quantity * (1 - r);
    }
    // Amount always follows ComputedAmount here, so a fee is valid right after a recalculation.
    Amount = ComputedAmount;
    SetModified(true);
}

// Gives the signed multiplier written as "factor". A fixed reduction of 50 with quantity 2 gives
// -100, and a fixed reduction of 0 gives the quantity. A fractional 0.25 with quantity 3 gives 3 -
// 0.75 = 2.25, and -1 is clamped to 0 as in Recalculate.
TFeeAmount To3Fee::Factor() const {
    if (FixedReduction)
        return Reduction == 0 ? Quantity : -Reduction * Quantity;
    return Quantity - std::max<TFeeAmount>(0, Reduction) * Quantity;
}

bool To3Fee::GetValidAmount() const {
    return !Checked || std::fabs(ComputedAmount - Amount) <= AmountTolerance;
}

// Every setter below returns early on an unchanged value, which skips both the recalculation and
// the variable update.
void To3Fee::SetChecked(bool flag) {
    if (flag == Checked)
        return;
    Checked = flag;
    Recalculate();
    SetVariable("checked", Variant(flag));
}

void To3Fee::SetFixedReduction(bool flag) {
    if (flag == FixedReduction)
        return;
    // The reduction is cleared because its meaning switches between an amount per unit and a
    // fraction, so the old value would be misread.
    Reduction = 0;
    FixedReduction = flag;
    Recalculate();
    SetVariable("fixedreduction", Variant(flag));
}

void To3Fee::SetReduction(TFeeAmount value) {
    // The Set flags are raised even when the value is unchanged, recording that a value was
    // supplied.
    ReductionSet = true;
    if (value == Reduction)
        return;
    // The comparison with Reduction uses the unrounded value, while the stored value is rounded to
    // four decimals.
    Reduction = RoundFeeReduction(value);
    Recalculate();
    SetVariable("reduction", Variant(static_cast<double>(Reduction)));
}

void To3Fee::SetQuantity(TFeeAmount value) {
    QuantitySet = true;
    if (value == Quantity)
        return;
    Quantity = value;
    Recalculate();
    SetVariable("quantity", Variant(static_cast<double>(Quantity)));
}

void To3Fee::SetFeeSchedule(TFeeAmount value) {
    if (value == FeeSchedule)
        return;
    FeeSchedule = value;
    Recalculate();
    SetVariable("feeschedule", Variant(static_cast<double>(FeeSchedule)));
}

// Recalculate assigns Amount again from the computed amount, and that result is what the variable
// reports.
void To3Fee::SetAmount(TFeeAmount value) {
    if (value == Amount)
        return;
    Amount = value;
    Recalculate();
    SetVariable("amount", Variant(static_cast<double>(Amount)));
}

void To3Fee::SetFeeReadOnly(bool flag) {
    if (flag == FeeReadOnly)
        return;
    FeeReadOnly = flag;
    SetVariable("readonly", Variant(flag));
}

void To3Fee::SetCheckEditable(bool flag) {
    if (flag == CheckEditable)
        return;
    CheckEditable = flag;
    SetVariable("checkeditable", Variant(flag));
}

void To3Fee::SetAmountEditable(bool flag) {
    if (flag == AmountEditable)
        return;
    AmountEditable = flag;
    // A -1 reduction is cleared without recalculating. Recalculate already treats -1 as 0 in the
    // fractional case, so the amount does not change.
    if (flag && Reduction == -1)
        Reduction = 0;
    SetVariable("amounteditable", Variant(flag));
}

void To3Fee::SetExcluded(bool flag) {
    if (flag == Excluded)
        return;
    Excluded = flag;
    SetVariable("excluded", Variant(flag));
}

void To3Fee::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3Object::WriteXml(element, valuesOnly);
    element.SetAttribute("checked", BoolToText(Checked));
    element.SetAttribute("code", Code);
    element.SetAttribute("description", Description);
    element.SetAttribute("fixedreduction", BoolToText(FixedReduction));
    element.SetAttribute("reduction", FeeAmountText(Reduction));
    element.SetAttribute("quantity", FeeAmountText(Quantity));
    // The factor is derived for output only. ReadXml uses it just as a fallback in values-only
    // reads.
    element.SetAttribute("factor", FeeAmountText(Factor()));
    element.SetAttribute("feeschedule", FeeAmountText(FeeSchedule));
    element.SetAttribute("amount", FeeAmountText(Amount));
    element.SetAttribute("readonly", BoolToText(FeeReadOnly));
    element.SetAttribute("checkeditable", BoolToText(CheckEditable));
    element.SetAttribute("amounteditable", BoolToText(AmountEditable));
    element.SetAttribute("initial", BoolToText(Initial));
}

void To3Fee::ReadXml(const TXMLTag& element, bool valuesOnly) {
    // The code is set first, before the base class and the remaining attributes are read.
    SetCode(element.GetAttribute("code"));
    if (!valuesOnly)
        To3Object::ReadXml(element, false);
    SetChecked(FeeAttributeBool(element, "checked", false));
    const auto* sheet = dynamic_cast<const To3Fees*>(Parent);
    // The amounts may be taken from the file when the parent sheet is unlocked or the application
    // is not importing. With neither a sheet nor an application, the fee stays locked.
    const To3Application* application = RootApplication(this);
    const bool unlocked = (sheet && sheet->GetFeeAmountUnlocked()) ||
                          (application && application->GetLoadMode() != lmImport);
    if (!unlocked)
        return; // a locked sheet of an import keeps the template's values
    // This must precede any SetReduction, because changing FixedReduction resets Reduction to 0.
    SetFixedReduction(FeeAttributeBool(element, "fixedreduction", false));
    if (valuesOnly) {
        // The factor of a fixed reduction loses the quantity; the written quantity and
        // reduction keep it, so they are taken when the file has them.
        const bool exact = FixedReduction && element.FindAttribute("quantity") &&
                           element.FindAttribute("reduction");
        // Without both exact values, the factor is read as the quantity. A negative factor is
        // turned back into a fixed reduction further down.
        if (exact) {
            SetReduction(AttributeAmount(element, "reduction"));
            SetQuantity(AttributeAmount(element, "quantity"));
        } else {
            SetQuantity(AttributeAmount(element, "factor"));
        }
    } else {
        SetInitial(FeeAttributeBool(element, "initial", false));
        Description = element.GetAttribute("description");
        // Quantity is read after the edit flags and the reduction, so its recalculation sees the
        // final reduction.
        SetReduction(AttributeAmount(element, "reduction"));
        SetFeeReadOnly(FeeAttributeBool(element, "readonly", false));
        SetCheckEditable(FeeAttributeBool(element, "checkeditable", true));
        SetAmountEditable(FeeAttributeBool(element, "amounteditable", false));
        SetQuantity(AttributeAmount(element, "quantity"));
    }
    // A negative (or NaN) quantity means a fixed reduction per unit. For example, a factor of -100
    // becomes a fixed reduction of 100 with quantity 1, which keeps the product but not the
    // original split of 50 * 2.
    if (Quantity < 0 || std::isnan(Quantity)) {
        const TFeeAmount reduction = -Quantity;
        SetFixedReduction(true);
        SetReduction(reduction);
        SetQuantity(1);
    }
    // The schedule and the amount come last, each triggering its own recalculation.
    SetFeeSchedule(AttributeAmount(element, "feeschedule"));
    SetAmount(AttributeAmount(element, "amount"));
}

// The fields are written in stream-layout order. Excluded is written here although WriteXml leaves
// it out.
void To3Fee::WriteToStream(TValueWriter& writer) {
    To3Object::WriteToStream(writer);
    writer.WriteBoolean(Checked);
    WriteStringValue(writer, Code);
    WriteStringValue(writer, Description);
    writer.WriteBoolean(FixedReduction);
    WriteExtendedValue(writer, Reduction);
    WriteExtendedValue(writer, Quantity);
    WriteExtendedValue(writer, FeeSchedule);
    WriteExtendedValue(writer, Amount);
    writer.WriteBoolean(FeeReadOnly);
    writer.WriteBoolean(CheckEditable);
    writer.WriteBoolean(AmountEditable);
    writer.WriteBoolean(Initial);
    writer.WriteBoolean(Excluded);
}

// ---- To3Fees ----

const TClassInfo& To3Fees::StaticClass() {
    using S = To3Fees;
    static const TClassInfo info(
        "To3Fees", &To3CustomCollection::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<S>(); },
        {
            [] {
                // Date is published as the float text of its TDateTime value.
                TPropertyInfo p;
                p.Name = "Date";
                p.Kind = TPropertyKind::Float;
                p.Get = [](const TComponent& c) {
                    return FloatToPointText(static_cast<const S&>(c).GetDate());
                };
                p.Set = [](TComponent& c, std::string_view v) {
                    static_cast<S&>(c).SetDate(TextToFloat(v));
                };
                return p;
            }(),
            TextProperty<S>("Currency", &S::GetCurrency, &S::SetCurrency),
            AmountProperty<S>("AmountTotal", &S::GetAmountTotal, &S::SetAmountTotal),
            BoolProperty<S>("AmountEditable", &S::GetAmountEditable, &S::SetAmountEditable),
            BoolProperty<S>("UnChecked", &S::GetUnChecked, &S::SetUnChecked),
            AmountProperty<S>("RealAmountTotal", &S::GetRealAmountTotal),
            BoolProperty<S>("Refresh", &S::GetRefresh, &S::SetRefresh),
            BoolProperty<S>("RefreshChanged", &S::GetRefreshChanged, &S::SetRefreshChanged),
            BoolProperty<S>("FeeAmountUnlocked", &S::GetFeeAmountUnlocked,
                            &S::SetFeeAmountUnlocked),
        });
    return info;
}

To3Fees::To3Fees() : To3CustomCollection(StaticClass()) {}

// Only direct children that are checked fees count. Two checked fees of 140 and 150 plus an
// unchecked one give 290.
TFeeAmount To3Fees::GetRealAmountTotal() const {
    TFeeAmount total = 0;
    for (int i = 0; i < GetChildCount(); ++i)
        if (auto* fee = dynamic_cast<const To3Fee*>(GetChild(i)); fee && fee->GetChecked())
            total += fee->GetAmount();
    return total;
}

// A zero date is replaced with the current date before the comparison, so clearing the date stores
// today.
void To3Fees::SetDate(TDateTime value) {
    if (value == 0)
        value = eqir::Date();
    if (value == Date)
        return;
    Date = value;
    SetVariable("date", Variant(DateToDMYText(Date)));
}

void To3Fees::SetCurrency(const std::string& text) {
    Currency = text;
    SetVariable("currency", Variant(text));
}

// Unlike the fee setters, this notifies observers and sets the variable even when the value is
// unchanged.
void To3Fees::SetAmountTotal(TFeeAmount value) {
    AmountTotal = value;
    Notify(this, ncChanged);
    SetVariable("amounttotal", Variant(static_cast<double>(value)));
}

void To3Fees::SetAmountEditable(bool flag) {
    AmountEditable = flag;
    // The flag is pushed to each direct child fee, which may clear a -1 reduction on that fee.
    for (int i = 0; i < GetChildCount(); ++i)
        if (auto* fee = dynamic_cast<To3Fee*>(GetChild(i)))
            fee->SetAmountEditable(flag);
    SetVariable("amounteditable", Variant(flag));
}

void To3Fees::SetUnChecked(bool flag) {
    UnChecked = flag;
    // Setting the flag unchecks every direct child fee, zeroing its amount. Clearing it leaves the
    // fees as they are.
    if (flag)
        for (int i = GetChildCount() - 1; i >= 0; --i)
            if (auto* fee = dynamic_cast<To3Fee*>(GetChild(i)))
                fee->SetChecked(false);
    SetVariable("unchecked", Variant(flag));
}

// RefreshChanged reads true only while the "refresh" variable is being set, and false before and
// after.
void To3Fees::SetRefresh(bool flag) {
    RefreshChanged = true;
    Refresh = flag;
    SetVariable("refresh", Variant(flag));
    RefreshChanged = false;
}

namespace {

// Searches depth-first, visiting children before the node itself, and returns the first fee whose
// code matches without regard to case.
To3Fee* FindFeePostOrder(To3Object& object, std::string_view code) {
    for (int i = 0; i < object.GetChildCount(); ++i)
        if (To3Fee* found = FindFeePostOrder(*object.GetChild(i), code))
            return found;
    auto* fee = dynamic_cast<To3Fee*>(&object);
    return fee && SameText(fee->GetCode(), code) ? fee : nullptr;
}

} // namespace

// A "fee" element with a code already present anywhere in the subtree reuses that fee, so reading
// updates existing fees instead of adding duplicates. Otherwise the first template is cloned, and
// with no template the base class decides.
To3Object* To3Fees::GetObjectForTag(const TXMLTag& element) {
    if (!SameText(element.GetName(), "fee"))
        return To3CustomCollection::GetObjectForTag(element);
    if (To3Fee* fee = FindFeePostOrder(*this, element.GetAttribute("code")))
        return fee;
    if (GetTemplateCount() > 0)
        return GetTemplate(0)->Clone(this, nullptr);
    return To3CustomCollection::GetObjectForTag(element);
}

// Always returns nullptr, so no object is found through the sheet's current item.
To3Object* To3Fees::FindInCurrentItem(std::string_view, bool) {
    return nullptr;
}

void To3Fees::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3CustomCollection::WriteXml(element, valuesOnly);
    element.SetAttribute("date", DateToDMYText(Date));
    element.SetAttribute("currency", Currency);
    // The written total is recomputed from the checked fees rather than taken from AmountTotal.
    element.SetAttribute("amounttotal", FeeAmountText(GetRealAmountTotal()));
    element.SetAttribute("amounteditable", BoolToText(AmountEditable));
}

void To3Fees::ReadXml(const TXMLTag& element, bool valuesOnly) {
    // The date and the unlock flag are set before the base read, so fees read under this sheet
    // already see the unlock flag when they consult their parent.
    SetDate(DMYTextToDate(element.GetAttribute("date")));
    FeeAmountUnlocked = FeeAttributeBool(element, "fee-amounts-unlocked", false);
    To3CustomCollection::ReadXml(element, valuesOnly);
    SetCurrency(element.GetAttribute("currency"));
    SetAmountTotal(TextToFloatDef(element.GetAttribute("amounttotal"), 0));
    SetAmountEditable(FeeAttributeBool(element, "amounteditable", false));
}

// The stream holds the recomputed total and the Refresh flag, but not FeeAmountUnlocked.
void To3Fees::WriteToStream(TValueWriter& writer) {
    To3CustomCollection::WriteToStream(writer);
    WriteDateValue(writer, Date);
    WriteStringValue(writer, Currency);
    WriteExtendedValue(writer, GetRealAmountTotal());
    writer.WriteBoolean(AmountEditable);
    writer.WriteBoolean(Refresh);
}

} // namespace eqir
