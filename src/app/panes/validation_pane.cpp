/*
 * Builds and serves the validation pane: for each page of an application, the rules that fired are
 * grouped into three level blocks, and the pages are laid out as one grid of page title rows, each
 * followed by that page's visible level and message rows. TValidationPage keeps a flat Lines list
 * of three header lines, each block's messages following its header, plus per-level counts and
 * expand/collapse states, and ListIndex maps a visible row into that list. TValidationPages owns
 * the pages, builds them from the application's page objects and refills them from its validation
 * rules, and Locate splits a grid row into a page and a row within it. TFormValidManager binds
 * this model to the session's grid through TDataListValid, and TFormValidBase registers the client
 * events that show, close and toggle the pane.
 */
#include "app/panes/validation_grid.h"

#include "app/session/vro_user.h"
#include "formobjects/application.h"
#include "formobjects/page.h"
#include "foundation/logger.h"
#include "multilang/language_table.h"
#include "platform/sysutils.h"
#include "server/session/server_user.h"
#include "server/session/session_host.h"

#include <string_view>
#include <unordered_map>

namespace eqir {

namespace {

// Each name is both a level's grid icon and the header line of that level's block in
// TValidationPage::Lines, so a header is recognised by its text (HeaderBlock).
constexpr std::array<std::string_view, ValidLevelCount> LevelIcons = {"errorSmall", "warningSmall",
                                                                      "infoSmall"};
constexpr std::string_view DisclosureOpen = "disclosure_open";
constexpr std::string_view DisclosureClosed = "disclosure_closed";
constexpr std::string_view DataListValidName = "DataListValid";

/// Block of a level: red first, green last.
int BlockOf(TValidationLevel level) {
    switch (level) {
    case vlRed:
        return 0;
    case vlYellow:
        return 1;
    // vlGreen and any other level fall into the last block.
    default:
        return 2;
    }
}

/// The block a line heads, or -1 for a message line.
int HeaderBlock(const std::string& line) {
    for (int b = 0; b < ValidLevelCount; ++b) {
        if (SameText(line, LevelIcons[static_cast<std::size_t>(b)]))
            return b;
    }
    return -1;
}

bool IsDisclosureName(const std::string& text) {
    return text == DisclosureOpen || text == DisclosureClosed;
}

} // namespace

std::string DictionaryWordIn(TServerUser& user, const std::string& key, const std::string& def,
                             int language) {
    // The session's own language goes through its dictionary directly; any other language is
    // translated from the key language through the host's shared dictionaries.
    if (language == user.Language)
        return user.DictionaryWord(key, def);
    try {
        const TSessionDictionaries* dict = user.Host() ? user.Host()->Dictionaries() : nullptr;
        // Without loaded dictionaries, or when the key language itself is asked for, the English
        // default is the answer.
        if (!dict || !dict->MainLoaded() || language == user.KeyLanguage)
            return def;
        return dict->TranslateKey("SRC." + key, def, user.KeyLanguage, language);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "Error in DictionaryWordIn: " + std::string(e.what()));
        // Translation failures are logged and never reach the grid; the default text is used.
        return def;
    }
}

// ---------------------------------------------------------------- TValidationPage

TValidationPage::TValidationPage(TServerUser* session, std::string pageName)
    : Session(session), PageName(std::move(pageName)) {
    Reset();
}

void TValidationPage::Reset() {
    ResetCounts();
    // Reset also forgets expand/collapse choices, which ResetCounts keeps so that a refresh leaves
    // collapsed levels collapsed.
    LevelState.fill(LevelEmpty);
}

void TValidationPage::ResetCounts() {
    // Lines restarts as just the three headers; VisibleRowCount counts no header until its level
    // has a message, since empty levels take no grid row.
    Lines.assign(LevelIcons.begin(), LevelIcons.end());
    MessageCount.fill(0);
    VisibleRowCount = 0;
}

