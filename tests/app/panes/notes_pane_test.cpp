/*
 * Tests the notes pane, whose manager (TFormIntNotesManager) reads the To3Note children of the
 * "notes" object below an application's "pages" object and serves the pane's screen events. The
 * fixture builds that object tree. Open() then adds the screen to the host, logs a user in, binds
 * a manager to the application, attaches a scripted client and sends FormIntNotes_OnShow, in that
 * order. Each test fills the notes, sends named events with their values, and checks both the
 * manager's state and the OUTPUT items the answer carries. Send and the click tests need Open()
 * first, because the client is null until then.
 */
#include "app/panes/notes_pane.h"

#include "app/app_session_fixture.h"
#include "app/panes/notes_data_list.h"
#include "app/settings/short_date_format.h"
#include "controls/resources.h"
#include "formobjects/note.h"
#include "formobjects/object_factory.h"
#include "platform/datetime.h"
#include "server/session/server_user.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace eqir::test {
namespace {

/// The value of the last OUTPUT item of that name, if any.
std::optional<std::string> Out(const std::vector<TOutputItem>& output, const std::string& name) {
    // A later item of the same name replaces an earlier one. A name that was never sent stays
    // nullopt, which differs from an empty value; tests check for absent output this way.
    std::optional<std::string> value;
    for (const TOutputItem& item : output)
        if (item.Name == name)
            value = item.Value;
    return value;
}

// Flags as the client reads them back.
constexpr const char* NotesTrue = "1";
constexpr const char* NotesFalse = "0";

// The fields AddNote copies into one note. The date is a TDateTime whose fractional part is the
// time of day, so day + 0.75 is later on the same day than day + 0.25.
struct NoteRow {
    const char* subject;
    const char* author;
    const char* text;
    TDateTime date;
};

class NotesPaneTest : public AppSessionTest {
protected:
    NotesPaneTest() {
        RegisterFormObjectClasses();
        // The notes object sits below a "pages" child of application, and application owns both.
        // The manager finds them only after SetApplication, so notes added before or after binding
        // are read the same way.
        notes = To3Object::CreateWithParent<To3Notes>(
            "notes", *To3Object::CreateWithParent<>("pages", application));
    }

    // Each note is appended as the last child, and GetNote indexes children in that order, not by
    // date. Index 0 is the first note added.
    To3Note* AddNote(const NoteRow& row) {
        auto* note = To3Object::CreateWithParent<To3Note>("note", *notes);
        note->SetSubject(row.subject);
        note->SetAuthor(row.author);
        note->SetNoteText(row.text);
        note->SetNoteDate(row.date);
        return note;
    }
    // Rows 0, 1 and 2 hold First/Ann/one, Second/Bob/two and Third/Cid/three with ascending dates;
    // the later tests assert against these values.
    void AddThree() {
        AddNote({"First", "Ann", "one", EncodeDate(2024, 1, 10)});
        AddNote({"Second", "Bob", "two", EncodeDate(2024, 2, 10)});
        AddNote({"Third", "Cid", "three", EncodeDate(2024, 3, 10)});
    }

    /// A logged-in session with the pane's screen and its manager bound to the application, the
    /// pane shown (which binds the grid's click).
    void Open() {
        host.AddScreen(std::make_unique<TFormIntNotes>());
        user = std::make_unique<TServerUser>(&host);
        user->IsLoggedIn = true;
        // Building the manager with the session registers its grid data list with that session, as
        // the registration test shows. Events sent through the client therefore reach this
        // manager's grid.
        manager = std::make_unique<TFormIntNotesManager>(user.get());
        manager->SetApplication(&application);
        client = std::make_unique<TScriptedClient>(*user);
        client->Send("FormIntNotes_OnShow");
    }
    // Open() must have run, since client is null until then.
    std::vector<TOutputItem> Send(const std::string& event, const TValues& values = {}) {
        return client->Send(event, values);
    }

