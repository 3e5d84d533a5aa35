/*
 * Checks the built-in privilege table: its size and code order, lookup of a code's name, the
 * administration subset and its text form. It also checks that the test database's UTYPE 22 seed
 * rows hold the same codes and names in the same order.
 */
#include "app/session/privileges.h"

#include "data/local_query.h"
#include "support/database/test_database.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace eqir {
namespace {

TEST(Privileges, CodesAreUniqueAscendingAndEachHeadingPrecedesItsCodes) {
    const auto all = Privileges();
    // The exact count, so adding or removing a privilege must change this number and the end codes
    // below.
    ASSERT_EQ(all.size(), 65u);
    // A strictly increasing sequence also means no code appears twice.
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_LT(all[i - 1].Code, all[i].Code) << all[i].Code;
    EXPECT_EQ(all.front().Code, 20000);
    EXPECT_EQ(all.back().Code, 20344);
}

TEST(Privileges, LookUpByCodeGivesTheExactNameOrNothing) {
    struct Case {
        int code;
        const char* name; // nullptr: no privilege
    };
    const Case cases[] = {
        {20000, "User Management"},
        {20025, "Edit user"},
        {20118, "See Other Users' Folders"},
        {20315, "Move Draft To \"Ready to Sign\""},
        {20321, "Move Application Back From \"Ready to Sign\" To \"Draft\""},
        {20344, "Copy template"},
        {19999, nullptr},
        {20014, nullptr}, // a gap inside a heading
        {20345, nullptr},
        {20391, nullptr}, // a command number, not a privilege
    };
    for (const auto& c : cases) {
        // A code between or outside the listed ones gives a null pointer, never a neighbouring
        // entry.
        const TPrivilege* p = FindPrivilege(c.code);
        if (c.name == nullptr) {
            EXPECT_EQ(p, nullptr) << c.code;
        } else {
            // ASSERT ends the test here, so a missing entry is never dereferenced on the next
            // line.
            ASSERT_NE(p, nullptr) << c.code;
            EXPECT_EQ(p->Name, c.name);
        }
    }
    EXPECT_EQ(PrivilegeKey(20011), "LibConst.Const.Right.20011");
}

TEST(Privileges, AdministrationSetIsTheUserGroupProfileAndMappingCodes) {
    const std::vector<int> expected = {20011, 20012, 20013, 20015, 20021, 20022, 20023,
                                       20025, 20031, 20032, 20033, 20034, 20040};
    EXPECT_EQ(std::vector<int>(AdminRightCodes().begin(), AdminRightCodes().end()), expected);
    // The same codes in the same order, joined by commas without blanks.
    EXPECT_EQ(AdminRightCodesText(),
              "20011,20012,20013,20015,20021,20022,20023,20025,20031,20032,20033,20034,20040");
    for (const int code : expected)
        EXPECT_NE(FindPrivilege(code), nullptr) << code;
}

TEST(Privileges, SeedRowsOfTheDatabaseEqualTheTableByteForByte) {
    test::TempDir dir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    auto q = db->NewQuery();
    q->SetSQL("SELECT UID, UNAME FROM EUSERS WHERE UTYPE = 22 ORDER BY UID");
    q->Open();
    std::vector<std::pair<int, std::string>> rows;
    for (; !q->Eof(); q->Next())
        rows.emplace_back(q->FieldByName("UID").AsInteger(), q->FieldByName("UNAME").AsString());
    std::vector<std::pair<int, std::string>> table;
    for (const auto& p : Privileges())
        table.emplace_back(p.Code, std::string(p.Name));
    // Whole-vector equality needs equal order too; the query sorts by UID, which matches the
    // ascending codes checked above.
    EXPECT_EQ(rows, table);
}

} // namespace
} // namespace eqir
