// The export screen's application list read through the forms' key rows gives the rows, order,
// cells and count of the join of forms, applications and owners it replaces, for every filter
// and sort, after each kind of write to those tables.

#include "reference/exchange/export_lists.h"

#include "app/session/lib_consts.h"
#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/date_texts.h"
#include "platform/sysutils.h"
#include "reference/exchange/exchange_fixture.h"

#include <map>

namespace eqir::test {
namespace {

// Seeds fifteen forms across statuses, folders, owners and application kinds, plus two that start
// outside the join. It then compares the export list with an equivalent SQL join for each user,
// status and sort.
class ExportRequeryTest : public ExchangeTest {
protected:
    ExportRequeryTest() {
        AddTeamAndFolders();
        // A third owner, so the forms given to user 10003 have an owner row.
        Exec("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT) VALUES (10003, 'bert', 4, 0)");
        // Every status, folder and owner kind, installed and other types; distinct save
        // times, as the date sort has no second key.
        const struct {
            int Id;
            const char* Status;
            int Appl, Folder, Uid;
        } forms[] = {
            {1, "F", 1, 50003, 10001},  {2, "S", 1, 60001, 10002},  {3, "R", 2, 60002, 10002},
            {4, "C", 1, 60003, 10003},  {5, "T", 3, 50000, 10001},  {6, "B", 1, 50003, 10001},
            {7, "A", 1, 50003, 10001},  {8, "0", 1, 50003, 10001},  {9, "F", 1, 50001, 10001},
            {10, "F", 7, 50003, 10001}, {11, "F", 1, 50003, 10003}, {12, "C", 2, 60001, 10001},
            {13, "S", 1, 50003, 10002}, {14, "F", 1, 60003, 10002}, {15, "R", 3, 50003, 10003},
        };
        for (const auto& f : forms) {
            // References run opposite to ids, so form 1 gets REF-99 and form 15 gets REF-85, and
            // the reference sort differs from id order; attachment counts cycle as id % 4.
            AddApplication(f.Id, "REF-" + std::to_string(100 - f.Id), f.Appl, 1, f.Status, f.Id % 4,
                           f.Folder, f.Uid);
            // The hour is id % 24 and the minute is id * 7 % 60, so form 3 saves at 3:21 and form
            // 9 at 9:03.
            Exec("UPDATE Forms SET LastSaved = :D, RedValidCount = :R, YellowValidCount = :Y, "
                 "GreenValidCount = :G WHERE FormID = :F",
                 {{"D", Variant("2026-01-01 " + std::to_string(f.Id % 24) + ":" +
                                std::to_string(f.Id * 7 % 60) + ":00")},
                  {"R", Variant(f.Id % 3)},
                  {"Y", Variant(f.Id % 5)},
                  {"G", Variant(f.Id)},
                  {"F", Variant(f.Id)}});
        }
        // A form whose application is missing, and one whose owner is no user.
        Exec("INSERT INTO Forms (FormID, ApplSeqNo, UID, FolderID, FormTyp, LastSaved) VALUES "
             "(20, 9020, 10001, 50003, 1, '2026-02-01 00:00:00')");
        // Owner 99999 has no EUSERS row, so this form is also out of the join until that user is
        // inserted.
        AddApplication(21, "REF-NOBODY", 1, 1, "F", 0, 50003, 99999);
    }

