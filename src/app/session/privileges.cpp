/*
 * Keeps the fixed table of privileges and the list of user-administration codes, and answers
 * lookups over them. FindPrivilege binary-searches the table, so its entries must stay in
 * ascending code order. The admin codes are also served as one comma-separated text, built on the
 * first call and kept.
 */
#include "app/session/privileges.h"

#include <algorithm>
#include <array>

namespace eqir {

namespace {

// The size 65 must equal the entry count: a surplus slot would hold code 0 at the end and break
// the ascending order that FindPrivilege's lower_bound needs.
constexpr std::array<TPrivilege, 65> PrivilegeTable = {{
    {20000, "User Management"},
    {20010, "Group"},
    {20011, "Create Group"},
    {20012, "Rename Group"},
    {20013, "Delete Group"},
    {20015, "Edit Group"},
    {20020, "User"},
    {20021, "Create User"},
    {20022, "Rename User"},
    {20023, "Delete User"},
    {20025, "Edit user"},
    {20030, "Profile"},
    {20031, "Create Profile"},
    {20032, "Rename Profile"},
    {20033, "Edit Profile"},
    {20034, "Delete Profile"},
    {20040, "Modifying Mapping"},
    {20100, "Folder/Data Management"},
    {20110, "File Manager"},
    {20111, "Create Folder"},
    {20112, "Rename Folder"},
    {20113, "Delete Folder"},
    {20114, "Move to folder"},
    {20115, "Empty Trash"},
    {20116, "Change Global File Manager Settings"},
    {20117, "Change Personal File Manager Settings"},
    {20118, "See Other Users' Folders"},
    {20120, "Export/Import"},
    {20121, "Export XML (GUI)"},
    {20122, "Import XML (GUI)"},
    {20123, "Export Address Book"},
    {20124, "Import Address Book"},
    {20133, "Edit Maintenance Fees"},
    {20140, "Live Update/Start Application"},
    {20142, "Use Live Update - Download"},
    {20143, "Use Live Update - Apply"},
    {20200, "Address Book Management"},
    {20201, "Create Contact"},
    {20202, "Edit Contact"},
    {20203, "Delete Contact"},
    {20300, "Application Workflow"},
    {20310, "Draft"},
    {20311, "Create Draft"},
    {20312, "Edit Draft"},
    {20313, "Delete Draft"},
    {20314, "View Draft"},
    {20315, "Move Draft To \"Ready to Sign\""},
    {20320, "Application"},
    {20321, "Move Application Back From \"Ready to Sign\" To \"Draft\""},
    {20322, "View Application in \"Ready to Sign\" State"},
    {20323, "Delete Application in \"Ready to Sign\" State"},
    {20324, "Sign Application"},
    {20325, "Remove Signature/Signatures"},
    {20326, "Move Application From \"Ready to Sign\" To \"Ready to Send\""},
    {20327, "Move Application Back From \"Ready to Send\" To \"Ready to Sign\""},
    {20328, "View Application in \"Ready to Send\" State"},
    {20329, "Delete Application in \"Ready to Send\" State"},
    {20330, "Send Application"},
    {20331, "View Application in \"Sent\" State"},
    {20332, "Delete Application in \"Sent\" State"},
    {20340, "Template"},
    {20341, "Create template"},
    {20342, "Edit template"},
    {20343, "Delete template"},
    {20344, "Copy template"},
}};

// Each of these codes is a table entry, listed in ascending order; AdminRightCodesText joins them
// in this order.
constexpr std::array<int, 13> AdminCodes = {20011, 20012, 20013, 20015, 20021, 20022, 20023,
                                            20025, 20031, 20032, 20033, 20034, 20040};

} // namespace

std::span<const TPrivilege> Privileges() {
    return PrivilegeTable;
}

const TPrivilege* FindPrivilege(int code) {
    const auto it = std::lower_bound(PrivilegeTable.begin(), PrivilegeTable.end(), code,
                                     [](const TPrivilege& p, int c) { return p.Code < c; });
    // lower_bound stops at the first entry whose code is not below `code`, so a gap also needs the
    // equality test: 20014 lands on 20015 and yields nullptr, and 30000 reaches the end.
    return it != PrivilegeTable.end() && it->Code == code ? &*it : nullptr;
}

std::string PrivilegeKey(int code) {
    // For example, 20011 gives "LibConst.Const.Right.20011"; the code need not be in the table.
    return "LibConst.Const.Right." + std::to_string(code);
}

std::span<const int> AdminRightCodes() {
    return AdminCodes;
}

const std::string& AdminRightCodesText() {
    // A function-local static is initialised once, safely across threads, so every caller gets the
    // same string, "20011,20012,...,20040".
    static const std::string text = [] {
        std::string t;
        for (const int code : AdminCodes) {
            // A comma goes before every code but the first, so there is no trailing comma.
            if (!t.empty())
                t += ',';
            t += std::to_string(code);
        }
        return t;
    }();
    return text;
}

} // namespace eqir
