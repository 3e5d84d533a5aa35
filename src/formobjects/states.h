#pragma once
/// Designated states: a states object holds lists of states per states type. The list with
/// StatesID 0 (the base list) holds every state of its type and learns how many group lists
/// (StatesID above 0) selected each state. Switzerland and Liechtenstein are one state "CH/LI"
/// in the tree and two elements "CH" and "LI" in files.

#include "formobjects/collection.h"
#include "platform/datetime.h"

namespace eqir {

/// The controls of the states page.
class To3StatesPanel : public To3ControlPanel {
public:
    To3StatesPanel();
    static const TClassInfo& StaticClass();

    const std::string& GetDBCursor() const { return DBCursor; }
    int GetStatesType() const { return StatesType; }
    int GetStatesMaxCount() const { return StatesMaxCount; }
    int GetMinItemsCount() const { return MinItemsCount; }
    bool GetAllStates() const { return AllStates; }
    bool GetDefaultChecked() const { return DefaultChecked; }
    const std::string& GetStatesControl() const { return StatesControl; }
    const std::string& GetSelectedControl() const { return SelectedControl; }
    const std::string& GetFewStatesControl() const { return FewStatesControl; }
    const std::string& GetAllStatesControl() const { return AllStatesControl; }
    const std::string& GetSummaryControl() const { return SummaryControl; }
    const std::string& GetListControl() const { return ListControl; }
    const std::string& GetDistributionControl() const { return DistributionControl; }
    const std::string& GetRelatedCollection() const { return RelatedCollection; }
    void SetDBCursor(const std::string& text) { DBCursor = text; }
    void SetStatesType(int value) { StatesType = value; }
    void SetStatesMaxCount(int value) { StatesMaxCount = value; }
    void SetMinItemsCount(int value) { MinItemsCount = value; }
    void SetAllStates(bool flag) { AllStates = flag; }
    /// Reports "defaultchecked".
    void SetDefaultChecked(bool flag);
    void SetStatesControl(const std::string& text) { StatesControl = text; }
    void SetSelectedControl(const std::string& text) { SelectedControl = text; }
    void SetFewStatesControl(const std::string& text) { FewStatesControl = text; }
    void SetAllStatesControl(const std::string& text) { AllStatesControl = text; }
    void SetSummaryControl(const std::string& text) { SummaryControl = text; }
    void SetListControl(const std::string& text) { ListControl = text; }
    void SetDistributionControl(const std::string& text) { DistributionControl = text; }
    void SetRelatedCollection(const std::string& text) { RelatedCollection = text; }

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string DBCursor;
    int StatesType = 0;
    int StatesMaxCount = 0;
    int MinItemsCount = 0;
    bool AllStates = false;
    bool DefaultChecked = false;
    std::string StatesControl;
    std::string SelectedControl;
    std::string FewStatesControl;
    std::string AllStatesControl;
    std::string SummaryControl;
    std::string ListControl;
    std::string DistributionControl;
    std::string RelatedCollection;
};

/// One state of a list: its code, whether it is checked and how many groups selected it.
class To3State : public To3Object {
public:
    To3State();
    static const TClassInfo& StaticClass();

    const std::string& GetStateCode() const { return StateCode; }
    bool GetChecked() const { return Checked; }
    int GetSelectCount() const { return SelectCount; }
    void SetStateCode(const std::string& text) { StateCode = text; }
    void SetChecked(bool flag) { Checked = flag; }
    void SetSelectCount(int count) { SelectCount = count; }

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string StateCode;
    bool Checked = false;
    int SelectCount = 0;
};

/// The template of the states lists.
class To3StatesTemplate : public To3CustomTemplate {
public:
    To3StatesTemplate();
    static const TClassInfo& StaticClass();
    const TClassInfo& GetInstanceClass() const override;
    To3Object* Clone(To3Object* newParent, To3Object* itemRoot) override;
};

/// A list of states of one states type: the base list (StatesID 0) or a group's selection.
class To3StatesList : public To3Object {
public:
    To3StatesList();
    static const TClassInfo& StaticClass();

    int GetStatesID() const { return StatesID; }
    int GetStatesType() const { return StatesType; }
    bool GetAllStates() const { return AllStates; }
    int GetCheckedCount() const { return CheckedCount; }
    /// Every code once, each preceded by a blank.
    const std::string& GetCodes() const { return Codes; }
    /// A blank, the code and a blank for every checked state.
    const std::string& GetCheckedCodes() const { return CheckedCodes; }
    bool GetIsStatesListEmpty() const { return IsStatesListEmpty; }
    bool GetOverlaps() const { return Overlaps; }
    bool GetDifferentApplicants() const { return DifferentApplicants; }
    bool GetAllStatesChecked() const { return AllStatesChecked; }
    const std::string& GetIsNonExisitingState() const { return IsNonExisitingState; }
    void SetStatesID(int value);
    void SetStatesType(int value);
    void SetAllStates(bool flag);
    void SetIsStatesListEmpty(bool flag);
    void SetOverlaps(bool flag);
    void SetDifferentApplicants(bool flag);
    void SetAllStatesChecked(bool flag);
    void SetIsNonExisitingState(const std::string& text);

    /// Checks or unchecks every state; `previousCodes` are the codes checked before (a base
    /// list counts the groups that selected each state).
    void SetAllChecked(bool value, const std::string& previousCodes);

    To3Object* GetObjectForTag(const TXMLTag& element) override;
    To3Object* Clone(To3Object* newParent, To3Object* itemRoot) override;
    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    int StatesID = 0;
    int StatesType = 0;
    bool AllStates = false;
    int CheckedCount = 0;
    std::string Codes;
    std::string CheckedCodes;
    bool IsStatesListEmpty = false;
    bool Overlaps = false;
    bool DifferentApplicants = false;
    bool AllStatesChecked = false;
    std::string IsNonExisitingState;
};

/// The designated states of a form: the lists and the template they are made from.
class To3States : public To3CustomCollection {
public:
    To3States();
    static const TClassInfo& StaticClass();

    TDateTime GetStatesDate() const { return StatesDate; }
    /// Stores a changed date, notifies (code 5) and reports "states_date".
    void SetStatesDate(TDateTime date);

    To3Object* GetObjectForTag(const TXMLTag& element) override;
    void WriteToStream(TValueWriter& writer) override;
    /// Reads, then sets every base list's SelectCount from the group lists of its type.
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    TDateTime StatesDate = 0;
};

} // namespace eqir
