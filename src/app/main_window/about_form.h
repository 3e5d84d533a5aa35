#pragma once
/// The about box: the program's and the form types' versions with the installed patches in a
/// grid, whether this is a server or a local installation, and one block of customer-service
/// contacts per country.

#include "platform/string_list.h"
#include "server/grid/dg_data_list_server.h"
#include "server/session/server_form.h"

#include <cstdint>
#include <memory>
#include <string>

namespace eqir {

class TServerUser;

/// The data list name the build grid is registered under while the main window exists.
inline constexpr const char* BuildAboutListName = "BuildAboutList";
/// The grid control of the about box that shows the build list.
inline constexpr const char* BuildGridName = "DGBuild";
/// Vertical room of one contact block on the client.
inline constexpr int ContactBlockHeight = 160;

/// Creates on the client the labels of one contact block: for each entry of `entries`
/// ("key=value" lines of a section "About", in file order) whose key is a contact key and whose
/// value is not empty, the labels named countryCode + "_" + suffix, placed at `base` plus the
/// key's offset inside "e3_ScrollBox1". Other entries are ignored.
void AddContactBlock(TServerUser& session, const TStringList& entries,
                     const std::string& countryCode, int base);

/// The build grid of the about box: one line per program and form type version, then the
/// installed patches; row 0 also says whether this is a server installation.
class TDGBuildList : public TDGDataListServer {
public:
    explicit TDGBuildList(TServerUser& session);

    /// Rebuilds Lines from the configuration file and the form types' ini files and sets up
    /// the grid on the client.
    void OnInitGrid() override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    /// "name=value" lines; a value holds up to two ";"-pieces, one per grid column.
    TStringList Lines;
    bool ServerInstallation = false;
    TServerUser* Session;
};

/// Creates the session's build grid and registers it as "BuildAboutList".
std::unique_ptr<TDGBuildList> CreateBuildAboutList(TServerUser& session);
/// Unregisters the session's build grid and frees it; nothing when there is none.
void FreeBuildAboutList(TServerUser& session, std::unique_ptr<TDGBuildList>& list);

/// The about box screen ("FrmAbout"): fills the client form "FormAbout" at every showing.
class TFormAbout : public TServerForm {
public:
    TFormAbout();

    /// "FormAbout_OnShow": pictures, panels, the build grid's list and the contact blocks.
    static void OnShow(TServerUser& session);
};

} // namespace eqir
