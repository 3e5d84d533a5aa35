/*
 * Serves the internal notes pane over a server session. A grid data list shows one note per row,
 * and a manager per session maps grid rows to the note children of the application's notes object,
 * sends field values to the client and writes edited fields back. The data list passes cell
 * requests to the manager. The handlers registered by TFormIntNotes reach the manager through the
 * session's data list of the notes name. Selecting a row sets CurrentNote and fills the fields,
 * while leaving a field, closing or hiding saves them to the note at CurrentNote. Deletion is
 * confirmed by a dialog whose answer arrives as a separate event.
 */
#include "app/panes/notes_pane.h"

#include "app/panes/notes_data_list.h"
#include "app/settings/short_date_format.h"
#include "formobjects/note.h"
#include "formobjects/object_factory.h"
#include "platform/datetime.h"
#include "platform/sysutils.h"
#include "server/session/server_user.h"

#include <algorithm>
#include <vector>

namespace eqir {

namespace {

const std::string GridName(NotesGridName);
const std::string ListName(NotesDataListName);
// Points the client grid at its server data list: the manager sets it to the list name when it is
// built and clears it when it is destroyed.
constexpr const char* GridDataListProperty = "FormIntNotes.clcnIntNotes.DrawGrid.DataList";
// Event name that OnShow binds to the row-click handler for the session and that the client grid
// is told to raise.
constexpr const char* ClickEvent = "FormIntNotes_clcnIntNotesDrawGrid_OnDLClick";

// Prefixes the property with the grid name, so ".ColCount" is sent as GridName + ".ColCount".
void NotesGrid(TServerUser& user, const std::string& property, Variant value) {
    user.AddOutput(GridName + property, std::move(value));
}

} // namespace

// ---- TDataListNotes ----

TDataListNotes::TDataListNotes(TServerUser& user, TFormIntNotesManager& manager)
    : TDGDataListServer(user), Manager(manager) {}

// Sets up one word-wrapped, top-aligned column with a single row; the real row count arrives later
// from the manager's Refresh.
void TDataListNotes::OnInitGrid() {
    User->AddOutput("FormIntNotes.clcnIntNotes.DrawGrid.Name", Variant("clcnIntNotesDrawGrid"));
    NotesGrid(*User, ".ColCount", Variant(1));
    NotesGrid(*User, ".Columns[0].WordWrap", Variant(true));
    NotesGrid(*User, ".DefaultRowHeight", Variant(30));
    NotesGrid(*User, ".Columns[0].VertAlign", Variant("vaTopJustify"));
    NotesGrid(*User, "._RowCount", Variant(1));
    NotesGrid(*User, "._RedrawSize", Variant(std::string()));
    // The grid starts as not empty; Refresh flags it empty when there are no notes.
    SetEmptyGrid(false);
    SetEmptyStr(std::string());
}

void TDataListNotes::GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1,
                             std::int32_t& attr2, std::int32_t& attr3, std::string& text) {
    // The manager ignores the column, since the grid has only one.
    Manager.GetCell(column, row, attr1, attr2, attr3, text);
}

// ---- TFormIntNotesManager ----

TFormIntNotesManager::TFormIntNotesManager(TServerUser* session) : Session(session) {
    // Without a session no data list is made; methods that use DataList check Session first, and a
    // session implies a list.
    if (Session == nullptr)
        return;
    DataList = std::make_unique<TDataListNotes>(*Session, *this);
    // Registering under ListName is what lets OfSession find this manager again from any handler.
    Session->AddDGDataListServer(ListName, *DataList);
    Session->AddOutput(GridDataListProperty, Variant(ListName));
}

TFormIntNotesManager::~TFormIntNotesManager() {
    if (Session == nullptr || !DataList)
        return;
    // The grid is detached from the list before the list is removed.
    try {
        Session->AddOutput(GridDataListProperty, Variant(std::string()));
    } catch (...) {
        // A session being torn down may refuse output; the list must still go.
    }
    // Runs even when the output above threw, so the session keeps no list whose manager is gone.
    Session->RemoveDGDataListServer(ListName);
}

// Gives nullptr when the session has no notes list or it is of another type, so each handler then
// does nothing.
TFormIntNotesManager* TFormIntNotesManager::OfSession(TServerUser& session) {
    auto* list = dynamic_cast<TDataListNotes*>(session.FindDataList(NotesDataListName));
    return list != nullptr ? &list->Manager : nullptr;
}

