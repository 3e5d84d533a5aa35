#pragma once
/// The item lists of the role editors of one session and whether a combo-box editor changed
/// since its edit began.

#include "platform/string_list.h"

namespace eqir {

class TConstNames {
public:
    /// Route names, each carrying its route code (int).
    TStringList RouteItems;
    /// Role names of one route, each carrying its role code (int).
    TStringList RoleItems;
    bool EditorChanged = false;
};

} // namespace eqir
