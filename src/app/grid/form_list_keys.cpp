// The file grid's keys and rows: the ordered keys of a view (sorted by the engine or here),
// and the rows of a page or a selection read by their keys and kept.

#include "app/grid/form_list.h"

#include "app/grid/form_list_rows.h"
#include "app/grid/grid_counts.h"
#include "app/grid/grid_col.h"
#include "app/settings/options_item.h"
#include "data/engine_order.h"
#include "data/row_stream.h"
#include "data/sql_text.h"
#include "foundation/logger.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace eqir {

using namespace form_list_detail;

namespace {

/// One column of an ORDER BY clause.
struct TOrderColumn {
    std::string Name;
    bool Descending = false;
};

/// The columns of an ORDER BY clause ("ORDER BY a DESC, b"), in order; none without a clause;
/// nullopt when the clause is anything else than a list of columns, each with an optional
/// direction.
std::optional<std::vector<TOrderColumn>> OrderColumns(const std::string& orderBy) {
    const std::string upper = UpperCase(orderBy);
    const std::size_t at = upper.find("ORDER BY");
    if (at == std::string::npos)
        return std::vector<TOrderColumn>{};
    std::vector<TOrderColumn> columns;
    for (const std::string& piece : SplitString(orderBy.substr(at + 8), ",")) {
        const std::string item = Trim(piece);
        const std::size_t blank = item.find_first_of(" \t");
        const std::string name = item.substr(0, blank);
        const std::string direction =
            blank == std::string::npos ? std::string() : UpperCase(Trim(item.substr(blank)));
        const bool plainName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
        });
        if (!plainName || (!direction.empty() && direction != "DESC" && direction != "ASC"))
            return std::nullopt;
        columns.push_back({name, direction == "DESC"});
    }
    return columns;
}

/// The UIDs of EUsers, against which the keys of a large view are checked.
std::unordered_set<std::int32_t> OwnerIds(TLocalDataSet& db) {
    std::unordered_set<std::int32_t> ids;
    ForEachRow(db, "SELECT UID FROM EUsers", {},
               [&](std::vector<Variant>& row) { ids.insert(row.at(0).AsInteger()); });
    return ids;
}

/// The columns the grid sorts by, by the table that holds them; a column of neither list is
/// read through the join.
bool IsFormsColumn(const std::string& name) {
    static const std::unordered_set<std::string> names{"LASTSAVED", "SENTDATE", "FORMTYP",
                                                       "APPLRECNO", "RETRY"};
    const std::string upper = UpperCase(name);
    return StartsStr("F.", upper) || names.count(upper);
}

bool IsApplicationsColumn(const std::string& name) {
    static const std::unordered_set<std::string> names{"REFNO", "FORMAPPL", "APPSTATUSINT"};
    const std::string upper = UpperCase(name);
    return StartsStr("P.", upper) || names.count(upper);
}

std::string Qualified(const std::string& alias, const std::string& name) {
    return name.find('.') == std::string::npos ? alias + "." + name : name;
}

/// The keys of a view over all folders, read without the join: the applications of the view
/// and the forms of the view each in one scan, matched here by ApplSeqNo. A look-up of each
/// form's application in the engine costs more than reading every application once. The
/// sort values of `order` are appended to `values`, a key's after another; false (nothing
/// read) when a sort column's table is not known. Both scans run in the one transaction; a
/// form written between them is listed or not as one read would have found it before or
/// after that write.
bool ReadKeysByScans(TLocalDataSet& db, const TKeyCondition& condition,
                     const std::vector<TOrderColumn>& order, std::vector<TFormKey>& keys,
                     std::vector<TOrderValue>& values) {
    // Where each sort value comes from: the form's row (true) or its application's.
    std::vector<bool> fromForm;
    std::string formColumns, applicationColumns;
    for (const TOrderColumn& column : order) {
        const bool form = IsFormsColumn(column.Name);
        if (!form && !IsApplicationsColumn(column.Name))
            return false;
        (form ? formColumns : applicationColumns) +=
            ", " + Qualified(form ? "f" : "p", column.Name);
        fromForm.push_back(form);
    }
    // The applications of the view by key: their FormAppl and sort values. ApplSeqNo is
    // PatAppl's key, so a form meets at most one of them, as in the join.
    struct TApplication {
        std::optional<std::int64_t> FormAppl;
        std::size_t FirstValue = 0;
    };
    std::unordered_map<std::int32_t, TApplication> applications;
    applications.reserve(1 << 16);
    std::deque<TOrderValue> applicationValues;
    ForEachRowPacked(db,
                     "SELECT p.ApplSeqNo, p.FormAppl" + applicationColumns +
                         " FROM PatAppl p WHERE 1 = 1" + condition.Applications,
                     condition.ApplicationParams, [&](std::vector<Variant>& row) {
                         TApplication a;
                         if (!row.at(1).IsNull())
                             a.FormAppl = row[1].AsInt64();
                         a.FirstValue = applicationValues.size();
                         for (std::size_t i = 2; i < row.size(); ++i)
                             applicationValues.push_back(OrderValueOf(row[i]));
                         applications.emplace(row.at(0).AsInteger(), a);
                     });
    // Forms are listed only with an owner in EUsers (UID is its key: the join neither added
    // nor repeated a row) and with an installed form type: FormAppl*100 + FormTyp, NULL when
    // either is.
    const std::unordered_set<std::int32_t> owners = OwnerIds(db);
    const std::unordered_set<std::int64_t> installed(condition.InstalledKeys.begin(),
                                                      condition.InstalledKeys.end());
    keys.reserve(applications.size());
    values.reserve(applications.size() * order.size());
    ForEachRowPacked(db,
                     "SELECT f.FormID, f.ApplSeqNo, f.UID, f.FormTyp" + formColumns +
                         " FROM Forms f WHERE 1 = 1" + condition.Forms,
                     condition.FormParams, [&](std::vector<Variant>& row) {
                         if (row.at(1).IsNull() || row.at(2).IsNull() || row.at(3).IsNull() ||
                             !owners.count(row[2].AsInteger()))
                             return;
                         const auto application = applications.find(row[1].AsInteger());
                         if (application == applications.end() ||
                             !application->second.FormAppl ||
                             !installed.count(*application->second.FormAppl * 100 +
                                              row[3].AsInt64()))
                             return;
                         keys.push_back({row.at(0).AsInteger(), row[1].AsInteger()});
                         std::size_t formValue = 4, applicationValue = application->second.FirstValue;
                         for (const bool form : fromForm)
                             values.push_back(form ? OrderValueOf(row.at(formValue++))
                                                   : applicationValues.at(applicationValue++));
                     });
    return true;
}

