/*
 * Serves the client events of the fees screen. Each handler finds the session's fee sheet list,
 * and the screen works through that list and the fee-line list it owns. OnCreate registers both
 * grids' data lists. OnShow opens the screen's Edit transaction, tries the fee lock and selects
 * the first rows. Choosing, adding, re-dating and deleting sheets go through the sheet list, while
 * the grid editor events change amounts in the fee-line list. Changes stay in the screen's own
 * transaction until SaveAll or the close question commits or rolls it back. Message-box answers
 * come back as registered steps that read "ModalResult".
 */
#include "reference/fees/fees_screen.h"

#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "foundation/date_texts.h"
#include "foundation/number_texts.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "reference/fees/fee_lists.h"
#include "server/session/client_commands.h"

#include <optional>

namespace eqir {

namespace {

// Change events named here are unbound by Unbound while the server writes the control, then bound
// again, so a server-side write never reaches CurrencyOrDateChanged.
constexpr const char* CurrencyChangeEvent = "FMFrmFees_cmbCurrency_OnChange";
constexpr const char* DateChangeEvent = "FMFrmFees_dedtDate_OnChange";

// The input is trimmed and read as an integer; a text that is no number gives none, which callers
// turn into -1, a row outside every grid.
std::optional<std::int32_t> FeesInputNumber(TServerUser& session, const std::string& name) {
    return TryStrToInt(Trim(session.GetInputStr(name)));
}

TUser& FeesUserOf(TQZFeeFormList& list) {
    return list.Session;
}

/// Works in the screen's own Edit transaction: starts it when none is open.
void StartScreenTransaction(TQZFeeFormList& list) {
    TLocalDataSet& db = *FeesUserOf(list).Database;
    // Only a transaction started here is marked as the screen's own, so commit and rollback leave
    // alone one that was already open on the connection.
    if (!db.InTransaction()) {
        db.StartTransaction();
        list.OwnTransaction = true;
    }
}

/// Rolls back the screen's transaction, and only that one.
void RollbackScreenTransaction(TQZFeeFormList& list) {
    TLocalDataSet& db = *FeesUserOf(list).Database;
    if (list.OwnTransaction && db.InTransaction())
        db.Rollback();
    // The flag is cleared even when nothing was rolled back, so a transaction opened later by
    // someone else is never taken for the screen's.
    list.OwnTransaction = false;
}

/// Lets the fee lock go when this screen took it. Its own short transaction, so the release
/// never waits for (or disappears with) a transaction still open on the connection.
void ReleaseFeeLock(TQZFeeFormList& list) {
    if (!list.HoldsFeeLock)
        return;
    // The flag drops before the delete, so a failed release is not retried; it is only logged.
    list.HoldsFeeLock = false;
    TLocalDataSet& db = *FeesUserOf(list).Database;
    try {
        // The lockinfo row is matched on both FeeLockID and FeeLockName.
        InOwnTransaction(db.Attachment(), [](TFbTransaction& tra) {
            TFbStatement(tra, "DELETE FROM lockinfo WHERE id_lockinfo = :ID AND li_name = :NAME")
                .Execute(tra, {Variant(FeeLockID), Variant(std::string(FeeLockName))});
        });
    } catch (const std::exception& e) {
        FeesUserOf(list).Log(1, "Fee lock not released", e.what());
    }
}

/// The change event of a control unbound while the server sets its value.
void Unbound(TUser& user, const std::string& control, const std::string& event,
             const std::function<void()>& set) {
    // Setting OnChange to "nil" around set() keeps the value written there from firing the change
    // handler back to the server.
    user.AddOutput(control + ".OnChange", Variant("nil"));
    set();
    user.AddOutput(control + ".OnChange", Variant(event));
}

void DisableHeaderEditors(TUser& user) {
    user.AddOutput("cmbCurrency.Enabled", Variant(false));
    user.AddOutput("dedtDate.Enabled", Variant(false));
}

// Trimmed and case-insensitive, so " uk " counts as the UK kind.
bool IsUkKind(const std::string& kind) { return SameText(Trim(kind), "UK"); }

} // namespace

// Null when the session is no TUser or its FeeList is no TQZFeeFormList; every handler then does
// nothing.
TQZFeeFormList* FeeListOf(TServerUser& session) {
    auto* user = dynamic_cast<TUser*>(&session);
    return user ? dynamic_cast<TQZFeeFormList*>(user->FeeList.get()) : nullptr;
}

TFormFees::TFormFees() {
    RegisterHandler("FMFrmFees_OnCreate", &TFormFees::OnCreate);
    RegisterHandler("FMFrmFees_OnDestroy", &TFormFees::OnDestroy);
    RegisterHandler("FMFrmFees_OnShow", &TFormFees::OnShow);
    // Closing needs no work here; cleanup runs in OnCloseQuery, OnCloseAnswer and OnDestroy.
    RegisterHandler("FMFrmFees_OnClose", [](TServerUser&) {});
    RegisterHandler("FMFrmFees_OnCloseQuery", &TFormFees::OnCloseQuery);
    // Step names match the callback argument of ShowMessage, so the box's answer comes back to
    // OnCloseAnswer or DeleteAnswer.
    RegisterStep("FMFrmFees_OnCloseQuery1", 0, &TFormFees::OnCloseAnswer);
    RegisterHandler("FMFrmFees_mniNew_OnClick", &TFormFees::NewClick);
    RegisterHandler("FMFrmFees_spbNew_OnClick", &TFormFees::NewClick);
    RegisterHandler("FMFrmFees_mniDelete_OnClick", &TFormFees::DeleteClick);
    RegisterHandler("FMFrmFees_spbDelete_OnClick", &TFormFees::DeleteClick);
    RegisterStep("FMFrmFees_mniDelete_OnClick1", 0, &TFormFees::DeleteAnswer);
    RegisterHandler("FMFrmFees_mniSaveAll_OnClick", &TFormFees::SaveAll);
    RegisterHandler("FMFrmFees_spbSaveAll_OnClick", &TFormFees::SaveAll);
    RegisterHandler("FMFrmFees_mniRevertAll_OnClick", &TFormFees::RevertAll);
    RegisterHandler("FMFrmFees_spbRevertAll_OnClick", &TFormFees::RevertAll);
    RegisterHandler("FMFrmFees_sgdNavigation_OnDLClick", &TFormFees::RowChosen);
    RegisterHandler("FMFrmFees_sgdNavigation_OnMouseDown", &TFormFees::MouseDown);
    RegisterHandler(CurrencyChangeEvent, &TFormFees::CurrencyOrDateChanged);
    RegisterHandler(DateChangeEvent, &TFormFees::CurrencyOrDateChanged);
    RegisterHandler("FMFrmFees_sgdFees_OnDLClick", &TFormFees::LineClick);
    RegisterHandler("FMFrmFees_mniRevertChanges_OnClick", &TFormFees::RevertChanges);
    RegisterHandler("FMFrmFees_sgdFees_OnBeginEditorClick", &TFormFees::BeginEdit);
    RegisterHandler("FMFrmFees_sgdFees_OnEndEditorClick", &TFormFees::EndEdit);
    RegisterHandler("FMFrmFees_mniClose_OnClick", &TFormFees::CloseClick);
    RegisterHandler("FMFrmFees_mniToolbar_OnClick", &TFormFees::ToolbarClick);
    RegisterHandler("FMFrmFees_mniStatus_OnClick", &TFormFees::StatusClick);
    RegisterHandler("FMFrmFees_mniHelp_OnClick", &TFormFees::HelpClick);
    RegisterHandler("FMFrmFees_spbHelp_OnClick", &TFormFees::HelpClick);
    RegisterHandler("FMFrmFees_mniHelpAbout_OnClick", &TFormFees::AboutClick);
}

void TFormFees::OnCreate(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list)
        return;
    session.AddDGDataListServer(FeeFormListName, *list);
    session.AddOutput("sgdNavigation.DataList", Variant(FeeFormListName));
    list->AfterRefresh = [] {};
    list->NewSheet = false;
    // A detail list left from an earlier create is unregistered before it is destroyed and
    // replaced, so the registered name never refers to a freed list.
    if (list->Details) {
        session.RemoveDGDataListServer(FeeDetailListName);
        list->Details.reset();
    }
    list->Details = std::make_unique<TFeeDetailGridList>(list->Session, *list);
    session.AddDGDataListServer(FeeDetailListName, *list->Details);
    session.AddOutput("sgdFees.DataList", Variant(FeeDetailListName));
    session.AddOutput("FMFrmFees._OverrideMenuEdit", Variant("1"));
    session.AddOutput("FMFrmFees.Position", Variant(2));
}

