#pragma once
/// The validation pane: the fired validation rules of the selected application, page by page,
/// grouped by level under a header row per level that can be collapsed and expanded.

#include "formobjects/object_ref.h"
#include "formobjects/validation.h"
#include "server/session/server_form.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace eqir {

class To3Application;
class TServerUser;
class TFormValidManager;
class TDataListValid;

/// Number of validation levels; blocks are kept red, yellow, green.
inline constexpr int ValidLevelCount = 3;

/// Level states of a page.
inline constexpr std::uint8_t LevelExpanded = 0;
inline constexpr std::uint8_t LevelCollapsed = 1;
inline constexpr std::uint8_t LevelEmpty = 2;

/// The session's system window colour, as the grid client reads it.
inline constexpr std::int32_t ValidCellBackground = -16777211;
/// Font colour of a page title row.
inline constexpr std::int32_t ValidTitleColor = 16744448;

/// What the pane needs of the file grid's current application: its reference and its filing
/// language code. Both empty when there is no file grid or no current application.
struct TFileGridCurrent {
    std::string RefNo;
    std::string LanguageCode;
};
using TFileGridLookup = std::function<TFileGridCurrent()>;

/// The messages of one page of a form, in blocks red, yellow, green, each led by its header.
class TValidationPage {
public:
    TValidationPage(TServerUser* session, std::string pageName);

    /// Three headers, counters 0, every level empty.
    void Reset();
    /// As Reset, but a collapsed level stays collapsed.
    void ResetCounts();
    void AddMessage(TValidationLevel level, const std::string& text);
    /// "Severity 1: 2 error(s)" and the like, translated into the language id given.
    std::string LevelCaption(TValidationLevel level, int language) const;
    /// The index in Lines of the row-th visible line; -1 past the visible lines.
    int ListIndex(int row) const;
    std::string CellText(int lineIndex, int column);
    std::string CellTextByRow(int row, int column);
    /// Collapses an expanded level or expands a collapsed one when the row is its header.
    void ToggleLevel(int row);

    TServerUser* Session;
    std::string PageName;
    std::vector<std::string> Lines;
    int VisibleRowCount = 0;
    /// By block: red, yellow, green.
    std::array<int, ValidLevelCount> MessageCount{};
    std::array<std::uint8_t, ValidLevelCount> LevelState{};
    /// Gives the filing language of the level captions; empty: the session's language.
    const TFileGridLookup* FileGrid = nullptr;
};

/// The pages of the bound application with their fired rules, and the grid rows they make.
class TValidationPages {
public:
    TValidationPages(TServerUser* session, bool allPages, To3Application* application);

    TValidationPage& AddPage(const std::string& name);
    void Clear();
    int Count() const { return static_cast<int>(Pages.size()); }
    /// The page of that name (any case), or nullptr.
    TValidationPage* FindPage(const std::string& name) const;
    TValidationPage& PageAt(int index) const { return *Pages.at(static_cast<std::size_t>(index)); }
    /// (page index, row within the page); the row within is -1 for a title row; the page
    /// index is -1 past the last row.
    std::pair<int, int> Locate(int row) const;
    int RowCount() const;
    std::string GetText(int row, int column);
    void ToggleRow(int row);
    void Rebuild();
    bool RefreshAll();
    /// Adds the page's fired rules again; true when its lines changed.
    bool RefreshPage(TValidationPage& page);
    /// True when anything may have changed.
    bool Update();
    void SetApplication(To3Application* application);
    To3Application* GetApplication() const;

    TServerUser* Session;
    std::vector<std::unique_ptr<TValidationPage>> Pages;
    bool Built = false;
    bool AllPages;
    /// Reads as nullptr once the application is freed.
    TObjectRef Application;
    std::string CurrentPage;
    TFileGridLookup FileGrid;
};

/// The validation pane of one session.
class TFormValidManager {
public:
    /// Asks the client for the pane and registers its grid.
    TFormValidManager(TServerUser& session, To3Application* application);
    virtual ~TFormValidManager();
    TFormValidManager(const TFormValidManager&) = delete;
    TFormValidManager& operator=(const TFormValidManager&) = delete;

    virtual void Refresh();
    virtual std::string GetCaption();
    virtual void Update();

    void SetAllPages(bool flag);
    void SetVisible(bool flag);
    void SetApplication(To3Application* application);
    void ClearApplication();
    void ToggleRow(int row);
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text);
    /// Where the caption's reference and the level captions' language come from.
    void SetFileGrid(TFileGridLookup lookup);

    TServerUser* Session;
    std::unique_ptr<TDataListValid> DataList;
    std::unique_ptr<TValidationPages> Model;
    bool Visible = false;
    bool Ready = false;
    bool AllPages = false;
};

/// A session that holds a validation pane.
class IValidPaneHolder {
public:
    virtual ~IValidPaneHolder() = default;
    /// The session's pane, or nullptr when it has none.
    virtual TFormValidManager* ValidManager() = 0;
};

/// The shared screen "FrmValid": the pane's show, close and grid click events.
class TFormValidBase : public TServerForm {
public:
    TFormValidBase();
};

/// The text of a dictionary key in a language id, leaving the session's language alone.
std::string DictionaryWordIn(TServerUser& user, const std::string& key, const std::string& def,
                             int language);

} // namespace eqir
