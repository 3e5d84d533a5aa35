#include "app/session/user_rights.h"

#include "data/engine_order.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/logger.h"

#include <algorithm>
#include <charconv>
#include <exception>

namespace eqir {

namespace {

// Groups per privilege query. The engine's preparation grows fast with the IN list, so long
// lists run as slices of one kept statement of this width rather than one wide statement.
constexpr std::size_t GroupsPerQuery = 16;
// A list this short or shorter (a login's usual case) takes a statement of this width.
constexpr std::size_t GroupsPerShortQuery = 4;

/// The profile step of the privilege query. The middle node is a child of one of the groups:
/// a profile, or a sub-group; a login account is left out, so a privilege linked to a user
/// (this one or another member of the group) is never taken as the group's.
constexpr std::string_view PrivilegeSelect =
    " SELECT DISTINCT u.uname, u.uid, u.uidparent  FROM uinherit p "
    " JOIN eusers m ON m.uid = p.uid "
    " LEFT JOIN uinherit r ON p.uid = r.uidp  LEFT JOIN eusers u ON u.uid = r.uid "
    " WHERE   p.uidp in ( ";
constexpr std::string_view PrivilegeWhere =
    ")   AND u.utype = 22  AND m.utype NOT IN (1, 4) "
    "  AND (u.udisabled IS NULL OR u.udisabled <> '1') ORDER BY u.uidparent, u.uname ";

/// One code of a comma-separated list; false for an item that is no decimal number.
bool ParseCode(std::string_view item, int& code) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
        item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
        item.remove_suffix(1);
    // Codes are compared as the decimal texts the list holds: "020011" is not "20011".
    if (item.empty() || (item.size() > 1 && item.front() == '0'))
        return false;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), code);
    return ec == std::errc() && end == item.data() + item.size();
}

/// Calls `f` with each code, from the last item to the first, until it returns false; items
/// that are no number are given as nullptr.
template <class F> void ForEachCodeFromLast(std::string_view codes, F f) {
    std::size_t end = codes.size();
    while (true) {
        std::size_t start = 0;
        if (end > 0) {
            const std::size_t comma = codes.rfind(',', end - 1);
            if (comma != std::string_view::npos)
                start = comma + 1;
        }
        int code = 0;
        const bool ok = ParseCode(codes.substr(start, end - start), code);
        if (!f(ok ? &code : nullptr) || start == 0)
            return;
        end = start - 1;
    }
}

std::string NullAsEmpty(const TField& field) {
    return field.IsNull() ? std::string() : field.AsString();
}

void EnsureLoaded(TLocalDataSet& database, int uid, int& cacheUid, TUserRights& rights) {
    if (uid != cacheUid)
        LoadUserRights(database, uid, rights, cacheUid);
}

} // namespace

void TUserRights::Clear() {
    codes_.clear();
    index_.clear();
}

void TUserRights::Add(int code) {
    if (index_.insert(code).second)
        codes_.push_back(code);
}

std::string TUserRights::CommaText() const {
    std::string text;
    for (const int code : codes_) {
        if (!text.empty())
            text += ',';
        text += std::to_string(code);
    }
    return text;
}

int FindLoginUserId(TLocalDataSet& database, const std::string& name) {
    // Longer than "UNAME": nobody has it, and the database would refuse the parameter.
    if (name.size() > UserNameBytes)
        return -1;
    auto q = database.NewQuery();
    // A disabled person may share the name with an enabled one, who is the one meant.
    q->SetSQL("SELECT UID FROM EUSERS WHERE (UNAME = :UNAME) AND ((UTYPE = 4) OR (UTYPE = 1)) " +
              std::string(EnabledPersonFirst));
    q->ParamByName("UNAME").SetAsString(name);
    q->Open();
    if (q->Eof())
        return -1;
    return q->Fields(0).AsInteger();
}

std::vector<int> GroupsWithAncestors(TLocalDataSet& database, const std::vector<int>& groups) {
    std::vector<int> result;
    std::unordered_set<int> seen;
    auto take = [&](int id) {
        if (seen.insert(id).second)
            result.push_back(id);
    };
    auto ancestors = database.NewQuery();
    ancestors->SetSQL("SELECT id_group, id_parent FROM u_p_groups_parent(:gid)");
    for (const int group : groups) {
        take(group);
        ancestors->Close();
        ancestors->ParamByName("gid").SetAsInteger(group);
        ancestors->Open();
        for (; !ancestors->Eof(); ancestors->Next()) {
            TField& parent = ancestors->FieldByName("id_parent");
            if (!parent.IsNull())
                take(parent.AsInteger());
        }
    }
    return result;
}

namespace {

std::string PrivilegeStatement(std::size_t count) {
    std::string sql(PrivilegeSelect);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            sql += ',';
        sql += ":g" + std::to_string(i);
    }
    return sql += PrivilegeWhere;
}