void TFormFees::OnDestroy(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list)
        return;
    // A screen closed without its close question ends its transaction unsaved.
    RollbackScreenTransaction(*list);
    // The lock goes only after the rollback, so no unsaved amount outlives the lock.
    ReleaseFeeLock(*list);
    if (list->Details) {
        session.RemoveDGDataListServer(FeeDetailListName);
        list->Details.reset();
    }
    session.RemoveDGDataListServer(FeeFormListName);
    list->AfterRefresh = nullptr;
    // This destroys the list itself, together with its Details; nothing may touch `list` after
    // this line.
    list->Session.FeeList.reset();
}

void TFormFees::LockAndCheck(TQZFeeFormList& list) {
    TUser& user = FeesUserOf(list);
    StartScreenTransaction(list);
    // Only who may change amounts takes the lock: a reader never keeps the editors out.
    const bool mayEdit = user.CheckRight(FeeEditRight, false);
    // Because of &&, LockFeeTable is called only for a session with the fee right.
    const bool locked = mayEdit && user.Database->LockFeeTable("test:all");
    list.HoldsFeeLock = locked;
    // Lines are editable only while this session holds the lock: with the right but no lock they
    // are read-only and the warning shows; without the right they are read-only with no warning.
    if (list.Details)
        list.Details->SetReadOnly(!locked);
    if (mayEdit && !locked)
        user.ShowMessage("FM3Fees.ShowMessage.3", "Warning", TranslateTitle | TranslateText, "",
                         "&OK", "0", "Fee is locked by other user.");
}

