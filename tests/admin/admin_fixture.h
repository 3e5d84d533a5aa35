#pragma once
/// Administration sessions of logged-in users on a fresh database of the program's schema,
/// with helpers that write rows and links and read the OUTPUT a call left.

#include "admin/principals/admin.h"
#include "admin/principals/admin_rows.h"
#include "admin/principals/base_user_data_list.h"
#include "app/grid_session_fixture.h"
#include "data/local_query.h"
#include "support/scripted_client.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace eqir::test {

class AdminTest : public GridSessionTest {
protected:
    void SetUp() override {
        OpenGridSession();
        Settle(*user);
    }
    void TearDown() override {
        adm.reset();
        GridSessionTest::TearDown();
    }
    /// The administration of the session, locked, its set-up output left out.
    void OpenAdmin() {
        adm = std::make_unique<TAdmin>(*user);
        adm->StartTransactionAndLock();
        TakeOutput(*user);
    }
    /// One number read through the administration (its uncommitted changes included).
    std::int32_t Count(const std::string& sql) {
        auto q = adm->Database().NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Fields(0).AsInteger();
    }
    /// The first translation tells the client its language; done here, out of the answers
    /// the tests compare.
    static void Settle(TUser& session) {
        session.PrepareParts(); // as after the client's first event (its settings set the language)
        session.DictionaryWord("LibAdmin.Const.1", "User Administration");
        session.Output.Clear();
    }

    /// Another logged-in session of `uid` on the same database.
    std::unique_ptr<TUser> OtherSession(std::int32_t uid = AdministratorUserId,
                                        const std::string& name = "second") {
        auto other = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>());
        other->IsLoggedIn = true;
        other->OpenDatabase(databasePath, TestLogin());
        other->TVROUser::UserID = uid;
        other->FullName = name;
        Settle(*other);
        return other;
    }

    /// The OUTPUT items written so far as "name=value" (as the client reads them); clears them.
    static std::vector<std::string> TakeOutput(TServerUser& session) {
        std::vector<std::string> lines;
        for (const TOutputItem& item : ParseAnswer(session.StoreOutputList()->Lines.Text()))
            lines.push_back(item.Name + "=" + item.Value);
        session.Output.Clear();
        return lines;
    }
    /// The first OUTPUT item as "name=value" ("<none>" without one); clears them all.
    static std::string FirstOutput(TServerUser& session) {
        const auto lines = TakeOutput(session);
        return lines.empty() ? "<none>" : lines.front();
    }
    /// The OUTPUT items of that name, in order, cleared afterwards.
    static std::vector<std::string> TakeValues(TServerUser& session, const std::string& name) {
        std::vector<std::string> values;
        for (const std::string& line : TakeOutput(session))
            if (line.compare(0, name.size() + 1, name + "=") == 0)
                values.push_back(line.substr(name.size() + 1));
        return values;
    }

    void Row(std::int32_t uid, const std::string& name, std::int32_t kind,
             const std::string& first = {}, const std::string& last = {},
             const std::string& disabled = "0", std::int32_t parent = 0) {
        auto text = [](const std::string& v) { return v.empty() ? Variant::Null() : Variant(v); };
        Exec("INSERT INTO eusers (uid, uname, utype, ufirstname, ulastname, udisabled, uidparent) "
             "VALUES (:uid, :uname, :utype, :f, :l, :d, :p)",
             {{"uid", Variant(uid)},
              {"uname", text(name)},
              {"utype", Variant(kind)},
              {"f", text(first)},
              {"l", text(last)},
              {"d", Variant(disabled)},
              {"p", Variant(parent)}});
    }
    void Link(std::int32_t child, std::int32_t parent) {
        Exec("INSERT INTO uinherit (uid, uidp) VALUES (:c, :p)",
             {{"c", Variant(child)}, {"p", Variant(parent)}});
    }
    /// One value read on a connection of its own (committed data only).
    std::string Committed(const std::string& sql, const TSQLParams& params = {}) {
        auto db = ConnectTestDatabase(databasePath);
        auto q = db->NewQuery();
        q->SetSQL(sql);
        for (const auto& [name, value] : params)
            q->ParamByName(name).Value = value;
        q->Open();
        return q->Eof() ? "<none>" : q->Fields(0).IsNull() ? "<null>" : q->Fields(0).AsString();
    }
    /// A list of one kind registered in the session as the frames register theirs.
    std::unique_ptr<TBaseUserDataList> NewList(TAdmin& a, std::int32_t kind,
                                               const std::string& listName,
                                               const std::string& grid) {
        auto list = std::make_unique<TBaseUserDataList>(a, kind, grid);
        a.Session().AddDGDataListServer(listName, *list);
        return list;
    }
    /// The grid row of a uid in a list, -1 when it is not listed.
    static std::int32_t RowOf(TBaseUserDataList& list, std::int32_t uid) {
        const auto uids = Uids(list);
        const auto it = std::find(uids.begin(), uids.end(), uid);
        return it == uids.end() ? -1 : static_cast<std::int32_t>(it - uids.begin());
    }
    /// The uids of the rows of a list, read by moving through it.
    static std::vector<std::int32_t> Uids(TBaseUserDataList& list) {
        std::vector<std::int32_t> uids;
        for (std::int32_t row = 0; row < list.RowCount(); ++row)
            uids.push_back(list.MoveToRow(row));
        return uids;
    }

    std::unique_ptr<TAdmin> adm;
};

} // namespace eqir::test
