#pragma once
/// The membership lists of the administration over the links of "uinherit": the members of
/// the selected group and the groups of the selected person. Their changes go straight into
/// the administration's edit transaction.

#include "admin/lists/users_lists.h"
#include "server/grid/dg_data_list_server.h"

#include <cstdint>
#include <memory>
#include <string>

namespace eqir {

class TAdmin;
class TLocalQuery;

/// The links of one owner row, read by grid row.
class TMembershipDataList : public TDGDataListServer {
public:
    ~TMembershipDataList() override;

    /// Two columns (image, name) and the first reload.
    void OnInitGrid() override;
    /// Makes grid row `row` current; a row outside the list moves nothing.
    void MoveToRow(std::int32_t row);
    /// Closes the query and tells the grid the count; the query reopens on the next read.
    void Reload();
    /// The rows of the owner, by the count statement.
    std::int32_t Count();
    std::int32_t Owner() const { return owner_; }
    std::string GridName() const;

    TUsersListTexts Texts;

protected:
    TMembershipDataList(TAdmin& admin, std::string gridName, std::string select,
                        std::string count, std::string ownerParam);

    void SetOwner(std::int32_t uid);
    /// Takes the lock, or ends the event in read-only mode.
    void LockOrAbort();
    /// A value of the current row; the empty text for Null.
    std::string Text(std::int32_t row, const char* column);
    std::int32_t Int(const char* column);
    /// The kind of an enabled row, 0 when there is none.
    std::int32_t EnabledKind(std::int32_t uid);
    /// The statement kept in `query`, made from `sql` on first use, closed.
    TLocalQuery& Prepared(std::unique_ptr<TLocalQuery>& query, const char* sql);
    /// A kept statement over the link (uid, uidp), both bound.
    TLocalQuery& LinkStatement(std::unique_ptr<TLocalQuery>& query, const char* sql,
                               std::int32_t uid, std::int32_t uidp);
    bool LinkExists(std::int32_t uid, std::int32_t uidp);
    /// Inserts the link unless it exists.
    void LinkOnce(std::int32_t uid, std::int32_t uidp);
    /// Logs an id of an added list that the list does not take.
    void LogSkipped(std::int32_t uid, const char* why);
    void InsertLink(std::int32_t uid, std::int32_t uidp);
    void DeleteLink(std::int32_t uid, std::int32_t uidp);
    /// Removes the link of grid row `row` (member `uid` of `uidp` read from the row); refuses
    /// the Administrator's link to the Administrators group with `key` and `text`.
    bool DeleteAt(std::int32_t row, const char* memberColumn, const char* ownerColumn,
                  const std::string& key, const std::string& text);
    void EnsureOpen();

    TAdmin& admin_;
    std::unique_ptr<TLocalQuery> query_;

private:
    std::unique_ptr<TLocalQuery> kindQuery_;
    std::unique_ptr<TLocalQuery> existsQuery_;
    std::unique_ptr<TLocalQuery> insertQuery_;
    std::unique_ptr<TLocalQuery> deleteQuery_;
    std::string gridName_;
    std::string countSQL_;
    std::string ownerParam_;
    std::int32_t currentRow_ = -2;
    std::int32_t owner_ = -1;
};

/// The persons and groups the selected group contains ("sdgGroupsUsersContainedInGroup").
class TGroupsUsersForGroupDataList : public TMembershipDataList {
public:
    explicit TGroupsUsersForGroupDataList(TAdmin& admin);

    void SetGroup(std::int32_t uid) { SetOwner(uid); }
    /// Adds the enabled persons and groups of a comma list; a group that contains the owner
    /// (or is the owner) is refused with the cycle message, other ids are skipped and logged.
    /// With `onlyKind` (a person or group kind) rows of the other kind are refused with the
    /// no-rights message: the dialog offered only that kind, and its right was checked.
    void Append(const std::string& uids, std::int32_t onlyKind = 0);
    /// False when the row is the Administrator in the Administrators group.
    bool Delete(std::int32_t row);
    bool IsGroupAt(std::int32_t row);
    std::int32_t CountMembers() { return Count(); }

    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;
};

/// The enabled groups the selected person belongs to directly ("sdgUsersContainedInGroups").
class TGroupsForUserDataList : public TMembershipDataList {
public:
    explicit TGroupsForUserDataList(TAdmin& admin);

    void SetUser(std::int32_t uid) { SetOwner(uid); }
    /// Adds the person to the enabled groups of a comma list; other ids are skipped and logged.
    void Append(const std::string& uids);
    /// False when the row is the Administrators group of the Administrator.
    bool Delete(std::int32_t row);
    /// The uids of the person's groups as a comma list.
    std::string GetGroupIds();
    std::int32_t CountGroups() { return Count(); }

    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;
};

} // namespace eqir