    /// The rows of the join the list replaced, cells as the grid shows them, in its order.
    std::vector<std::string> JoinRows(char status, int sortColumn, const std::string& direction,
                                      int& count) {
        // Inner joins over the three tables exclude a form that lacks its application or owner;
        // COUNT(*) OVER () puts the total row count on every row.
        std::string sql =
            "SELECT f.FormID, f.FormTyp, f.LastSaved, f.RedValidCount, f.YellowValidCount, "
            "f.GreenValidCount, f.AttachCount, p.RefNo, p.FormAppl, p.AppStatus, COUNT(*) OVER "
            "() AS RowTotal FROM PatAppl p, Forms f, EUsers e WHERE f.ApplSeqNo = p.ApplSeqNo "
            "AND f.UID = e.UID";
        // Folder managers other than user 10001 see only permitted or inherited folders plus 50003
        // and 50000; everyone else sees every folder but 50001.
        if (user->Options->FolderManager && user->TVROUser::UserID != 10001)
            sql += " AND (f.FolderID IN (SELECT UID FROM UPerm WHERE UID_OBJ = 209 AND "
                   "UID_OWNER = :Owner) OR f.FolderID IN (SELECT DISTINCT ui.UID FROM uinherit "
                   "ui JOIN u_p_groups_parent(:Owner) folders ON folders.id_parent = ui.uidp) OR "
                   "f.FolderID = 50003 OR f.FolderID = 50000)";
        else
            sql += " AND f.FolderID <> 50001";
        // Status A means every status except B, A and 0; any other letter matches that status
        // alone.
        sql += status == 'A' ? " AND NOT p.AppStatus IN ('B', 'A', '0')"
                             : " AND p.AppStatus = '" + std::string(1, status) + "'";
        // Keeps form type 1 of application kinds 1 to 3: kind 2 gives 2*100+1 = 201 and passes,
        // while form 10's kind 7 gives 701 and is dropped.
        sql += " AND p.FormAppl*100 + f.FormTyp IN (101, 201, 301)";
        // Column 2 sorts by reference and column 8 by attachments; any other column, 0 included,
        // sorts by save time.
        const char* field = sortColumn == 2   ? "RefNo"
                            : sortColumn == 8 ? "AttachCount"
                                              : "LastSaved";
        sql += std::string(" ORDER BY ") + field + " " + direction;
        // Every sort except the date sort breaks ties by reference.
        if (sortColumn != 1)
            sql += ", RefNo";
        TLocalQuery q(user->Database.get());
        q.SetSQL(sql);
        // The Owner parameter exists only when the folder-manager branch was appended.
        if (TParam* p = q.Params().FindParam("Owner"))
            p->SetAsInteger(user->TVROUser::UserID);
        q.Open();
        std::vector<std::string> rows;
        count = 0;
        static const std::map<std::string, std::string> statusNames{{"T", "Template"},
                                                                    {"F", "Draft"},
                                                                    {"S", "Ready to sign"},
                                                                    {"R", "Ready to send"},
                                                                    {"C", "Sent"}};
        for (; !q.Eof(); q.Next()) {
            // Every row carries the same total, so the last row read sets count; with no rows it
            // stays 0.
            count = q.FieldByName("RowTotal").AsInteger();
            const std::string st = Trim(q.FieldByName("AppStatus").AsString());
            const bool templateRow = st == "T";
            // A kind and form type with no installed form item leave the type cell empty.
            const TOptionsItem* type = user->Options->FindFormItem(
                q.FieldByName("FormAppl").AsInteger(), q.FieldByName("FormTyp").AsInteger());
            // Template rows show empty count cells, as the grid does.
            const auto counted = [&](const char* name) {
                return templateRow ? std::string() : q.FieldByName(name).AsString();
            };
            // A status missing from the map leaves the status cell empty.
            const auto found = statusNames.find(st);
            // Cells are joined with | in the order ListRows compares them: id, date, reference,
            // the three counts, type, attachments and status.
            rows.push_back(q.FieldByName("FormID").AsString() + "|" +
                           DateToDMYText(q.FieldByName("LastSaved").AsDateTime()) + "|" +
                           q.FieldByName("RefNo").AsString() + "|" + counted("RedValidCount") +
                           "|" + counted("YellowValidCount") + "|" + counted("GreenValidCount") +
                           "|" + (type ? type->TemplateType : "") + "|" + counted("AttachCount") +
                           "|" + (found == statusNames.end() ? "" : found->second));
        }
        return rows;
    }

    /// The list's rows, cells as the grid gives them.
    static std::vector<std::string> ListRows(TSelectedGridList& list) {
        std::vector<std::string> rows;
        TSelectedForm form;
        // Reads rows until RowForm reports no form at that index.
        for (int row = 0; list.RowForm(row, form); ++row) {
            std::string line = std::to_string(form.FormId);
            // Columns 1, 2 and 4 to 9 line up with the join's cells; columns 0 and 3 are not
            // compared.
            for (int column : {1, 2, 4, 5, 6, 7, 8, 9}) {
                std::int32_t a = 0, b = 0, c = 0;
                std::string text;
                list.GetCell(column, row, a, b, c, text);
                line += "|" + text;
            }
            rows.push_back(line);
        }
        return rows;
    }