/// Most sort columns the numeric order below takes.
constexpr std::size_t NumericOrderColumns = 2;

/// The order of the keys by a clause of at most NumericOrderColumns columns that hold no text
/// (dates and numbers), then FormID, as CompareInEngineOrder orders them; empty when the
/// clause or a value does not allow it. NULL comes first ascending: it is kept as -infinity,
/// which no date or number read here is. The sort values sit beside the key, so sorting a
/// million keys does not chase each value through the value list.
std::vector<std::size_t> NumericOrder(const std::vector<TOrderColumn>& order,
                                      const std::vector<TFormKey>& keys,
                                      const std::vector<TOrderValue>& values) {
    const std::size_t width = order.size();
    if (width > NumericOrderColumns)
        return {};
    constexpr double NullValue = -std::numeric_limits<double>::infinity();
    struct TSortKey {
        std::array<double, NumericOrderColumns> Values{};
        std::int32_t FormID = 0;
        std::uint32_t Index = 0;
    };
    std::vector<TSortKey> sortKeys(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        TSortKey& k = sortKeys[i];
        for (std::size_t c = 0; c < width; ++c) {
            const TOrderValue& v = values[i * width + c];
            if (v.IsText || (!v.Null && (std::isnan(v.Number) || v.Number == NullValue)))
                return {};
            k.Values[c] = v.Null ? NullValue : v.Number;
        }
        k.FormID = keys[i].FormID;
        k.Index = static_cast<std::uint32_t>(i);
    }
    std::array<bool, NumericOrderColumns> descending{};
    for (std::size_t c = 0; c < width; ++c)
        descending[c] = order[c].Descending;
    std::sort(sortKeys.begin(), sortKeys.end(), [&](const TSortKey& a, const TSortKey& b) {
        for (std::size_t c = 0; c < width; ++c)
            if (a.Values[c] != b.Values[c])
                return descending[c] ? a.Values[c] > b.Values[c] : a.Values[c] < b.Values[c];
        return a.FormID < b.FormID;
    });
    std::vector<std::size_t> sorted(keys.size());
    for (std::size_t i = 0; i < sortKeys.size(); ++i)
        sorted[i] = sortKeys[i].Index;
    return sorted;
}


/// The order of the keys by the clause, then FormID, as the engine orders them.
std::vector<std::size_t> SortedHere(const std::vector<TOrderColumn>& order,
                                    const std::vector<TFormKey>& keys,
                                    const std::vector<TOrderValue>& values) {
    const std::size_t width = order.size();
    std::vector<std::size_t> sorted = NumericOrder(order, keys, values);
    if (sorted.empty() && !keys.empty()) {
        sorted.resize(keys.size());
        std::iota(sorted.begin(), sorted.end(), std::size_t{0});
        // The clause, then FormID: the same order as the clause with ", f.FormID" in the
        // statement.
        std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
            for (std::size_t c = 0; c < width; ++c)
                if (const int r =
                        CompareInEngineOrder(values[a * width + c], values[b * width + c]))
                    return order[c].Descending ? r > 0 : r < 0;
            return keys[a].FormID < keys[b].FormID;
        });
    }
    return sorted;
}

