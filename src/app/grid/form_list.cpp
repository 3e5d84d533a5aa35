// The file grid: opening and reloading, the current row and its fields, the selection, the
// current form's captions and step buttons, and the commands on rows (open, move, delete).

#include "app/grid/form_list.h"

#include "app/grid/form_list_rows.h"
#include "app/grid/grid_col.h"
#include "app/panes/notes_pane.h"
#include "app/panes/validation_pane.h"
#include "app/services/filing_ledger_service.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "data/form_housekeeping.h"
#include "foundation/logger.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

#include <algorithm>
#include <array>

namespace eqir {

using namespace form_list_detail;

namespace {

/// Default of the main window's caption.
constexpr const char* ProductTitle = "eQIR File Manager";

// Column list of the single-form query in LoadForm. The text appended after it must define the
// aliases f, p and e, and the FormId condition is added last.
constexpr const char* ApplicationSelect =
    "SELECT f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, p.AppStatus, e.UName";

// Used on the left indicator caption. Each ampersand is doubled, so "A&B" becomes "A&&B".
std::string DoubleAmpersands(const std::string& text) { return StringReplace(text, "&", "&&"); }

// Only A, B and T count as template statuses here. With one of them, the step buttons stay off and
// mniNewTemplate may be limited.
bool IsTemplateStatus(char status) { return status == 'A' || status == 'B' || status == 'T'; }

// A red count text, when present, decides alone: anything but "0" is true ("2" gives true, "0"
// gives false, whatever FormValid is). Only an empty count falls back to FormValid, where 5 gives
// true and 4 gives false.
bool RowHasRedErrors(const std::string& redCount, std::int32_t formValid) {
    return !redCount.empty() ? redCount != "0" : formValid > 4;
}

} // namespace

// Any letter outside these six gives 0. That includes the blank status and the template letter
// 'B'.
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

// True only for the six letters that ViewCodeOf maps to a nonzero code.
bool IsViewStatus(char status) { return ViewCodeOf(status) != 0; }

// ViewCode is computed here from the starting status only; the later assignments to ViewStatus in
// this file leave it unchanged. The page reader starts with a query prefix that ends in an open
// "f.FormID IN (" list.
TDBBaseFormList::TDBBaseFormList(TUser& session, char status)
    : TDGDataListServer(session), Session(session), ViewStatus(status),
      ViewCode(ViewCodeOf(status)),
      pageReader_(std::string(PageSelect) + PageJoin + " AND f.FormID IN (") {}

// The page reader is reset before the list unregisters. The list is removed from the session only
// when the session's entry under ListName is still this object, so a newer list registered under
// the same name stays.
TDBBaseFormList::~TDBBaseFormList() {
    pageReader_.Reset();
    if (!ListName.empty() && Session.FindDataList(ListName) == this)
        Session.RemoveDGDataListServer(ListName);
}

// Dereferences the session's column sets without a check, so the set for the current mode must
// exist.
TGridCol& TDBBaseFormList::Columns() const {
    return TemplateMode ? *Session.TemplateColumns : *Session.FormColumns;
}

// The table name defaults to "sgdFileList". Columns are published before rows, so the client gets
// the columns ahead of the row count and data.
void TDBBaseFormList::OnInitGrid() {
    if (Table.empty())
        Table = "sgdFileList";
    Session.AddOutput(Table + ".DrawLines", Variant(false));
    Session.AddOutput(Table + ".TitleVisible", Variant(true));
    PublishColumns();
    PublishRows();
}

// The query is opened here only when it is not open yet. The row count sent is at least 1: with
// RecordCount 0 the client gets _RowCount 1, together with SetEmptyGrid and the empty text. Empty
// Trash is enabled only in the trash with rows.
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

// CurrentRow = -2 makes the next SelectRow read its row again, even the same index or -1, because
// SelectRow returns early on an unchanged row. The query is always reopened; withColumns
// republishes columns as well as rows.
void TDBBaseFormList::Reload(bool withColumns) {
    CurrentRow = -2;
    OpenQuery();
    if (withColumns)
        OnInitGrid();
    else
        PublishRows();
}

// The "no row" state. FormID and ApplSeqNo take NoFormSelected, which makes the delete and move
// commands refuse. The blank status makes OpenCurrent run no command.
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

// Applicant joins the two name parts with one space. A blank filing language becomes "en". When
// StatusNameOf returns nothing for a non-blank status, the previous StatusName is kept.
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

// Returns without work when the row is already current. In the forms folder the index points into
// the form type list, not into the data rows. An index with no data row clears the fields.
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

// Out-of-range indexes clear the row. FormID and ApplSeqNo are the negated option key (key 7 gives
// -7), so delete and move refuse form types through their FormID < 0 check. Fields not set here
// keep their previous values.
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

// Reads one form by id into the current-row fields without changing CurrentRow. With no matching
// row it returns false and leaves the fields as they were. Errors from Open are not caught here.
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

// Applies RowHasRedErrors to the current row's fields.
bool TDBBaseFormList::HasRedErrors() const { return RowHasRedErrors(RedCount, FormValid); }

// Rows come from the comma list in Selection. Pieces that are not numbers, and rows that
// IsListedRow rejects, are dropped: " 3, x,5" gives {3,5} when both rows are listed. The order is
// kept.
std::vector<std::int32_t> TDBBaseFormList::SelectedRows() const {
    std::vector<std::int32_t> rows;
    for (const std::string& piece : SplitString(Selection, ","))
        if (auto row = TryDecimalToInt(Trim(piece)); row && IsListedRow(*row))
            rows.push_back(*row);
    return rows;
}

// Rebuilds Selection in canonical form: " 2 ,abc, 4" becomes "2,4" when both rows are listed.
void TDBBaseFormList::SetSelection(std::string_view rowList) {
    Selection.clear();
    for (const std::string& piece : SplitString(rowList, ",")) {
        if (auto row = TryDecimalToInt(Trim(piece)); row && IsListedRow(*row))
            Selection += (Selection.empty() ? "" : ",") + std::to_string(*row);
    }
}

// Without a selection, the result is the current row's letter alone. With a selection, the result
// is the distinct letters of the selected rows in first-seen order (F, F, S gives "FS"). Rows that
// RowsAt returns no value for are skipped, so the result can be empty.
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

// Joins a transaction that is already open and commits or rolls back only one it started itself,
// so an outer caller keeps control of its own. Only std::exception is caught. It is logged with
// the `where` text and turned into false.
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

// Row -1 keeps the current row. A negative FormID (no form selected, or a form type row) returns
// false before any transaction starts.
bool TDBBaseFormList::DeleteApplicationAt(std::int32_t row) {
    if (row != -1)
        SelectRow(row);
    if (FormID < 0)
        return false;
    // Copied before the transaction, so the work uses the id as it was when the command began.
    const std::int32_t applSeqNo = ApplSeqNo;
    return InEditTransaction("TDBBaseFormList.DeleteApplicationAt",
                             [&] { DeleteApplication(*Session.Database, applSeqNo); });
}

// Row -1 keeps the current row. Form type rows (negative FormID) and targets of 0 or below are
// refused.
bool TDBBaseFormList::MoveFormAt(std::int32_t target, std::int32_t row) {
    if (row != -1)
        SelectRow(row);
    // Folder 0 does not exist: a form moved there would vanish from every view.
    if (FormID < 0 || target <= 0)
        return false;
    // The values are copied before the lambda runs, so the move uses the row as it was selected.
    const std::int32_t formID = FormID, applSeqNo = ApplSeqNo, oldFolder = FormFolderID;
    return InEditTransaction("TDBBaseFormList.MoveFormAt", [&] {
        MoveFormToFolder(*Session.Database, formID, applSeqNo, oldFolder, target);
    });
}

// The remembered FormID decides at the end whether the panes refresh. The row counts as a template
// in template mode or when its status is 'T'; 'A' and 'B' do not count here. In the trash,
// template rows hide the validation and notes panes and disable their commands.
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
    // A form type missing from the options gives empty type and description texts.
    const TOptionsItem* type = Session.Options->FindFormItem(FormAppl, FormTyp);
    const std::string typeText = type ? type->TemplateType : std::string();
    const std::string descr =
        isTemplate ? Description : (type ? type->TemplateDescription : std::string());