void TFormIntNotesManager::SetVisible(bool flag) {
    // Output goes to the client only on a change; the handlers below set Visible directly and send
    // nothing.
    if (flag == Visible)
        return;
    Visible = flag;
    if (Session != nullptr)
        Session->AddOutput("FormIntNotes.Visible", Variant(flag));
}

// Takes the notes child that FindByClass finds, or null, then redraws the grid for the new count.
void TFormIntNotesManager::SetApplication(To3Object* application) {
    Notes = application != nullptr
                ? static_cast<To3Notes*>(application->FindByClass(To3Notes::StaticClass()))
                : nullptr;
    Refresh();
}

void TFormIntNotesManager::ClearApplication() {
    Notes = nullptr;
    Refresh();
}

int TFormIntNotesManager::NoteCount() const {
    return Notes != nullptr ? Notes->CountChildrenOfClass(To3Note::StaticClass()) : 0;
}

To3Note* TFormIntNotesManager::GetNote(int index) const {
    // Negative rows give no note; other indexes go straight to GetChildOfClass.
    if (Notes == nullptr || index < 0)
        return nullptr;
    return static_cast<To3Note*>(Notes->GetChildOfClass(index, To3Note::StaticClass()));
}

// With zero notes the grid is flagged empty before row count 0 is sent; the data is then reloaded
// from row 0 with -1 as the end.
void TFormIntNotesManager::Refresh() {
    if (Session == nullptr)
        return;
    const int count = NoteCount();
    if (count == 0)
        DataList->SetEmptyGrid(true);
    NotesGrid(*Session, "._RowCount", Variant(count));
    NotesGrid(*Session, "._RedrawSize", Variant(std::string()));
    // The client raises the grid's click again, so the fields follow the selected row.
    NotesGrid(*Session, "._Click", Variant(std::string()));
    DataList->RefreshData(0, -1);
}

// Lists the newest three notes, newest first. The dates become "yyyymmddhhnnss" text, so text
// order is time order, and the stable sort keeps attach order for notes in the same second.
std::string TFormIntNotesManager::NotesSummary() const {
    const int count = NoteCount();
    if (count == 0)
        return {};
    std::vector<const To3Note*> notes;
    for (int i = 0; i < count; ++i)
        notes.push_back(GetNote(i));
    auto key = [](const To3Note* note) {
        return FormatDateTime("yyyymmddhhnnss", note->GetNoteDate());
    };
    std::stable_sort(notes.begin(), notes.end(),
                     [&](const To3Note* a, const To3Note* b) { return key(a) < key(b); });
    std::string result;
    // Each newer note is put in front of the text so far. With notes of Feb, Mar and Apr the text
    // becomes "Feb\r\n", then "Mar\r\nFeb", then "Apr\r\nMar\r\nFeb". The Trim drops the break
    // left after the first line, but a single note keeps its trailing break.
    for (int i = std::max(0, count - 3); i < count; ++i) {
        const To3Note* note = notes[static_cast<std::size_t>(i)];
        result = note->GetAuthor() + ", " + ShortDateText(note->GetNoteDate()) + ", " +
                 note->GetSubject() + "\r\n" + Trim(result);
    }
    return result;
}

void TFormIntNotesManager::GetCell(std::int32_t /*column*/, std::int32_t row, std::int32_t&,
                                   std::int32_t&, std::int32_t& attr3, std::string& text) {
    if (Session == nullptr)
        return;
    // The colour is set even for a row with no note.
    attr3 = NotesCellColour;
    const To3Note* note = GetNote(row);
    if (note == nullptr)
        return;
    if (!Trim(note->GetSubject()).empty()) {
        text = note->GetSubject() + "\r\n" + note->GetAuthor() + ", " +
               ShortDateText(note->GetNoteDate());
    } else {
        // A blank subject shows the dictionary word and the 1-based row, so row 2 reads "Internal
        // Note 3" by default.
        text = Session->DictionaryWord("FrmIntNotes.FormIntNotes.DrawCell", "Internal Note") + " " +
               std::to_string(row + 1);
    }
}

// Copies the three client inputs into the note at CurrentNote; with no note there the inputs are
// dropped.
void TFormIntNotesManager::SaveFields() {
    if (Session == nullptr)
        return;
    To3Note* note = GetNote(CurrentNote);
    if (note == nullptr)
        return;
    note->SetAuthor(Session->GetInputStr("edtIntNoteAuthor.Text"));
    note->SetSubject(Session->GetInputStr("edtIntNoteSubject.Text"));
    note->SetNoteText(Session->GetInputStr("memIntNoteRem.LinesString"));
}

