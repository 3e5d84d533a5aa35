#include "app/grid/form_list.h"

#include "app/grid/grid_col.h"
#include "app/panes/notes_pane.h"
#include "app/settings/options_item.h"
#include "app/services/session_services.h"
#include "app/settings/short_date_format.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "app/panes/validation_pane.h"
#include "data/engine_order.h"
#include "data/form_housekeeping.h"
#include "data/local_query.h"
#include "data/row_stream.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <numeric>
#include <optional>
#include <unordered_set>

namespace eqir {

namespace {

/// Default of the main window's caption.
constexpr const char* ProductTitle = "eQIR File Manager";

constexpr const char* ApplicationSelect =
    "SELECT f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, p.AppStatus, e.UName";
constexpr const char* ApplicationJoin =
    " FROM PatAppl p, Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID";
/// The same rows reached from Forms by key: the outer joins keep Forms first, so the FormIDs
/// are looked up by the primary key instead of a scan of every application; the last two
/// conditions keep the inner join's rows only.
constexpr const char* PageJoin =
    " FROM Forms f LEFT JOIN PatAppl p ON f.ApplSeqNo=p.ApplSeqNo LEFT JOIN EUsers e ON "
    "f.UID=e.UID WHERE p.ApplSeqNo IS NOT NULL AND e.UID IS NOT NULL";

/// A condition with its bound values.
struct TCondition {
    std::string Text;
    TSQLParams Params;
};

void Bind(TCustomLocalQuery& query, const TSQLParams& params) {
    for (const auto& [name, value] : params)
        query.ParamByName(name).Value = value;
}

/// The installed form types' keys (FormAppl*100 + FormTyp); one 0 when none is installed.
std::vector<std::int32_t> InstalledKeys(const TUserOptions& options) {
    std::vector<std::int32_t> keys;
    for (const auto& item : options.FormItems)
        keys.push_back(item->Key());
    if (keys.empty())
        keys.push_back(0);
    return keys;
}

/// " IN (:K0, :K1, ...)" over the installed form types' keys.
void AppendInstalledKeys(TCondition& w, const std::vector<std::int32_t>& keys) {
    w.Text += " AND p.FormAppl*100 + f.FormTyp IN (";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string name = "K" + std::to_string(i);
        w.Text += (i ? ", :" : ":") + name;
        w.Params.emplace_back(name, Variant(keys[i]));
    }
    w.Text += ")";
}

/// Only the trash of a restricted user is filtered by owner.
bool OwnerFiltered(TUser& session) {
    return session.Options->FolderManager && session.TVROUser::UserID != AdministratorUserId;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(separator, start);
        pieces.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos)
            return pieces;
        start = at + separator.size();
    }
}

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

std::string DoubleAmpersands(const std::string& text) { return StringReplace(text, "&", "&&"); }

bool IsTemplateStatus(char status) { return status == 'A' || status == 'B' || status == 'T'; }

std::string DateCell(double date) { return date == 0 ? std::string() : ShortDateText(date); }

/// The columns of an application row, in the order PageSelect reads them.
enum class TRowColumn {
    FormID,
    ApplSeqNo,
    FormAppl,
    FormTyp,
    FormValid,
    FolderID,
    Retry,
    AppStatus,
    RefNo,
    LicNo,
    PersNamLegal,
    PersNamQual,
    FilLang,
    AttachCount,
    Sender,
    LastSaved,
    SentDate,
    ApplRecNo,
    UName,
    Green,
    Yellow,
    Red,
    Description,
    Count
};

/// Makes a row from its values; `value(column)` gives the Variant of a column.
template <class Value> TFormListRow ReadFormRow(Value&& value) {
    using C = TRowColumn;
    auto text = [&](C c) { return value(c).AsString(); };
    auto number = [&](C c) {
        const Variant& v = value(c);
        return v.IsEmptyOrNull() ? 0 : v.AsInteger();
    };
    auto date = [&](C c) {
        const Variant& v = value(c);
        return v.IsEmptyOrNull() ? 0.0 : static_cast<double>(v.AsDateTime());
    };
    TFormListRow r;
    r.FormID = number(C::FormID);
    r.ApplSeqNo = number(C::ApplSeqNo);
    r.FormAppl = number(C::FormAppl);
    r.FormTyp = number(C::FormTyp);
    r.FormValid = number(C::FormValid);
    r.FolderID = number(C::FolderID);
    r.Retry = number(C::Retry);
    r.AppStatus = text(C::AppStatus);
    r.RefNo = text(C::RefNo);
    r.LicNo = text(C::LicNo);
    r.PersNamLegal = text(C::PersNamLegal);
    r.PersNamQual = text(C::PersNamQual);
    r.FilLang = text(C::FilLang);
    r.AttachCount = text(C::AttachCount);
    r.Sender = text(C::Sender);
    r.LastSaved = date(C::LastSaved);
    r.SentDate = date(C::SentDate);
    r.ApplRecNo = text(C::ApplRecNo);
    r.UName = text(C::UName);
    r.GreenCount = text(C::Green);
    r.YellowCount = text(C::Yellow);
    r.RedCount = text(C::Red);
    r.Description = text(C::Description);
    return r;
}

/// Reads application rows from a data set, its columns looked up by name once.
class TFormRowReader {
public:
    explicit TFormRowReader(TCustomLocalQuery& q) {
        for (std::size_t i = 0; i < Names.size(); ++i)
            index_[i] = q.FieldByName(Names[i]).Index();
    }
    TFormListRow Read(TCustomLocalQuery& q) const {
        return ReadFormRow([&](TRowColumn c) -> const Variant& {
            return q.CurrentValue(index_[static_cast<std::size_t>(c)]);
        });
    }

