#pragma once
/// The privilege codes every command checks, with their English names and dictionary keys,
/// and the codes that make a user an administrator of users.

#include <span>
#include <string>
#include <string_view>

namespace eqir {

/// One privilege: its code (the uid of its "eusers" row) and its English name.
struct TPrivilege {
    int Code;
    std::string_view Name;
};

/// Every privilege in code order. A code ending in 0 heads the codes that follow it.
std::span<const TPrivilege> Privileges();

/// The privilege of that code; nullptr when the code is no privilege (command numbers share
/// the range).
const TPrivilege* FindPrivilege(int code);

/// Dictionary key of a privilege's name: "LibConst.Const.Right." + code.
std::string PrivilegeKey(int code);

/// The user-administration privileges, in code order.
std::span<const int> AdminRightCodes();
/// The same as a comma-separated list, for HasAnyRight.
const std::string& AdminRightCodesText();

} // namespace eqir