void TValidationPage::AddMessage(TValidationLevel level, const std::string& text) {
    const int block = BlockOf(level);
    int position = 0;
    // The insert goes after the last message of its own block: each earlier block and this one add
    // their header plus messages. Example: red 2, yellow 1, adding yellow gives 3 + 2 = 5, placing
    // it after the yellow message and before "infoSmall".
    for (int b = 0; b <= block; ++b)
        position += MessageCount[static_cast<std::size_t>(b)] + 1;
    Lines.insert(Lines.begin() + position, text);
    int& count = MessageCount[static_cast<std::size_t>(block)];
    std::uint8_t& state = LevelState[static_cast<std::size_t>(block)];
    // The first message of a level makes its header row visible.
    if (count == 0)
        ++VisibleRowCount;
    ++count;
    if (state == LevelCollapsed)
        return;
    // A level starts expanded on its first message; a collapsed level only grows its count, not
    // its visible rows.
    if (state == LevelEmpty)
        state = LevelExpanded;
    ++VisibleRowCount;
}

std::string TValidationPage::LevelCaption(TValidationLevel level, int language) const {
    static const std::array<std::pair<const char*, const char*>, ValidLevelCount> Keys = {{
        {"FrmValidBase.FormLevelMessage", "Severity %d: %d error(s)"},
        {"FrmValidBase.FormLevelMessage2", "Severity %d: %d warning(s)"},
        {"FrmValidBase.FormLevelMessage3", "Severity %d: %d message(s)"},
    }};
    const int block = BlockOf(level);
    const auto& [key, def] = Keys[static_cast<std::size_t>(block)];
    const std::string format =
        Session ? DictionaryWordIn(*Session, key, def, language) : std::string(def);
    // The format receives the 1-based severity and the count, e.g. three yellow messages give
    // "Severity 2: 3 warning(s)".
    return FormatDictionaryText(
        format, {Variant(block + 1), Variant(MessageCount[static_cast<std::size_t>(block)])});
}

// Maps a visible row of one page to its index in Lines, skipping empty levels and the messages of
// collapsed ones. Example: red 2 expanded, yellow empty, green 1 collapsed gives rows 0-2 as
// indexes 0-2 and row 3 as the green header at index 4; -1 past the end.
int TValidationPage::ListIndex(int row) const {
    if (row < 0)
        return -1;
    int base = 0;
    for (int b = 0; b < ValidLevelCount; ++b) {
        const int count = MessageCount[static_cast<std::size_t>(b)];
        if (count > 0) {
            if (row == 0)
                return base;
            --row;
            if (LevelState[static_cast<std::size_t>(b)] != LevelCollapsed) {
                if (row < count)
                    return base + 1 + row;
                row -= count;
            }
        }
        // base moves over the header and messages of every block, shown or not, because Lines
        // always holds them all.
        base += count + 1;
    }
    return -1;
}

// Columns: 0 disclosure image of a header, 2 level icon, 3 level caption, 5 message text; the
// other columns are empty here.
std::string TValidationPage::CellText(int lineIndex, int column) {
    if (lineIndex < 0 || lineIndex >= static_cast<int>(Lines.size()))
        return {};
    const std::string& line = Lines[static_cast<std::size_t>(lineIndex)];
    const int block = HeaderBlock(line);
    const auto b = static_cast<std::size_t>(block);
    switch (column) {
    case 0:
        if (block < 0)
            return {};
        // Reading column 0 also returns an emptied level to LevelEmpty, so it shows no disclosure
        // and expands again on its next message.
        if (MessageCount[b] == 0)
            LevelState[b] = LevelEmpty;
        if (LevelState[b] == LevelExpanded)
            return std::string(DisclosureOpen);
        if (LevelState[b] == LevelCollapsed)
            return std::string(DisclosureClosed);
        return {};
    case 2:
        return block < 0 ? std::string() : std::string(LevelIcons[b]);
    case 3: {
        if (block < 0)
            return {};
        // The captions follow the filing language of the file grid's application; the
        // session's own language is never switched for them.
        int language = Session ? Session->Language : DefaultLanguageId;
        // FileGrid points at the lookup held by TValidationPages, so a lookup set after the pages
        // were built still applies here.
        if (FileGrid && *FileGrid) {
            const std::string code = (*FileGrid)().LanguageCode;
            if (!code.empty())
                language = LanguageIdByCode(code);
        }
        static constexpr std::array<TValidationLevel, ValidLevelCount> Levels = {vlRed, vlYellow,
                                                                                 vlGreen};
        return LevelCaption(Levels[b], language);
    }
    case 5:
        return block < 0 ? line : std::string();
    default:
        return {};
    }
}