    // The root the manager is bound to; notes points into the tree it owns.
    To3Object application;
    To3Notes* notes = nullptr;
    std::unique_ptr<TServerUser> user;
    // Members are destroyed in reverse order, so client and then manager go before user. The
    // manager's destructor unregisters the data list while the session still exists.
    std::unique_ptr<TFormIntNotesManager> manager;
    std::unique_ptr<TScriptedClient> client;
};

// A manager with no session still works as a reader of the notes. It returns count 0 and no note
// until it is bound, and indexes -1 and 3 return null for three notes. ClearApplication and
// SetApplication(nullptr) both leave it with no notes.
TEST_F(NotesPaneTest, WithoutSessionBindsAndReadsTheNotes) {
    AddThree();
    TFormIntNotesManager reader(nullptr);
    EXPECT_EQ(reader.NoteCount(), 0);
    EXPECT_EQ(reader.GetNote(0), nullptr);
    reader.SetApplication(&application);
    ASSERT_EQ(reader.NoteCount(), 3);
    const struct {
        int index;
        const char* subject;
    } cases[] = {{-1, nullptr}, {0, "First"}, {2, "Third"}, {3, nullptr}};
    for (const auto& c : cases) {
        To3Note* note = reader.GetNote(c.index);
        if (c.subject == nullptr)
            EXPECT_EQ(note, nullptr) << c.index;
        else
            EXPECT_EQ(note != nullptr ? note->GetSubject() : "", c.subject) << c.index;
    }
    reader.SetVisible(true);
    EXPECT_TRUE(reader.Visible);
    reader.ClearApplication();
    EXPECT_EQ(reader.NoteCount(), 0);
    reader.SetApplication(nullptr);
    EXPECT_EQ(reader.Notes, nullptr);
}

// The summary lists at most three notes, newest first, as "author, short date, subject" lines.
// With no notes it is empty.
TEST_F(NotesPaneTest, SummaryListsTheThreeNewestNewestFirst) {
    TFormIntNotesManager reader(nullptr);
    reader.SetApplication(&application);
    EXPECT_EQ(reader.NotesSummary(), "");

    const TDateTime d1 = EncodeDate(2023, 5, 1);
    AddNote({"Only", "Ann", "", d1});
    // With a single note the line ends with "\r\n".
    EXPECT_EQ(reader.NotesSummary(), "Ann, " + ShortDateText(d1) + ", Only\r\n");

    // Five notes, not stored in date order; times of day decide within one day.
    const TDateTime day = EncodeDate(2024, 6, 1);
    AddNote({"Late", "Eve", "", day + 0.75});
    AddNote({"Old", "Bob", "", EncodeDate(2020, 1, 1)});
    AddNote({"Early", "Dan", "", day + 0.25});
    AddNote({"Mid", "Cid", "", EncodeDate(2024, 1, 1)});
    // In the expected five-note summary, Late (day + 0.75) comes before Early (day + 0.25); both
    // show the same short date, because that format drops the time. Mid (2024-01-01) is third, and
    // Old (2020) and Only (2023) are left out. The last line carries no trailing "\r\n".
    EXPECT_EQ(reader.NotesSummary(), "Eve, " + ShortDateText(day) + ", Late\r\nDan, " +
                                         ShortDateText(day) + ", Early\r\nCid, " +
                                         ShortDateText(EncodeDate(2024, 1, 1)) + ", Mid");
}

// The session finds the grid under NotesDataListName, and the list itself is named
// "FormIntNotesDataList". Freeing the manager removes both lookups.
TEST_F(NotesPaneTest, SessionRegistersTheGridAndUnregistersItWhenFreed) {
    TServerUser session(&host);
    auto created = std::make_unique<TFormIntNotesManager>(&session);
    EXPECT_EQ(session.FindDataList(NotesDataListName), created->DataList.get());
    EXPECT_EQ(TFormIntNotesManager::OfSession(session), created.get());
    EXPECT_EQ(created->DataList->ListName, "FormIntNotesDataList");
    created.reset();
    EXPECT_EQ(session.FindDataList(NotesDataListName), nullptr);
    EXPECT_EQ(TFormIntNotesManager::OfSession(session), nullptr);
}

// A cell shows the subject, "\r\n", then "author, short date". A subject of only spaces falls back
// to "Internal Note" plus the 1-based row number, so row 1 reads "Internal Note 2". Rows past the
// end give empty text but still get the cell colour in a3, and a1 is never touched.
TEST_F(NotesPaneTest, CellsShowSubjectAuthorDateOrTheNumberedPlaceholder) {
    AddNote({"Fee paid", "Ann", "", EncodeDate(2024, 1, 10)});
    AddNote({"   ", "Bob", "", EncodeDate(2024, 2, 10)});
    Open();
    const struct {
        int row;
        std::string text;
    } cases[] = {
        {0, "Fee paid\r\nAnn, " + ShortDateText(EncodeDate(2024, 1, 10))},
        {1, "Internal Note 2"},
        {2, ""},
        {50, ""},
    };
    for (const auto& c : cases) {
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string text;
        manager->DataList->GetCell(0, c.row, a1, a2, a3, text);
        EXPECT_EQ(text, c.text) << c.row;
        EXPECT_EQ(a3, NotesCellColour) << c.row;
        EXPECT_EQ(a1, GridAttrUnset) << c.row;
    }
    // The placeholder word is looked up under this dictionary key once the user's language is set.
    // The row number is still appended after the translated word.
    dicts.OnTranslateKey = [](const std::string& key, const std::string& def, int, int) {
        return key == "SRC.FrmIntNotes.FormIntNotes.DrawCell" ? "Interne Notiz" : def;
    };
    user->SetLanguage(5);
    std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
    std::string text;
    manager->DataList->GetCell(0, 1, a1, a2, a3, text);
    EXPECT_EQ(text, "Interne Notiz 2");
}

TEST_F(NotesPaneTest, ShowSelectsRowZeroReadOnlyAndBindsTheClick) {
    AddThree();
    Open();
    // CurrentNote is set to 2 first, which proves that showing the pane resets the selection to
    // row 0.
    manager->CurrentNote = 2;
    const auto out = Send("FormIntNotes_OnShow");
    // Showing sends dock width 550, disables New and Delete, and makes the three fields read-only.
    // It also selects grid row 0. The manager becomes visible without a Visible item being sent.
    EXPECT_EQ(Out(out, "FormIntNotes.DockWidth"), "550");
    EXPECT_EQ(Out(out, "FormIntNotes.clcnIntNotesDrawGrid.OnDLClick"),
              "FormIntNotes_clcnIntNotesDrawGrid_OnDLClick");
    const struct {
        const char* name;
        const char* value;
    } sent[] = {
        {"FormIntNotes.clcnIntNotesNew.Enabled", NotesFalse},
        {"FormIntNotes.clcnIntNotesDelete.Enabled", NotesFalse},
        {"FormIntNotes.edtIntNoteAuthor.ReadOnly", NotesTrue},
        {"FormIntNotes.edtIntNoteSubject.ReadOnly", NotesTrue},
        {"FormIntNotes.memIntNoteRem.ReadOnly", NotesTrue},
    };
    for (const auto& c : sent)
        EXPECT_EQ(Out(out, c.name), c.value) << c.name;
    EXPECT_EQ(Out(out, "FormIntNotes.clcnIntNotesDrawGrid._RowCount"), "3");
    EXPECT_EQ(Out(out, "FormIntNotes.clcnIntNotesDrawGrid._Row"), "0");
    EXPECT_FALSE(Out(out, "FormIntNotes.Visible").has_value());
    EXPECT_TRUE(manager->Visible);
    EXPECT_EQ(manager->CurrentNote, 0);

    // The click now reaches the session's handler.
    const auto click = Send("FormIntNotes_clcnIntNotesDrawGrid_OnDLClick", {{"Row", "1"}});
    EXPECT_EQ(Out(click, "FormIntNotes.edtIntNoteSubject.Text"), "Second");
}

// A click copies the row's note into the fields and the date label, and enables the panel. Rows 3
// and -1 are outside three notes, and an unbound manager has no notes even at row 0. In those
// cases the fields are cleared, the label reads only "Date:", and the panel is disabled.
// CurrentNote still takes the clicked row number, even when no note exists there.
TEST_F(NotesPaneTest, ClickShowsTheNoteOrClearsTheFieldsOutsideTheList) {
    AddThree();
    Open();
    Send("FormIntNotes_OnShow");
    const std::string date3 = ShortDateText(EncodeDate(2024, 3, 10));
    const struct {
        const char* row;
        bool bound;
        const char* subject;
        const char* author;
        const char* text;
        std::string label;
    } cases[] = {
        {"0", true, "First", "Ann", "one", "Date: " + ShortDateText(EncodeDate(2024, 1, 10))},
        {"2", true, "Third", "Cid", "three", "Date: " + date3},
        {"3", true, "", "", "", "Date:"},
        {"-1", true, "", "", "", "Date:"},
        {"0", false, "", "", "", "Date:"},
    };
    // Rebinding on each pass matters because the last case clears the application and the earlier
    // cases need it bound.
    for (const auto& c : cases) {
        if (c.bound)
            manager->SetApplication(&application);
        else
            manager->ClearApplication();
        const auto out = Send("FormIntNotes_clcnIntNotesDrawGrid_OnDLClick", {{"Row", c.row}});
        EXPECT_EQ(Out(out, "FormIntNotes.edtIntNoteSubject.Text").value_or("?"), c.subject)
            << c.row;
        EXPECT_EQ(Out(out, "FormIntNotes.edtIntNoteAuthor.Text").value_or("?"), c.author);
        EXPECT_EQ(Out(out, "FormIntNotes.memIntNoteRem.LinesString").value_or("?"), c.text);
        EXPECT_EQ(Out(out, "FormIntNotes.lblIntNoteDate.Caption"), c.label) << c.row;
        EXPECT_EQ(Out(out, "FormIntNotes.pnlIntNotes.Enabled"),
                  *c.subject != '\0' ? NotesTrue : NotesFalse)
            << c.row;
        EXPECT_EQ(manager->CurrentNote, std::stoi(c.row));
    }
}

TEST_F(NotesPaneTest, LeavingAFieldSavesTheSelectedNoteOnlyWhenItExists) {
    AddThree();
    Open();
    const TValues fields = {{"edtIntNoteAuthor.Text", "Zoe"},
                            {"edtIntNoteSubject.Text", "Renamed"},
                            {"memIntNoteRem.LinesString", "line 1\r\nline 2"}};
    Send("FormIntNotes_clcnIntNotesDrawGrid_OnDLClick", {{"Row", "1"}});
    // Leaving the subject field saves all three field values from the event into the selected note
    // (row 1) and refreshes the grid. Other notes keep their values.
    const auto out = Send("FormIntNotes_edtIntNoteSubject_OnExit", fields);
    EXPECT_EQ(manager->GetNote(1)->GetSubject(), "Renamed");
    EXPECT_EQ(manager->GetNote(1)->GetAuthor(), "Zoe");
    EXPECT_EQ(manager->GetNote(1)->GetNoteText(), "line 1\r\nline 2");
    EXPECT_EQ(manager->GetNote(0)->GetSubject(), "First");
    EXPECT_EQ(Out(out, "FormIntNotes.clcnIntNotesDrawGrid._RowCount"), "3");

    // No note at the selected row: nothing is written anywhere.
    for (const char* row : {"3", "-1"}) {
        // After a click on row 3 or -1 there is no selected note. A field exit, a hide or a close
        // then sends "X" values that must not reach any of the three notes.
        Send("FormIntNotes_clcnIntNotesDrawGrid_OnDLClick", {{"Row", row}});
        for (const char* event :
             {"FormIntNotes_memIntNoteRem_OnExit", "FormIntNotes_OnHide", "FormIntNotes_OnClose"})
            Send(event, {{"edtIntNoteAuthor.Text", "X"}, {"edtIntNoteSubject.Text", "X"}});
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(manager->GetNote(i)->GetSubject(), "X") << row << " " << i;
    }
}

TEST_F(NotesPaneTest, CloseSavesAndHidesWithoutTellingTheClient) {
    AddThree();
    Open();
    Send("FormIntNotes_OnShow");
    // After OnShow row 0 is selected, so hiding saves into note 0 but leaves Visible true.
    Send("FormIntNotes_OnHide", {{"edtIntNoteSubject.Text", "Hidden"}});
    EXPECT_EQ(manager->GetNote(0)->GetSubject(), "Hidden");
    EXPECT_TRUE(manager->Visible);
    // Closing also saves, then clears Visible, yet sends no Visible item to the client.
    const auto close = Send("FormIntNotes_OnClose", {{"edtIntNoteSubject.Text", "Closed"}});
    EXPECT_EQ(manager->GetNote(0)->GetSubject(), "Closed");
    EXPECT_FALSE(manager->Visible);
    EXPECT_FALSE(Out(close, "FormIntNotes.Visible").has_value());
}

// Output from direct calls is queued until the next answer, so an event is sent just to collect
// it. The second SetVisible(true) changes nothing and adds no second Visible item.
TEST_F(NotesPaneTest, SetVisibleSendsOnlyChanges) {
    TServerUser session(&host);
    TFormIntNotesManager pane(&session);
    TScriptedClient script(session);
    session.IsLoggedIn = true;
    host.AddScreen(std::make_unique<TFormIntNotes>());
    // Output of direct calls goes out with the next answer.
    pane.SetVisible(true);
    pane.SetVisible(true);
    auto out = script.Send("FormIntNotes_OnDestroy");
    int count = 0;
    for (const TOutputItem& item : out)
        count += item.Name == "FormIntNotes.Visible";
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Out(out, "FormIntNotes.Visible"), NotesTrue);
    pane.SetVisible(false);
    EXPECT_EQ(Out(script.Send("FormIntNotes_OnDestroy"), "FormIntNotes.Visible"), NotesFalse);
}