// Save and revert are enabled while any sheet is marked changed. Revert-line is enabled only for a
// shown line whose Amount1 differs from RefAmount1, so row -1 always disables it.
void TFormFees::UpdateButtons(TQZFeeFormList& list, std::int32_t row) {
    TUser& user = FeesUserOf(list);
    const bool changes = list.HasChanges();
    for (const char* control : {"spbSaveAll", "spbRevertAll", "mniSaveAll", "mniRevertAll"})
        user.AddOutput(std::string(control) + ".Enabled", Variant(changes));
    const TFeeColumn* line = list.Details ? list.Details->LineAt(row) : nullptr;
    user.AddOutput("mniRevertChanges.Enabled",
                   Variant(line != nullptr && line->RefAmount1 != line->Amount1));
}

void TFormFees::OnShow(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list)
        return;
    TUser& user = list->Session;
    // Locking comes first, so the detail list is already read-only or editable when Reload and the
    // first ShowSheet run.
    LockAndCheck(*list);
    list->Reload();
    user.AddOutput("spbSaveAll.Glyph", Variant("Save"));
    user.AddOutput("spbRevertAll.Glyph", Variant("RevertAll"));
    user.AddOutput("spbHelp.Glyph", Variant("Help"));
    user.AddOutput("spbNew.Glyph", Variant("Add"));
    user.AddOutput("spbDelete.Glyph", Variant("Delete"));
    DisableHeaderEditors(user);
    user.AddOutput("dedtDate.Language", Variant(user.Options ? user.Options->Language : ""));
    user.AddOutput("mniRevertChanges.Visible", Variant(false));
    UpdateButtons(*list, -1);
    // Row 0 is chosen first and OnMouseDown handles the grid's mouse-down there; then row 1 is
    // chosen so its sheet's lines are shown.
    session.SetInput("sgdNavigation._Row", Variant(0));
    RowChosen(session);
    user.AddOutput("trvFees.Visible", Variant(false));
    list->OnMouseDown();
    session.SetInput("sgdNavigation._Row", Variant(1));
    RowChosen(session);
}

