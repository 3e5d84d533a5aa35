// The stream form of the document, panel and fee classes: each is written as the second object
// of an application's tree (after the document template), its own fields after the common ones.

#include "formobjects/application.h"
#include "formobjects/document.h"
#include "formobjects/fee.h"

#include "platform/datetime.h"
#include "platform/value_stream.h"
#include "test_objects.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>

namespace eqir {
namespace {

using test::AddNamed;

/// Reads the fields every object writes first; `name` is its Name.
void ExpectHead(TValueReader& r, const std::string& name) {
    // This is the common head: a "1" string, three booleans (false, true, true), the Name, four
    // empty strings, a false ItemRoot flag and an empty child list. The cases below expect it for
    // each object given only a name.
    EXPECT_EQ(r.ReadString(), "1");
    EXPECT_FALSE(r.ReadBoolean());
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadString(), name);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r.ReadString(), "");
    EXPECT_FALSE(r.ReadBoolean()) << "no ItemRoot";
    r.ReadListBegin();
    r.ReadListEnd();
}

void ExpectStrings(TValueReader& r, const std::vector<std::string>& texts) {
    for (const auto& t : texts)
        EXPECT_EQ(r.ReadString(), t);
}

// Each case gives the class name expected in the stream (Class), a Build step that adds the object
// under the application, and an Expect step that reads the fields after its class name.
struct StreamCase {
    const char* Class;
    std::function<void(To3Application&)> Build;
    std::function<void(TValueReader&)> Expect;
};

class StreamFormTest : public ::testing::TestWithParam<StreamCase> {
protected:
    void SetUp() override { test::RegisterFormObjectTestClasses(); }
};

TEST_P(StreamFormTest, FieldsFollowTheCommonOnesInOrder) {
    const StreamCase& c = GetParam();
    To3Application app;
    app.SetName("app");
    c.Build(app);
    TValueWriter writer;
    app.WriteToStream(writer);
    TValueReader r(writer.Bytes());
    // The application's own head is read loosely: only its version string, its name and its
    // ItemRoot flag are checked.
    EXPECT_EQ(r.ReadString(), "1");
    for (int i = 0; i < 3; ++i)
        r.ReadBoolean();
    EXPECT_EQ(r.ReadString(), "app");
    for (int i = 0; i < 4; ++i)
        r.ReadString();
    EXPECT_FALSE(r.ReadBoolean());
    r.ReadListBegin();
    // Each child is introduced by true, its tree number and its class name; the document template
    // the application holds takes number 1 and the case's object takes 2.
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadInteger(), 1);
    EXPECT_EQ(r.ReadString(), "To3DocumentTemplate");
    ExpectHead(r, "document");
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadInteger(), 2);
    EXPECT_EQ(r.ReadString(), c.Class);
    c.Expect(r);
    r.ReadListEnd();
    EXPECT_EQ(r.ReadInteger(), 3) << "the tree counter after the two objects";
}

// An extended value carries a vaExtended tag and a 10-byte payload, which is copied into the low
// bytes of a zeroed long double.
long double ReadExtended(TValueReader& r) {
    EXPECT_EQ(r.ReadValue(), TValueType::vaExtended);
    const std::string_view bytes = r.ReadRaw(10);
    long double value = 0;
    std::memcpy(&value, bytes.data(), 10);
    return value;
}