TEST_F(NotesPaneTest, NewAddsADatedNoteAsTheSelectedLastRow) {
    AddThree();
    Open();
    const TDateTime before = Now();
    // The new note is named "note", is dated now, is added under notes as the last child, and
    // becomes the selected grid row.
    const auto out = Send("FormIntNotes_clcnIntNotes_OnNewClick");
    ASSERT_EQ(manager->NoteCount(), 4);
    const To3Note* note = manager->GetNote(3);
    EXPECT_EQ(note->GetName(), "note");
    // The bounds of 1.0 / 86400 day allow one second either side of the clock readings.
    EXPECT_GE(note->GetNoteDate(), before - 1.0 / 86400);
    EXPECT_LE(note->GetNoteDate(), Now() + 1.0 / 86400);
    EXPECT_EQ(note->GetParent(), notes);
    EXPECT_EQ(Out(out, "FormIntNotes.clcnIntNotesDrawGrid._RowCount"), "4");
    EXPECT_EQ(Out(out, "FormIntNotes.clcnIntNotesDrawGrid._Row"), "3");

    // Without an application there is nowhere to add a note.
    manager->ClearApplication();
    // With no application bound nothing is added, and no row selection is sent.
    const auto none = Send("FormIntNotes_clcnIntNotes_OnNewClick");
    EXPECT_FALSE(Out(none, "FormIntNotes.clcnIntNotesDrawGrid._Row").has_value());
    EXPECT_EQ(notes->CountChildrenOfClass(To3Note::StaticClass()), 4);
}