/// The key rows' column of a sort column (upper case); empty when they do not carry it.
std::string KeyRowColumn(const std::string& name) {
    const std::string upper = UpperCase(name);
    const std::size_t dot = upper.find('.');
    const std::string column = dot == std::string::npos ? upper : upper.substr(dot + 1);
    static const std::unordered_set<std::string> formColumns{"LASTSAVED", "SENTDATE", "FORMTYP",
                                                             "APPLRECNO", "RETRY"};
    static const std::unordered_set<std::string> applicationColumns{"REFNO", "FORMAPPL",
                                                                    "APPSTATUSINT"};
    const std::string alias = dot == std::string::npos ? std::string() : upper.substr(0, dot);
    if (formColumns.count(column) && (alias.empty() || alias == "F"))
        return column;
    if (applicationColumns.count(column) && (alias.empty() || alias == "P"))
        return column;
    return {};
}

/// The index of the key rows that walks a clause in its order, then FormID: the columns and
/// the index's name (descending: "_D", over NEGFORMID); empty when there is none.
std::string KeyRowIndex(const std::vector<TOrderColumn>& order) {
    if (order.empty())
        return "PK_GRIDKEYS";
    static const std::vector<std::pair<std::vector<std::string>, std::string>> indexes{
        {{"LASTSAVED"}, "IX_GRIDKEYS_LASTSAVED"},   {{"SENTDATE"}, "IX_GRIDKEYS_SENTDATE"},
        {{"REFNO"}, "IX_GRIDKEYS_REFNO"},           {{"FORMAPPL", "FORMTYP"}, "IX_GRIDKEYS_TYPE"},
        {{"APPLRECNO"}, "IX_GRIDKEYS_APPLRECNO"},   {{"RETRY"}, "IX_GRIDKEYS_RETRY"},
        {{"APPSTATUSINT"}, "IX_GRIDKEYS_APPSTATUSINT"}};
    for (const TOrderColumn& column : order)
        if (column.Descending != order.front().Descending)
            return {};
    for (const auto& [columns, name] : indexes) {
        if (columns.size() != order.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < columns.size(); ++i)
            same = same && columns[i] == order[i].Name;
        if (same)
            return order.front().Descending ? name + "_D" : name;
    }
    return {};
}

/// The view's condition on another table's alias: its "f." and "p." name one key row there.
std::string OnAlias(const std::string& text, const std::string& alias) {
    std::string moved;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool wordGoesOn = i > 0 && IsSQLWordChar(text[i - 1]);
        if (!wordGoesOn && i + 1 < text.size() && (text[i] == 'f' || text[i] == 'p') &&
            text[i + 1] == '.') {
            moved += alias + ".";
            ++i;
            continue;
        }
        moved += text[i];
    }
    return moved;
}

/// A run of the key rows in the order of a sort's index, as a condition over "k." that the
/// index can start its walk at: equal leading columns, then a range of the next one.
/// `Walkable` is false for a run the index cannot start at (a column's non-NULL values
/// ascending: the engine walks past its NULLs first).
struct TKeyRun {
    std::string Where;
    bool Walkable = true;
};

/// The runs of the key rows before (`before`) or from (else) the key row :LocatedForm in the
/// order of the sort columns (all one direction, as their index walks them), then FormID
/// ascending. `nulls` says which of the located row's sort values are NULL: NULL sorts first
/// ascending and last descending. The located values are taken by the engine itself, so a
/// date is compared as stored. The runs from the row are in walk order, its own run first.
std::vector<TKeyRun> KeyRuns(const std::vector<std::pair<std::string, bool>>& order,
                             const std::vector<bool>& nulls, bool before) {
    const bool descending = !order.empty() && order.front().second;
    auto located = [](const std::string& column) {
        return "(SELECT t." + column + " FROM GRIDKEYS t WHERE t.FORMID = :LocatedForm)";
    };
    std::vector<std::string> equal;
    for (std::size_t i = 0; i < order.size(); ++i)
        equal.push_back(nulls[i] ? "k." + order[i].first + " IS NULL"
                                 : "k." + order[i].first + " = " + located(order[i].first));
    auto leading = [&](std::size_t columns) {
        std::string text;
        for (std::size_t i = 0; i < columns; ++i)
            text += equal[i] + " AND ";
        return text;
    };
    std::vector<TKeyRun> runs;
    // The row's own run of equal sort values: FormID ascending, walked as -FormID descending
    // along a descending index.
    const std::string sameValues = leading(order.size());
    if (before)
        runs.push_back({sameValues + (descending ? "k.NEGFORMID > :LocatedNegative"
                                                 : "k.FORMID < :LocatedForm")});
    else
        runs.push_back({sameValues + (descending ? "k.NEGFORMID <= :LocatedNegative"
                                                 : "k.FORMID >= :LocatedForm")});
    for (std::size_t i = order.size(); i-- > 0;) {
        const std::string column = "k." + order[i].first;
        const std::string lead = leading(i);
        // The values beyond the row's in this column, on the side asked; NULL as a run of its own.
        const bool lower = before != descending; // before ascending, after descending
        if (nulls[i]) {
            if (before == descending) // NULL is not last: the non-NULL values lie beyond it
                runs.push_back({lead + column + " IS NOT NULL", false});
            continue;
        }
        runs.push_back({lead + column + (lower ? " < " : " > ") + located(order[i].first)});
        if (before != descending) // NULL sorts before ascending, after descending
            runs.push_back({lead + column + " IS NULL"});
    }
    return runs;
}

} // namespace

