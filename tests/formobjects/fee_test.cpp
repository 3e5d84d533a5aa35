/*
 * Tests the fee objects of a form: how one fee's amount follows from its schedule, quantity and
 * reduction, how the amount is rounded and checked, which reports the setters send, and how a fee
 * sheet reads and writes its fees as XML in values and full mode. Most tests use AddSheet to build
 * a sheet whose single template clones the fees, then feed it XML through ReadXmlText or inspect
 * what WriteXml produced. The form's load mode is set before reading and decides how much of each
 * fee element the sheet takes. TTestFee records every SetVariable call as "name=value" and can
 * store an amount directly, so tests can see the reports and force an amount that disagrees with
 * the computed one.
 */
#include "formobjects/application.h"
#include "formobjects/fee.h"

#include "foundation/date_texts.h"
#include "multilang/string_value.h"
#include "platform/exception.h"
#include "platform/value_stream.h"
#include "test_objects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace eqir {
namespace {

using test::AddNamed;
using test::ReadXmlText;
using test::WriteXmlText;

/// A fee that records its reports and lets a test store an amount that no setter would.
class TTestFee : public To3Fee {
public:
    // Overrides the report hook so each reported change lands in Log as name=text and goes no
    // further; the tests compare Log with exact lists, so the order and count of reports matter.
    void SetVariable(std::string_view name, const Variant& value) override {
        Log.push_back(std::string(name) + "=" + VariantToText(value));
    }
    // Writes the amount field directly, bypassing the computation, so GetValidAmount can be tested
    // against a stored amount that differs from the computed one.
    void StoreAmount(TFeeAmount value) { Amount = value; }
    std::vector<std::string> Log;
};

class FeeTest : public ::testing::Test {
protected:
    // Registers the form object test classes before each test, so that XML reading can create them
    // by class name.
    void SetUp() override { test::RegisterFormObjectTestClasses(); }

    // Adds a sheet named fees under parent and attaches one template named fee. Fee elements read
    // later are matched to fees cloned from this template; a sheet without a template reads no
    // fees at all.
    To3Fees* AddSheet(To3Object& parent) {
        auto* sheet = AddNamed<To3Fees>(parent, "fees");
        auto templ = std::make_unique<To3FeeTemplate>();
        templ->SetName("fee");
        sheet->Attach(std::move(templ));
        return sheet;
    }