void TFormFees::RowChosen(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list)
        return;
    TUser& user = list->Session;
    // An unreadable row becomes -1. ShowSheet writes the shown sheet's modified lines before
    // switching, and keeps that sheet when the write fails.
    list->SelectRow(FeesInputNumber(session, "sgdNavigation._Row").value_or(-1));
    if (list->Details)
        list->Details->ShowSheet(list->CurrentSheetId);
    Unbound(user, "cmbCurrency", CurrencyChangeEvent, [&] {
        // With no currency, ItemIndex -1 clears the combo instead of writing an empty text.
        if (!list->CurrentCurrency.empty())
            user.AddOutput("cmbCurrency._Text", Variant(list->CurrentCurrency));
        else
            user.AddOutput("cmbCurrency.ItemIndex", Variant("-1"));
    });
    Unbound(user, "dedtDate", DateChangeEvent, [&] {
        user.AddOutput("dedtDate.DateString", Variant(DateToDMYText(list->CurrentDate)));
    });
    // The header editors stay disabled after a selection; only NewClick enables them.
    DisableHeaderEditors(user);
    user.AddOutput("sgdFees._Row", Variant(0));
}

void TFormFees::MouseDown(TServerUser& session) {
    if (TQZFeeFormList* list = FeeListOf(session))
        list->OnMouseDown();
}

void TFormFees::NewClick(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    // The true argument to CheckRight is passed when the user acts directly, unlike the silent
    // check in LockAndCheck.
    if (!list || !list->Session.CheckRight(FeeEditRight, true))
        return;
    TUser& user = list->Session;
    Unbound(user, "cmbCurrency", CurrencyChangeEvent,
            [&] { user.AddOutput("cmbCurrency.ItemIndex", Variant(0)); });
    user.AddOutput("dedtDate.DateString", Variant(DateToDMYText(Date())));
    user.AddOutput("cmbCurrency.Enabled", Variant(true));
    user.AddOutput("dedtDate.Enabled", Variant(true));
    // Makes the next currency or date change create a sheet instead of re-dating the selected one.
    list->NewSheet = true;
}

void TFormFees::CurrencyOrDateChanged(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list)
        return;
    // Re-dating and new sheets write the database: the fee privilege guards them.
    if (!list->Session.CheckRight(FeeEditRight, true)) {
        // NewSheet is cleared so an abandoned new sheet does not turn a later change into a
        // creation.
        list->NewSheet = false;
        return;
    }
    list->SetCurrency(session.GetInputStr("cmbCurrency._Text"));
    list->SetDate(DMYTextToDate(session.GetInputStr("dedtDate.DateString")));
    if (list->NewSheet) {
        list->NewSheet = false;
        const std::int32_t row = list->AddSheet();
        // The new sheet's row is written back as input, so later reads of "sgdNavigation._Row" see
        // it.
        session.SetInput("sgdNavigation._Row", Variant(row));
        if (list->Details)
            list->Details->ShowSheet(list->CurrentSheetId);
    } else {
        list->UpdateSheet();
    }
}