std::string TValidationPage::CellTextByRow(int row, int column) {
    // Column 1 is left to the page title rows that TValidationPages serves itself.
    if (column == 1 || row >= VisibleRowCount)
        return {};
    return CellText(ListIndex(row), column);
}

void TValidationPage::ToggleLevel(int row) {
    const int index = ListIndex(row);
    if (index < 0)
        return;
    // Only a header with an open or closed disclosure toggles; message rows and empty levels do
    // nothing.
    const std::string disclosure = CellText(index, 0);
    if (!IsDisclosureName(disclosure))
        return;
    const auto b = static_cast<std::size_t>(HeaderBlock(Lines[static_cast<std::size_t>(index)]));
    const bool collapse = disclosure == DisclosureOpen;
    LevelState[b] = collapse ? LevelCollapsed : LevelExpanded;
    // The header row stays; only the level's messages leave or rejoin the visible count.
    if (MessageCount[b] > 0)
        VisibleRowCount += collapse ? -MessageCount[b] : MessageCount[b];
}

// ---------------------------------------------------------------- TValidationPages

TValidationPages::TValidationPages(TServerUser* session, bool allPages, To3Application* application)
    : Session(session), AllPages(allPages), Application(application) {}

To3Application* TValidationPages::GetApplication() const {
    return static_cast<To3Application*>(Application.Get());
}

TValidationPage& TValidationPages::AddPage(const std::string& name) {
    Pages.push_back(std::make_unique<TValidationPage>(Session, name));
    // Every page shares the model's one lookup by pointer, so the pages must not outlive the
    // model.
    Pages.back()->FileGrid = &FileGrid;
    return *Pages.back();
}

void TValidationPages::Clear() {
    Pages.clear();
}

TValidationPage* TValidationPages::FindPage(const std::string& name) const {
    for (const auto& page : Pages) {
        if (SameText(page->PageName, name))
            return page.get();
    }
    return nullptr;
}

// Each page with visible rows takes a title row (inPage -1) and then its own rows. Example: pages
// of 3 and 2 visible rows: row 0 is the first title, rows 1-3 map to 0-2, row 4 is the second
// title; pages without rows are skipped.
std::pair<int, int> TValidationPages::Locate(int row) const {
    if (row < 0)
        return {-1, -1};
    for (int i = 0; i < Count(); ++i) {
        const int visible = Pages[static_cast<std::size_t>(i)]->VisibleRowCount;
        if (visible <= 0)
            continue;
        if (row <= visible)
            return {i, row - 1};
        row -= visible + 1;
    }
    return {-1, -1};
}

int TValidationPages::RowCount() const {
    int rows = 0;
    for (const auto& page : Pages) {
        if (page->VisibleRowCount > 0)
            rows += page->VisibleRowCount + 1;
    }
    return rows;
}

std::string TValidationPages::GetText(int row, int column) {
    const auto [index, inPage] = Locate(row);
    if (index < 0)
        return {};
    TValidationPage& page = PageAt(index);
    if (inPage >= 0)
        return page.CellTextByRow(inPage, column);
    // A title row shows only the page name, in column 1.
    return column == 1 ? page.PageName : std::string();
}