    static constexpr std::array<const char*, static_cast<std::size_t>(TRowColumn::Count)> Names{
        "FORMID",           "APPLSEQNO",     "FORMAPPL",   "FORMTYP",     "FORMVALID",
        "FOLDERID",         "RETRY",         "APPSTATUS",  "REFNO",       "LICNO",
        "PERSNAMLEGAL",     "PERSNAMQUAL",   "FILLANG",    "ATTACHCOUNT", "SENDER",
        "LASTSAVED",        "SENTDATE",      "APPLRECNO",  "UNAME",       "GREENVALIDCOUNT",
        "YELLOWVALIDCOUNT", "REDVALIDCOUNT", "DESCRIPTION"};

private:
    std::array<int, static_cast<std::size_t>(TRowColumn::Count)> index_{};
};

/// The columns a page reads: those TFormRowReader takes, and no more.
constexpr const char* PageSelect =
    "SELECT f.FormID, f.ApplSeqNo, p.FormAppl, f.FormTyp, f.FormValid, f.FolderID, f.Retry, "
    "p.AppStatus, p.RefNo, p.LicNo, f.PersNamLegal, f.PersNamQual, f.FilLang, f.AttachCount, "
    "f.Sender, f.LastSaved, f.SentDate, f.ApplRecNo, e.UName, f.GreenValidCount, "
    "f.YellowValidCount, f.RedValidCount, f.Description";

char StatusLetter(const std::string& appStatus) { return appStatus.empty() ? ' ' : appStatus[0]; }

bool RowHasRedErrors(const std::string& redCount, std::int32_t formValid) {
    return !redCount.empty() ? redCount != "0" : formValid > 4;
}

} // namespace

std::int32_t ViewCodeOf(char status) {
    switch (status) {
    case 'A': return 100;
    case 'C': return 101;
    case 'F': return 102;
    case 'T': return 103;
    case 'S': return 105;
    case 'R': return 106;
    default: return 0;
    }
}

bool IsViewStatus(char status) { return ViewCodeOf(status) != 0; }

// ---- TDBBaseFormList ----

TDBBaseFormList::TDBBaseFormList(TUser& session, char status)
    : TDGDataListServer(session), Session(session), ViewStatus(status),
      ViewCode(ViewCodeOf(status)) {}

TDBBaseFormList::~TDBBaseFormList() {
    pageQueries_.clear();
    if (!ListName.empty() && Session.FindDataList(ListName) == this)
        Session.RemoveDGDataListServer(ListName);
}

namespace {
std::string GridName(const TDGDataListServer& grid) {
    return grid.Table.empty() ? std::string("sgdFileList") : grid.Table;
}
} // namespace

TGridCol& TDBBaseFormList::Columns() const {
    return TemplateMode ? *Session.TemplateColumns : *Session.FormColumns;
}

void TDBBaseFormList::OnInitGrid() {
    if (Table.empty())
        Table = "sgdFileList";
    Session.AddOutput(Table + ".DrawLines", Variant(false));
    Session.AddOutput(Table + ".TitleVisible", Variant(true));
    PublishColumns();
    PublishRows();
}

void TDBBaseFormList::OpenQuery() {
    pageQueries_.clear();
    keys_.clear();
    rows_.clear();
    formTypes_.clear();
    nextSequentialRow_ = -1;
    pageRows_ = FormListPageRows;
    pageReads_ = 0;
    keyCondition_.clear();
    keyParams_.clear();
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
    if (!ReadKeysSortedHere(c, w.Text, w.Params))
        ReadKeys(w.Text, w.Params);
    RecordCount = static_cast<std::int32_t>(keys_.size());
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

namespace {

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

} // namespace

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
    std::vector<std::size_t> sorted(keys.size());
    std::iota(sorted.begin(), sorted.end(), std::size_t{0});
    // The clause, then FormID: the same order as the clause with ", f.FormID" in the statement.
    std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
        for (std::size_t c = 0; c < width; ++c)
            if (const int r = CompareInEngineOrder(values[a * width + c], values[b * width + c]))
                return order[c].Descending ? r > 0 : r < 0;
        return keys[a].FormID < keys[b].FormID;
    });
    keys_.reserve(keys.size());
    for (const std::size_t i : sorted)
        keys_.push_back(keys[i]);
    return true;
}

const TFormKey* TDBBaseFormList::KeyAt(std::int32_t row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= keys_.size())
        return nullptr;
    return &keys_[static_cast<std::size_t>(row)];
}

bool TDBBaseFormList::IsListedRow(std::int32_t row) const {
    if (InFormsFolder())
        return row >= 0 && static_cast<std::size_t>(row) < formTypes_.size();
    return KeyAt(row) != nullptr;
}

std::int32_t TDBBaseFormList::IndexOfForm(std::int32_t formID) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i].FormID == formID)
            return static_cast<std::int32_t>(i);
    return -1;
}