void TDBBaseFormList::OpenQuery() {
    pageReader_.Reset();
    keys_.clear();
    rows_.clear();
    formTypes_.clear();
    nextSequentialRow_ = -1;
    pageRows_ = FormListPageRows;
    pageReads_ = 0;
    keyCondition_.clear();
    keyParams_.clear();
    keysComplete_ = true;
    keyRowCondition_.clear();
    keyRowParams_.clear();
    keyCountCondition_.clear();
    keyRowOrder_.clear();
    keyRowIndex_.clear();
    keyRowSorted_.clear();
    locatedKeys_.clear();
    locatedStart_ = 0;
    opened_ = true;
    if (InFormsFolder()) {
        for (const auto& item : Session.Options->FormItems)
            if (!item->ViewOnly)
                formTypes_.push_back(item.get());
        const int column = Columns().SortColumn();
        if (column == 0 || column == 1 || column == 3)
            SortFormTypes(column, Columns().SortDirection());
        RecordCount = static_cast<std::int32_t>(formTypes_.size());
        return;
    }
    const std::int32_t uid = Session.TVROUser::UserID;
    // The condition by the table each part reads: Forms, then PatAppl, then the form types.
    TKeyCondition c;
    if (InTrash() && OwnerFiltered(Session)) {
        c.Forms += " AND (f.UID=:OwnerUID OR f.UID=:NoOwner)";
        c.FormParams.emplace_back("OwnerUID", Variant(uid));
        c.FormParams.emplace_back("NoOwner", Variant(0));
    }
    if (FolderID == AllApplicationsFolderId && OwnerFiltered(Session)) {
        c.Forms += " AND    (f.FolderID IN (SELECT UID FROM UPerm WHERE UID_OBJ = 209 AND "
                   "UID_OWNER = :PermOwner) OR f.FolderID IN (SELECT DISTINCT ui.UID FROM uinherit "
                   "ui JOIN u_p_groups_parent(:GroupUser) folders ON folders.id_parent = ui.uidp) "
                   "OR f.FolderID = :DefaultFolder)";
        c.FormParams.emplace_back("PermOwner", Variant(uid));
        c.FormParams.emplace_back("GroupUser", Variant(uid));
        c.FormParams.emplace_back("DefaultFolder", Variant(DefaultFolderId));
    } else if (FolderID == AllApplicationsFolderId) {
        c.Forms += " AND f.FolderID <> 50001";
    } else {
        c.Forms += " AND f.FolderID = :FolderID";
        c.FormParams.emplace_back("FolderID", Variant(FolderID));
    }
    if (!InTrash()) {
        if (ViewStatus == 'A')
            c.Applications += " AND ( NOT (p.AppStatus IN ('T', 'B', 'A', '0', 'V')))";
        else if (ViewStatus == 'T')
            c.Applications += " AND (p.AppStatus in ('T', 'B', 'A'))";
        else {
            c.Applications += " AND p.AppStatus = :Status";
            // A letter no view names lists nothing.
            c.ApplicationParams.emplace_back(
                "Status", Variant(std::string(1, IsViewStatus(ViewStatus) ? ViewStatus : '?')));
        }
    }
    c.InstalledKeys = InstalledKeys(*Session.Options);
    TCondition w{c.Forms + c.Applications, c.FormParams};
    w.Params.insert(w.Params.end(), c.ApplicationParams.begin(), c.ApplicationParams.end());
    AppendInstalledKeys(w, c.InstalledKeys);
    keyCondition_ = w.Text;
    keyParams_ = w.Params;
    if (OpenFromKeyRows(c))
        return;
    if (!ReadKeysSortedHere(c, w.Text, w.Params))
        ReadKeys(w.Text, w.Params);
    RecordCount = static_cast<std::int32_t>(keys_.size());
}

