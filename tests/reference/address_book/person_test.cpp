/*
 * Tests TPerson's display name, its copy and clear rules, its role list, and the parsing of
 * registration-number masks. Roles is one string holding a CRLF-ended line per role, with items
 * separated by "<|>". SetRoleItem, GetRoleItem, AddRole, DeleteRole and RoleCount address that
 * text by row and column.
 */
#include "reference/address_book/person.h"

#include "reference/address_book/role_data_list.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir {
namespace {

// Only the name fields and the kind are set; every other field keeps TPerson's defaults.
TPerson Person(int kind, const std::string& first, const std::string& last,
               const std::string& national = "") {
    TPerson p;
    p.NameType = kind;
    p.FirstName = first;
    p.LastName = last;
    p.NationalLastName = national;
    return p;
}

// Kind 1 shows only the trimmed last name, ignoring the first and national names. Kind 2 joins
// first and last names with a blank, but uses no blank for "jp" in any case or when the first name
// is empty or blank. A trimmed national last name is added after " - " only when a name comes
// before it.
TEST(PersonTest, DisplayNameByKindLanguageAndNationalName) {
    struct Case {
        const char* Shows;
        TPerson Contact;
        const char* Language;
        const char* Expected;
    };
    const Case cases[] = {
        {"legal: the trimmed company name only", Person(1, "Ann", "  Acme Ltd ", "Boss"), "en",
         "Acme Ltd"},
        {"natural: first, blank, last", Person(2, "Ann", "Smith"), "en", "Ann Smith"},
        {"jp: no blank between the names", Person(2, "Taro", "Yamada"), "jp", "TaroYamada"},
        {"jp in capitals is jp too", Person(2, "Taro", "Yamada"), "JP", "TaroYamada"},
        {"empty first name: no blank", Person(2, "", "Smith"), "en", "Smith"},
        {"blank first name: no blank", Person(2, "  ", "Smith"), "en", "Smith"},
        {"national last name after a dash", Person(2, "Ann", "Smith", " Acme "), "en",
         "Ann Smith - Acme"},
        {"national name alone is not shown", Person(2, "", "", "Acme"), "en", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Contact.DisplayName(c.Language), c.Expected) << c.Shows;
}

// Assign copies Id, Roles and NationalData, and sets NationalDataEdit from the source's
// NationalData rather than its NationalDataEdit. Clear sets Id and NameType to ClearedContact and
// empties the names and roles, but keeps NationalData.
TEST(PersonTest, ClearAndAssignKeepTheNationalDataAsThePartSays) {
    TPerson source = Person(2, "Ann", "Smith");
    source.Id = 7;
    source.Roles = "1<|>1<|>0.0\r\n";
    source.NationalData = "<controls/>";
    source.NationalDataEdit = "edited";
    TPerson copy;
    copy.Assign(source);
    EXPECT_EQ(copy.Id, 7);
    EXPECT_EQ(copy.Roles, source.Roles);
    EXPECT_EQ(copy.NationalData, "<controls/>");
    EXPECT_EQ(copy.NationalDataEdit, "<controls/>");
    copy.Clear();
    EXPECT_EQ(copy.Id, ClearedContact);
    EXPECT_EQ(copy.NameType, ClearedContact);
    EXPECT_EQ(copy.FirstName, "");
    EXPECT_EQ(copy.Roles, "");
    EXPECT_EQ(copy.NationalData, "<controls/>");
}

// SetRoleItem pads a short line with empty items up to the column. For example, "1" with column 2
// gives "1<|><|>R". A missing row or a negative index leaves the text unchanged.
TEST(PersonTest, RoleItemsByLineAndColumn) {
    struct Case {
        const char* Shows;
        const char* Roles;
        int Row, Column;
        const char* Value;
        const char* After;
    };
    const Case cases[] = {
        {"replaces an item", "1<|>2<|>A\r\n3<|>4<|>B\r\n", 1, 2, "C", "1<|>2<|>A\r\n3<|>4<|>C\r\n"},
        {"a short line grows to the column", "1\r\n", 0, 2, "R", "1<|><|>R\r\n"},
        {"a longer line keeps its items", "1<|>2<|>3<|>4\r\n", 0, 0, "9", "9<|>2<|>3<|>4\r\n"},
        {"a missing row changes nothing", "1<|>2<|>A\r\n", 1, 0, "9", "1<|>2<|>A\r\n"},
        {"a negative row changes nothing", "1<|>2<|>A\r\n", -1, 0, "9", "1<|>2<|>A\r\n"},
        {"a negative column changes nothing", "1<|>2<|>A\r\n", 0, -1, "9", "1<|>2<|>A\r\n"},
    };
    for (const Case& c : cases) {
        TPerson p;
        p.Roles = c.Roles;
        SetRoleItem(p, c.Row, c.Column, c.Value);
        EXPECT_EQ(p.Roles, c.After) << c.Shows;
    }
    TPerson p;
    p.Roles = "1<|>2\r\n";
    EXPECT_EQ(GetRoleItem(p, 0, 1), "2");
    EXPECT_EQ(GetRoleItem(p, 0, 2), "");
    EXPECT_EQ(GetRoleItem(p, 1, 0), "");
    // AddRole appends the line "1<|>1<|>0.0". DeleteRole on row 5, which does not exist, does
    // nothing.
    AddRole(p);
    EXPECT_EQ(p.Roles, "1<|>2\r\n1<|>1<|>0.0\r\n");
    EXPECT_EQ(RoleCount(p), 2);
    DeleteRole(p, 0);
    DeleteRole(p, 5);
    EXPECT_EQ(p.Roles, "1<|>1<|>0.0\r\n");
}

// A mask reads "name,length,decimals". The name matches its mode in any case, and an empty or
// unknown name gives mode 14. Empty fields give empty strings, and fields after the third are
// ignored: "rnmESPBC,1,2,9" gives mode 5, length "1" and decimals "2", and "x,,3" gives mode 14,
// no length and decimals "3".
TEST(PersonTest, RegistrationNumberMasks) {
    struct Case {
        const char* Mask;
        int Mode;
        const char* Length;
        const char* Decimals;
    };
    const Case cases[] = {
        {"rnmUKAN,8", 6, "8", ""},       {"", 14, "", ""},         {"rnmcds,10,2", 1, "10", "2"},
        {"x,,3", 14, "", "3"},           {"rnmNone", 0, "", ""},   {"RNMSEAN,5", 7, "5", ""},
        {"rnmESPBC,1,2,9", 5, "1", "2"}, {"rnmSEANX", 14, "", ""},
    };
    for (const Case& c : cases) {
        const TRoleMask m = ParseRoleMask(c.Mask);
        EXPECT_EQ(m.Mode, c.Mode) << c.Mask;
        EXPECT_EQ(m.Length, c.Length) << c.Mask;
        EXPECT_EQ(m.Decimals, c.Decimals) << c.Mask;
    }
}

} // namespace
} // namespace eqir
