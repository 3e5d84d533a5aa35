/*
 * Builds a read-only summary grid for a set of groups: optionally the enabled persons in those
 * groups, then the privileges granted to the groups and their ancestors, each under a category
 * heading. Fill rebuilds rows_ and has the grid redraw every row. GetCell places each row's text
 * by its code: "0" in column 0, "1" in column 1, and "2" as a bullet image in column 2 with the
 * text in column 3. Category names come from walking uidparent links with one prepared lookup
 * query. They are cached for the process per database name and uid, under a mutex.
 */
#include "admin/principals/summary_data_list.h"

#include "admin/principals/admin.h"
#include "admin/principals/admin_rows.h"
#include "admin/principals/uid_list.h"
#include "app/session/user.h"
#include "app/session/user_rights.h"
#include "data/engine_order.h"
#include "data/local_data_set.h"
#include "data/local_query.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>

namespace eqir {

namespace {

// Groups per statement of contained persons, as for the privileges.
constexpr std::size_t GroupsPerStatement = 500;

/// Category names by database and privilege uid, for the life of the process: demonstration
/// and production databases share it.
struct TTopLevelCache {
    // The cache is shared by every summary list in the process, so Names is read and written only
    // under this lock.
    std::mutex Lock;
    std::map<std::pair<std::string, std::int32_t>, std::string> Names;
};

TTopLevelCache& TopLevelCache() {
    static TTopLevelCache cache;
    return cache;
}

struct TPersonRow {
    std::int32_t Uid;
    Variant First;
    Variant Last;
};

} // namespace

// The lookup is prepared once and reused for each step of TopLevelName. It finds only enabled
// rows, so a disabled ancestor ends the walk with the empty name.
TSummaryDataList::TSummaryDataList(TAdmin& admin, std::string gridName)
    : TDGDataListServer(admin.Session()), admin_(admin), gridName_(std::move(gridName)),
      lookup_(std::make_unique<TLocalQuery>(&admin.Database())),
      privileges_(std::make_unique<TPrivilegeStatements>(admin.Database())) {
    lookup_->SetSQL("SELECT * FROM eusers WHERE uid = :uid AND (udisabled IS NULL OR udisabled "
                    "<> '1')");
}

TSummaryDataList::~TSummaryDataList() = default;

std::string TSummaryDataList::GridName() const {
    return Table.empty() ? gridName_ : Table;
}

void TSummaryDataList::Fill(const std::string& groups, bool withPersons) {
    const TAdminTexts& texts = admin_.Texts;
    const std::vector<std::int32_t> ids = ParseUidList(groups);
    // A failed read keeps the rows the grid shows.
    std::vector<TSummaryRow> shown = std::move(rows_);
    rows_.clear();
    try {
        if (withPersons) {
            Add(texts.SummaryUsers, "0");
            AddPersons(ids);
            Add("", "");
        }
        Add(texts.SummaryPrivileges, "0");
        // heading is the row count just after the privileges heading. If nothing follows it,
        // including when no groups were given, the no-privileges line is added.
        const std::size_t heading = rows_.size();
        if (!ids.empty())
            AddPrivileges(ids);
        if (rows_.size() == heading)
            Add(texts.SummaryNoPrivileges, "1");
    } catch (...) {
        rows_ = std::move(shown);
        throw;
    }
    const auto count = static_cast<std::int32_t>(rows_.size());
    User->AddOutput(GridName() + "._RowCount", Variant(count));
    SetEmptyGrid(count == 0);
    RefreshData(0, -1);
}

void TSummaryDataList::AddPersons(const std::vector<std::int32_t>& groups) {
    std::vector<TPersonRow> persons;
    std::unordered_set<std::int32_t> seen;
    // Groups are bound in batches of at most 500 parameters. For example, 1200 groups give
    // statements of 500, 500 and 200 groups, each numbering its parameters from :g0.
    for (std::size_t from = 0; from < groups.size(); from += GroupsPerStatement) {
        const std::size_t to = std::min(groups.size(), from + GroupsPerStatement);
        std::string sql = "SELECT DISTINCT u.ufirstname, u.ulastname, u.uid FROM uinherit i  "
                          "LEFT JOIN eusers u ON u.uid = i.uid  WHERE   i.uidp in ( ";
        for (std::size_t i = from; i < to; ++i)
            sql += (i > from ? ",:g" : ":g") + std::to_string(i - from);
        sql += ")   AND u.utype = 4  AND (u.udisabled IS NULL OR u.udisabled <> '1') ORDER BY "
               "u.ufirstname, u.ulastname ";
        TLocalQuery q(&admin_.Database());
        q.SetSQL(sql);
        for (std::size_t i = from; i < to; ++i)
            q.ParamByName("g" + std::to_string(i - from)).SetAsInteger(groups[i]);
        q.Open();
        for (; !q.Eof(); q.Next()) {
            const std::int32_t uid = q.FieldByName("uid").AsInteger();
            // A person found through several groups, even in different batches, is kept once, at
            // the first place it was found.
            if (seen.insert(uid).second)
                persons.push_back({uid, q.FieldByName("ufirstname").Value(),
                                   q.FieldByName("ulastname").Value()});
        }
    }
    // With a single batch the statement's ORDER BY already sorts the persons. Several batches are
    // each sorted only within themselves, so the merged list is sorted again in the engine's
    // order, by first name and then last name; the stable sort keeps ties in arrival order.
    if (groups.size() > GroupsPerStatement)
        std::stable_sort(persons.begin(), persons.end(), [](const auto& a, const auto& b) {
            const int first = CompareInEngineOrder(OrderValueOf(a.First), OrderValueOf(b.First));
            if (first != 0)
                return first < 0;
            return CompareInEngineOrder(OrderValueOf(a.Last), OrderValueOf(b.Last)) < 0;
        });
    for (const TPersonRow& p : persons) {
        const std::string first = p.First.IsEmptyOrNull() ? "" : p.First.AsString();
        const std::string last = p.Last.IsEmptyOrNull() ? "" : p.Last.AsString();
        // The space is always added, so a person with only a last name shows a leading space.
        Add(first + " " + last, "2");
    }
}

void TSummaryDataList::AddPrivileges(const std::vector<std::int32_t>& groups) {
    TUser& session = admin_.Session();
    TLocalDataSet& db = admin_.Database();
    const std::size_t heading = rows_.size();
    std::string category;
    std::string previous;
    for (const TGrantedPrivilege& row : GrantedPrivileges(*privileges_, GroupsWithAncestors(db, groups))) {
        if (row.Uid == HiddenPrivilegeId)
            continue;
        // Only rows with a parent look up their category; a row whose ParentUid is 0 keeps the
        // category of the row before it.
        if (row.ParentUid != 0)
            category = TopLevelName(row.Uid);
        // A changed category opens a new heading, with a blank row before it except the first. For
        // example, privileges in A, A, B give heading A, two items, a blank row, heading B, one
        // item.
        if (category != previous) {
            if (rows_.size() != heading)
                Add("", "");
            Add(session.TranslateText(category, 2, session.Language), "1");
            previous = category;
        }
        Add(session.TranslateText(row.Name, 2, session.Language), "2");
    }
}

std::string TSummaryDataList::TopLevelName(std::int32_t uid) {
    TTopLevelCache& cache = TopLevelCache();
    // The key pairs the database name with the uid, so equal uids in different databases keep
    // separate names.
    const auto key = std::make_pair(admin_.Database().DatabaseName(), uid);
    {
        std::lock_guard lock(cache.Lock);
        if (auto it = cache.Names.find(key); it != cache.Names.end())
            return it->second;
    }
    std::string name;
    std::int32_t id = uid;
    // The walk climbs at most MaxPrivilegeDepth parents. A row that is not found, and a walk that
    // reaches the depth limit, both leave the name empty.
    for (int depth = 0; depth < MaxPrivilegeDepth; ++depth) {
        lookup_->Close();
        lookup_->ParamByName("uid").SetAsInteger(id);
        lookup_->Open();
        if (lookup_->Eof()) {
            name.clear();
            break;
        }
        const TField& parent = lookup_->FieldByName("uidparent");
        if (parent.IsNull() || parent.AsInteger() == 0) {
            const TField& uname = lookup_->FieldByName("uname");
            name = uname.IsNull() ? std::string() : uname.AsString();
            break;
        }
        id = parent.AsInteger();
    }
    lookup_->Close();
    // The lookup runs outside the lock. If two lists look up the same uid at once, emplace keeps
    // the first name stored; empty names are cached too.
    std::lock_guard lock(cache.Lock);
    cache.Names.emplace(key, name);
    return name;
}

void TSummaryDataList::OnInitGrid() {
    const std::string grid = GridName();
    User->AddOutput(grid + ".DrawLines", Variant(false));
    User->AddOutput(grid + ".RowSelect", Variant(true));
    User->AddOutput(grid + ".ColCount", Variant(4));
    const int widths[] = {1, 5, 10, 107};
    for (int i = 0; i < 4; ++i)
        User->AddOutput(grid + ".Columns[" + std::to_string(i) + "].Width", Variant(widths[i]));
    User->AddOutput(grid + ".Columns[0].FontStyle", Variant("[fsBold]"));
    User->AddOutput(grid + ".Columns[2].ColumnType", Variant("csImage"));
    User->AddOutput(grid + ".Columns[2].ImageInvert", Variant(true));
    User->AddOutput(grid + "._RedrawSize", Variant(std::string()));
    // The grid starts without persons and with no groups.
    Fill("", false);
}

void TSummaryDataList::GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1,
                               std::int32_t&, std::int32_t&, std::string& text) {
    // A row past the summary leaves the text as passed in.
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size())
        return;
    const TSummaryRow& line = rows_[static_cast<std::size_t>(row)];
    // Headings ("0") and categories ("1") set attr1 to 4; a "2" row fills columns 2 and 3, and
    // every other cell stays empty.
    if ((column == 0 && line.Code == "0") || (column == 1 && line.Code == "1")) {
        text = line.Text;
        attr1 = 4;
    } else if (column == 2 && line.Code == "2") {
        text = "bullet2";
    } else if (column == 3 && line.Code == "2") {
        text = line.Text;
    }
}

} // namespace eqir