void TFormIntNotesManager::ShowCurrentNote() {
    if (Session == nullptr)
        return;
    TServerUser& user = *Session;
    // A row outside the list (negative too) is no note: the fields are cleared.
    const To3Note* note = GetNote(CurrentNote);
    if (note != nullptr) {
        user.AddOutput("FormIntNotes.edtIntNoteSubject.Text", Variant(note->GetSubject()));
        user.AddOutput("FormIntNotes.edtIntNoteAuthor.Text", Variant(note->GetAuthor()));
        user.AddOutput("FormIntNotes.memIntNoteRem.LinesString", Variant(note->GetNoteText()));
        user.AddOutput("FormIntNotes.lblIntNoteDate.Caption",
                       Variant(user.DictionaryWord(
                                   "FrmIntNotes.FormIntNotes.lblIntNoteDate.Caption.1", "Date:") +
                               " " + ShortDateText(note->GetNoteDate())));
    } else {
        user.AddOutput("FormIntNotes.edtIntNoteSubject.Text", Variant(std::string()));
        user.AddOutput("FormIntNotes.edtIntNoteAuthor.Text", Variant(std::string()));
        user.AddOutput("FormIntNotes.memIntNoteRem.LinesString", Variant(std::string()));
        user.AddOutput("FormIntNotes.lblIntNoteDate.Caption",
                       Variant(user.DictionaryWord(
                           "FrmIntNotes.FormIntNotes.lblIntNoteDate.Caption.2", "Date:")));
    }
    // The edit panel is enabled only while a note is shown.
    user.AddOutput("FormIntNotes.pnlIntNotes.Enabled", Variant(note != nullptr));
}

void TFormIntNotesManager::SetGridRow(int row) {
    if (Session != nullptr)
        NotesGrid(*Session, "._Row", Variant(row));
}

// Needs a notes object. If the factory object is not a To3Note it is freed when the unique_ptr
// goes out of scope; otherwise Attach takes it, and the grid then selects its last row.
void TFormIntNotesManager::NewNote() {
    if (Notes == nullptr)
        return;
    std::unique_ptr<To3Object> object = CreateFormObjectByClassName("To3Note");
    if (object == nullptr)
        return;
    auto* note = dynamic_cast<To3Note*>(object.get());
    if (note == nullptr)
        return;
    note->SetName("note");
    note->SetNoteDate(Now());
    Notes->Attach(std::move(object));
    Refresh();
    SetGridRow(NoteCount() - 1);
}

// The count is taken after the free. If CurrentNote was the old last row it steps back: with 3
// notes, deleting row 2 leaves count 2 and CurrentNote 1. Deleting the only note leaves
// CurrentNote 0.
void TFormIntNotesManager::DeleteCurrentNote() {
    // A confirmation that arrives when no note is at the selected row frees nothing.
    To3Note* note = GetNote(CurrentNote);
    if (note == nullptr)
        return;
    To3Object::FreeObject(note);
    const int count = NoteCount();
    Refresh();
    if (CurrentNote == count && CurrentNote > 0)
        --CurrentNote;
    SetGridRow(CurrentNote);
}

// ---- TFormIntNotes ----

TFormIntNotes::TFormIntNotes() {
    // The client event names map to static handlers; the three field-exit events share
    // Field_OnExit.
    RegisterHandler("FormIntNotes_OnShow", FormIntNotes_OnShow);
    RegisterHandler("FormIntNotes_OnClose", FormIntNotes_OnClose);
    RegisterHandler("FormIntNotes_OnHide", FormIntNotes_OnHide);
    RegisterHandler("FormIntNotes_OnCreate", FormIntNotes_OnCreate);
    RegisterHandler("FormIntNotes_OnDestroy", FormIntNotes_OnDestroy);
    RegisterHandler("FormIntNotes_memIntNoteRem_OnExit", Field_OnExit);
    RegisterHandler("FormIntNotes_edtIntNoteAuthor_OnExit", Field_OnExit);
    RegisterHandler("FormIntNotes_edtIntNoteSubject_OnExit", Field_OnExit);
    RegisterHandler("FormIntNotes_clcnIntNotes_OnNewClick", Collection_OnNewClick);
    RegisterHandler("FormIntNotes_clcnIntNotes_OnDeleteClick", Collection_OnDeleteClick);
    RegisterHandler("FormIntNotes_clcnIntNotes_OnDeleteClick1", Collection_OnDeleteClick1);
    RegisterHandler("FormIntNotes_clcnIntNotes_OnCollButtonClick",
                    FormIntNotes_clcnIntNotes_OnCollButtonClick);
}