void TDBBaseFormList::ReadPage(std::int32_t row) {
    pageRows_ = row == nextSequentialRow_ ? std::min(pageRows_ * 2, FormListMaxPageRows)
                                          : FormListPageRows;
    const std::int32_t end = std::min<std::int32_t>(row + pageRows_, RecordCount);
    std::vector<std::int32_t> ids;
    for (std::int32_t r = row; r < end; ++r)
        if (!rows_.count(keys_[static_cast<std::size_t>(r)].FormID))
            ids.push_back(keys_[static_cast<std::size_t>(r)].FormID);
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
    // The list is padded to the page size, so one prepared statement serves every page of
    // that size until the keys are read again.
    std::unique_ptr<TLocalQuery>& q = pageQueries_[pageSize];
    if (!q) {
        std::string sql = std::string(PageSelect) + PageJoin + " AND f.FormID IN (";
        for (int i = 0; i < pageSize; ++i)
            sql += (i ? ", :F" : ":F") + std::to_string(i);
        q = Session.Database->NewQuery();
        q->SetSQL(sql + ")");
    }
    q->Close();
    for (int i = 0; i < pageSize; ++i)
        q->ParamByName("F" + std::to_string(i)).Value =
            Variant(ids[std::min<std::size_t>(static_cast<std::size_t>(i), ids.size() - 1)]);
    q->Open();
    ++pageReads_;
    const TFormRowReader reader(*q);
    for (; !q->Eof(); q->Next())
        onRow(reader.Read(*q));
    q->Close();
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

std::vector<TRowMatch> TDBBaseFormList::MatchRows(int column, const std::string& wanted) {
    std::vector<TRowMatch> matches(keys_.size(), TRowMatch::Unknown);
    if (keys_.empty() || keyCondition_.empty())
        return matches;
    std::unordered_map<std::int32_t, std::size_t> rowOf;
    rowOf.reserve(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i)
        rowOf.emplace(keys_[i].FormID, i);
    auto mark = [&](std::size_t row, const TFormListRow& values) {
        matches[row] = UpperCase(ApplicationCell(column, values)).find(wanted) != std::string::npos
                           ? TRowMatch::Yes
                           : TRowMatch::No;
    };
    // Rows already read keep the values the grid shows.
    for (const auto& [formID, values] : rows_)
        if (auto it = rowOf.find(formID); it != rowOf.end())
            mark(it->second, values);
    ForEachRowPacked(*Session.Database,
                     std::string(PageSelect) + ApplicationJoin + keyCondition_, keyParams_,
                     [&](std::vector<Variant>& values) {
                         const auto it = rowOf.find(values.at(0).AsInteger());
                         if (it == rowOf.end() || matches[it->second] != TRowMatch::Unknown)
                             return;
                         mark(it->second, ReadFormRow([&](TRowColumn c) -> const Variant& {
                                  return values.at(static_cast<std::size_t>(c));
                              }));
                     });
    return matches;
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

void TDBBaseFormList::PublishColumns() {
    const std::string grid = GridName(*this);
    TGridCol& cols = Columns();
    const int count = ColumnCount();
    Session.AddOutput(grid + ".ColCount", Variant(count));
    for (int i = 0; i < count; ++i) {
        const std::string column = grid + ".Columns[" + std::to_string(i) + "]";
        std::string caption = cols.Title(i);
        int alignment = cols.TitleType(i) == 2 ? 2 : -1;
        if (!TemplateMode && i == 0 && ViewStatus == 'C')
            caption = Session.DictionaryWord("DL3DB.Title.Caption.4", "Sent date");
        if (!TemplateMode && i == 8 && (ViewStatus == 'C' || ViewStatus == 'R')) {
            caption = ViewStatus == 'C' ? Session.DictionaryWord("DL3DB.Title.Caption.3", "App.number")
                                        : Session.DictionaryWord("DL3DB.Title.Caption.2", "Retry");
            alignment = ViewStatus == 'R' ? 2 : 0;
        }
        Session.AddOutput(column + ".Width", Variant(cols.Width(i)));
        Session.AddOutput(column + ".Visible", Variant(cols.IsVisible(i)));
        Session.AddOutput(column + ".Title.TitleType", Variant(cols.TitleType(i)));
        Session.AddOutput(column + ".Title.Caption", Variant(caption));
        if (alignment >= 0)
            Session.AddOutput(column + ".Alignment", Variant(alignment));
        if (caption != cols.Title(i)) {
            Session.AddOutput("mniCol" + std::to_string(i) + ".Caption", Variant(caption));
            Session.AddOutput("mniSort" + std::to_string(i) + ".Caption", Variant(caption));
        }
    }
    Session.AddOutput(grid + "._ReDrawSize", Variant(true));
}

int TDBBaseFormList::ColumnCount() const {
    const int count = Columns().Count();
    const bool ninth = ViewStatus == 'A' || ViewStatus == 'C' || ViewStatus == 'R';
    return !ninth && count == 9 ? 8 : count;
}

void TDBBaseFormList::PublishRows() {
    if (!opened_)
        OpenQuery();
    SetEmptyGrid(RecordCount == 0);
    IsEmpty = RecordCount == 0;
    if (IsEmpty)
        SetEmptyStr(Session.DictionaryWord("DL3DB.EmptyStr", "There are no items to show in this view"));
    Session.AddOutput(GridName(*this) + "._RowCount", Variant(std::max<std::int32_t>(1, RecordCount)));
    RefreshData(0, -1);
    Session.AddOutput("mniEmptyTrash.Enabled", Variant(InTrash() && !IsEmpty));
}

void TDBBaseFormList::Reload(bool withColumns) {
    CurrentRow = -2;
    OpenQuery();
    if (withColumns)
        OnInitGrid();
    else
        PublishRows();
}

void TDBBaseFormList::ClearRow() {
    RowStatus = ' ';
    Retry = 0;
    RefNo.clear();
    Applicant.clear();
    FilLang.clear();
    AttachCount.clear();
    StatusName.clear();
    Sender.clear();
    LastSaved.clear();
    UName.clear();
    GreenCount.clear();
    YellowCount.clear();
    RedCount.clear();
    Description.clear();
    ApplSeqNo = NoFormSelected;
    FormAppl = FormTyp = FormValid = FormFolderID = 0;
    FormID = NoFormSelected;
}

void TDBBaseFormList::ReadRow(const TFormListRow& row) {
    RefNo = row.RefNo;
    Applicant = row.PersNamLegal + " " + row.PersNamQual;
    FilLang = Trim(row.FilLang);
    if (FilLang.empty())
        FilLang = "en";
    AttachCount = row.AttachCount;
    Sender = row.Sender;
    LastSaved = DateCell(row.LastSaved);
    UName = row.UName;
    GreenCount = row.GreenCount;
    YellowCount = row.YellowCount;
    RedCount = row.RedCount;
    Description = row.Description;
    ApplSeqNo = row.ApplSeqNo;
    FormAppl = row.FormAppl;
    FormTyp = row.FormTyp;
    FormValid = row.FormValid;
    FormFolderID = row.FolderID;
    FormID = row.FormID;
    Retry = row.Retry;
    RowStatus = StatusLetter(row.AppStatus);
    if (RowStatus == ' ')
        StatusName.clear();
    else if (std::string name = StatusNameOf(RowStatus, false); !name.empty())
        StatusName = name;
}

std::string TDBBaseFormList::StatusNameOf(char letter, bool cell) const {
    static constexpr std::array<std::pair<char, const char*>, 5> names{
        {{'T', "Template"}, {'F', "Draft"}, {'S', "Ready to sign"}, {'R', "Ready to send"},
         {'C', "Sent"}}};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].first == letter)
            return Session.DictionaryWord(
                (cell ? "DL3DB.DrawCell." : "DL3DB.StatusName.") + std::to_string(i + 1),
                names[i].second);
    return {};
}