const StreamCase Cases[] = {
    {"To3Document",
     [](To3Application& app) {
         auto* d = AddNamed<To3Document>(app, "d");
         d->SetOtherDoc(true);
         d->SetFromPage(2);
         d->SetToPage(4);
         d->SetDocumentCode("PDOC");
         d->SetFileName("x.pdf");
         d->SetSourceFileName("s");
         d->SetDocDetail("det");
         d->SetDocumentName("nm");
     },
     [](TValueReader& r) {
         ExpectHead(r, "d");
         EXPECT_TRUE(r.ReadBoolean());
         // The page fields follow in the order PageCount, ToPage, FromPage, the reverse of the
         // order in which they were set.
         EXPECT_EQ(r.ReadInteger(), 0); // PageCount
         EXPECT_EQ(r.ReadInteger(), 4); // ToPage
         EXPECT_EQ(r.ReadInteger(), 2); // FromPage
         EXPECT_EQ(r.ReadInteger(), 0); // not encrypted: the missing file was looked at
         EXPECT_EQ(r.ReadInteger(), 0);
         // The third string, "pdf", was never set: it is the extension taken from the file name
         // "x.pdf".
         ExpectStrings(r, {"PDOC", "x.pdf", "pdf", "s", "det", "nm"});
     }},
    {"To3Fee",
     [](To3Application& app) {
         auto* f = AddNamed<To3Fee>(app, "f");
         f->SetChecked(true);
         f->SetCode("A");
         f->SetDescription("desc");
         f->SetFixedReduction(true);
         f->SetFeeSchedule(100);
         f->SetReduction(30);
         f->SetQuantity(2);
         f->SetExcluded(true);
     },
     [](TValueReader& r) {
         ExpectHead(r, "f");
         EXPECT_TRUE(r.ReadBoolean());
         ExpectStrings(r, {"A", "desc"});
         EXPECT_TRUE(r.ReadBoolean());
         // Reduction 30, Quantity 2 and FeeSchedule 100 come back in that order, followed by 140,
         // which no setter supplied; it equals (100 − 30) × 2.
         EXPECT_EQ(ReadExtended(r), 30);
         EXPECT_EQ(ReadExtended(r), 2);
         EXPECT_EQ(ReadExtended(r), 100);
         EXPECT_EQ(ReadExtended(r), 140);
         EXPECT_FALSE(r.ReadBoolean()); // ReadOnly
         EXPECT_TRUE(r.ReadBoolean());  // CheckEditable
         EXPECT_FALSE(r.ReadBoolean()); // AmountEditable
         EXPECT_FALSE(r.ReadBoolean()); // Initial
         EXPECT_TRUE(r.ReadBoolean());  // Excluded
     }},
    {"To3Fees",
     [](To3Application& app) {
         auto* s = AddNamed<To3Fees>(app, "fees");
         s->SetDate(EncodeDate(2024, 3, 5));
         s->SetCurrency("EUR");
         s->SetAmountEditable(true);
     },
     [](TValueReader& r) {
         // To3Fees writes its template list, empty here, before the common head, unlike the plain
         // objects.
         r.ReadListBegin(); // no templates
         r.ReadListEnd();
         ExpectHead(r, "fees");
         // The date is a vaDate tag followed by the 8 bytes of the double that EncodeDate
         // produced, and it is compared exactly.
         EXPECT_EQ(r.ReadValue(), TValueType::vaDate);
         double date = 0;
         const std::string_view bytes = r.ReadRaw(8);
         std::memcpy(&date, bytes.data(), 8);
         EXPECT_EQ(date, EncodeDate(2024, 3, 5));
         EXPECT_EQ(r.ReadString(), "EUR");
         // The amount was never set, so it is written as an extended zero.
         EXPECT_EQ(ReadExtended(r), 0);
         EXPECT_TRUE(r.ReadBoolean());
         EXPECT_TRUE(r.ReadBoolean()); // Refresh
     }},
    {"To3FeesCollection",
     [](To3Application& app) {
         auto* p = AddNamed<To3FeesCollection>(app, "p");
         p->SetTotalControl("total");
         p->SetFeesFilter(ffInitial);
     },
     [](TValueReader& r) {
         ExpectHead(r, "p");
         // There are eleven strings: TotalControl is the seventh, the filter is written by its
         // enumerator name, and Build did not set "fstCode" or "EUR".
         ExpectStrings(r, {"", "", "", "", "", "", "total", "ffInitial", "fstCode", "", "EUR"});
     }},
    {"To3DocumentCollectionPatXML",
     [](To3Application& app) {
         auto* p = AddNamed<To3DocumentCollectionPatXML>(app, "p");
         p->SetMultiple(true);
         p->SetGroupIndex(3);
         p->SetDocumentCode("C");
         p->SetDisableCodesList(TStringList("A\nB"));
         p->SetDrawingsDetailControl("dr");
     },
     [](TValueReader& r) {
         ExpectHead(r, "p");
         EXPECT_TRUE(r.ReadBoolean());
         EXPECT_EQ(r.ReadInteger(), 3);
         // The two-line disable list is written as one string, with each line followed by "|",
         // giving "A|B|".
         ExpectStrings(r, {"C", "", "", "", "", "", "A|B|", "", "", "", "", "", "dr"});
     }},
    {"To3DocumentPreviewButton",
     [](To3Application& app) {
         AddNamed<To3DocumentPreviewButton>(app, "b")->SetFromPageControl("fp");
     },
     [](TValueReader& r) {
         ExpectHead(r, "b");
         EXPECT_EQ(r.ReadString(), "fp");
     }},
    {"To3FileEntity",
     [](To3Application& app) {
         auto* e = AddNamed<To3FileEntity>(app, "e");
         e->SetFileName("f.pdf");
         e->SetDocumentName("dn");
     },
     [](TValueReader& r) {
         ExpectHead(r, "e");
         ExpectStrings(r, {"f.pdf", "dn", ""});
         EXPECT_EQ(r.ReadInteger(), 0);
         EXPECT_FALSE(r.ReadBoolean()) << "no Item";
     }},
    {"To3DocumentCollection",
     [](To3Application& app) {
         AddNamed<To3DocumentCollection>(app, "c")->SetShowOriginalFileName(true);
     },
     [](TValueReader& r) {
         // Like To3Fees, the collection writes its template list first, and with no templates that
         // list is empty.
         r.ReadListBegin();
         r.ReadListEnd();
         ExpectHead(r, "c");
         EXPECT_TRUE(r.ReadBoolean());
     }},
    {"To3DocumentPanel",
     [](To3Application& app) {
         auto* p = AddNamed<To3DocumentPanel>(app, "p");
         p->SetFileCheckControl("fc");
         p->SetRenameFileName("rn");
         p->SetMultiple(true);
     },
     [](TValueReader& r) {
         ExpectHead(r, "p");
         // FileCheckControl is the first of six strings and RenameFileName the sixth; Multiple
         // follows them.
         ExpectStrings(r, {"fc", "", "", "", "", "rn"});
         EXPECT_TRUE(r.ReadBoolean());
     }},
};