TEST_F(NotesPaneTest, DeleteAsksFirstAndFreesOnlyOnTheFirstButton) {
    AddThree();
    Open();
    Send("FormIntNotes_clcnIntNotesDrawGrid_OnDLClick", {{"Row", "1"}});
    // The delete button first shows a message box whose answer comes back as the OnDeleteClick1
    // event. ModalResult "1" keeps the notes.
    client->AnswerMessageBox({{"ModalResult", "1"}});
    Send("FormIntNotes_clcnIntNotes_OnDeleteClick");
    ASSERT_EQ(client->MessageBoxes().size(), 1u);
    EXPECT_EQ(client->MessageBoxes()[0].Name, "Client._ShowMessage");
    EXPECT_NE(client->MessageBoxes()[0].Value.find("Are you sure to delete Internal Note?"),
              std::string::npos);
    EXPECT_NE(client->MessageBoxes()[0].Value.find("FormIntNotes_clcnIntNotes_OnDeleteClick1"),
              std::string::npos);
    EXPECT_EQ(manager->NoteCount(), 3);

    // ModalResult "0", the first button, frees the selected note (Second). CurrentNote stays 1,
    // which now refers to Third.
    client->AnswerMessageBox({{"ModalResult", "0"}});
    Send("FormIntNotes_clcnIntNotes_OnDeleteClick");
    ASSERT_EQ(manager->NoteCount(), 2);
    EXPECT_EQ(manager->GetNote(0)->GetSubject(), "First");
    EXPECT_EQ(manager->GetNote(1)->GetSubject(), "Third");
    EXPECT_EQ(manager->CurrentNote, 1);
}

