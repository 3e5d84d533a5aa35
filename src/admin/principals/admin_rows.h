#pragma once
/// The fixed rows of the user table that the administration relies on, the kinds of row and,
/// per kind, the privileges that guard editing, renaming, creating and deleting it.

#include "app/grid/folder_tree.h"
#include "app/session/user.h"

#include <cstdint>
#include <string_view>

namespace eqir {

/// Row 0 holds the user-management and folder-manager switches.
inline constexpr std::int32_t SettingsRowId = 0;
/// Row 10 is updated onto itself by the administration that may change data.
inline constexpr std::int32_t AdminLockRow = 10;
/// The administrators' profile; its user-management privileges never change.
inline constexpr std::int32_t AdministratorProfileId = 50011;
/// The user-management privileges, 20000 to 20040.
inline constexpr std::int32_t FirstUserManagementRight = 20000;
inline constexpr std::int32_t LastUserManagementRight = 20040;
/// Never shown in the privilege tree or a summary.
inline constexpr std::int32_t HiddenPrivilegeId = 20118;
/// The owner whose folders every group may see.
inline constexpr std::int32_t SharedFolderOwnerId = 50015;

/// Kinds of row ("utype").
inline constexpr std::int32_t KindPerson = 4;
inline constexpr std::int32_t KindGroup = 20;
inline constexpr std::int32_t KindProfile = 21;
inline constexpr std::int32_t KindPrivilege = 22;
inline constexpr std::int32_t KindFolder = 6;

/// The privileges of one kind of row and the refresh event of the frame that shows it; a
/// kind without them has 0 and an empty event.
struct TKindRights {
    std::int32_t Edit = 0;
    std::int32_t Rename = 0;
    std::int32_t Create = 0;
    std::int32_t Delete = 0;
    std::string_view RefreshEvent;
};

/// Persons 20025/20022/20021/20023, groups 20015/20012/20011/20013, profiles
/// 20033/20032/20031/20034; nothing for other kinds.
constexpr TKindRights KindRights(std::int32_t kind) {
    switch (kind) {
    case KindPerson:
        return {20025, 20022, 20021, 20023, "FrameUsers_RefreshData"};
    case KindGroup:
        return {20015, 20012, 20011, 20013, "FrameGroups_RefreshData"};
    case KindProfile:
        return {20033, 20032, 20031, 20034, "FrameProfiles_RefreshData"};
    default:
        return {};
    }
}

} // namespace eqir