    const std::string appName =
        isTemplate ? Session.DictionaryWord("DL3DB.lblAppName.Caption.1", "Template %s")
                   : Session.DictionaryWord("DL3DB.lblAppName.Caption.2", "Form %s");
    Session.AddOutput("lblAppName.Caption", Variant(FormatText(appName, {Variant(typeText)})));

    // Example: folder "Drafts", status "Ready", type "X" and RefNo "R1" give "Drafts - Ready - X -
    // R1". Templates leave out the status part.
    std::string left = isTemplate ? Session.FolderCaption
                                  : Session.FolderCaption + " - " + Session.StatusCaption;
    if (!typeText.empty())
        left += " - " + typeText;
    if (!IsEmpty && !RefNo.empty())
        left += " - " + RefNo;
    Session.AddOutput("lblIndicationLeft.Caption", Variant(DoubleAmpersands(left)));

    // Only non-template rows in a non-empty list append RefNo, after two spaces.
    std::string caption = Session.DictionaryWord("DL3DB.FMFrmMain.Caption", ProductTitle);
    if (!isTemplate && !IsEmpty && !RefNo.empty())
        caption += "  " + RefNo;
    Session.AddOutput("FMFrmMain.Caption", Variant(caption));

    // Exactly one record uses the singular text; 0 or more than one use the "%d items available"
    // text.
    Session.AddOutput(
        "lblIndicationRight.Caption",
        Variant(RecordCount == 1
                    ? Session.DictionaryWord("DL3DB.lblIndicationRight.Caption.1", "1 item available")
                    : FormatText(Session.DictionaryWord("DL3DB.lblIndicationRight.Caption.2",
                                                        "%d items available"),
                                 {Variant(RecordCount)})));

