#pragma once
/// The code-table viewer screen "FMFrmMnt" (template "FMMnt"): the tree of tables, the row grid
/// and the read-only detail panel at a maintenance date the user may change.

#include "server/session/server_form.h"

namespace eqir {

class TServerUser;

class TFormMntEdit : public TServerForm {
public:
    TFormMntEdit();

    static void OnCreate(TServerUser& session);
    static void OnDestroy(TServerUser& session);
    static void OnShow(TServerUser& session);
    static void OnClose(TServerUser& session);
    static void OnCloseQuery(TServerUser& session);
    static void OnCloseAnswer(TServerUser& session);
    static void DateChange(TServerUser& session);
    static void DateExit(TServerUser& session);
    static void GridClick(TServerUser& session);
    static void ExitClick(TServerUser& session);
    static void ToolbarClick(TServerUser& session);
    static void StatusBarClick(TServerUser& session);
    static void HelpClick(TServerUser& session);
    static void AboutClick(TServerUser& session);
};

} // namespace eqir