    /// Every filter and sort: the list equals the join, rows, order, cells and count.
    void ExpectListEqualsJoin(const std::string& when) {
        const struct {
            bool FolderManager;
            int Uid;
        } users[] = {{false, 10001}, {true, 10002}, {true, 10001}};
        const std::pair<int, const char*> sorts[] = {{1, "ASC"},  {1, "DESC"}, {2, "ASC"},
                                                     {2, "DESC"}, {8, "DESC"}, {0, "ASC"}};
        // 3 users, 6 statuses and 6 sorts give 108 comparisons per call.
        for (const auto& u : users)
            for (char status : {'A', 'F', 'S', 'R', 'C', 'T'})
                for (const auto& [column, direction] : sorts) {
                    // The options are set before the list is built and requeried, so the list
                    // reads them as the join does.
                    user->Options->FolderManager = u.FolderManager;
                    user->TVROUser::UserID = u.Uid;
                    TSelectedGridList list(*user);
                    list.SortColumn = column;
                    list.SortDirection = direction;
                    list.Requery(status);
                    int count = -1;
                    const std::vector<std::string> expected =
                        JoinRows(status, column, direction, count);
                    // The label names the write stage and the combination, so a failure points at
                    // one case.
                    const std::string where = when + ", manager " +
                                              std::to_string(u.FolderManager) + " user " +
                                              std::to_string(u.Uid) + " status " + status +
                                              " sort " + std::to_string(column) + direction;
                    EXPECT_EQ(ListRows(list), expected) << where;
                    EXPECT_EQ(list.RowCount, count) << where;
                }
    }
};

TEST_F(ExportRequeryTest, TheListGivesTheRowsOfTheJoinAfterEveryKindOfWrite) {
    ExpectListEqualsJoin("seeded");
    // Forms: moved to the trash and to another folder, saved again, another type, another
    // owner, one that is no user, counts that only the cells show.
    Exec("UPDATE Forms SET FolderID = 50001 WHERE FormID = 1");
    Exec("UPDATE Forms SET FolderID = 60001 WHERE FormID = 11");
    Exec("UPDATE Forms SET LastSaved = '2026-05-05 05:05:05' WHERE FormID = 2");
    Exec("UPDATE Forms SET FormTyp = 2 WHERE FormID = 3");
    Exec("UPDATE Forms SET UID = 10002 WHERE FormID = 4");
    // UID 99998 has no user row, so form 13 leaves the join and must leave the list too.
    Exec("UPDATE Forms SET UID = 99998 WHERE FormID = 13");
    Exec("UPDATE Forms SET RedValidCount = 42, AttachCount = 9, GreenValidCount = NULL WHERE "
         "FormID IN (12, 14)");
    ExpectListEqualsJoin("forms updated");
    // Applications: status, reference and application kind.
    Exec("UPDATE PatAppl SET AppStatus = 'C' WHERE ApplSeqNo = 1012");
    Exec("UPDATE PatAppl SET AppStatus = 'B' WHERE ApplSeqNo = 1015");
    Exec("UPDATE PatAppl SET RefNo = 'AAA-FIRST' WHERE ApplSeqNo = 1014");
    // Application kind 7 is not an installed type, so these writes move rows out of the list and
    // back into it.
    Exec("UPDATE PatAppl SET FormAppl = 7 WHERE ApplSeqNo = 1002");
    Exec("UPDATE PatAppl SET FormAppl = 1 WHERE ApplSeqNo = 1010");
    ExpectListEqualsJoin("applications updated");
    // Gone: an application (its form stays), an owner, a form; the missing application and
    // owner come into being.
    Exec("DELETE FROM PatAppl WHERE ApplSeqNo = 1004");
    // Deleting owner 10003 drops that user's forms from the join even though the forms remain.
    Exec("DELETE FROM EUSERS WHERE UID = 10003");
    Exec("DELETE FROM Forms WHERE FormID = 7");
    // Application 9020 and user 99999 now exist, so forms 20 and 21 enter the results.
    Exec("INSERT INTO PatAppl (ApplSeqNo, RefNo, FormAppl, AppStatus) VALUES (9020, 'LATE', 1, "
         "'S')");
    Exec("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT) VALUES (99999, 'late', 4, 0)");
    ExpectListEqualsJoin("deleted and added");
    // The session's own unsaved writes are listed as the join lists them.
    TLocalDataSet& db = *user->Database;
    // Writes inside an open transaction: the list must see the session's own uncommitted rows, and
    // after rollback the earlier state again.
    db.StartTransaction();
    ASSERT_TRUE(db.ExecSQL("UPDATE Forms SET FolderID = 60002 WHERE FormID = 8"));
    ASSERT_TRUE(db.ExecSQL("UPDATE PatAppl SET AppStatus = 'F' WHERE ApplSeqNo = 1008"));
    ASSERT_TRUE(db.ExecSQL("DELETE FROM Forms WHERE FormID = 2"));
    ExpectListEqualsJoin("unsaved");
    db.Rollback();
    ExpectListEqualsJoin("rolled back");
}

TEST_F(ExportRequeryTest, TheListReadsTheKeyRowsAndTheAttachmentSortTheForms) {
    // A key row written behind the triggers' back shows where the list reads from.
    Exec("UPDATE GridKeys SET RefNo = 'FROM-KEYS' WHERE FormID = 1");
    TSelectedGridList list(*user);
    // Status F lists drafts, which include form 1.
    list.Requery('F');
    std::vector<std::string> refs;
    TSelectedForm form;
    for (int row = 0; list.RowForm(row, form); ++row)
        refs.push_back(form.RefNo);
    EXPECT_NE(std::find(refs.begin(), refs.end(), "FROM-KEYS"), refs.end());
    // Sorting by attachments (column 8) reads the forms themselves, so form 1 shows its real
    // reference REF-99 (100 - 1) and the planted one disappears.
    list.SortColumn = 8;
    list.Requery('F');
    refs.clear();
    for (int row = 0; list.RowForm(row, form); ++row)
        refs.push_back(form.RefNo);
    EXPECT_EQ(std::find(refs.begin(), refs.end(), "FROM-KEYS"), refs.end());
    EXPECT_NE(std::find(refs.begin(), refs.end(), "REF-99"), refs.end());
}

} // namespace
} // namespace eqir::test