    // The summary panels are filled only while panel "I" is not switched. Template rows fill the
    // template summary, other rows the application summary.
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
    // The step buttons are updated before the panes refresh, and also when the refresh below is
    // skipped.
    EnableStepButtons();

    // An empty list sets FormID to NoFormFound, so the comparison below sees a change from the
    // remembered form.
    if (RecordCount == 0)
        FormID = NoFormFound;
    // When FormID changed, TakePaneRefresh is not called, so a pending force flag stays set for a
    // later call. When FormID is unchanged, the panes refresh only if the flag was set, and the
    // flag is then cleared.
    if (FormID == remembered && !TakePaneRefresh())
        return;
    // Errors while refreshing the panes are logged and not raised.
    try {
        const bool shown = Session.ShowSelectionInfo();
        Session.RefreshPanes(shown);
    } catch (const std::exception& e) {
        DefaultLogger().Log(2, std::string("TDBBaseFormList.ShowCurrentForm: ") + e.what());
    }
}

// The facts start with the current row, then add each selected row outside the forms folder. The
// current row may therefore appear twice, which leaves every all-rows check unchanged.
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
    // exportable stays true only while each row is a recent build or has a status other than 'F'.
    bool allRecent = true, sameStatus = true, noRed = true, exportable = true;
    for (const TRowFacts& r : rows) {
        const bool recent = options.IsRecentFormBuild(r.FormAppl, r.FormTyp);
        allRecent = allRecent && recent;
        sameStatus = sameStatus && r.Status == status;
        noRed = noRed && !r.Red;
        exportable = exportable && (recent || r.Status != 'F');
    }
    // New Template is disabled only when the current status is a template status and some row is
    // not a recent build.
    Session.AddOutput("mniNewTemplate.Enabled", Variant(allRecent || !IsTemplateStatus(status)));

    bool backward = false, forward = false;
    std::string backKey = "DL3DB.btnBackward.Hint.1", backText = "Drafts";
    std::string foreKey = "DL3DB.btnForward.Hint.1", foreText = "Ready to sign";
    // Without rows, in the trash or on a template status, both buttons stay off with the "Drafts"
    // and "Ready to sign" hints, and XML export is disabled.
    const bool steps = RecordCount > 0 && !InTrash() && !IsTemplateStatus(status);
    if (steps) {
        Session.AddOutput("mniExportXmlFolder.Enabled", Variant(exportable));
        Session.AddOutput("mniExportXmlFile.Enabled", Variant(exportable));
        // For 'C' only the hints change and both buttons stay off. For 'F' only forward can be
        // enabled: every row must share the current status and have no red errors.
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
        // Without an Executor, signedCurrent stays false and sameSigned true, so forward depends
        // only on sameStatus and the hint reads "Sign".
        case 'S': {
            backward = sameStatus;
            bool signedCurrent = false, sameSigned = true;
            if (Session.Executor) {
                signedCurrent = Session.Executor->IsSigned(Session, FormID);
                // Starts at 1 because entry 0 is the current row, whose signed state is
                // signedCurrent.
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

// Leaving template mode does not restore ViewStatus; a full Refresh outside template mode sets it
// again from StatusView.
void TDBFormList::SetTemplateMode(bool templateMode) {
    TemplateMode = templateMode;
    if (templateMode)
        ViewStatus = 'T';
}

// Read-and-clear: a set flag forces one pane refresh and then reads false.
bool TDBFormList::TakePaneRefresh() {
    const bool force = ForcePaneRefresh;
    ForcePaneRefresh = false;
    return force;
}

// A full refresh clears the client's selection and sort. It picks ViewStatus from StatusView (0
// gives 'A', 3 gives 'F', 6 gives 'C'; another view keeps the old letter) and republishes the
// menus and search columns. Then it reloads the rows, with columns only on a full refresh.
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
    // After the reload, the grid looks again for the application that was current before.
    LocateApplication(ApplSeqNo);
    Session.AddOutput("Client._Callback", Variant("FMFrmMain_sgdFileList_OnEnter"));
}

namespace {

/// Tells the user once that the office holds more than one filing of the application, as the
/// ledger kept it with the application's record when a receipt was stored beside another's.
void TellFurtherFilingOf(TUser& user, std::int32_t formID) {
    // Does nothing without a ledger or database, for a negative id, or for NoFormFound. A message
    // is shown only when the ledger returns text.
    IFilingLedger* ledger = user.Services() ? user.Services()->FilingLedger.get() : nullptr;
    if (!ledger || !user.Database || formID < 0 || formID == NoFormFound)
        return;
    if (const std::string text = ledger->TellFurtherFiling(*user.Database, formID); !text.empty())
        user.ShowMessage("", "Information", TranslateTitle, "", "&OK", "0", text);
}

} // namespace

// Each status runs its own command, guarded by CheckRight, except 'R', which starts a mass command
// without a right check. For 'S', the code is stored in ExecState.MassCode before the command
// runs. The client callback is sent even when nothing ran.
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
        TellFurtherFilingOf(Session, FormID);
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

// The column is ignored. CurrentRow = -2 forces the row to be read again even if it was already
// current, so the command sees fresh fields.
void TDBFormList::OnDblClick(std::int32_t, std::int32_t row) {
    if (row < 0 || IsEmpty || row >= RecordCount)
        return;
    CurrentRow = -2;
    SelectRow(row);
    SelectedRow = row;
    OpenCurrent();
}

// Reads every ApplSeqNo in the trash and closes the query before the first delete. All deletes
// share one transaction, so a failure rolls all of them back when the transaction started here.
bool TDBFormList::EmptyTrash() {
    std::vector<std::int32_t> applications;
    return InEditTransaction("TDBFormList.EmptyTrash", [&] {
        TCondition w{" WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID AND f.FolderID=:FolderID", {}};
        w.Params.emplace_back("FolderID", Variant(TrashFolderId));
        // Another user's trash stays theirs, whichever folder the grid shows.
        if (OwnerFiltered(Session)) {
            // Under the owner filter, only this user's rows and rows with UID 0 are emptied.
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

// An empty text shows the selected count capped at the row count: SelectedCount 7 with 5 rows
// shows 5. The caption is sent with two leading spaces.
void TDBFormList::ShowItemsSelected(const std::string& text) {
    std::string shown = text;
    if (shown.empty())
        shown = FormatText(Session.DictionaryWord("DL3DB.FMFrmMain.lblStatusItems.Caption",
                                                  "Items selected: %d"),
                           {Variant(std::min(SelectedCount, RecordCount))});
    Session.AddOutput("FMFrmMain.pnlStatus2.Caption", Variant("  " + shown));
    Session.AddOutput("Client._ProcessMessages", Variant(std::string()));
}

} // namespace eqir