void TDBBaseFormList::SelectRow(std::int32_t row) {
    if (row == CurrentRow)
        return;
    CurrentRow = row;
    if (InFormsFolder()) {
        SelectFormType(row);
        return;
    }
    if (const TFormListRow* values = RowAt(row))
        ReadRow(*values);
    else
        ClearRow();
}

void TDBBaseFormList::SelectFormType(std::int32_t row) {
    if (row < 0 || static_cast<std::size_t>(row) >= formTypes_.size()) {
        ClearRow();
        return;
    }
    const TOptionsItem& item = *formTypes_[static_cast<std::size_t>(row)];
    RefNo = item.TemplateName;
    FormAppl = item.Localize;
    FormTyp = item.FormType;
    ApplSeqNo = FormID = -item.Key();
    RowStatus = 'B';
}

bool TDBBaseFormList::LoadForm(std::int32_t formID) {
    auto q = Session.Database->NewQuery();
    q->SetSQL(std::string(ApplicationSelect) + ApplicationJoin + " AND FormId = :FormID");
    q->ParamByName("FormID").Value = Variant(formID);
    q->Open();
    if (q->Eof())
        return false;
    ReadRow(TFormRowReader(*q).Read(*q));
    return true;
}

bool TDBBaseFormList::HasRedErrors() const { return RowHasRedErrors(RedCount, FormValid); }

std::vector<std::int32_t> TDBBaseFormList::SelectedRows() const {
    std::vector<std::int32_t> rows;
    for (const std::string& piece : SplitString(Selection, ","))
        if (auto row = TryDecimalToInt(Trim(piece)); row && IsListedRow(*row))
            rows.push_back(*row);
    return rows;
}

void TDBBaseFormList::SetSelection(std::string_view rowList) {
    Selection.clear();
    for (const std::string& piece : SplitString(rowList, ",")) {
        if (auto row = TryDecimalToInt(Trim(piece)); row && IsListedRow(*row))
            Selection += (Selection.empty() ? "" : ",") + std::to_string(*row);
    }
}

std::string TDBBaseFormList::SelectedStatuses() {
    std::string statuses(1, RowStatus);
    if (Selection.empty())
        return statuses;
    statuses.clear();
    for (const std::optional<TFormListRow>& values : RowsAt(SelectedRows())) {
        const char letter = values ? StatusLetter(values->AppStatus) : ' ';
        if (values && statuses.find(letter) == std::string::npos)
            statuses += letter;
    }
    return statuses;
}

bool TDBBaseFormList::InEditTransaction(const char* where, const std::function<void()>& work) {
    TLocalDataSet& db = *Session.Database;
    const bool started = !db.InTransaction();
    try {
        if (started)
            db.StartTransaction();
        work();
        if (started)
            db.Commit();
        return true;
    } catch (const std::exception& e) {
        if (started)
            db.Rollback();
        DefaultLogger().Log(1, std::string("An error occured in ") + where + ". Message: " + e.what());
        return false;
    }
}

bool TDBBaseFormList::DeleteApplicationAt(std::int32_t row) {
    if (row != -1)
        SelectRow(row);
    if (FormID < 0)
        return false;
    const std::int32_t applSeqNo = ApplSeqNo;
    return InEditTransaction("TDBBaseFormList.DeleteApplicationAt",
                             [&] { DeleteApplication(*Session.Database, applSeqNo); });
}

bool TDBBaseFormList::MoveFormAt(std::int32_t target, std::int32_t row) {
    if (row != -1)
        SelectRow(row);
    // Folder 0 does not exist: a form moved there would vanish from every view.
    if (FormID < 0 || target <= 0)
        return false;
    const std::int32_t formID = FormID, applSeqNo = ApplSeqNo, oldFolder = FormFolderID;
    return InEditTransaction("TDBBaseFormList.MoveFormAt", [&] {
        MoveFormToFolder(*Session.Database, formID, applSeqNo, oldFolder, target);
    });
}

std::string TDBBaseFormList::Translated(const std::string& text) const {
    const std::string key = SpacesToUnderscores(text);
    const std::string result = Session.TranslateText(key, 1, Session.Language);
    return result == key ? text : result;
}

std::string TDBBaseFormList::FormTypeCell(std::int32_t column, std::int32_t row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= formTypes_.size())
        return {};
    const TOptionsItem& item = *formTypes_[static_cast<std::size_t>(row)];
    switch (column) {
    case 0: return item.TemplateName;
    case 1: return item.TemplateType;
    case 2: return Translated(item.TemplateDescription);
    case 3: return item.LocalizeTitle;
    default: return Session.DictionaryWord("LibConst.Const.10", "<none>");
    }
}

std::string TDBBaseFormList::ApplicationCell(std::int32_t column, const TFormListRow& row) const {
    const TOptionsItem* type = Session.Options->FindFormItem(row.FormAppl, row.FormTyp);
    if (TemplateMode) {
        switch (column) {
        case 0: return row.RefNo;
        case 1: return type ? type->TemplateType : std::string();
        case 2: return row.Description;
        case 3: return type ? type->LocalizeTitle : std::string();
        default: return {};
        }
    }
    const bool templateRow = StatusLetter(row.AppStatus) == 'T';
    switch (column) {
    case 0: return DateCell(ViewStatus == 'C' ? row.SentDate : row.LastSaved);
    case 1: return row.RefNo;
    case 2: return type ? Translated(type->TemplateDescription) : std::string();
    case 3: return templateRow ? std::string() : row.RedCount;
    case 4: return templateRow ? std::string() : row.YellowCount;
    case 5: return templateRow ? std::string() : row.GreenCount;
    case 6: return type ? type->TemplateType : std::string();
    case 7: return templateRow ? std::string() : row.AttachCount;
    case 8:
        if (ViewStatus == 'C')
            return row.ApplRecNo;
        if (ViewStatus == 'R')
            return std::to_string(row.Retry);
        return StatusNameOf(StatusLetter(row.AppStatus), true);
    default: return {};
    }
}