    To3Application app;
};

TEST_F(FeeTest, AmountTable) {
    struct Case {
        const char* Name;
        bool Checked;
        bool Fixed;
        TFeeAmount Schedule, Quantity, Reduction;
        TFeeAmount Amount, Factor;
    };
    // Each row traces the amount rule. Reduction -1 means no reduction: 100 × 2 = 200, factor 2. A
    // relative 0.5 gives 100 × 2 × (1 − 0.5) = 100, factor 2 × 0.5 = 1. A fixed 30 per unit gives
    // 200 − 2 × 30 = 140, factor −60. A fixed 0 acts like no reduction. Unchecked fees have amount
    // 0 but keep their factor.
    const Case cases[] = {
        {"no reduction", true, false, 100, 2, -1, 200, 2},
        {"half", true, false, 100, 2, 0.5L, 100, 1},
        {"unchecked", false, false, 100, 2, -1, 0, 2},
        {"fixed", true, true, 100, 2, 30, 140, -60},
        {"fixed without reduction", true, true, 100, 2, 0, 200, 2},
        {"unchecked fixed", false, true, 100, 2, 30, 0, -60},
    };
    for (const auto& c : cases) {
        To3Fee fee;
        fee.SetChecked(c.Checked);
        fee.SetFixedReduction(c.Fixed);
        fee.SetFeeSchedule(c.Schedule);
        fee.SetQuantity(c.Quantity);
        fee.SetReduction(c.Reduction);
        EXPECT_EQ(fee.GetAmount(), c.Amount) << c.Name;
        EXPECT_EQ(fee.GetComputedAmount(), c.Amount) << c.Name;
        EXPECT_EQ(fee.Factor(), c.Factor) << c.Name;
        // Every computed amount counts as valid, whether checked or not, because the stored and
        // computed amounts agree.
        EXPECT_TRUE(fee.GetValidAmount()) << c.Name;
    }
}

TEST_F(FeeTest, AmountSetterKeepsTheComputedAmount) {
    TTestFee fee;
    fee.SetChecked(true);
    fee.SetFeeSchedule(100);
    fee.SetQuantity(2);
    // Clearing the log drops the reports sent by the setup setters, so only what SetAmount reports
    // is compared.
    fee.Log.clear();
    // The given 999 is discarded: the amount stays at the computed 100 × 2 = 200, and the single
    // report carries that computed value.
    fee.SetAmount(999);
    EXPECT_EQ(fee.GetAmount(), 200);
    EXPECT_EQ(fee.Log, (std::vector<std::string>{"amount=200"}));
}

TEST_F(FeeTest, ReductionIsRoundedToFourPlaces) {
    struct Case {
        TFeeAmount Given;
        TFeeAmount Stored;
    };
    // Reductions are kept to four decimal places: 0.25678 becomes 0.2568, 0.25674 becomes 0.2567,
    // and 0.99996 carries into 1. Whole values and the -1 mark pass unchanged.
    const Case cases[] = {
        {0.25678L, 0.2568L}, {0.25674L, 0.2567L}, {0.5L, 0.5L}, {30, 30}, {-1, -1}, {0.99996L, 1}};
    for (const auto& c : cases) {
        To3Fee fee;
        fee.SetReduction(c.Given);
        EXPECT_EQ(fee.GetReduction(), c.Stored) << static_cast<double>(c.Given);
        // Setting any reduction, even -1, marks the reduction as set.
        EXPECT_TRUE(fee.GetReductionSet());
    }
    // The written reduction attribute shows the rounded value, not the one given.
    TXmlElement element("fee");
    To3Fee fee;
    fee.SetReduction(0.25678L);
    fee.WriteXml(element, true);
    EXPECT_EQ(element.GetAttribute("reduction"), "0.2568");
}

TEST_F(FeeTest, ValidAmountAllowsOneTenThousandth) {
    struct Case {
        bool Checked;
        TFeeAmount Stored;
        bool Valid;
    };
    // A stored amount is valid while it lies within 0.0001 of the computed 200, so 200.00009 and
    // 199.99991 pass while 200.00011 and 199.99989 fail. An unchecked fee is valid whatever it
    // stores, here 999.
    const Case cases[] = {
        {true, 200, true},         {true, 200.00009L, true},  {true, 199.99991L, true},
        {true, 200.00011L, false}, {true, 199.99989L, false}, {false, 999, true},
    };
    for (const auto& c : cases) {
        TTestFee fee;
        fee.SetChecked(c.Checked);
        fee.SetFeeSchedule(100);
        fee.SetQuantity(2);
        fee.StoreAmount(c.Stored);
        EXPECT_EQ(fee.GetValidAmount(), c.Valid)
            << c.Checked << " " << static_cast<double>(c.Stored);
    }
}

TEST_F(FeeTest, SettersReportAndAmountEditableEndsTheNoReductionMark) {
    TTestFee fee;
    fee.SetChecked(true);
    // The repeated SetChecked(true) changes nothing and is not reported. SetInitial and SetCode
    // send no report, so the log holds exactly four entries.
    fee.SetChecked(true);
    fee.SetFeeReadOnly(true);
    fee.SetCheckEditable(false);
    fee.SetExcluded(true);
    fee.SetInitial(true);
    fee.SetCode("X");
    EXPECT_EQ(fee.Log, (std::vector<std::string>{"checked=true", "readonly=true",
                                                 "checkeditable=false", "excluded=true"}));
    EXPECT_FALSE(fee.GetReadOnly()) << "the fee's own flag is apart from the base flag";
    // A fresh fee's reduction is -1; making the amount editable turns it into 0 and reports
    // amounteditable last.
    EXPECT_EQ(fee.GetReduction(), -1);
    fee.SetAmountEditable(true);
    EXPECT_EQ(fee.GetReduction(), 0);
    EXPECT_EQ(fee.Log.back(), "amounteditable=true");
    fee.SetReduction(0.2L);
    fee.SetFixedReduction(true);
    EXPECT_EQ(fee.GetReduction(), 0) << "switching the kind of reduction clears it";
}

// In values mode on an unlocked sheet, a negative factor on a fee not marked fixed is read as a
// fixed reduction. Factor -60 gives reduction 60 with quantity 1, so the amount is 100 − 60 = 40.
TEST_F(FeeTest, ValuesModeFactorMinusSixtyBecomesAFixedReduction) {
    To3Fees* sheet = AddSheet(app);
    ReadXmlText(*sheet,
                "<fees fee-amounts-unlocked=\"true\"><fee code=\"A\" checked=\"true\" "
                "fixedreduction=\"false\" factor=\"-60\" feeschedule=\"100\"/></fees>",
                true);
    ASSERT_EQ(sheet->GetChildCount(), 1);
    auto* fee = static_cast<To3Fee*>(sheet->GetChild(0));
    EXPECT_EQ(fee->GetCode(), "A");
    EXPECT_TRUE(fee->GetFixedReduction());
    EXPECT_EQ(fee->GetReduction(), 60);
    EXPECT_EQ(fee->GetQuantity(), 1);
    EXPECT_EQ(fee->GetAmount(), 40);
}

// A fixed-reduction fee written in values mode and read back in draft mode keeps its quantity 2
// and reduction 30, so the amount is again 200 − 2 × 30 = 140. Rebuilding it from the factor -60
// alone would give 40.
TEST_F(FeeTest, FixedReductionSurvivesAValuesModeRoundTrip) {
    To3Fees* sheet = AddSheet(app);
    auto* fee = static_cast<To3Fee*>(sheet->GetTemplate(0)->Clone(sheet, nullptr));
    fee->SetCode("A");
    fee->SetChecked(true);
    fee->SetFixedReduction(true);
    fee->SetFeeSchedule(100);
    fee->SetReduction(30);
    fee->SetQuantity(2);
    ASSERT_EQ(fee->GetAmount(), 140);
    const std::string xml = WriteXmlText(*sheet, true, "fees");

    To3Application other;
    // Draft mode takes the file's amounts, whereas a locked import keeps its own schedule, as
    // LockedSheetOfAnImport shows.
    other.SetLoadMode(lmDraft);
    To3Fees* back = AddSheet(other);
    ReadXmlText(*back, xml, true);
    ASSERT_EQ(back->GetChildCount(), 1);
    auto* read = static_cast<To3Fee*>(back->GetChild(0));
    EXPECT_TRUE(read->GetFixedReduction());
    EXPECT_EQ(read->GetQuantity(), 2);
    EXPECT_EQ(read->GetReduction(), 30);
    EXPECT_EQ(read->GetAmount(), 140) << "not 40";

    // A file with the factor only still reads by the factor rule.
    To3Application third;
    third.SetLoadMode(lmDraft);
    To3Fees* factorOnly = AddSheet(third);
    ReadXmlText(*factorOnly,
                "<fees><fee code=\"A\" checked=\"true\" fixedreduction=\"true\" factor=\"-60\" "
                "feeschedule=\"100\"/></fees>",
                true);
    // With only the factor given, the factor rule applies: 100 − 60 = 40.
    EXPECT_EQ(static_cast<To3Fee*>(factorOnly->GetChild(0))->GetAmount(), 40);
}

// Full mode (last ReadXmlText argument false) reads every attribute of the sheet and its fee, and
// it accepts the decimal comma in "0,25".
TEST_F(FeeTest, FullModeReadsEveryDetailAndCommaDecimals) {
    app.SetLoadMode(lmNew);
    To3Fees* sheet = AddSheet(app);
    ReadXmlText(*sheet,
                "<fees name=\"fees\" date=\"05.03.2024\" currency=\"CHF\">"
                "<fee name=\"fee\" code=\"B\" checked=\"true\" description=\"Filing fee\" "
                "initial=\"true\" reduction=\"0,25\" readonly=\"true\" checkeditable=\"false\" "
                "amounteditable=\"true\" quantity=\"3\" feeschedule=\"10.5\" amount=\"1\"/>"
                "</fees>",
                false);
    ASSERT_EQ(sheet->GetChildCount(), 1);
    auto* fee = static_cast<To3Fee*>(sheet->GetChild(0));
    EXPECT_EQ(fee->GetDescription(), "Filing fee");
    EXPECT_TRUE(fee->GetInitial());
    EXPECT_EQ(fee->GetReduction(), 0.25L);
    EXPECT_TRUE(fee->GetFeeReadOnly());
    EXPECT_FALSE(fee->GetCheckEditable());
    EXPECT_FALSE(fee->GetAmountEditable()) << "the sheet's own flag, read last, is passed on";
    EXPECT_EQ(fee->GetQuantity(), 3);
    // The amount is recomputed from schedule 10.5, quantity 3 and reduction 0.25 as 10.5 × 3 ×
    // 0.75 = 23.625; the file's amount 1 is ignored.
    EXPECT_EQ(fee->GetAmount(), 10.5L * 3 * 0.75L);
    EXPECT_EQ(DateToDMYText(sheet->GetDate()), "05.03.2024");
    EXPECT_EQ(sheet->GetCurrency(), "CHF");
}

TEST_F(FeeTest, LockedSheetOfAnImportTakesOnlyCodeAndCheckedFromTheFile) {
    struct Case {
        const char* Name;
        TLoadMode Mode;
        const char* Unlocked;
        TFeeAmount Schedule;
    };
    // Only a locked sheet in import mode keeps its own schedule of 7; an unlocked import and a
    // draft take the file's 50. In every mode the fee with code "A" reads the element with code
    // "a", becomes checked, and its amount follows the schedule with quantity 1.
    const Case cases[] = {
        {"import, locked", lmImport, "", 7},
        {"import, unlocked", lmImport, " fee-amounts-unlocked=\"true\"", 50},
        {"draft, locked", lmDraft, "", 50},
    };
    for (const auto& c : cases) {
        To3Application form;
        form.SetLoadMode(c.Mode);
        To3Fees* sheet = AddSheet(form);
        static_cast<To3Object*>(sheet->GetTemplate(0))->SetName("fee");
        // Cloning with the sheet as parent makes the fee the sheet's child before the read, so the
        // element is matched to it by code instead of creating a second fee.
        auto* fee = static_cast<To3Fee*>(sheet->GetTemplate(0)->Clone(sheet, nullptr));
        fee->SetCode("A");
        fee->SetFeeSchedule(7);
        fee->SetQuantity(1);
        ReadXmlText(*sheet,
                    std::string("<fees") + c.Unlocked +
                        "><fee code=\"a\" checked=\"true\" factor=\"1\" feeschedule=\"50\" "
                        "amount=\"999\"/></fees>",
                    true);
        ASSERT_EQ(sheet->GetChildCount(), 1) << c.Name << ": the fee of that code reads it";
        EXPECT_TRUE(fee->GetChecked()) << c.Name;
        EXPECT_EQ(fee->GetFeeSchedule(), c.Schedule) << c.Name;
        EXPECT_EQ(fee->GetAmount(), c.Schedule) << c.Name << ": \"amount\" never wins";
    }
}

TEST_F(FeeTest, SheetTotalDateAndUnlockFlag) {
    To3Fees* sheet = AddSheet(app);
    const TFeeAmount amounts[] = {10, 20, 30};
    const bool checked[] = {true, false, true};
    // Three fees of 10, 20 and 30, with the middle one unchecked at the end, so the real total
    // counts only 10 + 30 = 40.
    for (int i = 0; i < 3; ++i) {
        auto* fee = static_cast<To3Fee*>(sheet->GetTemplate(0)->Clone(sheet, nullptr));
        fee->SetChecked(true);
        fee->SetQuantity(1);
        fee->SetFeeSchedule(amounts[i]);
        fee->SetChecked(checked[i]);
    }
    // The total set here is not what gets reported: both GetRealAmountTotal and the written
    // amounttotal give the sum of the checked fees.
    sheet->SetAmountTotal(1234);
    sheet->SetFeeAmountUnlocked(true);
    EXPECT_EQ(sheet->GetRealAmountTotal(), 40);
    TXmlElement element("fees");
    sheet->WriteXml(element, true);
    EXPECT_EQ(element.GetAttribute("amounttotal"), "40");
    EXPECT_EQ(element.GetAttribute("fee-amounts-unlocked"), "");
    for (const auto& [name, value] : element.Attributes())
        EXPECT_NE(name, "fee-amounts-unlocked") << "read, never written";

    To3Fees* undated = AddSheet(app);
    ReadXmlText(*undated, "<fees/>", true);
    // A sheet read with no date, or with the impossible 31.02.2024, falls back to Date(); setting
    // the date to 0 does the same.
    EXPECT_EQ(undated->GetDate(), Date());
    ReadXmlText(*undated, "<fees date=\"31.02.2024\"/>", true);
    EXPECT_EQ(undated->GetDate(), Date()) << "an invalid date is today as well";
    undated->SetDate(EncodeDate(2024, 1, 2));
    undated->SetDate(0);
    EXPECT_EQ(undated->GetDate(), Date());
}

// The sheet's total of many checked fees, read from a values file as a form gives them: the
// exact decimal sum, where adding the amounts as doubles drifts (a thousand 0.1 make
// 99.9999999999986) and half-cent amounts pile up their binary error.
TEST_F(FeeTest, TheTotalOfManyFeesIsTheExactDecimalSum) {
    const struct {
        const char* Name;
        std::vector<const char*> Amounts; // repeated Times over
        int Times;
        const char* Total;
    } cases[] = {
        {"a thousand tenths", {"0.1"}, 1000, "100"},
        {"half cents at the third decimal", {"1.005", "2.675", "0.125"}, 300, "1141.5"},
        {"one half-cent amount many times", {"2.675"}, 999, "2672.325"},
        {"cents of every kind", {"0.01", "0.07", "19.99", "0.33"}, 2500, "51000"},
    };
    for (const auto& c : cases) {
        To3Application draft;
        draft.SetLoadMode(lmDraft);
        To3Fees* sheet = AddSheet(draft);
        std::string xml = "<fees>";
        int code = 0;
        // Each fee gets a distinct code f0, f1, …, so no element is matched to an earlier fee and
        // the child count equals the number of elements.
        for (int i = 0; i < c.Times; ++i)
            for (const char* amount : c.Amounts)
                xml += "<fee code=\"f" + std::to_string(code++) +
                       "\" checked=\"true\" factor=\"1\" feeschedule=\"" + amount + "\"/>";
        ReadXmlText(*sheet, xml + "</fees>", true);
        ASSERT_EQ(sheet->GetChildCount(), code) << c.Name;
        TXmlElement element("fees");
        sheet->WriteXml(element, true);
        // Expected totals are exact decimal sums written without trailing zeros: 300 × (1.005 +
        // 2.675 + 0.125) = 300 × 3.805 = 1141.5, 999 × 2.675 = 2672.325, and 2500 × 20.4 = 51000.
        EXPECT_EQ(element.GetAttribute("amounttotal"), c.Total) << c.Name;
    }
}

TEST_F(FeeTest, SheetSettersReachEveryFee) {
    To3Fees* sheet = AddSheet(app);
    for (int i = 0; i < 3; ++i) {
        auto* fee = static_cast<To3Fee*>(sheet->GetTemplate(0)->Clone(sheet, nullptr));
        fee->SetChecked(true);
    }
    // Sheet-level setters are passed on to each child fee: every fee becomes amount-editable and,
    // through SetUnChecked(true), unchecked.
    sheet->SetAmountEditable(true);
    sheet->SetUnChecked(true);
    for (int i = 0; i < 3; ++i) {
        auto* fee = static_cast<To3Fee*>(sheet->GetChild(i));
        EXPECT_TRUE(fee->GetAmountEditable());
        EXPECT_FALSE(fee->GetChecked());
    }
    // After SetRefresh(false), the test expects both GetRefresh and GetRefreshChanged to read
    // false.
    sheet->SetRefresh(false);
    EXPECT_FALSE(sheet->GetRefresh());
    EXPECT_FALSE(sheet->GetRefreshChanged());
}

TEST_F(FeeTest, FeeElementsFindTheirFeeByCodeOrComeFromTheFirstTemplate) {
    app.SetLoadMode(lmDraft);
    To3Fees* sheet = AddSheet(app);
    // Element names match regardless of case (FEE and fee), and so do codes. X1 and x1 therefore
    // land on the same fee, and the second element's factor 2 sets the quantity. The unmatched Y
    // becomes a new fee cloned from the first template.
    ReadXmlText(*sheet,
                "<fees><FEE code=\"X1\" checked=\"true\" factor=\"1\" feeschedule=\"5\"/>"
                "<fee code=\"x1\" checked=\"true\" factor=\"2\" feeschedule=\"5\"/>"
                "<fee code=\"Y\" factor=\"1\"/></fees>",
                true);
    ASSERT_EQ(sheet->GetChildCount(), 2);
    auto* x1 = static_cast<To3Fee*>(sheet->GetChild(0));
    EXPECT_EQ(x1->GetTemplate(), sheet->GetTemplate(0));
    EXPECT_EQ(x1->GetQuantity(), 2) << "the second element read the same fee";
    EXPECT_EQ(static_cast<To3Fee*>(sheet->GetChild(1))->GetCode(), "Y");

    To3Fees bare; // no template: the element finds nothing to read it
    ReadXmlText(bare, "<fees><fee code=\"Z\"/></fees>", true);
    EXPECT_EQ(bare.GetChildCount(), 0);
}

// A factor that is not a number propagates EConvertError out of ReadXmlText.
TEST_F(FeeTest, BadNumberRaises) {
    app.SetLoadMode(lmDraft);
    To3Fees* sheet = AddSheet(app);
    EXPECT_THROW(ReadXmlText(*sheet, "<fees><fee code=\"A\" factor=\"1.2.3\"/></fees>", true),
                 EConvertError);
}

TEST_F(FeeTest, FeesPanelNamesItsEnumerations) {
    auto* panel = AddNamed<To3FeesCollection>(app, "panel");
    EXPECT_EQ(panel->GetCurrency(), "EUR");
    // In full mode the filter is given by its ordinal 2 and read as ffSelected, while the search
    // type is given by name; writing gives both back as names.
    ReadXmlText(*panel,
                "<feescollection name=\"panel\" feesfilter=\"2\" feesearchtype=\"fstNone\" "
                "totalcontrol=\"total\" currency=\"USD\"/>",
                false);
    EXPECT_EQ(panel->GetFeesFilter(), ffSelected);
    EXPECT_EQ(panel->GetFeeSearchType(), fstNone);
    EXPECT_EQ(panel->GetTotalControl(), "total");
    TXmlElement element("feescollection");
    panel->WriteXml(element, true);
    EXPECT_EQ(element.GetAttribute("feesfilter"), "ffSelected");
    EXPECT_EQ(element.GetAttribute("feesearchtype"), "fstNone");
    // In values mode (argument true) the panel takes nothing from the file, so neither ffInitial
    // nor currency X is applied.
    ReadXmlText(*panel, "<p feesfilter=\"ffInitial\" currency=\"X\"/>", true);
    EXPECT_EQ(panel->GetFeesFilter(), ffSelected) << "values mode reads nothing";
    ReadXmlText(*panel, "<p name=\"panel\" feesfilter=\"bogus\"/>", false);
    EXPECT_EQ(panel->GetFeesFilter(), ffAll) << "an unknown name gives the first value";
}

} // namespace
} // namespace eqir
