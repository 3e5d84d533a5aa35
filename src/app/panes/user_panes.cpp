// The session's pane and summary services: the selected form loaded for the validation and
// notes panes, the summary's title and notes, and the panes' docking modes.
//
// Stored files are written under fixed names in the settings' database folder (a package's
// entry into a folder of its own), so no stored or archived name decides a server path.

#include "app/grid/form_list.h"
#include "app/panes/notes_pane.h"
#include "app/session/user.h"
#include "app/panes/validation_pane.h"
#include "data/db_files.h"
#include "data/local_query.h"
#include "formobjects/application.h"
#include "foundation/logger.h"
#include "foundation/mini_zip.h"
#include "foundation/xml_manager.h"
#include "platform/sysutils.h"

#include <filesystem>
#include <vector>

namespace eqir {

namespace fs = std::filesystem;

namespace {

/// Kind of the stored application file the panes read.
constexpr int PaneApplicationFileType = 1003;
constexpr const char* PaneFileName = "pane_application.xml";
constexpr const char* PackageFileName = "db.zip";
constexpr const char* PackageEntryFolder = "db_zip_entry";
constexpr const char* InternalTempFileName = "internal_temp.xml";
/// The one XML document the panes take from a stored package is read whole into memory.
constexpr TZipLimits PackageEntryLimits{10000, 64LL * 1024 * 1024, 64LL * 1024 * 1024};
constexpr const char* InventionTitlePath = "additional-info||invention-title";

void RemoveQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::vector<int> FileIDsOfType(TLocalDataSet& db, int formID, int fileType) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT FileID FROM Directory WHERE FormID = :FormID AND FileType = :FileType "
              "ORDER BY FileID");
    q->ParamByName("FormID").Value = Variant(formID);
    q->ParamByName("FileType").Value = Variant(fileType);
    q->Open();
    std::vector<int> ids;
    for (; !q->Eof(); q->Next())
        ids.push_back(q->Fields(0).AsInteger());
    return ids;
}

std::unique_ptr<To3Application> LoadApplicationFile(const fs::path& file) {
    auto application = std::make_unique<To3Application>();
    std::string errorText;
    application->LoadFromXmlFile(file.string(), false, errorText);
    if (!errorText.empty())
        DefaultLogger().Log(2, "TUser.LoadPaneApplication: " + errorText);
    return application;
}

/// Extracts the form's stored package as "db.zip" and the first entry that `wanted` accepts
/// into a folder of its own; the path of that entry's file, empty when there is none. The zip
/// is deleted before returning.
fs::path ExtractPackageEntry(TLocalDataSet& db, const fs::path& folder, int formID,
                             const std::function<bool(const std::string&)>& wanted) {
    const int fileID = DBFindFileLike(db, formID, ".ZIP");
    if (fileID < 0)
        return {};
    const fs::path zip = folder / PackageFileName;
    const fs::path entryFolder = folder / PackageEntryFolder;
    fs::path result;
    if (DBExtractFile(db, zip.string(), formID, fileID, false)) {
        TStringList names;
        ListZip(zip.string(), names);
        for (int i = 0; i < names.Count() && result.empty(); ++i) {
            if (!wanted(names[i]))
                continue;
            RemoveQuietly(entryFolder);
            fs::create_directories(entryFolder);
            const TZipExtraction unpacked =
                ExtractZipBounded(zip.string(), entryFolder.string(), PackageEntryLimits, names[i]);
            if (!unpacked.Ok())
                DefaultLogger().Log(1, "Stored package not unpacked: " + unpacked.Error);
            else if (!unpacked.Files.empty())
                result = entryFolder / unpacked.Files.front();
            break;
        }
    }
    RemoveQuietly(zip);
    return result;
}

bool EndsWithBo(const std::string& name) {
    return name.size() >= 7 && SameText(name.substr(name.size() - 7), "_bo.xml");
}

bool ContainsInternal(const std::string& name) {
    return Pos("internal.xml", name) > 0;
}

/// Unbinds the panes from the application they show and frees it; true when the grid has a
/// current form to load instead.
bool ReleasePaneApplication(TUser& user) {
    // The panes keep pointers into the application they show.
    if (user.ValidManager())
        user.ValidManager()->ClearApplication();
    if (user.NotesManager)
        user.NotesManager->ClearApplication();
    user.PaneApplication.reset();
    return user.FormList && user.Database && user.FormList->FormID >= 0 &&
           user.FormList->FormID != NoFormFound;
}

} // namespace