void TValidationPages::ToggleRow(int row) {
    const auto [index, inPage] = Locate(row);
    if (index >= 0 && inPage >= 0)
        PageAt(index).ToggleLevel(inPage);
}

void TValidationPages::Rebuild() {
    Clear();
    To3Application* application = GetApplication();
    To3Object* pages = application ? application->GetPages() : nullptr;
    if (pages) {
        // Only the first VisiblePageCount children are looked at, and of them only real page
        // objects become validation pages.
        const int n = std::min(VisiblePageCount(*pages), pages->GetChildCount());
        for (int i = 0; i < n; ++i) {
            To3Object* child = pages->GetChild(i);
            if (dynamic_cast<To3Page*>(child))
                AddPage(child->GetName());
        }
    }
    RefreshAll();
    Built = true;
}

bool TValidationPages::RefreshAll() {
    // One walk of the tree for all pages: each page gets its fired rules in the same order
    // as a walk of its own would give them.
    std::unordered_map<std::string, std::vector<TValidationPage*>> byName;
    // The previous lines are kept only to tell whether anything changed.
    std::vector<std::vector<std::string>> old;
    old.reserve(Pages.size());
    for (const auto& page : Pages) {
        old.push_back(std::move(page->Lines));
        page->ResetCounts();
        // Pages of the same name each get the same messages.
        byName[page->PageName].push_back(page.get());
    }
    if (To3Application* application = GetApplication(); application && !byName.empty()) {
        std::vector<To3Object*> stack{application};
        while (!stack.empty()) {
            To3Object* object = stack.back();
            stack.pop_back();
            if (auto* rule = dynamic_cast<To3Validation*>(object)) {
                auto it = byName.find(rule->GetPageName());
                // A rule adds its message only when its value reads as true and its page name
                // matches a page exactly.
                if (it != byName.end() && IsTrueText(rule->GetValue())) {
                    for (TValidationPage* page : it->second)
                        page->AddMessage(rule->GetLevel(), rule->GetMessage());
                }
            }
            // Children are pushed in reverse so they are popped in tree order, giving a pre-order
            // walk.
            for (int i = object->GetChildCount() - 1; i >= 0; --i)
                stack.push_back(object->GetChild(i));
        }
    }
    bool changed = false;
    for (std::size_t i = 0; i < Pages.size(); ++i) {
        if (Pages[i]->Lines != old[i])
            changed = true;
    }
    return changed;
}

bool TValidationPages::RefreshPage(TValidationPage& page) {
    std::vector<std::string> old = std::move(page.Lines);
    page.ResetCounts();
    if (To3Application* application = GetApplication()) {
        for (To3Validation* rule : application->GetPageValidations(page.PageName)) {
            if (IsTrueText(rule->GetValue()))
                page.AddMessage(rule->GetLevel(), rule->GetMessage());
        }
    }
    return page.Lines != old;
}

bool TValidationPages::Update() {
    To3Application* application = GetApplication();
    if (!application) {
        Clear();
        return true;
    }
    // A first build always counts as a change.
    bool changed = true;
    if (Built)
        changed = RefreshAll();
    else
        Rebuild();
    To3Object* active = application->GetActivePage();
    CurrentPage = active ? active->GetName() : std::string();
    return changed;
}

void TValidationPages::SetApplication(To3Application* application) {
    Application = application;
    // Clearing Built makes Update rebuild the page list for the new application rather than only
    // refill it.
    Built = false;
    Update();
}

// ---------------------------------------------------------------- TDataListValid

TDataListValid::TDataListValid(TServerUser& user, TFormValidManager& manager)
    : TDGDataListServer(user), manager_(&manager) {}

