/*
 * Database rules of the executor, each run through Run, which checks the connection, optionally
 * opens a transaction, runs the work and commits it, or logs and rolls back on an exception. The
 * work uses RulesExec for writes and Exists for row checks, passing every value as a bound
 * parameter. Lookup rules capture their result inside the work and fall back to false or empty
 * when it fails.
 */
#include "app/services/exec_rules.h"

#include "app/settings/options_item.h"
#include "app/settings/shared_settings.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/fq_database.h"
#include "data/local_query.h"
#include "foundation/logger.h"
#include "platform/datetime.h"

namespace eqir {

namespace {

std::string RulesErrorText(std::string_view where, std::string_view message) {
    return "An error occured in " + std::string(where) + ". Message: " + std::string(message);
}

/// Runs `work`, in a transaction of its own when asked and none is open. A failure rolls back
/// only a transaction started here: the caller's stays for the caller to end.
template <class Work>
bool Run(TUser& user, const char* where, bool ownTransaction, Work work,
         std::string* error = nullptr) {
    TLocalDataSet* db = user.Database.get();
    if (!db) {
        if (error)
            *error = "No database connection";
        // Without a connection nothing is logged; only `error` reports it.
        return false;
    }
    // A caller's open transaction is joined, not nested: the work then runs inside it and nothing
    // is committed here.
    const bool started = ownTransaction && !db->InTransaction();
    try {
        if (started)
            db->StartTransaction();
        work(*db);
        // A refused commit raises: the write did not happen and is reported so.
        if (started)
            db->CommitOrRaise();
        return true;
    } catch (const std::exception& e) {
        // Only std::exception is caught and logged; any other thrown type leaves Run without the
        // rollback.
        DefaultLogger().Log(1, RulesErrorText(where, e.what()));
        if (error)
            *error = e.what();
        if (started && db->InTransaction())
            db->Rollback();
        return false;
    }
}

void RulesExec(TLocalDataSet& db, const std::string& sql, const TSQLParams& params) {
    auto q = db.NewQuery();
    q->SetSQL(sql);
    for (const auto& [name, value] : params)
        q->ParamByName(name).Value = value;
    q->ExecSQL();
}

bool Exists(TLocalDataSet& db, const std::string& sql, const TSQLParams& params) {
    auto q = db.NewQuery();
    q->SetSQL(sql);
    for (const auto& [name, value] : params)
        q->ParamByName(name).Value = value;
    q->Open();
    // True when the query gives at least one row.
    return !q->Eof();
}

} // namespace

void InitAccessRights(TUser& user) {
    bool holds = false;
    if (user.Database)
        holds = HasAllRights(*user.Database, user.TVROUser::UserID, std::to_string(SignRight),
                             user.RightsUserID, user.Rights);
    user.ExecState.AccessRights = holds ? "si" : "";
}

bool ReferenceExists(TUser& user, const std::string& reference, std::int32_t formAppl) {
    bool found = false;
    Run(user, "TExecMain.ReferenceExists", false, [&](TLocalDataSet& db) {
        // The lock table is only queried when no application matches, and its check ignores
        // FormAppl; a failed query leaves found false.
        found =
            Exists(db, "SELECT RefNo FROM PatAppl  WHERE RefNo = :RefNo AND FormAppl = :FormAppl",
                   {{"RefNo", Variant(reference)}, {"FormAppl", Variant(formAppl)}}) ||
            Exists(db, "SELECT RefNo FROM lockinfo  WHERE RefNo = :RefNo ",
                   {{"RefNo", Variant(reference)}});
    });
    return found;
}

bool SetAppStatus(TUser& user, std::int32_t applSeqNo, bool resetRetry, bool ownTransaction,
                  const std::string& status, std::string* error) {
    return Run(
        user, "TExecMain.SetAppStatus", ownTransaction,
        [&](TLocalDataSet& db) {
            // This update uses the executor's FormID, not applSeqNo; with ownTransaction both
            // statements commit or roll back together.
            if (resetRetry)
                RulesExec(db, "UPDATE Forms SET Retry = 0, CryptoHex = NULL WHERE FormID = :FormID",
                          {{"FormID", Variant(user.ExecState.FormID)}});
            RulesExec(db,
                      "UPDATE PatAppl SET AppStatus = :AppStatus WHERE (ApplSeqNo = :ApplSeqNo)",
                      {{"AppStatus", Variant(status)}, {"ApplSeqNo", Variant(applSeqNo)}});
        },
        error);
}

namespace {

/// One column of the form set from a bound value, CryptoHex cleared with it.
bool SetFormColumn(TUser& user, const char* where, const char* column, std::int32_t formID,
                   bool ownTransaction, const Variant& value, std::string* error) {
    // The column name goes into the SQL text and names its parameter; "ApplRecNo" gives "UPDATE
    // Forms SET ApplRecNo = :ApplRecNo, CryptoHex = NULL  WHERE (FormID = :FormID)". Callers here
    // pass fixed column literals.
    const std::string name(column);
    return Run(
        user, where, ownTransaction,
        [&](TLocalDataSet& db) {
            RulesExec(db,
                      "UPDATE Forms SET " + name + " = :" + name +
                          ", CryptoHex = NULL  WHERE (FormID = :FormID)",
                      {{name, value}, {"FormID", Variant(formID)}});
        },
        error);
}

} // namespace

bool SetApplRecNo(TUser& user, std::int32_t formID, bool ownTransaction,
                  const std::string& number, std::string* error) {
    return SetFormColumn(user, "TExecMain.SetApplRecNo", "ApplRecNo", formID, ownTransaction,
                         Variant(number), error);
}

bool SetLastSaved(TUser& user, std::int32_t formID, bool ownTransaction, TDateTime time,
                  std::string* error) {
    return SetFormColumn(user, "TExecMain.SetLastSaved", "LastSaved", formID, ownTransaction,
                         Variant::FromDateTime(time), error);
}

bool SetDescription(TUser& user, std::int32_t formID, const std::string& text,
                    std::string* error) {
    // Always asks for its own transaction, so Run starts one unless the caller has one open.
    return SetFormColumn(user, "TExecMain.SetDescription", "Description", formID, true,
                         Variant(text), error);
}

bool IsReceiptStored(TUser& user, std::int32_t formID) {
    bool stored = false;
    Run(user, "TExecMain.IsReceiptStored", false, [&](TLocalDataSet& db) {
        auto q = db.NewQuery();
        q->SetSQL("SELECT Receipt FROM Forms WHERE FormID = :FormID");
        q->ParamByName("FormID").SetAsInteger(formID);
        q->Open();
        // False for a missing form and, since the flag starts false, also when the query fails.
        stored = !q->Eof() && q->Fields(0).AsString() == "R";
    });
    return stored;
}

bool StoreReceiptFlag(TUser& user, const std::string& flag, std::int32_t formID) {
    // Receipt and SentDate are written in one transaction of its own unless one is already open.
    return Run(user, "TExecMain.StoreReceiptFlag", true, [&](TLocalDataSet& db) {
        RulesExec(db,
                  "UPDATE Forms SET Receipt = :Receipt, SentDate = :SentDate, CryptoHex = NULL "
                  "WHERE FormID = :FormID",
                  {{"Receipt", Variant(flag)},
                   {"SentDate", Variant::FromDateTime(Now())},
                   {"FormID", Variant(formID)}});
    });
}

std::string GetServerURL(TUser& user) {
    const TExecMainState& exec = user.ExecState;
    // A package from a CD-R uses the options' CdrURL whatever the data dictionary holds.
    if (exec.SendRoute == 4)
        return user.Options->CdrURL;
    if (!user.DataDictionary)
        return {};
    // The database path decides between the production and the other server column of the filing
    // option.
    const char* column = IsProductionDatabasePath(user.DatabasePath()) ? "PServer" : "DServer";
    return GetFilingOption(*user.DataDictionary,
                           user.Options->FindFormItem(exec.FormAppl, exec.FormTyp),
                           user.Options->WorkFolder, column);
}

} // namespace eqir