void TUser::LoadPaneApplication() {
    if (!ReleasePaneApplication(*this))
        return;
    const int formID = FormList->FormID;
    const fs::path folder = Options->DatabaseFolder;
    const std::vector<int> ids = FileIDsOfType(*Database, formID, PaneApplicationFileType);
    if (ids.size() == 1) {
        const fs::path file = folder / PaneFileName;
        if (DBExtractFile(*Database, file.string(), formID, ids.front(), false)) {
            PaneApplication = LoadApplicationFile(file);
            RemoveQuietly(file);
        }
        return;
    }
    const fs::path entry = ExtractPackageEntry(*Database, folder, formID, EndsWithBo);
    if (!entry.empty())
        PaneApplication = LoadApplicationFile(entry);
    RemoveQuietly(folder / PackageEntryFolder);
}

void TUser::LoadSummaryApplication() {
    if (!ReleasePaneApplication(*this))
        return;
    const fs::path folder = Options->DatabaseFolder;
    const fs::path entry =
        ExtractPackageEntry(*Database, folder, FormList->FormID, ContainsInternal);
    if (!entry.empty()) {
        PaneApplication = LoadApplicationFile(entry);
        FormList->Title = ReadXmlTagText(entry.string(), InventionTitlePath);
    }
    RemoveQuietly(folder / PackageEntryFolder);
}

void TUser::RefreshPanes(bool reload) {
    const bool validVisible = ValidManager() && ValidManager()->Visible;
    const bool notesVisible = NotesManager && NotesManager->Visible;
    if (!validVisible && !notesVisible)
        return;
    if (ValidManager())
        ValidManager()->ClearApplication();
    if (NotesManager)
        NotesManager->ClearApplication();
    if (!FormList || FormList->RecordCount == 0)
        return;
    if (!reload)
        LoadPaneApplication();
    if (ValidManager()) {
        // The pane's caption and level texts follow the grid's current form.
        ValidManager()->SetFileGrid([this] {
            return FormList ? TFileGridCurrent{FormList->RefNo, FormList->FilLang}
                            : TFileGridCurrent{};
        });
        ValidManager()->SetApplication(PaneApplication.get());
    }
    if (NotesManager)
        NotesManager->SetApplication(PaneApplication.get());
}

bool TUser::ShowSelectionInfo() {
    const bool panesHidden = !(ValidManager() && ValidManager()->Visible) &&
                             !(NotesManager && NotesManager->Visible);
    if ((panesHidden && Options->IsPanelSwitched("I")) || !FormList || FormList->RecordCount == 0)
        return false;
    LoadPaneApplication();
    if (NotesManager) {
        NotesManager->SetApplication(PaneApplication.get());
        FormList->NotesText = NotesManager->NotesSummary();
    }
    AddOutput("lblNotes.Caption", Variant(FormList->NotesText));
    FormList->Title.clear();
    const int formID = FormList->FormID;
    const int internal = Database && formID >= 0 ? DBFindFileLike(*Database, formID, "internal.xml")
                                                 : -1;
    if (internal >= 0) {
        const fs::path file = fs::path(Options->DatabaseFolder) / InternalTempFileName;
        if (DBExtractFile(*Database, file.string(), formID, internal, false))
            FormList->Title = ReadXmlTagText(file.string(), InventionTitlePath);
        RemoveQuietly(file);
    } else {
        LoadSummaryApplication();
    }
    AddOutput("lblTitle.Caption", Variant(FormList->Title));
    return true;
}

namespace {

std::int32_t PaneState(bool visible, TUser& user, const char* floatingInput) {
    if (!visible)
        return 0;
    return user.GetInputBool(floatingInput) ? 2 : 1;
}

/// The mode switch both panes share; `show` sets the pane's visibility.
template <class Pane>
void SetPaneMode(TUser& user, Pane* pane, std::int32_t mode, const char* form, int dockSide) {
    if (!pane)
        return;
    const bool wasVisible = pane->Visible;
    switch (mode) {
    case -1:
    case 0:
        pane->SetVisible(mode == -1 ? !wasVisible : false);
        if (pane->Visible)
            user.RefreshPanes(false);
        break;
    case 1:
    case 2:
        pane->SetVisible(true);
        if (!wasVisible)
            user.RefreshPanes(false);
        if (mode == 1)
            user.AddOutput(std::string(form) + "._ManualDock",
                           Variant::Array({Variant("pnlValidation"), Variant(dockSide)}));
        else
            user.AddOutput(std::string(form) + "._ManualFloat", Variant(std::string()));
        break;
    default:
        break;
    }
}

} // namespace

std::int32_t TUser::GetValidationPaneState() {
    return PaneState(ValidManager() && ValidManager()->Visible, *this, "FormValid.Floating");
}

std::int32_t TUser::GetNotesPaneState() {
    return PaneState(NotesManager && NotesManager->Visible, *this, "FormIntNotes.Floating");
}

void TUser::SetValidationPaneMode(std::int32_t mode) {
    SetPaneMode(*this, ValidManager(), mode, "FormValid", 4);
}

void TUser::SetNotesPaneMode(std::int32_t mode) {
    SetPaneMode(*this, NotesManager.get(), mode, "FormIntNotes", 3);
}

} // namespace eqir