bool TDBBaseFormList::OpenFromKeyRows(const TKeyCondition& condition) {
    const std::optional<std::vector<TOrderColumn>> clause = OrderColumns(OrderBy);
    if (!clause)
        return false;
    std::vector<TOrderColumn> order;
    for (const TOrderColumn& column : *clause) {
        order.push_back({KeyRowColumn(column.Name), column.Descending});
        if (order.back().Name.empty())
            return false;
    }
    for (const TOrderColumn& column : order)
        keyRowOrder_.emplace_back(column.Name, column.Descending);
    keyRowCondition_ = " WHERE k.LISTED = 1" + OnAlias(keyCondition_, "k");
    keyRowParams_ = keyParams_;
    // The row count from the kept counts, and how many listed rows there are in all.
    std::string counted = OnAlias(condition.Forms + condition.Applications, "c") +
                          " AND c.FORMKEY IN (";
    for (std::size_t i = 0; i < condition.InstalledKeys.size(); ++i)
        counted += (i ? ", :K" : ":K") + std::to_string(i);
    counted += ")";
    keyCountCondition_ = counted;
    std::int64_t count = 0, total = 0, countRows = 0;
    try {
        ForEachRow(*Session.Database,
                   "SELECT SUM(CASE WHEN 1 = 1" + counted +
                       " THEN c.N ELSE 0 END), SUM(c.N), COUNT(*) FROM GRIDCOUNTS c",
                   keyParams_, [&](const std::vector<Variant>& row) {
                       auto number = [](const Variant& v) {
                           return v.IsEmptyOrNull() ? 0 : std::llround(v.AsDouble());
                       };
                       count = number(row.at(0));
                       total = number(row.at(1));
                       countRows = number(row.at(2));
                   });
    } catch (const EDatabaseError& e) {
        // A database the schema update has not reached (not the program's production or
        // demonstration database) is read through the join as before.
        DefaultLogger().Log(2, "The grid reads without key rows: " + e.Message());
        keyRowOrder_.clear();
        keyRowCondition_.clear();
        keyRowParams_.clear();
        return false;
    }
    if (countRows > GridCountRowsFold)
        FoldGridCounts(*Session.Database);
    const std::string index = KeyRowIndex(order);
    const bool walk = !index.empty() && count > FormListKeysReadWhole &&
                      FormListFirstKeys * total <= FormListKeyWalkRows * count;
    if (!walk) {
        ReadAllKeyRows();
        RecordCount = static_cast<std::int32_t>(keys_.size());
        return true;
    }
    keyRowIndex_ = index;
    for (const TOrderColumn& column : order)
        keyRowSorted_ += "k." + column.Name + (column.Descending ? " DESC, " : ", ");
    keyRowSorted_ += order.empty() || !order.front().Descending ? "k.FORMID" : "k.NEGFORMID DESC";
    keyRowWalkPerKey_ = static_cast<double>(total) / static_cast<double>(count);
    ReadFirstKeyRows(static_cast<std::size_t>(FormListFirstKeys));
    RecordCount = static_cast<std::int32_t>(
        keysComplete_ ? static_cast<std::int64_t>(keys_.size()) : count);
    return true;
}

void TDBBaseFormList::ReadFirstKeyRows(std::size_t keys) const {
    keys_.clear();
    ForEachRowPacked(*Session.Database,
                     "SELECT FIRST " + std::to_string(keys) +
                         " k.FORMID, k.APPLSEQNO FROM GRIDKEYS k" + keyRowCondition_ +
                         " PLAN (k ORDER " + keyRowIndex_ + ") ORDER BY " + keyRowSorted_,
                     keyRowParams_, [this](std::vector<Variant>& row) {
                         keys_.push_back({row.at(0).AsInteger(),
                                          row.at(1).IsNull() ? 0 : row[1].AsInteger()});
                     });
    keysComplete_ = keys_.size() < keys;
}

void TDBBaseFormList::ReadAllKeyRows() const {
    std::vector<TOrderColumn> order;
    std::string select = "SELECT k.FORMID, k.APPLSEQNO";
    for (const auto& [name, descending] : keyRowOrder_) {
        order.push_back({name, descending});
        select += ", k." + name;
    }
    const std::size_t width = order.size();
    std::vector<TFormKey> keys;
    std::vector<TOrderValue> values;
    constexpr std::size_t FirstOrderValue = 2;
    ForEachRowPacked(*Session.Database, select + " FROM GRIDKEYS k" + keyRowCondition_,
                     keyRowParams_, [&](std::vector<Variant>& row) {
                         keys.push_back({row.at(0).AsInteger(),
                                         row.at(1).IsNull() ? 0 : row[1].AsInteger()});
                         for (std::size_t i = 0; i < width; ++i)
                             values.push_back(OrderValueOf(row.at(FirstOrderValue + i)));
                     });
    const std::vector<std::size_t> sorted = SortedHere(order, keys, values);
    keys_.clear();
    keys_.reserve(keys.size());
    for (const std::size_t i : sorted)
        keys_.push_back(keys[i]);
    keysComplete_ = true;
    locatedKeys_.clear();
}

void TDBBaseFormList::EnsureKeys(std::size_t rows) const {
    if (keysComplete_ || rows <= keys_.size())
        return;
    const std::size_t ahead =
        std::max(rows + static_cast<std::size_t>(FormListMaxPageRows), 2 * keys_.size());
    if (!keyRowIndex_.empty() && ahead <= static_cast<std::size_t>(FormListKeysWalkedAhead) &&
        static_cast<double>(ahead) * keyRowWalkPerKey_ <= 2.0 * FormListKeyWalkRows)
        ReadFirstKeyRows(ahead);
    else
        ReadAllKeyRows();
}

