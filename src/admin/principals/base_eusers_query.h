#pragma once
/// The updatable query over the user-table rows of one kind: its select (optionally narrowed
/// by a search text), its insert, update and delete statements, and the hooks that take the
/// administration lock and check the session's rights before a row changes.

#include "data/full_query.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace eqir {

class TAdmin;
class TUser;

/// Longer than any searched text (names 128 bytes, first and last name joined 129): a longer
/// search text finds nothing, so it is cut here rather than refused by the engine.
inline constexpr std::size_t MaxSearchTextBytes = 1024;

/// Rows of one kind ("utype") of "eusers", attached to the administration's connection, so
/// that it runs in the administration's edit transaction while that is active.
class TBaseEUsersQuery : public TFullQuery {
public:
    /// Sets the four statements and the hooks and attaches the query to the administration's
    /// connection.
    TBaseEUsersQuery(TAdmin& admin, std::int32_t utype);

    /// " ORDER BY ufirstname, ulastname " for persons, else " ORDER BY uname ".
    static std::string OrderByClause(std::int32_t utype);
    /// Narrows the select to rows whose names contain `text` (as typed: the text is bound,
    /// never part of the statement); the empty text lists every row of the kind. Disabled
    /// rows are listed too. Closes the query.
    void SetSearchText(const std::string& text);
    const std::string& SearchText() const { return searchText_; }
    /// The rows of the select, counted by the engine (without its order, which would make it
    /// read every row).
    int CountRows();
    /// Opens the select and gives its row count; a select that ended within its first
    /// fetch is counted as fetched, without a second pass over the table.
    int OpenAndCount();

    std::int32_t UType;
    TAdmin& Admin;
    TUser& Session;
    /// Lets a rename pass the edit-right test.
    bool BypassRights = false;

    /// The list's part of the hooks: run after the query's own part of before-delete, and
    /// before its own part of before-post.
    TDataSetNotify ListBeforeDelete;
    TDataSetNotify ListBeforePost;

private:
    void BindSelect();
    void LockOrAbort();

    std::string searchText_;
    std::string where_;
};

} // namespace eqir
