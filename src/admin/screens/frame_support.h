#pragma once
/// What the administration's screens share: the gate every handler passes first, rows read
/// from INPUT, and the conventions of the five frames (row clicks, field exits, New, Delete,
/// the add-members dialog, read-only controls).

#include "platform/variant.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace eqir {

class TAdmin;
class TBaseUserDataList;
class TDGDataListServer;
class TServerUser;
class TUser;

/// The administration of the session running the event, when this session showed its window
/// and holds the administration right (rights message otherwise). Null, logged at level 2,
/// for any other session: a client may send any event by name.
TAdmin* AdminOf(TServerUser& session);

/// The file manager's session behind `session` (the gate above has checked it).
TUser& UserOf(TServerUser& session);

/// Runs `body`(user, admin) with the session's administration; nothing for another session.
template <class Body> void WithAdmin(TServerUser& session, Body body) {
    if (TAdmin* admin = AdminOf(session))
        body(UserOf(session), *admin);
}

/// The row named by INPUT `name` when it is a number in 0..count-1; nullopt otherwise.
std::optional<std::int32_t> InputRow(TServerUser& session, const std::string& name,
                                     std::int32_t count);

/// A memo's text as the client sends it: "||" stands for a line break.
std::string MemoText(const std::string& text);

void Out(TServerUser& session, const std::string& name, Variant value);
/// Asks the client to send `event` back.
void Callback(TServerUser& session, const std::string& event);

/// Registers a list in the session under `listName` and binds it to the grid control.
void BindList(TUser& session, const std::string& listName, TDGDataListServer& list,
              const std::string& grid);

/// Row click: when the grid's INPUT row lies in the list, the list moves there; true then.
bool RowClick(TUser& session, TBaseUserDataList& list, const std::string& grid);

/// Field exit: moves to the grid's INPUT row and gives whether it lay in the list (nothing
/// is written otherwise).
bool MoveForExit(TUser& session, TBaseUserDataList& list, const std::string& grid);

/// New: the create right; a pending edit is posted and the list reloaded; the client is asked
/// for `appendEvent`. False when refused.
bool NewRow(TUser& session, TBaseUserDataList& list, std::int32_t right,
            const std::string& appendEvent);

/// Delete: the delete right; with rows, deletes the grid's INPUT row when it lies in the list.
/// True when a row was deleted.
bool DeleteInputRow(TUser& session, TBaseUserDataList& list, std::int32_t right,
                    const std::string& grid);

/// Opens the add-members dialog of `mode` over the current row of `list` (its new row posted
/// first); `objectName` names that row; `replyEvent` follows the dialog.
void OpenAddDialog(TUser& session, TAdmin& admin, TBaseUserDataList& list, const std::string& grid,
                   std::uint8_t mode, const std::string& objectName, const std::string& replyEvent);

/// In read-only mode: the buttons disabled and the edit fields read-only.
void ShowReadOnly(TUser& session, const TAdmin& admin, std::initializer_list<const char*> buttons,
                  std::initializer_list<const char*> fields);

/// `text` with its first "%s" replaced by `value`.
std::string WithName(const std::string& text, const std::string& value);

} // namespace eqir