void TDBBaseFormList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&, std::int32_t&,
                              std::int32_t&, std::string& text) {
    if (InFormsFolder()) {
        text = FormTypeCell(column, row);
        return;
    }
    if (const TFormListRow* values = RowAt(row))
        text = ApplicationCell(column, *values);
    else
        text.clear();
}

bool TDBBaseFormList::GetOrderBy(std::int32_t column, char direction, std::string& clause) const {
    bool sortable = true;
    if (InFormsFolder()) {
        clause.clear();
        return column == 0 || column == 1 || column == 3;
    }
    if (TemplateMode) {
        clause = " ORDER BY RefNo ";
        sortable = column == 0;
    } else if (column == 0) {
        clause = ViewStatus == 'C' ? " ORDER BY SentDate " : " ORDER BY LastSaved ";
    } else if (column == 1) {
        clause = " ORDER BY RefNo ";
    } else if (column == 6) {
        clause = direction == 'D' ? " ORDER BY FormAppl DESC, FormTyp " : " ORDER BY FormAppl, FormTyp ";
    } else if (column == 8) {
        clause = ViewStatus == 'C'   ? " ORDER BY ApplRecNo "
                 : ViewStatus == 'R' ? " ORDER BY Retry "
                                     : " ORDER BY AppStatusInt ";
    } else {
        clause = " ORDER BY LastSaved DESC ";
        sortable = false;
    }
    if (sortable && direction == 'D')
        clause += " DESC ";
    return sortable;
}

void TDBBaseFormList::SortFormTypes(std::int32_t column, char direction) {
    std::vector<std::pair<std::string, TOptionsItem*>> list;
    formTypes_.clear();
    for (const auto& item : Session.Options->FormItems)
        if (!item->ViewOnly)
            formTypes_.push_back(item.get());
    for (std::size_t i = 0; i < formTypes_.size(); ++i)
        list.emplace_back(FormTypeCell(column, static_cast<std::int32_t>(i)) + " " +
                              formTypes_[i]->TemplateName,
                          formTypes_[i]);
    for (bool exchanged = true; exchanged;) {
        exchanged = false;
        for (std::size_t i = 0; i + 1 < list.size(); ++i) {
            const int c = list[i].first.compare(list[i + 1].first);
            if (direction == 'D' ? c < 0 : c > 0) {
                std::swap(list[i], list[i + 1]);
                exchanged = true;
            }
        }
    }
    for (std::size_t i = 0; i < list.size(); ++i)
        formTypes_[i] = list[i].second;
}

bool TDBBaseFormList::Sort(std::int32_t column, char direction) {
    std::string clause;
    const bool sortable = GetOrderBy(column, direction, clause);
    OrderBy = clause;
    if (!sortable)
        return false;
    Columns().SortState = std::to_string(column) + direction;
    Reload(false);
    return true;
}

bool TDBBaseFormList::IsSearchColumn(int column) const {
    return ColumnCount() < 8 || column == 0 || column == 1 || column == 2 || column == 6;
}

std::string TDBBaseFormList::SearchColumnTitles() const {
    std::string titles;
    for (int i = 0; i < ColumnCount(); ++i)
        if (IsSearchColumn(i) && Columns().IsVisible(i))
            titles += Columns().Title(i) + "\r\n";
    return titles;
}

int TDBBaseFormList::SearchColumnIndex(int entry) const {
    for (int i = 0, n = 0; i < ColumnCount(); ++i)
        if (IsSearchColumn(i) && Columns().IsVisible(i) && n++ == entry)
            return i;
    return -1;
}

