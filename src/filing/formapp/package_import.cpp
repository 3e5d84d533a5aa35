/*
 * Imports a form package, given either as a zip file or as an already unpacked folder, from the
 * session's own folders. ImportXmlPackage resets the form state, checks the path and unpacks a
 * file into the work folder. It then finds the header and hands it to ReadPackageHeader, which
 * sets the form type, procedure, language, reference and FormKey from the header and the package
 * data. A silent session launches the engine at once with fixed values; otherwise the new-form
 * dialog is opened.
 */
#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "filing/executor/exec_main.h"
#include "filing/package/package_files.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "foundation/string_utils.h"
#include "foundation/xml_manager.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <unistd.h>

namespace eqir {

namespace {

/// The folder a silently imported package is filed in.
constexpr std::int32_t SilentImportFolder = 50003;
/// The request document of a PCT request package whose package data names none.
constexpr const char* PctRequestFile = "eqir-requ.xml";

// A trailing delimiter marks an unpacked folder; any other path is treated as a package file to
// unzip.
bool EndsWithDelimiter(const std::string& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

/// Packages come from the session's own folders only: its work folder, a file extracted into
/// its db folder, or the pending request.
bool IsSessionPackagePath(TUser& user, const std::string& path) {
    const TUserOptions& options = *user.Options;
    // The pending request file is accepted by exact name; anything else must lie inside the work
    // or db folder.
    if (path == options.PendingRequestFileName())
        return true;
    for (const std::string& base : {options.WorkFolder, options.DatabaseFolder})
        if (!base.empty() && IsPathInside(base, path))
            return true;
    return false;
}

void ShowInvalidPackage(TUser& user) {
    user.ShowMessage("LibExec.ShowMessage.1", "Warning", 3, "", "&OK", "0",
                     "This XML file appears to be invalid. Can not open file.");
}

} // namespace

bool TExecMain::ReadPackageHeader(TServerUser& session, const std::string& headerPath) {
    TUser& user = AsUser(session);
    if (!FileExists(headerPath))
        return false;
    const std::string software =
        ReadXmlTagText(headerPath, "application-software||software-message");
    // The form code is the text between "formType=" and ";formVersion" in the software message.
    const std::string code = Trim(StrBetween(software, "formType=", ";formVersion"));
    const TOptionsItem* item = user.Options->FindFormItemByCode(code);
    if (!item)
        return false;
    state_.FormTyp = item->FormType;
    state_.FormAppl = item->Localize;
    const std::string folder = ExtractFilePath(headerPath);
    const std::string data = FindPackageFile(folder, PackageDataName, PackageDataMask);
    std::string request = data.empty() ? "" : ReadXmlTagText(data, "application-request", "file");
    // A PCTRO101 package whose data names no request falls back to the fixed request file name.
    if (request.empty() && code == "PCTRO101")
        request = PctRequestFile;
    const std::string language = Trim(ReadXmlTagText(headerPath, "", "lang"));
    state_.Language = language.empty() ? "en" : language;
    // Only a bare name is read. Any other name is logged and leaves Reference as it was, which is
    // empty when called from ImportXmlPackage.
    if (IsBarePackageName(request))
        state_.Reference = ReadXmlTagText(JoinPath(folder, request), "file-reference-id");
    else if (!request.empty())
        user.Log(1, "Request file name refused", request);
    // For example, FormAppl 7 with FormTyp 3 gives FormKey 703.
    state_.FormKey = state_.FormAppl * 100 + state_.FormTyp;
    return true;
}

void TExecMain::ImportXmlPackage(TServerUser& session, const std::string& path) {
    TUser& user = AsUser(session);
    const std::string source = Trim(path);
    // Reset first, so a refused or invalid package leaves no values behind from an earlier import.
    state_.FormAppl = 0;
    state_.FormKey = 0;
    state_.Switch.clear();
    state_.Language.clear();
    state_.Reference.clear();
    state_.ZipFile.clear();
    if (source.empty() || !IsSessionPackagePath(user, source)) {
        if (!source.empty())
            user.Log(1, "Package outside the session's folders refused", source);
        ShowInvalidPackage(user);
        return;
    }
    std::string folder = source;
    if (!EndsWithDelimiter(source)) {
        folder = user.Options->WorkFolder;
        // The work folder is emptied before unpacking. An unzip failure is only logged, and the
        // header search below then decides.
        DeleteFolderTree(folder, false);
        ForceDirectories(folder);
        if (!UnzipFiles(source, folder))
            user.Log(1, "Package not unpacked", source);
        folder = IncludeTrailingPathDelimiter(folder);
    }
    state_.WorkFolder = folder;
    // True only when the package is the pending request file itself.
    user.ImportFromPending = source == user.Options->PendingRequestFileName();
    const std::string header = FindPackageFile(folder, PackageHeaderName, PackageHeaderMask);
    if (header.empty() || !ReadPackageHeader(user, header)) {
        ShowInvalidPackage(user);
        return;
    }
    if (user.Silent) {
        // A silent import uses fixed values: folder 50003, rights "hi", mode "-iff" and FormID -1.
        state_.FolderID = SilentImportFolder;
        state_.AccessRights = "hi";
        state_.Description.clear();
        state_.Customer.clear();
        state_.Switch = "-iff";
        state_.ZipFile.clear();
        state_.FormID = -1;
        // Both receipt files are removed, whatever the case of their names, before the engine
        // starts.
        for (const char* receipt : {ReceiptPdfName, XmitReceiptName})
            if (const auto found = FindFileAnyCase(folder, receipt))
                unlink(found->c_str());
        LaunchEngine(user);
        return;
    }
    // Without Silent, the user picks the target through the modal FMFrmNew dialog, which is freed
    // after it closes.
    user.DialogMode = 3;
    user.AddOutput("Client._CreateFormModal",
                   Variant::Array({Variant("FMNew"), Variant("FMFrmNew")}));
    user.AddOutput("FMFrmNew._ShowModal", Variant(""));
    user.AddOutput("FMFrmNew._Free", Variant(""));
}

} // namespace eqir
