#pragma once
/// The fee sheet of an application form: fees made from a fee template, each with a schedule
/// amount, a quantity and a reduction (a fraction, or a fixed amount) from which its amount is
/// computed, and the sheet's date, currency and total of the checked fees. Amounts are 80-bit
/// extended floats.

#include "formobjects/collection.h"
#include "platform/datetime.h"

#include <string>
#include <string_view>

namespace eqir {

/// Which fees a fees panel lists.
enum TFeeFilter { ffAll, ffInitial, ffSelected };
/// What a fees panel searches by.
enum TFeeSearchType { fstCode, fstDescription, fstNone };

/// An amount, quantity or reduction of a fee.
using TFeeAmount = long double;

/// The panel showing a fee sheet.
class To3FeesCollection : public To3ControlPanel {
public:
    To3FeesCollection();
    static const TClassInfo& StaticClass();

    TFeeFilter GetFeesFilter() const { return FeesFilter; }
    TFeeSearchType GetFeeSearchType() const { return FeeSearchType; }
    const std::string& GetDBCursor() const { return DBCursor; }
    const std::string& GetCurrency() const { return Currency; }
    const std::string& GetCollectionControl() const { return CollectionControl; }
    const std::string& GetFilterControl() const { return FilterControl; }
    const std::string& GetDateControl() const { return DateControl; }
    const std::string& GetSearchComboControl() const { return SearchComboControl; }
    const std::string& GetSearchEditControl() const { return SearchEditControl; }
    const std::string& GetSearchButtonControl() const { return SearchButtonControl; }
    const std::string& GetTotalControl() const { return TotalControl; }
    void SetFeesFilter(TFeeFilter value) { FeesFilter = value; }
    void SetFeeSearchType(TFeeSearchType value) { FeeSearchType = value; }
    void SetDBCursor(const std::string& text) { DBCursor = text; }
    void SetCurrency(const std::string& text) { Currency = text; }
    void SetCollectionControl(const std::string& text) { CollectionControl = text; }
    void SetFilterControl(const std::string& text) { FilterControl = text; }
    void SetDateControl(const std::string& text) { DateControl = text; }
    void SetSearchComboControl(const std::string& text) { SearchComboControl = text; }
    void SetSearchEditControl(const std::string& text) { SearchEditControl = text; }
    void SetSearchButtonControl(const std::string& text) { SearchButtonControl = text; }
    void SetTotalControl(const std::string& text) { TotalControl = text; }

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    TFeeFilter FeesFilter = ffAll;
    TFeeSearchType FeeSearchType = fstCode;
    std::string DBCursor;
    std::string Currency = "EUR";
    std::string CollectionControl;
    std::string FilterControl;
    std::string DateControl;
    std::string SearchComboControl;
    std::string SearchEditControl;
    std::string SearchButtonControl;
    std::string TotalControl;
};

/// The template fees are made from.
class To3FeeTemplate : public To3CustomTemplate {
public:
    To3FeeTemplate();
    static const TClassInfo& StaticClass();

    bool GetChecked() const { return Checked; }
    void SetChecked(bool flag) { Checked = flag; }

    const TClassInfo& GetInstanceClass() const override;
    /// A fee whose Template is this one.
    To3Object* Clone(To3Object* newParent, To3Object* itemRoot) override;

protected:
    bool Checked = false;
};

/// One fee of a sheet.
class To3Fee : public To3Object {
public:
    To3Fee();
    static const TClassInfo& StaticClass();

    bool GetChecked() const { return Checked; }
    const std::string& GetCode() const { return Code; }
    const std::string& GetDescription() const { return Description; }
    TFeeAmount GetReduction() const { return Reduction; }
    bool GetFixedReduction() const { return FixedReduction; }
    TFeeAmount GetQuantity() const { return Quantity; }
    TFeeAmount GetFeeSchedule() const { return FeeSchedule; }
    TFeeAmount GetAmount() const { return Amount; }
    TFeeAmount GetComputedAmount() const { return ComputedAmount; }
    /// The fee's own read-only flag, apart from the base flag of that name.
    bool GetFeeReadOnly() const { return FeeReadOnly; }
    bool GetCheckEditable() const { return CheckEditable; }
    bool GetAmountEditable() const { return AmountEditable; }
    bool GetInitial() const { return Initial; }
    bool GetReductionSet() const { return ReductionSet; }
    bool GetQuantitySet() const { return QuantitySet; }
    bool GetExcluded() const { return Excluded; }
    To3FeeTemplate* GetTemplate() const;
    /// True when unchecked, or when the amount is the computed one within 0.0001.
    bool GetValidAmount() const;
    /// The quantity factor of values-only files; negative for a fixed reduction.
    TFeeAmount Factor() const;