void TDataListValid::OnInitGrid() {
    const std::string g = ListName;
    const auto set = [&](const char* property, Variant value) {
        User->AddOutput(g + property, std::move(value));
    };
    set(".DefaultRowHeight", Variant(18));
    set(".ColCount", Variant(6));
    set(".Columns[0].Width", Variant(15));
    set(".Columns[0].VertAlign", Variant("vaCenter"));
    set(".Columns[0].ColumnType", Variant("csImage"));
    set(".Columns[0].ImageInvert", Variant(true));
    set(".Columns[0].FixedWidth", Variant(true));
    set(".Columns[1].Width", Variant(1));
    set(".Columns[1].FixedWidth", Variant(true));
    set(".Columns[2].Width", Variant(15));
    set(".Columns[2].FixedWidth", Variant(true));
    set(".Columns[2].VertAlign", Variant("vaCenter"));
    set(".Columns[2].ColumnType", Variant("csImage"));
    set(".Columns[3].Width", Variant(3));
    set(".Columns[3].FixedWidth", Variant(true));
    set(".Columns[3].WordWrap", Variant(false));
    set(".Columns[3].FontStyle", Variant("[fsBold]"));
    set(".Columns[4].Width", Variant(8));
    set(".Columns[4].VertAlign", Variant("vaTopJustify"));
    set(".Columns[4].ColumnType", Variant("csImage"));
    set(".Columns[4].FixedWidth", Variant(true));
    set(".Columns[4].ImageInvert", Variant(true));
    set(".Columns[5].Width", Variant(375));
    set("._RowCount", Variant(1));
    set("._RedrawSize", Variant(std::string()));
    SetEmptyGrid(true);
    SetEmptyStr(std::string());
}

void TDataListValid::GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1,
                             std::int32_t& attr2, std::int32_t& attr3, std::string& text) {
    manager_->GetCell(column, row, attr1, attr2, attr3, text);
}

// ---------------------------------------------------------------- TFormValidManager

TFormValidManager::TFormValidManager(TServerUser& session, To3Application* application)
    : Session(&session) {
    // The model starts with the manager's AllPages setting and the given application, which may be
    // null.
    Model = std::make_unique<TValidationPages>(Session, AllPages, application);
    Session->AddOutput("Client._CreateFormModal",
                       Variant::Array({Variant("FrmValid"), Variant("FormValid")}));
    DataList = std::make_unique<TDataListValid>(session, *this);
    Session->AddDGDataListServer(std::string(DataListValidName), *DataList);
    Session->AddOutput("FormValid.sgdValid.DataList", Variant(std::string(DataListValidName)));
    // Ready is set last, so Update never refreshes a grid whose data list is not yet registered.
    Ready = true;
}

TFormValidManager::~TFormValidManager() {
    // The client's grid is unlinked before its data list is unregistered and freed, then the form
    // itself is freed; failures are only logged so the destructor never throws.
    try {
        Session->AddOutput("FormValid.sgdValid.DataList", Variant(std::string()));
        Session->RemoveDGDataListServer(std::string(DataListValidName));
        DataList.reset();
        Session->AddOutput("FormValid._Free", Variant(std::string()));
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "Error in TFormValidManager.Destroy: " + std::string(e.what()));
    }
}

void TFormValidManager::SetAllPages(bool flag) {
    AllPages = flag;
    if (Model)
        Model->AllPages = flag;
}

void TFormValidManager::SetVisible(bool flag) {
    // Only a change is sent to the client.
    if (flag == Visible)
        return;
    Visible = flag;
    Session->AddOutput("FormValid.Visible", Variant(flag));
}

void TFormValidManager::SetApplication(To3Application* application) {
    Model->SetApplication(application);
    Refresh();
}

void TFormValidManager::ClearApplication() {
    // The application may be freed once unbound; the model must not keep it.
    Model->Application = nullptr;
    Model->Built = false;
    Model->Clear();
    Refresh();
}

void TFormValidManager::ToggleRow(int row) {
    Model->ToggleRow(row);
    Refresh();
}

void TFormValidManager::SetFileGrid(TFileGridLookup lookup) {
    Model->FileGrid = std::move(lookup);
}