TEST_F(NotesPaneTest, DeleteMovesTheSelectionAndIgnoresRowsWithoutANote) {
    const struct {
        int notes;
        const char* row;
        int countAfter;
        int currentAfter;
        std::optional<std::string> gridRow;
    } cases[] = {
        {3, "2", 2, 1, "1"},  // the last note: the new last one is selected
        {3, "0", 2, 0, "0"},  // the first note stays selected
        {1, "0", 0, 0, "0"},  // the only note
        {3, "3", 3, 3, {}},   // beyond the last row: nothing
        {3, "-1", 3, -1, {}}, // negative row: nothing
        {0, "0", 0, 0, {}},   // no notes at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("notes ") + std::to_string(c.notes) + " row " + c.row);
        // The notes are rebuilt for every case while the session from the first Open() is reused;
        // the manager reads the notes live, so no rebinding is needed.
        notes->ClearChildren();
        for (int i = 0; i < c.notes; ++i)
            AddNote({"S", "A", "", EncodeDate(2024, 1, 1 + i)});
        if (!user)
            Open();
        Send("FormIntNotes_clcnIntNotesDrawGrid_OnDLClick", {{"Row", c.row}});
        // Sending the answer event directly skips the prompt. With 3 notes and row 2 the last note
        // is deleted, so the selection moves to the new last row 1. Rows without a note change
        // nothing and send no _Row.
        const auto out = Send("FormIntNotes_clcnIntNotes_OnDeleteClick1", {{"ModalResult", "0"}});
        EXPECT_EQ(manager->NoteCount(), c.countAfter);
        EXPECT_EQ(manager->CurrentNote, c.currentAfter);
        EXPECT_EQ(Out(out, "FormIntNotes.clcnIntNotesDrawGrid._Row"), c.gridRow);
    }
}