void TDBBaseFormList::ReadKeys(const std::string& condition, const TSQLParams& params) {
    // FormID last, so that rows with equal sort values keep one order between statements.
    const std::string order = Pos("ORDER BY", UpperCase(OrderBy)) > 0 ? OrderBy + ", f.FormID"
                                                                        : " ORDER BY f.FormID";
    ForEachRow(*Session.Database,
               std::string("SELECT f.FormID, p.ApplSeqNo") + ApplicationJoin + condition + order,
               params, [this](const std::vector<Variant>& row) {
                   keys_.push_back({row.at(0).AsInteger(), row.at(1).AsInteger()});
               });
}

bool TDBBaseFormList::ReadKeysSortedHere(const TKeyCondition& condition,
                                         const std::string& joined, const TSQLParams& params) {
    const std::optional<std::vector<TOrderColumn>> clause = OrderColumns(OrderBy);
    if (!clause)
        return false;
    const std::vector<TOrderColumn>& order = *clause;
    const std::size_t width = order.size();
    std::vector<TFormKey> keys;
    std::vector<TOrderValue> values;
    const bool scanned = FolderID == AllApplicationsFolderId &&
                         ReadKeysByScans(*Session.Database, condition, order, keys, values);
    if (!scanned) {
        std::string select = "SELECT f.FormID, p.ApplSeqNo";
        for (const TOrderColumn& column : order)
            select += ", " + column.Name;
        constexpr std::size_t FirstOrderValue = 2;
        ForEachRowPacked(*Session.Database, select + ApplicationJoin + joined, params,
                         [&](std::vector<Variant>& row) {
                             keys.push_back({row.at(0).AsInteger(), row.at(1).AsInteger()});
                             for (std::size_t i = 0; i < width; ++i)
                                 values.push_back(OrderValueOf(row.at(FirstOrderValue + i)));
                         });
    }
    const std::vector<std::size_t> sorted = SortedHere(order, keys, values);
    keys_.reserve(keys.size());
    for (const std::size_t i : sorted)
        keys_.push_back(keys[i]);
    return true;
}

const TFormKey* TDBBaseFormList::ReadKey(std::size_t row) const {
    if (row < keys_.size())
        return &keys_[row];
    if (row >= locatedStart_ && row - locatedStart_ < locatedKeys_.size())
        return &locatedKeys_[row - locatedStart_];
    return nullptr;
}

const TFormKey* TDBBaseFormList::KeyAt(std::int32_t row) const {
    if (row < 0 || row >= RecordCount)
        return nullptr;
    if (const TFormKey* key = ReadKey(static_cast<std::size_t>(row)))
        return key;
    if (ReadKeysBeforeLocated(static_cast<std::size_t>(row)))
        return ReadKey(static_cast<std::size_t>(row));
    EnsureKeys(static_cast<std::size_t>(row) + 1);
    if (static_cast<std::size_t>(row) >= keys_.size())
        return nullptr;
    return &keys_[static_cast<std::size_t>(row)];
}

std::int32_t TDBBaseFormList::LocateKeyRow(const std::string& where, const std::string& index,
                                           std::int32_t value) const {
    // The first matching key row in the view's order, with its sort values.
    std::string select = "SELECT FIRST 1 k.FORMID";
    for (const auto& [name, descending] : keyRowOrder_)
        select += ", k." + name;
    TSQLParams params = keyRowParams_;
    params.emplace_back("LocatedKey", Variant(value));
    std::optional<std::int32_t> form;
    std::vector<bool> nulls;
    ForEachRow(*Session.Database,
               select + " FROM GRIDKEYS k" + keyRowCondition_ + " AND " + where +
                   " PLAN SORT (k INDEX (" + index + ")) ORDER BY " + keyRowSorted_,
               params, [&](const std::vector<Variant>& row) {
                   form = row.at(0).AsInteger();
                   for (std::size_t i = 1; i < row.size(); ++i)
                       nulls.push_back(row[i].IsNull());
               });
    if (!form)
        return -1;
    params = keyRowParams_;
    params.emplace_back("LocatedForm", Variant(*form));
    params.emplace_back("LocatedNegative", Variant(-*form));
    // Its row: all the view's keys less those from it on, when these are few; else the keys
    // before it. The engine counts a key by reading its row, so either count costs as many
    // rows as it counts.
    auto condition = [](const std::vector<TKeyRun>& runs) {
        std::string text;
        for (const TKeyRun& run : runs)
            text += (text.empty() ? "(" : " OR (") + run.Where + ")";
        return text;
    };
    std::int64_t row = -1;
    ForEachRow(*Session.Database,
               "SELECT (SELECT SUM(c.N) FROM GRIDCOUNTS c WHERE 1 = 1" + keyCountCondition_ +
                   "), (SELECT COUNT(*) FROM (SELECT FIRST " +
                   std::to_string(KeysCountedAfter) + " 1 AS LATER FROM GRIDKEYS k" +
                   keyRowCondition_ + " AND (" + condition(KeyRuns(keyRowOrder_, nulls, false)) +
                   "))) FROM RDB$DATABASE",
               params, [&](const std::vector<Variant>& r) {
                   const std::int64_t from = r.at(1).AsInt64();
                   if (!r.at(0).IsNull() && from < KeysCountedAfter)
                       row = std::llround(r[0].AsDouble()) - from;
               });
    if (row < 0)
        ForEachRow(*Session.Database,
                   "SELECT COUNT(*) FROM GRIDKEYS k" + keyRowCondition_ + " AND (" +
                       condition(KeyRuns(keyRowOrder_, nulls, true)) + ")",
                   params, [&row](const std::vector<Variant>& r) { row = r.at(0).AsInt64(); });
    if (row >= RecordCount)
        return -1; // listed since the view was opened, past its rows
    // The keys from it on, run by run along the sort's index.
    if (static_cast<std::size_t>(row) < keys_.size())
        return static_cast<std::int32_t>(row);
    locatedKeys_.clear();
    locatedStart_ = static_cast<std::size_t>(row);
    locatedForm_ = *form;
    locatedNulls_ = nulls;
    locatedBefore_ = false;
    for (const TKeyRun& run : KeyRuns(keyRowOrder_, nulls, false)) {
        const std::size_t wanted = static_cast<std::size_t>(FormListLocatedKeys);
        if (locatedKeys_.size() >= wanted || !run.Walkable)
            break;
        ForEachRowPacked(*Session.Database,
                         "SELECT FIRST " + std::to_string(wanted - locatedKeys_.size()) +
                             " k.FORMID, k.APPLSEQNO FROM GRIDKEYS k" + keyRowCondition_ + " AND " +
                             run.Where + " PLAN (k ORDER " + keyRowIndex_ + ") ORDER BY " +
                             keyRowSorted_,
                         params, [this](std::vector<Variant>& r) {
                             locatedKeys_.push_back(
                                 {r.at(0).AsInteger(), r.at(1).IsNull() ? 0 : r[1].AsInteger()});
                         });
    }
    return static_cast<std::int32_t>(row);
}

