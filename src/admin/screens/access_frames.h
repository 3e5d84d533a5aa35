#pragma once
/// The Profiles, Mapping and Folders frames of the administration window: the privileges of
/// a profile, the profiles of a group and the folders of a group.

#include "server/session/server_form.h"

namespace eqir {

/// "FrameProfiles": profiles and the privilege tree of the selected one.
class TFrameProfiles : public TServerForm {
public:
    TFrameProfiles();
};

/// "FrameMapping": groups and the profiles ticked for the selected one.
class TFrameMapping : public TServerForm {
public:
    TFrameMapping();
};

/// "FrameFolders": groups, the folder tree ticked for the selected one and what it sees.
class TFrameFolders : public TServerForm {
public:
    TFrameFolders();
};

/// System colours of the privilege tree: window background (enabled), button face.
inline constexpr int WindowColor = -16777211;
inline constexpr int ButtonFaceColor = -16777201;

} // namespace eqir
