#pragma once
/// Who a login name is, and which privileges a user holds: the privileges linked to a profile
/// of one of the user's groups or of their ancestor groups.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace eqir {

class TLocalDataSet;
class TLocalQuery;

/// The privilege codes of one user, in the order the query gave them, indexed for look-up.
class TUserRights {
public:
    void Clear();
    /// Adds a code once.
    void Add(int code);
    bool Contains(int code) const { return index_.count(code) != 0; }
    bool Empty() const { return codes_.empty(); }
    std::size_t Count() const { return codes_.size(); }
    const std::vector<int>& Codes() const { return codes_; }
    /// The codes as decimal texts joined by ",".
    std::string CommaText() const;

private:
    std::vector<int> codes_;
    std::unordered_set<int> index_;
};

/// Bytes of a login name ("eusers" "UNAME"): a longer one names nobody.
inline constexpr std::size_t UserNameBytes = 128;

/// The uid of the login account (type 4, or 1 as the gateway accepts) of that name; -1 when
/// there is none.
int FindLoginUserId(TLocalDataSet& database, const std::string& name);

/// The ORDER BY of a look-up of login accounts by name: enabled persons (UDISABLED not "1")
/// before disabled namesakes, then by UID, so that a name always finds the same person.
inline constexpr const char* EnabledPersonFirst =
    "ORDER BY CASE WHEN UDISABLED = '1' THEN 1 ELSE 0 END, UID";

/// One privilege that groups grant: its code, English name and parent code.
struct TGrantedPrivilege {
    int Uid = 0;
    std::string Name;
    int ParentUid = 0;
};

/// `groups` followed by every group that contains one of them directly or through others
/// (u_p_groups_parent), each id once, in the order met. Raises on database errors.
std::vector<int> GroupsWithAncestors(TLocalDataSet& database, const std::vector<int>& groups);

/// The enabled privileges linked to the profiles of exactly these groups (no ancestors added),
/// each once, ordered by parent code and then by name as the engine orders them. A link through
/// a row that no longer exists, or through a person, grants nothing. Raises on database errors.
std::vector<TGrantedPrivilege> GrantedPrivileges(TLocalDataSet& database,
                                                 const std::vector<int>& groups);

/// The statements of `GrantedPrivileges` kept prepared on one connection, by their number of
/// groups: preparing a statement with a long IN list costs the engine several times its run,
/// so a caller that reads the privileges again and again keeps them.
class TPrivilegeStatements {
public:
    explicit TPrivilegeStatements(TLocalDataSet& database);
    ~TPrivilegeStatements();
    /// The statement for `count` groups, prepared on first use.
    TLocalQuery& ForCount(std::size_t count);
    TLocalDataSet& Database() { return database_; }

private:
    TLocalDataSet& database_;
    std::map<std::size_t, std::unique_ptr<TLocalQuery>> byCount_;
};

/// `GrantedPrivileges` on the kept statements of `statements`.
std::vector<TGrantedPrivilege> GrantedPrivileges(TPrivilegeStatements& statements,
                                                 const std::vector<int>& groups);

/// Loads the privileges of `uid` into `rights`. `cacheUid` becomes `uid` before any query, so
/// a failed load is not retried for the same user; any failure leaves `rights` empty.
void LoadUserRights(TLocalDataSet& database, int uid, TUserRights& rights, int& cacheUid);

/// True when every code of the comma-separated `codes` is held; false for an empty list.
/// Reloads `rights` first when `uid` is not `cacheUid`.
bool HasAllRights(TLocalDataSet& database, int uid, std::string_view codes, int& cacheUid,
                  TUserRights& rights);
/// True when one code of the comma-separated `codes` is held; false for an empty list.
bool HasAnyRight(TLocalDataSet& database, int uid, std::string_view codes, int& cacheUid,
                 TUserRights& rights);

} // namespace eqir