void TDBBaseFormList::ShowCurrentForm(std::int32_t row) {
    const std::int32_t remembered = FormID;
    bool isTemplate = TemplateMode;
    if (row >= 0 && !IsEmpty) {
        SelectRow(row);
        isTemplate = isTemplate || RowStatus == 'T';
    }
    if (InTrash()) {
        if (isTemplate) {
            if (Session.ValidManager())
                Session.ValidManager()->SetVisible(false);
            if (Session.NotesManager)
                Session.NotesManager->SetVisible(false);
        }
        for (const char* item : {"mniListAttached", "mniValidation", "btnValidation", "btnLegalInfo",
                                 "mniLegalInfo", "btnIntNotes", "mniIntNotes"})
            Session.AddOutput(std::string(item) + ".Enabled", Variant(!isTemplate));
    }
    const TOptionsItem* type = Session.Options->FindFormItem(FormAppl, FormTyp);
    const std::string typeText = type ? type->TemplateType : std::string();
    const std::string descr =
        isTemplate ? Description : (type ? type->TemplateDescription : std::string());

    const std::string appName =
        isTemplate ? Session.DictionaryWord("DL3DB.lblAppName.Caption.1", "Template %s")
                   : Session.DictionaryWord("DL3DB.lblAppName.Caption.2", "Form %s");
    Session.AddOutput("lblAppName.Caption", Variant(FormatText(appName, {Variant(typeText)})));

    std::string left = isTemplate ? Session.FolderCaption
                                  : Session.FolderCaption + " - " + Session.StatusCaption;
    if (!typeText.empty())
        left += " - " + typeText;
    if (!IsEmpty && !RefNo.empty())
        left += " - " + RefNo;
    Session.AddOutput("lblIndicationLeft.Caption", Variant(DoubleAmpersands(left)));

    std::string caption = Session.DictionaryWord("DL3DB.FMFrmMain.Caption", ProductTitle);
    if (!isTemplate && !IsEmpty && !RefNo.empty())
        caption += "  " + RefNo;
    Session.AddOutput("FMFrmMain.Caption", Variant(caption));

    Session.AddOutput(
        "lblIndicationRight.Caption",
        Variant(RecordCount == 1
                    ? Session.DictionaryWord("DL3DB.lblIndicationRight.Caption.1", "1 item available")
                    : FormatText(Session.DictionaryWord("DL3DB.lblIndicationRight.Caption.2",
                                                        "%d items available"),
                                 {Variant(RecordCount)})));

    if (!Session.Options->IsPanelSwitched("I")) {
        if (isTemplate) {
            Session.AddOutput("lblTitle2.Caption", Variant(RefNo));
            Session.AddOutput("lblApp12.Caption", Variant(Applicant));
            Session.AddOutput("lblDate2.Caption", Variant(LastSaved));
            Session.AddOutput("lblNotes2.Caption", Variant(descr));
        } else {
            Session.AddOutput("lblApp1.Caption", Variant(Applicant));
            Session.AddOutput("lblTitle.Caption", Variant(Title));
            Session.AddOutput("lblStatus.Caption", Variant(StatusName));
            Session.AddOutput("lblFormID.Caption", Variant(FormID));
            Session.AddOutput("lblLastSave.Caption",
                              Variant(Trim(UName).empty() ? LastSaved : UName + ", " + LastSaved));
            Session.AddOutput("lblCountGreenErrors.Caption", Variant(GreenCount));
            Session.AddOutput("lblCountYellowErrors.Caption", Variant(YellowCount));
            Session.AddOutput("lblCountRedErrors.Caption", Variant(RedCount));
            Session.AddOutput("lblAttach.Caption", Variant(AttachCount));
            Session.AddOutput("lblNotes.Caption", Variant(NotesText));
        }
        Session.AddOutput("pnlAppSummary.Visible", Variant(!isTemplate));
        Session.AddOutput("pnlTemplateSum.Visible", Variant(isTemplate));
        Session.AddOutput("scbFilePreview.AutoScroll", Variant(false));
        Session.AddOutput("scbFilePreview.AutoScroll", Variant(true));
    }
    EnableStepButtons();

    if (RecordCount == 0)
        FormID = NoFormFound;
    if (FormID == remembered && !TakePaneRefresh())
        return;
    try {
        const bool shown = Session.ShowSelectionInfo();
        Session.RefreshPanes(shown);
    } catch (const std::exception& e) {
        DefaultLogger().Log(2, std::string("TDBBaseFormList.ShowCurrentForm: ") + e.what());
    }
}

void TDBBaseFormList::EnableStepButtons() {
    const TUserOptions& options = *Session.Options;
    const char status = RowStatus;
    struct TRowFacts {
        std::int32_t FormID, FormAppl, FormTyp;
        char Status;
        bool Red;
    };
    std::vector<TRowFacts> rows{{FormID, FormAppl, FormTyp, status, HasRedErrors()}};
    if (!InFormsFolder())
        for (const std::optional<TFormListRow>& r : RowsAt(SelectedRows()))
            if (r)
                rows.push_back({r->FormID, r->FormAppl, r->FormTyp, StatusLetter(r->AppStatus),
                                RowHasRedErrors(r->RedCount, r->FormValid)});
    bool allRecent = true, sameStatus = true, noRed = true, exportable = true;
    for (const TRowFacts& r : rows) {
        const bool recent = options.IsRecentFormBuild(r.FormAppl, r.FormTyp);
        allRecent = allRecent && recent;
        sameStatus = sameStatus && r.Status == status;
        noRed = noRed && !r.Red;
        exportable = exportable && (recent || r.Status != 'F');
    }
    Session.AddOutput("mniNewTemplate.Enabled", Variant(allRecent || !IsTemplateStatus(status)));

    bool backward = false, forward = false;
    std::string backKey = "DL3DB.btnBackward.Hint.1", backText = "Drafts";
    std::string foreKey = "DL3DB.btnForward.Hint.1", foreText = "Ready to sign";
    const bool steps = RecordCount > 0 && !InTrash() && !IsTemplateStatus(status);
    if (steps) {
        Session.AddOutput("mniExportXmlFolder.Enabled", Variant(exportable));
        Session.AddOutput("mniExportXmlFile.Enabled", Variant(exportable));
        switch (status) {
        case 'C':
            backKey = "DL3DB.btnBackward.Hint.5", backText = "Ready to send";
            foreKey = "DL3DB.btnForward.Hint.5", foreText = "Send";
            break;
        case 'F':
            forward = sameStatus && noRed;
            backKey = "DL3DB.btnBackward.Hint.2", backText = "Draft";
            foreKey = "DL3DB.btnForward.Hint.2", foreText = "Ready to sign";
            break;
        case 'R':
            backward = forward = sameStatus;
            backKey = "DL3DB.btnBackward.Hint.4", backText = "Ready to sign";
            foreKey = "DL3DB.btnForward.Hint.4", foreText = "Send";
            break;
        case 'S': {
            backward = sameStatus;
            bool signedCurrent = false, sameSigned = true;
            if (Session.Executor) {
                signedCurrent = Session.Executor->IsSigned(Session, FormID);
                for (std::size_t i = 1; i < rows.size(); ++i)
                    sameSigned = sameSigned &&
                                 Session.Executor->IsSigned(Session, rows[i].FormID) == signedCurrent;
            }
            forward = sameStatus && sameSigned;
            backKey = "DL3DB.btnBackward.Hint.3", backText = "Draft";
            if (signedCurrent)
                foreKey = "DL3DB.btnForward.Hint.0", foreText = "Ready to send";
            else
                foreKey = "DL3DB.btnForward.Hint.3", foreText = "Sign";
            break;
        }
        default:
            break;
        }
    } else {
        Session.AddOutput("mniExportXmlFolder.Enabled", Variant(false));
        Session.AddOutput("mniExportXmlFile.Enabled", Variant(false));
    }
    Session.AddOutput("btnBackward.Enabled", Variant(backward));
    Session.AddOutput("btnBackward.Hint", Variant(Session.DictionaryWord(backKey, backText)));
    Session.AddOutput("btnForward.Enabled", Variant(forward));
    Session.AddOutput("btnForward.Hint", Variant(Session.DictionaryWord(foreKey, foreText)));
}

