/*
 * Builds the query every administration list reads eusers through, limited to one utype and run on
 * the administration's connection. Its select, count and parameter binding share the WHERE text
 * that SetSearchText builds, and its hooks check the kind's privilege and take the administration
 * lock before any insert, edit or delete, then pass control to the list's own ListBeforeDelete and
 * ListBeforePost.
 */
#include "admin/principals/base_eusers_query.h"

#include "admin/principals/admin.h"
#include "admin/principals/admin_rows.h"
#include "app/session/user.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "platform/exception.h"

namespace eqir {

namespace {

constexpr const char* InsertStatement =
    "INSERT INTO eusers (uid, uname, udescription, utype, ulastname,  ufirstname, up, uidparent, "
    "udisabled) VALUES(:uid, :uname, :udescription, :utype, :ulastname, :ufirstname, :up, "
    ":uidparent, :udisabled)";
// utype is not among the updated columns, so a row keeps the kind it was inserted with.
constexpr const char* UpdateStatement =
    "UPDATE eusers SET uname = :uname, udescription = :udescription,  ulastname = :ulastname, "
    "ufirstname = :ufirstname, up = :up, uidparent = :uidparent,  udisabled = :udisabled  WHERE "
    "uid = :uid";
constexpr const char* DeleteStatement = "DELETE FROM eusers WHERE uid = :uid";

// The search text is one parameter used in every branch; the cast gives it room whatever
// the column it is compared with.
constexpr const char* PersonSearch =
    "((ufirstname || ' ' || ulastname CONTAINING CAST(:t AS VARCHAR(1024))) OR "
    "(ufirstname CONTAINING CAST(:t AS VARCHAR(1024)) AND ulastname IS NULL) OR "
    "(ulastname CONTAINING CAST(:t AS VARCHAR(1024)) AND ufirstname IS NULL)) ";
constexpr const char* NameSearch = " uname CONTAINING CAST(:t AS VARCHAR(1024))";

// E.g. a person saved with no last name stores an empty string rather than null.
void NullToEmpty(TCustomLocalQuery& q, const char* column) {
    TField& field = q.FieldByName(column);
    if (field.IsNull())
        field.SetAsString("");
}

} // namespace

TBaseEUsersQuery::TBaseEUsersQuery(TAdmin& admin, std::int32_t utype)
    : UType(utype), Admin(admin), Session(admin.Session()) {
    // Attached to the administration's connection, so inserts, updates and deletes land in its
    // edit transaction.
    admin.Database().AttachQuery(*this);
    SetInsertSQL(InsertStatement);
    SetModifySQL(UpdateStatement);
    SetDeleteSQL(DeleteStatement);
    SetSearchText("");

    // The frames check the create and delete rights too; held here as well, since a client
    // may send any event.
    BeforeDelete = [this](TCustomLocalQuery& q) {
        // A right of 0, as for kinds without privileges, skips the check but never the lock; the
        // list's own hook runs last, with the lock held.
        const std::int32_t right = KindRights(UType).Delete;
        if (right != 0 && !Session.CheckRight(right, true))
            throw EAbort();
        LockOrAbort();
        if (ListBeforeDelete)
            ListBeforeDelete(q);
    };
    BeforeInsert = [this](TCustomLocalQuery&) {
        const std::int32_t right = KindRights(UType).Create;
        if (right != 0 && !Session.CheckRight(right, true))
            throw EAbort();
        LockOrAbort();
    };
    BeforeEdit = [this](TCustomLocalQuery&) {
        // BypassRights skips only the privilege check, never the lock; a refused edit asks the
        // kind's frame to refresh before aborting.
        if (!BypassRights) {
            const TKindRights rights = KindRights(UType);
            if (rights.Edit != 0 && !Session.CheckRight(rights.Edit, true)) {
                Session.AddOutput("Client._Callback", Variant(std::string(rights.RefreshEvent)));
                throw EAbort();
            }
        }
        LockOrAbort();
    };
    BeforePost = [this](TCustomLocalQuery& q) {
        // The list's checks see the fields as typed; nulls in the name columns become empty
        // strings only afterwards.
        if (ListBeforePost)
            ListBeforePost(q);
        NullToEmpty(q, "ulastname");
        NullToEmpty(q, "ufirstname");
    };
    OnNewRecord = [this](TCustomLocalQuery& q) {
        // The uid comes from GetNextID("eusers") on the administration's connection; new rows
        // start enabled with parent 0.
        q.FieldByName("uid").SetAsInteger(Admin.Database().GetNextID("eusers"));
        q.FieldByName("utype").SetAsInteger(UType);
        q.FieldByName("uidparent").SetAsInteger(0);
        q.FieldByName("udisabled").SetAsString("0");
    };
}

std::string TBaseEUsersQuery::OrderByClause(std::int32_t utype) {
    return utype == KindPerson ? " ORDER BY ufirstname, ulastname " : " ORDER BY uname ";
}

void TBaseEUsersQuery::SetSearchText(const std::string& text) {
    // Cut to MaxSearchTextBytes bytes. where_ is kept for CountRows; e.g. a groups search for
    // "adm" gives " FROM eusers WHERE  uname CONTAINING CAST(:t AS VARCHAR(1024)) AND utype =
    // :utype".
    searchText_ = text.substr(0, MaxSearchTextBytes);
    where_ = " FROM eusers WHERE ";
    if (!searchText_.empty())
        where_ += std::string(UType == KindPerson ? PersonSearch : NameSearch) + " AND ";
    where_ += "utype = :utype";
    // Closed before the new statement is set; it stays closed until opened again.
    Close();
    // With a search the order comes from a sort of the hits: walking the name index would
    // read every row of the kind in index order to find the few (or none) that match.
    const char* order = UType == KindPerson ? " ORDER BY ufirstname || '', ulastname || '' "
                                            : " ORDER BY uname || '' ";
    SetSelectSQL("SELECT *" + where_ + (searchText_.empty() ? OrderByClause(UType) : order));
    BindSelect();
}

int TBaseEUsersQuery::CountRows() {
    TLocalQuery q(Database());
    q.SetSQL("SELECT COUNT(*)" + where_);
    q.ParamByName("utype").SetAsInteger(UType);
    // t is bound only with a search, since only then does where_ contain it.
    if (!searchText_.empty())
        q.ParamByName("t").SetAsString(searchText_);
    q.Open();
    return q.Fields(0).AsInteger();
}

int TBaseEUsersQuery::OpenAndCount() {
    Open();
    // A RecordCount below BufferChunks after opening is taken as the total; otherwise COUNT(*)
    // over the same WHERE gives it, e.g. with BufferChunks 100, 40 rows return 40 with no second
    // query.
    if (RecordCount() < BufferChunks)
        return RecordCount();
    return CountRows();
}

void TBaseEUsersQuery::BindSelect() {
    ParamByName("utype").SetAsInteger(UType);
    if (!searchText_.empty())
        ParamByName("t").SetAsString(searchText_);
}

void TBaseEUsersQuery::LockOrAbort() {
    Admin.StartTransactionAndLock();
    // In read-only mode the change is aborted even though StartTransactionAndLock returned
    // normally.
    if (Admin.ReadOnly)
        throw EAbort();
}

} // namespace eqir
