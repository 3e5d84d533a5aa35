/*
 * Runs the read-only code-table viewer screen. The constructor binds each client event of the form
 * to a static handler. Each handler that touches state first looks up the session's TConstMntE and
 * does nothing when there is none. OnCreate registers the state's grid server with the session.
 * OnShow disables the editing controls, ends any earlier viewing, then begins viewing and builds
 * the tree. The close and destroy events end viewing again. Date edits move the maintenance date,
 * and grid clicks show a row in the tree's detail panel.
 */
#include "reference/maintenance/mnt_edit_form.h"

#include "app/session/user.h"
#include "foundation/date_texts.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "reference/maintenance/mnt_tree.h"
#include "reference/maintenance/mnt_viewer.h"
#include "server/session/client_commands.h"

namespace eqir {

namespace {

// Prefix of the form-level properties sent to the client, such as Position, OnCloseQuery and
// _Close.
constexpr const char* FormName = "FMFrmMnt";

void Out(TServerUser& session, const std::string& name, Variant value) {
    session.AddOutput(name, std::move(value));
}

/// The viewer ends: tree gone, its transaction rolled back, the dictionary's date back.
void EndScreen(TConstMntE& state) {
    // Close, destroy and a repeated show all come here, so the same state may pass through more
    // than once.
    state.Tree.reset();
    state.EndViewing();
}

/// Toggles a bar from its menu item. The item is named by the client; only the screen's own
/// item of that bar is toggled.
void ToggleBar(TServerUser& session, const char* item, const char* panel) {
    // Compared without case; a Sender that is not this item leaves both the check and the panel as
    // they are.
    if (!SameText(session.GetInputStr("Sender"), item))
        return;
    // The new state is the opposite of what the client reports: a checked item becomes unchecked
    // and hides its panel, an unchecked one becomes checked and shows it.
    const bool checked = session.GetInputBool(std::string(item) + ".Checked");
    Out(session, std::string(item) + ".Checked", Variant(!checked));
    Out(session, std::string(panel) + ".Visible", Variant(!checked));
}

// Target of every event the viewer ignores, so each of those names reaches a handler that does
// nothing.
void Nothing(TServerUser&) {}

} // namespace

// OnCloseQuery1 carries the answer to the close question and goes to OnCloseAnswer; the Help menu
// item and the help button share one handler.
TFormMntEdit::TFormMntEdit() {
    RegisterHandler("FMFrmMnt_OnClose", &TFormMntEdit::OnClose);
    RegisterHandler("FMFrmMnt_OnCloseQuery", &TFormMntEdit::OnCloseQuery);
    RegisterHandler("FMFrmMnt_OnCloseQuery1", &TFormMntEdit::OnCloseAnswer);
    RegisterHandler("FMFrmMnt_OnCreate", &TFormMntEdit::OnCreate);
    RegisterHandler("FMFrmMnt_OnDestroy", &TFormMntEdit::OnDestroy);
    RegisterHandler("FMFrmMnt_OnShow", &TFormMntEdit::OnShow);
    RegisterHandler("FMFrmMnt_edtDate_OnChange", &TFormMntEdit::DateChange);
    RegisterHandler("FMFrmMnt_edtDate_OnExit", &TFormMntEdit::DateExit);
    RegisterHandler("FMFrmMnt_ddgGrid_OnDLClick", &TFormMntEdit::GridClick);
    RegisterHandler("FMFrmMnt_mniExit_OnClick", &TFormMntEdit::ExitClick);
    RegisterHandler("FMFrmMnt_mniToolbar_OnClick", &TFormMntEdit::ToolbarClick);
    RegisterHandler("FMFrmMnt_mniStatusBar_OnClick", &TFormMntEdit::StatusBarClick);
    RegisterHandler("FMFrmMnt_mniTEHelp_OnClick", &TFormMntEdit::HelpClick);
    RegisterHandler("FMFrmMnt_spbHelp_OnClick", &TFormMntEdit::HelpClick);
    RegisterHandler("FMFrmMnt_mniAbout_OnClick", &TFormMntEdit::AboutClick);
    // The viewer only reads: its editing controls stay disabled and report to nothing.
    for (const char* event : {"FMFrmMnt_spbPrint_OnClick",
                              "FMFrmMnt_spbAdd_OnClick",
                              "FMFrmMnt_spbOk_OnClick",
                              "FMFrmMnt_spbCancel_OnClick",
                              "FMFrmMnt_OutLookBar_OnClickLookBar",
                              "FMFrmMnt_PageControl_OnChange",
                              "FMFrmMnt_pnlRelation_OnResize",
                              "FMFrmMnt_ddgGrid_OnKeyDown",
                              "FMFrmMnt_spbUpD_OnClick",
                              "FMFrmMnt_spbDownD_OnClick",
                              "FMFrmMnt_spbLeft_OnClick",
                              "FMFrmMnt_spbDblLeft_OnClick",
                              "FMFrmMnt_spbRight_OnClick",
                              "FMFrmMnt_spbDblRight_OnClick",
                              "FMFrmMnt_spbUpR_OnClick",
                              "FMFrmMnt_spbDownR_OnClick",
                              "FMFrmMnt_mniSave_OnClick",
                              "FMFrmMnt_mniSave_OnClick1",
                              "FMFrmMnt_mniDelete_OnClick",
                              "FMFrmMnt_RecordDelete",
                              "FMFrmMnt_GridD_OnMouseDown",
                              "FMFrmMnt_GridD_OnClick",
                              "FMFrmMnt_GridR_OnClick",
                              "FMFrmMnt_ChangeEdits",
                              "FMFrmMnt_OnEnter",
                              "FMFrmMnt_OnSectionClick"})
        RegisterHandler(event, &Nothing);
}

void TFormMntEdit::OnCreate(TServerUser& session) {
    TConstMntE* state = MntStateOf(session);
    if (!state)
        return;
    // The grid server is registered under MntGridServerName before the grid is given that name as
    // its DataList.
    session.AddDGDataListServer(MntGridServerName, *state->GridServer);
    Out(session, "ddgGrid.DataList", Variant(MntGridServerName));
    Out(session, "ddgGrid.OnEnter", Variant("FMFrmMnt_OnEnter"));
    Out(session, std::string(FormName) + ".Position", Variant(2));
}

void TFormMntEdit::OnDestroy(TServerUser& session) {
    TConstMntE* state = MntStateOf(session);
    if (!state)
        return;
    // A screen freed without its close events still gives the dictionary its date back.
    EndScreen(*state);
    // Only this state's own server is removed; another server registered under the same name stays
    // in place.
    if (session.FindDataList(MntGridServerName) == state->GridServer.get())
        session.RemoveDGDataListServer(MntGridServerName);
}

void TFormMntEdit::OnShow(TServerUser& session) {
    TConstMntE* state = MntStateOf(session);
    if (!state)
        return;
    Out(session, "spbAdd.Glyph", Variant("Add"));
    Out(session, "spbSave.Glyph", Variant("Save"));
    Out(session, "spbDel.Glyph", Variant("Delete"));
    Out(session, "spbHelp.Glyph", Variant("Help"));
    for (const char* control : {"spbAdd", "spbSave", "spbDel", "mniAdd", "mniSave", "mniCut",
                                "mniCopy", "mniPaste", "mniDel"})
        Out(session, std::string(control) + ".Enabled", Variant(false));
    Out(session, "edtDate._PopupFontSize", Variant(8));
    // The state's maintenance date is shown as day-month-year text; DateChange may have set it
    // while no viewing ran.
    Out(session, "edtDate.Text", Variant(DateToDMYText(state->MaintenanceDate)));
    Out(session, "ddgGrid._SetFocus", Variant(std::string()));
    // A second show starts over: the old tree and the viewer's transaction end first.
    EndScreen(*state);
    // Viewing begins before the tree is created, so the tree is built with viewing already active.
    state->BeginViewing();
    state->Tree = Te3_TreeViewServer::Create<TMntTree>(session, MntTreeName, *state);
}

void TFormMntEdit::OnClose(TServerUser& session) {
    if (TConstMntE* state = MntStateOf(session))
        EndScreen(*state);
}

void TFormMntEdit::OnCloseQuery(TServerUser& session) {
    // The viewer's own read-only transaction; another screen's work stays open.
    if (TConstMntE* state = MntStateOf(session))
        state->EndViewing();
    // Closing is always allowed, and viewing ends here whatever the client answers afterwards.
    Out(session, "CanClose", Variant(true));
}

void TFormMntEdit::OnCloseAnswer(TServerUser& session) {
    // A ModalResult that is not 0 or 1 after trimming (empty, text, 2) is ignored, and the form
    // stays open.
    const auto answer = TryStrToInt(Trim(session.GetInputStr("ModalResult")));
    if (!answer || (*answer != 0 && *answer != 1))
        return;
    // The viewer wrote nothing: keeping and dropping its transaction are the same.
    if (TConstMntE* state = MntStateOf(session))
        state->EndViewing();
    // The close-query handler is cleared before _Close is sent, so the close that follows does not
    // ask again.
    Out(session, std::string(FormName) + ".OnCloseQuery", Variant("nil"));
    Out(session, std::string(FormName) + "._Close", Variant(0));
}

void TFormMntEdit::DateChange(TServerUser& session) {
    TConstMntE* state = MntStateOf(session);
    if (!state)
        return;
    // Only a date in strict day-month-year form is taken; any other text leaves the date
    // unchanged.
    const auto date = StrictDMYTextToDate(session.GetInputStr("edtDate.DateString"));
    if (!date)
        return;
    // Outside the screen the dictionary keeps its own date; the viewer's is kept for later.
    if (!state->Viewing()) {
        // Only the day part is stored, through DateOf, while SetMaintenanceDate below receives the
        // full parsed value.
        state->MaintenanceDate = DateOf(*date);
        return;
    }
    // While viewing, the state applies the new date itself, and the current table is selected
    // again so the tree shows it at that date.
    state->SetMaintenanceDate(*date);
    if (state->Tree)
        state->Tree->SelectCurrentTable();
}

void TFormMntEdit::DateExit(TServerUser& session) {
    const std::string text = session.GetInputStr("edtDate.DateString");
    // Valid text is sent back to the client unchanged; invalid text raises a warning and puts
    // focus back on the date edit.
    if (StrictDMYTextToDate(text)) {
        Out(session, "edtDate.DateString", Variant(text));
        return;
    }
    session.ShowMessage("FM3Mnt.ShowMessage.2", "Warning", TranslateTitle | TranslateText, "",
                        "&OK", "0", "Invalid format date.");
    Out(session, "edtDate._SetFocus", Variant(0));
}

void TFormMntEdit::GridClick(TServerUser& session) {
    TConstMntE* state = MntStateOf(session);
    if (!state || !state->Tree)
        return;
    // A row that is no number shows no row: the editors are emptied.
    state->GridRow = TryStrToInt(Trim(session.GetInputStr("ddgGrid._Row"))).value_or(-1);
    state->Tree->ShowRow(state->GridRow);
}

void TFormMntEdit::ExitClick(TServerUser& session) {
    Out(session, std::string(FormName) + "._Close", Variant(std::string()));
}

void TFormMntEdit::ToolbarClick(TServerUser& session) {
    ToggleBar(session, "mniToolbar", "pnlToolBar");
}

void TFormMntEdit::StatusBarClick(TServerUser& session) {
    ToggleBar(session, "mniStatusBar", "pnlStatusBar");
}

void TFormMntEdit::HelpClick(TServerUser& session) {
    // Help and About need the application's TUser; any other kind of session gets no response.
    if (auto* user = dynamic_cast<TUser*>(&session))
        user->ShowHelp();
}

void TFormMntEdit::AboutClick(TServerUser& session) {
    // Same cast as HelpClick: only a TUser session shows the About box.
    if (auto* user = dynamic_cast<TUser*>(&session))
        user->ShowAbout();
}

} // namespace eqir