// ---- TDBFormList ----

void TDBFormList::SetTemplateMode(bool templateMode) {
    TemplateMode = templateMode;
    if (templateMode)
        ViewStatus = 'T';
}

bool TDBFormList::TakePaneRefresh() {
    const bool force = ForcePaneRefresh;
    ForcePaneRefresh = false;
    return force;
}

bool TDBFormList::Sort(std::int32_t column, char direction) {
    const bool sortable = TDBBaseFormList::Sort(column, direction);
    const std::string grid = GridName(*this);
    if (sortable) {
        LocateApplication(ApplSeqNo);
        Session.AddOutput(grid + "._ClearSelect", Variant(std::string()));
        Session.AddOutput(grid + "._SortColType", Variant(Columns().SortState));
    }
    const int sortColumn = Columns().SortColumn();
    const char sortDirection = Columns().SortDirection();
    std::string unused;
    for (int i = 0; i < ColumnCount(); ++i) {
        const std::string item = "mniSort" + std::to_string(i);
        const char* image = i != sortColumn ? "SortNone" : sortDirection == 'D' ? "SortDown" : "SortUp";
        Session.AddOutput("mmnMain._ItemImage", Variant(item + "<|>" + image));
        const bool canSort = GetOrderBy(i, 'A', unused);
        Session.AddOutput(item + ".Enabled", Variant(canSort));
        Session.AddOutput(item + ".Visible", Variant(canSort));
    }
    return sortable;
}

void TDBFormList::ApplySort() {
    const int column = Columns().SortColumn();
    const char direction = Columns().SortDirection();
    Sort(column, direction == 0 ? 'A' : direction);
}

void TDBFormList::LocateApplication(std::int32_t applSeqNo) {
    std::int32_t index = -1;
    if (InFormsFolder()) {
        for (std::size_t i = 0; i < formTypes_.size() && index < 0; ++i)
            if (formTypes_[i]->Key() == -applSeqNo)
                index = static_cast<std::int32_t>(i);
    } else {
        for (std::int32_t row = 0; row < RecordCount && index < 0; ++row)
            if (KeyAt(row)->ApplSeqNo == applSeqNo)
                index = row;
    }
    Session.AddOutput("sgdFileList._Row", Variant(std::max<std::int32_t>(index, 0)));
}

void TDBFormList::PublishColumnMenus() {
    TGridCol& cols = Columns();
    const int count = ColumnCount();
    for (int i = 0; i < FormListColumnCount; ++i)
        Session.AddOutput("mniCol" + std::to_string(i) + ".Visible", Variant(i < count));
    for (int i = 0; i < count; ++i)
        Session.AddOutput("mniCol" + std::to_string(i) + ".Visible", Variant(!cols.IsFixed(i)));
    auto caption = [&](int i) {
        const std::string title = cols.Title(i);
        return SameText(title, "Attachment") ? Session.TranslateText(title, 2, Session.Language)
                                             : title;
    };
    for (int i = 0; i < cols.Titles.Count(); ++i)
        Session.AddOutput("mniCol" + std::to_string(i) + ".Caption", Variant(caption(i)));
    for (int i = 0; i < count; ++i)
        Session.AddOutput("mniCol" + std::to_string(i) + ".Checked", Variant(cols.IsVisible(i)));
    for (int i = 0; i < FormListColumnCount; ++i)
        Session.AddOutput("mniSort" + std::to_string(i) + ".Visible", Variant(i < count));
    for (int i = 0; i < cols.Titles.Count(); ++i)
        Session.AddOutput("mniSort" + std::to_string(i) + ".Caption", Variant(caption(i)));
    ApplySort();
}

void TDBFormList::Refresh(bool full) {
    if (full) {
        if (Table.empty())
            Table = "sgdFileList";
        Session.AddOutput(Table + "._ClearSelect", Variant(std::string()));
        Session.AddOutput(Table + "._SortColType", Variant(std::string()));
        if (!TemplateMode) {
            static constexpr std::array<std::pair<int, char>, 5> views{
                {{0, 'A'}, {3, 'F'}, {4, 'S'}, {5, 'R'}, {6, 'C'}}};
            for (const auto& [view, letter] : views)
                if (Session.StatusView == view)
                    ViewStatus = letter;
        }
        PublishColumnMenus();
        Session.AddOutput("cmbSearch.ItemsString", Variant(SearchColumnTitles()));
        Session.AddOutput("cmbSearch.ItemIndex", Variant(0));
    }
    Reload(full);
    const bool rows = RecordCount > 0;
    for (const char* item : {"cmbSearch", "edtSearch", "btnSearch"})
        Session.AddOutput(std::string(item) + ".Enabled", Variant(rows));
    Session.AddOutput("mniOpen.Enabled", Variant(rows && !InTrash()));
    Session.AddOutput("mniExportForms.Enabled", Variant(rows));
    Session.AddOutput("mniImportForms.Visible", Variant(Session.Options->ShowExportImport));
    Session.AddOutput("mniMoveToFolder.Enabled", Variant(rows && !InFormsFolder()));
    for (const char* item : {"mniListAttached", "mniValidation", "btnValidation", "btnLegalInfo",
                             "mniLegalInfo", "btnIntNotes", "mniIntNotes"})
        Session.AddOutput(std::string(item) + ".Enabled", Variant(rows && !TemplateMode));
    for (const char* item : {"pnlAppName", "pnlAppSum"})
        Session.AddOutput(std::string(item) + ".Visible", Variant(rows && !InFormsFolder()));
    LocateApplication(ApplSeqNo);
    Session.AddOutput("Client._Callback", Variant("FMFrmMain_sgdFileList_OnEnter"));
}