TEST_F(NotesPaneTest, CollectionButtonsByFunctionName) {
    AddThree();
    Open();
    const struct {
        const char* function;
        int notesAfter;
        std::size_t boxesAfter;
    } cases[] = {
        {"new", 4, 0}, {"NEW", 5, 0}, {"Delete", 5, 1}, {"Edit", 5, 1}, {"", 5, 1},
    };
    for (const auto& c : cases) {
        Send("FormIntNotes_clcnIntNotes_OnCollButtonClick", {{"FunctionName", c.function}});
        EXPECT_EQ(manager->NoteCount(), c.notesAfter) << c.function;
        EXPECT_EQ(client->MessageBoxes().size(), c.boxesAfter) << c.function;
    }
}

TEST_F(NotesPaneTest, GridInitAndRefreshAddressTheNotesGrid) {
    Open();
    // Grid setup names the draw grid and gives it one column, a default row height of 30 and
    // top-justified text. It also marks the list as not empty.
    const auto init = Send("DLS_FormIntNotesDataList_OnInitGrid");
    EXPECT_EQ(Out(init, "FormIntNotes.clcnIntNotes.DrawGrid.Name"), "clcnIntNotesDrawGrid");
    EXPECT_EQ(Out(init, "FormIntNotes.clcnIntNotesDrawGrid.ColCount"), "1");
    EXPECT_EQ(Out(init, "FormIntNotes.clcnIntNotesDrawGrid.DefaultRowHeight"), "30");
    EXPECT_EQ(Out(init, "FormIntNotes.clcnIntNotesDrawGrid.Columns[0].VertAlign"), "vaTopJustify");
    EXPECT_EQ(Out(init, "FormIntNotesDataList.EmptyGrid"), "false");

    // An empty list marks the grid empty; a filled one does not touch the mark.
    const auto empty = Send("FormIntNotes_edtIntNoteAuthor_OnExit");
    EXPECT_EQ(Out(empty, "FormIntNotesDataList.EmptyGrid"), "true");
    EXPECT_EQ(Out(empty, "FormIntNotes.clcnIntNotesDrawGrid._RowCount"), "0");
    EXPECT_TRUE(Out(empty, "FormIntNotes.clcnIntNotesDrawGrid._Click").has_value());
    AddThree();
    const auto filled = Send("FormIntNotes_edtIntNoteAuthor_OnExit");
    EXPECT_FALSE(Out(filled, "FormIntNotesDataList.EmptyGrid").has_value());
    EXPECT_EQ(Out(filled, "FormIntNotes.clcnIntNotesDrawGrid._RowCount"), "3");
    EXPECT_TRUE(Out(filled, "FormIntNotesDataList._RefreshData").has_value());
}