bool TDBBaseFormList::ReadKeysBeforeLocated(std::size_t row) const {
    if (locatedKeys_.empty() || locatedBefore_ || row >= locatedStart_ || row < keys_.size())
        return false;
    const std::size_t wanted =
        std::min(static_cast<std::size_t>(FormListLocatedKeys), locatedStart_ - keys_.size());
    if (locatedStart_ - row > wanted)
        return false; // farther: a jump
    locatedBefore_ = true;
    // The keys before the located row in the opposite order, nearest first: no index walks
    // that order, so the engine sorts the keys before it and hands over the first ones.
    std::string before, reversed;
    for (const TKeyRun& run : KeyRuns(keyRowOrder_, locatedNulls_, true))
        before += (before.empty() ? "(" : " OR (") + run.Where + ")";
    for (const auto& [name, descending] : keyRowOrder_)
        reversed += "k." + name + (descending ? " ASC, " : " DESC, ");
    TSQLParams params = keyRowParams_;
    params.emplace_back("LocatedForm", Variant(locatedForm_));
    params.emplace_back("LocatedNegative", Variant(-locatedForm_));
    std::vector<TFormKey> nearest;
    ForEachRowPacked(*Session.Database,
                     "SELECT FIRST " + std::to_string(wanted) +
                         " k.FORMID, k.APPLSEQNO FROM GRIDKEYS k" + keyRowCondition_ + " AND (" +
                         before + ") ORDER BY " + reversed + "k.FORMID DESC",
                     params, [&nearest](std::vector<Variant>& r) {
                         nearest.push_back(
                             {r.at(0).AsInteger(), r.at(1).IsNull() ? 0 : r[1].AsInteger()});
                     });
    if (nearest.size() < wanted)
        return false; // fewer than counted: keys changed since, read as a jump
    locatedKeys_.insert(locatedKeys_.begin(), nearest.rbegin(), nearest.rend());
    locatedStart_ -= nearest.size();
    return true;
}

bool TDBBaseFormList::IsListedRow(std::int32_t row) const {
    if (InFormsFolder())
        return row >= 0 && static_cast<std::size_t>(row) < formTypes_.size();
    return KeyAt(row) != nullptr;
}

std::int32_t TDBBaseFormList::IndexOfForm(std::int32_t formID) const {
    const std::size_t rows = static_cast<std::size_t>(std::max<std::int32_t>(RecordCount, 0));
    if (!keysComplete_ && !keyRowIndex_.empty()) {
        for (std::size_t i = 0; i < std::min(rows, keys_.size()); ++i)
            if (keys_[i].FormID == formID)
                return static_cast<std::int32_t>(i);
        return LocateKeyRow("k.FORMID = :LocatedKey", "PK_GRIDKEYS", formID);
    }
    EnsureKeys(rows);
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i].FormID == formID)
            return static_cast<std::int32_t>(i);
    return -1;
}