void TDBFormList::OpenCurrent() {
    auto allowed = [this](std::int32_t code) { return Session.CheckRight(code, true); };
    auto run = [this](std::int32_t code, bool mass) {
        if (!Session.Executor) {
            ShowNotAvailable(Session, "Executor", mass ? "StartMassCommand" : "ExecCommand");
            return;
        }
        if (mass)
            Session.Executor->StartMassCommand(Session, code);
        else
            Session.Executor->ExecCommand(Session, code);
    };
    // A row outside the data has a blank status and opens nothing.
    if (!InTrash() && RecordCount > 0) {
        switch (RowStatus) {
        case 'A':
        case 'B':
        case 'T':
            if (allowed(20311))
                run(20311, false);
            break;
        case 'C':
            if (allowed(20331))
                run(20331, false);
            break;
        case 'F':
            if (allowed(20312))
                run(20312, false);
            break;
        case 'R':
            run(20399, true);
            break;
        case 'S':
            if (allowed(20324)) {
                Session.ExecState.MassCode = 20324;
                run(20324, false);
            }
            break;
        default:
            break;
        }
    }
    Session.AddOutput("Client._Callback", Variant("FMFrmMain_GridUpdateFileList"));
}

void TDBFormList::OnDblClick(std::int32_t, std::int32_t row) {
    if (row < 0 || IsEmpty || row >= RecordCount)
        return;
    CurrentRow = -2;
    SelectRow(row);
    SelectedRow = row;
    OpenCurrent();
}

bool TDBFormList::EmptyTrash() {
    std::vector<std::int32_t> applications;
    return InEditTransaction("TDBFormList.EmptyTrash", [&] {
        TCondition w{" WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID AND f.FolderID=:FolderID", {}};
        w.Params.emplace_back("FolderID", Variant(TrashFolderId));
        // Another user's trash stays theirs, whichever folder the grid shows.
        if (OwnerFiltered(Session)) {
            w.Text += " AND (f.UID=:OwnerUID OR f.UID=:NoOwner)";
            w.Params.emplace_back("OwnerUID", Variant(Session.TVROUser::UserID));
            w.Params.emplace_back("NoOwner", Variant(0));
        }
        AppendInstalledKeys(w, InstalledKeys(*Session.Options));
        auto q = Session.Database->NewQuery();
        q->SetSQL("SELECT p.ApplSeqNo FROM PatAppl p, Forms f, EUsers e" + w.Text);
        Bind(*q, w.Params);
        q->Open();
        for (; !q->Eof(); q->Next())
            applications.push_back(q->Fields(0).AsInteger());
        q->Close();
        for (std::int32_t applSeqNo : applications)
            DeleteApplication(*Session.Database, applSeqNo);
    });
}

void TDBFormList::ShowItemsSelected(const std::string& text) {
    std::string shown = text;
    if (shown.empty())
        shown = FormatText(Session.DictionaryWord("DL3DB.FMFrmMain.lblStatusItems.Caption",
                                                  "Items selected: %d"),
                           {Variant(std::min(SelectedCount, RecordCount))});
    Session.AddOutput("FMFrmMain.pnlStatus2.Caption", Variant("  " + shown));
    Session.AddOutput("Client._ProcessMessages", Variant(std::string()));
}

std::int32_t TDBFormList::FindText(int column, const std::string& text) {
    if (text.empty() || column < 0 || RecordCount <= 0)
        return -1;
    const std::string wanted = UpperCase(text);
    const std::int32_t start = SearchStart >= 0 && SearchStart < RecordCount ? SearchStart : 0;
    auto cellHolds = [&](std::int32_t row) {
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string cell;
        GetCell(column, row, a1, a2, a3, cell);
        return UpperCase(cell).find(wanted) != std::string::npos;
    };
    auto found = [&](std::int32_t row) {
        SearchStart = row + 1;
        return row;
    };
    const std::int32_t pagedRows =
        InFormsFolder() ? RecordCount : std::min(RecordCount, FormListSearchPagedRows);
    std::int32_t i = 0;
    for (; i < pagedRows; ++i)
        if (const std::int32_t row = (start + i) % RecordCount; cellHolds(row))
            return found(row);
    if (i < RecordCount) {
        const std::vector<TRowMatch> matches = MatchRows(column, wanted);
        for (; i < RecordCount; ++i) {
            const std::int32_t row = (start + i) % RecordCount;
            const TRowMatch match = matches[static_cast<std::size_t>(row)];
            if (match == TRowMatch::Yes || (match == TRowMatch::Unknown && cellHolds(row)))
                return found(row);
        }
    }
    SearchStart = 0;
    return -1;
}

bool TDBFormList::SetWidthsFromClient(std::string_view widths) {
    const std::vector<std::string> pieces = SplitString(widths, ",");
    if (pieces.empty() || pieces.size() > static_cast<std::size_t>(FormListColumnCount))
        return false;
    for (const std::string& piece : pieces) {
        const auto width = TryDecimalToInt(Trim(piece));
        if (!width || *width < -MaxGridColumnWidth || *width > MaxGridColumnWidth)
            return false;
    }
    Columns().SetWidthText(widths);
    return true;
}

bool TDBFormList::ToggleColumnFromMenu(std::string_view menuItemName) {
    if (menuItemName.size() < 7 || !SameText(menuItemName.substr(0, 6), "mniCol"))
        return false;
    const auto column = TryDecimalToInt(menuItemName.substr(6, 2));
    TGridCol& cols = Columns();
    if (!column || *column < 0 || *column >= ColumnCount() || *column >= cols.Count() ||
        cols.IsFixed(*column))
        return false;
    const int width = std::max(cols.Width(*column), 1);
    const bool visible = !cols.IsVisible(*column);
    cols.Put(*column, std::to_string(visible ? width : -width));
    Session.AddOutput(std::string(menuItemName) + ".Checked", Variant(visible));
    Session.AddOutput(GridName(*this) + ".Columns[" + std::to_string(*column) + "].Visible",
                      Variant(visible));
    Session.AddOutput(GridName(*this) + "._ReDrawSize", Variant(true));
    return true;
}

} // namespace eqir