    void SetChecked(bool flag);
    void SetCode(const std::string& text) { Code = text; }
    void SetDescription(const std::string& text) { Description = text; }
    /// Rounded to four decimal places, ties to even.
    void SetReduction(TFeeAmount value);
    void SetFixedReduction(bool flag);
    void SetQuantity(TFeeAmount value);
    void SetFeeSchedule(TFeeAmount value);
    /// The computed amount replaces the value given.
    void SetAmount(TFeeAmount value);
    void SetFeeReadOnly(bool flag);
    void SetCheckEditable(bool flag);
    void SetAmountEditable(bool flag);
    void SetInitial(bool flag) { Initial = flag; }
    void SetExcluded(bool flag);
    void SetTemplate(To3FeeTemplate* feeTemplate);

    /// Recomputes ComputedAmount and Amount.
    void Recalculate();

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    /// Raises EConvertError for a number attribute that is no number.
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    bool Checked = false;
    std::string Code;
    std::string Description;
    TFeeAmount Reduction = -1;
    bool FixedReduction = false;
    TFeeAmount Quantity = 0;
    TFeeAmount FeeSchedule = 0;
    TFeeAmount Amount = 0;
    TFeeAmount ComputedAmount = 0;
    bool FeeReadOnly = false;
    bool CheckEditable = true;
    bool AmountEditable = false;
    bool Initial = false;
    bool ReductionSet = false;
    bool QuantitySet = false;
    bool Excluded = false;
    TObjectRef Template;
};

/// The fee sheet: a collection of fees with a date, a currency and a total.
class To3Fees : public To3CustomCollection {
public:
    To3Fees();
    static const TClassInfo& StaticClass();

    TDateTime GetDate() const { return Date; }
    const std::string& GetCurrency() const { return Currency; }
    TFeeAmount GetAmountTotal() const { return AmountTotal; }
    bool GetAmountEditable() const { return AmountEditable; }
    bool GetUnChecked() const { return UnChecked; }
    bool GetRefresh() const { return Refresh; }
    bool GetRefreshChanged() const { return RefreshChanged; }
    bool GetFeeAmountUnlocked() const { return FeeAmountUnlocked; }
    /// The sum of the amounts of the checked fees among the direct children.
    TFeeAmount GetRealAmountTotal() const;

    /// 0 means today.
    void SetDate(TDateTime value);
    void SetCurrency(const std::string& text);
    void SetAmountTotal(TFeeAmount value);
    /// Passed on to every fee of the sheet.
    void SetAmountEditable(bool flag);
    /// True unchecks every fee of the sheet.
    void SetUnChecked(bool flag);
    void SetRefresh(bool flag);
    void SetRefreshChanged(bool flag) { RefreshChanged = flag; }
    void SetFeeAmountUnlocked(bool flag) { FeeAmountUnlocked = flag; }

    /// A "fee" element is read by the fee of its code, or by a new one from the first template.
    To3Object* GetObjectForTag(const TXMLTag& element) override;
    To3Object* FindInCurrentItem(std::string_view name, bool withTemplates) override;
    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    TDateTime Date = 0;
    std::string Currency;
    TFeeAmount AmountTotal = 0;
    bool AmountEditable = false;
    bool UnChecked = false;
    bool Refresh = true;
    bool RefreshChanged = false;
    bool FeeAmountUnlocked = false;
};

/// `value` rounded to four decimal places, ties to even.
TFeeAmount RoundFeeReduction(TFeeAmount value);
/// The text of an amount: "." as decimal point, shortest form.
std::string FeeAmountText(TFeeAmount value);

} // namespace eqir
