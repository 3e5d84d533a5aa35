#pragma once
/// The administration window "FormAdmin": the navigation bar over the five frames, search,
/// Save All, Revert All, Refresh, the status bar and the close question. The window keeps no
/// state: the current frame and the flags live in the session's administration.

#include "server/session/server_form.h"

#include <array>
#include <cstdint>
#include <utility>

namespace eqir {

class TAdmin;
class TBaseUserDataList;
class TServerUser;

/// One frame of the window, in navigation order.
struct TAdminFrame {
    const char* CaptionKey;
    const char* Caption;
    const char* Template;
    const char* Name;
    const char* PanelSuffix;
};

inline constexpr std::array<TAdminFrame, 5> AdminFrames = {{
    {"FormAdmin.nvbMain.Users", "Users", "FrmUser", "FrameUsers", "Users"},
    {"FormAdmin.nvbMain.Groups", "Groups", "FrmGroups", "FrameGroups", "Groups"},
    {"FormAdmin.nvbMain.Profiles", "Profiles", "FrmProfiles", "FrameProfiles", "Profiles"},
    {"FormAdmin.nvbMain.Mapping", "Mapping", "FrmMapping", "FrameMapping", "Mapping"},
    {"FormAdmin.nvbMain.Folders", "Folders", "FrmFolders", "FrameFolders", "Folders"},
}};

/// The grids of the five frames as the frames make them: list name and grid control. The
/// client sets each up ("DLS_<list>_OnInitGrid") once the frame's "_Init" bound it.
inline constexpr std::array<std::pair<const char*, const char*>, 10> AdminGrids = {{
    {"GroupsForUserDataList", "sdgUsersContainedInGroups"},
    {"UsersDataList", "sgdUsers"},
    {"SummaryForUserDataList", "sgdUsersSummary"},
    {"GroupsUsersForGroupDataList", "sdgGroupsUsersContainedInGroup"},
    {"GroupsDataList", "sgdGroups"},
    {"SummaryForGroupDataList", "sgdGroupsSummary"},
    {"ProfilesDataList", "sgdProfiles"},
    {"MappingDataList", "sgdGroupsMapping"},
    {"SummaryForMappingDataList", "sgdMappingSummary"},
    {"FolderGroupsDataList", "sgdGroupsFolders"},
}};

/// The list of frame `index` (null outside 0..4 or before the frame made it).
TBaseUserDataList* FrameList(TAdmin& admin, std::int32_t index);

class TFormAdmin : public TServerForm {
public:
    TFormAdmin();

    /// Posts the pending edits of the profiles, groups and users lists, then shows frame
    /// `index`; a refused post ends the event before anything is shown.
    static void ShowFrame(TServerUser& session, TAdmin& admin, std::int32_t index);
    /// The window's texts in the session's language, sent where the window shows them.
    static void TranslateTexts(TServerUser& session);
};

} // namespace eqir
