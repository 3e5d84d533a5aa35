/*
 * Serves the export screen's two grids to the client through session outputs.
 * TExportFolderGridList holds fixed rows whose last cell is a folder code, and StatusOfFolderCode
 * turns that code into the status letter that SetStatusCode hands to TSelectedGridList. That list
 * keeps one open query over the applications of the current status, reopened by Requery whenever
 * the status or the sort changes, and GetCell draws each cell by fetching its row from that query.
 * Check marks live in Selection, keyed by FormId and kept apart from the query, so they survive
 * requeries and folder changes; UpdateRowCount follows every change so the grid redraws.
 */
#include "reference/exchange/export_lists.h"

#include "app/services/session_services.h"
#include "app/session/lib_consts.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/date_texts.h"
#include "foundation/string_utils.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <array>
#include <vector>

namespace eqir {

namespace {

constexpr const char* FolderGrid = "ListGrid";
constexpr const char* FormGrid = "BrowseGrid";
// Folder ids bound into the folder condition of Requery: shared and root stay visible to every
// folder-manager user, and trash is hidden from all other users.
constexpr std::int32_t SharedFolder = 50003;
constexpr std::int32_t RootFolder = 50000;
constexpr std::int32_t TrashFolder = 50001;
/// The folder-use permission of a user or group.
constexpr std::int32_t FolderUsePermission = 209;

/// The n-th piece of a text cut at `separator`; empty past the end.
std::string Piece(const std::string& text, char separator, std::size_t n) {
    std::size_t from = 0;
    // For example, Piece("a,b,c", ',', 1) skips one separator, so from = 2, the next comma is at 3
    // and "b" is returned; n = 3 finds no third separator and gives "".
    for (std::size_t i = 0; i < n; ++i) {
        from = text.find(separator, from);
        if (from == std::string::npos)
            return {};
        ++from;
    }
    // The last piece has no closing separator, so npos keeps the rest of the text.
    const std::size_t end = text.find(separator, from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string WithoutExtension(const std::string& name) {
    // Only the part after the last dot is dropped, so "a.b.c" gives "a.b"; a name without a dot
    // comes back whole.
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

} // namespace

char StatusOfFolderCode(std::int32_t code) {
    // The code's last two digits choose the letter, e.g. 50004 % 100 = 4 gives 'S'; a negative
    // code has a negative remainder, falls to 0, and callers take 0 as no status.
    switch (code % 100) {
    case 0:
        return 'A';
    case 1:
        return 'T';
    case 3:
        return 'F';
    case 4:
        return 'S';
    case 5:
        return 'R';
    case 6:
        return 'C';
    default:
        return 0;
    }
}

// ---------------------------------------------------------------- folders

TExportFolderGridList::TExportFolderGridList(TUser& user) : TDGDataListServer(user), user_(user) {}

void TExportFolderGridList::Fill() {
    const std::string all =
        user_.Constants ? user_.Constants->AllApplicationsName : AllApplicationsFolderName;
    // Each row reads ",kind,,caption,code": cells 0 and 2 are empty, so GetCell's column n is
    // piece n and the code lands in cell 4, e.g. ",Forms,,Drafts,3".
    const auto row = [](const std::string& kind, const std::string& caption, const char* code) {
        return "," + kind + ",," + caption + "," + code;
    };
    const auto word = [&](int n, const char* def) {
        return user_.DictionaryWord("FM3ExportsXml.FolderName." + std::to_string(n), def);
    };
    // The codes 0, 1, 3, 4, 5 and 6 are the ones StatusOfFolderCode maps, to A, T, F, S, R and C;
    // dictionary keys 1 to 4 and 8 give the translated captions, with the English defaults when a
    // word is missing.
    Rows = {row("AllApplications", all, "0"),
            row("Templates", word(1, "Templates"), "1"),
            row("Forms", word(2, "Drafts"), "3"),
            row("Forms", word(3, "Ready to sign"), "4"),
            row("Forms", word(4, "Ready to send"), "5"),
            row("Forms", word(8, "Sent"), "6")};
}

void TExportFolderGridList::OnInitGrid() {
    const std::string g = FolderGrid;
    user_.AddOutput(g + ".RowSelect", Variant(false));
    user_.AddOutput(g + ".ColCount", Variant(4));
    user_.AddOutput(g + ".Columns[0].Width", Variant(2));
    user_.AddOutput(g + ".Columns[1].Width", Variant(4));
    user_.AddOutput(g + ".Columns[2].Width", Variant(1));
    user_.AddOutput(g + ".Columns[3].Width", Variant(30));
    user_.AddOutput(g + ".Columns[0].ColumnType", Variant(2));
    user_.AddOutput(g + ".Columns[1].ColumnType", Variant(2));
    user_.AddOutput(g + ".Columns[2].ColumnType", Variant(2));
    // The client is told of at least one row even when Rows is empty; SetEmptyGrid then makes it
    // show the empty-view text in place of a blank row.
    user_.AddOutput(g + "._RowCount",
                    Variant(std::max<std::int32_t>(1, static_cast<std::int32_t>(Rows.size()))));
    user_.AddOutput(g + "._ReDrawSize", Variant(true));
    SetEmptyStr(
        user_.DictionaryWord("DLExport.EmptyStr.1", "There are no items to show in this view"));
    SetEmptyGrid(Rows.empty());
    RefreshData(0, -1);
}

void TExportFolderGridList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&,
                                    std::int32_t&, std::int32_t&, std::string& text) {
    // Cleared first so that a row or column out of range draws an empty cell rather than the
    // caller's earlier text.
    text.clear();
    if (row >= 0 && static_cast<std::size_t>(row) < Rows.size() && column >= 0)
        text = Piece(Rows[static_cast<std::size_t>(row)], ',', static_cast<std::size_t>(column));
}

// ---------------------------------------------------------------- applications

TSelectedGridList::TSelectedGridList(TUser& user) : TDGDataListServer(user), user_(user) {}

TSelectedGridList::~TSelectedGridList() = default;

void TSelectedGridList::OnInitGrid() {
    SetEmptyStr(
        user_.DictionaryWord("DLExport.EmptyStr", "There are no items to show in this view"));
    const std::string g = FormGrid;
    user_.AddOutput(g + ".DrawLines", Variant(false));
    user_.AddOutput(g + ".TitleVisible", Variant(true));
    user_.AddOutput(g + ".ColCount", Variant(10));
    // Ten widths, one per column; the text "1" marks the narrow columns 0, 4, 5, 6 and 8, which
    // get TitleType 2, alignment 2 and their title up to the last dot as caption.
    const std::string widths = "1,3,3,8,1,1,1,3,1,5";
    // "Checkmark|" takes piece 0, so the constant's titles fill columns 1 to 9 in order.
    const std::string titles =
        "Checkmark|" +
        (user_.Constants ? user_.Constants->FormColumnTitles : std::string(FormColumnFixedTitles));
    for (std::size_t n = 0; n < 10; ++n) {
        const std::string column = g + ".Columns[" + std::to_string(n) + "]";
        const std::string width = Piece(widths, ',', n);
        // A width piece that is not a number gives a width of 1.
        user_.AddOutput(column + ".Width", Variant(StrToIntDef(width, 1)));
        const std::string title = Piece(titles, '|', n);
        if (width == "1") {
            user_.AddOutput(column + ".Title.Caption", Variant(WithoutExtension(title)));
            user_.AddOutput(column + ".Title.TitleType", Variant("2"));
            user_.AddOutput(column + ".Alignment", Variant(2));
        } else {
            user_.AddOutput(column + ".Title.Caption", Variant(title));
        }
    }
    user_.AddOutput(g + ".Columns[0].ColumnType", Variant(2));
    user_.AddOutput(g + ".Columns[0].VertAlign", Variant(1));
    user_.AddOutput(g + "._ReDrawSize", Variant(true));
    UpdateRowCount();
}

void TSelectedGridList::UpdateRowCount() {
    // The grid is flagged empty only at zero rows, while _RowCount never drops below 1, so the
    // client still has a row to show the empty text in.
    SetEmptyGrid(RowCount == 0);
    user_.AddOutput(std::string(FormGrid) + "._RowCount",
                    Variant(std::max<std::int32_t>(1, RowCount)));
    // This redraw is also how the check marks changed by ToggleRow and Sort reach the client.
    RefreshData(0, -1);
}

void TSelectedGridList::SetStatusCode(std::int32_t code) {
    // A code that maps to no letter keeps the current filter but still requeries; e.g. folder code
    // 3 sets 'F', while code 2 leaves the filter as it was.
    if (const char status = StatusOfFolderCode(code))
        StatusFilter = status;
    Requery(StatusFilter);
    UpdateRowCount();
}

void TSelectedGridList::Requery(char statusFilter) {
    // Set first because the condition and bind lambdas read StatusFilter, not the argument.
    StatusFilter = statusFilter;
    // The condition on the form (alias `f`), its application (`p`) and what the folder manager
    // lets the user see; the forms' key rows carry the same columns under the same names.
    const auto condition = [&](const std::string& f, const std::string& p) {
        std::string where;
        // Only with the folder manager on, and for a user other than the administrator, is
        // visibility limited: a form's folder must carry the user's folder-use permission
        // directly, be reached through a group given by u_p_groups_parent, or be the shared or
        // root folder. Everyone else sees every folder except the trash.
        if (user_.Options->FolderManager && user_.UserID != AdministratorUID) {
            const std::string folder = f + ".FolderID";
            where += " AND    (" + folder +
                     " IN (SELECT UID FROM UPerm WHERE UID_OBJ = :PermObj AND UID_OWNER = "
                     ":Owner) OR " +
                     folder +
                     " IN (SELECT DISTINCT ui.UID FROM uinherit ui JOIN "
                     "u_p_groups_parent(:Member) folders ON folders.id_parent = ui.uidp) OR (" +
                     folder + " = :Shared) OR (" + folder + " = :Root))";
        } else {
            where += " AND " + f + ".FolderID <> :Trash";
        }
        // 'A' lists every status other than B, A and 0, and any other letter must match AppStatus
        // exactly through :Status. The form-type test then codes each form as FormAppl*100 +
        // FormTyp (e.g. 2 and 5 give 205) and keeps only the codes listed for the installed types.
        if (StatusFilter == 'A')
            where += " AND (NOT " + p + ".AppStatus IN ('B', 'A', '0'))";
        else
            where += " AND " + p + ".AppStatus = :Status";
        // Numbers of our own settings, not outside text.
        where += " AND (" + p + ".FormAppl*100 + " + f + ".FormTyp IN (" +
                 InstalledFormTypeCodes(*user_.Options) + ")) ";
        return where;
    };

    const auto bind = [&](TCustomLocalQuery& q) {
        // FindParam lets one binder serve both statements and both condition branches: a parameter
        // is set only when the SQL built above names it, e.g. :Trash exists only without the
        // folder manager and :Status only when the filter is not 'A'.
        if (TParam* p = q.Params().FindParam("PermObj"))
            p->SetAsInteger(FolderUsePermission);
        if (TParam* p = q.Params().FindParam("Owner"))
            p->SetAsInteger(user_.UserID);
        if (TParam* p = q.Params().FindParam("Member"))
            p->SetAsInteger(user_.UserID);
        if (TParam* p = q.Params().FindParam("Shared"))
            p->SetAsInteger(SharedFolder);
        if (TParam* p = q.Params().FindParam("Root"))
            p->SetAsInteger(RootFolder);
        if (TParam* p = q.Params().FindParam("Trash"))
            p->SetAsInteger(TrashFolder);
        if (TParam* p = q.Params().FindParam("Status"))
            p->SetAsString(std::string(1, StatusFilter));
    };

    // Dropped and zeroed before anything is opened, so a requery never shows rows or a count from
    // the previous filter.
    query_.reset();
    RowCount = 0;
    // Sort columns 2 and 8 order by RefNo and AttachCount; any other value, including the default
    // column 1, orders by LastSaved.
    const char* field = SortColumn == 2 ? "RefNo" : SortColumn == 8 ? "AttachCount" : "LastSaved";
    std::string order =
        std::string(" ORDER BY ") + field + " " + (SortDirection == "DESC" ? "DESC" : "ASC");
    // Every sort except the one on LastSaved gets RefNo as a tie-breaker.
    if (SortColumn != 1)
        order += ", RefNo";
    // The count comes with the rows (one statement, so they always agree).
    const std::string wholeJoin =
        "SELECT f.FormID, f.FormTyp, f.LastSaved, f.RedValidCount, f.YellowValidCount, "
        "f.GreenValidCount, f.AttachCount, p.RefNo, p.FormAppl, p.AppStatus, COUNT(*) OVER () AS "
        "RowTotal FROM PatAppl p, Forms f, EUsers e WHERE f.ApplSeqNo+0=p.ApplSeqNo+0 AND "
        "f.UID+0=e.UID+0" +
        condition("f", "p") + order;
    // The forms' key rows carry the condition and the sort: the narrow rows are filtered,
    // counted and sorted, and a form's counts are read by its key only for the rows fetched.
    // A listed key row is a form whose application and owner exist, as the join asks. The
    // attachment sort needs the forms' own column, so it reads the whole join.
    const std::string keyed =
        "SELECT d.FormID, d.FormTyp, d.LastSaved, fc.RedValidCount, fc.YellowValidCount, "
        "fc.GreenValidCount, fc.AttachCount, d.RefNo, d.FormAppl, d.AppStatus, d.RowTotal FROM "
        "(SELECT k.FormID, k.FormTyp, k.LastSaved, k.RefNo, k.FormAppl, k.AppStatus, COUNT(*) "
        "OVER () AS RowTotal FROM GridKeys k WHERE k.Listed = 1" +
        condition("k", "k") + order + ") d LEFT JOIN Forms fc ON fc.FormID = d.FormID";
    // Rows come through the wide join too where the key rows are missing (a database whose
    // schema update has not run).
    std::vector<const std::string*> statements{&wholeJoin};
    // The key-row statement is tried first unless the sort is on attachments, which needs the
    // forms' own column. If it fails to open, the loop falls through to the whole join, and only a
    // failure of the whole join propagates.
    if (SortColumn != 8)
        statements.insert(statements.begin(), &keyed);
    for (const std::string* sql : statements) {
        query_ = user_.Database->NewQuery();
        query_->SetSQL(*sql);
        bind(*query_);
        try {
            query_->Open();
            break;
        } catch (const Exception&) {
            if (sql == &wholeJoin)
                throw;
        }
    }
    // RowTotal is the window count repeated on every row, so the first row gives the total; an
    // empty result leaves RowCount at 0.
    if (!query_->Eof())
        RowCount = query_->FieldByName("RowTotal").AsInteger();
}

bool TSelectedGridList::RowForm(std::int32_t row, TSelectedForm& form) {
    // FetchRow fails past the last row, which is how Sort's walk over all rows stops; a missing
    // FormID or RefNo column also gives false.
    if (!query_ || row < 0 || !query_->FetchRow(row))
        return false;
    TField* id = query_->FindField("FormID");
    TField* ref = query_->FindField("RefNo");
    if (!id || !ref)
        return false;
    form.FormId = query_->RowValue(row, id->Index()).AsInteger();
    form.RefNo = query_->RowValue(row, ref->Index()).AsString();
    return true;
}

bool TSelectedGridList::IsSelected(std::int32_t formId) const {
    return std::any_of(Selection.begin(), Selection.end(),
                       [&](const TSelectedForm& f) { return f.FormId == formId; });
}

void TSelectedGridList::ToggleRow(std::int32_t row) {
    TSelectedForm form;
    // A row that cannot be read changes nothing and sends nothing.
    if (!RowForm(row, form))
        return;
    const auto found =
        std::find_if(Selection.begin(), Selection.end(),
                     [&](const TSelectedForm& f) { return f.FormId == form.FormId; });
    // A present form is removed and an absent one appended, so Selection keeps the check order and
    // never holds a FormId twice.
    if (found == Selection.end())
        Selection.push_back(form);
    else
        Selection.erase(found);
    UpdateRowCount();
}

bool TSelectedGridList::Sort(std::int32_t column, char direction) {
    // The base sort runs for every column before this method decides whether the query changes.
    TDGDataListServer::Sort(column, direction);
    // Column 0 is the check-mark column. If any shown row is unchecked, all shown rows get
    // checked; if all are already checked, only the shown ones are unchecked, and checks made in
    // other folders stay. It returns false, as for columns that do not sort.
    if (column == 0) {
        std::vector<TSelectedForm> unselected;
        std::vector<std::int32_t> shown;
        TSelectedForm form;
        for (std::int32_t row = 0; RowForm(row, form); ++row) {
            shown.push_back(form.FormId);
            if (!IsSelected(form.FormId))
                unselected.push_back(form);
        }
        if (!unselected.empty())
            Selection.insert(Selection.end(), unselected.begin(), unselected.end());
        else
            std::erase_if(Selection, [&](const TSelectedForm& f) {
                return std::find(shown.begin(), shown.end(), f.FormId) != shown.end();
            });
        UpdateRowCount();
        return false;
    }
    // Only the date, reference and attachment columns re-sort, through a requery with the new
    // order; any direction other than 'A' sorts descending.
    if (column == 1 || column == 2 || column == 8) {
        SortColumn = column;
        SortDirection = direction == 'A' ? "ASC" : "DESC";
        Requery(StatusFilter);
        UpdateRowCount();
        return true;
    }
    return false;
}

void TSelectedGridList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&, std::int32_t&,
                                std::int32_t&, std::string& text) {
    text.clear();
    // Each cell fetches its row again and reads fields by name. A field absent from the result
    // gives a null value, so rows from either statement of Requery draw alike.
    if (!query_ || row < 0 || !query_->FetchRow(row))
        return;
    const auto value = [&](const char* name) {
        TField* f = query_->FindField(name);
        return f ? query_->RowValue(row, f->Index()) : Variant::Null();
    };
    const std::string status = Trim(value("AppStatus").AsString());
    // Template rows (status T after trimming) leave the four count columns empty.
    const bool templateRow = status == "T";
    // The options entry for the form's application and type; when none is found, columns 3 and 7
    // stay empty.
    const TOptionsItem* type =
        user_.Options->FindFormItem(value("FormAppl").AsInteger(), value("FormTyp").AsInteger());
    switch (column) {
    case 0:
        text = IsSelected(value("FormID").AsInteger()) ? "Checked" : "Unchecked";
        break;
    case 1: {
        const Variant saved = value("LastSaved");
        // A null or zero date draws as an empty cell.
        if (!saved.IsEmptyOrNull() && saved.AsDateTime() != 0)
            text = DateToDMYText(saved.AsDateTime());
        break;
    }
    case 2:
        text = value("RefNo").AsString();
        break;
    case 3:
        if (type)
            text = user_.TranslateText(SpacesToUnderscores(type->TemplateDescription), 1,
                                       user_.Language);
        break;
    case 4:
        if (!templateRow)
            text = value("RedValidCount").AsString();
        break;
    case 5:
        if (!templateRow)
            text = value("YellowValidCount").AsString();
        break;
    case 6:
        if (!templateRow)
            text = value("GreenValidCount").AsString();
        break;
    case 7:
        if (type)
            text = type->TemplateType;
        break;
    case 8:
        if (!templateRow)
            text = value("AttachCount").AsString();
        break;
    case 9: {
        static const std::array<std::pair<char, const char*>, 5> names{{{'T', "Template"},
                                                                        {'F', "Draft"},
                                                                        {'S', "Ready to sign"},
                                                                        {'R', "Ready to send"},
                                                                        {'C', "Sent"}}};
        static const std::array<int, 5> keys{1, 2, 3, 4, 5};
        // Each listed status letter picks its dictionary key, DLExport.DrawCell.1 to 5, with the
        // English name as default; a status whose letter is not listed, or an empty status, gives
        // an empty cell.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!status.empty() && status[0] == names[i].first)
                text = user_.DictionaryWord("DLExport.DrawCell." + std::to_string(keys[i]),
                                            names[i].second);
        break;
    }
    default:
        break;
    }
}

} // namespace eqir