void TFormIntNotes::FormIntNotes_OnShow(TServerUser& user) {
    user.AddOutput("FormIntNotes.DockWidth", Variant(550));
    // Removed first so that each show binds the click handler anew for this session.
    user.RemoveUserHandler(ClickEvent);
    user.SetUserHandler(ClickEvent, FormIntNotes_clcnIntNotesDrawGrid_OnDLClick);
    user.AddOutput("FormIntNotes.clcnIntNotesDrawGrid.OnDLClick", Variant(ClickEvent));
    // The pane is read-only in the main window.
    user.AddOutput("FormIntNotes.clcnIntNotesNew.Enabled", Variant(false));
    user.AddOutput("FormIntNotes.clcnIntNotesDelete.Enabled", Variant(false));
    user.AddOutput("FormIntNotes.edtIntNoteAuthor.ReadOnly", Variant(true));
    user.AddOutput("FormIntNotes.edtIntNoteSubject.ReadOnly", Variant(true));
    user.AddOutput("FormIntNotes.memIntNoteRem.ReadOnly", Variant(true));
    TFormIntNotesManager* manager = TFormIntNotesManager::OfSession(user);
    if (manager == nullptr)
        return;
    // Set directly, so no Visible output is sent; the client is already showing the pane.
    manager->Visible = true;
    manager->CurrentNote = 0;
    manager->Refresh();
    NotesGrid(user, "._Row", Variant(0));
}

void TFormIntNotes::FormIntNotes_OnClose(TServerUser& user) {
    if (TFormIntNotesManager* manager = TFormIntNotesManager::OfSession(user)) {
        // The fields are saved before the pane is marked hidden.
        manager->SaveFields();
        manager->Visible = false;
    }
}

void TFormIntNotes::FormIntNotes_OnHide(TServerUser& user) {
    if (TFormIntNotesManager* manager = TFormIntNotesManager::OfSession(user))
        manager->SaveFields();
}

void TFormIntNotes::FormIntNotes_OnCreate(TServerUser&) {}

void TFormIntNotes::FormIntNotes_OnDestroy(TServerUser&) {}

void TFormIntNotes::FormIntNotes_clcnIntNotesDrawGrid_OnDLClick(TServerUser& user) {
    if (TFormIntNotesManager* manager = TFormIntNotesManager::OfSession(user)) {
        // A row outside the list, negative too, becomes CurrentNote and clears the fields.
        manager->CurrentNote = user.GetInputInt("Row");
        manager->ShowCurrentNote();
    }
}

void TFormIntNotes::Field_OnExit(TServerUser& user) {
    if (TFormIntNotesManager* manager = TFormIntNotesManager::OfSession(user)) {
        manager->SaveFields();
        // Refresh redraws the grid so the row shows the edited subject and author at once.
        manager->Refresh();
    }
}

void TFormIntNotes::Collection_OnNewClick(TServerUser& user) {
    if (TFormIntNotesManager* manager = TFormIntNotesManager::OfSession(user))
        manager->NewNote();
}

void TFormIntNotes::Collection_OnDeleteClick(TServerUser& user) {
    // Asks first; the answer comes back as the OnDeleteClick1 event registered above, which does
    // the deletion.
    user.ShowMessage("FrmIntNotes.ShowMessage.1", "Warning", 15,
                     "FormIntNotes_clcnIntNotes_OnDeleteClick1", "&Yes,&No", "0",
                     "Are you sure to delete Internal Note?");
}

void TFormIntNotes::Collection_OnDeleteClick1(TServerUser& user) {
    // The first button answers as not true.
    if (user.GetInputBool("ModalResult"))
        return;
    if (TFormIntNotesManager* manager = TFormIntNotesManager::OfSession(user))
        manager->DeleteCurrentNote();
}

void TFormIntNotes::FormIntNotes_clcnIntNotes_OnCollButtonClick(TServerUser& user) {
    // The collection button names its function; only "New" and "Delete" are acted on, matched with
    // SameText, and any other name is ignored.
    const std::string name = user.GetInputStr("FunctionName");
    if (SameText(name, "New"))
        Collection_OnNewClick(user);
    else if (SameText(name, "Delete"))
        Collection_OnDeleteClick(user);
}

} // namespace eqir