// Each instantiated test is named after its case's class.
INSTANTIATE_TEST_SUITE_P(Classes, StreamFormTest, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.Class); });

TEST(StreamFormItems, FileEntityRefersToItsTemplateAndComboItemsFollowTheirPanel) {
    test::RegisterFormObjectTestClasses();
    To3Application app;
    auto* collection = AddNamed<To3DocumentCollection>(app, "c");
    auto owned = std::make_unique<To3FileCollectionItem>();
    owned->SetName("annex");
    // Attach receives ownership of the item, and the pointer it returns is cast back to reach the
    // item.
    auto* annex = static_cast<To3FileCollectionItem*>(collection->Attach(std::move(owned)));
    auto* combo = AddNamed<To3DocumentCollectionCombo>(*annex, "combo");
    auto item = std::make_unique<To3DocumentCollectionComboItem>();
    item->DocumentCode = "A";
    item->DocumentName = "Alpha";
    item->OtherDoc = true;
    combo->AddComboItem(std::move(item));
    auto* entity = AddNamed<To3FileEntity>(*collection, "annex_entity");
    ASSERT_EQ(entity->GetItem(), annex) << "linked when it joins the collection";

    TValueWriter writer;
    app.WriteToStream(writer);
    TValueReader r(writer.Bytes());
    for (int i = 0; i < 10; ++i)
        r.SkipValue(); // the application's common fields and ItemRoot
    r.ReadListBegin();
    r.SkipValue(); // the document template: true, 1, class name, fields
    r.SkipValue();
    r.SkipValue();
    ExpectHead(r, "document");
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadInteger(), 2);
    EXPECT_EQ(r.ReadString(), "To3DocumentCollection");
    // The collection's template list opens before its head; the annex template inside it takes
    // number 3 and is written in full.
    r.ReadListBegin();
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadInteger(), 3);
    EXPECT_EQ(r.ReadString(), "To3FileCollectionItem");
    // the template's common fields with its one child, the combo panel
    EXPECT_EQ(r.ReadString(), "1");
    for (int i = 0; i < 3; ++i)
        r.ReadBoolean();
    EXPECT_EQ(r.ReadString(), "annex");
    for (int i = 0; i < 4; ++i)
        r.ReadString();
    EXPECT_FALSE(r.ReadBoolean()) << "no ItemRoot";
    r.ReadListBegin();
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadInteger(), 4);
    EXPECT_EQ(r.ReadString(), "To3DocumentCollectionCombo");
    // The combo panel, number 4, is a child of the template; its head is followed by false, 0, ten
    // strings and then its list of combo items.
    ExpectHead(r, "combo");
    EXPECT_FALSE(r.ReadBoolean());
    EXPECT_EQ(r.ReadInteger(), 0);
    for (int i = 0; i < 10; ++i)
        r.ReadString();
    r.ReadListBegin();
    // The single combo item writes DocumentCode, an empty string, DocumentName, two booleans and
    // two empty strings.
    ExpectStrings(r, {"A", "", "Alpha"});
    EXPECT_FALSE(r.ReadBoolean());
    EXPECT_TRUE(r.ReadBoolean());
    ExpectStrings(r, {"", ""});
    r.ReadListEnd();
    r.ReadListEnd();              // the template's children
    EXPECT_TRUE(r.ReadBoolean()); // Multiple
    ExpectStrings(r, {"", "", "", "", "", "", ""});
    r.ReadListEnd(); // templates
    // Only now does the collection's own head follow, with the entity as its child numbered 5.
    EXPECT_EQ(r.ReadString(), "1");
    for (int i = 0; i < 3; ++i)
        r.ReadBoolean();
    EXPECT_EQ(r.ReadString(), "c");
    for (int i = 0; i < 4; ++i)
        r.ReadString();
    EXPECT_FALSE(r.ReadBoolean());
    r.ReadListBegin();
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadInteger(), 5);
    EXPECT_EQ(r.ReadString(), "To3FileEntity");
    EXPECT_EQ(r.ReadString(), "1");
    for (int i = 0; i < 3; ++i)
        r.ReadBoolean();
    EXPECT_EQ(r.ReadString(), "annex_entity");
    for (int i = 0; i < 4; ++i)
        r.ReadString();
    EXPECT_FALSE(r.ReadBoolean()) << "no ItemRoot";
    r.ReadListBegin();
    r.ReadListEnd();
    ExpectStrings(r, {"", "", ""});
    EXPECT_EQ(r.ReadInteger(), 0);
    // Unlike the lone FileEntity case, the item flag is true, and it is followed by the template's
    // tree number instead of the template's fields.
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadInteger(), 3) << "Item refers to the template by its number";
    r.ReadListEnd();
    EXPECT_FALSE(r.ReadBoolean()); // ShowOriginalFileName
    r.ReadListEnd();
    // Five objects were numbered, so the application's counter ends at 6.
    EXPECT_EQ(r.ReadInteger(), 6);
}

} // namespace
} // namespace eqir
