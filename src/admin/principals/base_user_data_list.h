#pragma once
/// The grid list over one kind of user-table row, base of the administration's lists: reads
/// and writes the current row, moves between rows, appends and deletes them, and records which
/// rows this administration changed and has not saved yet.

#include "admin/principals/base_eusers_query.h"
#include "server/grid/dg_data_list_server.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace eqir {

class TAdmin;
class TUser;

/// Bytes the user table keeps of a column the lists write; 0 for a column without a limit.
std::size_t MaxColumnBytes(std::string_view column);

/// One grid of the administration over a `TBaseEUsersQuery`. Row numbers are the grid's,
/// from 0; the cells are read from the fetched rows without moving the query's cursor.
class TBaseUserDataList : public TDGDataListServer {
public:
    /// A list of the rows of kind `utype`; `gridName` is the grid control the list serves
    /// until the grid names itself.
    TBaseUserDataList(TAdmin& admin, std::int32_t utype, std::string gridName);
    ~TBaseUserDataList() override;

    /// Opens the query, sets up the grid's three columns and reloads.
    void OnInitGrid() override;
    /// Column 0 the kind's image, 1 `GetDisplayName`, 2 "RevertChanges" for a changed row.
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    /// Name checks before a row is saved: an empty name, or the name of another enabled row
    /// of the kind, is refused with its message and the save is aborted.
    virtual void OnBeforePost();
    /// After a save: the row stays in the changed set; the list reloads.
    virtual void OnAfterPost();
    /// The deleted row joins the changed set.
    virtual void OnBeforeDelete();
    /// After entering edit or insert: the row joins the changed set.
    virtual void OnAfterEdit();
    /// After a cancel: a row changed first in this edit leaves the changed set again.
    virtual void OnAfterCancel();
    /// Whether the current row may be deleted.
    virtual bool CheckDeletePermit() { return true; }
    /// The kind of the rows.
    virtual std::int32_t UType() const { return query_->UType; }
    /// Text of the name column of fetched row `row`.
    virtual std::string GetDisplayName(std::int32_t row);

    // ---- the current row ----
    /// -1 when the query is closed.
    std::int32_t GetCurrentUid();
    /// The empty text when the query is closed.
    std::string GetName();
    std::string GetFirstName();
    std::string GetLastName();
    std::string GetDescription();
    /// The stored value ("up"), never the typed text.
    std::string GetPassword();
    std::string GetDisabled();

    /// Writes one column of the current row (entering edit); nothing when the query is closed
    /// or the column holds the value. Without the kind's edit right the frame is refreshed and
    /// the write aborted.
    void SetFieldValue(const std::string& column, const std::string& value);
    /// Needs the kind's rename right (not its edit right).
    void SetName(const std::string& text);
    void SetFirstName(const std::string& text) { SetFieldValue("ufirstname", text); }
    void SetLastName(const std::string& text) { SetFieldValue("ulastname", text); }
    void SetDescription(const std::string& text) { SetFieldValue("udescription", text); }
    void SetDisabled(const std::string& text) { SetFieldValue("udisabled", text); }
    /// Keeps the typed text (without outer blanks, as the login reads it) for the post, which
    /// stores its salted hash ("up"), or the empty value for the empty text. The text is
    /// dropped at the post or cancel.
    void SetPassword(const std::string& text);
    /// The password typed in this edit, if any (for the verification of the users list).
    const std::optional<std::string>& TypedPassword() const { return typedPassword_; }
    /// Drops the typed password: the post keeps the stored one.
    void ForgetTypedPassword() { typedPassword_.reset(); }

    // ---- rows ----
    /// The count of the last reload, plus 1 while a row is being inserted.
    std::int32_t RowCount() const;
    /// Makes grid row `row` current, posting a pending edit first when it must reopen; returns
    /// the uid reached. A row outside the list moves nothing.
    std::int32_t MoveToRow(std::int32_t row);
    /// Finds the current uid again and tells the grid its row.
    void LocateCurrent();
    /// Reopens and recounts the query and has the grid redraw every row.
    void Reload();
    void RefreshCurrentRow();
    /// Appends a new row (the insert hooks run) and selects it.
    void AppendRow();
    /// Deletes grid row `row`; a row being inserted is only cancelled. False when
    /// `CheckDeletePermit` refused or the delete failed: then none of its statements stays
    /// and the error is shown.
    bool DeleteRow(std::int32_t row);
    /// Post or cancel the pending edit or insert; nothing without one.
    void PostEdit();
    void CancelEdit();
    bool Editing() const;
    bool Inserting() const;

    // ---- unsaved changes ----
    std::int32_t ChangeCount() const { return static_cast<std::int32_t>(changed_.size()); }
    bool IsChanged(std::int32_t uid) const { return changed_.count(uid) != 0; }
    /// A list that changes links of a row without editing it records the row here.
    void MarkChanged(std::int32_t uid) { changed_.insert(uid); }
    void ClearChanges() { changed_.clear(); }

    /// Narrows the rows to those whose names contain `text`, then reloads.
    void SetSearchText(const std::string& text);

    TBaseEUsersQuery& Query() { return *query_; }
    TAdmin& Admin() { return admin_; }
    /// The grid control's name ("sgdUsers").
    std::string GridName() const;
    std::int32_t CurrentGridRow() const { return currentRow_; }
    /// The uid of the row in edit or insert as text; empty when none.
    const std::string& EditedUid() const { return editedUid_; }

protected:
    TUser& Session();
    /// Enters edit when needed; false when the session may not edit the kind (the frame is
    /// refreshed).
    bool BeginWrite();
    /// Asks the client to show the stored values of the kind's frame again.
    void RefreshFrame();
    /// Shows an error box of the name checks and selects the row again; the save stops.
    [[noreturn]] void RefuseName(const std::string& key, const std::string& text);

private:
    void SendGrid(const std::string& property, Variant value);
    void ApplyTypedPassword();
    /// Deletes the current row under a savepoint; false, with the error shown and every
    /// statement of the delete undone, when the database refused a part of it.
    bool DeleteCurrent();
    /// False, after telling the user or refreshing the frame, for a write the protected rows
    /// or the column's size forbid.
    bool WriteAllowed(const std::string& column, const std::string& value);

    TAdmin& admin_;
    std::string gridName_;
    std::unique_ptr<TBaseEUsersQuery> query_;
    bool editedWasChanged_ = false;
    std::int32_t recordCount_ = 0;
    std::set<std::int32_t> changed_;
    std::string editedUid_;
    bool postInMove_ = false;
    bool deleteSavepoint_ = false;
    std::int32_t currentUid_ = -1;
    std::int32_t currentRow_ = -2;
    std::optional<std::string> typedPassword_;
};

} // namespace eqir