TEST_F(NotesPaneTest, TheClientsPageRequestGetsTheNoteCells) {
    AddNote({"Fee paid", "Ann", "", EncodeDate(2024, 1, 10)});
    AddNote({"", "Bob", "", EncodeDate(2024, 2, 10)});
    Open();
    // A page request for three rows from row 0 returns one encoded cell per row, each followed by
    // ">|<". Row 2 is past the two notes and still yields an empty cell with the colour. The empty
    // subject gets the numbered placeholder.
    const auto out = Send("DLS_FormIntNotesDataList_OnGetData",
                          {{"BeginRow", "0"}, {"Count", "3"}, {"Col", "1"}});
    const std::string data = Out(out, "FormIntNotesDataList.TempData").value_or("");
    std::string expected;
    AppendGridCell(expected, "Fee paid\r\nAnn, " + ShortDateText(EncodeDate(2024, 1, 10)),
                   GridAttrUnset, GridAttrUnset, NotesCellColour);
    expected += ">|<"; // the row separator
    AppendGridCell(expected, "Internal Note 2", GridAttrUnset, GridAttrUnset, NotesCellColour);
    expected += ">|<";
    AppendGridCell(expected, "", GridAttrUnset, GridAttrUnset, NotesCellColour);
    expected += ">|<";
    EXPECT_EQ(data, expected);
    EXPECT_NE(data.find("Internal Note 2"), std::string::npos) << data;
    EXPECT_NE(data.find("-16777211"), std::string::npos) << data;
}

TEST(NotesPaneTemplateTest, EveryEventOfTheBuiltInTemplateIsServed) {
    std::string text;
    ASSERT_TRUE(LoadResourceText("FrmIntNotes_tfm", text));
    TFormIntNotes screen;
    std::set<std::string> events;
    // An event name is a line holding only FormIntNotes_ and word characters, optionally ending in
    // "\r" for CRLF text.
    static const std::regex event(R"(^(FormIntNotes_\w+)\r?$)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, event))
            events.insert(m[1]);
    }
    // The template must yield at least 9 events. Each of them needs a handler on the screen,
    // except the grid click. The screen registers exactly 12 handlers.
    EXPECT_GE(events.size(), 9u);
    for (const std::string& name : events) {
        // The grid's click is bound per session when the pane is shown.
        if (name == "FormIntNotes_clcnIntNotesDrawGrid_OnDLClick")
            continue;
        EXPECT_TRUE(screen.Handlers.Contains(name)) << name;
    }
    EXPECT_EQ(screen.Handlers.Count(), 12);
}

} // namespace
} // namespace eqir::test
