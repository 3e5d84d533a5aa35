#pragma once
/// The internal notes pane of the main window: the shared screen that handles its events, the
/// per-session controller that binds it to the current application and serves its grid, and
/// the grid's data list. The controller also works without a session, to read the notes of an
/// application where no client is connected.

#include "server/session/server_form.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace eqir {

class TServerUser;
class To3Object;
class To3Notes;
class To3Note;
class TFormIntNotesManager;
class TDataListNotes;

/// Name the pane's grid data list is registered under in the session.
inline constexpr std::string_view NotesDataListName = "FormIntNotesDataList";
/// The pane's grid, as its properties are addressed.
inline constexpr std::string_view NotesGridName = "FormIntNotes.clcnIntNotesDrawGrid";
/// The system window colour, the background of every notes cell.
inline constexpr std::int32_t NotesCellColour = -16777211;

/// One per session (or none: `Session` nullptr), bound to the notes of one application.
class TFormIntNotesManager {
public:
    /// With a session: registers the data list and links the client's grid to it.
    explicit TFormIntNotesManager(TServerUser* session);
    /// With a session: unlinks the client's grid and unregisters the data list.
    ~TFormIntNotesManager();
    TFormIntNotesManager(const TFormIntNotesManager&) = delete;
    TFormIntNotesManager& operator=(const TFormIntNotesManager&) = delete;

    /// Stores a changed flag and, with a session, sends "FormIntNotes.Visible".
    void SetVisible(bool flag);
    /// Binds the first notes list of the application's tree (none for nullptr), then Refresh.
    void SetApplication(To3Object* application);
    void ClearApplication();
    /// Number of notes of the bound list; 0 without one.
    int NoteCount() const;
    /// The note at a 0-based index; nullptr outside 0..NoteCount-1 or without a list.
    To3Note* GetNote(int index) const;
    /// With a session: row count, redraw and click of the grid, then its data from row 0.
    void Refresh();
    /// The three newest notes (by date), newest first, one "author, date, subject" per line.
    std::string NotesSummary() const;
    /// The text and colour of one cell (only with a session).
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text);

    /// Stores the client's field inputs in the note at CurrentNote, when it exists.
    void SaveFields();
    /// Sends the fields of the note at CurrentNote, or clears them when there is no such note.
    void ShowCurrentNote();
    /// A new note dated now as the last one, selected; nothing without a list.
    void NewNote();
    /// Frees the note at CurrentNote (none there: nothing) and selects its neighbour.
    void DeleteCurrentNote();

    /// The manager of a session, found through its registered data list; nullptr when none.
    static TFormIntNotesManager* OfSession(TServerUser& session);

    TServerUser* Session;
    int CurrentNote = 0;
    To3Notes* Notes = nullptr;
    bool Visible = false;
    std::unique_ptr<TDataListNotes> DataList;

private:
    void SetGridRow(int row);
};

/// The shared screen of the pane, registered under "FrmIntNotes".
class TFormIntNotes : public TServerForm {
public:
    TFormIntNotes();

    static void FormIntNotes_OnShow(TServerUser& user);
    static void FormIntNotes_OnClose(TServerUser& user);
    static void FormIntNotes_OnHide(TServerUser& user);
    static void FormIntNotes_OnCreate(TServerUser& user);
    static void FormIntNotes_OnDestroy(TServerUser& user);
    static void FormIntNotes_clcnIntNotesDrawGrid_OnDLClick(TServerUser& user);
    static void Field_OnExit(TServerUser& user);
    static void Collection_OnNewClick(TServerUser& user);
    static void Collection_OnDeleteClick(TServerUser& user);
    static void Collection_OnDeleteClick1(TServerUser& user);
    static void FormIntNotes_clcnIntNotes_OnCollButtonClick(TServerUser& user);
};

} // namespace eqir