std::string TFormValidManager::GetCaption() {
    if (!Session)
        return {};
    std::string refNo;
    if (Model && Model->FileGrid)
        refNo = Model->FileGrid().RefNo;
    // Example: a form with RefNo "A1" gives "Validation Messages/A1", translated; without a file
    // grid the text after "/" is empty.
    return Session->DictionaryWord("FrmValidBase.GetFormCaption.1", "Validation Messages") + "/" +
           refNo;
}

void TFormValidManager::Refresh() {
    Session->AddOutput("FormValid.Caption", Variant(GetCaption()));
    const int rows = Model ? Model->RowCount() : 0;
    // An empty model marks the grid empty and sends a row count of 0 before the data is resent
    // from row 0.
    DataList->SetEmptyGrid(rows == 0);
    Session->AddOutput(DataList->ListName + "._RowCount", Variant(rows));
    DataList->RefreshData(0, -1);
}

void TFormValidManager::Update() {
    if (!Model || !Model->GetApplication() || !DataList)
        return;
    const std::string old = Model->CurrentPage;
    const bool changed = Model->Update();
    To3Object* active = Model->GetApplication()->GetActivePage();
    const std::string activeName = active ? active->GetName() : std::string();
    // A refresh is skipped only when the rules gave the same lines, the grid already shows data
    // and the active page is still the one recorded before.
    if (!changed && !DataList->IsEmpty && old == activeName)
        return;
    if (Ready)
        Refresh();
}

void TFormValidManager::GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1,
                                std::int32_t& attr2, std::int32_t& attr3, std::string& text) {
    if (!Model)
        return;
    // Every cell gets the pane's background; text is filled only for rows inside the model.
    attr3 = ValidCellBackground;
    if (row < Model->RowCount())
        text = Model->GetText(row, column);
    switch (column) {
    case 1:
        // A non-blank column 1 text is a page title row, since message and header rows leave that
        // column empty.
        if (!Trim(text).empty() && !IsDisclosureName(text)) {
            if (To3Application* application = Model->GetApplication()) {
                // A title whose name designates no object keeps the page name.
                if (To3Object* object = application->FindObjectByPath(application, text, true))
                    text = object->GetContent();
            }
            attr1 = 5;
            attr2 = ValidTitleColor;
        }
        break;
    case 3:
        if (!Trim(text).empty())
            attr1 = 3;
        break;
    case 4:
        // A message line (text in column 5) gets a bullet image in column 4.
        if (!Model->GetText(row, 5).empty())
            text = "bullet2";
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- TFormValidBase

TFormValidBase::TFormValidBase() {
    // The pane is reached through the session when it implements IValidPaneHolder; other sessions
    // get no handling.
    const auto manager = [](TServerUser& user) -> TFormValidManager* {
        auto* holder = dynamic_cast<IValidPaneHolder*>(&user);
        return holder ? holder->ValidManager() : nullptr;
    };
    RegisterHandler("FormValid_OnShow", [manager](TServerUser& user) {
        if (TFormValidManager* pane = manager(user)) {
            // Visible is set directly here, as the client already shows the form, so no
            // "FormValid.Visible" is sent back.
            pane->Visible = true;
            pane->Update();
        }
    });
    RegisterHandler("FormValid_OnClose", [manager](TServerUser& user) {
        if (TFormValidManager* pane = manager(user))
            pane->Visible = false;
    });
    RegisterHandler("FormValid_sgdValid_OnMouseDown", [manager](TServerUser& user) {
        TFormValidManager* pane = manager(user);
        if (!pane)
            return;
        const std::string sender = user.GetInputStr("Sender");
        const int row = user.GetInputInt(sender + "._Row");
        // Only a click in column 0, where the disclosure images are, toggles a level.
        if (user.GetInputInt(sender + ".MouseCol") == 0)
            pane->ToggleRow(row);
    });
}

} // namespace eqir
