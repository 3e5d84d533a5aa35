/*
 * Helpers shared by the event handlers of the administration frames. AdminOf is the gate: it finds
 * the session's administration and returns it only when the window was shown and the right holds,
 * and WithAdmin runs a handler body only when it does. InputRow checks a row index sent by the
 * client, and the other helpers build on it to move, post, delete and open the add-members dialog,
 * sending their output commands to the client. OpenAddDialog leaves the dialog's state in TAdmin
 * (DialogParams, DialogOpen), where the reply handlers read it in a later event.
 */
#include "admin/screens/frame_support.h"

#include "admin/principals/admin.h"
#include "admin/principals/base_user_data_list.h"
#include "app/session/user.h"
#include "platform/sysutils.h"
#include "server/grid/dg_data_list_server.h"

namespace eqir {

// A session that is not a TUser, or has no shown administration window, is logged and refused
// before any right is checked; the right check only runs for a real administration session.
TAdmin* AdminOf(TServerUser& session) {
    auto* user = dynamic_cast<TUser*>(&session);
    auto* admin = user ? dynamic_cast<TAdmin*>(user->Admin.get()) : nullptr;
    if (!admin || !admin->WindowShown) {
        session.Log(2, "Administration event without an administration of this session",
                    session.CurrentEvent);
        return nullptr;
    }
    if (!user->HasAdminRight(true))
        return nullptr;
    return admin;
}

// The unchecked cast is only valid after AdminOf has succeeded, since AdminOf confirmed that the
// session is a TUser.
TUser& UserOf(TServerUser& session) {
    return static_cast<TUser&>(session);
}

std::optional<std::int32_t> InputRow(TServerUser& session, const std::string& name,
                                     std::int32_t count) {
    // The input is trimmed before parsing, so " 3 " with count 4 gives 3, but with count 3 it
    // gives nullopt. A count of 0 rejects every row.
    const std::optional<std::int32_t> row = TryStrToInt(Trim(session.GetInputStr(name)));
    if (!row || *row < 0 || *row >= count)
        return std::nullopt;
    return row;
}

std::string MemoText(const std::string& text) {
    // For example, "a||b" becomes "a" and "b" on two lines.
    return StringReplace(text, "||", "\r\n");
}

void Out(TServerUser& session, const std::string& name, Variant value) {
    session.AddOutput(name, std::move(value));
}

void Callback(TServerUser& session, const std::string& event) {
    session.AddOutput("Client._Callback", Variant(event));
}

void BindList(TUser& session, const std::string& listName, TDGDataListServer& list,
              const std::string& grid) {
    // The list is registered under the same name that the grid's DataList is set to.
    session.AddDGDataListServer(listName, list);
    Out(session, grid + ".DataList", Variant(listName));
}

bool RowClick(TUser& session, TBaseUserDataList& list, const std::string& grid) {
    const auto row = InputRow(session, grid + "._Row", list.RowCount());
    if (!row)
        return false;
    list.MoveToRow(*row);
    return true;
}

bool MoveForExit(TUser& session, TBaseUserDataList& list, const std::string& grid) {
    return RowClick(session, list, grid);
}

bool NewRow(TUser& session, TBaseUserDataList& list, std::int32_t right,
            const std::string& appendEvent) {
    if (!session.CheckRight(right, true))
        return false;
    // A pending edit is posted and the list reloaded before a new row is started.
    if (list.Editing()) {
        list.PostEdit();
        list.Reload();
    }
    // The row itself is appended only by the handler of appendEvent, not here.
    Callback(session, appendEvent);
    return true;
}

bool DeleteInputRow(TUser& session, TBaseUserDataList& list, std::int32_t right,
                    const std::string& grid) {
    // An empty list returns before INPUT is read. The result is DeleteRow's own answer.
    if (!session.CheckRight(right, true) || list.RowCount() == 0)
        return false;
    const auto row = InputRow(session, grid + "._Row", list.RowCount());
    return row && list.DeleteRow(*row);
}

void OpenAddDialog(TUser& session, TAdmin& admin, TBaseUserDataList& list, const std::string& grid,
                   std::uint8_t mode, const std::string& objectName,
                   const std::string& replyEvent) {
    // An unposted new row is posted and stays current. Otherwise the grid's INPUT row becomes
    // current, and a row outside the list ends here without opening the dialog, so DialogOpen
    // keeps its value.
    if (list.Inserting()) {
        list.PostEdit();
    } else {
        const auto row = InputRow(session, grid + "._Row", list.RowCount());
        if (!row)
            return;
        list.MoveToRow(*row);
    }
    Out(session, "Client._CreateFormModal",
        Variant::Array({Variant("FrmAddObjectDialog"), Variant("FormAddObjectDialog")}));
    TFormAddObjectDialogParams& params = *admin.DialogParams;
    // Result is cleared so that an earlier choice can never be applied to this dialog. The current
    // row's uid is passed as ExcludedUid.
    params.Result.clear();
    params.ExcludedUid = list.GetCurrentUid();
    params.Mode = mode;
    params.ObjectName = objectName;
    // DialogOpen gates DialogCreate and DialogClose, and it makes TakeResult return nothing until
    // the dialog is closed.
    admin.DialogOpen = true;
    Out(session, "FormAddObjectDialog._ShowModal", Variant(std::string()));
    Out(session, "FormAddObjectDialog._Free", Variant(std::string()));
    Callback(session, replyEvent);
}

void ShowReadOnly(TUser& session, const TAdmin& admin, std::initializer_list<const char*> buttons,
                  std::initializer_list<const char*> fields) {
    // Nothing is sent when the mode is not read-only, so the controls keep whatever state was sent
    // elsewhere.
    if (!admin.ReadOnly)
        return;
    for (const char* button : buttons)
        Out(session, std::string(button) + ".Enabled", Variant(false));
    for (const char* field : fields)
        Out(session, std::string(field) + ".ReadOnly", Variant(true));
}

std::string WithName(const std::string& text, const std::string& value) {
    // For example, "Group \"%s\"" with "Sales" gives "Group \"Sales\"".
    return StringReplace(text, "%s", value, rfNone);
}

} // namespace eqir