void TFormFees::DeleteClick(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list)
        return;
    const std::optional<std::int32_t> row = FeesInputNumber(session, "sgdNavigation._Row");
    if (!row || *row < 0)
        return;
    // Selecting first makes CurrentSheetId the clicked sheet's id; an id of 0 or less means no
    // sheet, and no question is asked.
    list->SelectRow(*row);
    if (list->CurrentSheetId <= 0 || !list->Session.CheckRight(FeeEditRight, true))
        return;
    list->Session.ShowMessage("FM3Fees.ShowMessage.2", "Warning", TranslateTitle | TranslateText,
                              "FMFrmFees_mniDelete_OnClick1", "&OK,&Cancel", "0",
                              "Do you wish to delete?");
}

void TFormFees::DeleteAnswer(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    // The buttons are "&OK,&Cancel", so 0 is OK; a missing answer compares unequal to 0 and
    // returns. The right is checked again because the answer arrives as a separate event.
    if (!list || FeesInputNumber(session, "ModalResult") != 0 ||
        !list->Session.CheckRight(FeeEditRight, true))
        return;
    const std::int32_t row = list->DeleteSheet();
    session.SetInput("sgdNavigation._Row", Variant(row));
    RowChosen(session);
}

bool TFormFees::CommitAll(TQZFeeFormList& list) {
    TUser& user = FeesUserOf(list);
    TLocalDataSet& db = *user.Database;
    // Only modified lines of an editable list are written: unchanged ones would overwrite
    // amounts another session committed meanwhile.
    if (list.Details && !list.Details->ReadOnly && list.Details->Container.Modified &&
        !list.Details->SaveCurrent()) {
        ShowFeeDatabaseError(user, "The fee amounts could not be written.");
        return false;
    }
    try {
        // A transaction someone else opened on the connection is theirs to end.
        if (list.OwnTransaction && db.InTransaction())
            db.CommitOrRaise();
        // Cleared even when there was no transaction of the screen's own, so true can mean nothing
        // needed committing.
        list.OwnTransaction = false;
        list.AfterCommit();
        return true;
    } catch (const std::exception& e) {
        RollbackScreenTransaction(list);
        // After a rollback, Forget makes the next ShowSheet read the database again, even for the
        // same sheet.
        if (list.Details)
            list.Details->Forget();
        list.AfterRollback();
        ShowFeeDatabaseError(user, e.what());
        return false;
    }
}

void TFormFees::RollbackAll(TQZFeeFormList& list) {
    RollbackScreenTransaction(list);
    list.AfterRollback();
    if (list.Details)
        list.Details->Forget();
}

void TFormFees::SaveAll(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list)
        return;
    // A save that failed keeps the transaction and the marks for another try or a revert.
    if (!CommitAll(*list) && FeesUserOf(*list).Database->InTransaction())
        return;
    // A fresh transaction and lock attempt follow each completed save, so the screen keeps working
    // in one of its own.
    LockAndCheck(*list);
    DisableHeaderEditors(list->Session);
    UpdateButtons(*list, -1);
}

void TFormFees::RevertAll(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list)
        return;
    // The clicked row is selected before the rollback, so the navigation grid keeps its place.
    list->SelectRow(FeesInputNumber(session, "sgdNavigation._Row").value_or(-1));
    RollbackAll(*list);
    LockAndCheck(*list);
    DisableHeaderEditors(list->Session);
    UpdateButtons(*list, -1);
    session.AddOutput("sgdNavigation._Click", Variant(""));
}

void TFormFees::OnCloseQuery(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list)
        return;
    if (list->HasChanges()) {
        // With changes, closing is refused and the answer to the question decides in
        // OnCloseAnswer.
        session.AddOutput("CanClose", Variant(false));
        list->Session.ShowMessage("FM3Fees.ShowMessage.1", "Warning",
                                  TranslateTitle | TranslateText, "FMFrmFees_OnCloseQuery1",
                                  "Yes,No,Cancel", "0",
                                  "Modifications have not been saved. Do you want to save them "
                                  "now?");
        return;
    }
    RollbackScreenTransaction(*list);
    ReleaseFeeLock(*list);
}

