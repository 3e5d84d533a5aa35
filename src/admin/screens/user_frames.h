#pragma once
/// The Users and Groups frames of the administration window and the add-members dialog they
/// open.

#include "server/session/server_form.h"

namespace eqir {

/// "FrameUsers": persons, their groups and the summary of what those groups grant.
class TFrameUsers : public TServerForm {
public:
    TFrameUsers();
};

/// "FrameGroups": groups, their members and the summary of what they grant.
class TFrameGroups : public TServerForm {
public:
    TFrameGroups();
};

/// "FormAddObjectDialog": the persons or groups that may be added, ticked by the user.
class TFormAddObjectDialog : public TServerForm {
public:
    TFormAddObjectDialog();
};

/// The password fields show this instead of a stored password.
inline constexpr const char* PasswordPlaceholder = "*******";

} // namespace eqir