std::int32_t TDBBaseFormList::RowOfApplication(std::int32_t applSeqNo) const {
    auto find = [&]() -> std::int32_t {
        const std::size_t rows =
            std::min(keys_.size(), static_cast<std::size_t>(std::max<std::int32_t>(RecordCount, 0)));
        for (std::size_t i = 0; i < rows; ++i)
            if (keys_[i].ApplSeqNo == applSeqNo)
                return static_cast<std::int32_t>(i);
        return -1;
    };
    if (const std::int32_t row = find(); row >= 0 || keysComplete_)
        return row;
    return LocateKeyRow("k.APPLSEQNO = :LocatedKey", "IX_GRIDKEYS_APPLSEQNO", applSeqNo);
}

void TDBBaseFormList::ReadPage(std::int32_t row) {
    pageRows_ = row == nextSequentialRow_ ? std::min(pageRows_ * 2, FormListMaxPageRows)
                                          : FormListPageRows;
    std::int32_t end = std::min<std::int32_t>(row + pageRows_, RecordCount);
    // A page among the keys from a located row keeps to them; any other reads keys up to it.
    if (row < 0 || static_cast<std::size_t>(row) < keys_.size() ||
        (!ReadKey(static_cast<std::size_t>(row)) &&
         !ReadKeysBeforeLocated(static_cast<std::size_t>(row))))
        EnsureKeys(static_cast<std::size_t>(std::max(end, 0)));
    std::vector<std::int32_t> ids;
    std::int32_t at = std::max(row, 0);
    for (; at < end; ++at) {
        const TFormKey* key = ReadKey(static_cast<std::size_t>(at));
        if (!key)
            break;
        if (!rows_.count(key->FormID))
            ids.push_back(key->FormID);
    }
    end = at;
    nextSequentialRow_ = end;
    if (ids.empty())
        return;
    if (rows_.size() + ids.size() > FormListCachedRows)
        rows_.clear();
    ReadForms(ids, pageRows_, [this](TFormListRow&& r) {
        const std::int32_t id = r.FormID;
        rows_[id] = std::move(r);
    });
}

void TDBBaseFormList::ReadForms(const std::vector<std::int32_t>& ids, int pageSize,
                                const std::function<void(TFormListRow&&)>& onRow) {
    if (ids.empty())
        return;
    std::optional<TFormRowReader> reader;
    pageReader_.Read(*Session.Database, ids, pageSize, [&](TLocalQuery& q) {
        if (!reader)
            reader.emplace(q);
        onRow(reader->Read(q));
    });
    ++pageReads_;
}

std::vector<std::optional<TFormListRow>>
TDBBaseFormList::RowsAt(const std::vector<std::int32_t>& rows) {
    std::vector<std::optional<TFormListRow>> values(rows.size());
    if (InFormsFolder()) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!IsListedRow(rows[i]))
                continue;
            const TOptionsItem& item = *formTypes_[static_cast<std::size_t>(rows[i])];
            TFormListRow r;
            r.FormID = r.ApplSeqNo = -item.Key();
            r.FormAppl = item.Localize;
            r.FormTyp = item.FormType;
            r.AppStatus = "B";
            r.RefNo = item.TemplateName;
            values[i] = std::move(r);
        }
        return values;
    }
    // Rows not kept yet are read together, a full page of keys per statement, instead of a
    // page around each row: a selection may be spread over the whole folder.
    std::unordered_set<std::int32_t> wanted;
    std::vector<std::int32_t> missing;
    for (std::int32_t row : rows)
        if (const TFormKey* key = KeyAt(row);
            key && !rows_.count(key->FormID) && wanted.insert(key->FormID).second)
            missing.push_back(key->FormID);
    std::unordered_map<std::int32_t, TFormListRow> read;
    for (std::size_t start = 0; start < missing.size(); start += FormListMaxPageRows) {
        const std::size_t end = std::min(missing.size(), start + FormListMaxPageRows);
        ReadForms({missing.begin() + static_cast<std::ptrdiff_t>(start),
                   missing.begin() + static_cast<std::ptrdiff_t>(end)},
                  FormListMaxPageRows, [&read](TFormListRow&& r) {
                      const std::int32_t id = r.FormID;
                      read[id] = std::move(r);
                  });
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TFormKey* key = KeyAt(rows[i]);
        if (!key)
            continue;
        if (auto kept = rows_.find(key->FormID); kept != rows_.end())
            values[i] = kept->second;
        else if (auto fresh = read.find(key->FormID); fresh != read.end())
            values[i] = fresh->second;
    }
    // Kept for the cells and later passes while there is room.
    for (auto& [id, r] : read) {
        if (rows_.size() >= FormListCachedRows)
            break;
        rows_.emplace(id, std::move(r));
    }
    return values;
}

const TFormListRow* TDBBaseFormList::RowAt(std::int32_t row) {
    const TFormKey* key = KeyAt(row);
    if (!key)
        return nullptr;
    auto it = rows_.find(key->FormID);
    if (it == rows_.end()) {
        ReadPage(row);
        it = rows_.find(key->FormID);
        if (it == rows_.end())
            return nullptr; // gone since the keys were read
    }
    return &it->second;
}

} // namespace eqir