void TFormFees::OnCloseAnswer(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list)
        return;
    // "Yes,No,Cancel" gives 0 to save, 1 to discard; Cancel or an unreadable answer (-1) keeps the
    // screen open.
    switch (FeesInputNumber(session, "ModalResult").value_or(-1)) {
    case 0:
        // A failed save keeps the screen open with its changes.
        if (CommitAll(*list) || !FeesUserOf(*list).Database->InTransaction()) {
            ReleaseFeeLock(*list);
            session.AddOutput("FMFrmFees._Close", Variant(0));
        }
        break;
    case 1:
        RollbackAll(*list);
        ReleaseFeeLock(*list);
        session.AddOutput("FMFrmFees._Close", Variant(0));
        break;
    default:
        break;
    }
}

void TFormFees::LineClick(TServerUser& session) {
    if (TQZFeeFormList* list = FeeListOf(session))
        UpdateButtons(*list, FeesInputNumber(session, "sgdFees._Row").value_or(-1));
}

void TFormFees::RevertChanges(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list || !list->Details)
        return;
    const std::int32_t row = FeesInputNumber(session, "sgdFees._Row").value_or(-1);
    // In read-only mode nothing is reverted, but the button states are still refreshed.
    if (!list->Details->ReadOnly)
        list->Details->RevertLine(row);
    UpdateButtons(*list, row);
}

void TFormFees::BeginEdit(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list || !list->Details || list->Details->ReadOnly)
        return;
    // The editor events send their row as "Row", not "sgdFees._Row".
    TFeeColumn* line = list->Details->LineAt(FeesInputNumber(session, "Row").value_or(-1));
    if (!line)
        return;
    const double value = FeeAmountValue(line->Amount1);
    // The UK kind gets masked text ("000000.00"), other kinds a two-decimal float, for example
    // "12.50" for 12.5.
    if (IsUkKind(list->Details->Container.AppKind))
        session.AddOutput("sgdFees.Columns[2].Editor.Text", Variant(FeeEditorText(value, true)));
    else
        session.AddOutput("sgdFees.Columns[2].Editor.StrFloat",
                          Variant(FeeEditorText(value, false)));
}

void TFormFees::EndEdit(TServerUser& session) {
    TQZFeeFormList* list = FeeListOf(session);
    if (!list || !list->Details || list->Details->ReadOnly)
        return;
    const std::int32_t row = FeesInputNumber(session, "Row").value_or(-1);
    TFeeColumn* line = list->Details->LineAt(row);
    if (!line)
        return;
    // The typed text is rounded at the fourth decimal, and a non-number becomes 0. For example,
    // "1,23456" gives 12346 units and is stored as "1.2346", while the grid shows cents.
    line->SetValue(FeeUnitsText(FeeAmountUnits(session.GetInputStr("Text")).value_or(0)));
    list->Details->RefreshData(row, 1);
    UpdateButtons(*list, row);
}

void TFormFees::CloseClick(TServerUser& session) {
    session.AddOutput("FMFrmFees._Close", Variant(0));
}

void TFormFees::ToolbarClick(TServerUser& session) {
    // The new state is the reverse of the checked state the client reports, and the panel's
    // visibility follows it.
    const bool checked = session.GetInputBool("mniToolbar.Checked");
    session.AddOutput("mniToolbar.Checked", Variant(!checked));
    session.AddOutput("pnlToolbar.Visible", Variant(!checked));
}

void TFormFees::StatusClick(TServerUser& session) {
    const bool checked = session.GetInputBool("mniStatus.Checked");
    session.AddOutput("mniStatus.Checked", Variant(!checked));
    session.AddOutput("pnlStatusBar.Visible", Variant(!checked));
}

void TFormFees::HelpClick(TServerUser& session) {
    // Help and About need a TUser session; for any other session nothing happens.
    if (auto* user = dynamic_cast<TUser*>(&session))
        user->ShowHelp();
}

void TFormFees::AboutClick(TServerUser& session) {
    if (auto* user = dynamic_cast<TUser*>(&session))
        user->ShowAbout();
}

} // namespace eqir