/// Runs the privilege statements for `groups` in slices; `statement` gives one for a count.
template <class StatementFor>
std::vector<TGrantedPrivilege> CollectPrivileges(const std::vector<int>& groups,
                                                 StatementFor statement) {
    std::vector<TGrantedPrivilege> rows;
    std::unordered_set<int> seen;
    for (std::size_t from = 0; from < groups.size(); from += GroupsPerQuery) {
        const std::size_t to = std::min(groups.size(), from + GroupsPerQuery);
        // Every slice binds a full statement: the last one repeats its last id, which adds
        // no row, so few statements are prepared whatever the count.
        const std::size_t width =
            to - from <= GroupsPerShortQuery ? GroupsPerShortQuery : GroupsPerQuery;
        TLocalQuery& q = statement(width);
        q.Close();
        for (std::size_t i = 0; i < width; ++i)
            q.ParamByName("g" + std::to_string(i))
                .SetAsInteger(groups[std::min(from + i, to - 1)]);
        q.Open();
        for (; !q.Eof(); q.Next()) {
            const int uid = q.FieldByName("uid").AsInteger();
            if (seen.insert(uid).second)
                rows.push_back({uid, NullAsEmpty(q.FieldByName("uname")),
                                q.FieldByName("uidparent").AsInteger()});
        }
        q.Close();
    }
    // Several statements each come sorted; the whole is sorted as one ORDER BY would.
    if (groups.size() > GroupsPerQuery)
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
            if (a.ParentUid != b.ParentUid)
                return a.ParentUid < b.ParentUid;
            return ComparePaddedText(a.Name, b.Name) < 0;
        });
    return rows;
}

} // namespace

std::vector<TGrantedPrivilege> GrantedPrivileges(TLocalDataSet& database,
                                                 const std::vector<int>& groups) {
    std::unique_ptr<TLocalQuery> q;
    std::size_t prepared = 0;
    return CollectPrivileges(groups, [&](std::size_t count) -> TLocalQuery& {
        if (!q || prepared != count) {
            q = database.NewQuery();
            q->SetSQL(PrivilegeStatement(count));
            prepared = count;
        }
        return *q;
    });
}

TPrivilegeStatements::TPrivilegeStatements(TLocalDataSet& database) : database_(database) {}

TPrivilegeStatements::~TPrivilegeStatements() = default;

TLocalQuery& TPrivilegeStatements::ForCount(std::size_t count) {
    // Group counts vary little in one administration; past this many, start afresh.
    constexpr std::size_t MaxKept = 32;
    if (byCount_.size() >= MaxKept && !byCount_.count(count))
        byCount_.clear();
    std::unique_ptr<TLocalQuery>& q = byCount_[count];
    if (!q) {
        q = database_.NewQuery();
        q->SetSQL(PrivilegeStatement(count));
    }
    return *q;
}

std::vector<TGrantedPrivilege> GrantedPrivileges(TPrivilegeStatements& statements,
                                                 const std::vector<int>& groups) {
    return CollectPrivileges(
        groups, [&](std::size_t count) -> TLocalQuery& { return statements.ForCount(count); });
}

void LoadUserRights(TLocalDataSet& database, int uid, TUserRights& rights, int& cacheUid) {
    rights.Clear();
    cacheUid = uid;
    try {
        std::vector<int> direct;
        {
            auto q = database.NewQuery();
            q->SetSQL("SELECT u.uidp FROM uinherit u  JOIN eusers s ON u.uidp = s.uid  WHERE "
                      "u.uid = :uid  AND s.utype = 20");
            q->ParamByName("uid").SetAsInteger(uid);
            q->Open();
            for (; !q->Eof(); q->Next())
                direct.push_back(q->Fields(0).AsInteger());
        }
        TUserRights loaded;
        for (const TGrantedPrivilege& row :
             GrantedPrivileges(database, GroupsWithAncestors(database, direct)))
            loaded.Add(row.Uid);
        rights = std::move(loaded);
    } catch (const std::exception& e) {
        rights.Clear();
        DefaultLogger().Log(1, std::string("An error occured in LoadUserRights. Message: ") +
                                   e.what());
    }
}

bool HasAllRights(TLocalDataSet& database, int uid, std::string_view codes, int& cacheUid,
                  TUserRights& rights) {
    if (codes.empty())
        return false;
    EnsureLoaded(database, uid, cacheUid, rights);
    bool all = true;
    ForEachCodeFromLast(codes, [&](const int* code) {
        all = code != nullptr && rights.Contains(*code);
        return all;
    });
    return all;
}

bool HasAnyRight(TLocalDataSet& database, int uid, std::string_view codes, int& cacheUid,
                 TUserRights& rights) {
    if (codes.empty())
        return false;
    EnsureLoaded(database, uid, cacheUid, rights);
    bool any = false;
    ForEachCodeFromLast(codes, [&](const int* code) {
        any = code != nullptr && rights.Contains(*code);
        return !any;
    });
    return any;
}

} // namespace eqir
